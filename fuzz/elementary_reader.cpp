// The raw AC-3/E-AC-3/DTS reader over any local file: open (the start search
// and the first decode), read, seek (on the frame grid or by byte rate, with
// the resync), read again. Input: two 16-bit seek targets, then the file.
#include <string>

#include "containers/elementary/elementaryaudio.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::vector<uint64_t> seeks = fuzz::seekTargets(in, 2, 16);
    const std::string path = fuzz::serveLocalFile(in.rest());
    ElementaryAudioFile reader;
    if (reader.open(utf8ToWide(path))) fuzz::driveReader(reader, seeks, 16, 2048);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string seeking("\x00\xC0\x01\x00", 4);  // frames 3072 and 4096
    seeds.add("stereo", seeking + fuzz::ac3Stereo());
    seeds.add("surround", seeking + fuzz::ac3Surround());
    seeds.add("junk-in-front", seeking + std::string(10, '\x0B') + fuzz::ac3Stereo());
    seeds.add("mixed-layouts", seeking + fuzz::head(fuzz::ac3Surround(), 3 * 1114) + fuzz::ac3Stereo());
    seeds.add("eac3", seeking + fuzz::eac3());
    seeds.add("dts", seeking + fuzz::dts());
}
