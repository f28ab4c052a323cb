// The external ffmpeg source's backend and address gate.
#include <cstring>
#include <memory>

#include "core/text.h"
#include "mediainfo/hints.h"
#include "mediainfo/sniff.h"
#include "pipeline/backends.h"
#include "pipeline/ffmpeg/ffmpegsettings.h"
#include "pipeline/ffmpeg/ffmpegsource.h"
#include "pipeline/formats.h"
#include "platform/mafile.h"

namespace {

// The miniaudio decoder that reads the address itself: by the sniffed content,
// or by the name when nothing was recognised.
ma_encoding_format stockFormatOf(const std::string& address) {
    if (const char* sniffed = sniffLocalFile(address)) {
        if (std::strcmp(sniffed, ".mp3") == 0) return ma_encoding_format_mp3;
        if (std::strcmp(sniffed, ".wav") == 0 || std::strcmp(sniffed, ".aiff") == 0) return ma_encoding_format_wav;
        if (std::strcmp(sniffed, ".flac") == 0) return ma_encoding_format_flac;
        return ma_encoding_format_unknown;
    }
    if (hasExtension(address, ".mp3")) return ma_encoding_format_mp3;
    if (hasExtension(address, ".wav") || hasExtension(address, ".wave")) return ma_encoding_format_wav;
    if (hasExtension(address, ".flac")) return ma_encoding_format_flac;
    return ma_encoding_format_unknown;
}

// miniaudio's own decoder of that format opens the file.
bool stockDecoderOpens(const std::string& address, ma_encoding_format format) {
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 0, 0);
    config.encodingFormat = format;
    auto decoder = std::make_unique<ma_decoder>();
    if (platform::decoderInitFileW(utf8ToWide(address), &config, decoder.get()) != MA_SUCCESS) return false;
    ma_decoder_uninit(decoder.get());
    return true;
}

// No plugin address, ffmpeg switched on or forced for the file, a media-like
// name; and, unless forced, no file that miniaudio's built-in decoders read
// (they take it after the custom pass).
bool ffmpegGate(const std::string& address) {
    const bool forced = isForcedFfmpeg(address);
    if (!isNotPluginUrl(address) || !(isFfmpegEnabled() || forced) || !hasMediaLikeExtension(address)) return false;
    if (forced) return true;
    const ma_encoding_format stock = stockFormatOf(address);
    return stock == ma_encoding_format_unknown || !stockDecoderOpens(address, stock);
}

bool openFfmpeg(FfmpegSource& source, const std::u16string& path, const std::string& address) {
    return source.open(path, preferredTrackFor(address));
}

}  // namespace

const ma_decoding_backend_vtable FfmpegBackend =
    backend::makeVtable<backend::ReaderBackend<FfmpegSource, ffmpegGate, openFfmpeg>>();
