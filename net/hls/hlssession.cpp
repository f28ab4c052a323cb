/*
 * Manages download sessions that several readers can share, from the first attach to the release
 * after the last reader has gone. An attach by key joins a session whose ring still starts at byte
 * 0, is refused, or makes the caller the opener, who registers the new session and then finishes
 * the opening so that waiting callers search again. The registry holds weak references; readers
 * and the parked list own the sessions. The registry lock is taken before a session's mutex, and
 * owning references are let go outside it, because the destructor takes that lock itself.
 */
#include "net/hls/hlssession.h"

#include <algorithm>
#include <list>
#include <set>

#include "core/log.h"
#include "net/pluginmedia.h"
#include "platform/clock.h"

// Time a session without readers is kept: a negative value means the default of 10000 ms, zero
// turns parking off.
std::atomic<int64_t> hlsParkMs{-1};
std::atomic<int32_t> hlsPlaylistTimeoutMs{0};

namespace {

// The weak reference is for gaining ownership. The plain address lets the destructor recognise its
// own entry, when the weak reference can no longer be locked.
struct RegistryEntry {
    net::HlsRelace* address = nullptr;
    std::weak_ptr<net::HlsRelace> session;
};

// Owns the session while no reader does. The deadline is on the platform::monotonicMs() scale.
struct ParkedSession {
    std::shared_ptr<net::HlsRelace> session;
    int64_t deadlineMs = 0;
};

// Declared in this order so that at the end of the process the parked sessions
// go first, while the lock and the map their destruction uses still exist.
// The HTTP stack is initialised first: sessions still parked when the process
// ends are destroyed with this object, before the stack's own clean-up runs.
struct HttpStackFirst {
    HttpStackFirst() { platform::http::globalInit(); }
};

struct Registry {
    HttpStackFirst httpStackFirst;
    std::mutex registryMutex;
    std::condition_variable openingDone;
    // A multimap, because one key can have several sessions at once, for instance an older one
    // whose ring has moved on and a newly opened one.
    std::multimap<std::string, RegistryEntry> sessionRegistry;
    // Keys being opened right now; a key stays here from the Opener outcome until finishOpening().
    std::set<std::string> openingAddresses;
    std::list<ParkedSession> parkedSessions;
};

Registry& registry() {
    static Registry r;
    return r;
}

struct FailedStarts {
    std::mutex failedStartMutex;
    std::map<std::string, int64_t> failedStarts;
};

FailedStarts& failedStartRecord() {
    static FailedStarts f;
    return f;
}

using SessionRefs = std::vector<std::shared_ptr<net::HlsRelace>>;

}  // namespace

namespace net {

// Several members are read from playlist_ before it is moved into playlist. Members are
// initialised in the order of their declaration, so live, segmentCountAtOpen and targetDuration
// must be declared ahead of playlist.
HlsRelace::HlsRelace(std::string playlistUrl_, HlsPlaylist playlist_, std::string label_, std::string key_,
                     uint64_t startSegment_, double startTargetSeconds_, double startSegmentSeconds_,
                     bool pluginMedia_, HeaderList headers_)
    : playlistUrl(std::move(playlistUrl_)),
      label(std::move(label_)),
      key(std::move(key_)),
      pluginMedia(pluginMedia_),
      headers(std::move(headers_)),
      live(!playlist_.endList),
      segmentCountAtOpen(playlist_.segments.size()),
      targetDuration(playlist_.targetDuration),
      startSegment(startSegment_),
      startTargetSeconds(startTargetSeconds_),
      startSegmentSeconds(startSegmentSeconds_),
      playlist(std::move(playlist_)),
      ring(8388608, 0),
      scratch(65536, 0) {
    // Counts only what will be played from startSegment on: with 100 segments of 6 s and a start
    // at segment 40, that adds 360 s. A live playlist has no end, so nothing is summed.
    if (playlist.endList && startSegment < playlist.segments.size())
        for (size_t i = startSegment; i < playlist.segments.size(); ++i)
            durationSeconds += playlist.segments[i].duration;
    // Started last, because the thread uses the members set up above at once.
    thread = std::thread([this] { downloadLoop(); });
}

// Must not run while the calling thread holds registryMutex, which is locked here and is not
// recursive. Code that may drop the last reference therefore does so after unlocking.
HlsRelace::~HlsRelace() {
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.registryMutex);
        auto range = reg.sessionRegistry.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second.address == this) {
                reg.sessionRegistry.erase(it);
                break;
            }
    }
    stop();
    // The download thread uses the connection without a lock, so it has to end before the handles
    // are closed. They then go from the inside out: request, connection, session.
    if (thread.joinable()) thread.join();
    connection.slot.cancel();
    connection.finished.reset();
    connection.connectHandle.reset();
    connection.sessionHandle.reset();
}

