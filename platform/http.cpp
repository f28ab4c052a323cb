/*
 * Offers HTTP sessions, connections and requests, with status callbacks or blocking calls, on top
 * of libcurl's multi interface. Each session has an engine with one worker thread that runs the
 * transfers; a caller's thread just records an operation in the shared request state under the
 * engine's mutex and wakes the worker. The worker starts transfers, keeps unread body bytes in a
 * ring, matches what has arrived with the waiting operation and reports the outcome. A request has
 * one operation pending at a time: send first, then the response, then queries and reads. The
 * header, URL and date parsers need no session.
 */
#include "platform/http.h"

#include "platform/immortal.h"
#include "platform/sharedlib.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/localfile.h"
#include "platform/unicode.h"

namespace platform::http {
namespace {

// One value per thread, so a caller reads the error of its own last failed call. Success does not
// reset it, and an asynchronous failure arrives in the callback's result instead.
thread_local uint32_t t_lastError = 0;
// How long deliver sleeps before it reports a closed handle. It is atomic because the worker reads
// it while another thread may set it.
std::atomic<int> g_closingDelayMs{0};

// The ring of unread body bytes of a request: the transfer pauses when a
// piece does not fit and resumes once the reader has freed half of it.
constexpr size_t kBufferCap = 4 << 20;
// libcurl's receive chunk.
constexpr long kCurlBufferSize = 256 * 1024;
// Bytes that answer a waiting query or read while a perform pass still runs.
constexpr size_t kAnswerPieceBytes = 256 * 1024;
// Response headers beyond this are refused with 12182.
constexpr size_t kMaxHeaderBytes = 65536;
constexpr int kMaxRedirects = 10;
constexpr uint32_t kErrorHeaderAlreadyExists = 12155;

// Returns false so that a failing function can record its error and leave in one statement.
bool fail(uint32_t error) {
    t_lastError = error;
    return false;
}

// libcurl's functions, from the library loaded on first use and initialised
// once for the process.
#define ZORV_CURL_FUNCTIONS(X)                                                                              \
    X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(free)        \
    X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) \
    X(multi_info_read) X(multi_wakeup) X(slist_append) X(slist_free_all) X(url) X(url_cleanup) X(url_get)   \
    X(url_set)

// The function list is expanded twice, here into pointers typed after curl's own declarations and
// in the constructor into bindings, so a name added to the list is declared and looked up
// together.
struct CurlLibrary {
#define ZORV_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    ZORV_CURL_FUNCTIONS(ZORV_CURL_POINTER)
#undef ZORV_CURL_POINTER
    SharedLibrary library{ZORV_CURL_SONAME};
    bool ok = false;  // every function is there and the library is initialised

    CurlLibrary() {
        bool all = library.loaded();
// bind stands before the && so that each name is looked up even after an earlier one was missing.
#define ZORV_CURL_BIND(name) all = library.bind(name, "curl_" #name) && all;
        ZORV_CURL_FUNCTIONS(ZORV_CURL_BIND)
#undef ZORV_CURL_BIND
        ok = all && global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    }
};

// Loads and initialises libcurl on the first call; every later call answers the
// same table. Until ok holds, no other function of it may be called.
const CurlLibrary& curl() { return immortal<CurlLibrary>(); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Header bytes widen one to one.
std::u16string widenBytes(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    // Going through unsigned char keeps the byte 0xE9 at U+00E9; a signed char would widen to
    // 0xFFE9.
    for (unsigned char c : s) out.push_back(static_cast<char16_t>(c));
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Applied to verbs and header names. Blanks, control characters and ':' fail, so neither can end
// its line early or run into the value.
bool isTokenChar(char16_t c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::u16string_view(u"()<>@,;:\\\"/[]?={}").find(c) == std::u16string_view::npos;
}

// Bytes that cannot stand in a request target are percent-encoded; "%" stays.
std::string encodeTarget(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // Since '%' is left alone, an already escaped target is not escaped twice: "/a b%20"
        // becomes "/a%20b%20". For the byte 0xC3 the two digits are hex[12] and hex[3], giving
        // "%C3".
        if (c <= 0x20 || c >= 0x7F) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Never destroyed: transfers of HLS sessions still parked while the process
// exits read it from the worker threads.
struct NoProxyList {
    std::string text;
};

const std::string& noProxyList() {
    static const std::string& list = [] () -> const std::string& {
        std::string& s = immortal<NoProxyList>().text;
        s = "localhost,127.0.0.1,::1";
        for (const char* name : {"no_proxy", "NO_PROXY"}) {
            if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
                s = std::string(v) + "," + s;
                break;
            }
        }
        return s;
    }();
    return list;
}

// Answers the first header of that name, as a pointer into the vector, so it is good just until
// the vector changes.
const Header* findHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& h : headers)
        if (equalsNoCase(h.name, name)) return &h;
    return nullptr;
}

bool isCredentialHeader(std::string_view name) {
    return equalsNoCase(name, "Authorization") || equalsNoCase(name, "Cookie") ||
           equalsNoCase(name, "Proxy-Authorization");
}

// "scheme://host:port" of an absolute URL, lower-cased; empty when unreadable.
std::string originOf(const std::string& url) {
    CURLU* u = curl().url();
    if (u == nullptr) return {};
    std::string out;
    if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        curl().url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl().url_get(u, CURLUPART_HOST, &host, 0);
        curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        if (scheme && host && port) {
            out = std::string(scheme) + "://" + host + ":" + port;
            for (char& c : out) c = lowerAscii(c);
        }
        curl().free(scheme);
        curl().free(host);
        curl().free(port);
    }
    curl().url_cleanup(u);
    return out;
}

