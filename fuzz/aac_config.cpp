// The AudioSpecificConfig readers over any configuration bytes: rate and
// channels of an ordinary configuration, and a program_config_element layout.
#include <vector>

#include "decoders/aacconfig.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> asc(data, data + size);
    audio::AacPceInfo info;
    if (audio::parseAudioSpecificConfig(asc, info))
        fuzz::require(info.matchedConfig >= -1 && info.matchedConfig <= 16, "a matched layout is a configuration");
    int rate = 0;
    unsigned channels = 0;
    if (audio::readAscRateChannels(asc, rate, channels))
        fuzz::require(rate > 0 && channels >= 1 && channels <= 8, "an ordinary configuration has 1 to 8 channels");
    return 0;
}

namespace {

struct Writer {
    std::vector<uint8_t> bytes;
    uint32_t accumulator = 0;
    unsigned pending = 0;
    Writer& put(unsigned value, unsigned count) {
        audio::AscBitWriter{bytes, accumulator, pending}.write(value, count);
        return *this;
    }
    std::string done() {
        if (pending != 0) bytes.push_back(static_cast<uint8_t>(accumulator << (8 - pending)));
        return std::string(bytes.begin(), bytes.end());
    }
};

// AAC-LC at 48 kHz with a 5.1 program_config_element: front C and L/R, back
// Ls/Rs, one LFE.
std::string surroundPce() {
    Writer w;
    w.put(2, 5).put(3, 4).put(0, 4).put(0, 1).put(0, 1).put(0, 1);  // object, rate, config 0, flags
    w.put(0, 4).put(1, 2).put(3, 4);                                // tag, profile, rate
    w.put(2, 4).put(0, 4).put(1, 4).put(1, 2).put(0, 3).put(0, 4);  // front, side, back, lfe, assoc, cc
    w.put(0, 1).put(0, 1).put(0, 1);                                // no mixdowns
    w.put(0, 1).put(0, 4).put(1, 1).put(1, 4);                      // front SCE 0, CPE 1
    w.put(1, 1).put(2, 4).put(0, 4);                                // back CPE 2, LFE 0
    return w.put(0, 8).done();                                      // alignment, empty comment
}

}  // namespace

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("lc-44k-stereo", std::string("\x12\x10", 2));
    seeds.add("lc-48k-51", std::string("\x11\xB0", 2));
    seeds.add("he-aac-explicit", std::string("\x2B\x92\x08\x00", 4));
    seeds.add("escape-rate", std::string("\x17\x80\x01\x77\x00\x08", 6));
    seeds.add("object-escape", std::string("\xF8\x21\x88\x00", 4));
    seeds.add("pce-51", surroundPce());
}
