#include "net/http/asynchttp.h"

#include <algorithm>
#include <chrono>

#include "core/text.h"
#include "platform/immortal.h"
#include "net/http/httprequest.h"
#include "net/pluginmedia.h"

namespace net {

namespace h = platform::http;

namespace {

// Every completion, the request error and the handle notices.
constexpr uint32_t kNotificationMask = 0x097E0C00;

// Every request that is open, so that all can be ended at once.
struct OpenRequests {
    std::mutex mutex;
    bool refusing = false;
    std::vector<std::weak_ptr<AsyncHttp>> requests;
};
OpenRequests& openRequests() { return immortal<OpenRequests>(); }

// Adds the request unless requests are refused; drops entries that ended.
bool enlist(const std::shared_ptr<AsyncHttp>& request) {
    OpenRequests& all = openRequests();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (all.refusing) return false;
    std::erase_if(all.requests, [](const std::weak_ptr<AsyncHttp>& r) { return r.expired(); });
    all.requests.push_back(request);
    return true;
}

}  // namespace

AsyncHttp::AsyncHttp(Token, std::unique_ptr<h::Request> handle) : handle_(std::move(handle)) {}

AsyncHttp::~AsyncHttp() {
    close();
    if (callbackInstalled_) {
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateChanged_.wait(lock, [&] { return handleClosed_; });
    }
}

std::shared_ptr<AsyncHttp> AsyncHttp::open(h::Connection& connect, std::u16string_view verb,
                                           std::u16string_view objectPath, bool secure) {
    std::unique_ptr<h::Request> handle = h::Request::open(connect, verb, objectPath, secure);
    if (!handle) return nullptr;
    auto self = std::make_shared<AsyncHttp>(Token{}, std::move(handle));
    if (self->handle_->setContext(self.get()))
        self->callbackInstalled_ = self->handle_->setStatusCallback(&AsyncHttp::onStatus, kNotificationMask);
    if (!enlist(self)) {
        h::setLastError(h::kErrorOperationCancelled);
        return nullptr;
    }
    return self;
}

void cancelAllHttpRequests() {
    std::vector<std::shared_ptr<AsyncHttp>> open;
    {
        OpenRequests& all = openRequests();
        std::lock_guard<std::mutex> lock(all.mutex);
        all.refusing = true;
        for (const std::weak_ptr<AsyncHttp>& r : all.requests)
            if (std::shared_ptr<AsyncHttp> request = r.lock()) open.push_back(std::move(request));
        all.requests.clear();
    }
    for (const std::shared_ptr<AsyncHttp>& request : open) request->close();
}

void allowHttpRequests() {
    OpenRequests& all = openRequests();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.refusing = false;
}

template <class Call>
bool AsyncHttp::blockingCall(uint32_t awaited, Call call, uint32_t* out) {
    {
        std::lock_guard<std::mutex> request(requestMutex_);
        if (!handle_ || !callbackInstalled_) {
            h::setLastError(h::kErrorOperationCancelled);
            return false;
        }
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            awaited_ = awaited;
            done_ = false;
            completed_.store(false, std::memory_order_relaxed);
            error_ = 0;
            result_ = 0;
        }
        if (!call(*handle_)) return false;
    }
    awaitCompletion();
    std::unique_lock<std::mutex> state(stateMutex_);
    stateChanged_.wait(state, [&] { return done_; });
    if (error_ != 0) {
        h::setLastError(error_);
        return false;
    }
    if (out != nullptr) *out = result_;
    return true;
}

bool AsyncHttp::send(std::u16string_view headers, const void* data, uint32_t length, uint32_t totalLength) {
    return blockingCall(
        h::kStatusSendRequestComplete,
        [&](h::Request& r) { return r.send(headers, data, length, totalLength); }, nullptr);
}

bool AsyncHttp::receiveResponse() {
    return blockingCall(h::kStatusHeadersAvailable, [](h::Request& r) { return r.receiveResponse(); }, nullptr);
}

bool AsyncHttp::queryDataAvailable(uint32_t* count) {
    return blockingCall(
        h::kStatusDataAvailable, [](h::Request& r) { return r.queryDataAvailable(nullptr); }, count);
}

