#pragma once
// One asynchronous HTTP request behind blocking calls, the slot that holds a
// connection's request in flight, and the connection of a byte source.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace net {

struct PluginMedia;

// Each blocking call issues the layer's asynchronous call and waits until the
// status callback reports its completion, an error, or the closing of the
// handle. Always held by shared pointers (created by open).
class AsyncHttp {
public:
    struct Token {};  // only open() constructs
    AsyncHttp(Token, std::unique_ptr<platform::http::Request> handle);
    ~AsyncHttp();  // closes, then waits for the closing notice
    AsyncHttp(const AsyncHttp&) = delete;
    AsyncHttp& operator=(const AsyncHttp&) = delete;

    // Empty when the request cannot be opened (the layer's error stays the last error).
    static std::shared_ptr<AsyncHttp> open(platform::http::Connection& connect, std::u16string_view verb,
                                           std::u16string_view objectPath, bool secure);

    bool send(std::u16string_view headers, const void* data, uint32_t length, uint32_t totalLength);
    bool receiveResponse();
    bool queryDataAvailable(uint32_t* count);
    bool readData(void* destination, uint32_t capacity, uint32_t* read);
    bool addHeaders(std::u16string_view text, uint32_t flags);
    // Switches the layer's redirects off, then adds "name: value" for each pair.
    bool applyPluginHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
    bool queryHeaders(platform::http::HeaderQuery level, std::u16string_view name, char16_t* buffer,
                      uint32_t& lengthBytes);
    bool queryNumber(platform::http::HeaderQuery level, std::u16string_view name, uint32_t& value);
    // The header's text; false (output unchanged) when absent or longer than 2047 characters.
    bool queryHeaderText(platform::http::HeaderQuery level, std::u16string_view name, std::u16string& out);
    bool setRedirectPolicy(platform::http::RedirectPolicy policy);
    bool queryFinalUrl(std::u16string& out);
    void close();

    static void onStatus(void* context, uint32_t status, const void* info, uint32_t length);

private:
    template <class Call>
    bool blockingCall(uint32_t awaited, Call call, uint32_t* out);
    // Waits for the completion: spins a while in case it is about to come,
    // then sleeps on the condition variable.
    void awaitCompletion();

    std::mutex requestMutex_;
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::unique_ptr<platform::http::Request> handle_;
    uint32_t awaited_ = 0;
    uint32_t error_ = 0;
    uint32_t result_ = 0;
    bool done_ = false;
    std::atomic<bool> completed_{false};  // done_, readable without the lock
    bool handleClosed_ = false;
    bool callbackInstalled_ = false;
};

// Ends every request of this process that is open (each as a close from
// another thread: a pending operation ends with 12017 at once) and makes every
// later open fail with 12017, until allowHttpRequests. Any thread.
void cancelAllHttpRequests();
void allowHttpRequests();

// The request a connection has in flight; any thread may cancel it.
class RequestSlot {
public:
    void set(std::shared_ptr<AsyncHttp> request);
    std::shared_ptr<AsyncHttp> current();
    void cancel();
    // Cancels the request only while it is still the one in flight, so that a
    // cancel meant for an older request never hits the next one.
    void cancelIfCurrent(const std::shared_ptr<AsyncHttp>& request);

private:
    std::mutex mutex_;
    std::shared_ptr<AsyncHttp> request_;
};

struct HttpResponseInfo;

// The session and connection for one URL of a byte source, the plugin medium
// whose headers go with it, and the request in flight.
class HttpConnection {
public:
    HttpConnection() = default;
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool setUrl(const std::string& url);
    HttpResponseInfo request(int64_t offset, const std::atomic<bool>* stop);
    HttpResponseInfo sendWithRedirects(int64_t offset, const std::atomic<bool>* stop);

    std::unique_ptr<platform::http::Session> session;
    std::unique_ptr<platform::http::Connection> connect;
    std::u16string objectPath;
    std::u16string host;
    uint16_t port = 0;
    std::string url;
    std::shared_ptr<PluginMedia> media;
    bool secure = false;
    RequestSlot currentRequest;

private:
    // Scheme, host and port of the first URL: credential headers of the medium
    // are sent only there.
    std::string origin_;
};

// "scheme://host:port" of the address, lower-cased; empty when unreadable.
std::string originOfUrl(const std::string& url);
// Whether a header carries credentials (never sent to another origin).
bool isCredentialHeader(const std::string& name);

}  // namespace net
