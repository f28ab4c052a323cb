/*
 * Simulates a download that a test moves by hand: a fixed byte string, a window from ring start to
 * front that marks what has arrived, and scripted steps that move it. Sources share one stream and
 * its mutex, and keep only their read wait and stop flags to themselves. A read applies due
 * releases, waits on the platform clock if it must, copies, and then applies the step scripted for
 * its number. A seek takes the next scripted answer or picks a segment, and may move the window;
 * reported measured starts influence later picks.
 */
#include "scriptedstream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/clock.h"

namespace testutil {

namespace {
// With a short read at 1000 ms and no download running, more data is expected up to 1499 ms and no
// longer at 1500.
constexpr int64_t kExpectsMoreMs = 500;
// A segment measured to start slightly late still counts as holding the wanted time: 4.0 accepts a
// measured start of 4.1.
constexpr double kMeasuredSlack = 0.2;
// Start times are compared with a margin because adding and subtracting the start target can leave
// rounding errors in the doubles.
constexpr double kReportMatch = 0.001;
}  // namespace

// One reader's handle on the stream. It shares ownership, so the stream lives as long as any
// source does.
class ScriptedStream::Source : public io::ByteSource {
public:
    explicit Source(std::shared_ptr<ScriptedStream> stream) : stream_(std::move(stream)) {}

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override {
        // Such calls never reach the stream, so they neither count as reads nor trigger a scripted
        // step.
        if (destination == nullptr || length == 0) return 0;
        // The flag goes by reference so that readAt notices a stop that arrives while it sleeps
        // with the mutex released.
        return stream_->readAt(offset, destination, length, wait_.load(), stoppedFlag_);
    }
    int64_t size() const override { return -1; }
    bool isSeekable() const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        return stream_->seekable_;
    }
    bool failed() const override { return stopped_.load(); }
    std::string errorText() const override { return stopped_.load() ? "zastaveno" : ""; }
    void stop() override {
        // The atomic lets failed() answer without the mutex; the plain flag below is the one
        // readAt checks under it.
        stopped_.store(true);
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        stoppedFlag_ = true;
    }
    std::string describe() const override { return "scripted stream"; }

    double anchorSeconds() const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        return anchor().first;
    }
    uint64_t anchorOffset() const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        return anchor().second;
    }
    int64_t availableBytes(uint64_t offset) const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        if (offset < stream_->ringStart_ || offset >= stream_->front_) return 0;
        return static_cast<int64_t>(stream_->front_ - offset);
    }
    bool expectsMoreData() const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        if (stream_->downloading_) return true;
        if (stream_->finished_) return false;
        return stream_->lastShortMs_ && platform::monotonicMs() - *stream_->lastShortMs_ < kExpectsMoreMs;
    }
    void setReadWait(int64_t milliseconds) override {
        wait_.store(milliseconds);
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        stream_->readWaits_.push_back(milliseconds);
    }
    bool seekToTime(double target, double* segmentStart, uint64_t* byteOffset, double requested) override {
        return stream_->seekToTime(target, segmentStart, byteOffset, requested);
    }
    void reportTimeAxis(double promised, double measured) override { stream_->reportTimeAxis(promised, measured); }
    double startTargetSeconds() const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        return stream_->segments_.empty() ? -1.0 : stream_->startTarget_;
    }
    double startSegmentSeconds() const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        return stream_->segments_.empty() ? -1.0 : stream_->startSegment_;
    }
    double durationSeconds() const override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        if (stream_->live_ || stream_->segments_.empty()) return -1.0;
        double total = 0;
        for (const Segment& s : stream_->segments_) total += s.duration;
        return total;
    }

private:
    // The end of the last whole segment below the front (lock held).
    std::pair<double, uint64_t> anchor() const {
        const ScriptedStream& s = *stream_;
        if (s.segments_.empty()) return {-1.0, 0};
        // Until a whole segment has arrived, the anchor is the beginning of the first one.
        std::pair<double, uint64_t> best{s.segments_[0].start - s.startTarget_, s.segments_[0].offset};
        for (size_t i = 0; i < s.segments_.size(); ++i) {
            const uint64_t end = s.segmentEnd(i);
            // Later matches overwrite earlier ones. With segments of 2 s at offsets 0, 94000 and
            // 190000, start target 0 and front 200000, the second is the last whole one and the
            // anchor is 4 s at 190000. A segment whose start was evicted does not count.
            if (s.segments_[i].offset >= s.ringStart_ && end <= s.front_)
                best = {s.segments_[i].start + s.segments_[i].duration - s.startTarget_, end};
        }
        return best;
    }

    std::shared_ptr<ScriptedStream> stream_;
    std::atomic<int64_t> wait_{-1};
    std::atomic<bool> stopped_{false};
    bool stoppedFlag_ = false;  // the same, under the stream's mutex
};

