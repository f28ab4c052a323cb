/*
 * Decides whether a medium can be played and, if not, which reason code and codec name to report.
 * unplayableReason settles the empty address, DTS in a WAV and the video-only MP4 before it lists
 * audio tracks, and falls back on canPlayTrack when that list is empty. canPlayTrack combines the
 * extension, the track lists, the sniffed content and the external decoder into a yes or no. The
 * last failure is the state kept here; a mutex guards it, and callers fill it through
 * recordLastFailure.
 */
#include "pipeline/diagnosis.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "containers/mp4/mp4.h"
#include "core/text.h"
#include "decoders/esprobe.h"
#include "mediainfo/addresses.h"
#include "mediainfo/sniff.h"
#include "net/opener.h"
#include "pipeline/formats.h"
#include "pipeline/opentrack.h"
#include "pipeline/tracklist.h"
#include "platform/immortal.h"

namespace {

constexpr size_t kDtsScanBytes = kWavLeadBytes;
constexpr size_t kRiffHeaderBytes = 12;
constexpr int kDtsSyncsNeeded = 3;

struct LastFailureRecord {
    std::mutex mutex;
    LastFailure value;
};
LastFailureRecord& lastFailureRecord() { return immortal<LastFailureRecord>(); }

bool sniffsAsAnything(const std::string& address) { return sniffAddress(utf8ToWide(address)) != nullptr; }

// Three sync words of the first one's form, from byte 12 on.
bool holdsDtsSyncs(const uint8_t* bytes, size_t length) {
    // The first hit fixes the form; later hits of another form are passed over without resetting
    // the count. Forms A, B, A, A therefore reach 3 and succeed, while A, B, A ends at 2 and
    // fails.
    size_t p = kRiffHeaderBytes;
    int count = 0;
    int form = 0;
    while (p + 4 <= length && count < kDtsSyncsNeeded) {
        int found = 0;
        const int offset = audio::findDtsSync(bytes + p, length - p, found);
        if (offset < 0) break;
        if (count == 0) {
            form = found;
            count = 1;
        } else if (found == form) {
            ++count;
        }
        // The offset is relative to p, and the extra 4 steps past the sync word so that it is not
        // counted twice.
        p += static_cast<size_t>(offset) + 4;
    }
    return count >= kDtsSyncsNeeded;
}

// The medium has video although it has no audio track.
bool hasVideo(const std::string& address, const std::u16string& wide) {
    return matroskaHasVideoTracks(wide) || aviHasVideoStreams(wide) || mpegHasVideoStreams(wide) ||
           mp4VideoOnlyDurationUtf8(address) > 0;
}

}  // namespace

const char* unplayableReasonText(int code) {
    switch (code) {
        case 0: return "zvuk umime prehrat";
        case 1: return "soubor zvukovou stopu vubec nema";
        case 2: return "zvuk v souboru je, ale nemame na nej dekoder";
        case 3: return "je to webova stranka (HTML), ne film";
        default: return "soubor se nepodarilo rozebrat (cizi format nebo torzo)";
    }
}

// All three fields change under one lock, so a reader cannot see a new count beside an old
// address. The same address reported twice counts twice.
void recordLastFailure(const std::string& address, const std::string& codec) {
    LastFailureRecord& r = lastFailureRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.value.count;
    r.value.address = address;
    r.value.codec = codec;
}

LastFailure lastFailure() {
    LastFailureRecord& r = lastFailureRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.value;
}

bool isDtsInWav(const std::string& address) {
    // A stream address is judged by the first 64 KiB that its sniff read: DTS
    // in a WAV header is no more playable when it comes over the network.
    if (isStreamAddress(address)) {
        // The pointer is null when there is no WAV lead to judge, which counts as no DTS. Holding
        // it keeps the bytes alive during the scan.
        const std::shared_ptr<const std::vector<uint8_t>> lead = remoteWavLead(utf8ToWide(address));
        return lead && holdsDtsSyncs(lead->data(), lead->size());
    }
    const char* sniffed = sniffLocalFile(address);
    if (sniffed == nullptr || std::strcmp(sniffed, ".wav") != 0) return false;
    platform::UniqueFd fd = platform::openRegularForReading(platform::systemPath(utf8ToLongPath(address)));
    if (!fd) return false;
    std::vector<uint8_t> buffer(kDtsScanBytes, 0);
    const int64_t n = platform::readAt(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return false;
    // Only the n bytes really read are scanned, so a short file is not judged by the buffer's zero
    // filling.
    return holdsDtsSyncs(buffer.data(), static_cast<size_t>(n));
}

bool isSpecialContainer(const std::string& address) {
    // Sniffed content outranks the name: the extensions count only when the sniff recognises
    // nothing.
    if (const char* sniffed = sniffLocalFile(address)) return !isStockDecoderFormat(sniffed);
    return isMatroskaExtension(address) || isMfExtension(address) || isCafExtension(address) ||
           isOggExtension(address) || isOpusFile(address) || isMpegExtension(address);
}

// Forcing replaces the enabled switch but none of the other tests. The availability test stands
// last because it may search the disk on this thread.
bool isFfmpegUsable(const std::string& address) {
    return isNotPluginUrl(address) && (isFfmpegEnabled() || isForcedFfmpeg(address)) &&
           hasMediaLikeExtension(address) && isFfmpegAvailable();
}

bool canPlayTrack(const std::string& address) {
    // This must come first: a known extension that is neither MPEG, Matroska nor AVI is accepted
    // further down without a look at the content.
    if (isDtsInWav(address)) return false;
    if (!isKnownAudioExtension(address)) return sniffsAsAnything(address);
    if (isMpegExtension(address)) {
        if (anyPlayable(listMpegAudioTracks(utf8ToWide(address)))) return true;
        if (isFfmpegUsable(address)) return true;
        return sniffsAsAnything(address);
    }
    const bool avi = isAviExtension(address);
    if (!isMatroskaExtension(address) && !avi) return true;
    // AVI has a second chance: when its own listing has nothing playable, the general listing
    // below is still asked.
    if (avi && anyPlayable(listAviAudioTracks(utf8ToWide(address)))) return true;
    if (anyPlayable(listAudioTracksForPlayback(address))) return true;
    return isFfmpegUsable(address);
}

int unplayableReason(const std::string& address, std::string* codec) {
    if (address.empty()) return 4;
    if (isDtsInWav(address)) {
        if (codec != nullptr) *codec = "DTS";
        return 2;
    }
    if (mp4VideoOnlyDurationUtf8(address) > 0) return 1;
    const std::vector<AudioTrackInfo> tracks = listAudioTracksForPlayback(address);
    const std::u16string wide = utf8ToWide(address);
    if (tracks.empty()) {
        // Video is tested before canPlayTrack, which can say yes merely because ffmpeg is usable;
        // a silent Matroska film would then be reported as 0 instead of 1.
        if (hasVideo(address, wide)) return 1;
        if (canPlayTrack(address)) return 0;
        return looksLikeHtmlPage(wide) ? 3 : 4;
    }
    if (anyPlayable(tracks) || isFfmpegUsable(address)) return 0;
    // The list is not empty here, so front() is valid. With several undecodable tracks the first
    // one's codec is reported; *codec stays untouched for every code but 2.
    if (codec != nullptr) *codec = tracks.front().codec;
    return 2;
}
