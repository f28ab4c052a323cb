/*
 * Lists a media file's audio streams as the system source reader reports them and gives each a
 * track number. Listing takes a reference on the decoder library, opens the reader, collects the
 * audio stream indices, maps them to MP4 tracks where possible and describes each stream. The
 * stream list and the map run in parallel, so entry k of one belongs to entry k of the other. An
 * empty map makes the stream's ordinal its track number.
 */
#include "pipeline/sourcereader/mfstreams.h"

#include <algorithm>
#include <memory>

#include "containers/mp4/mp4.h"
#include "containers/mp4/mp4audio.h"
#include "core/text.h"
#include "decoders/mfdecoder.h"
#include "platform/localfile.h"
#include "platform/sourcereader.h"

namespace {

constexpr uint32_t kMaxStreamsExamined = 64;

std::vector<uint8_t> sampleDescriptionOf(const platform::SourceReader& reader, uint32_t stream) {
    platform::SourceMediaType type;
    // A failed query gives the same empty result as a type without a blob, so the matcher lets
    // such a stream take the next free track.
    if (reader.nativeMediaType(stream, 0, type) != platform::kSourceOk) return {};
    return type.mpeg4SampleDescription;
}

// The blob is the whole "stsd" box; the track keeps its payload.
bool blobHoldsDescription(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& stsd) {
    // The size test comes first because it keeps the start of the compared tail inside the blob.
    // The 8 extra bytes are the box's size and type fields: a 100-byte payload needs a blob of at
    // least 108 bytes, of which the last 100 are compared.
    return !stsd.empty() && blob.size() >= stsd.size() + 8 &&
           std::equal(stsd.begin(), stsd.end(), blob.end() - static_cast<std::ptrdiff_t>(stsd.size()));
}

const char* codecText(platform::SourceAudioFormat subtype) {
    using F = platform::SourceAudioFormat;
    switch (subtype) {
        case F::Aac: return "AAC";
        case F::Mp3: return "MP3";
        case F::WmaV8:
        case F::WmaV9: return "WMA";
        case F::Pcm: return "PCM";
        case F::Float: return "PCM float";
        case F::Ac3: return "AC-3";
        default: return "";
    }
}

AudioTrackInfo describeStream(const platform::SourceReader& reader, uint32_t stream, int32_t index) {
    AudioTrackInfo info;
    info.index = index;
    platform::SourceMediaType type;
    if (reader.nativeMediaType(stream, 0, type) == platform::kSourceOk) {
        info.channels = static_cast<int32_t>(type.channels);
        info.sampleRate = static_cast<int32_t>(type.sampleRate);
        info.codec = codecText(type.subtype);
    }
    std::string language;
    if (reader.streamLanguage(stream, language) == platform::kSourceOk) info.language = language;
    // The verdict rests on the codec name alone; no decoder is tried.
    info.playable = !isAc3OrDtsCodec(info.codec);
    return info;
}

}  // namespace

std::vector<uint32_t> mfAudioStreams(const platform::SourceReader& reader) {
    std::vector<uint32_t> streams;
    for (uint32_t i = 0; i < kMaxStreamsExamined; ++i) {
        platform::SourceMediaType type;
        const uint32_t result = reader.nativeMediaType(i, 0, type);
        // Only a missing stream ends the search. Any other failure skips that one index, so
        // streams after it are still found.
        if (result == platform::kSourceNoSuchStream) break;
        if (result == platform::kSourceOk && type.major == platform::SourceMajorType::Audio) streams.push_back(i);
    }
    return streams;
}

std::vector<int32_t> matchMfStreamsToMp4Tracks(const platform::SourceReader& reader,
                                               const std::vector<uint32_t>& streams,
                                               const std::vector<Mp4Track>& tracks) {
    std::vector<int32_t> map(streams.size(), -1);
    const auto count = static_cast<int32_t>(tracks.size());
    int32_t next = 0;  // the first track the next stream may take
    for (size_t k = 0; k < streams.size(); ++k) {
        if (next >= count) continue;
        const std::vector<uint8_t> blob = sampleDescriptionOf(reader, streams[k]);
        // A stream that matches nothing leaves `next` alone and uses up no track. With tracks A,
        // B, C and streams carrying the blobs of A and C, the first takes 0, the second fails on 1
        // and takes 2, giving {0, 2}.
        for (int32_t t = next; t < count; ++t) {
            if (!blob.empty() && !blobHoldsDescription(blob, tracks[static_cast<size_t>(t)].sampleDescription))
                continue;
            map[k] = t;
            next = t + 1;
            break;
        }
    }
    // One unmatched stream discards the whole map, since mixing track numbers with ordinals could
    // give two streams the same number.
    if (std::find(map.begin(), map.end(), -1) != map.end()) return {};
    return map;
}

std::vector<int32_t> mp4TrackIndicesForMfStreams(const platform::SourceReader& reader,
                                                 const std::vector<uint32_t>& streams, const std::u16string& path) {
    if (!isMp4Extension(wideToUtf8(path))) return {};
    auto mp4 = std::make_unique<Mp4Audio>();
    if (!mp4->openTrack(path, -1)) return {};
    return matchMfStreamsToMp4Tracks(reader, streams, mp4->tracks);
}

std::vector<AudioTrackInfo> listMfAudioTracks(const std::u16string& path, const std::vector<Mp4Track>* mp4Tracks) {
    if (!audio::mfAcquire()) return {};
    std::vector<AudioTrackInfo> list;
    if (auto reader = platform::SourceReader::open(platform::systemPath(path))) {
        const std::vector<uint32_t> streams = mfAudioStreams(*reader);
        // A pointer to an empty vector differs from null: it leaves the streams unmatched, so
        // ordinals are used and the file is not scanned a second time.
        const std::vector<int32_t> map = mp4Tracks != nullptr ? matchMfStreamsToMp4Tracks(*reader, streams, *mp4Tracks)
                                                              : mp4TrackIndicesForMfStreams(*reader, streams, path);
        for (size_t k = 0; k < streams.size(); ++k)
            list.push_back(describeStream(*reader, streams[k], map.empty() ? static_cast<int32_t>(k) : map[k]));
    }
    // Balances the mfAcquire above. The reader lives only inside the if statement, so it is
    // already destroyed here.
    audio::mfRelease();
    std::stable_sort(list.begin(), list.end(),
                     [](const AudioTrackInfo& a, const AudioTrackInfo& b) { return a.index < b.index; });
    return list;
}