ScriptedStream::ScriptedStream(std::string bytes) : bytes_(std::move(bytes)) {}

// shared_from_this requires the stream to be owned by a shared_ptr already, as std::make_shared
// gives; a stream on the stack would throw here.
std::unique_ptr<io::ByteSource> ScriptedStream::open() { return std::make_unique<Source>(shared_from_this()); }

void ScriptedStream::setFront(uint64_t front) {
    std::lock_guard<std::mutex> lock(mutex_);
    front_ = std::min<uint64_t>(front, bytes_.size());
}

void ScriptedStream::advanceFront(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    front_ = std::min<uint64_t>(front_ + bytes, bytes_.size());
}

void ScriptedStream::setRingStart(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    ringStart_ = offset;
}

void ScriptedStream::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    front_ = bytes_.size();
    // Must be cleared as well, since expectsMoreData() looks at the download flag before the
    // finished one.
    downloading_ = false;
    finished_ = true;
}

void ScriptedStream::setDownloading(bool downloading) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloading_ = downloading;
}

void ScriptedStream::setSeekable(bool seekable) {
    std::lock_guard<std::mutex> lock(mutex_);
    seekable_ = seekable;
}

void ScriptedStream::advanceAfterRead(int readNumber, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Steps for the same read number add up.
    afterRead_[readNumber] += bytes;
}

void ScriptedStream::releaseAt(int64_t ms, uint64_t front) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The time is an absolute reading of the platform clock, not a delay. The multimap keeps
    // several releases for one moment.
    releases_.emplace(ms, front);
}

void ScriptedStream::setSegments(std::vector<Segment> segments, double startTarget, double startSegment) {
    std::lock_guard<std::mutex> lock(mutex_);
    segments_ = std::move(segments);
    startTarget_ = startTarget;
    startSegment_ = startSegment;
}

void ScriptedStream::setLive(bool live) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = live;
}

void ScriptedStream::scriptSeekAnswers(std::vector<SeekAnswer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces answers that were not used yet.
    seekAnswers_.assign(answers.begin(), answers.end());
}

uint64_t ScriptedStream::front() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return front_;
}
uint64_t ScriptedStream::ringStart() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ringStart_;
}
int ScriptedStream::reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}
int ScriptedStream::shortReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shortReads_;
}
std::vector<int64_t> ScriptedStream::readWaits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readWaits_;
}
std::vector<ScriptedStream::SeekCall> ScriptedStream::seekCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seekCalls_;
}
std::vector<std::pair<double, double>> ScriptedStream::timeReports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeReports_;
}

// Called only from readAt, so front() does not show a due release until the next read.
void ScriptedStream::applyDueReleases() {
    const int64_t now = platform::monotonicMs();
    while (!releases_.empty() && releases_.begin()->first <= now) {
        // A release never pulls the front back: 300 with the front at 500 leaves 500.
        front_ = std::min<uint64_t>(std::max(front_, releases_.begin()->second), bytes_.size());
        releases_.erase(releases_.begin());
    }
}

std::optional<int64_t> ScriptedStream::nextRelease() const {
    if (releases_.empty()) return std::nullopt;
    return releases_.begin()->first;
}

uint64_t ScriptedStream::segmentEnd(size_t i) const {
    // A segment ends where the next begins, so the table must be in offset order; the last one
    // runs to the end of the bytes.
    return i + 1 < segments_.size() ? segments_[i + 1].offset : bytes_.size();
}

