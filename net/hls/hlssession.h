#pragma once
// HLS sessions: one download of one media playlist shared by every reader
// attached to it, and the process-wide registries that find a running or
// parked session by the address it was opened under, so that repeated opens of
// one address (listing, probing, playing) join it without a request.
//
// Lock order: registryMutex before a session's mutex, never the reverse; no
// code drops what could be a session's last shared reference while holding
// registryMutex (the destruction takes it). failedStartMutex is never held
// together with another lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bytesource.h"
#include "net/http/asynchttp.h"
#include "net/fetch.h"
#include "net/hls/m3u8.h"
#include "net/hls/packedaudio.h"
#include "platform/http.h"

namespace net {

struct PluginMedia;
class HlsCtenar;
class HlsRelace;

}  // namespace net

// The session's record of one attached reader.
struct ReaderState {
    uint64_t readPosition = 0;
    bool stopped = false;
    int64_t readWaitMs = -1;  // -1: wait without limit
    bool waiting = false;
    uint64_t wantedEnd = 0;    // while a read waits: the stream offset it waits for
    int64_t lastWaitLog = 0;   // clock-seam milliseconds
    int64_t lastReadTime = 0;  // clock-seam milliseconds; 0 before
};

// Milliseconds a session without readers stays parked (negative: the default
// 10000; 0: no parking), and the time-out of an open's playlist fetches (0: the
// default 20000). Fixed for the run; tests may change them.
extern std::atomic<int64_t> hlsParkMs;
extern std::atomic<int32_t> hlsPlaylistTimeoutMs;

inline constexpr int64_t kFailedStartWindowMs = 60000;

// Tuning of the download (0 or less: the default). segmentPauseMs: a pause
// after each completed segment (default none); firstSegmentLimitMs: how long
// the first VOD segment may take (30000); deadTranscodeMs: 404 polling after
// which the session looks dead (90000).
extern std::atomic<int64_t> segmentPauseMs;
extern std::atomic<int64_t> firstSegmentLimitMs;
extern std::atomic<int64_t> deadTranscodeMs;
// Bounds of the retries that would otherwise go on forever: a VOD segment that
// keeps answering 404 fails the session after this long, a live segment after
// this many retryable failures in a row, a live playlist after this many
// failed refreshes in a row.
inline constexpr int64_t kNotFoundGiveUpMs = 600000;
inline constexpr uint32_t kLiveSegmentFailureLimit = 12;
inline constexpr int kLiveRefreshFailureLimit = 12;

namespace net {

class HlsRelace {
public:
    struct Mark {
        int64_t sequence = 0;
        uint64_t offset = 0;
    };

    // Starts the download thread; throws std::system_error when it cannot start.
    HlsRelace(std::string playlistUrl, HlsPlaylist playlist, std::string label, std::string key,
              uint64_t startSegment, double startTargetSeconds, double startSegmentSeconds, bool pluginMedia,
              HeaderList headers);
    // Leaves the registry, stops, joins the thread, releases the connection.
    ~HlsRelace();
    HlsRelace(const HlsRelace&) = delete;
    HlsRelace& operator=(const HlsRelace&) = delete;

    // Sets stopping, wakes every waiter and cancels the current request.
    void stop();
    // Under the lock: none of stopping, failed, threadEnded.
    bool isHealthy();
    int32_t readerCount();
    std::string describe();

    void addReader(const HlsCtenar* reader);
    // True when no reader is left.
    bool removeReader(const HlsCtenar* reader);
    void stopReader(const HlsCtenar* reader);
    bool readerStopped(const HlsCtenar* reader);
    // The caller holds the lock.
    ReaderState* findReader(const HlsCtenar* reader);