bool AsyncHttp::readData(void* destination, uint32_t capacity, uint32_t* read) {
    return blockingCall(
        h::kStatusReadComplete, [&](h::Request& r) { return r.readData(destination, capacity, nullptr); }, read);
}

bool AsyncHttp::addHeaders(std::u16string_view text, uint32_t flags) {
    std::lock_guard<std::mutex> request(requestMutex_);
    if (!handle_) {
        h::setLastError(h::kErrorOperationCancelled);
        return false;
    }
    return handle_->addHeaders(text, flags);
}

bool AsyncHttp::applyPluginHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    {
        std::lock_guard<std::mutex> request(requestMutex_);
        if (!handle_) {
            h::setLastError(h::kErrorOperationCancelled);
            return false;
        }
        if (!handle_->setRedirectPolicy(h::RedirectPolicy::Never)) return false;
    }
    for (const auto& [name, value] : headers) {
        if (!addHeaders(utf8ToWide(name + ": " + value), h::kAddHeaderReplace | h::kAddHeaderAdd)) return false;
    }
    return true;
}

bool AsyncHttp::queryHeaders(h::HeaderQuery level, std::u16string_view name, char16_t* buffer,
                             uint32_t& lengthBytes) {
    std::lock_guard<std::mutex> request(requestMutex_);
    if (!handle_) {
        h::setLastError(h::kErrorOperationCancelled);
        return false;
    }
    return handle_->queryHeaders(level, name, buffer, lengthBytes);
}

bool AsyncHttp::queryNumber(h::HeaderQuery level, std::u16string_view name, uint32_t& value) {
    std::lock_guard<std::mutex> request(requestMutex_);
    if (!handle_) {
        h::setLastError(h::kErrorOperationCancelled);
        return false;
    }
    return handle_->queryNumber(level, name, value);
}

bool AsyncHttp::queryHeaderText(h::HeaderQuery level, std::u16string_view name, std::u16string& out) {
    // Room for 2047 characters and the terminating zero: long signed redirect
    // addresses must still fit.
    char16_t buffer[2048] = {};
    uint32_t length = sizeof buffer;  // the whole buffer, the zero's place included
    std::lock_guard<std::mutex> request(requestMutex_);
    if (!handle_) {
        h::setLastError(h::kErrorOperationCancelled);
        return false;
    }
    if (!handle_->queryHeaders(level, name, buffer, length)) return false;
    out.assign(buffer);
    return true;
}

bool AsyncHttp::setRedirectPolicy(h::RedirectPolicy policy) {
    std::lock_guard<std::mutex> request(requestMutex_);
    if (!handle_) {
        h::setLastError(h::kErrorOperationCancelled);
        return false;
    }
    return handle_->setRedirectPolicy(policy);
}

bool AsyncHttp::queryFinalUrl(std::u16string& out) {
    std::lock_guard<std::mutex> request(requestMutex_);
    if (!handle_) {
        h::setLastError(h::kErrorOperationCancelled);
        return false;
    }
    uint32_t length = 0;
    handle_->queryFinalUrl(nullptr, length);
    if (length < 2 || length > 16384) return false;
    std::u16string buffer(length / 2, u'\0');
    if (!handle_->queryFinalUrl(buffer.data(), length)) return false;
    buffer.resize(length / 2);
    if (const size_t zero = buffer.find(u'\0'); zero != std::u16string::npos) buffer.resize(zero);
    out = buffer;
    return true;
}

namespace {

// How long the caller spins before it sleeps, per thread, in real time (the
// CPU it burns, not a time-out: a fake clock does not apply). The most while
// completions keep coming within it, doubled after one that did; after one
// that did not, grown to cover it when it still came within the most, else
// halved (down to the least). A thread that reads a quick server keeps
// spinning, even after a few late completions; one that waits on a slow one
// soon hardly spins at all.
using SpinClock = std::chrono::steady_clock;
constexpr SpinClock::duration kMostSpin = std::chrono::microseconds(300);
constexpr SpinClock::duration kLeastSpin = std::chrono::microseconds(10);
thread_local SpinClock::duration t_spin = kMostSpin;

}  // namespace