// Safe to repeat. The flag is set first; the mutex is then taken and released empty, so a thread
// that has just checked its condition is really waiting before the notifications go out.
// Cancelling the slot ends a request the download thread is blocked in.
void HlsRelace::stop() {
    stopping.exchange(true);
    { std::lock_guard<std::mutex> lock(mutex); }
    dataCv.notify_all();
    spaceCv.notify_all();
    connection.slot.cancel();
}

// Locks the mutex, so it cannot be called with it held; attachReader() spells out the same test
// for that reason.
bool HlsRelace::isHealthy() {
    std::lock_guard<std::mutex> lock(mutex);
    return !stopping && !failed && !threadEnded;
}

int32_t HlsRelace::readerCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(readers.size());
}

// Takes the mutex through readerCount(). Code that logs under the lock uses label instead.
std::string HlsRelace::describe() {
    std::string text = label;
    if (live) {
        text += " [hls zivy";
    } else {
        text += " [hls vod, " + std::to_string(segmentCountAtOpen) + " segmentu";
        if (startTargetSeconds > 0)
            text += ", od segmentu " + std::to_string(startSegment) + " (" +
                    std::to_string(static_cast<int64_t>(startSegmentSeconds)) + " s), cil " +
                    std::to_string(static_cast<int64_t>(startTargetSeconds)) + " s";
    }
    return text + ", ctenaru " + std::to_string(readerCount()) + "]";
}

// The notification matters for a session without readers, whose download thread waits on spaceCv
// until one is present.
void HlsRelace::addReader(const HlsCtenar* reader) {
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ReaderState& state = readers[reader];
        state.lastReadTime = platform::monotonicMs();
        count = readers.size();
        logLine("hls: ctenar %p pripojen (%zu) %s", static_cast<const void*>(reader), count, label.c_str());
    }
    spaceCv.notify_all();
}

// Returns true when no reader is left, which is the sign for park() to keep or release the
// session.
bool HlsRelace::removeReader(const HlsCtenar* reader) {
    bool none = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Computed before the erase so that the leaving reader counts. The stored position never
        // moves back: if it is 900 and the last reader leaves at 100, it stays 900.
        uint64_t furthest = idleReadPosition;
        for (const auto& [r, state] : readers) furthest = std::max(furthest, state.readPosition);
        readers.erase(reader);
        logLine("hls: ctenar odpojen (zbyva %zu) %s", readers.size(), label.c_str());
        if (readers.empty()) {
            idleReadPosition = furthest;
            none = true;
        }
    }
    spaceCv.notify_all();
    return none;
}

// Stops one reader and leaves the session and its other readers running. Both condition variables
// are signalled because this reader may be what either side is waiting for.
void HlsRelace::stopReader(const HlsCtenar* reader) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ReaderState* state = findReader(reader)) state->stopped = true;
    }
    dataCv.notify_all();
    spaceCv.notify_all();
}

// A reader the session does not know counts as stopped.
bool HlsRelace::readerStopped(const HlsCtenar* reader) {
    std::lock_guard<std::mutex> lock(mutex);
    const ReaderState* state = findReader(reader);
    return !state || state->stopped;
}

