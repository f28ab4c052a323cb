#pragma once
// The decoded PCM of the packet a reader decoded last, handed out in order:
// first the frames a seek asked to drop, then frames into the caller's
// buffer, decoding the next packet whenever the queue runs dry.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace containers {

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
    std::memcpy(out, from, n * channels * sizeof(float));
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