// Resolves a Location against the current URL; false when it cannot be used.
bool resolveLocation(const std::string& base, const std::string& location, std::string& out, std::string& scheme) {
    CURLU* u = curl().url();
    if (u == nullptr) return false;
    bool ok = false;
    if (curl().url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl().url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK) {
        char* full = nullptr;
        char* sch = nullptr;
        if (curl().url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK &&
            curl().url_get(u, CURLUPART_SCHEME, &sch, 0) == CURLUE_OK) {
            out = full;
            scheme = sch;
            for (char& c : scheme) c = lowerAscii(c);
            ok = true;
        }
        curl().free(full);
        curl().free(sch);
    }
    curl().url_cleanup(u);
    return ok;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

uint32_t lastError() { return t_lastError; }

void globalInit() { curl(); }
void setLastError(uint32_t error) { t_lastError = error; }

namespace testing {
void setHandleClosingDelayMs(int ms) { g_closingDelayMs.store(ms); }
}  // namespace testing

namespace {

// The same type serves twice in a request: the worker fills one while header lines arrive, and
// evaluate copies it under the mutex into the one that callers query. ready marks a complete final
// head.
struct Response : ResponseHead {
    bool ready = false;
};

// The call that a request is waiting to have answered. None means that the next call may be
// started.
enum class Op { None, Send, Receive, Query, Read };

uint32_t apiOf(Op op) {
    switch (op) {
        case Op::Send: return kApiSendRequest;
        case Op::Receive: return kApiReceiveResponse;
        case Op::Query: return kApiQueryDataAvailable;
        default: return kApiReadData;
    }
}

}  // namespace

// Bytes left as allocated, not cleared: a ring is written before it is read,
// and clearing its megabytes for every request costs more than a small
// transfer itself (pages the transfer never reaches are never touched).
struct ByteBuffer {
    std::unique_ptr<char[]> bytes;
    size_t length = 0;

    ByteBuffer() = default;
    explicit ByteBuffer(size_t n) : bytes(std::make_unique_for_overwrite<char[]>(n)), length(n) {}
    size_t size() const { return length; }
    bool empty() const { return length == 0; }
    char* data() { return bytes.get(); }
    void swap(ByteBuffer& other) {
        std::swap(bytes, other.bytes);
        std::swap(length, other.length);
    }
};

// One request, held by the caller's handle and by the engine's list, so the worker can finish a
// close after the handle is gone. The groups below follow who may touch a field, and moving one
// between groups changes the locking it needs.
struct RequestState {
    // Fixed at open.
    std::string verb;
    std::string target;  // encoded object path
    bool secure = false;
    std::string host;
    uint16_t port = 0;
    bool async = true;
    // Zero means no limit; Request::open derives it from the session's values.
    int sendLimitMs = 0;     // resolve + connect + send
    int receiveLimitMs = 0;

    // Guarded by the engine's mutex.
    void* context = nullptr;
    StatusCallback callback = nullptr;
    uint32_t mask = 0;
    RedirectPolicy policy = RedirectPolicy::DisallowHttpsToHttp;
    std::vector<Header> added;
    std::string body;
    bool sendCalled = false;
    bool closed = false;
    Op op = Op::None;
    // The caller's buffer for the pending read. The worker writes into it under the mutex until
    // the read is answered or the request is closed.
    char* dst = nullptr;
    uint32_t cap = 0;
    uint32_t filled = 0;  // bytes the write callback put straight into dst, for the pending read
    // A time on the monotonic clock in milliseconds, or -1 when the pending operation may wait
    // without limit.
    int64_t deadline = -1;
    Response response;
    std::string finalUrl;
    // The answer to a blocking call: deliver fills these three fields and signals, and the call
    // that starts an operation resets syncDone before the worker can see that operation.
    bool syncDone = false;
    uint32_t syncError = 0;
    uint32_t syncValue = 0;

    // Worker thread only.
    Engine* engine = nullptr;  // set while a transfer runs, for the write callback
    CURL* easy = nullptr;
    curl_slist* list = nullptr;
    bool started = false;
    ByteBuffer ring;  // unread body bytes from head, wrapping
    size_t head = 0;
    size_t stored = 0;
    // Set when onWrite has refused a piece for lack of room; service resumes the transfer later.
    bool paused = false;
    bool prereq = false;
    bool headersDone = false;
    bool transferDone = false;
    uint32_t doneError = 0;
    // The reason a callback notes before it breaks off the transfer. libcurl itself would just
    // report a write error, so noteEnd prefers this value.
    uint32_t failError = 0;
    Response working;
    size_t headerBytes = 0;
    std::string currentUrl;
    std::string origin;
    int redirects = 0;
    // Not empty means that the transfer was ended on purpose and another one to this URL follows.
    std::string redirectTo;
    // Copies taken when the transfer starts, so that startTransfer can work without the mutex and
    // a redirect can change the verb and the body without touching what the caller set.
    RedirectPolicy sentPolicy = RedirectPolicy::DisallowHttpsToHttp;
    std::vector<Header> sentHeaders;
    std::string sentVerb;
    std::string sentBody;

    size_t available() const { return stored; }
    size_t room() const { return ring.size() - stored; }
    void put(const char* data, size_t len) {
        // Example with a ring of 8 holding 3 bytes and a piece of 10: the new ring has 13, the 3
        // old bytes move to its front, and stored, which take has brought down to 0, becomes 13 -
        // 10 = 3 again.
        if (len > room()) {  // a piece larger than the ring: grow it, keeping the order
            ByteBuffer bigger(stored + len);
            take(bigger.data(), stored);
            stored = bigger.size() - len;
            head = 0;
            ring.swap(bigger);
        }
        // With a ring of 8, head 6 and 1 byte stored, a piece of 3 starts at 7: one byte fits
        // there and the other two wrap to the front.
        const size_t at = (head + stored) % ring.size();
        const size_t first = std::min(len, ring.size() - at);
        std::memcpy(ring.data() + at, data, first);
        std::memcpy(ring.data(), data + first, len - first);
        stored += len;
    }
    // Copies and removes n unread bytes (n <= stored).
    void take(char* out, size_t n) {
        // A read of capacity 0 may come with a null buffer, which memcpy must not be given.
        if (n == 0) return;
        const size_t first = std::min(n, ring.size() - head);
        std::memcpy(out, ring.data() + head, first);
        std::memcpy(out + first, ring.data(), n - first);
        head = (head + n) % ring.size();
        stored -= n;
    }
};

// The worker thread of a session and the list of its requests. Completions are collected while m
// is held but delivered after it is released, so a status callback may call back into a request
// without blocking on itself.
class Engine {
public:
    Engine(std::string agent, bool async)
        : agent_(std::move(agent)), async_(async), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        // Created before the thread starts, because run uses it from its first pass.
        multi_ = curl().multi_init();
        worker_ = std::thread([this] { run(); });
    }
    ~Engine() { shutdown(); }

    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(m);
            stopping_ = true;
            wakeLocked();
        }
        if (!worker_.joinable()) return;
        // A thread cannot join itself, so when a callback closes the session on the worker, the
        // worker is detached. In the other case the caller waits until the worker has finished.
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }

    // Caller holds m.
    // The worker is only woken through libcurl while it waits in the poll;
    // otherwise it sees the request before its next wait.
    void wakeLocked() {
        // A wake that comes while the worker is busy is remembered here and turns its next wait
        // into none. If the worker is waiting, one signal is enough, and clearing polling_ spares
        // further wakes during the same wait from sending another.
        kicked_ = true;
        if (polling_ && alive_ && multi_ != nullptr) {
            polling_ = false;
            if (!wake_ || !signalWake()) curl().multi_wakeup(multi_);
        }
    }
    bool stoppingLocked() const { return stopping_; }
    void addLocked(const std::shared_ptr<RequestState>& st) { states_.push_back(st); }

    std::mutex m;
    std::condition_variable syncCv;
    // Session limits in milliseconds, copied into a request when it is opened; a later change does
    // not reach requests that are already open.
    int resolveMs = 0;
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
    const std::string& agent() const { return agent_; }
    bool async() const { return async_; }

private:
    // An answer on its way to the caller. It carries its own copy of callback, context and mask,
    // taken under m, and holds the request alive until it has been delivered.
    struct Completion {
        std::shared_ptr<RequestState> st;
        uint32_t status = 0;
        uint32_t value = 0;
        AsyncResult result;
        const void* info = nullptr;
        uint32_t length = 0;
        void* context = nullptr;
        StatusCallback callback = nullptr;
        uint32_t mask = 0;
    };

    void run();
    void service(const std::shared_ptr<RequestState>& st, std::vector<Completion>& out);
    // inTransfer: called from a libcurl callback, where the transfer may not be
    // removed, so only operations the buffered bytes answer complete.
    void evaluate(const std::shared_ptr<RequestState>& st, std::vector<Completion>& out, bool inTransfer = false);
    void answerBuffered(RequestState& st);
    void deliver(std::vector<Completion>& out);
    void complete(const std::shared_ptr<RequestState>& st, uint32_t status, uint32_t value,
                  std::vector<Completion>& out);
    void failOp(const std::shared_ptr<RequestState>& st, uint32_t error, std::vector<Completion>& out);
    bool startTransfer(RequestState& st, const std::string& url);
    void removeEasy(RequestState& st);
    // How a transfer ended (unless a redirect of the layer follows it), then,
    // once the waiting calls are answered, its handle released and the
    // redirect started.
    void noteEnd(RequestState& st, CURLcode rc);
    void releaseEnded(RequestState& st);

    static size_t onWrite(char* data, size_t size, size_t n, void* user);
    static size_t onHeader(char* data, size_t size, size_t n, void* user);
    static int onPrereq(void* user, char*, char*, int, int);
    static uint32_t mapResult(CURLcode rc, const RequestState& st);

    // The worker's poll also waits on an event counter of its own, which the
    // other threads signal to wake it. Unlike libcurl's own wake-up (a socket
    // pair), it does not invite the scheduler to move the worker onto the
    // signalling thread's processor, where that thread, spinning for the
    // answer, would hold it off. libcurl's wake-up serves when it is missing.
    bool signalWake() {
        const uint64_t one = 1;
        return write(wake_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
    }
    void pollOnce(long timeout);

    std::string agent_;
    bool async_;
    UniqueFd wake_;
    CURLM* multi_ = nullptr;
    bool alive_ = true;
    bool stopping_ = false;
    bool again_ = false;  // worker only: something changed, poll without waiting
    bool polling_ = false;  // guarded by m: the worker is in (or about to enter) its poll
    bool kicked_ = false;   // guarded by m: a wake came since the last poll decision
    std::vector<std::shared_ptr<RequestState>> states_;
    std::thread worker_;
};

