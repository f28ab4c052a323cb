// The sample-description walk of the system source reader: the "moov" /
// "trak" / "tkhd" / "mdia" / "minf" / "stbl" / "stsd" boxes of an MP4-family
// file read through a read callback. The first input byte chooses whether the
// callback serves the whole file or stops short of the size it announces (a
// file that shrank under the reader).
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/sourcereader.h"

namespace {

struct File {
    const uint8_t* data;
    uint64_t size;
};

int64_t readFile(void* context, uint64_t offset, void* destination, uint64_t length) {
    const File& file = *static_cast<const File*>(context);
    if (offset >= file.size) return 0;
    const uint64_t n = std::min(length, file.size - offset);
    std::memcpy(destination, file.data + offset, n);
    return static_cast<int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    File file{in.here(), in.remaining()};
    const uint64_t announced = mode & 1 ? file.size + mode : file.size;
    const auto tracks = platform::readMp4SampleDescriptions(&readFile, &file, announced);
    for (const platform::TrackSampleDescription& t : tracks) {
        fuzz::require(t.stsd.size() >= 8 && t.stsd.size() <= file.size &&
                          t.stsd.size() <= platform::kMaxSampleDescriptionBytes,
                      "a sample description is a whole box read from the file");
        fuzz::require(std::memcmp(t.stsd.data() + 4, "stsd", 4) == 0, "a sample description is an stsd box");
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string tone = "-f lavfi -i 'sine=f=440:d=0.05:sample_rate=48000' -ac 2 -fflags +bitexact";
    const std::string files[][2] = {
        {"fuzz_stsd_aac.m4a", tone + " -c:a aac -b:a 48k -movflags +faststart"},
        {"fuzz_stsd_two.mov", tone + " -map 0:a -map 0:a -c:a:0 aac -c:a:1 pcm_s16be -b:a 48k -movflags +faststart"},
    };
    for (const auto& [name, args] : files) {
        const std::string file = fuzz::Seeds::fixture(name, args);
        seeds.add(name, std::string(1, char(0)) + file);
        seeds.add(name + std::string("-short"), std::string(1, char(7)) + file);
    }
}
