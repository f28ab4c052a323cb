#pragma once
// A scripted stream source: a stand-in for the HLS reader (and for network
// sources in general) that a reader test drives step by step, so that every
// wait in the reader is deterministic.
//
// The ScriptedStream holds the whole byte stream that will "arrive" and the
// state of its download; each open() gives a new io::ByteSource over that
// shared state (register it with MemoryOpener::addSource to reach it by
// address). What the sources answer, as the HLS reader does:
// - size() -1; read() copies up to the download front and comes back short
//   (or 0) past it, after waiting at most the read wait (setReadWait; -1 waits
//   while a timed release is still to come, 0 not at all); 0 for an offset
//   before the ring start (bytes already evicted); 0 once stopped;
// - availableBytes(offset): front - offset inside [ring start, front), else 0;
// - expectsMoreData(): true while the download goes on (setDownloading) or a
//   short read happened less than 500 ms ago (clock seam); never once the
//   stream is finished (finish: all bytes are there and, as at the end of a
//   finished HLS playlist, nothing more is on its way);
// - the time operations: a segment table {playlist start, duration, byte
//   offset}, the start target and start segment; anchorSeconds()/anchorOffset()
//   follow the front (the end of the last whole segment downloaded, counted
//   from the start target); seekToTime() applies the rule of the HLS reader
//   (the segment that holds the target; measured starts recorded through
//   reportTimeAxis move it within 0.2 s) or plays back scripted answers, and
//   "redirects the download" (ring start = front = the segment's offset) when
//   the segment is not in the ring; live streams answer false;
//   durationSeconds() is the playlist length, -1 when live.
// Script steps: advanceAfterRead(k, n) moves the front by n bytes after the
// k-th read (counted over all sources, from 1); releaseAt(ms, front) sets the
// front once the clock seam reaches ms (with a FakeClock, a read that waits
// moves the fake time forward to it).
// Observations: reads(), shortReads(), readWaits(), seekCalls(), timeReports().
//
//     auto stream = std::make_shared<testutil::ScriptedStream>(tsBytes);
//     stream->setFront(64 * 1024);
//     stream->setSegments({{0, 2, 0}, {2, 2, 94000}, {4, 2, 190000}});
//     stream->advanceAfterRead(3, 32 * 1024);
//     opener.addSource("mem://live.ts", [stream] { return stream->open(); });
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytesource.h"

namespace testutil {

class ScriptedStream : public std::enable_shared_from_this<ScriptedStream> {
public:
    struct Segment {
        double start = 0;     // playlist time, seconds
        double duration = 0;  // seconds
        uint64_t offset = 0;  // where its bytes begin in the stream
        std::optional<double> measured{};  // a measured start (counted from the start target)
    };
    struct SeekAnswer {
        bool ok = true;
        double segmentStart = 0;
        uint64_t offset = 0;
        bool redirect = false;  // also move the ring start and the front to offset
    };
    struct SeekCall {
        double target = 0;
        double requested = 0;
    };

    explicit ScriptedStream(std::string bytes);

    // A new source over this stream.
    std::unique_ptr<io::ByteSource> open();

    void setFront(uint64_t front);  // clamped to the stream's length
    void advanceFront(uint64_t bytes);
    void setRingStart(uint64_t offset);
    void setDownloading(bool downloading);
    void finish();  // front at the end, not downloading, nothing more on its way
    void setSeekable(bool seekable);
    void advanceAfterRead(int readNumber, uint64_t bytes);
    void releaseAt(int64_t ms, uint64_t front);
    void setSegments(std::vector<Segment> segments, double startTarget = 0, double startSegment = 0);
    void setLive(bool live);
    void scriptSeekAnswers(std::vector<SeekAnswer> answers);

    uint64_t front() const;
    uint64_t ringStart() const;
    int reads() const;
    int shortReads() const;
    std::vector<int64_t> readWaits() const;
    std::vector<SeekCall> seekCalls() const;
    std::vector<std::pair<double, double>> timeReports() const;

private:
    class Source;
    friend class Source;

    uint64_t readAt(uint64_t offset, void* destination, uint64_t length, int64_t wait, const bool& stopped);
    void applyDueReleases();  // lock held
    std::optional<int64_t> nextRelease() const;  // lock held
    uint64_t segmentEnd(size_t i) const;  // lock held
    bool seekToTime(double target, double* segmentStart, uint64_t* byteOffset, double requested);
    void reportTimeAxis(double promised, double measured);

    mutable std::mutex mutex_;
    std::string bytes_;
    uint64_t front_ = 0;
    uint64_t ringStart_ = 0;
    bool downloading_ = false;
    bool finished_ = false;
    bool seekable_ = false;
    bool live_ = false;
    int reads_ = 0;
    int shortReads_ = 0;
    std::optional<int64_t> lastShortMs_;
    std::map<int, uint64_t> afterRead_;
    std::multimap<int64_t, uint64_t> releases_;
    std::vector<Segment> segments_;
    double startTarget_ = 0;
    double startSegment_ = 0;
    std::deque<SeekAnswer> seekAnswers_;
    std::vector<int64_t> readWaits_;
    std::vector<SeekCall> seekCalls_;
    std::vector<std::pair<double, double>> timeReports_;
};

}  // namespace testutil
