// The Ogg Opus reader over any local file: open, read, seek (by restart and
// by bisection), read again. Input: two 16-bit seek targets, then the file.
#include <string>

#include "containers/ogg/oggopus.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::vector<uint64_t> seeks = fuzz::seekTargets(in, 2, 48);
    const std::string path = fuzz::serveLocalFile(in.rest());
    OggOpusFileSource reader;
    if (reader.open(utf8ToWide(path))) fuzz::driveReader(reader, seeks, 32, 2048);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string seeking("\x00\x40\x08\x00", 4);  // frames 3072 and 98304
    const std::string stereo = fuzz::Seeds::fixture(
        "fuzz_stereo.opus", "-f lavfi -i sine=f=440:d=0.3:r=48000 -ac 2 -c:a libopus -b:a 24k -fflags +bitexact");
    seeds.add("stereo", seeking + stereo);
    seeds.add("surround", seeking + fuzz::Seeds::fixture("fuzz_51.opus",
                                                         "-f lavfi -i sine=f=330:d=0.2:r=48000 -ac 6 -c:a libopus "
                                                         "-mapping_family 1 -b:a 96k -fflags +bitexact"));
    seeds.add("chained", seeking + stereo +
                             fuzz::Seeds::fixture("fuzz_mono.opus", "-f lavfi -i sine=d=0.2 -ac 1 -c:a libopus -b:a "
                                                                    "16k -fflags +bitexact -serial_offset 9"));
}
