// The request calls that stand in for the system's HTTP interface: sessions,
// connections and requests, their headers, the send, receive, query and read
// steps (handed to the session's engine), the header and address queries, and
// the thread's last error.
#include "platform/http.h"

#include <algorithm>
#include <mutex>

#include "platform/clock.h"
#include "platform/http/common.h"
#include "platform/http/curllibrary.h"
#include "platform/http/engine.h"
#include "platform/unicode.h"

namespace platform::http {
namespace {

// One value per thread, so a failure on one thread does not overwrite what another is about to
// read.
thread_local uint32_t t_lastError = 0;

constexpr uint32_t kErrorHeaderAlreadyExists = 12155;

// Header bytes widen one to one.
std::u16string widenBytes(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    // The unsigned loop variable matters: byte 0xE9 becomes U+00E9, where a signed char would be
    // sign-extended to U+FFE9.
    for (unsigned char c : s) out.push_back(static_cast<char16_t>(c));
    return out;
}

// Accepts visible ASCII other than the HTTP separators. Verbs and header names are both checked
// with it, which keeps blanks, colons and line breaks out of them.
bool isTokenChar(char16_t c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::u16string_view(u"()<>@,;:\\\"/[]?={}").find(c) == std::u16string_view::npos;
}

// Bytes that cannot stand in a request target are percent-encoded; "%" stays.
std::string encodeTarget(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // Works on UTF-8 bytes, so a blank becomes "%20" and U+00E9 becomes "%C3%A9". As "%"
        // passes through, a path the caller has already encoded is not encoded twice.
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

}  // namespace

// The constant false lets a bool call record its error and leave in one statement; calls that
// return a pointer follow it with nullptr.
bool fail(uint32_t error) {
    t_lastError = error;
    return false;
}

uint32_t lastError() { return t_lastError; }

void globalInit() { curl(); }
void setLastError(uint32_t error) { t_lastError = error; }

std::unique_ptr<Session> Session::open(std::u16string_view agent, bool async) {
    // Without libcurl no session opens: the step fails as a missing module does.
    if (!curl().ok) {
        fail(kErrorModuleNotFound);
        return nullptr;
    }
    // The constructor already starts the worker thread. The engine is shared because connections
    // and requests receive it too and may outlive the session object.
    auto engine = std::make_shared<Engine>(utf16ToUtf8(std::u16string(agent)), async);
    return std::make_unique<Session>(std::move(engine));
}

// Stops the worker explicitly, since requests may still hold the engine and dropping this
// reference would not end it. shutdown() joins the worker, or detaches it when the session is
// destroyed on the worker thread itself, which could not join itself. Afterwards connect and open
// refuse with kErrorInvalidHandle.
Session::~Session() { engine_->shutdown(); }

// The values are copied into a request when it opens, so a change here affects only requests
// opened later.
bool Session::setTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs) {
    std::lock_guard<std::mutex> lock(engine_->m);
    engine_->resolveMs = resolveMs;
    engine_->connectMs = connectMs;
    engine_->sendMs = sendMs;
    engine_->receiveMs = receiveMs;
    return true;
}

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
    if (verb.empty() || verb.size() > 64 || !std::all_of(verb.begin(), verb.end(), isTokenChar)) {
        fail(kErrorInvalidParameter);
        return nullptr;
    }
    const std::shared_ptr<Engine>& engine = connection.engine();
    auto st = std::make_shared<RequestState>();
    st->verb = utf16ToUtf8(std::u16string(verb));
    std::string path = utf16ToUtf8(std::u16string(objectPath));
    // The target must start with a slash: an empty path becomes "/", and "a b" ends up as
    // "/a%20b".
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    st->target = encodeTarget(path);
    st->secure = secure;
    st->host = utf16ToUtf8(connection.host());
    st->port = connection.port();
    st->async = engine->async();
    // The text conversions above touch only local data and need no lock. From here the stop check,
    // the reading of the limits and the adding to the engine's list form one step, so a shutdown
    // cannot slip in between.
    std::lock_guard<std::mutex> lock(engine->m);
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

// The engine's list shares the state, so it is not freed here. Marking it closed under the lock
// and waking the worker leaves the rest to the thread that owns the transfer.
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

// Like the context, the callback may be changed after the send, whereas the redirect policy and
// the headers are fixed by then.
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
    // Text after an embedded NUL is ignored, as it would be for a C string.
    if (const size_t zero = text.find(u'\0'); zero != std::u16string_view::npos) text = text.substr(0, zero);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Lines may end in CRLF or a bare LF. Blank lines are skipped, so a trailing line break
        // does no harm.
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const size_t colon = line.find(u':');
        if (colon == std::u16string_view::npos || colon == 0) return fail(kErrorInvalidHeader);
        const std::u16string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return fail(kErrorInvalidHeader);
        std::u16string_view value = line.substr(colon + 1);
        // The split has used up the LFs, but a CR in mid-line would still be there; refusing it
        // keeps one entry to one header line.
        if (std::any_of(value.begin(), value.end(), [](char16_t c) { return c == u'\r' || c == u'\n'; }))
            return fail(kErrorInvalidHeader);
        const std::string v = utf16ToUtf8(std::u16string(value));
        out.push_back({utf16ToUtf8(std::u16string(name)), std::string(trimBlanks(v))});
    }
    return true;
}

