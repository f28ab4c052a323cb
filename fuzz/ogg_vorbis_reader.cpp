// The Ogg Vorbis reader over a local file (it reads local files only).
// Input: two 16-bit seek targets, then the file.
#include <string>

#include "containers/ogg/oggvorbis.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::vector<uint64_t> seeks = fuzz::seekTargets(in, 2, 64);
    const std::string address = fuzz::serveLocalFile(in.rest());
    OggVorbisReader reader;
    if (reader.open(utf8ToWide(address))) fuzz::driveReader(reader, seeks, 32, 2048);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string stereo = fuzz::Seeds::fixture(
        "fuzz_stereo.ogg", "-f lavfi -i sine=f=440:d=0.3:r=44100 -ac 2 -c:a libvorbis -q:a 0 -fflags +bitexact");
    const std::string surround = fuzz::Seeds::fixture(
        "fuzz_51.ogg", "-f lavfi -i sine=f=330:d=0.2:r=48000 -ac 6 -c:a libvorbis -fflags +bitexact");
    const std::string head("\x00\x20\x01\x00", 4);
    seeds.add("stereo", head + stereo);
    seeds.add("surround", head + surround);
}
