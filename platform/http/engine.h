#pragma once
// The libcurl engine's types: the state of one request (what the calls set,
// what the worker thread keeps of its transfer, the ring of unread body bytes)
// and the engine of a session, whose worker thread drives every transfer.
#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/http/curllibrary.h"
#include "platform/localfile.h"

namespace platform::http {

struct Response : ResponseHead {
    bool ready = false;
};

enum class Op { None, Send, Receive, Query, Read };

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

struct RequestState {
    // Fixed at open.
    std::string verb;
    std::string target;  // encoded object path
    bool secure = false;
    std::string host;
    uint16_t port = 0;
    bool async = true;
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
    char* dst = nullptr;
    uint32_t cap = 0;
    uint32_t filled = 0;  // bytes the write callback put straight into dst, for the pending read
    int64_t deadline = -1;
    Response response;
    std::string finalUrl;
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
    bool paused = false;
    bool prereq = false;
    bool headersDone = false;
    bool transferDone = false;
    uint32_t doneError = 0;
    uint32_t failError = 0;
    Response working;
    size_t headerBytes = 0;
    std::string currentUrl;
    std::string origin;
    int redirects = 0;
    std::string redirectTo;
    RedirectPolicy sentPolicy = RedirectPolicy::DisallowHttpsToHttp;
    std::vector<Header> sentHeaders;
    std::string sentVerb;
    std::string sentBody;

    size_t available() const { return stored; }
    size_t room() const { return ring.size() - stored; }
    void put(const char* data, size_t len) {
        if (len > room()) {  // a piece larger than the ring: grow it, keeping the order
            ByteBuffer bigger(stored + len);
            take(bigger.data(), stored);
            stored = bigger.size() - len;
            head = 0;
            ring.swap(bigger);
        }
        const size_t at = (head + stored) % ring.size();
        const size_t first = std::min(len, ring.size() - at);
        std::memcpy(ring.data() + at, data, first);
        std::memcpy(ring.data(), data + first, len - first);
        stored += len;
    }
    // Copies and removes n unread bytes (n <= stored).
    void take(char* out, size_t n) {
        if (n == 0) return;
        const size_t first = std::min(n, ring.size() - head);
        std::memcpy(out, ring.data() + head, first);
        std::memcpy(out + first, ring.data(), n - first);
        head = (head + n) % ring.size();
        stored -= n;
    }
};

class Engine {
public:
    Engine(std::string agent, bool async)
        : agent_(std::move(agent)), async_(async), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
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
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }

    // Caller holds m.
    // The worker is only woken through libcurl while it waits in the poll;
    // otherwise it sees the request before its next wait.
    void wakeLocked() {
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
    int resolveMs = 0;
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
    const std::string& agent() const { return agent_; }
    bool async() const { return async_; }

private:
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

}  // namespace platform::http
