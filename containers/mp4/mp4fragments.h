#pragma once
// The samples of one track in the movie fragments ("moof"/"traf"/"tfhd"/"trun").
#include <cstdint>
#include <vector>

#include "containers/mp4/mp4box.h"
#include "containers/mp4/mp4sampletable.h"
#include "containers/mp4/mp4track.h"

// The state of one walk over the fragments of a file.
struct Mp4FragmentWalk {
    static constexpr size_t kMaxSamples = 4000000;
    static constexpr uint32_t kMaxSampleBytes = 65536;

    const Mp4Track& track;
    int64_t fileSize = 0;
    std::vector<Mp4Sample>& samples;
    int64_t previousEnd = 0;  // where the last appended sample ends
    bool goOn = true;         // cleared at the first inconsistency: the walk ends
    uint64_t totalDuration = 0;
};

// Appends the track's samples of one "moof" payload that starts at moofOffset
// in the file (its own offset is the default data base).
void parseMovieFragment(Mp4Span moof, int64_t moofOffset, Mp4FragmentWalk& walk);