// Each pass closes or starts requests, answers what the buffers already allow, lets libcurl move
// data, answers again, releases ended handles and then works out how long it may sleep. The order
// matters, since releasing or starting a transfer is possible just outside libcurl's callbacks.
void Engine::run() {
    std::vector<Completion> out;
    // Transfers that ended in this pass; each is also held by snap.
    std::vector<RequestState*> ended;
    while (true) {
        std::vector<std::shared_ptr<RequestState>> snap;
        {
            std::lock_guard<std::mutex> lock(m);
            // Stopping marks the requests closed but does not end the loop yet: service must first
            // take each one out of states_ and queue its closing notice.
            if (stopping_)
                for (auto& st : states_) st->closed = true;
            if (stopping_ && states_.empty()) {
                alive_ = false;
                break;
            }
            // The copy lets the pass run without the lock and keeps the requests alive during it.
            // One opened meanwhile is seen in the next pass.
            snap = states_;
        }
        again_ = false;
        for (auto& st : snap) service(st, out);
        // Operations that the buffered bytes already answer go first, before
        // the transfers move (which may copy megabytes).
        for (auto& st : snap) evaluate(st, out);
        deliver(out);
        int running = 0;
        ended.clear();
        if (multi_ != nullptr) {
            curl().multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                RequestState* st = nullptr;
                curl().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &st);
                if (st != nullptr) {
                    noteEnd(*st, msg->data.result);
                    ended.push_back(st);
                }
            }
        }
        for (auto& st : snap) evaluate(st, out);
        deliver(out);
        // The ended transfers' handles are released only now: a caller that
        // got its answer above usually makes its next call meanwhile, which
        // the worker then sees before it would go to sleep in the poll.
        for (RequestState* st : ended) releaseEnded(*st);
        // A redirect that cannot be started gets its error in releaseEnded, after the round above,
        // so the waiting calls are looked at once more.
        if (!ended.empty()) {
            for (auto& st : snap) evaluate(st, out);
            deliver(out);
        }

        long timeout = 1000;
        {
            std::lock_guard<std::mutex> lock(m);
            const int64_t now = monotonicMs();
            if (stopping_) timeout = 0;
            for (auto& st : states_) {
                if (st->closed) timeout = 0;
                if (st->op != Op::None && st->deadline >= 0) {
                    // A deadline 300 ms away caps the wait at 300, and one already passed gives 0,
                    // so that the next pass can report the timeout.
                    timeout = std::min<long>(timeout, static_cast<long>(std::max<int64_t>(0, st->deadline - now)));
                    // Under a fake clock the real time spent in the poll says nothing about the
                    // deadline, so it is looked at again after 2 ms at the latest.
                    if (clockIsFake()) timeout = std::min<long>(timeout, 2);
                }
            }
            if (again_ || kicked_) timeout = 0;
            kicked_ = false;
            // Decided under the same lock that reads kicked_. A wake before this point has set
            // kicked_ and made the timeout 0, and a later one finds polling_ set and signals, so
            // none is lost in between.
            polling_ = timeout != 0;
        }
        if (timeout == 0) continue;
        if (multi_ != nullptr)
            pollOnce(timeout);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        std::lock_guard<std::mutex> lock(m);
        polling_ = false;
    }
    // Reached with states_ empty, and service removes a request's easy handle before it drops the
    // request, so no transfer is left in the multi handle.
    if (multi_ != nullptr) curl().multi_cleanup(multi_);
    multi_ = nullptr;
}

void Engine::pollOnce(long timeout) {
    if (!wake_) {
        curl().multi_poll(multi_, nullptr, 0, static_cast<int>(timeout), nullptr);
        return;
    }
    curl_waitfd extra{wake_.get(), CURL_WAIT_POLLIN, 0};
    curl().multi_poll(multi_, &extra, 1, static_cast<int>(timeout), nullptr);
    if ((extra.revents & CURL_WAIT_POLLIN) != 0) {
        uint64_t count = 0;
        // Reading sets the event counter back to zero, however many signals it holds. Left unread,
        // it would end each following poll at once.
        [[maybe_unused]] const ssize_t r = read(wake_.get(), &count, sizeof count);
    }
}

// Releases a transfer in the order libcurl needs: out of the multi handle, then the easy handle,
// then the header list that the easy handle refers to. Calling it again does nothing more, and
// clearing paused keeps service from resuming a handle that is gone.
void Engine::removeEasy(RequestState& st) {
    if (st.easy != nullptr) {
        curl().multi_remove_handle(multi_, st.easy);
        curl().easy_cleanup(st.easy);
        st.easy = nullptr;
    }
    if (st.list != nullptr) {
        curl().slist_free_all(st.list);
        st.list = nullptr;
    }
    st.paused = false;
}

// Carries out what callers have asked for since the last pass: a close, the start of the first
// transfer, or the resumption of a paused one. It must run outside libcurl's callbacks, because a
// close removes the easy handle.
void Engine::service(const std::shared_ptr<RequestState>& st, std::vector<Completion>& out) {
    bool closed = false;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m);
        closed = st->closed;
        start = st->sendCalled && !st->started;
        if (start) {
            // Makes sure that a request is started once. The copies below stay equal to the
            // originals, since headers and policy can no longer be changed after send.
            st->started = true;
            st->sentPolicy = st->policy;
            st->sentHeaders = st->added;
            st->sentVerb = st->verb;
            st->sentBody = st->body;
        }
    }
    if (closed) {
        // The transfer goes first, so that no callback of it can run after the closing notice.
        removeEasy(*st);
        std::lock_guard<std::mutex> lock(m);
        // Queued before the closing notice and delivered in that order: a caller first learns that
        // its pending call was cancelled, and the closing notice is the last word on the request.
        if (st->op != Op::None) failOp(st, kErrorOperationCancelled, out);
        complete(st, kStatusHandleClosing, 0, out);
        states_.erase(std::remove(states_.begin(), states_.end(), st), states_.end());
        return;
    }
    if (start) {
        // An IPv6 host is kept without brackets and needs them in a URL: "::1" becomes "[::1]".
        std::string host = st->host.find(':') != std::string::npos ? "[" + st->host + "]" : st->host;
        const bool defaultPort = st->port == (st->secure ? 443 : 80);
        const std::string url = std::string(st->secure ? "https://" : "http://") + host +
                                (defaultPort ? std::string() : ":" + std::to_string(st->port)) + st->target;
        // Set here once and kept through redirects, because startTransfer compares each later URL
        // with it before it sends credentials.
        st->origin = originOf(url);
        if (!startTransfer(*st, url)) {
            // A start that failed is recorded as an ended transfer, so evaluate reports it to the
            // waiting send like any other failure.
            st->transferDone = true;
            st->doneError = kErrorInvalidUrl;
        }
        again_ = true;
    }
    if (st->paused && st->room() >= st->ring.size() / 2 && st->easy != nullptr) {
        // Cleared before the call, because easy_pause may hand the held piece to onWrite at once,
        // and that may pause the transfer again.
        st->paused = false;
        curl().easy_pause(st->easy, CURLPAUSE_CONT);
        again_ = true;
    }
}

