// The Matroska/WebM reader's backend, extension test and listing hooks.
#include "containers/matroska/matroskareader.h"
#include "containers/matroska/tracks.h"
#include "core/text.h"
#include "mediainfo/sniff.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
// The sniff runs only when the extension does not match, so an address named ".mkv" is accepted
// without it.
bool matroskaGate(const std::string& address) {
    return isMatroskaExtension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".mkv");
}

bool openMatroska(MatroskaReader& reader, const std::u16string& path, const std::string& address) {
    return reader.open(path, preferredTrackFor(address));
}
}  // namespace

const ma_decoding_backend_vtable MatroskaBackend =
    backend::makeVtable<backend::ReaderBackend<MatroskaReader, matroskaGate, openMatroska>>();

std::vector<AudioTrackInfo> matroskaAudioTracksForListing(const std::u16string& address) {
    std::vector<AudioTrackInfo> out;
    for (const MatroskaAudioTrack& t : listMatroskaAudioTracks(address)) {
        AudioTrackInfo info;
        // Numbered by position in the result, so tracks that are not usable must stay in the list:
        // skipping one would shift the index of each later track.
        info.index = static_cast<int32_t>(out.size());
        info.codec = t.codecId;
        info.language = t.language;
        info.name = t.name;
        // Clamped to the largest int32_t, since a plain cast of a larger count, such as
        // 0xFFFFFFFF, would give a negative number. The sample rate is treated the same way.
        info.channels = t.channels > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(t.channels);
        info.sampleRate = t.sampleRate > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(t.sampleRate);
        info.playable = t.usable;
        out.push_back(std::move(info));
    }
    return out;
}

bool matroskaHasVideoTracks(const std::u16string& address) { return !listMatroskaVideoTracks(address).empty(); }
