// The libcurl engine and its worker thread: starting each transfer with the
// request's verb, headers and body, moving it only while the request's ring
// has room, reading the response head line by line, following redirects, and
// answering the pending calls with completions and status callbacks.
#include "platform/http/engine.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/http/common.h"
#include "platform/immortal.h"

namespace platform::http {
namespace {

// Atomic because it is set from a caller's thread while the worker threads read it in deliver.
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
                // The lower-case variable wins; NO_PROXY is looked at only when no_proxy is unset
                // or empty.
                break;
            }
        }
        return s;
    }();
    return list;
}

// Headers that startTransfer leaves out once a redirect has led to another origin; the name
// matches in any letter case.
bool isCredentialHeader(std::string_view name) {
    return equalsNoCase(name, "Authorization") || equalsNoCase(name, "Cookie") ||
           equalsNoCase(name, "Proxy-Authorization");
}

// "scheme://host:port" of an absolute URL, lower-cased; empty when unreadable.
std::string originOf(const std::string& url) {
    // The URL handle and each string it hands out belong to this function, so every path past this
    // check ends in url_cleanup. An empty result stands for a failed parse or a missing part.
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
        // Either pointer may still be null when a query failed; curl_free accepts that.
        curl().free(full);
        curl().free(sch);
    }
    curl().url_cleanup(u);
    return ok;
}

// Other 3xx answers, such as 304, are not followed and reach the caller as ordinary responses.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Must be asked while the operation is still pending: failOp reads it before it resets op, since
// Op::None would fall into the default and be reported as a read.
uint32_t apiOf(Op op) {
    switch (op) {
        case Op::Send: return kApiSendRequest;
        case Op::Receive: return kApiReceiveResponse;
        case Op::Query: return kApiQueryDataAvailable;
        default: return kApiReadData;
    }
}

}  // namespace

namespace testing {
void setHandleClosingDelayMs(int ms) { g_closingDelayMs.store(ms); }
}  // namespace testing