// The caller must hold the mutex and may use the pointer only while it does, since removeReader()
// erases the entry.
ReaderState* HlsRelace::findReader(const HlsCtenar* reader) {
    auto it = readers.find(reader);
    return it == readers.end() ? nullptr : &it->second;
}

// Decides under the registry lock how a caller gets its stream: Joined with a bound reader,
// LiveRefusal, or Opener. While another caller is opening the same key it waits and then searches
// from the beginning.
HlsRelace::AttachResult HlsRelace::attachReader(const std::string& key) {
    Registry& reg = registry();
    SessionRefs held;  // released only after registryMutex
    AttachResult result;
    std::unique_lock<std::mutex> lock(reg.registryMutex);
    for (;;) {
        bool liveRefusal = false;
        auto range = reg.sessionRegistry.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            std::shared_ptr<HlsRelace> session = it->second.session.lock();
            if (!session) continue;
            // The other owners may let go during the search, which would leave this as the last
            // reference. Keeping it in held, declared before the lock, puts the destruction after
            // the unlock.
            held.push_back(session);
            bool joinable = false;
            bool liveBusy = false;
            {
                std::lock_guard<std::mutex> sessionLock(session->mutex);
                const bool healthy = !session->stopping && !session->failed && !session->threadEnded;
                // A new reader needs the stream from its beginning, so a session whose ring has
                // already discarded data cannot be joined.
                joinable = healthy && session->ringStart == 0;
                // A live session that is being read but has moved past its start leads to a
                // refusal instead of a second download of the same stream. Without readers it does
                // not stand in the way of a new one.
                liveBusy = !joinable && healthy && session->live && !session->readers.empty();
            }
            if (joinable) {
                result.outcome = AttachOutcome::Joined;
                result.reader = std::make_unique<HlsCtenar>();
                // Binding under the registry lock makes the reader an owner before the parked
                // reference is removed below, so the session is never without one.
                result.reader->bindSession(session);
                for (auto p = reg.parkedSessions.begin(); p != reg.parkedSessions.end(); ++p)
                    if (p->session == session) {
                        held.push_back(std::move(p->session));
                        reg.parkedSessions.erase(p);
                        break;
                    }
                lock.unlock();
                return result;
            }
            if (liveBusy) liveRefusal = true;
        }
        // Tested after the whole search, so a joinable session under the same key takes precedence
        // over a refusal.
        if (liveRefusal) {
            result.outcome = AttachOutcome::LiveRefusal;
            lock.unlock();
            return result;
        }
        // Only the first caller succeeds in inserting the key. It must call finishOpening() even
        // if the opening fails, or the others would wait forever.
        if (reg.openingAddresses.insert(key).second) {
            result.outcome = AttachOutcome::Opener;
            lock.unlock();
            return result;
        }
        // The wake-up may concern another key. The next pass finds the new session, or makes this
        // caller the opener if that attempt failed.
        reg.openingDone.wait(lock);
    }
}

// Has to come before finishOpening(): a waiter woken earlier would find no entry and open a second
// session.
void HlsRelace::registerOpened(const std::shared_ptr<HlsRelace>& session, HlsCtenar& reader) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.registryMutex);
    reg.sessionRegistry.emplace(session->key, RegistryEntry{session.get(), session});
    reader.bindSession(session);
}

void HlsRelace::finishOpening(const std::string& key) {
    Registry& reg = registry();
    {
        std::lock_guard<std::mutex> lock(reg.registryMutex);
        reg.openingAddresses.erase(key);
    }
    // All waiters share one condition variable whatever their key, so waking just one could pick
    // the wrong caller.
    reg.openingDone.notify_all();
}

