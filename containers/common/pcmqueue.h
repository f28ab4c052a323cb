#pragma once
// The decoded PCM of the packet a reader decoded last, handed out in order:
// first the frames a seek asked to drop, then frames into the caller's
// buffer, decoding the next packet whenever the queue runs dry.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace containers {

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
            const uint64_t available = frames - consumed;
            if (toDrop > 0) {
                const uint64_t n = std::min(available, toDrop);
                consumed += n;
                toDrop -= n;
                continue;
            }
            const uint64_t n = std::min(available, want - done);
            std::memcpy(out + done * channels, samples.data() + consumed * channels, n * channels * sizeof(float));
            consumed += n;
            done += n;
        }
        return done;
    }
};

}  // namespace containers
