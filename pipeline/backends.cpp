/*
 * Decides which decoding backends miniaudio may try for an address and supplies helpers that the
 * backends share. chooseBackends points the decoder configuration at one of two static lists, so
 * the pointers stay valid for any decoder. miniaudio then offers the path to the entries in order
 * until one accepts it. The remaining functions refuse stream input, confirm a container by its
 * first bytes, convert wide paths and log a substituted track.
 */
#include "pipeline/backends.h"

#include <cstring>

#include "core/log.h"
#include "mediainfo/hints.h"
#include "mediainfo/sniff.h"
#include "net/opener.h"
#include "net/redact.h"
#include "pipeline/formats.h"

namespace {

// miniaudio takes the list as non-const pointers; nothing writes through them.
constexpr ma_decoding_backend_vtable* entry(const ma_decoding_backend_vtable& vtable) {
    return const_cast<ma_decoding_backend_vtable*>(&vtable);
}

// Only readers play these: miniaudio's built-in decoders are not tried after
// the custom pass.
bool onlyReadersPlay(const std::string& address) {
    return isMatroskaExtension(address) || isAviExtension(address) ||
           (isMpegTsExtension(address) && isMpegExtension(address)) ||
           (endsWithElementaryAudioExtension(address) && isElementaryAudioExtension(address));
}

constexpr const char* kVideoExtensions[17] = {".mkv", ".webm", ".mka", ".mp4", ".m4v",  ".mov", ".avi", ".divx", ".flv",
                                              ".asf", ".wmv",  ".ogm", ".ts",  ".m2ts", ".vob", ".mpg", ".mpeg"};

}  // namespace

// Position is priority: an entry is reached only when those before it refused, which is why the
// fallback entries stand last. Keep the number of entries equal to kDecodingBackendCount, or the
// list would end in null pointers.
ma_decoding_backend_vtable* const DecodingBackendTable[kDecodingBackendCount] = {
    entry(OggOpusBackend), entry(OggVorbisBackend),       entry(CafBackend),       entry(MatroskaBackend),
    entry(AviBackend),     entry(MpegTsBackend),          entry(FlvBackend),       entry(ElementaryAudioBackend),
    entry(Mp4Backend),     entry(MfBackend),              entry(Mp4RemoteBackend), entry(FfmpegBackend),
    entry(Mp4FallbackBackend), entry(AviFallbackBackend),
};

ma_decoding_backend_vtable* const FfmpegBackendList[1] = {entry(FfmpegBackend)};

// A null address gets the full table. The forced case returns early and leaves encodingFormat
// untouched.
void chooseBackends(ma_decoder_config& config, const char* address) {
    const bool forced = address != nullptr && isForcedFfmpeg(address);
    config.pCustomBackendUserData = nullptr;
    if (forced) {
        config.ppCustomBackendVTables = const_cast<ma_decoding_backend_vtable**>(FfmpegBackendList);
        config.customBackendCount = 1;
        return;
    }
    config.ppCustomBackendVTables = const_cast<ma_decoding_backend_vtable**>(DecodingBackendTable);
    config.customBackendCount = kDecodingBackendCount;
    if (address != nullptr && onlyReadersPlay(address)) config.encodingFormat = ma_encoding_format_vorbis;
}

// False for a local path or an address without a video extension, and then nothing is sniffed. The
// first matching extension settles the answer, so there is at most one sniff per call.
bool videoUrlSniffMatches(const std::u16string& wide, const std::string& address, const char* extension) {
    if (!isStreamAddress(address)) return false;
    for (const char* video : kVideoExtensions) {
        if (!hasExtension(address, video)) continue;
        const char* sniffed = sniffAddress(wide);
        return sniffed != nullptr && extension != nullptr && std::strcmp(sniffed, extension) == 0;
    }
    return false;
}

void logFallbackTrack(const std::string& address, int requested, int played) {
    const std::string name = isStreamAddress(address) ? redactUrlForLog(address) : address;
    logLine("Zaskok: stopu %d nikdo neprehral, hraje nase stopa %d - %s", requested, played, name.c_str());
}

namespace backend {

ma_result onInitNotImplemented(void*, ma_read_proc, ma_seek_proc, ma_tell_proc, void*, const ma_decoding_backend_config*,
                               const ma_allocation_callbacks*, ma_data_source**) {
    return containers::kNotImplemented;
}

// Values above 0x10FFFF and lone surrogates become U+FFFD, so the result is well-formed UTF-16.
std::u16string widePathFromWchar(const wchar_t* path) {
    std::u16string out;
    for (const wchar_t* p = path; *p != 0; ++p) {
        auto c = static_cast<uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

}  // namespace backend