// Takes over the leaving reader's reference. Removing the reader and parking happen under one
// registry lock, so attachReader() cannot see the state between them.
void HlsRelace::park(const HlsCtenar* reader, std::shared_ptr<HlsRelace> session) {
    if (!session) return;
    Registry& reg = registry();
    {
        std::lock_guard<std::mutex> lock(reg.registryMutex);
        if (session->removeReader(reader)) {
            const int64_t configured = hlsParkMs.load();
            const int64_t t = configured < 0 ? 10000 : configured;
            // A stopped, failed or ended session has nothing to offer a later reader and is
            // released right away.
            if (t > 0 && session->isHealthy()) {
                reg.parkedSessions.push_back(ParkedSession{session, platform::monotonicMs() + t});
                logLine("hls: relace bez ctenaru odstavena na %lld s - dalsi otevreni teze adresy ji dostane i s "
                        "daty (%s)",
                        static_cast<long long>(t / 1000), session->describe().c_str());
            }
        }
    }
    session.reset();  // may destroy the session, outside the lock
    // Uses the occasion to drop other sessions whose time has run out.
    releaseExpiredSessions();
}

// --- the reader's session-side answers ---------------------------------------

HlsCtenar::~HlsCtenar() {
    if (!session_) return;
    // The reader is marked as stopped before ownership is handed over, while session_ is still
    // set.
    session_->stopReader(this);
    HlsRelace::park(this, std::move(session_));
}

void HlsCtenar::bindSession(std::shared_ptr<HlsRelace> session) {
    session_ = std::move(session);
    session_->addReader(this);
}

// The session flags can be read without the mutex; only the question about this one reader needs
// it.
bool HlsCtenar::failed() const {
    if (!session_) return true;
    if (session_->failed || session_->stopping) return true;
    return session_->readerStopped(this);
}

std::string HlsCtenar::errorText() const {
    if (!session_) return "bez relace";
    std::lock_guard<std::mutex> lock(session_->mutex);
    // The real cause goes before the general "zastaveno". The state is looked up with findReader()
    // because readerStopped() would lock the mutex already held here.
    if (!session_->errorText.empty()) return session_->errorText;
    const ReaderState* state = session_->findReader(this);
    if (session_->stopping || !state || state->stopped) return "zastaveno";
    return {};
}

void HlsCtenar::stop() {
    if (session_) session_->stopReader(this);
}

std::string HlsCtenar::describe() const { return session_ ? session_->describe() : "hls (bez relace)"; }

double HlsCtenar::startTargetSeconds() const { return session_ ? session_->startTargetSeconds : -1.0; }

double HlsCtenar::startSegmentSeconds() const { return session_ ? session_->startSegmentSeconds : -1.0; }

// -1 stands for an unknown duration. For a finished playlist the value runs from the start
// segment, not from the beginning of the playlist.
double HlsCtenar::durationSeconds() const {
    return !session_ || session_->live ? -1.0 : session_->durationSeconds;
}

}  // namespace net

// A repeated failure overwrites the time, so the age counts from the latest one.
void recordFailedStart(const std::string& key) {
    FailedStarts& f = failedStartRecord();
    std::lock_guard<std::mutex> lock(f.failedStartMutex);
    f.failedStarts[key] = platform::monotonicMs();
}

// Each query first removes records that have reached kFailedStartWindowMs, which keeps the map
// small and means that a returned age is below that window.
std::optional<int64_t> failedStartAge(const std::string& key) {
    FailedStarts& f = failedStartRecord();
    std::lock_guard<std::mutex> lock(f.failedStartMutex);
    const int64_t now = platform::monotonicMs();
    for (auto it = f.failedStarts.begin(); it != f.failedStarts.end();)
        it = now - it->second >= kFailedStartWindowMs ? f.failedStarts.erase(it) : std::next(it);
    auto it = f.failedStarts.find(key);
    if (it == f.failedStarts.end()) return std::nullopt;
    return now - it->second;
}

