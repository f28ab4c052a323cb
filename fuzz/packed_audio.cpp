// The packed-audio rewrap of HLS segment bodies: bytes in pieces of any size,
// a new segment (reset) every so often, and the ID3 timestamp reader. Packed
// audio comes out as whole transport-stream packets.
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "net/hls/packedaudio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Byte 0 chooses how the body is cut into pieces: 0 gives it whole, any other value gives
    // pieces of 1 byte up to that many.
    fuzz::Steps steps(in.byte());
    const size_t segmentBytes = static_cast<size_t>(in.byte()) * 64;  // 0: one segment
    const std::string body = in.rest();
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());

    uint64_t pts = 0;
    readId3Timestamp(bytes, body.size(), pts);

    PackedAudioRewrap rewrap;
    std::vector<uint8_t> out;
    size_t at = 0;
    size_t segmentStart = 0;
    while (at < body.size()) {
        // The segment test runs only between pieces, so a segment may run past segmentBytes by
        // part of a piece.
        if (segmentBytes != 0 && at - segmentStart >= segmentBytes) {
            rewrap.reset();
            segmentStart = at;
        }
        const size_t n = steps.next(body.size() - at);
        out.clear();
        rewrap.feed(bytes + at, n, out);
        at += n;
        // The mode is read after feed, since the bytes fed may decide it. Output in any other mode
        // is not held to the packet checks below.
        if (rewrap.mode != RewrapMode::Packed) continue;
        fuzz::require(out.size() % 188 == 0, "packed audio is rewrapped into whole packets");
        for (size_t p = 0; p < out.size(); p += 188) fuzz::require(out[p] == 0x47, "every packet starts in sync");
    }
    return 0;
}

namespace {

void putSynchsafe(std::string& out, uint32_t v) {
    // Seven bits go into each of four bytes, highest first, so 53 becomes 00 00 00 35 in hex. Bits
    // of v from 28 up are lost.
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<char>((v >> shift) & 0x7F));
}

// An ID3v2.4 tag with the transport-stream timestamp PRIV frame.
std::string timestampTag(uint64_t pts) {
    std::string frame = "PRIV";
    // The frame content is 53 bytes: 44 of owner name, its closing zero and the 8-byte timestamp.
    // A changed name needs a new number here.
    putSynchsafe(frame, 53);
    frame += std::string(2, '\0') + "com.apple.streaming.transportStreamTimestamp" + std::string(1, '\0');
    // The timestamp is written as eight bytes, highest first.
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(pts >> shift));
    std::string tag("ID3\x04\0\0", 6);
    // The tag size leaves out the 10-byte tag header: 4 + 4 + 2 + 53 = 63 bytes of frame.
    putSynchsafe(tag, static_cast<uint32_t>(frame.size()));
    return tag + frame;
}

}  // namespace

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string aac = fuzz::head(fuzz::adtsStereo(), 3000);
    seeds.add("packed-whole", std::string(2, '\0') + timestampTag(900000) + aac);
    // Pieces of up to 97 bytes and segments of 16 * 64 = 1024 bytes; the timestamp is one past the
    // largest 33-bit value.
    seeds.add("packed-steps", std::string("\x61\x10", 2) + timestampTag(1ull << 33) + aac);
    seeds.add("packed-no-tag", std::string("\x07\0", 2) + aac);
    seeds.add("two-segments", std::string("\0\x18", 2) + timestampTag(90000) + fuzz::head(aac, 1400) +
                                  timestampTag(180000) + aac.substr(1400));
    // The size bytes 04 00 00 00 mean 4 << 21 = 8388608 bytes, far more than the body that
    // follows.
    seeds.add("big-tag", std::string(2, '\0') + std::string("ID3\x04\0\0\x04\0\0\0", 10) + aac);
    seeds.add("mpeg-ts", std::string(2, '\x20') + fuzz::mpegTs());
    seeds.add("packed-mp3", std::string(2, '\0') + timestampTag(0) + fuzz::head(fuzz::mp3(), 1500));
    seeds.add("packed-ac3", std::string(2, '\0') + timestampTag(0) + fuzz::head(fuzz::ac3Stereo(), 1600));
}