// Sets up and queues one transfer, for the first request and again for each redirect. It runs on
// the worker without m, from the sent copies, and empties the ring and the collected head but
// keeps the ring's memory.
bool Engine::startTransfer(RequestState& st, const std::string& url) {
    // Lets servers that answer "ICY 200 OK" in place of an HTTP version through. libcurl does not
    // copy the list, so it is built once and stays for the life of the process.
    static curl_slist* aliases = curl().slist_append(curl().slist_append(nullptr, "ICY 200 OK"), "ICY 200");
    st.currentUrl = url;
    {
        std::lock_guard<std::mutex> lock(m);
        // The copy for queryFinalUrl, which reads it from other threads and therefore under m;
        // currentUrl belongs to the worker alone.
        st.finalUrl = url;
    }
    if (st.ring.empty()) st.ring = ByteBuffer(kBufferCap);
    st.head = 0;
    st.stored = 0;
    st.working = Response{};
    st.headerBytes = 0;
    CURL* e = curl().easy_init();
    if (e == nullptr) return false;
    st.easy = e;
    st.engine = this;
    curl().easy_setopt(e, CURLOPT_URL, url.c_str());
    // run reads this pointer back from a finished transfer's message to find the request.
    curl().easy_setopt(e, CURLOPT_PRIVATE, &st);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for timeouts, which does not suit a process with several
    // threads.
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, &st);
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, &st);
    curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::onPrereq);
    curl().easy_setopt(e, CURLOPT_PREREQDATA, &st);
    curl().easy_setopt(e, CURLOPT_HTTP200ALIASES, aliases);
    curl().easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
    // Allows the cleanup to return without waiting for a name lookup that is still running in its
    // own thread.
    curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
        curl().easy_setopt(e, CURLOPT_CAINFO, ca);

    if (!st.sentBody.empty()) {
        // The size is given because a body may contain zero bytes. POSTFIELDS is not copied by
        // libcurl, so the bytes have to stay in the request state for the transfer. It also
        // selects POST, which is why another verb has to replace the word.
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.sentBody.size()));
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, st.sentBody.data());
        if (st.sentVerb != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, st.sentVerb.c_str());
    } else if (st.sentVerb == "HEAD") {
        // Sent as a mere custom verb, HEAD would leave libcurl waiting for a body that never
        // comes.
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (st.sentVerb != "GET") {
        curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, st.sentVerb.c_str());
    } else {
        curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    // Credentials the caller set travel only to the origin of the first request.
    const bool sameOrigin = originOf(url) == st.origin;
    curl_slist* list = nullptr;
    // A name with a colon and no value removes the header that libcurl would add by itself.
    if (findHeader(st.sentHeaders, "Accept") == nullptr) list = curl().slist_append(list, "Accept:");
    // Without this libcurl may announce a larger body with "Expect: 100-continue" and hold it back
    // while it waits for the server's consent.
    list = curl().slist_append(list, "Expect:");
    if (findHeader(st.sentHeaders, "User-Agent") == nullptr)
        curl().easy_setopt(e, CURLOPT_USERAGENT, agent_.c_str());
    for (const Header& h : st.sentHeaders) {
        if (!sameOrigin && isCredentialHeader(h.name)) continue;
        // "Name;" is libcurl's form for a header with an empty value; "Name:" would suppress the
        // header instead.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl().slist_append(list, line.c_str());
    }
    // The list has to outlive the transfer, so it is kept here until removeEasy frees it.
    st.list = list;
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return curl().multi_add_handle(multi_, e) == CURLM_OK;
}

// libcurl calls this once the connection stands and before the request goes out. The flag is what
// lets a pending send complete.
int Engine::onPrereq(void* user, char*, char*, int, int) {
    static_cast<RequestState*>(user)->prereq = true;
    return CURL_PREREQFUNC_OK;
}

