#include "pipeline/opentrack.h"

#include <cstring>
#include <utility>

#include "containers/mp4/mp4.h"
#include "core/log.h"
#include "core/text.h"
#include "mediainfo/hints.h"
#include "mediainfo/sniff.h"
#include "net/opener.h"
#include "net/pluginmedia.h"
#include "net/redact.h"
#include "pipeline/backends.h"
#include "pipeline/diagnosis.h"
#include "pipeline/tracklist.h"
#include "pipeline/vfs.h"
#include "platform/clock.h"
#include "platform/mafile.h"

namespace {

// Whole-file decoding is kept to files of at most 128 MiB (equal allowed)...
constexpr uint64_t kWholeFileMaxBytes = 0x8000000;
// ...whose decoded 32-bit float PCM is at most 512 MiB.
constexpr uint64_t kWholeFileMaxDecodedBytes = 0x20000000;
constexpr double kSlowOpenLimitMs = 500.0;

// The address may be decoded whole: not too large (or no file facts at all),
// not a container of our own readers, not forced to ffmpeg, not a stream.
bool isWholeFileCandidate(const std::u16string& path, const std::string& addr) {
    uint64_t size = 0;
    if (platform::queryFileSize(path, size) && size > kWholeFileMaxBytes) return false;
    return !isSpecialContainer(addr) && !isForcedFfmpeg(addr) && !isStreamAddress(addr);
}

// Opens the file with the built-in decoders alone, as the whole-file decode
// will, and measures what it decodes to: true when that is more than the
// whole-file decode may hold. A file the built-in decoders cannot open is
// decoded whole all the same (the whole-file decode then fails, as nothing
// else is tried for it).
bool decodesTooLarge(const std::u16string& path, int channels) {
    const ma_decoder_config config = ma_decoder_config_init(ma_format_f32, static_cast<ma_uint32>(channels), 0);
    auto probe = std::make_unique<ma_decoder>();
    if (platform::decoderInitFileW(path, &config, probe.get()) != MA_SUCCESS) return false;
    ma_uint64 frames = 0;
    if (ma_decoder_get_length_in_pcm_frames(probe.get(), &frames) != MA_SUCCESS) frames = 0;
    const uint64_t frameBytes = static_cast<uint64_t>(probe->outputChannels) * sizeof(float);
    ma_decoder_uninit(probe.get());
    uint64_t decoded = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(frames), frameBytes, &decoded)) return true;
    return decoded > kWholeFileMaxDecodedBytes;
}

// "neprehravam: <name> - <reason>[, kodek <codec>]".
void logUnplayable(const std::string& addr, const char* reason, const std::string& codec = {}) {
    logLine("neprehravam: %s - %s%s%s", redactUrlForLog(addr).c_str(), reason, codec.empty() ? "" : ", kodek ",
            codec.c_str());
}

bool isMp3(const std::string& addr) {
    const char* sniffed = sniffLocalFile(addr);
    return sniffed != nullptr ? std::strcmp(sniffed, ".mp3") == 0 : hasExtension(addr, ".mp3");
}

}  // namespace

void DecoderUninit::operator()(ma_decoder* decoder) const {
    ma_decoder_uninit(decoder);
    std::default_delete<ma_decoder>()(decoder);
}

OpenedTrack::~OpenedTrack() { release(); }

OpenedTrack::OpenedTrack(OpenedTrack&& other) noexcept
    : ok(std::exchange(other.ok, false)),
      opusSource(std::move(other.opusSource)),
      decoder(std::move(other.decoder)),
      preload(std::exchange(other.preload, false)),
      path(std::exchange(other.path, {})) {}

OpenedTrack& OpenedTrack::operator=(OpenedTrack&& other) noexcept {
    if (this != &other) {
        release();
        ok = std::exchange(other.ok, false);
        opusSource = std::move(other.opusSource);
        decoder = std::move(other.decoder);
        preload = std::exchange(other.preload, false);
        path = std::exchange(other.path, {});
    }
    return *this;
}

