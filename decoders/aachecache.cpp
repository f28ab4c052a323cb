/*
 * Remembers the outcome of the latest whole-track decode in one process-wide slot and hands it out
 * through locking handles. The constructor finds or replaces the entry under the slot's mutex,
 * then holds the entry's own mutex, which is why the accessors use its fields without locking.
 * Reads and stores of a result query the source's identity again through live(), so a file that
 * changed during a decode neither supplies nor receives one.
 */
#include "decoders/aachecache.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace zdsp {

uint64_t AacHePcm::read(uint64_t first, uint64_t count, float* out) const {
    if (channels <= 0 || out == nullptr) return 0;
    // A trailing partial frame is dropped by the division. Ten samples in two channels are 5
    // frames, so read(3, 8, out) copies 2.
    const uint64_t frames = samples.size() / static_cast<uint64_t>(channels);
    // This must come before the subtraction below, which would wrap for a start past the end.
    if (first >= frames) return 0;
    const uint64_t n = std::min(count, frames - first);
    std::memcpy(out, samples.data() + first * static_cast<uint64_t>(channels),
                n * static_cast<uint64_t>(channels) * sizeof(float));
    return n;
}

}  // namespace zdsp

namespace audio {

namespace {

constexpr int64_t kTimeLimitMs = 3000;
constexpr int64_t kTemporaryFailureNs = 30'000'000'000;

int64_t nowNs() { return platform::monotonicMs() * 1'000'000; }

struct Current {
    std::mutex mutex;
    std::shared_ptr<AacHeCache::Entry> entry;
};

Current& currentSlot() {
    static Current c;
    return c;
}

// The entry of this key, made current when the current one has another key.
std::shared_ptr<AacHeCache::Entry> entryFor(const FileIdentity& identity, int container, int track) {
    Current& c = currentSlot();
    std::lock_guard<std::mutex> guard(c.mutex);
    // There is a single slot, so asking for another key displaces the current result, and
    // returning to the first key starts from an empty entry.
    if (!c.entry || c.entry->container != container || c.entry->track != track || !(c.entry->identity == identity)) {
        auto fresh = std::make_shared<AacHeCache::Entry>();
        fresh->identity = identity;
        fresh->container = container;
        fresh->track = track;
        c.entry = std::move(fresh);  // an older entry lives on while handles hold it
    }
    return c.entry;
}

}  // namespace

AacHeCache::AacHeCache(const io::ByteSource* source, int container, int track) : source_(source) {
    FileIdentity identity;
    // The handle then stays without entry or lock: lookups give null, and store and fail do
    // nothing.
    if (!source || !queryFileIdentity(source, &identity)) return;
    entry_ = entryFor(identity, container, track);
    // Taken after the global mutex is released, so a wait here holds up no other key.
    lock_ = std::unique_lock<std::mutex>(entry_->mutex);
}

bool AacHeCache::matches(const io::ByteSource* source) const {
    FileIdentity identity;
    return entry_ && source && queryFileIdentity(source, &identity) && identity == entry_->identity;
}

bool AacHeCache::sameFile(const io::ByteSource* other) const {
    return !entry_ || (matches(source_) && matches(other));
}

std::shared_ptr<zdsp::AacHePcm> AacHeCache::pcm() const {
    if (!live()) return nullptr;
    return entry_->pcm;
}

const char* AacHeCache::failure() const {
    if (!live() || !entry_->failureText) return nullptr;
    // An expired failure is only hidden, not erased. One that is not temporary holds for as long
    // as the entry is in use and the file is unchanged.
    if (entry_->temporary && nowNs() - entry_->failedAt >= kTemporaryFailureNs) return nullptr;
    return entry_->failureText;
}

void AacHeCache::store(std::shared_ptr<zdsp::AacHePcm> pcm) {
    if (live()) entry_->pcm = std::move(pcm);
}

void AacHeCache::fail(const char* reason, bool temporary) {
    if (!live()) return;
    // Only the pointer is kept, so a text built in a local buffer would dangle.
    entry_->failureText = reason;
    entry_->temporary = temporary;
    entry_->failedAt = nowNs();
}

int64_t AacHeCache::timeLimit() { return kTimeLimitMs; }

}  // namespace audio