// Applies the lines in order under the caller's lock. Names match without regard to case, and only
// the first match is replaced or removed. Lines handled before a failing one stay applied.
bool applyHeaders(std::vector<Header>& added, const std::vector<Header>& lines, uint32_t flags) {
    for (const Header& h : lines) {
        auto it = std::find_if(added.begin(), added.end(), [&](const Header& a) { return equalsNoCase(a.name, h.name); });
        if ((flags & kAddHeaderReplace) != 0) {
            if (it != added.end()) {
                // An empty value under the replace flag removes the header: "Accept:" drops an
                // earlier "Accept: text/html".
                if (h.value.empty())
                    added.erase(it);
                else
                    it->value = h.value;
            } else if ((flags & kAddHeaderAdd) != 0) {
                // Here an empty value has nothing to remove, so the line succeeds without adding
                // anything.
                if (!h.value.empty()) added.push_back(h);
            } else {
                return fail(kErrorHeaderNotFound);
            }
        } else if ((flags & kAddHeaderAddIfNew) != 0 && it != added.end()) {
            return fail(kErrorHeaderAlreadyExists);
        } else {
            // Existing entries of the same name are kept, so a header can appear more than once.
            added.push_back(h);
        }
    }
    return true;
}

}  // namespace

bool Request::addHeaders(std::u16string_view text, uint32_t flags) {
    std::vector<Header> lines;
    // Parsing touches no shared state, so it runs before the lock, and bad text is refused before
    // any header changes.
    if (!parseHeaderText(text, lines)) return false;
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    if (state_->sendCalled) return fail(kErrorIncorrectHandleState);
    return applyHeaders(state_->added, lines, flags);
}

namespace {

// Waits for a synchronous call's completion (caller holds the lock).
bool waitSync(Engine& engine, RequestState& st, std::unique_lock<std::mutex>& lock, uint32_t* value) {
    // The wait releases the lock, which the worker needs in order to finish the step. All requests
    // of the engine share this condition variable, so a wake may be meant for another one; the
    // predicate looks at this request's own flag and also covers a completion that came first.
    engine.syncCv.wait(lock, [&] { return st.syncDone; });
    // The worker leaves its error in the state, and it is recorded here because the last error
    // belongs to the calling thread.
    if (st.syncError != 0) return fail(st.syncError);
    if (value != nullptr) *value = st.syncValue;
    return true;
}

}  // namespace

