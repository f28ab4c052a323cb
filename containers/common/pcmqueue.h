#pragma once
// The decoded PCM of the packet a reader decoded last, handed out in order:
// first the frames a seek asked to drop, then frames into the caller's
// buffer, decoding the next packet whenever the queue runs dry.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace containers {

// Copies PCM samples in pieces of 1 KiB. glibc copies blocks from about 2 KiB
// up with "rep movsb", which AMD Zen 3 processors run some 20 times slower
// when the destination lies 16 bytes past the source modulo 4 KiB; that is
// where a reader's packet buffer and the caller's output buffer often land
// (two heap blocks of whole pages), and then nearly every packet paid for it.
// Pieces this small take glibc's vector loop at any placement. memmove, not
// memcpy: the compiler expands a memcpy of a bounded size inline, with the
// same kind of string instruction, where it leaves memmove to the library.
inline void copyPcmSamples(float* out, const float* from, uint64_t count) {
    constexpr uint64_t kPiece = 1024 / sizeof(float);
    while (count > 0) {
        const uint64_t n = std::min(count, kPiece);
        std::memmove(out, from, n * sizeof(float));
        out += n;
        from += n;
        count -= n;
    }
}

// One step of handing out buffered PCM: of the `available` frames at `from`,
// passes over as many as are still to be dropped or, once none are, copies as
// many as `room` takes into out. Answers the frames taken from the buffer;
// `copied` grows by those that went into out.
inline uint64_t dropOrCopyFrames(const float* from, uint64_t available, uint64_t channels, uint64_t& toDrop,
                                 float* out, uint64_t room, uint64_t& copied) {
    if (toDrop > 0) {
        const uint64_t n = std::min(available, toDrop);
        toDrop -= n;
        return n;
    }
    const uint64_t n = std::min(available, room);
    copyPcmSamples(out, from, n * channels);
    copied += n;
    return n;
}

struct PcmQueue {
    std::vector<float> samples;  // interleaved
    uint64_t frames = 0;         // whole frames of the last packet in samples
    uint64_t consumed = 0;       // of those, already handed out or dropped
    uint64_t toDrop = 0;         // frames to pass over before any is handed out

    // Forgets the packet's frames (not the drop count).
    void empty() { frames = consumed = 0; }
    // A new packet of `count` frames lies in samples.
    void filled(uint64_t count) {
        frames = count;
        consumed = 0;
    }

    // Copies up to `want` frames of `channels` channels into out. refill()
    // decodes the next packet into the queue (calling filled) and answers
    // false when there is none. Returns the frames copied.
    template <class Refill>
    uint64_t deliver(float* out, uint64_t want, uint64_t channels, Refill&& refill) {
        uint64_t done = 0;
        while (done < want) {
            if (consumed >= frames) {
                if (!refill()) break;
                continue;
            }
            consumed += dropOrCopyFrames(samples.data() + consumed * channels, frames - consumed, channels, toDrop,
                                         out + done * channels, want - done, done);
        }
        return done;
    }
};

}  // namespace containers
