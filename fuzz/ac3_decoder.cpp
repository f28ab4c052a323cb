// The AC-3 decoder over a stream of sync frames, decoded one after another as
// a reader does (state carries over from frame to frame); the first byte asks
// for a reset every so many frames. Decoded samples are numbers.
#include <cmath>

#include "decoders/ac3decoder.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t resetEvery = in.byte();  // 0: never
    static zdsp::Ac3Decoder decoder;        // large: built once, reset for each input
    decoder.reset();
    const uint8_t* stream = in.here();
    const size_t length = in.remaining();
    size_t at = 0;
    unsigned frames = 0;
    while (at + 8 <= length) {
        const int found = zdsp::findAc3Sync(stream + at, length - at);
        if (found < 0) break;
        at += static_cast<size_t>(found);
        zdsp::Ac3BitReader reader(stream + at, length - at);
        zdsp::Ac3Header header;
        if (!reader.readAc3Header(header) || static_cast<size_t>(header.frameBytes) > length - at) {
            ++at;
            continue;
        }
        const int samples = decoder.decodeFrame(stream + at, static_cast<size_t>(header.frameBytes));
        fuzz::require(samples == 0 || samples == 1536, "a frame gives 1536 frames or nothing");
        if (samples == 1536) {
            const int channels = decoder.routing.outChannels;
            fuzz::require(channels >= 1 && channels <= 6, "1 to 6 output channels");
            for (int i = 0; i < samples * channels; ++i)
                fuzz::require(std::isfinite(decoder.pcm[i]), "decoded samples are numbers");
        }
        at += static_cast<size_t>(header.frameBytes);
        if (resetEvery != 0 && ++frames % resetEvery == 0) decoder.reset();
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("stereo", std::string(1, '\0') + fuzz::head(fuzz::ac3Stereo(), 4 * 768));
    seeds.add("surround", std::string(1, '\x02') + fuzz::head(fuzz::ac3Surround(), 3 * 1114));
    seeds.add("stereo-damaged", std::string(1, '\0') + fuzz::head(fuzz::ac3Stereo(), 768) + std::string(30, '\x0B') +
                                    fuzz::ac3Stereo().substr(768, 2 * 768));
}
