// The PES header parser over any bytes: a header it accepts lies inside them,
// and its time stamp is a 33-bit value or none.
#include <vector>

#include "containers/mpeg/pes.h"
#include "containers/mpeg/mpegbuilders.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> b(data, data + size);  // an exact buffer, so reads past it are seen
    PesHeader h;
    if (parsePesHeader(b.data(), b.size(), h)) {
        fuzz::require(h.headerLength >= 6 && h.headerLength <= static_cast<int64_t>(b.size()),
                      "the header lies inside the bytes");
        fuzz::require(h.pts >= -1 && h.pts < (int64_t(1) << 33), "a time stamp has 33 bits");
        fuzz::require(h.packetLength >= 0 && h.packetLength <= 0xFFFF, "the length is a 16-bit field");
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    using mpegtest::bytes;
    using mpegtest::pesTimestamp;
    const std::string start = bytes({0, 0, 1, 0xC0, 0, 20});
    seeds.add("mpeg2-pts", start + bytes({0x81, 0x80, 5}) + pesTimestamp(2, 900000));
    seeds.add("mpeg2-pts-dts", start + bytes({0x81, 0xC0, 10}) + pesTimestamp(3, 7) + pesTimestamp(1, 5));
    seeds.add("mpeg2-none", start + bytes({0x81, 0x00, 0}));
    seeds.add("mpeg1-stuffing", start + std::string(24, '\xFF') + bytes({0x0F}));
    seeds.add("mpeg1-std-pts", start + bytes({0x40, 0x20}) + pesTimestamp(2, 3));
    seeds.add("padding", bytes({0, 0, 1, 0xBE, 0, 4}));
}
