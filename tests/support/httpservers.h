#pragma once
// HTTP peers for the network tests, both on loopback with a free port:
// - ScriptedHttpServer: our own small server whose handler decides, request by
//   request, what goes on the wire (any status and head, bodies cut after N
//   bytes, resets, stalls until released, slow drips, chunked bodies); it
//   records every request with its headers.
// - NginxServer: a real nginx serving a folder, with extra configuration text
//   for redirects, statuses and byte-range settings, and its access log.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testutil {

struct RecordedRequest {
    int index = 0;  // 0 for the first request the server received
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (any letter case); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// One request being answered; the handler writes the answer through it.
class HttpExchange {
public:
    HttpExchange(int fd, const RecordedRequest& request, std::atomic<bool>& stopping, std::mutex& mutex,
                 std::condition_variable& released, const int& releaseCount);
    const RecordedRequest& request() const { return request_; }

    // Raw bytes; false once the peer is gone or the server stops.
    bool send(const std::string& bytes);
    // "HTTP/1.1 <status> <reason>", the given header lines, and the empty line.
    bool sendHead(int status, const std::vector<std::string>& headers, const std::string& reason = "");
    // A whole answer with Content-Length.
    bool respond(int status, const std::string& body, std::vector<std::string> headers = {});
    // Sends bytes in pieces with a real pause between them.
    bool drip(const std::string& bytes, size_t piece, int pauseMs);
    // Waits until the test calls release() (or the server stops).
    void stall();
    // Ends the connection with a reset instead of an orderly close.
    void reset();
    // Closes the connection after this answer (else it is kept alive).
    void close() { closeAfter_ = true; }
    bool closing() const { return closeAfter_; }
    bool resetting() const { return reset_; }

private:
    int fd_;
    const RecordedRequest& request_;
    std::atomic<bool>& stopping_;
    std::mutex& mutex_;
    std::condition_variable& released_;
    const int& releaseCount_;
    bool closeAfter_ = false;
    bool reset_ = false;
};

class ScriptedHttpServer {
public:
    using Handler = std::function<void(HttpExchange&)>;
    // ipv6 binds [::1], else 127.0.0.1.
    explicit ScriptedHttpServer(Handler handler, bool ipv6 = false);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:P" or "http://[::1]:P"
    std::string url(const std::string& path) const { return base() + path; }

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // Waits (real time, up to 10 s) until at least n requests arrived.
    bool waitForRequests(size_t n) const;
    // Wakes every stalled handler.
    void release();

private:
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    bool ipv6_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int releaseCount_ = 0;
    std::vector<RecordedRequest> requests_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

class NginxServer {
public:
    // Serves root; serverConfig is added inside the server block (locations).
    explicit NginxServer(const std::string& root, const std::string& serverConfig = "");
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // Access log lines: "<method> <uri> range=<Range> status=<status> canary=<X-Canary>".
    std::vector<std::string> accessLog() const;

private:
    std::string prefix_;
    uint16_t port_ = 0;
    int pid_ = -1;
};

// Starts the program argv[0] (a full path) with standard input and output on
// /dev/null; the child's pid, or -1.
int spawnQuiet(const std::vector<std::string>& argv);
// Ends a child started so: SIGTERM, and SIGKILL when it has not ended within
// 2 s (a signal that comes just before a server starts its wait for events can
// be lost, as with nginx without its master process). Sets pid to -1.
void stopChild(int& pid);
// A loopback port that was free a moment ago, and whether something listens on one.
uint16_t freePort();
bool canConnect(uint16_t port);

// A loopback port that refuses connections while the object lives: it is bound
// but not listening, so no server of another test running at the same time can
// take it (as it may take a port that freePort() found free).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Whether nginx can be started here (it is a test dependency).
bool nginxAvailable();

// A file of n pseudo-random bytes (fixed seed), made once per build tree.
std::string randomFile(const std::string& name, size_t n);

}  // namespace testutil