// The worker's loop. One pass takes a snapshot of the requests, services and answers them, lets
// libcurl move the transfers, answers again, releases ended handles and then sleeps until a
// socket, a wake-up or the nearest deadline. The easy and multi handles are used on this thread,
// so they need no lock; fields shared with callers are guarded by m.
void Engine::run() {
    std::vector<Completion> out;
    // Transfers that ended in this pass; each is also held by snap.
    std::vector<RequestState*> ended;
    while (true) {
        // The shared pointers keep every request of this pass alive after service has erased it
        // from states_, which the raw pointers in ended and the unlocked work below depend on.
        std::vector<std::shared_ptr<RequestState>> snap;
        {
            std::lock_guard<std::mutex> lock(m);
            // Stopping closes every request first; the loop leaves only in a later pass, once
            // service has reported each closing and emptied states_. No closing notice is lost
            // that way.
            if (stopping_)
                for (auto& st : states_) st->closed = true;
            if (stopping_ && states_.empty()) {
                alive_ = false;
                break;
            }
            snap = states_;
        }
        // Cleared before the work of the pass, because service, evaluate and releaseEnded set it
        // to ask for another pass without sleeping.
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
                // The private pointer is the RequestState that startTransfer stored in the handle.
                curl().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &st);
                if (st != nullptr) {
                    // The end is recorded before the evaluate below, so an operation waiting on
                    // this transfer is answered in the same pass. The handle itself must not be
                    // removed here, as the message belongs to it.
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
        // Releasing may have started a redirect's next transfer and failed at it, which sets
        // transferDone; a waiting operation learns of that here.
        if (!ended.empty()) {
            for (auto& st : snap) evaluate(st, out);
            deliver(out);
        }

        // Upper limit of one sleep in milliseconds, shortened below by whatever is due earlier.
        long timeout = 1000;
        {
            std::lock_guard<std::mutex> lock(m);
            const int64_t now = monotonicMs();
            if (stopping_) timeout = 0;
            for (auto& st : states_) {
                if (st->closed) timeout = 0;
                // Only a pending operation has a deadline that matters, and a negative one means
                // no limit. A deadline 250 ms away shortens the sleep to 250; one already passed
                // gives 0, and the next pass reports the timeout.
                if (st->op != Op::None && st->deadline >= 0) {
                    timeout = std::min<long>(timeout, static_cast<long>(std::max<int64_t>(0, st->deadline - now)));
                    // A fake clock need not advance with real time, so the deadline is checked
                    // again every 2 ms at the latest.
                    if (clockIsFake()) timeout = std::min<long>(timeout, 2);
                }
            }
            // A kick that came in during the pass cancels the sleep. It is cleared under the same
            // lock that sets polling_, so a kick falls either before this check or after polling_
            // shows the worker asleep.
            if (again_ || kicked_) timeout = 0;
            kicked_ = false;
            polling_ = timeout != 0;
        }
        if (timeout == 0) continue;
        // Without a multi handle there are no sockets to wait for, but requests must still be
        // serviced and their deadlines kept.
        if (multi_ != nullptr)
            pollOnce(timeout);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        std::lock_guard<std::mutex> lock(m);
        polling_ = false;
    }
    // Reached with states_ empty; service has already removed every easy handle, which must happen
    // before the multi handle goes.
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
    // The descriptor has to be read empty, or it would stay readable and each later poll would
    // return at once, turning the loop into a busy one.
    if ((extra.revents & CURL_WAIT_POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = read(wake_.get(), &count, sizeof count);
    }
}

// Harmless to repeat, since each pointer is nulled after release. The easy handle leaves the multi
// before it is destroyed, and the header list goes last because libcurl keeps using the caller's
// list, not a copy. Not to be called from within a callback of the same transfer.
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

// Carries out what callers have asked for since the last pass: closing, starting, or resuming a
// paused transfer.
void Engine::service(const std::shared_ptr<RequestState>& st, std::vector<Completion>& out) {
    bool closed = false;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m);
        closed = st->closed;
        start = st->sendCalled && !st->started;
        if (start) {
            // Set under the lock so a request starts once. The copies freeze policy, headers, verb
            // and body for the worker, which may then read them without the lock and change them
            // on a redirect while the caller's own settings stay as they were.
            st->started = true;
            st->sentPolicy = st->policy;
            st->sentHeaders = st->added;
            st->sentVerb = st->verb;
            st->sentBody = st->body;
        }
    }
    if (closed) {
        // The transfer is stopped before anything is reported. The pending operation then ends
        // with 12017 ahead of the closing notice, which keeps that notice last; erasing the
        // request from states_ makes it the only one.
        removeEasy(*st);
        std::lock_guard<std::mutex> lock(m);
        if (st->op != Op::None) failOp(st, kErrorOperationCancelled, out);
        complete(st, kStatusHandleClosing, 0, out);
        states_.erase(std::remove(states_.begin(), states_.end(), st), states_.end());
        return;
    }
    if (start) {
        std::string host = st->host.find(':') != std::string::npos ? "[" + st->host + "]" : st->host;
        const bool defaultPort = st->port == (st->secure ? 443 : 80);
        const std::string url = std::string(st->secure ? "https://" : "http://") + host +
                                (defaultPort ? std::string() : ":" + std::to_string(st->port)) + st->target;
        // Remembered from the first URL only; every redirect is compared with it to decide about
        // credentials.
        st->origin = originOf(url);
        // A failed start is recorded as an ended transfer, so evaluate reports it through the
        // pending call like any other failure.
        if (!startTransfer(*st, url)) {
            st->transferDone = true;
            st->doneError = kErrorInvalidUrl;
        }
        again_ = true;
    }
    // Waiting for half the ring (2 of 4 MiB) keeps a transfer from pausing and resuming for every
    // small read.
    if (st->paused && st->room() >= st->ring.size() / 2 && st->easy != nullptr) {
        // Cleared before the call, because easy_pause may deliver held data at once and onWrite
        // may pause again; clearing it afterwards would lose that pause and the transfer would
        // never resume.
        st->paused = false;
        curl().easy_pause(st->easy, CURLPAUSE_CONT);
        again_ = true;
    }
}