// Takes a piece of the body. Returning its full length accepts it, a pause makes libcurl offer the
// same piece again later, and 0 for a piece that is not empty ends the transfer.
size_t Engine::onWrite(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<RequestState*>(user);
    const size_t whole = size * n;
    if (st->transferDone) return 0;
    size_t direct = 0;
    // The direct path needs an empty ring; otherwise the new bytes would reach the reader ahead of
    // older ones.
    if (st->engine != nullptr && st->stored == 0) {
        // A read that waits takes the bytes straight into its buffer, one copy
        // less than through the ring; the rest goes on to the ring after them.
        // Not once the request is closed: its owner may have freed that buffer.
        std::lock_guard<std::mutex> lock(st->engine->m);
        if (!st->closed && st->op == Op::Read && st->filled < st->cap) {
            direct = std::min<size_t>(whole, st->cap - st->filled);
            std::memcpy(st->dst + st->filled, data, direct);
            st->filled += static_cast<uint32_t>(direct);
        }
    }
    const size_t len = whole - direct;
    // The whole piece comes again after a pause, so none of it may have been used yet. That holds:
    // bytes go straight to the reader when stored is 0, and pausing requires stored above 0. A
    // piece too large for an empty ring makes put grow the ring.
    if (len > st->room() && st->stored > 0) {
        st->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    st->put(data + direct, len);
    // A reader waiting for bytes gets them now rather than after the whole
    // perform pass, which may move megabytes first.
    if (st->engine != nullptr) st->engine->answerBuffered(*st);
    return whole;
}

// Runs inside a libcurl callback on the worker. It looks up the shared owner, since a completion
// has to hold the request. The lock is released before evaluate takes it again, so evaluate tests
// the closed flag and the operation afresh.
void Engine::answerBuffered(RequestState& st) {
    std::shared_ptr<RequestState> owner;
    {
        std::lock_guard<std::mutex> lock(m);
        if (st.op != Op::Query && st.op != Op::Read) return;
        for (auto& s : states_)
            if (s.get() == &st) owner = s;
    }
    if (!owner) return;
    std::vector<Completion> out;
    evaluate(owner, out, true);
    deliver(out);
}

// Takes the head line by line. A return value other than the line's length makes libcurl end the
// transfer, so each refusal first leaves its reason in failError or a target in redirectTo.
size_t Engine::onHeader(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<RequestState*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    // A transfer can bring several heads, an interim one before the final one for example, so each
    // status line starts the collection and the size count again.
    if (isStatusLine(line)) {
        st->working = Response{};
        st->headerBytes = 0;
    }
    // Counts line ends too, and counts each head separately, so a chain of redirects does not add
    // up to the limit.
    st->headerBytes += len;
    if (st->headerBytes > kMaxHeaderBytes) {
        st->failError = kErrorHeaderSizeOverflow;
        return 0;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Response& w = st->working;
    switch (readHeadLine(w, line)) {
        case HeadLine::Invalid: st->failError = kErrorInvalidServerResponse; return 0;
        case HeadLine::Status:
        case HeadLine::Field: return len;
        case HeadLine::End: break;
    }
    // End of a head.
    if (w.status >= 100 && w.status < 200) {
        // An interim answer such as 100 is dropped, and the final head is still to come.
        st->working = Response{};
        st->headerBytes = 0;
        return len;
    }
    // Under any other policy, or without a usable Location value, the redirect answer itself
    // becomes the response that the caller sees.
    if (st->sentPolicy == RedirectPolicy::DisallowHttpsToHttp && isRedirect(w.status)) {
        const Header* loc = findHeader(w.headers, "Location");
        if (loc != nullptr && !loc->value.empty()) {
            std::string target;
            std::string scheme;
            if (!resolveLocation(st->currentUrl, loc->value, target, scheme) ||
                (scheme != "http" && scheme != "https")) {
                st->failError = kErrorRedirectFailed;
                return 0;
            }
            // A step from https to http is not followed but handed to the caller as the response,
            // without an error.
            const bool downgrade = st->currentUrl.rfind("https:", 0) == 0 && scheme == "http";
            if (!downgrade) {
                // redirects counts those already followed, so ten are followed and the eleventh
                // fails the request.
                if (st->redirects >= kMaxRedirects) {
                    st->failError = kErrorRedirectFailed;
                    return 0;
                }
                st->redirectTo = target;
                // A 303 turns the next request into GET without a body, and 301 and 302 do so just
                // for POST. With 307 and 308 both verb and body are sent again.
                if (w.status == 303 || ((w.status == 301 || w.status == 302) && st->sentVerb == "POST")) {
                    st->sentVerb = "GET";
                    st->sentBody.clear();
                }
                return 0;  // ends this transfer; the worker starts the next one
            }
        }
    }
    w.ready = true;
    // The worker's own flag; callers see the response after evaluate has copied it under the
    // mutex.
    st->headersDone = true;
    return len;
}

uint32_t Engine::mapResult(CURLcode rc, const RequestState& st) {
    switch (rc) {
        case CURLE_OK: return 0;
        // A body shorter than its announced length counts as a normal end, so the reader finally
        // gets zero bytes. A chunked body that breaks off is an error, because its end mark is
        // missing.
        case CURLE_PARTIAL_FILE: return st.working.chunked ? kErrorConnectionError : 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return kErrorNameNotResolved;
        case CURLE_COULDNT_CONNECT: return kErrorCannotConnect;
        case CURLE_OPERATION_TIMEDOUT: return kErrorTimeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: return kErrorSecureFailure;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return kErrorConnectionError;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_UNSUPPORTED_PROTOCOL: return kErrorInvalidServerResponse;
        case CURLE_URL_MALFORMAT: return kErrorInvalidUrl;
        case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
        case CURLE_ABORTED_BY_CALLBACK: return kErrorOperationCancelled;
        default: return kErrorConnectionError;
    }
}

// The first end counts: a request that evaluate has already timed out keeps that error. With a
// redirect waiting, the broken-off transfer is not an end at all.
void Engine::noteEnd(RequestState& st, CURLcode rc) {
    if (st.transferDone || !st.redirectTo.empty()) return;
    st.transferDone = true;
    st.doneError = st.failError != 0 ? st.failError : mapResult(rc, st);
}

void Engine::releaseEnded(RequestState& st) {
    removeEasy(st);
    again_ = true;
    // The call may have timed out between noteEnd and this point. transferDone is then set, and
    // the redirect is not started any more.
    if (!st.redirectTo.empty() && !st.transferDone) {
        std::string url = std::move(st.redirectTo);
        // A moved-from string need not be empty, and emptiness is what tells noteEnd that no
        // redirect is waiting.
        st.redirectTo.clear();
        st.redirects += 1;
        st.failError = 0;
        if (!startTransfer(st, url)) {
            st.transferDone = true;
            st.doneError = kErrorRedirectFailed;
        }
    }
}

// Queues a successful answer; the caller holds m. Nothing is called here, because the callback has
// to run without the lock.
void Engine::complete(const std::shared_ptr<RequestState>& st, uint32_t status, uint32_t value,
                      std::vector<Completion>& out) {
    Completion c;
    c.st = st;
    c.status = status;
    c.value = value;
    c.context = st->context;
    c.callback = st->callback;
    c.mask = st->mask;
    // Cleared before the answer is delivered, so that the callback can already start the next
    // operation.
    if (status != kStatusHandleClosing) st->op = Op::None;
    out.push_back(c);
}

void Engine::failOp(const std::shared_ptr<RequestState>& st, uint32_t error, std::vector<Completion>& out) {
    Completion c;
    c.st = st;
    c.status = kStatusRequestError;
    // Read before op is reset below, as it names the call that failed.
    c.result.apiId = apiOf(st->op);
    c.result.error = error;
    c.context = st->context;
    c.callback = st->callback;
    c.mask = st->mask;
    st->op = Op::None;
    out.push_back(c);
}

// Answers the pending operation if the state of the transfer allows it, and otherwise leaves it
// waiting. The order of the tests is the rule: bytes or headers that have arrived go first, then
// the end or error of the transfer, and the deadline last, so an answer that is there is never
// lost to a timeout.
void Engine::evaluate(const std::shared_ptr<RequestState>& st, std::vector<Completion>& out, bool inTransfer) {
    std::unique_lock<std::mutex> lock(m);
    if (st->closed || st->op == Op::None) return;
    if (inTransfer) {
        // Inside a perform pass only a full piece answers: smaller remainders
        // wait for the end of the pass, so a fast transfer needs fewer rounds
        // of query and read, and a slow one is answered as soon as its socket
        // is drained.
        const size_t want = st->op == Op::Read ? std::min<size_t>(st->cap, kAnswerPieceBytes) : kAnswerPieceBytes;
        const size_t have = st->available() + (st->op == Op::Read ? st->filled : 0);
        if ((st->op != Op::Query && st->op != Op::Read) || have == 0 || have < want) return;
    }
    // Copied once, under the lock that the query functions also take, so callers never see a head
    // that is still being collected.
    if (st->headersDone && !st->response.ready) st->response = st->working;
    const bool expired = st->deadline >= 0 && monotonicMs() >= st->deadline;
    auto timeOut = [&] {
        // Not reached from inside a transfer, where removing the handle is forbidden: there at
        // least one byte is waiting, and the byte branch wins. The stored error also answers later
        // calls once the buffer is empty.
        removeEasy(*st);
        st->transferDone = true;
        st->doneError = kErrorTimeout;
        failOp(st, kErrorTimeout, out);
    };
    switch (st->op) {
        case Op::Send:
            // Complete as soon as the request is about to go out. A server that answered or ended
            // without an error before that counts as well.
            if (st->prereq || st->headersDone || (st->transferDone && st->doneError == 0))
                complete(st, kStatusSendRequestComplete, 0, out);
            else if (st->transferDone)
                failOp(st, st->doneError, out);
            else if (expired)
                timeOut();
            break;
        case Op::Receive:
            // Headers that arrived count even if the transfer has failed since; that error shows
            // in a later query or read. An end without any head is an invalid response.
            if (st->headersDone)
                complete(st, kStatusHeadersAvailable, 0, out);
            else if (st->transferDone)
                failOp(st, st->doneError != 0 ? st->doneError : kErrorInvalidServerResponse, out);
            else if (expired)
                timeOut();
            break;
        case Op::Query:
            // Buffered bytes are offered before an error is reported, so what came in before a
            // broken connection can still be read. A count of 0 means the end of the body.
            if (st->available() > 0)
                complete(st, kStatusDataAvailable,
                         static_cast<uint32_t>(std::min<size_t>(st->available(), 0xFFFFFFFFu)), out);
            else if (st->transferDone && st->doneError != 0)
                failOp(st, st->doneError, out);
            else if (st->transferDone)
                complete(st, kStatusDataAvailable, 0, out);
            else if (expired)
                timeOut();
            break;
        case Op::Read:
            if (st->filled + st->available() > 0) {
                // The bytes that onWrite put straight into the buffer are the older ones, so the
                // ring continues after them. With cap 100, filled 60 and 500 bytes stored, 40 are
                // taken, 100 are reported and 460 stay.
                const uint32_t fromRing = static_cast<uint32_t>(std::min<size_t>(st->cap - st->filled, st->available()));
                st->take(st->dst + st->filled, fromRing);
                const uint32_t k = st->filled + fromRing;
                st->filled = 0;
                Completion c;
                c.st = st;
                c.status = kStatusReadComplete;
                c.value = k;
                c.info = st->dst;
                c.length = k;
                c.context = st->context;
                c.callback = st->callback;
                c.mask = st->mask;
                st->op = Op::None;
                out.push_back(c);
                // The read may have freed enough room for a paused transfer, so the next pass has
                // to run without a wait to resume it.
                again_ = true;
            } else if (st->transferDone && st->doneError != 0) {
                failOp(st, st->doneError, out);
            } else if (st->transferDone) {
                // End of the body: the read succeeds with length 0.
                Completion c;
                c.st = st;
                c.status = kStatusReadComplete;
                c.info = st->dst;
                c.context = st->context;
                c.callback = st->callback;
                c.mask = st->mask;
                st->op = Op::None;
                out.push_back(c);
            } else if (expired) {
                timeOut();
            }
            break;
        case Op::None: break;
    }
}

// Hands out the queued answers, and must be called without m. Blocking requests get theirs through
// the sync fields, the others through the callback copied into the completion.
void Engine::deliver(std::vector<Completion>& out) {
    for (Completion& c : out) {
        if (!c.st->async) {
            // Nobody waits for this notice in blocking mode; a call cut off by the close has had
            // its own error queued before it.
            if (c.status == kStatusHandleClosing) continue;
            std::lock_guard<std::mutex> lock(m);
            c.st->syncDone = true;
            c.st->syncError = c.status == kStatusRequestError ? c.result.error : 0;
            c.st->syncValue = c.value;
            // All waiters are woken, because the requests of a session share one condition
            // variable and each checks its own syncDone.
            syncCv.notify_all();
            continue;
        }
        if (c.status == kStatusHandleClosing) {
            if (const int delay = g_closingDelayMs.load(); delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        if (c.callback == nullptr || (c.mask & c.status) == 0) continue;
        const void* info = c.info;
        uint32_t length = c.length;
        if (c.status == kStatusDataAvailable) {
            // Points into the completion itself, so the callback has to copy the count if it needs
            // it after returning. The same holds for the error result below.
            info = &c.value;
            length = sizeof c.value;
        } else if (c.status == kStatusRequestError) {
            info = &c.result;
            length = sizeof c.result;
        }
        c.callback(c.context, c.status, info, length);
    }
    out.clear();
}

// ---------------------------------------------------------------------------

std::unique_ptr<Session> Session::open(std::u16string_view agent, bool async) {
    // Without libcurl no session opens: the step fails as a missing module does.
    if (!curl().ok) {
        fail(kErrorModuleNotFound);
        return nullptr;
    }
    auto engine = std::make_shared<Engine>(utf16ToUtf8(std::u16string(agent)), async);
    return std::make_unique<Session>(std::move(engine));
}

// Connections and requests may still refer to the engine, so it is stopped explicitly and not left
// to its last owner. Requests that are still open get closed, and their later calls fail with an
// invalid handle.
Session::~Session() { engine_->shutdown(); }

bool Session::setTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs) {
    std::lock_guard<std::mutex> lock(engine_->m);
    engine_->resolveMs = resolveMs;
    engine_->connectMs = connectMs;
    engine_->sendMs = sendMs;
    engine_->receiveMs = receiveMs;
    return true;
}

// Opens nothing on the network: it records host and port, and the real connection is made when a
// request is sent.
std::unique_ptr<Connection> Connection::connect(Session& session, std::u16string_view host, uint16_t port) {
    if (host.empty()) {
        fail(kErrorInvalidUrl);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(session.engine()->m);
        if (session.engine()->stoppingLocked()) {
            fail(kErrorInvalidHandle);
            return nullptr;
        }
    }
    return std::make_unique<Connection>(session.engine(), std::u16string(host), port);
}

std::unique_ptr<Request> Request::open(Connection& connection, std::u16string_view verb,
                                       std::u16string_view objectPath, bool secure) {
    // Letter case is kept, and startTransfer compares exactly, so "get" goes out as a custom verb.
    if (verb.empty() || verb.size() > 64 || !std::all_of(verb.begin(), verb.end(), isTokenChar)) {
        fail(kErrorInvalidParameter);
        return nullptr;
    }
    const std::shared_ptr<Engine>& engine = connection.engine();
    auto st = std::make_shared<RequestState>();
    st->verb = utf16ToUtf8(std::u16string(verb));
    std::string path = utf16ToUtf8(std::u16string(objectPath));
    // "a/b" becomes "/a/b", and an empty path becomes "/".
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    st->target = encodeTarget(path);
    st->secure = secure;
    st->host = utf16ToUtf8(connection.host());
    st->port = connection.port();
    st->async = engine->async();
    std::lock_guard<std::mutex> lock(engine->m);
    // Tested under the same lock that adds the request. Otherwise the worker could end between the
    // two and leave a request in the list that nobody serves.
    if (engine->stoppingLocked()) {
        fail(kErrorInvalidHandle);
        return nullptr;
    }
    // Resolving and connecting share one timer; the send time follows it.
    st->sendLimitMs = engine->connectMs <= 0 ? 0
                                             : std::max(0, engine->resolveMs) + engine->connectMs +
                                                   std::max(0, engine->sendMs);
    st->receiveLimitMs = engine->receiveMs;
    engine->addLocked(st);
    return std::make_unique<Request>(engine, st);
}

// Marks the request and returns without waiting; the worker removes the transfer and sends the
// closing notice later. From here on the caller's read buffer is not written, because the worker
// tests closed under m before it does so.
Request::~Request() {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (!state_->closed) {
        state_->closed = true;
        engine_->wakeLocked();
    }
}

bool Request::setContext(void* context) {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    state_->context = context;
    return true;
}

bool Request::setStatusCallback(StatusCallback callback, uint32_t mask) {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    state_->callback = callback;
    state_->mask = mask;
    return true;
}

bool Request::setRedirectPolicy(RedirectPolicy policy) {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    if (state_->sendCalled) return fail(kErrorIncorrectHandleState);
    state_->policy = policy;
    return true;
}

namespace {

// Splits header text into checked lines; false (12153) when one is unusable.
bool parseHeaderText(std::u16string_view text, std::vector<Header>& out) {
    // A zero character ends the text, as it would end a C string.
    if (const size_t zero = text.find(u'\0'); zero != std::u16string_view::npos) text = text.substr(0, zero);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        // Blank lines are skipped and do not end the headers, so a text that closes with
        // "\r\n\r\n" is accepted.
        if (line.empty()) continue;
        const size_t colon = line.find(u':');
        if (colon == std::u16string_view::npos || colon == 0) return fail(kErrorInvalidHeader);
        const std::u16string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return fail(kErrorInvalidHeader);
        std::u16string_view value = line.substr(colon + 1);
        // A carriage return inside the value could pass for the start of a new header line. The
        // one before the line feed has already been removed.
        if (std::any_of(value.begin(), value.end(), [](char16_t c) { return c == u'\r' || c == u'\n'; }))
            return fail(kErrorInvalidHeader);
        const std::string v = utf16ToUtf8(std::u16string(value));
        out.push_back({utf16ToUtf8(std::u16string(name)), std::string(trimBlanks(v))});
    }
    return true;
}

// Merges lines into the request's headers. Replace overwrites the first match, or deletes it when
// the new value is empty; without a match it needs the add flag as well. Add-if-new fails on an
// existing name, and otherwise a line is appended even beside one of the same name. Lines before a
// failing one stay applied.
bool applyHeaders(std::vector<Header>& added, const std::vector<Header>& lines, uint32_t flags) {
    for (const Header& h : lines) {
        auto it = std::find_if(added.begin(), added.end(), [&](const Header& a) { return equalsNoCase(a.name, h.name); });
        if ((flags & kAddHeaderReplace) != 0) {
            if (it != added.end()) {
                if (h.value.empty())
                    added.erase(it);
                else
                    it->value = h.value;
            } else if ((flags & kAddHeaderAdd) != 0) {
                if (!h.value.empty()) added.push_back(h);
            } else {
                return fail(kErrorHeaderNotFound);
            }
        } else if ((flags & kAddHeaderAddIfNew) != 0 && it != added.end()) {
            return fail(kErrorHeaderAlreadyExists);
        } else {
            added.push_back(h);
        }
    }
    return true;
}

}  // namespace

bool Request::addHeaders(std::u16string_view text, uint32_t flags) {
    std::vector<Header> lines;
    if (!parseHeaderText(text, lines)) return false;
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    if (state_->sendCalled) return fail(kErrorIncorrectHandleState);
    return applyHeaders(state_->added, lines, flags);
}

namespace {

// Waits for a synchronous call's completion (caller holds the lock).
bool waitSync(Engine& engine, RequestState& st, std::unique_lock<std::mutex>& lock, uint32_t* value) {
    // The wait releases m, without which the worker could not finish the operation. The error is
    // then recorded on the calling thread, since the worker's last error is not visible there.
    engine.syncCv.wait(lock, [&] { return st.syncDone; });
    if (st.syncError != 0) return fail(st.syncError);
    if (value != nullptr) *value = st.syncValue;
    return true;
}

}  // namespace

bool Request::send(std::u16string_view headers, const void* body, uint32_t bodyLength, uint32_t totalLength) {
    (void)totalLength;
    std::vector<Header> lines;
    // Parsed before the lock and before anything is changed, so a bad header leaves the request
    // unsent and open for another try.
    if (!headers.empty() && !parseHeaderText(headers, lines)) return false;
    std::unique_lock<std::mutex> lock(engine_->m);
    RequestState& st = *state_;
    if (st.closed) return fail(kErrorInvalidHandle);
    if (st.sendCalled) return fail(kErrorIncorrectHandleState);
    if (!applyHeaders(st.added, lines, kAddHeaderAdd)) return false;
    // Copied, so the caller may free its buffer as soon as send returns, in asynchronous mode too.
    if (body != nullptr && bodyLength > 0) st.body.assign(static_cast<const char*>(body), bodyLength);
    st.sendCalled = true;
    st.op = Op::Send;
    st.syncDone = false;
    st.deadline = st.sendLimitMs > 0 ? monotonicMs() + st.sendLimitMs : -1;
    engine_->wakeLocked();
    if (st.async) return true;
    return waitSync(*engine_, st, lock, nullptr);
}

namespace {

// The gate for each call after send; the caller holds m. A pending operation refuses the next one,
// so an asynchronous caller has to wait for its callback first. needResponse demands that headers
// have been received. The receive limit starts again with each operation.
bool startOp(Engine& engine, RequestState& st, Op op, bool needResponse) {
    if (st.closed) return fail(kErrorInvalidHandle);
    if (!st.sendCalled || st.op != Op::None) return fail(kErrorIncorrectHandleState);
    if (needResponse && !st.response.ready) return fail(kErrorIncorrectHandleState);
    st.op = op;
    st.syncDone = false;
    st.deadline = st.receiveLimitMs > 0 ? monotonicMs() + st.receiveLimitMs : -1;
    engine.wakeLocked();
    return true;
}

}  // namespace

bool Request::receiveResponse() {
    std::unique_lock<std::mutex> lock(engine_->m);
    if (!startOp(*engine_, *state_, Op::Receive, false)) return false;
    if (state_->async) return true;
    return waitSync(*engine_, *state_, lock, nullptr);
}

// In asynchronous mode count is left alone, and the number arrives with the callback.
bool Request::queryDataAvailable(uint32_t* count) {
    std::unique_lock<std::mutex> lock(engine_->m);
    if (!startOp(*engine_, *state_, Op::Query, true)) return false;
    if (state_->async) return true;
    return waitSync(*engine_, *state_, lock, count);
}

bool Request::readData(void* buffer, uint32_t capacity, uint32_t* read) {
    std::unique_lock<std::mutex> lock(engine_->m);
    if (buffer == nullptr && capacity > 0) return fail(kErrorInvalidParameter);
    if (!startOp(*engine_, *state_, Op::Read, true)) return false;
    // Set after startOp has already woken the worker. That works because m is still held, so the
    // worker cannot see the new read before its buffer is in place.
    state_->dst = static_cast<char*>(buffer);
    state_->cap = capacity;
    state_->filled = 0;
    if (state_->async) return true;
    return waitSync(*engine_, *state_, lock, read);
}

namespace {

// The length is in bytes and means two things: "abc" needs 8 with its terminator, which is what a
// call with a small or null buffer gets back, but success reports 6 without it.
bool copyOut(const std::u16string& text, char16_t* buffer, uint32_t& lengthBytes) {
    const size_t need = (text.size() + 1) * sizeof(char16_t);
    if (buffer == nullptr || lengthBytes < need) {
        lengthBytes = static_cast<uint32_t>(need);
        return fail(kErrorInsufficientBuffer);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    lengthBytes = static_cast<uint32_t>(text.size() * sizeof(char16_t));
    return true;
}

}  // namespace

bool isStatusLine(std::string_view line) { return line.substr(0, 5) == "HTTP/" || line.substr(0, 4) == "ICY "; }

// Feeds one line, without its line end, into the head. The caller goes on until End; a field
// before any status line is invalid.
HeadLine readHeadLine(ResponseHead& head, std::string_view line) {
    if (isStatusLine(line)) {
        head = ResponseHead{};
        const size_t sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        // "HTTP/1.1 404 Not Found" has its blank at 8, so rest starts with "404", the status is 4
        // * 100 + 0 * 10 + 4, and the reason is what follows index 4. A fourth digit as in "2000"
        // is refused, while a missing reason is accepted.
        if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
            (rest.size() > 3 && rest[3] != ' '))
            return HeadLine::Invalid;
        head.version = std::string(line.substr(0, sp));
        head.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
        head.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
        head.raw = std::string(line) + "\r\n";
        return HeadLine::Status;
    }
    if (head.status == 0) return HeadLine::Invalid;
    // Added before the test for the end, so the raw text closes with the blank line.
    head.raw += std::string(line) + "\r\n";
    if (line.empty()) return HeadLine::End;
    if ((line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
        // A line that starts with a blank continues the previous header, and its text is joined
        // with a single blank.
        head.headers.back().value += " " + std::string(trimBlanks(line));
        return HeadLine::Field;
    }
    const size_t colon = line.find(':');
    // A line without a colon does not spoil the response; it is kept in the raw text alone.
    if (colon == std::string_view::npos) return HeadLine::Field;
    Header h{std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))};
    // Needed by mapResult, which judges a body that breaks off by this flag.
    if (equalsNoCase(h.name, "Transfer-Encoding") && h.value.find("chunked") != std::string::npos)
        head.chunked = true;
    head.headers.push_back(std::move(h));
    return HeadLine::Field;
}

bool headText(const ResponseHead& r, HeaderQuery level, std::u16string_view name, std::string& out) {
    auto byName = [&](std::string_view n) {
        const Header* h = findHeader(r.headers, n);
        if (h == nullptr) return false;
        out = h->value;
        return true;
    };
    switch (level) {
        case HeaderQuery::StatusCode: out = std::to_string(r.status); return true;
        case HeaderQuery::StatusText: out = r.reason; return true;
        case HeaderQuery::Version: out = r.version; return true;
        case HeaderQuery::Location: return byName("Location");
        case HeaderQuery::ContentLength: return byName("Content-Length");
        case HeaderQuery::ContentType: return byName("Content-Type");
        case HeaderQuery::LastModified: return byName("Last-Modified");
        case HeaderQuery::Date: return byName("Date");
        case HeaderQuery::RawHeadersCrlf: out = r.raw; return true;
        case HeaderQuery::Custom: {
            std::string n;
            for (char16_t c : name) {
                // Header names are compared as ASCII, so a name with any other character cannot
                // match.
                if (c > 0x7F) return false;
                n.push_back(static_cast<char>(c));
            }
            return byName(n);
        }
    }
    return false;
}

bool headerNumber(std::string_view text, uint32_t& value) {
    const std::string_view t = trimBlanks(text);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so v cannot overflow its 64 bits however long the text is:
        // "4294967295" passes and "4294967296" is refused. value stays untouched on failure.
        if (v > 0xFFFFFFFFu) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool Request::queryHeaders(HeaderQuery level, std::u16string_view name, char16_t* buffer, uint32_t& lengthBytes) {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    if (!state_->response.ready) return fail(kErrorIncorrectHandleState);
    std::string text;
    if (!headText(state_->response, level, name, text)) return fail(kErrorHeaderNotFound);
    return copyOut(widenBytes(text), buffer, lengthBytes);
}

bool Request::queryNumber(HeaderQuery level, std::u16string_view name, uint32_t& value) {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    if (!state_->response.ready) return fail(kErrorIncorrectHandleState);
    std::string text;
    if (!headText(state_->response, level, name, text)) return fail(kErrorHeaderNotFound);
    // A header that is there but is no plain number, such as "-1", blames the server's answer; a
    // missing one was reported as not found above.
    if (!headerNumber(text, value)) return fail(kErrorInvalidServerResponse);
    return true;
}

bool Request::queryFinalUrl(char16_t* buffer, uint32_t& lengthBytes) {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    std::string url = state_->finalUrl;
    // Empty until the worker has started the first transfer. The URL is then put together from the
    // request's own parts with the port written out; afterwards it is the URL of the latest
    // transfer, redirects included.
    if (url.empty()) {
        std::string host = state_->host.find(':') != std::string::npos ? "[" + state_->host + "]" : state_->host;
        url = std::string(state_->secure ? "https://" : "http://") + host + ":" + std::to_string(state_->port) +
              state_->target;
    }
    return copyOut(utf8ToUtf16(url), buffer, lengthBytes);
}

// ---------------------------------------------------------------------------

bool crackUrl(std::u16string_view url, const UrlLimits& limits, UrlParts& out) {
    const size_t colon = url.find(u':');
    if (colon == std::u16string_view::npos || colon == 0) return fail(kErrorUnrecognizedScheme);
    const std::u16string_view scheme = url.substr(0, colon);
    std::string lower;
    // Characters beyond ASCII become '?', so they cannot be cut down to a letter that completes a
    // valid scheme.
    for (char16_t c : scheme) lower.push_back(c < 0x80 ? lowerAscii(static_cast<char>(c)) : '?');
    if (lower != "http" && lower != "https") return fail(kErrorUnrecognizedScheme);
    std::u16string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != u"//") return fail(kErrorInvalidUrl);
    rest.remove_prefix(2);
    size_t authEnd = rest.find_first_of(u"/?#");
    if (authEnd == std::u16string_view::npos) authEnd = rest.size();
    std::u16string_view authority = rest.substr(0, authEnd);
    const std::u16string_view tail = rest.substr(authEnd);
    // Drops user information up to the last '@': "user:pw@host" leaves "host".
    if (const size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) authority.remove_prefix(at + 1);
    std::u16string_view host;
    std::u16string_view portText;
    if (!authority.empty() && authority[0] == u'[') {
        const size_t close = authority.find(u']');
        if (close == std::u16string_view::npos) return fail(kErrorInvalidUrl);
        // The brackets are dropped here and put back when the request builds its URL.
        host = authority.substr(1, close - 1);
        std::u16string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != u':') return fail(kErrorInvalidUrl);
            portText = after.substr(1);
        }
    } else {
        const size_t pc = authority.rfind(u':');
        host = authority.substr(0, pc);
        if (pc != std::u16string_view::npos) portText = authority.substr(pc + 1);
    }
    const bool secure = lower == "https";
    uint32_t port = secure ? 443 : 80;
    // "host:" with nothing behind the colon keeps the scheme's port.
    if (!portText.empty()) {
        // At most five digits, so the sum stays below 100000 and cannot overflow before the range
        // check.
        if (portText.size() > 5) return fail(kErrorInvalidUrl);
        port = 0;
        for (char16_t c : portText) {
            if (c < u'0' || c > u'9') return fail(kErrorInvalidUrl);
            port = port * 10 + static_cast<uint32_t>(c - u'0');
        }
        if (port == 0 || port > 65535) return fail(kErrorInvalidUrl);
    }
    if (host.empty()) return fail(kErrorInvalidUrl);
    size_t pathEnd = tail.find_first_of(u"?#");
    if (pathEnd == std::u16string_view::npos) pathEnd = tail.size();
    const std::u16string_view path = tail.substr(0, pathEnd);
    const std::u16string_view extra = tail.substr(pathEnd);
    if (host.size() > limits.host || path.size() > limits.path || extra.size() > limits.extra)
        return fail(kErrorInsufficientBuffer);
    out.secure = secure;
    out.scheme = std::u16string(scheme);
    out.host = std::u16string(host);
    out.port = static_cast<uint16_t>(port);
    out.path = std::u16string(path);
    out.extra = std::u16string(extra);
    return true;
}

