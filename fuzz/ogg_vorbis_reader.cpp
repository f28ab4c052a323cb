// The Ogg Vorbis reader over any file: a local file, or the same bytes served
// as an http(s) address (known size, unknown size, or arriving in steps).
// Input: the way the bytes come (0 a local file, 1 + the byte-source arrival
// of fuzz/readers.h), two 16-bit seek targets, then the file.
#include <string>

#include "containers/ogg/oggvorbis.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t way = in.byte();
    const std::vector<uint64_t> seeks = fuzz::seekTargets(in, 2, 64);
    std::string address = "http://fuzz.test/input.ogg";
    if (way == 0) {
        address = fuzz::serveLocalFile(in.rest());
    } else {
        fuzz::serveInput(address, static_cast<uint8_t>(way - 1), in.rest());
    }
    OggVorbisReader reader;
    if (reader.open(utf8ToWide(address))) fuzz::driveReader(reader, seeks, 32, 2048);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string stereo = fuzz::Seeds::fixture(
        "fuzz_stereo.ogg", "-f lavfi -i sine=f=440:d=0.3:r=44100 -ac 2 -c:a libvorbis -q:a 0 -fflags +bitexact");
    const std::string surround = fuzz::Seeds::fixture(
        "fuzz_51.ogg", "-f lavfi -i sine=f=330:d=0.2:r=48000 -ac 6 -c:a libvorbis -fflags +bitexact");
    for (int way : {0, 1, 2, 40}) {
        const std::string head = std::string(1, static_cast<char>(way)) + std::string("\x00\x20\x01\x00", 4);
        seeds.add("stereo-" + std::to_string(way), head + stereo);
        seeds.add("surround-" + std::to_string(way), head + surround);
    }
}