    // A reader attached to a registered session, the refusal of a live session
    // that cannot be joined, or the opener role for the key.
    enum class AttachOutcome { Joined, LiveRefusal, Opener };
    struct AttachResult {
        AttachOutcome outcome = AttachOutcome::Opener;
        std::unique_ptr<HlsCtenar> reader;
    };
    static AttachResult attachReader(const std::string& key);
    // The last step of a successful open: registers the session under its key
    // and binds the reader to it.
    static void registerOpened(const std::shared_ptr<HlsRelace>& session, HlsCtenar& reader);
    // Every end of an open that took the opener role, whatever its outcome.
    static void finishOpening(const std::string& key);
    // A reader goes away: detaches it and parks a healthy session left without readers.
    static void park(const HlsCtenar* reader, std::shared_ptr<HlsRelace> session);

    // The download thread's body.
    void downloadLoop();

    // --- download loop and ring (download thread unless noted) ---
    // Appends at the download front; blocks while there is no room or no
    // reader; false (nothing written) when stopping or a seek is requested.
    bool writeToRing(const uint8_t* bytes, size_t n);
    // The caller holds the lock.
    uint64_t slowestReaderPosition();
    void growRing(double rate, double length);
    void recordTempo(int64_t sequence, double seconds, int64_t downloadMs, int64_t waitMs);

    // --- segment download ---
    enum class SegmentOutcome { Completed = 0, Skipped = 1, SessionFailed = 2, Stopped = 3, SeekPending = 4 };
    struct SegmentFetchResult {
        bool complete = false;
        bool permanent = false;
        bool notFound = false;
        bool tooLarge = false;
        bool unsupported = false;
        std::string error;
    };
    SegmentOutcome fetchSegmentWithRetry(const HlsSegment& segment, bool vod);
    SegmentFetchResult downloadSegment(const std::string& url, uint64_t& bytesReceived, int64_t& expectedLength,
                                       int depth);
    bool ensureConnection(const std::u16string& host, uint16_t port);
    void failSession(const std::string& text);
    void markStalled();
    uint64_t writtenBytes();
    bool waitRetryDelay(int64_t ms);
    void noteStartFailure();

    // --- the readers' operations (reader threads) ---
    uint64_t readAt(const HlsCtenar* reader, uint64_t offset, void* destination, uint64_t length);
    bool readerExpectsMore(const HlsCtenar* reader);
    bool seekToSegment(const HlsCtenar* reader, double target, double* segmentStart, uint64_t* byteOffset,
                       double requested);
    void recordMeasuredStart(double promised, double measured);
    std::string errorMessage();

    const std::string playlistUrl;
    const std::string label;
    const std::string key;
    const bool pluginMedia;
    const HeaderList headers;
    const bool live;
    const uint64_t segmentCountAtOpen;
    const double targetDuration;
    const uint64_t startSegment;
    const double startTargetSeconds;
    const double startSegmentSeconds;
    const HlsPlaylist playlist;
    double durationSeconds = 0.0;

    struct Connection {
        std::unique_ptr<platform::http::Session> sessionHandle;
        std::unique_ptr<platform::http::Connection> connectHandle;
        std::u16string host;
        uint16_t port = 0;
        RequestSlot slot;
        std::shared_ptr<AsyncHttp> finished;  // the last completed request, closed
    } connection;

    PackedAudioRewrap packedAudio;
    std::vector<uint8_t> rewrapOutput;

