// The radio's ADTS frame cutter over a body arriving in pieces of any size:
// every frame handed out is a whole frame inside the buffer, and what stays
// behind is either too short for a header or a frame still incomplete.
#include <vector>

#include "decoders/esprobe.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "net/radio/aacstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::Steps steps(in.byte());
    const std::string body = in.rest();
    std::vector<uint8_t> buffer;
    size_t at = 0;
    while (at < body.size()) {
        const size_t n = steps.next(body.size() - at);
        buffer.insert(buffer.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                      body.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        const uint8_t* next = buffer.data();
        const size_t count = audio::AacStreamDecoder::splitFrames(buffer, [&](const uint8_t* start, size_t length) {
            fuzz::require(start >= next && length <= static_cast<size_t>(buffer.data() + buffer.size() - start),
                          "a frame lies inside the buffer, after the one before it");
            audio::AdtsHeader header;
            fuzz::require(audio::parseAdtsHeader(start, length, header) &&
                              static_cast<size_t>(header.frameLength) == length,
                          "a frame is one whole ADTS frame");
            next = start + length;
        });
        (void)count;
        audio::AdtsHeader header;
        fuzz::require(buffer.size() < 7 || (audio::parseAdtsHeader(buffer.data(), buffer.size(), header) &&
                                            static_cast<size_t>(header.frameLength) > buffer.size()),
                      "what stays behind is too short or an incomplete frame");
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("stereo-whole", std::string(1, '\0') + fuzz::adtsStereo());
    seeds.add("surround-steps", std::string(1, '\x7F') + fuzz::adtsSurround());
    seeds.add("junk-between", std::string(1, '\x0D') + fuzz::head(fuzz::adtsMonoLowRate(), 600) +
                                  std::string(100, '\xFF') + fuzz::adtsMonoLowRate().substr(600));
}
