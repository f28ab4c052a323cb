#pragma once
// Fixtures and helpers of the FLV tests: ffmpeg-made files, their tags, and
// files rebuilt from those tags.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/flv/flvdemuxer.h"
#include "core/text.h"
#include "flvwriter.h"
#include "media.h"
#include "testutil.h"

namespace flvtest {

inline std::string aacFlv() {
    return testutil::mediaFixture("flv_aac.flv",
                                  "-f lavfi -i anoisesrc=c=pink:d=3:a=0.3:seed=11:r=44100 -ac 2 -c:a aac -aac_pns 0 -b:a 96k -f flv");
}
inline std::string mp3Flv() {
    return testutil::mediaFixture("flv_mp3.flv",
                                  "-f lavfi -i anoisesrc=c=pink:d=3:a=0.3:seed=12:r=44100 -ac 2 -c:a libmp3lame -f flv");
}
// 60 s at a low rate: long enough for a seek to walk back from the end.
inline std::string longAacFlv() {
    return testutil::mediaFixture("flv_long.flv",
                                  "-f lavfi -i anoisesrc=c=pink:d=60:a=0.3:seed=13:r=44100 -ac 1 -c:a aac -aac_pns 0 -b:a 32k -f flv");
}
// MPEG-audio frames of an MP3 file made by ffmpeg.
inline std::vector<std::string> mp3Frames(const std::string& name, int channels, int rate) {
    const std::string path = testutil::mediaFixture(
        name, "-f lavfi -i sine=f=700:d=1:r=" + std::to_string(rate) + " -ac " + std::to_string(channels) +
                  " -c:a libmp3lame -write_xing 0 -id3v2_version 0");
    return testutil::mediaPackets(path);
}

struct RawTag {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    std::string data;
};

// The tags of an FLV file, in file order.
inline std::vector<RawTag> tagsOf(const std::string& bytes) {
    std::vector<RawTag> tags;
    auto u = [&](size_t at) { return static_cast<uint8_t>(bytes[at]); };
    size_t pos = (size_t(u(5)) << 24 | size_t(u(6)) << 16 | size_t(u(7)) << 8 | u(8)) + 4;
    while (pos + 11 <= bytes.size()) {
        const size_t size = size_t(u(pos + 1)) << 16 | size_t(u(pos + 2)) << 8 | u(pos + 3);
        if (pos + 11 + size > bytes.size()) break;
        RawTag t;
        t.type = u(pos) & 0x1F;
        t.timestamp = uint32_t(u(pos + 7)) << 24 | uint32_t(u(pos + 4)) << 16 | uint32_t(u(pos + 5)) << 8 | u(pos + 6);
        t.data = bytes.substr(pos + 11, size);
        tags.push_back(std::move(t));
        pos += 11 + size + 4;
    }
    return tags;
}

inline std::string fileOf(const std::vector<RawTag>& tags) {
    std::string out = fileHeader();
    for (const RawTag& t : tags) out += tag(t.type, t.timestamp, t.data);
    return out;
}

inline std::unique_ptr<FlvDemuxer> openFlv(const std::string& address) {
    auto reader = std::make_unique<FlvDemuxer>();
    if (!reader->open(utf8ToWide(address), -1)) return nullptr;
    return reader;
}

}  // namespace flvtest
