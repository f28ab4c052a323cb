#pragma once
// The HTTP request layer: sessions, connections and requests with the steps of
// the Windows HTTP stack that the media sources are written against (open a
// session, connect, open a request, add headers, send, receive the response,
// ask how many bytes are ready, read, query headers, final address, close, a
// thread-local last error), implemented over libcurl. libcurl is loaded with
// the first session (or globalInit); when it cannot be, Session::open fails
// with kErrorModuleNotFound. Its pieces live in platform/http/.
//
// Every session has one worker thread that owns a curl multi handle. It moves a
// transfer only while the request's buffer has room, so unread data holds the
// server back; completions and status callbacks arrive on that worker, never
// inline in a call, with the handle-closing notice last and exactly once.
// Closing a request from any thread cancels its pending operation (12017) at
// once and never waits for the network. Synchronous sessions use the same
// worker: their calls block until the worker has completed them, so to the
// caller they behave as calls driven on its own thread.
//
// What Linux and libcurl cannot give exactly:
// - resolving and connecting share one timer (resolve + connect milliseconds),
//   since libcurl resolves inside its connect phase;
// - the send step completes when the connection is ready and the request is
//   about to be written (libcurl reports nothing later than that before the
//   answer), so a failure while the request itself is written shows at the
//   receive step;
// - closing a request while a host name is being resolved may let the worker
//   wait for the resolver before it reports the closing (loopback and address
//   literals never resolve).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Error numbers of the Windows HTTP stack, reported at the step where they occur.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
// No session opens when libcurl cannot be loaded (the code of a missing module).
inline constexpr uint32_t kErrorModuleNotFound = 126;
inline constexpr uint32_t kErrorTimeout = 12002;
inline constexpr uint32_t kErrorInternal = 12004;
inline constexpr uint32_t kErrorInvalidUrl = 12005;
inline constexpr uint32_t kErrorUnrecognizedScheme = 12006;
inline constexpr uint32_t kErrorNameNotResolved = 12007;
inline constexpr uint32_t kErrorOperationCancelled = 12017;
inline constexpr uint32_t kErrorIncorrectHandleState = 12019;
inline constexpr uint32_t kErrorCannotConnect = 12029;
inline constexpr uint32_t kErrorConnectionError = 12030;
inline constexpr uint32_t kErrorHeaderNotFound = 12150;
inline constexpr uint32_t kErrorInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorInvalidHeader = 12153;
inline constexpr uint32_t kErrorRedirectFailed = 12156;
inline constexpr uint32_t kErrorSecureFailure = 12175;
inline constexpr uint32_t kErrorHeaderSizeOverflow = 12182;

// The calling thread's last error (set by every failing call of this layer).
uint32_t lastError();
// Initialises the stack once per process (every session does it too). An
// object that holds sessions until the process ends calls it while it is being
// constructed, so it is destroyed before the stack's own clean-up at exit runs.
void globalInit();
void setLastError(uint32_t error);

// Status values of the asynchronous callback, numerically the stack's own, so
// the callers' notification masks mean what they say.
inline constexpr uint32_t kStatusHandleCreated = 0x00000400;
inline constexpr uint32_t kStatusHandleClosing = 0x00000800;
inline constexpr uint32_t kStatusHeadersAvailable = 0x00020000;
inline constexpr uint32_t kStatusDataAvailable = 0x00040000;
inline constexpr uint32_t kStatusReadComplete = 0x00080000;
inline constexpr uint32_t kStatusRequestError = 0x00200000;
inline constexpr uint32_t kStatusSendRequestComplete = 0x00400000;

// Which call a request error belongs to.
inline constexpr uint32_t kApiReceiveResponse = 1;
inline constexpr uint32_t kApiQueryDataAvailable = 2;
inline constexpr uint32_t kApiReadData = 3;
inline constexpr uint32_t kApiSendRequest = 5;

// Status information of kStatusRequestError.
struct AsyncResult {
    uint32_t apiId = 0;
    uint32_t error = 0;
};

// The asynchronous status callback. info points to: a uint32 byte count for
// kStatusDataAvailable; the caller's buffer for kStatusReadComplete (infoLength
// is the number of bytes read); an AsyncResult for kStatusRequestError.
using StatusCallback = void (*)(void* context, uint32_t status, const void* info, uint32_t infoLength);

// Flags of Request::addHeaders (the stack's values).
inline constexpr uint32_t kAddHeaderAddIfNew = 0x10000000;
inline constexpr uint32_t kAddHeaderAdd = 0x20000000;
inline constexpr uint32_t kAddHeaderReplace = 0x80000000;

enum class RedirectPolicy {
    Never,                 // every 3xx answer goes to the caller
    DisallowHttpsToHttp,   // the default: follow at most 10, never from https to http
};

// Header queries. Header text widens byte for byte (Latin-1), so a round trip
// through UTF-16 keeps every byte the server sent.
enum class HeaderQuery {
    StatusCode,
    StatusText,
    Version,
    Location,
    ContentLength,
    ContentType,
    LastModified,
    Date,
    RawHeadersCrlf,
    Custom,  // the header named by the caller, first of that name, any letter case
};

