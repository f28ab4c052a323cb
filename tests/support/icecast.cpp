#include "icecast.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "httpservers.h"
#include "platform/http.h"
#include "platform/unicode.h"
#include "testutil.h"

namespace testutil {

namespace {

constexpr const char* kIcecast = "/usr/bin/icecast2";
constexpr const char* kPassword = "radiotest";

std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

std::string percentEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The status of one GET on loopback, 0 when none came.
uint32_t getStatus(uint16_t port, const std::string& path, const std::string& authorization) {
    namespace http = platform::http;
    auto session = http::Session::open(u"zorv-test", false);
    if (!session) return 0;
    session->setTimeouts(2000, 2000, 2000, 2000);
    auto connection = http::Connection::connect(*session, u"127.0.0.1", port);
    if (!connection) return 0;
    auto request = http::Request::open(*connection, u"GET", platform::utf8ToUtf16(path), false);
    if (!request) return 0;
    if (!authorization.empty())
        request->addHeaders(platform::utf8ToUtf16("Authorization: Basic " + base64(authorization)),
                            http::kAddHeaderAdd);
    uint32_t status = 0;
    if (!request->send(u"", nullptr, 0, 0) || !request->receiveResponse() ||
        !request->queryNumber(http::HeaderQuery::StatusCode, u"", status))
        return 0;
    return status;
}

}  // namespace

bool icecastAvailable() { return access(kIcecast, X_OK) == 0 && access("/usr/bin/ffmpeg", X_OK) == 0; }

IcecastServer::IcecastServer() {
    if (!icecastAvailable()) return;
    const std::string base = std::string(ZORV_BINARY_DIR) + "/test-tmp";
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/icecast-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    // icecast2 drops its rights to nobody when started as root: that user must
    // reach and write the log folder.
    chmod(dir_.c_str(), 0755);
    const std::string logs = dir_ + "/log";
    std::filesystem::create_directories(logs);
    chmod(logs.c_str(), 0777);
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = freePort();
        std::ostringstream conf;
        conf << "<icecast>\n"
             << "<limits><clients>16</clients><sources>4</sources><queue-size>524288</queue-size>"
             << "<burst-size>65536</burst-size><source-timeout>10</source-timeout></limits>\n"
             << "<authentication><source-password>" << kPassword << "</source-password>"
             << "<admin-user>admin</admin-user><admin-password>" << kPassword << "</admin-password>"
             << "</authentication>\n"
             << "<hostname>127.0.0.1</hostname>\n"
             << "<listen-socket><port>" << port_ << "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
             << "<fileserve>0</fileserve>\n"
             << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << logs << "</logdir>"
             << "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
             << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
             << "<loglevel>2</loglevel></logging>\n"
             << "<security><chroot>0</chroot>"
             << (geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "")
             << "</security>\n"
             << "</icecast>\n";
        const std::string confPath = dir_ + "/icecast.xml";
        writeFile(confPath, conf.str());
        chmod(confPath.c_str(), 0644);
        const int pid = spawnQuiet({kIcecast, "-c", confPath});
        bool reaped = false;
        for (int i = 0; i < 250 && !reaped; ++i) {
            // The port may have been taken by another test's server meanwhile:
            // only an answer of our admin user while our process lives counts.
            if (canConnect(port_)) {
                reaped = waitpid(pid, nullptr, WNOHANG) == pid;
                if (!reaped && getStatus(port_, "/admin/stats", std::string("admin:") + kPassword) == 200)
                    pid_ = pid;
                break;
            }
            reaped = waitpid(pid, nullptr, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ < 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

IcecastServer::~IcecastServer() {
    stopChild(pid_);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string IcecastServer::url(const std::string& mount) const {
    return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

std::string IcecastServer::sourceUrl(const std::string& mount) const {
    return std::string("icecast://source:") + kPassword + "@127.0.0.1:" + std::to_string(port_) + mount;
}

bool IcecastServer::mountLive(const std::string& mount) const {
    // A listener of the mount would stay connected: ask the admin statistics instead.
    return getStatus(port_, "/admin/stats?mount=" + percentEncode(mount), std::string("admin:") + kPassword) == 200;
}

bool IcecastServer::setTitle(const std::string& mount, const std::string& title) const {
    const std::string path = "/admin/metadata?mount=" + percentEncode(mount) + "&mode=updinfo&song=" +
                             percentEncode(title);
    return getStatus(port_, path, std::string("admin:") + kPassword) == 200;
}

IcecastFeed::IcecastFeed(const IcecastServer& server, const std::string& mount,
                         const std::vector<std::string>& codecArgs)
    : server_(server), mount_(mount) {
    argv_ = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
             "-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*1000*t)|0.1*sin(2*PI*1000*t):s=44100",
             "-b:a", "128k"};
    argv_.insert(argv_.end(), codecArgs.begin(), codecArgs.end());
    argv_.insert(argv_.end(), {"-ice_name", "Zkusebni stanice", server.sourceUrl(mount)});
    start();
}

void IcecastFeed::start() { pid_ = spawnQuiet(argv_); }

bool IcecastFeed::waitUntilLive() {
    for (int i = 0; i < 150; ++i) {
        if (server_.mountLive(mount_)) return true;
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

IcecastFeed::~IcecastFeed() { stopChild(pid_); }

}  // namespace testutil
