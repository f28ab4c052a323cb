#pragma once
// The process-wide memory of one whole-track HE-AAC decode: the track's PCM or
// the reason it could not be had, for one (local file, container, track). A
// handle locks the entry for its whole life, so two readers never decode the
// same track at once; the second waits and then finds the first one's result.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/bytesource.h"

namespace zdsp {

// A whole track's PCM, shared between the cache and the readers; never modified
// once stored.
struct AacHePcm {
    std::vector<float> samples;  // interleaved
    int32_t sampleRate = 0;
    int32_t channels = 0;

    // Copies up to count frames from frame `first` on into out; the frames copied.
    uint64_t read(uint64_t first, uint64_t count, float* out) const;
};

}  // namespace zdsp

namespace audio {

class AacHeCache {
public:
    struct Entry {
        FileIdentity identity;
        int32_t container = 0;  // 0 MP4, 1 Matroska
        int32_t track = 0;
        std::mutex mutex;
        std::shared_ptr<zdsp::AacHePcm> pcm;
        const char* failureText = nullptr;  // a constant that lives as long as the process
        bool temporary = false;
        int64_t failedAt = 0;  // nanoseconds on the monotonic clock seam
    };

    // Blocks until no other handle holds the entry of this key. A source without
    // a file identity (anything but a local file) gives an empty handle.
    AacHeCache(const io::ByteSource* source, int container, int track);
    AacHeCache(const AacHeCache&) = delete;
    AacHeCache& operator=(const AacHeCache&) = delete;

    // The stored PCM while the source still is the entry's file; else empty.
    std::shared_ptr<zdsp::AacHePcm> pcm() const;
    // The stored failure text, unless the file changed or a temporary failure is
    // 30 s old or older; else null.
    const char* failure() const;
    // Stores the PCM (replacing any earlier PCM) when the source still matches.
    void store(std::shared_ptr<zdsp::AacHePcm> pcm);
    // Stores a failure text (a constant that lives as long as the process) and
    // the time; the PCM, if any, stays.
    void fail(const char* reason, bool temporary);
    // The source's file identity equals the entry's.
    bool matches(const io::ByteSource* source) const;
    // No entry, or both this handle's source and other still match it.
    bool sameFile(const io::ByteSource* other) const;
    // The time limit of a whole-track decode, in milliseconds.
    static int64_t timeLimit();

private:
    bool live() const { return entry_ && matches(source_); }

    const io::ByteSource* source_;
    std::shared_ptr<Entry> entry_;
    std::unique_lock<std::mutex> lock_;  // released before entry_ on destruction
};

}  // namespace audio
