#pragma once
// Stand-in for the pipeline's track record and language choice until they are built.
#include <cstdint>
#include <string>
#include <vector>

struct AudioTrackInfo {
    int32_t index = 0;
    std::string codec;
    std::string language;
    std::string name;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    bool playable = true;
};

inline int32_t chooseTrackByLanguage(const std::vector<AudioTrackInfo>&) { return -1; }
