/*
 * Turns an address into a reader of an HLS session. openHls checks the address, releases expired
 * sessions and asks attachReader for a session to join; unless that joins or refuses, control
 * passes to openAsOpener. That one turns the open down after a recent failed start, fetches the
 * playlist, follows one master level to a variant, works out the starting segment and registers a
 * new session. The address is the key throughout, for failed starts, start time, play session and
 * opens in progress, while the fetched URL can differ from it. Failures return a null reader and,
 * where the caller wants it, a text.
 */
#include "net/hls/hlsopen.h"

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "net/hls/hlssession.h"
#include "net/hls/playlistfetch.h"
#include "net/pluginmedia.h"
#include "net/redact.h"

namespace {

void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// Takes the key out of the opens in progress on every way out of an open that
// took the opener role, an exception included.
struct OpeningGuard {
    // A reference, not a copy, so the string must outlive the guard; openHls passes its own
    // parameter, which does.
    const std::string& key;
    ~OpeningGuard() { net::HlsRelace::finishOpening(key); }
};

// The cast drops the fraction: 83.9 gives "83".
std::string wholeSeconds(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

std::unique_ptr<io::ByteSource> openAsOpener(const std::string& key, std::string* error,
                                             const std::shared_ptr<net::PluginMedia>& media, const std::string& url,
                                             const net::HeaderList& headers, const std::string& label) {
    if (const std::optional<int64_t> age = failedStartAge(key)) {
        const long long ago = *age / 1000;
        // The added second keeps the text from announcing 0 s: with 400 ms left it says 1, with
        // 2500 ms left it says 3.
        const long long again = (kFailedStartWindowMs - *age) / 1000 + 1;
        setError(error, "HLS: tok pred " + std::to_string(ago) + " s nevydal ani bajt (segment 0 selhal), dalsi pokus az za " +
                            std::to_string(again) + " s");
        logLine("hls: odmitnuto bez dotazu (%s): pred %lld s nevydal ani bajt, dalsi pokus za %lld s", label.c_str(), ago,
                again);
        return nullptr;
    }
    const bool plugin = media != nullptr;
    const int32_t configured = hlsPlaylistTimeoutMs.load();
    // Zero means not configured. The value applies to each of the two fetches separately, so an
    // open through a master playlist can take up to twice as long.
    const int32_t timeout = configured == 0 ? 20000 : configured;
    PlaylistFetchResult fetched = fetchPlaylist(url, timeout, plugin, headers);
    if (!fetched.error.empty()) {
        logLine("hls: otevreni selhalo: %s (%s)", fetched.error.c_str(), label.c_str());
        // Only status 0 is remembered as a failed start; after a failure with another status the
        // next open asks the server again.
        if (fetched.status == 0) recordFailedStart(key);
        setError(error, "HLS playlist: " + fetched.error);
        return nullptr;
    }
    if (fetched.playlist.isMaster) {
        const int32_t i = chooseVariant(fetched.playlist, 20000000);
        if (i < 0) {
            setError(error, "HLS: master playlist bez pouzitelne varianty");
            logLine("hls: master bez varianty (%s)", label.c_str());
            return nullptr;
        }
        // Refers into fetched, so it must not be used after fetched is overwritten below.
        const HlsVariant& variant = fetched.playlist.variants[static_cast<size_t>(i)];
        // For plugin media the codecs stay out of the log, and the messages use the label instead
        // of the variant's address.
        const std::string codecs = plugin || variant.codecs.empty() ? "-" : variant.codecs;
        logLine("hls: master (%s): %zu variant, vybrana %d: %lld b/s, %dx%d, %s", label.c_str(),
                fetched.playlist.variants.size(), i, static_cast<long long>(variant.bandwidth),
                static_cast<int>(variant.width), static_cast<int>(variant.height), codecs.c_str());
        PlaylistFetchResult chosen = fetchPlaylist(variant.uri, timeout, plugin, headers);
        if (!chosen.error.empty()) {
            logLine("hls: media playlist varianty selhal (%s): %s",
                    plugin ? label.c_str() : redactUrlForLog(variant.uri).c_str(), chosen.error.c_str());
            if (chosen.status == 0) recordFailedStart(key);
            setError(error, "HLS varianta: " + chosen.error);
            return nullptr;
        }
        if (chosen.playlist.isMaster) {
            setError(error, "HLS: varianta odkazuje na dalsi master playlist (vnoreny master neumime)");
            return nullptr;
        }
        // From here both paths hold a media playlist, and finalUrl belongs to that playlist rather
        // than to the master.
        fetched = std::move(chosen);
    }
    const HlsPlaylist& playlist = fetched.playlist;
    // Must come before the log line below, which calls front() on the segments.
    if (playlist.segments.empty()) {
        setError(error, "HLS: playlist neobsahuje zadny segment");
        logLine("hls: playlist bez segmentu (%s)", label.c_str());
        return nullptr;
    }
    uint64_t startSegment = 0;
    double startTarget = 0, startSeconds = 0;
    std::string remark;
    const double s = startTimeTicksSeconds(key);
    // A start time counts only for a playlist with an end. With 10 s segments and s = 25, segment
    // 2 is chosen: startTarget is 25 and startSeconds is 20.
    if (playlist.endList && s > 0) {
        double start = 0;
        const int32_t k = segmentAtTime(playlist, s, &start);
        // A time beyond the end does not fail the open; the zero defaults stay and playback begins
        // at the first segment.
        if (k < 0) {
            remark = ", StartTimeTicks " + wholeSeconds(s) + " s je ZA KONCEM playlistu (nebo bez delek) - od zacatku";
        } else {
            startSegment = static_cast<uint64_t>(k);
            startTarget = s;
            startSeconds = start;
            remark = ", zacina segmentem " + std::to_string(k) + " (" + wholeSeconds(start) + " s), cil " +
                     wholeSeconds(s) + " s podle StartTimeTicks";
        }
    }
    logLine("hls: otevreno (%s): %zu segmentu od %lld, cilova delka %.1f s, %s%s", label.c_str(), playlist.segments.size(),
            static_cast<long long>(playlist.segments.front().sequence), playlist.targetDuration,
            playlist.endList ? "VOD" : "zivy", remark.c_str());
    const std::string id = queryParameter(key, "PlaySessionId");
    if (!id.empty()) {
        const int n = cancelSessionsOfPlaySession(id, key);
        if (n > 0)
            logLine("hls: nova relace tehoz sezeni - zruseno starych relaci: %d (server jim prekodovani stejne zahodil) (%s)",
                    n, label.c_str());
    }
    auto session = std::make_shared<net::HlsRelace>(fetched.finalUrl, playlist, label, key, startSegment, startTarget,
                                                    startSeconds, plugin, headers);
    auto reader = std::make_unique<net::HlsCtenar>();
    reader->keepMedia(media);
    // Registered before the guard in openHls runs, so the key leaves the opens in progress only
    // once the session can be found.
    net::HlsRelace::registerOpened(session, *reader);
    return reader;
}

}  // namespace

std::unique_ptr<io::ByteSource> openHls(const std::string& address, std::string* error,
                                        const std::shared_ptr<net::PluginMedia>& media) {
    // With plugin media the address is virtual and is not checked as HTTP; the medium's own URL
    // is, and that may also be a file.
    if (media ? !isUrlOrFile(media->url) : !isValidHttpUrl(address)) {
        setError(error, "neplatna adresa (jen http/https, bez ridicich znaku, do 2000 znaku)");
        return nullptr;
    }
    const std::string url = media ? media->url : address;
    const net::HeaderList headers = media ? net::HeaderList(media->headers.begin(), media->headers.end())
                                          : net::HeaderList{};
    const std::string label = media ? media->label : redactUrlForLog(address);
    // Done before attaching, so that an expired session is not the one joined.
    releaseExpiredSessions();
    net::HlsRelace::AttachResult attach = net::HlsRelace::attachReader(address);
    if (attach.outcome == net::HlsRelace::AttachOutcome::Joined) {
        logLine("hls: ctenar pripojen k bezici relaci - bez dotazu na server (%s)", attach.reader->describe().c_str());
        attach.reader->keepMedia(media);
        return std::move(attach.reader);
    }
    if (attach.outcome == net::HlsRelace::AttachOutcome::LiveRefusal) {
        logLine("hls: k zive relaci se uz pripojit nejde (zacatek neni v zasobe) - novou nezakladam, zrusila by tu, ze "
                "ktere se hraje (%s)",
                label.c_str());
        setError(error, "HLS: zivy tok uz hraje a jeho zacatek neni v zasobe");
        return nullptr;
    }
    // Created only after the joined and refused outcomes have returned, because those calls did
    // not take the opener role and must not clear the key.
    OpeningGuard guard{address};
    return openAsOpener(address, error, media, url, headers, label);
}

bool looksLikeHlsUrl(const std::string& address) {
    if (!isHttpUrl(utf8ToWide(address.substr(0, 8)))) return false;
    return hasExtension(address, ".m3u8") || hasExtension(address, ".m3u");
}

void noteLiveAudioGroupStart(const std::string&, int64_t) {}