// Used for the first request and for each redirect. It resets what belongs to one transfer, but
// not prereq or the redirect count, which span the whole chain. On failure the handle and list may
// remain in st until removeEasy frees them.
bool Engine::startTransfer(RequestState& st, const std::string& url) {
    // Lets libcurl accept SHOUTcast status lines as a 200 answer. The list is built once and never
    // freed, since every handle refers to it.
    static curl_slist* aliases = curl().slist_append(curl().slist_append(nullptr, "ICY 200 OK"), "ICY 200");
    st.currentUrl = url;
    {
        std::lock_guard<std::mutex> lock(m);
        // finalUrl is written under the lock, unlike currentUrl, which the worker keeps for itself
        // to resolve a Location against.
        st.finalUrl = url;
    }
    // The ring is allocated with the first transfer and reused by redirects, with its positions
    // set back to empty.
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
    curl().easy_setopt(e, CURLOPT_PRIVATE, &st);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals, which do not mix with several worker threads.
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
    curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
        curl().easy_setopt(e, CURLOPT_CAINFO, ca);

    if (!st.sentBody.empty()) {
        // The explicit size allows zero bytes in the body. libcurl does not copy the data, so
        // sentBody must stay in place while the transfer sends it.
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.sentBody.size()));
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, st.sentBody.data());
        if (st.sentVerb != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, st.sentVerb.c_str());
    } else if (st.sentVerb == "HEAD") {
        // NOBODY rather than a custom verb: libcurl would otherwise wait for a body that a HEAD
        // answer never has.
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (st.sentVerb != "GET") {
        curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, st.sentVerb.c_str());
    } else {
        curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    // Credentials the caller set travel only to the origin of the first request.
    const bool sameOrigin = originOf(url) == st.origin;
    curl_slist* list = nullptr;
    // A name with nothing after the colon removes the header libcurl would add by itself, so
    // Accept is sent only when the caller set it. Removing Expect avoids the wait for a 100 answer
    // before a body is sent.
    if (findHeader(st.sentHeaders, "Accept") == nullptr) list = curl().slist_append(list, "Accept:");
    list = curl().slist_append(list, "Expect:");
    if (findHeader(st.sentHeaders, "User-Agent") == nullptr)
        curl().easy_setopt(e, CURLOPT_USERAGENT, agent_.c_str());
    for (const Header& h : st.sentHeaders) {
        if (!sameOrigin && isCredentialHeader(h.name)) continue;
        // libcurl takes "Name;" as a header with an empty value, whereas "Name:" would drop the
        // header.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl().slist_append(list, line.c_str());
    }
    st.list = list;
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return curl().multi_add_handle(multi_, e) == CURLM_OK;
}

// libcurl calls this when the connection is ready and the request is about to go out; evaluate
// completes a pending send from the flag.
int Engine::onPrereq(void* user, char*, char*, int, int) {
    static_cast<RequestState*>(user)->prereq = true;
    return CURL_PREREQFUNC_OK;
}

size_t Engine::onWrite(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<RequestState*>(user);
    const size_t whole = size * n;
    // Taking fewer bytes than offered makes libcurl end the transfer.
    if (st->transferDone) return 0;
    size_t direct = 0;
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
    // A paused piece is offered again in full, so none of it may have been consumed. That holds
    // because bytes go directly to a reader only when the ring was empty, and this branch needs a
    // ring that is not.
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

// Runs inside a libcurl callback with only a plain reference, while a completion needs shared
// ownership; the owner is therefore looked up in states_, and a request no longer there is not
// answered. The lock is released first because evaluate and deliver take it themselves.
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

// Called by libcurl once per header line. Returning 0 aborts the transfer; failError or
// redirectTo, set just before, tells noteEnd why, since libcurl itself would report only a write
// error.
size_t Engine::onHeader(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<RequestState*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    // Each status line starts a new head, so the size limit counts per head and not over a chain
    // of them.
    if (isStatusLine(line)) {
        st->working = Response{};
        st->headerBytes = 0;
    }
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
        // Interim 1xx heads are dropped and the wait for the real answer goes on.
        st->working = Response{};
        st->headerBytes = 0;
        return len;
    }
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
            // A step from https to http is not followed; the 3xx answer itself then goes to the
            // caller as the response.
            const bool downgrade = st->currentUrl.rfind("https:", 0) == 0 && scheme == "http";
            if (!downgrade) {
                // The count rises in releaseEnded, so the tenth redirect is seen with 9 and
                // followed, and the eleventh is seen with 10 and fails with 12156.
                if (st->redirects >= kMaxRedirects) {
                    st->failError = kErrorRedirectFailed;
                    return 0;
                }
                st->redirectTo = target;
                // Later transfers of the chain then go out as GET without a body; 307 and 308 keep
                // verb and body.
                if (w.status == 303 || ((w.status == 301 || w.status == 302) && st->sentVerb == "POST")) {
                    st->sentVerb = "GET";
                    st->sentBody.clear();
                }
                return 0;  // ends this transfer; the worker starts the next one
            }
        }
    }
    w.ready = true;
    st->headersDone = true;
    return len;
}