    std::mutex mutex;
    std::condition_variable dataCv;
    std::condition_variable spaceCv;
    std::vector<uint8_t> ring;
    uint64_t written = 0;
    uint64_t ringStart = 0;
    std::map<const HlsCtenar*, ReaderState> readers;
    uint64_t idleReadPosition = 0;
    bool vodComplete = false;
    uint64_t aheadWindow = 6291456;
    uint64_t behindWindow = 2097152;
    bool growthDone = false;
    uint64_t rateBytes = 0;
    double rateSeconds = 0.0;
    std::vector<Mark> segmentMarks;
    std::map<int32_t, double> measuredStarts;
    struct {
        int64_t sequence = 0;
        uint64_t offset = 0;
        bool valid = false;
    } pendingMark;
    struct {
        int64_t sequence = 0;
        uint64_t offset = 0;
        int64_t timeMs = 0;
        bool valid = false;
    } seekMark;
    std::atomic<bool> seekRequested{false};
    uint64_t seekSegment = 0;
    bool threadEnded = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> downloadStalled{false};
    bool warnedBehindWindow = false;
    std::atomic<bool> transcodeLooksDead{false};
    std::atomic<bool> cancelled{false};
    std::string errorText;
    std::vector<uint8_t> scratch;
    // Written under the lock, read without it by the readers.
    std::atomic<double> anchorSeconds{-1.0};
    uint64_t anchorOffset = 0;
    uint64_t seekGeneration = 0;
    int64_t tempoSegments = 0;
    int64_t tempoMs = 0;
    int64_t tempoWaitMs = 0;
    int64_t segmentWaitMs = 0;
    double tempoSeconds = 0.0;
    int64_t tempoMaxMs = 0;
    int64_t tempoSlowCount = 0;
    int64_t tempoReportTime = 0;
    int64_t slowWarningTime = 0;

private:
    // The steps of downloadLoop, on the thread's own state (hlsdownload.cpp).
    // A step answers whether the loop goes on to its next pass or ends.
    struct DownloadState;
    enum class Pass { Next, End };
    DownloadState startDownload();
    void takeSeek(DownloadState& state);
    Pass fetchNext(DownloadState& state, const HlsSegment& segment, bool vod);
    void recordVodSegment(const DownloadState& state, const HlsSegment& segment, uint64_t startOffset,
                          uint64_t generation, int64_t fetchMs);
    void advanceAnchor(double duration, uint64_t generation);
    Pass waitAtVodEnd(DownloadState& state);
    Pass refreshLive(DownloadState& state, double listedTargetDuration);
    bool paceRefresh(const DownloadState& state, double listedTargetDuration);
    void watchGrowth(DownloadState& state, const HlsPlaylist& fresh, int64_t newLast);
    void checkWindow(DownloadState& state, const HlsPlaylist& fresh, int64_t newLast);
    void endDownload();

    std::thread thread;
};

// The reader of an HLS stream: an io::ByteSource over a shared session. It keeps
// its plugin medium (and so its virtual address) alive while it lives.
class HlsCtenar : public io::ByteSource {
public:
    HlsCtenar() = default;
    // Stops the reader in its session, detaches it and parks a session left
    // without readers.
    ~HlsCtenar() override;

    void bindSession(std::shared_ptr<HlsRelace> session);
    void keepMedia(std::shared_ptr<PluginMedia> media) { media_ = std::move(media); }
    const std::shared_ptr<HlsRelace>& session() const { return session_; }

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override;
    int64_t size() const override { return -1; }
    bool isSeekable() const override { return false; }
    bool failed() const override;
    std::string errorText() const override;
    void stop() override;
    std::string describe() const override;
    double startTargetSeconds() const override;
    double startSegmentSeconds() const override;
    double durationSeconds() const override;
    double anchorSeconds() const override;
    int64_t availableBytes(uint64_t offset) const override;
    bool expectsMoreData() const override;
    void setReadWait(int64_t milliseconds) override;
    bool seekToTime(double targetSeconds, double* segmentStart, uint64_t* byteOffset,
                    double requestedSeconds) override;
    void reportTimeAxis(double promisedSeconds, double measuredSeconds) override;
    uint64_t anchorOffset() const override;

private:
    std::shared_ptr<PluginMedia> media_;
    std::shared_ptr<HlsRelace> session_;
};

}  // namespace net

void recordFailedStart(const std::string& key);
// Age in milliseconds of the key's failed start, when it lies less than 60 s back.
std::optional<int64_t> failedStartAge(const std::string& key);
// Drops parked sessions whose time has come.
void releaseExpiredSessions();
// Stops every other session of the same outside playback session; the count stopped.
int cancelSessionsOfPlaySession(const std::string& playSessionId, const std::string& key);

// Seconds of the "StartTimeTicks" query key (100 ns ticks), -1.0 without one.
double startTimeTicksSeconds(const std::string& address);
// The value of the query key name ("?name=" or "&name="), or empty.
std::string queryParameter(const std::string& address, const std::string& name);