void OpenedTrack::release() noexcept {
    decoder.reset();
    path.clear();
    opusSource.reset();
    ok = false;
    preload = false;
}

SlowOpenLog::SlowOpenLog(std::string name) : name_(std::move(name)), startMs_(platform::monotonicMs()) {}

SlowOpenLog::~SlowOpenLog() {
    logSlow("otevreni skladby", name_, static_cast<double>(platform::monotonicMs() - startMs_), kSlowOpenLimitMs);
}

std::string resolvePluginMediaFile(const std::string& address) {
    if (address.compare(0, kPlaceholderBaseUrl.size(), kPlaceholderBaseUrl) != 0) return {};
    const std::shared_ptr<net::PluginMedia> media = PluginMediaRegistry::find(address);
    if (!media || media->transport != "http" || !media->localFile) return {};
    return wideToUtf8(*media->localFile);
}

bool isOpusFile(const std::string& address) { return matchesExtension(address, {".opus"}); }

ma_channel_mix_mode channelMixModeFor(unsigned channels) {
    // Mode 3 (blend what has no place, leave missing outputs silent) is beyond
    // this miniaudio version's modes; it is passed as the value it is. With up
    // to two output channels, all this tool asks for, it is never used.
    return static_cast<ma_channel_mix_mode>(channels <= 2 ? 0 : 3);
}

DecoderPtr initTrackDecoder(const std::u16string& path, const std::string& address, int channels) {
    auto decoder = std::make_unique<ma_decoder>();
    const ma_uint32 ch = channels == 0 ? 2 : static_cast<ma_uint32>(channels);
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, ch, 0);
    config.channelMixMode = channelMixModeFor(ch);
    chooseBackends(config, address.c_str());
    if (platform::decoderInitFileW(path, &config, decoder.get()) == MA_SUCCESS) return DecoderPtr(decoder.release());
    // An http(s) address that nothing opened as a file is read through the
    // byte sources, unless a container format was fixed for it.
    if (isHttpUrl(path) && config.encodingFormat == ma_encoding_format_unknown) {
        if (platform::decoderInitVfsW(byteSourceVfs(), path, &config, decoder.get()) == MA_SUCCESS)
            return DecoderPtr(decoder.release());
    }
    return nullptr;
}

OpenedTrack openTrack(const std::string& address, int channels) {
    const std::string resolved = resolvePluginMediaFile(address);
    const std::string& addr = resolved.empty() ? address : resolved;
    const SlowOpenLog slow(redactUrlForLog(address));
    OpenedTrack result;

    // An MP4 that holds only video: nothing to play, and the log says so.
    if (mp4VideoOnlyDurationUtf8(addr) > 0) {
        logUnplayable(addr, unplayableReasonText(1));
        return result;
    }

    std::u16string path = utf8ToLongPath(addr);

    if (isOpusFile(addr)) {
        // The Ogg Opus reader reads local files only: an Opus stream would
        // otherwise fail without a word.
        if (isStreamAddress(addr)) {
            logUnplayable(addr, "Ogg Opus umime prehrat jen z mistniho souboru");
            return result;
        }
        auto reader = std::make_unique<OggOpusFileSource>();
        if (!reader->open(path)) return result;
        result.opusSource = std::move(reader);
        result.ok = true;
        return result;
    }

    if (!canPlayTrack(addr)) {
        std::string codec;
        const int reason = unplayableReason(addr, &codec);
        logUnplayable(addr, unplayableReasonText(reason), codec);
        if (reason == 2) recordLastFailure(addr, codec);
        return result;
    }

    if (isWholeFileCandidate(path, addr) && !decodesTooLarge(path, channels)) {
        if (isMp3(addr)) platform::readThroughOnce(path);
        result.preload = true;
        result.path = std::move(path);
        result.ok = true;
        return result;
    }

    result.decoder = initTrackDecoder(path, addr, channels);
    result.ok = result.decoder != nullptr;
    return result;
}
