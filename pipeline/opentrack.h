#pragma once
// The single entry of the playback pipeline: from a media address to something
// that delivers interleaved 32-bit float PCM.
#include <miniaudio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "containers/ogg/oggopus.h"
#include "mediainfo/addresses.h"

// Uninitialises a miniaudio decoder and frees it.
struct DecoderUninit {
    void operator()(ma_decoder* decoder) const;
};
using DecoderPtr = std::unique_ptr<ma_decoder, DecoderUninit>;

// What openTrack hands back. When ok, exactly one of opusSource, decoder, or
// preload with path is set; otherwise nothing is held.
struct OpenedTrack {
    OpenedTrack() = default;
    ~OpenedTrack();
    OpenedTrack(OpenedTrack&& other) noexcept;
    OpenedTrack& operator=(OpenedTrack&& other) noexcept;
    OpenedTrack(const OpenedTrack&) = delete;
    OpenedTrack& operator=(const OpenedTrack&) = delete;

    bool ok = false;
    std::unique_ptr<OggOpusFileSource> opusSource;  // a miniaudio data source
    DecoderPtr decoder;                              // an initialised decoder
    // The caller decodes the file at path whole with miniaudio's built-in
    // decoders (no configuration: the file's own format).
    bool preload = false;
    std::u16string path;  // long-path form; set only with preload

private:
    // Releases in the order decoder, path, Opus reader.
    void release() noexcept;
};

// Scope guard of one open: logs the slow-operation line "otevreni skladby" for
// an open that took 500 ms or more, on every way out.
class SlowOpenLog {
public:
    explicit SlowOpenLog(std::string name);
    ~SlowOpenLog();
    SlowOpenLog(const SlowOpenLog&) = delete;
    SlowOpenLog& operator=(const SlowOpenLog&) = delete;

private:
    std::string name_;
    int64_t startMs_;
};

// Opens the medium at the UTF-8 address for `channels` output channels (0: two
// for a decoder, the file's own count for a whole-file decode). Never throws
// on bad input; when nothing is playable the reason is in the log.
OpenedTrack openTrack(const std::string& address, int channels);
// The local file behind plugin media with transport "http", else empty.
std::string resolvePluginMediaFile(const std::string& address);
// The medium is an Ogg Opus file (sniffed content decides before the name).
bool isOpusFile(const std::string& address);
// A decoder whose custom backends are the pipeline's readers, or none.
DecoderPtr initTrackDecoder(const std::u16string& path, const std::string& address, int channels);
// miniaudio's default mixing for up to two channels, 3 (no upmixing) above.
ma_channel_mix_mode channelMixModeFor(unsigned channels);
