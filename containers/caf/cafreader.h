#pragma once
// The CAF reader: linear PCM from a local Core Audio Format file as a
// miniaudio data source of interleaved 32-bit float PCM. Compressed CAF
// content is not this reader's: its open fails and the next backend is tried.
#include <cstdint>
#include <string>
#include <vector>

#include "containers/caf/cafheader.h"
#include "containers/common/datasource.h"
#include "containers/common/widefile.h"

// The address is a CAF file: ".caf" (sniffed content decides for a local file).
bool isCafExtension(const std::string& address);

class CafReader : public containers::DataSource {
public:
    // The most raw bytes one stream read takes, so the buffer stays small.
    static constexpr uint64_t kBytesPerRead = 262144;

    CafReader() = default;
    ~CafReader();
    CafReader(const CafReader&) = delete;
    CafReader& operator=(const CafReader&) = delete;

    bool open(const std::u16string& path);
    void close();

    // The bodies of the read and seek callbacks (containers::DataSource calls them).
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);

private:
    bool openSteps(const std::u16string& path);

    FilePtr file_;
    CafFormat format_;
    uint64_t cursor_ = 0;
    std::vector<uint8_t> bytes_;  // the raw bytes of one read
};