void AsyncHttp::awaitCompletion() {
    // Most completions on a quick network come within microseconds (the bytes
    // are buffered, or the server is near); a spin catches them without the
    // wake-up of a sleeping thread, which on a busy machine costs tens of
    // microseconds, several times per request.
    const SpinClock::time_point start = SpinClock::now();
    const SpinClock::time_point end = start + t_spin;
    for (unsigned i = 1; !completed_.load(std::memory_order_acquire); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 8 == 0 && SpinClock::now() >= end) break;
    }
    if (completed_.load(std::memory_order_acquire)) {
        t_spin = std::min(kMostSpin, 2 * t_spin);
        return;
    }
    {
        std::unique_lock<std::mutex> state(stateMutex_);
        stateChanged_.wait(state, [&] { return done_; });
    }
    const SpinClock::duration took = SpinClock::now() - start;
    t_spin = took <= kMostSpin ? std::min(kMostSpin, std::max(2 * t_spin, took + took / 2))
                               : std::max(kLeastSpin, t_spin / 2);
}

void AsyncHttp::close() {
    std::lock_guard<std::mutex> request(requestMutex_);
    handle_.reset();
}

void AsyncHttp::onStatus(void* context, uint32_t status, const void* info, uint32_t length) {
    if (context == nullptr) return;
    auto* self = static_cast<AsyncHttp*>(context);
    std::unique_lock<std::mutex> state(self->stateMutex_);
    if (status == h::kStatusHandleClosing) {
        // The destructor may free the object as soon as it sees this notice, so
        // the signal goes out while the lock still holds it off.
        self->done_ = true;
        self->completed_.store(true, std::memory_order_release);
        self->handleClosed_ = true;
        self->error_ = h::kErrorOperationCancelled;
        self->stateChanged_.notify_all();
        return;
    }
    if (status == h::kStatusRequestError) {
        self->error_ = static_cast<const h::AsyncResult*>(info)->error;
        self->done_ = true;
    } else if (status == self->awaited_) {
        self->result_ = status == h::kStatusDataAvailable ? *static_cast<const uint32_t*>(info) : length;
        self->done_ = true;
    } else {
        return;
    }
    self->completed_.store(true, std::memory_order_release);
    // The closing notice comes later from the same worker, so the object outlives
    // this signal; sent after the lock, the woken caller does not block on it.
    state.unlock();
    self->stateChanged_.notify_all();
}

void RequestSlot::set(std::shared_ptr<AsyncHttp> request) {
    std::shared_ptr<AsyncHttp> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(request_, std::move(request));
}

std::shared_ptr<AsyncHttp> RequestSlot::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

void RequestSlot::cancel() {
    std::shared_ptr<AsyncHttp> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken = std::move(request_);
        request_.reset();
    }
    if (taken) taken->close();
}

void RequestSlot::cancelIfCurrent(const std::shared_ptr<AsyncHttp>& request) {
    std::shared_ptr<AsyncHttp> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!request || request_ != request) return;
        taken = std::move(request_);
        request_.reset();
    }
    taken->close();
}

HttpConnection::~HttpConnection() {
    currentRequest.cancel();
    connect.reset();
    session.reset();
}

bool HttpConnection::setUrl(const std::string& newUrl) {
    h::UrlParts parts;
    if (!h::crackUrl(utf8ToWide(newUrl), h::UrlLimits{255, 2047, 2047}, parts) || parts.host.empty()) return false;
    if (!session) return false;
    connect.reset();
    connect = h::Connection::connect(*session, parts.host, parts.port);
    host = parts.host;
    port = parts.port;
    objectPath = parts.path;
    objectPath.append(parts.extra);
    if (objectPath.empty()) objectPath.assign(1, u'/');
    secure = parts.secure;
    url = newUrl;
    if (origin_.empty()) origin_ = originOfUrl(newUrl);
    return connect != nullptr;
}

std::string originOfUrl(const std::string& url) {
    h::UrlParts parts;
    if (!h::crackUrl(utf8ToWide(url), h::UrlLimits{1 << 20, 1 << 20, 1 << 20}, parts)) return {};
    return asciiLowerCopy(std::string(parts.secure ? "https" : "http") + "://" + wideToUtf8(parts.host) + ":" +
                          std::to_string(parts.port));
}

bool isCredentialHeader(const std::string& name) {
    return equalsNoCase(name, "Authorization") || equalsNoCase(name, "Cookie") ||
           equalsNoCase(name, "Proxy-Authorization");
}

}  // namespace net
