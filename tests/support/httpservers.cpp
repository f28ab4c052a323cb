/*
 * Runs HTTP servers on loopback ports for tests: a scripted one inside the test process and a real
 * nginx as a child. The scripted server has an accept thread and one thread per connection, which
 * reads a request, records it under the shared mutex and hands the handler an exchange that writes
 * straight to the socket. One condition variable announces new requests, frees stalled handlers
 * and wakes waiters at shutdown, so each waiter checks its own condition. Waits for a request head
 * or for room to send are 100 ms polls, so that the stop flag is noticed.
 */
#include "httpservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "testutil.h"

namespace testutil {
namespace {

// Changes ASCII letters only, whatever the locale: 'A' is 65 and 65 + 32 is 'a'.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool sameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Also drops a trailing '\r', because readRequest splits the head at '\n' and leaves the other
// half of each line end on the value.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

const char* reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Reads one request head (and a Content-Length body); false at end or error.
bool readRequest(int fd, std::string& pending, RecordedRequest& out, const std::atomic<bool>& stopping) {
    // The caller keeps pending between calls: one recv may bring the end of this request together
    // with the start of the next, and those extra bytes must not be lost.
    char buf[16384];
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        // Gives up on a head that passes 1 MiB without its blank line.
        if (pending.size() > 1 << 20 || stopping.load()) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r < 0) return false;
        if (r == 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    std::istringstream head(pending.substr(0, headEnd));
    // The 4 is the length of the blank-line mark "\r\n\r\n". What stays in pending is the body or
    // the next request.
    pending.erase(0, headEnd + 4);
    std::string line;
    if (!std::getline(head, line)) return false;
    std::istringstream first(line);
    first >> out.method >> out.target;
    while (std::getline(head, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    const std::string length = out.header("Content-Length");
    if (!length.empty()) {
        const size_t n = std::stoul(length);
        // This recv has no poll before it; at shutdown it ends because the server's destructor
        // shuts the client sockets down, which makes it return.
        while (pending.size() < n) {
            const ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) return false;
            pending.append(buf, static_cast<size_t>(r));
        }
        out.body = pending.substr(0, n);
        pending.erase(0, n);
    }
    return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    // With repeated headers the first one wins. An absent header and an empty one both give "", so
    // hasHeader is needed to tell them apart.
    for (const auto& [n, v] : headers)
        if (sameNoCase(n, name)) return v;
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (sameNoCase(h.first, name)) return true;
    return false;
}

// The exchange borrows the server's stop flag, mutex, condition variable and release counter as
// well as the request, so it must not be kept after the handler returns.
HttpExchange::HttpExchange(int fd, const RecordedRequest& request, std::atomic<bool>& stopping, std::mutex& mutex,
                           std::condition_variable& released, const int& releaseCount)
    : fd_(fd), request_(request), stopping_(stopping), mutex_(mutex), released_(released),
      releaseCount_(releaseCount) {}

// Loops because a socket may take only part of the bytes. MSG_NOSIGNAL turns a client that has
// gone away into a false answer; without it SIGPIPE could end the whole test process.
bool HttpExchange::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (stopping_.load()) return false;
        pollfd p{fd_, POLLOUT, 0};
        const int r = poll(&p, 1, 100);
        if (r < 0) return false;
        if (r == 0) continue;
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Adds no headers of its own, so a handler that uses it directly must supply Content-Length or
// close the connection to mark the end of the body.
bool HttpExchange::sendHead(int status, const std::vector<std::string>& headers, const std::string& reason) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? reasonFor(status) : reason) +
                       "\r\n";
    for (const std::string& h : headers) head += h + "\r\n";
    head += "\r\n";
    return send(head);
}

bool HttpExchange::respond(int status, const std::string& body, std::vector<std::string> headers) {
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    return sendHead(status, headers) && send(body);
}

// The piece size must be above zero, since the loop advances by it. Ten bytes with a piece of 4 go
// out as 4, 4 and 2, with a pause after each, the last included.
bool HttpExchange::drip(const std::string& bytes, size_t piece, int pauseMs) {
    for (size_t i = 0; i < bytes.size(); i += piece) {
        if (!send(bytes.substr(i, piece))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

// Waits for a release that comes after the stall began, by comparing the counter with its value on
// entry; earlier releases do not count, and one release frees all handlers stalled at that moment.
// The wait gives up the mutex, so other connections can go on recording requests.
void HttpExchange::stall() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int start = releaseCount_;
    released_.wait(lock, [&] { return stopping_.load() || releaseCount_ != start; });
}

// Only prepares the reset: a linger time of zero makes the later close send RST instead of FIN.
// The close itself happens in serve once the handler has returned.
void HttpExchange::reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeAfter_ = true;
    reset_ = true;
}

// The socket is already listening when the constructor returns, so a client may connect at once,
// even before the accept thread first runs.
ScriptedHttpServer::ScriptedHttpServer(Handler handler, bool ipv6) : handler_(std::move(handler)), ipv6_(ipv6) {
    listenFd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname below reads back
    // which.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listenFd_, 64) != 0)
        throw std::runtime_error("bind");
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // The flag goes up before the mutex is taken; acceptLoop relies on that order when it checks
    // the flag again under the lock.
    stopping_.store(true);
    {
        // The block frees the mutex before the joins, because each serve thread needs it to
        // finish. Shutting the sockets down wakes threads blocked in recv.
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
        for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // Joined first, since the accept thread is the one that appends to threads_; after this the
    // list no longer changes.
    acceptThread_.join();
    for (std::thread& t : threads_) t.join();
    ::close(listenFd_);
}

std::string ScriptedHttpServer::base() const {
    return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t ScriptedHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// Counts the requests since the server started, not since the call, and answers false if there are
// still fewer than n after 10 s.
bool ScriptedHttpServer::waitForRequests(size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

void ScriptedHttpServer::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releaseCount_;
    changed_.notify_all();
}

void ScriptedHttpServer::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Closes a race with the destructor: a connection is either listed in clients_ before the
        // destructor walks that list, or it sees the flag here and is dropped. Otherwise its
        // thread could stay blocked and hang the join.
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        clients_.push_back(fd);
        // Finished threads stay in the list until the destructor joins them.
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedHttpServer::serve(int fd) {
    std::string pending;
    bool reset = false;
    while (!stopping_.load()) {
        RecordedRequest req;
        if (!readRequest(fd, pending, req, stopping_)) break;
        {
            // Recorded before the handler runs, so waitForRequests can return while the handler is
            // still stalling or sending. The index is the request's position in arrival order over
            // all connections.
            std::lock_guard<std::mutex> lock(mutex_);
            req.index = static_cast<int>(requests_.size());
            requests_.push_back(req);
            changed_.notify_all();
        }
        HttpExchange ex(fd, req, stopping_, mutex_, changed_, releaseCount_);
        handler_(ex);
        if (ex.resetting()) reset = true;
        // Connections are kept alive by default; the handler or the client's "Connection: close"
        // ends them.
        if (ex.closing() || sameNoCase(req.header("Connection"), "close")) break;
    }
    // Held over both the close and the erase: otherwise the destructor could shut down a
    // descriptor number that the system had already given to something else.
    std::lock_guard<std::mutex> lock(mutex_);
    // A reset skips the orderly FIN, so that the client sees only the RST.
    if (!reset) ::shutdown(fd, SHUT_WR);
    ::close(fd);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
}

// ---------------------------------------------------------------------------

int spawnQuiet(const std::vector<std::string>& argv) {
    // The argument array is built before the fork, so the child of this threaded process allocates
    // nothing before exec. execv does not search PATH, so the first argument must be a path. A
    // failed exec shows up as exit status 127, not as an error here.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stopChild(int& pid) {
    // Besides skipping a child already stopped, this keeps kill from getting 0 or -1, which would
    // signal a whole group of processes.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls for up to 2 s so the child can end on SIGTERM, then kills it. Either way it is reaped,
    // leaving no zombie.
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
}

// The port is given up again before returning, so another process may take it first; NginxServer
// therefore checks who answers and retries.
uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool canConnect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Binds a port but never listens on it, so connections to it are refused, and holds it until
// destruction so that no other server moves in.
ClosedPort::ClosedPort() {
    // Without SO_REUSEADDR: a server that sets it may not bind the port either.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("bind");
    port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

namespace {

const char* nginxBinary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// The address our nginx answers with its prefix folder, which no other server knows.
constexpr const char* kNginxCheck = "/.zorv-nginx-check";

// Whether a GET of path on the loopback port is answered with a body holding
// token (within 2 s of real time).
bool answersWith(uint16_t port, const std::string& path, const std::string& token) {
    // The request is HTTP/1.0 without keep-alive, so the server closes after answering and recv
    // returns 0, which ends the loop before the 2 s limit.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char buf[4096];
        while (answer.size() < 65536 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // Searched only after reading ends, as the token may be split between two reads. A failed
    // connection leaves the answer empty.
    return answer.find(token) != std::string::npos;
}

}  // namespace

bool nginxAvailable() { return nginxBinary() != nullptr; }

// Returns without starting anything when there is no nginx binary or no folder can be made.
NginxServer::NginxServer(const std::string& root, const std::string& serverConfig) {
    const char* bin = nginxBinary();
    if (bin == nullptr) return;
    const std::string base = std::string(ZORV_BINARY_DIR) + "/test-tmp";
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/nginx-XXXXXX";
    // Fills in the XXXXXX in place. The resulting unique path is also the token by which the
    // server is recognised below.
    if (mkdtemp(tmpl.data()) == nullptr) return;
    prefix_ = tmpl;
    std::filesystem::create_directories(prefix_ + "/logs");
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = freePort();
        std::ostringstream conf;
        // With daemon and master process off, nginx stays the very process that spawnQuiet
        // started, so its pid can be waited for and stopped.
        conf << "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\n"
             << "error_log " << prefix_ << "/logs/error.log;\npid " << prefix_ << "/nginx.pid;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << "  client_body_temp_path " << prefix_ << "/body;\n"
             << "  proxy_temp_path " << prefix_ << "/proxy;\n"
             << "  fastcgi_temp_path " << prefix_ << "/fcgi;\n"
             << "  uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
             << "  scgi_temp_path " << prefix_ << "/scgi;\n"
             << "  log_format zorv '$request_method $request_uri range=$http_range status=$status "
                "canary=$http_x_canary';\n"
             << "  access_log " << prefix_ << "/logs/access.log zorv;\n"
             << "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_requests 100000;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n"
             << "    location = " << kNginxCheck << " { access_log off; return 200 \"" << prefix_ << "\"; }\n"
             << serverConfig << "\n  }\n}\n";
        writeFile(prefix_ + "/nginx.conf", conf.str());
        const pid_t pid = spawnQuiet({bin, "-p", prefix_, "-c", prefix_ + "/nginx.conf"});
        // Up to 200 tries with 20 ms pauses, about 4 s plus the time of the probes themselves.
        for (int i = 0; i < 200; ++i) {
            // The port may have been taken by another test's server meanwhile:
            // only our own nginx's answer counts.
            if (answersWith(port_, kNginxCheck, prefix_)) {
                pid_ = pid;
                break;
            }
            int status = 0;
            // A child that has already exited, for example because it could not bind the port,
            // ends the wait early and the next attempt picks a new port.
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

NginxServer::~NginxServer() {
    // The server is stopped before its folder is removed, so it is no longer writing there; the
    // error code keeps remove_all from throwing out of the destructor.
    stopChild(pid_);
    if (!prefix_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(prefix_, ec);
    }
}

std::string NginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> NginxServer::accessLog() const {
    // A missing log gives an empty list. The constructor's own probes are not in it, as their
    // location has access_log off.
    std::ifstream in(prefix_ + "/logs/access.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string randomFile(const std::string& name, size_t n) {
    const std::string dir = std::string(ZORV_BINARY_DIR) + "/test-fixtures";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    struct stat st{};
    // A file of the right size is reused as it is, without looking at its content.
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == n) return path;
    // Seeded from the size alone, so equal sizes give equal bytes on every run, whatever the name.
    std::mt19937_64 rng(0x5A0F ^ n);
    std::string data(n, '\0');
    // Fills whole 8-byte words, then the rest byte by byte: for n = 20, words at 0 and 8, then
    // bytes 16 to 19.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    for (size_t i = n - n % 8; i < n; ++i) data[i] = static_cast<char>(rng());
    // Written under a name with this process's id and then renamed, so test processes running side
    // by side never see a half-written file at path.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    writeFile(tmp, data);
    std::filesystem::rename(tmp, path);
    return path;
}

}  // namespace testutil
