#pragma once
// A real icecast2 on loopback for the internet-radio tests, and ffmpeg feeding
// one of its mounts with a live stream.
#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Whether icecast2 and ffmpeg can be started here.
bool icecastAvailable();

class IcecastServer {
public:
    // Starts icecast2 with a configuration in a fresh folder and a free port.
    IcecastServer();
    ~IcecastServer();
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:P/mount" for listeners; "icecast://source:...@..." for sources.
    std::string url(const std::string& mount) const;
    std::string sourceUrl(const std::string& mount) const;
    // Whether a source feeds the mount now.
    bool mountLive(const std::string& mount) const;
    // Sets the mount's stream title through the admin interface.
    bool setTitle(const std::string& mount, const std::string& title) const;

private:
    std::string dir_;
    uint16_t port_ = 0;
    int pid_ = -1;
};

// ffmpeg feeding a mount in real time; stopped on destruction.
class IcecastFeed {
public:
    // codecArgs such as {"-c:a", "libmp3lame", "-f", "mp3", "-content_type", "audio/mpeg"};
    // the source is a 1 kHz sine at -20 dBFS, 44.1 kHz stereo.
    IcecastFeed(const IcecastServer& server, const std::string& mount, const std::vector<std::string>& codecArgs);
    ~IcecastFeed();
    IcecastFeed(const IcecastFeed&) = delete;
    IcecastFeed& operator=(const IcecastFeed&) = delete;
    bool running() const { return pid_ > 0; }
    // Waits (real time, up to 15 s) until the mount is live, starting ffmpeg
    // again when it gave up (a loaded machine may refuse its first connection).
    bool waitUntilLive();

private:
    void start();
    const IcecastServer& server_;
    std::string mount_;
    std::vector<std::string> argv_;
    int pid_ = -1;
};

}  // namespace testutil