uint32_t Engine::mapResult(CURLcode rc, const RequestState& st) {
    switch (rc) {
        case CURLE_OK: return 0;
        // A body shorter than its announced length counts as a normal end: the reader gets the
        // bytes that came and then a zero count. A chunked body cut short is reported as 12030.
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

void Engine::noteEnd(RequestState& st, CURLcode rc) {
    // An end that only makes way for a redirect is not recorded, so a pending receive keeps
    // waiting for the next transfer. An end already noted, such as a timeout, is kept.
    if (st.transferDone || !st.redirectTo.empty()) return;
    st.transferDone = true;
    // An error found while reading the head is more exact than libcurl's code for the aborted
    // callback, so it goes first.
    st.doneError = st.failError != 0 ? st.failError : mapResult(rc, st);
}

void Engine::releaseEnded(RequestState& st) {
    removeEasy(st);
    again_ = true;
    // Skipped when a timeout has ended the request in the meantime, since that sets transferDone.
    if (!st.redirectTo.empty() && !st.transferDone) {
        std::string url = std::move(st.redirectTo);
        st.redirectTo.clear();
        st.redirects += 1;
        st.failError = 0;
        if (!startTransfer(st, url)) {
            st.transferDone = true;
            st.doneError = kErrorRedirectFailed;
        }
    }
}

// Called with m held. Context, callback and mask are copied now, so deliver can use them without
// the lock. Clearing op before the callback runs lets that callback start the next operation.
void Engine::complete(const std::shared_ptr<RequestState>& st, uint32_t status, uint32_t value,
                      std::vector<Completion>& out) {
    Completion c;
    c.st = st;
    c.status = status;
    c.value = value;
    c.context = st->context;
    c.callback = st->callback;
    c.mask = st->mask;
    if (status != kStatusHandleClosing) st->op = Op::None;
    out.push_back(c);
}

void Engine::failOp(const std::shared_ptr<RequestState>& st, uint32_t error, std::vector<Completion>& out) {
    Completion c;
    c.st = st;
    c.status = kStatusRequestError;
    c.result.apiId = apiOf(st->op);
    c.result.error = error;
    c.context = st->context;
    c.callback = st->callback;
    c.mask = st->mask;
    st->op = Op::None;
    out.push_back(c);
}

// Answers the pending operation if its outcome is known, and otherwise leaves it waiting. Buffered
// data goes before an error, and both go before an expired deadline. Completions are only
// collected here; deliver reports them after the lock is released.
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
        // For a read into 1000 bytes, a first piece of 600 waits and a second one of 900 answers
        // it. Past this check there is always data, so the timeout branch, which destroys the
        // handle, cannot run inside a libcurl callback.
        if ((st->op != Op::Query && st->op != Op::Read) || have == 0 || have < want) return;
    }
    // The finished head is copied once under the lock; working stays with the worker.
    if (st->headersDone && !st->response.ready) st->response = st->working;
    const bool expired = st->deadline >= 0 && monotonicMs() >= st->deadline;
    auto timeOut = [&] {
        removeEasy(*st);
        st->transferDone = true;
        st->doneError = kErrorTimeout;
        failOp(st, kErrorTimeout, out);
    };
    switch (st->op) {
        case Op::Send:
            // A refused connection ends before prereq is set, so the send fails with 12029. Once
            // prereq is set the send succeeds, and a later failure shows at the receive.
            if (st->prereq || st->headersDone || (st->transferDone && st->doneError == 0))
                complete(st, kStatusSendRequestComplete, 0, out);
            else if (st->transferDone)
                failOp(st, st->doneError, out);
            else if (expired)
                timeOut();
            break;
        case Op::Receive:
            // A transfer that ended without an error but also without a head is reported as 12152.
            if (st->headersDone)
                complete(st, kStatusHeadersAvailable, 0, out);
            else if (st->transferDone)
                failOp(st, st->doneError != 0 ? st->doneError : kErrorInvalidServerResponse, out);
            else if (expired)
                timeOut();
            break;
        case Op::Query:
            // The count is what the ring holds now; zero is reported only when the transfer has
            // ended cleanly and the ring is drained.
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
                // Bytes that onWrite put directly into the buffer come first and the ring fills
                // the rest. With room for 1000 and pieces of 600 and 900, filled is already 1000,
                // nothing is taken from the ring, and 500 bytes stay there for the next read.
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
                // The ring may have gained room, so another pass lets service resume a paused
                // transfer.
                again_ = true;
            } else if (st->transferDone && st->doneError != 0) {
                failOp(st, st->doneError, out);
            } else if (st->transferDone) {
                // A clean end is a completed read of zero bytes, not an error.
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

// Must be called without m: the synchronous branch locks it, and callbacks run unlocked so that
// they can call back into the layer.
void Engine::deliver(std::vector<Completion>& out) {
    for (Completion& c : out) {
        if (!c.st->async) {
            // Synchronous callers get no closing notice; their other results are stored under the
            // lock before the waiting thread is woken.
            if (c.status == kStatusHandleClosing) continue;
            std::lock_guard<std::mutex> lock(m);
            c.st->syncDone = true;
            c.st->syncError = c.status == kStatusRequestError ? c.result.error : 0;
            c.st->syncValue = c.value;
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
            // info points into the completion itself, so a callback may use it only until it
            // returns.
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

}  // namespace platform::http
