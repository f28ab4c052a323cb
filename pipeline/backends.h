#pragma once
// The custom decoding backends of a track decoder: the fourteen of
// DecodingBackendTable in their trial order, the one-entry list that holds the
// ffmpeg backend alone, and chooseBackends, which puts one of them into a
// decoder configuration.
//
// Each reader backend follows one pattern (ReaderBackend below): miniaudio
// offers the path; a null path or out pointer answers -2; the backend's gate
// looks at the UTF-8 address and refuses with -203; the reader is allocated
// without throwing (-4 when there is no memory) and opened on the wide path;
// success hands it to miniaudio (which destroys it through onUninit), failure
// destroys it and answers -203 so the next backend is tried. The stream entry
// answers -29 for every backend: they open by path only. No exception leaves a
// backend entry.
//
// The backends themselves, with their gates and the reader calls, live in
// pipeline/formats/ (one file per reader, declared in pipeline/formats.h).
#include <miniaudio.h>

#include <memory>
#include <new>
#include <string>

#include "containers/common/datasource.h"
#include "core/text.h"

inline constexpr size_t kDecodingBackendCount = 14;
// OggOpus, OggVorbis, Caf, Matroska, Avi, MpegTs, Flv, ElementaryAudio, Mp4,
// Mf, Mp4Remote, Ffmpeg, Mp4Fallback, AviFallback.
extern ma_decoding_backend_vtable* const DecodingBackendTable[kDecodingBackendCount];
// The ffmpeg backend alone, for addresses forced to it.
extern ma_decoding_backend_vtable* const FfmpegBackendList[1];

// Fills the configuration's custom-backend list, its count and the backends'
// user data (null), and for Matroska, AVI, MPEG-TS/PS and raw AC-3/DTS
// addresses the encoding format (4, which no built-in decoder of this build
// reads, so that miniaudio's built-in decoders are not tried after the custom
// pass). address: UTF-8, or null.
void chooseBackends(ma_decoder_config& config, const char* address);
// A stream address whose path part ends with one of the 17 video extensions
// reaches a container reader only when its first bytes confirm the container:
// true exactly when the first such extension matches and sniffAddress gives
// `extension`.
bool videoUrlSniffMatches(const std::u16string& wide, const std::string& address, const char* extension);
// "Zaskok: stopu %d nikdo neprehral, hraje nase stopa %d - %s".
void logFallbackTrack(const std::string& address, int requested, int played);

namespace backend {

// The stream entry of every backend: -29.
ma_result onInitNotImplemented(void* userData, ma_read_proc onRead, ma_seek_proc onSeek, ma_tell_proc onTell,
                               void* readSeekTellUserData, const ma_decoding_backend_config* config,
                               const ma_allocation_callbacks* allocation, ma_data_source** out);
// A path miniaudio hands over as wchar_t (UTF-32 here) in UTF-16.
std::u16string widePathFromWchar(const wchar_t* path);

using Gate = bool (*)(const std::string& address);

// miniaudio's two path entries over Backend::initFile (wide path, out
// pointer), with the null checks and the exception barrier.
template <class Backend>
struct PathEntries {
    static ma_result onInitFile(void*, const char* path, const ma_decoding_backend_config*,
                                const ma_allocation_callbacks*, ma_data_source** out) {
        if (path == nullptr || out == nullptr) return containers::kInvalidArgs;
        try {
            return Backend::initFile(utf8ToWide(path), out);
        } catch (...) {
            return containers::resultOfCurrentException();
        }
    }
    static ma_result onInitFileW(void*, const wchar_t* path, const ma_decoding_backend_config*,
                                 const ma_allocation_callbacks*, ma_data_source** out) {
        if (path == nullptr || out == nullptr) return containers::kInvalidArgs;
        try {
            return Backend::initFile(widePathFromWchar(path), out);
        } catch (...) {
            return containers::resultOfCurrentException();
        }
    }
};

// The five entries in miniaudio's order: stream (-29), UTF-8 path, wide path,
// memory (none), uninit.
template <class Backend>
constexpr ma_decoding_backend_vtable makeVtable() {
    return {onInitNotImplemented, PathEntries<Backend>::onInitFile, PathEntries<Backend>::onInitFileW, nullptr,
            Backend::onUninit};
}

// One reader backend. Reader derives from containers::DataSource and has a
// default constructor; Open opens it on the wide path (the UTF-8 address is
// given for the track hint and log lines) and answers whether it opened.
template <class Reader, Gate gate, bool (*Open)(Reader& reader, const std::u16string& path, const std::string& address)>
struct ReaderBackend {
    static ma_result initFile(const std::u16string& path, ma_data_source** out) {
        const std::string address = wideToUtf8(path);
        if (!gate(address)) return containers::kNoBackend;
        std::unique_ptr<Reader> reader(new (std::nothrow) Reader());
        if (!reader) return containers::kOutOfMemory;
        if (!Open(*reader, path, address)) return containers::kNoBackend;
        *out = reader.release()->dataSource();
        return containers::kSuccess;
    }
    static void onUninit(void*, ma_data_source* source, const ma_allocation_callbacks*) {
        std::unique_ptr<Reader> reader(source == nullptr ? nullptr : static_cast<Reader*>(containers::DataSource::fromDataSource(source)));
    }
};

// A backend whose reader is not part of the build yet: its gate runs as it
// will with the reader, and the answer is -203 (as for a reader that did not
// open). Replaced by a ReaderBackend when the reader lands.
template <Gate gate>
struct PendingBackend {
    static ma_result initFile(const std::u16string& path, ma_data_source**) {
        gate(wideToUtf8(path));
        return containers::kNoBackend;
    }
    static void onUninit(void*, ma_data_source*, const ma_allocation_callbacks*) {}
};

}  // namespace backend