namespace {

int monthOf(std::string_view m) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    if (m.size() != 3) return 0;
    for (int i = 0; i < 12; ++i)
        if (equalsNoCase(m, names[i])) return i + 1;
    return 0;
}

bool readNumber(std::string_view s, int& v) {
    if (s.empty() || s.size() > 4) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

bool readClock(std::string_view s, int& h, int& mi, int& se) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    // Second 60 is accepted, as a leap second is written that way.
    return readNumber(s.substr(0, 2), h) && readNumber(s.substr(3, 2), mi) && readNumber(s.substr(6, 2), se) &&
           h < 24 && mi < 60 && se < 61;
}

// Days from 1 January 1970. Years are counted from March, which puts the leap day at the end, and
// 146097 is the number of days in 400 years. For 1 January 1970 y becomes 1969: era 4, yoe 369,
// doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

uint64_t httpDateToFileTime(std::u16string_view text) {
    std::string s;
    for (char16_t c : text) {
        if (c > 0x7F) return 0;
        // Commas and hyphens become blanks, so "Sun, 06 Nov 1994" and "Sunday, 06-Nov-94" split
        // into the same fields. The weekday is not checked against the date.
        s.push_back((c == u',' || c == u'-') ? ' ' : static_cast<char>(c));
    }
    std::vector<std::string_view> tok;
    std::string_view v(s);
    while (!v.empty()) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        size_t e = 0;
        while (e < v.size() && v[e] != ' ' && v[e] != '\t') ++e;
        if (e > 0) tok.push_back(v.substr(0, e));
        v.remove_prefix(e);
    }
    int day = 0, month = 0, year = 0, h = 0, mi = 0, se = 0;
    if (tok.size() == 5 && monthOf(tok[1]) != 0) {  // asctime: Sun Nov  6 08:49:37 1994, always UTC
        month = monthOf(tok[1]);
        if (!readNumber(tok[2], day) || !readClock(tok[3], h, mi, se) || !readNumber(tok[4], year) ||
            tok[4].size() != 4)
            return 0;
    } else if (tok.size() == 6) {  // Sun, 06 Nov 1994 08:49:37 GMT or Sunday, 06-Nov-94 08:49:37 GMT
        month = monthOf(tok[2]);
        if (month == 0 || !readNumber(tok[1], day) || !readNumber(tok[3], year) || !readClock(tok[4], h, mi, se))
            return 0;
        // Two digits are placed between 1950 and 2049: 94 becomes 1994, and 49 becomes 2049.
        if (tok[3].size() == 2) year += year < 50 ? 2000 : 1900;
        else if (tok[3].size() != 4) return 0;
        // These forms name their zone, and it must be GMT (or UTC); nothing may follow it.
        if (!equalsNoCase(tok[5], "GMT") && !equalsNoCase(tok[5], "UTC")) return 0;
    } else {
        return 0;
    }
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Earlier years are refused because the result counts from the start of 1601 and is unsigned;
    // 0 stands for an unusable date.
    if (day < 1 || day > monthDays[month - 1] || year < 1601) return 0;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se;
    // 11644473600 is the number of seconds from 1601 to 1970. For 6 November 1994, 08:49:37, secs
    // is 784111777 and the sum 12428585377; times ten million, for units of 100 ns, it gives
    // 124285853770000000.
    const int64_t since1601 = secs + 11644473600LL;
    if (since1601 < 0) return 0;
    return static_cast<uint64_t>(since1601) * 10000000ULL;
}

}  // namespace platform::http