// One header line, name and value as sent (the value without surrounding blanks).
struct Header {
    std::string name;
    std::string value;
};

// A response head as the layer reads it from the server, line by line.
struct ResponseHead {
    int status = 0;
    std::string version;
    std::string reason;
    std::string raw;  // the head as received, lines ended by CR LF
    std::vector<Header> headers;
    bool chunked = false;
};

enum class HeadLine { Status, Field, End, Invalid };
// A line that starts a head: "HTTP/..." or a SHOUTcast "ICY ...".
bool isStatusLine(std::string_view line);
// Reads one line of a head (line end removed): a status line starts the head
// anew; Invalid for a status line without a three-digit code, or any line
// before a status line; End for the blank line.
HeadLine readHeadLine(ResponseHead& head, std::string_view line);
// What a header query answers from a head; false when the head lacks it.
bool headText(const ResponseHead& head, HeaderQuery level, std::u16string_view name, std::string& out);
// A header value as a decimal number of at most 32 bits, blanks around it allowed.
bool headerNumber(std::string_view text, uint32_t& value);

// An address split into its parts (no percent-decoding).
struct UrlParts {
    bool secure = false;       // scheme https
    std::u16string scheme;     // as written
    std::u16string host;       // without the brackets of an IPv6 literal
    uint16_t port = 0;         // explicit, else 80 or 443
    std::u16string path;       // from the first "/" up to "?" or "#"
    std::u16string extra;      // "?" or "#" and everything after it
};
// Largest part lengths, in UTF-16 units; a longer part fails the split with 122.
struct UrlLimits {
    size_t host = 255;
    size_t path = 2047;
    size_t extra = 2047;
};
// Splits an http(s) address. Fails with 12006 for another scheme and 12005 for
// an address without "//", with an unusable port or an empty host.
bool crackUrl(std::u16string_view url, const UrlLimits& limits, UrlParts& out);

class Engine;
struct RequestState;

class Session {
public:
    // A session with its user agent; async chooses callbacks over blocking calls.
    static std::unique_ptr<Session> open(std::u16string_view agent, bool async);
    ~Session();  // cancels every request still open and joins the worker
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Milliseconds; 0 or less means no limit. Applies to requests opened later.
    bool setTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs);

    const std::shared_ptr<Engine>& engine() const { return engine_; }
    explicit Session(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

private:
    std::shared_ptr<Engine> engine_;
};

class Connection {
public:
    static std::unique_ptr<Connection> connect(Session& session, std::u16string_view host, uint16_t port);
    const std::u16string& host() const { return host_; }
    uint16_t port() const { return port_; }
    const std::shared_ptr<Engine>& engine() const { return engine_; }
    Connection(std::shared_ptr<Engine> engine, std::u16string host, uint16_t port)
        : engine_(std::move(engine)), host_(std::move(host)), port_(port) {}

private:
    std::shared_ptr<Engine> engine_;
    std::u16string host_;
    uint16_t port_;
};

class Request {
public:
    // verb such as "GET"; objectPath the path and query ("/" when empty).
    static std::unique_ptr<Request> open(Connection& connection, std::u16string_view verb,
                                         std::u16string_view objectPath, bool secure);
    ~Request();  // closes: a pending operation ends with 12017, then the closing notice
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool setContext(void* context);
    bool setStatusCallback(StatusCallback callback, uint32_t mask);
    bool setRedirectPolicy(RedirectPolicy policy);
    // Header lines "Name: value" separated by CR LF; length -1 reads to a zero.
    bool addHeaders(std::u16string_view text, uint32_t flags);

    // The asynchronous calls return true when the operation started; its end
    // arrives through the callback. In a synchronous session they block.
    bool send(std::u16string_view headers, const void* body, uint32_t bodyLength, uint32_t totalLength);
    bool receiveResponse();
    bool queryDataAvailable(uint32_t* count);  // count filled in synchronous sessions
    bool readData(void* buffer, uint32_t capacity, uint32_t* read);

    // The stack's byte-length contract: lengthBytes holds the buffer size in
    // bytes; on success the bytes written without the terminating zero; when the
    // buffer is too small (or null) 122 and the bytes needed with the zero.
    bool queryHeaders(HeaderQuery level, std::u16string_view name, char16_t* buffer, uint32_t& lengthBytes);
    bool queryNumber(HeaderQuery level, std::u16string_view name, uint32_t& value);
    // The address the request ended at (after the layer's own redirects).
    bool queryFinalUrl(char16_t* buffer, uint32_t& lengthBytes);

    Request(std::shared_ptr<Engine> engine, std::shared_ptr<RequestState> state)
        : engine_(std::move(engine)), state_(std::move(state)) {}

private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<RequestState> state_;
};

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as 100-ns ticks since
// 1601-01-01; 0 when unreadable.
uint64_t httpDateToFileTime(std::u16string_view text);

namespace testing {
// Delays every handle-closing notice by that many real milliseconds.
void setHandleClosingDelayMs(int ms);
}  // namespace testing

}  // namespace platform::http
