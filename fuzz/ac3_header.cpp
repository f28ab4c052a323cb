// AC-3 and E-AC-3 sync-frame headers at every sync word of any bytes.
#include "decoders/ac3decoder.h"
#include "decoders/ac3header.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const int found = zdsp::findAc3Sync(data + at, size - at);
        if (found < 0) break;
        at += static_cast<size_t>(found);
        zdsp::Ac3BitReader ac3(data + at, size - at);
        zdsp::Ac3Header header;
        if (ac3.readAc3Header(header))
            fuzz::require(header.frameBytes > 0 && header.fullBandChannels == zdsp::ac3ChannelCount(header.acmod),
                          "an AC-3 header describes its frame");
        zdsp::Ac3BitReader eac3(data + at, size - at);
        zdsp::Eac3Header extended;
        if (eac3.readEac3Header(extended))
            fuzz::require(extended.frameBytes > 0 && extended.bitsRead <= (size - at) * 8,
                          "an E-AC-3 header lies inside the bytes");
        ++at;
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("ac3", fuzz::head(fuzz::ac3Stereo(), 800));
    seeds.add("ac3-51", fuzz::head(fuzz::ac3Surround(), 1600));
    seeds.add("eac3", fuzz::head(fuzz::eac3(), 800));
}
