// The CAF reader over any local file: open, read, seek, read again. Input: two
// 16-bit seek targets, then the file.
#include <string>

#include "containers/caf/cafreader.h"
#include "containers/caf/cafwriter.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::vector<uint64_t> seeks = fuzz::seekTargets(in, 2, 1);
    const std::string path = fuzz::serveLocalFile(in.rest());
    CafReader reader;
    // Float samples come from the file as they stand.
    if (reader.open(utf8ToWide(path))) fuzz::driveReader(reader, seeks, 16, 1024, fuzz::Samples::copied);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string seeking("\x00\x10\x7F\xFF", 4);
    const std::string tone = "-f lavfi -i sine=f=440:d=0.02:r=44100 -ac 2 -c:a ";
    for (const char* codec : {"pcm_s16be", "pcm_s24le", "pcm_f32le", "pcm_f64be", "pcm_s8"})
        seeds.add(codec, seeking + fuzz::Seeds::fixture(std::string("fuzz_") + codec + ".caf", tone + codec));
    caftest::Desc mono;
    mono.channels = 1;
    mono.bits = 24;
    mono.bytesPerPacket = 3;
    using namespace caftest;
    seeds.add("built", seeking + fileHeader() + chunk("free", "abc") + descChunk(mono, 4) +
                           dataChunk(std::string("\x80\x00\x00\x7F\xFF\xFF\x01", 7), -1));
}