// Parked sessions do not expire by a timer; one past its deadline stays until this runs and can
// still be joined until then.
void releaseExpiredSessions() {
    Registry& reg = registry();
    SessionRefs expired;
    {
        std::lock_guard<std::mutex> lock(reg.registryMutex);
        const int64_t now = platform::monotonicMs();
        for (auto it = reg.parkedSessions.begin(); it != reg.parkedSessions.end();) {
            if (now >= it->deadlineMs) {
                // Only moved out under the lock. The destructor joins the download thread and
                // locks the registry, so the release has to wait for the loop below.
                expired.push_back(std::move(it->session));
                it = reg.parkedSessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::shared_ptr<net::HlsRelace>& session : expired) {
        logLine("hls: relace bez ctenaru uvolnena (%s)", session->describe().c_str());
        session.reset();
    }
}

// Stops the sessions that carry the given play session id and returns how many. A session under
// the caller's own key is spared while it has readers; under other keys readers do not protect it.
int cancelSessionsOfPlaySession(const std::string& playSessionId, const std::string& key) {
    Registry& reg = registry();
    SessionRefs taken;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(reg.registryMutex);
        for (auto& [entryKey, entry] : reg.sessionRegistry) {
            // The id must be the whole value of the key's "PlaySessionId" parameter.
            if (queryParameter(entryKey, "PlaySessionId") != playSessionId) continue;
            // The entry exists as long as its session: the address is safe under the lock.
            net::HlsRelace* session = entry.address;
            if (session->stopping) continue;
            if (entryKey == key) {
                const int32_t readers = session->readerCount();
                if (readers > 0) {
                    logLine("hls: relace TEZE adresy, ze ktere se cte (ctenaru %d), se NERUSI", readers);
                    continue;
                }
            }
            // The reference keeps the session alive until after the unlock. If it cannot be had,
            // the session is already being destroyed, but its destructor still waits for this
            // lock, so the address stays valid.
            if (std::shared_ptr<net::HlsRelace> ref = entry.session.lock()) taken.push_back(std::move(ref));
            logLine("hls: relace se RUSI (%s) - prestava se stahovat (%s)", "obsluha adresu opustila",
                    session->label.c_str());
            // Set before stop(), so that a thread woken by the stop already finds the reason.
            session->cancelled.exchange(true);
            session->stop();
            ++count;
        }
    }
    taken.clear();
    return count;
}

// Reads the start offset from the query in ticks of 100 ns: "?StartTimeTicks=1200000000" gives 120
// s. Without the parameter, or without digits after it, the result is -1.
double startTimeTicksSeconds(const std::string& address) {
    const size_t q = address.find('?');
    if (address.empty() || q == std::string::npos) return -1.0;
    static const std::string kKey = "StartTimeTicks=";
    // The bound leaves room for the full key after the separator and also keeps the unsigned
    // subtraction from wrapping.
    for (size_t i = q; address.size() - i > kKey.size(); ++i) {
        if (address[i] != '?' && address[i] != '&') continue;
        if (address.compare(i + 1, kKey.size(), kKey) != 0) continue;
        size_t p = i + 1 + kKey.size();
        uint64_t value = 0;
        int digits = 0;
        while (p < address.size() && address[p] >= '0' && address[p] <= '9') {
            // At most 18 digits enter the value, which keeps it below 10^18 and within 64 bits.
            if (digits < 18) value = value * 10 + static_cast<uint64_t>(address[p] - '0');
            ++digits;
            ++p;
        }
        if (digits == 0) return -1.0;
        return static_cast<double>(value) / 10000000.0;
    }
    return -1.0;
}

// Returns the raw text without percent-decoding; a missing parameter and an empty one both give an
// empty string. For "a?x=1&id=42&y=3" and "id", the match is at index 5, the value starts at 9 and
// ends before 11, giving "42".
std::string queryParameter(const std::string& address, const std::string& name) {
    const size_t q = address.find('?');
    if (q == std::string::npos) return {};
    const std::string needle = name + "=";
    for (size_t i = q; i < address.size(); ++i) {
        // The name must follow a separator directly, so a longer parameter name that merely ends
        // in it does not match.
        if (address[i] != '?' && address[i] != '&') continue;
        if (address.compare(i + 1, needle.size(), needle) != 0) continue;
        const size_t start = i + 1 + needle.size();
        const size_t end = address.find('&', start);
        return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return {};
}