uint64_t ScriptedStream::readAt(uint64_t offset, void* destination, uint64_t length, int64_t wait,
                                const bool& stopped) {
    std::unique_lock<std::mutex> lock(mutex_);
    applyDueReleases();
    // Numbered before any waiting, and also for reads that return 0 because of a stop or an
    // evicted offset.
    const int readNumber = ++reads_;
    const int64_t start = platform::monotonicMs();
    uint64_t n = 0;
    if (!stopped && offset >= ringStart_) {
        while (offset >= front_ && !stopped && wait != 0) {
            const std::optional<int64_t> next = nextRelease();
            // Only timed releases are waited for. With none pending, even an unlimited wait ends
            // at once.
            if (!next) break;
            // With a read started at 1000, wait 100 and a release due at 1250, this sleeps to 1100
            // and the read gives up; wait -1 sleeps to 1250 and gets the bytes.
            const int64_t until = wait < 0 ? *next : std::min(*next, start + wait);
            const int64_t now = platform::monotonicMs();
            if (until > now) {
                // The mutex is released so that other threads can stop the source or move the
                // front meanwhile; the loop condition checks both again.
                lock.unlock();
                platform::sleepMs(until - now);
                lock.lock();
            }
            applyDueReleases();
            if (wait >= 0 && platform::monotonicMs() >= start + wait) break;
        }
        if (offset < front_ && !stopped) {
            n = std::min<uint64_t>(length, front_ - offset);
            std::memcpy(destination, bytes_.data() + offset, n);
        }
    }
    // A partly filled read counts as short too, and its time starts the window used by
    // expectsMoreData().
    if (n < length) {
        ++shortReads_;
        lastShortMs_ = platform::monotonicMs();
    }
    // Applied after the copy, so the new bytes are visible from the next read on, not in this one.
    const auto step = afterRead_.find(readNumber);
    if (step != afterRead_.end()) front_ = std::min<uint64_t>(front_ + step->second, bytes_.size());
    return n;
}

bool ScriptedStream::seekToTime(double target, double* segmentStart, uint64_t* byteOffset, double requested) {
    std::lock_guard<std::mutex> lock(mutex_);
    seekCalls_.push_back({target, requested});
    SeekAnswer answer;
    // Scripted answers come before the live check, so they can make a live stream seek. A refusal
    // leaves both outputs untouched.
    if (!seekAnswers_.empty()) {
        answer = seekAnswers_.front();
        seekAnswers_.pop_front();
        if (!answer.ok) return false;
    } else {
        if (live_ || segments_.empty()) return false;
        // A negative requested time means none was given. The target selects the starting segment,
        // and this value then decides the shift by measured starts.
        const double want = requested < 0 ? target : requested;
        size_t i = 0;
        while (i < segments_.size() && segments_[i].start - startTarget_ + segments_[i].duration <= target) ++i;
        // The target lies at or past the end of the last segment.
        if (i == segments_.size()) return false;
        while (i > 0 && segments_[i].measured && want + kMeasuredSlack < *segments_[i].measured) --i;
        // Forward counterpart of the step back above; both stop at a segment without a measured
        // start. Wanting 1.75 in segment 0 moves on to segment 1 if that was measured at 1.9, as
        // 1.9 <= 1.95. Wanting 2.0 in segment 1 falls back to segment 0 if segment 1 was measured
        // at 2.5.
        while (i + 1 < segments_.size() && segments_[i + 1].measured && *segments_[i + 1].measured <= want + kMeasuredSlack)
            ++i;
        answer.segmentStart = segments_[i].start - startTarget_;
        answer.offset = segments_[i].offset;
        // An offset equal to the front needs no redirect, because the next bytes to arrive are the
        // ones wanted.
        answer.redirect = answer.offset < ringStart_ || answer.offset > front_;
    }
    if (answer.redirect) {
        // Empties the window at the new offset, so reads there come back short until the front
        // moves again.
        ringStart_ = answer.offset;
        front_ = std::min<uint64_t>(answer.offset, bytes_.size());
    }
    if (segmentStart != nullptr) *segmentStart = answer.segmentStart;
    if (byteOffset != nullptr) *byteOffset = answer.offset;
    return true;
}

void ScriptedStream::reportTimeAxis(double promised, double measured) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the filter below, so timeReports() also shows reports that change no
    // segment.
    timeReports_.emplace_back(promised, measured);
    if (live_ || std::isnan(measured)) return;
    // The promised time counts from the start target, while segment starts are playlist times:
    // with start target 10, a promise of 2.0 matches the segment at 12. The measured value is
    // stored still counted from the start target, as seekToTime() compares it.
    for (Segment& s : segments_)
        if (std::fabs(promised + startTarget_ - s.start) <= kReportMatch) s.measured = measured;
}

}  // namespace testutil