bool Request::send(std::u16string_view headers, const void* body, uint32_t bodyLength, uint32_t totalLength) {
    (void)totalLength;
    std::vector<Header> lines;
    if (!headers.empty() && !parseHeaderText(headers, lines)) return false;
    std::unique_lock<std::mutex> lock(engine_->m);
    RequestState& st = *state_;
    if (st.closed) return fail(kErrorInvalidHandle);
    if (st.sendCalled) return fail(kErrorIncorrectHandleState);
    if (!applyHeaders(st.added, lines, kAddHeaderAdd)) return false;
    // The body is copied, so the caller may release its buffer as soon as an asynchronous send
    // returns.
    if (body != nullptr && bodyLength > 0) st.body.assign(static_cast<const char*>(body), bodyLength);
    st.sendCalled = true;
    st.op = Op::Send;
    // Must be cleared before the lock is released, or the wait below could end on an old
    // completion.
    st.syncDone = false;
    st.deadline = st.sendLimitMs > 0 ? monotonicMs() + st.sendLimitMs : -1;
    engine_->wakeLocked();
    // For an asynchronous session, true means only that the step was handed to the worker, not
    // that it succeeded.
    if (st.async) return true;
    return waitSync(*engine_, st, lock, nullptr);
}

namespace {

// Caller holds the engine's mutex. Enforces the order of calls: send first, one step at a time,
// and for query and read a response that is ready. The deadline starts anew with each step, so the
// receive limit applies per call and not to the whole body.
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
    // No response is demanded here, since this is the step that waits for it.
    if (!startOp(*engine_, *state_, Op::Receive, false)) return false;
    if (state_->async) return true;
    return waitSync(*engine_, *state_, lock, nullptr);
}

bool Request::queryDataAvailable(uint32_t* count) {
    std::unique_lock<std::mutex> lock(engine_->m);
    if (!startOp(*engine_, *state_, Op::Query, true)) return false;
    if (state_->async) return true;
    // The count is written only on this synchronous path; an asynchronous call leaves it
    // untouched.
    return waitSync(*engine_, *state_, lock, count);
}

bool Request::readData(void* buffer, uint32_t capacity, uint32_t* read) {
    std::unique_lock<std::mutex> lock(engine_->m);
    // A null buffer is accepted with zero capacity, as nothing can be written to it.
    if (buffer == nullptr && capacity > 0) return fail(kErrorInvalidParameter);
    if (!startOp(*engine_, *state_, Op::Read, true)) return false;
    // The worker has already been woken, but the mutex is still held, so it cannot see the read
    // under that lock before these fields are set. Body bytes may go straight into dst, so the
    // buffer must stay valid until the read completes.
    state_->dst = static_cast<char*>(buffer);
    state_->cap = capacity;
    state_->filled = 0;
    if (state_->async) return true;
    return waitSync(*engine_, *state_, lock, read);
}

namespace {

// Lengths are in bytes. "text/html" has 9 characters and needs 20 bytes with its terminator; a
// smaller or null buffer fails and reports 20, while success reports 18, without the terminator.
// Callers can thus ask for the size first and then repeat the call.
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
    // A header that is present but not numeric gets a different error from one that is missing.
    if (!headerNumber(text, value)) return fail(kErrorInvalidServerResponse);
    return true;
}

bool Request::queryFinalUrl(char16_t* buffer, uint32_t& lengthBytes) {
    std::lock_guard<std::mutex> lock(engine_->m);
    if (state_->closed) return fail(kErrorInvalidHandle);
    std::string url = state_->finalUrl;
    if (url.empty()) {
        std::string host = state_->host.find(':') != std::string::npos ? "[" + state_->host + "]" : state_->host;
        url = std::string(state_->secure ? "https://" : "http://") + host + ":" + std::to_string(state_->port) +
              state_->target;
    }
    return copyOut(utf8ToUtf16(url), buffer, lengthBytes);
}

}  // namespace platform::http
