#include "net/hls/m3u8.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <system_error>

#include "core/text.h"
#include "core/url.h"
#include "net/redact.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

std::string upperCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperAscii(c);
    return out;
}

// A duration text of "#EXTINF" or "#EXT-X-TARGETDURATION": 1 to 32 bytes of
// digits, '+', '-' and '.', read whole as a finite decimal number.
bool parseDurationText(std::string_view text, double& out) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// A playlist line quoted in an error text: redacted like a logged address, then cut.
std::string quotedLine(std::string_view line) { return redactUrlForLog(std::string(line)).substr(0, 80); }

bool allowedByte(unsigned char c) { return c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126) || c >= 128; }

struct Parser {
    HlsPlaylist pl;
    bool durationPending = false;
    double pendingDuration = 0.0;
    bool discontinuityPending = false;
    bool variantPending = false;
    HlsVariant pendingVariant;
    bool targetGiven = false;

    bool refuse(std::string text) {
        pl.ok = false;
        pl.error = std::move(text);
        pl.variants.clear();
        pl.segments.clear();
        return false;
    }

    bool extinf(std::string_view value) {
        const size_t comma = value.find(',');
        const std::string_view text = trimLineBlanks(value.substr(0, comma));
        double d = 0.0;
        if (!parseDurationText(text, d)) return refuse("neplatna delka v #EXTINF: " + std::string(text));
        if (d < 0) return refuse("#EXTINF se zapornou delkou - je to seznam stanic (IPTV M3U), ne HLS playlist");
        if (d > 3600.0) {
            const size_t n = pl.segments.size();
            return refuse("nesmyslna delka segmentu v #EXTINF:" + std::string(text) + " (segment " +
                          std::to_string(n + 1) + ". v playlistu, sekvence " +
                          std::to_string(static_cast<int64_t>(n) + pl.mediaSequence) + ")");
        }
        pendingDuration = d;
        durationPending = true;
        return true;
    }

    void streamInf(std::string_view value) {
        const std::vector<AttributeEntry> attrs = parseAttributeList(value);
        pendingVariant = HlsVariant();
        int64_t bw = 0;
        if (parseDecimal(findAttribute(attrs, "BANDWIDTH"), bw) ||
            parseDecimal(findAttribute(attrs, "AVERAGE-BANDWIDTH"), bw))
            pendingVariant.bandwidth = bw;
        const std::string res = findAttribute(attrs, "RESOLUTION");
        const size_t x = res.find_first_of("xX");
        int64_t w = 0, h = 0;
        if (x != std::string::npos && parseDecimal(std::string_view(res).substr(0, x), w) &&
            parseDecimal(std::string_view(res).substr(x + 1), h) && w >= 1 && w <= 16384 && h >= 1 && h <= 16384) {
            pendingVariant.width = static_cast<int32_t>(w);
            pendingVariant.height = static_cast<int32_t>(h);
        }
        pendingVariant.codecs = findAttribute(attrs, "CODECS").substr(0, kMaxCodecsBytes);
        variantPending = true;
        pl.isMaster = true;
    }

    // One line after the first; false ends the parse with a refusal.
    bool line(std::string_view ln, const std::string& baseUrl) {
        std::string_view v;
        if (ln.front() == '#') {
            if (tagValue(ln, "#EXTINF", v)) return extinf(v);
            if (tagValue(ln, "#EXT-X-STREAM-INF", v)) {
                streamInf(v);
                return true;
            }
            if (tagValue(ln, "#EXT-X-TARGETDURATION", v)) {
                double d = 0.0;
                if (!parseDurationText(v, d) || d < 0 || d > 3600.0)
                    return refuse("neplatna #EXT-X-TARGETDURATION: " + std::string(v));
                pl.targetDuration = d;
                targetGiven = true;
                return true;
            }
            if (tagValue(ln, "#EXT-X-MEDIA-SEQUENCE", v)) {
                int64_t s = 0;
                if (!parseDecimal(v, s) || s > 1000000000000000LL)
                    return refuse("neplatna #EXT-X-MEDIA-SEQUENCE: " + std::string(v));
                pl.mediaSequence = s;
                return true;
            }
            if (hasTag(ln, "#EXT-X-DISCONTINUITY")) {
                discontinuityPending = true;
                return true;
            }
            if (hasTag(ln, "#EXT-X-ENDLIST")) {
                pl.endList = true;
                return true;
            }
            if (tagValue(ln, "#EXT-X-KEY", v)) {
                const std::string method = keyMethod(v);
                if (!method.empty() && method != "NONE")
                    return refuse("sifrovany HLS neumime (#EXT-X-KEY METHOD=" + method + ")");
                return true;
            }
            if (hasTag(ln, "#EXT-X-BYTERANGE"))
                return refuse("HLS s #EXT-X-BYTERANGE (segment jako vysek souboru) neumime");
            if (hasTag(ln, "#EXT-X-MAP"))
                return refuse("HLS s fMP4 (#EXT-X-MAP, inicializacni segment) neumime, jen segmenty MPEG-TS");
            return true;  // another tag or a comment
        }
        const std::string uri = resolveUrl(baseUrl, std::string(ln));
        if (uri.empty()) return refuse("neplatna adresa v playlistu: " + quotedLine(ln));
        if (durationPending) {
            if (pl.segments.size() >= kMaxPlaylistSegments)
                return refuse("playlist ma vic nez " + std::to_string(kMaxPlaylistSegments) + " segmentu");
            pl.segments.push_back(HlsSegment{uri, pendingDuration, 0, discontinuityPending});
            durationPending = false;
            discontinuityPending = false;
            return true;
        }
        if (variantPending) {
            if (pl.variants.size() >= kMaxPlaylistVariants)
                return refuse("playlist ma vic nez " + std::to_string(kMaxPlaylistVariants) + " variant");
            pendingVariant.uri = uri;
            pl.variants.push_back(std::move(pendingVariant));
            variantPending = false;
            return true;
        }
        return refuse("adresa bez #EXTINF - neni to HLS playlist: " + quotedLine(ln));
    }

    bool finish() {
        if (pl.isMaster && !pl.segments.empty())
            return refuse("playlist micha varianty (#EXT-X-STREAM-INF) a segmenty (#EXTINF)");
        if (!pl.isMaster && !pl.segments.empty() && !targetGiven) {
            double longest = 0.0;
            for (const HlsSegment& s : pl.segments) longest = std::max(longest, s.duration);
            pl.targetDuration = longest;
        }
        for (size_t k = 0; k < pl.segments.size(); ++k)
            pl.segments[k].sequence = pl.mediaSequence + static_cast<int64_t>(k);
        pl.ok = true;
        return true;
    }
};

}  // namespace

std::string_view trimLineBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool tagValue(std::string_view line, std::string_view tag, std::string_view& value) {
    if (!startsWithNoCase(line, tag)) return false;
    if (line.size() == tag.size()) {
        value = {};
        return true;
    }
    if (line[tag.size()] != ':') return false;
    value = trimLineBlanks(line.substr(tag.size() + 1));
    return true;
}

bool hasTag(std::string_view line, std::string_view tag) {
    std::string_view ignored;
    return tagValue(line, tag, ignored);
}

bool parseDecimal(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int d = c - '0';
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

std::string keyMethod(std::string_view value) { return upperCopy(findAttribute(parseAttributeList(value), "METHOD")); }

std::vector<AttributeEntry> parseAttributeList(std::string_view text) {
    std::vector<AttributeEntry> out;
    size_t pos = 0;
    while (pos < text.size() && out.size() < kMaxAttributes) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) ++pos;
        if (pos >= text.size()) break;
        const size_t eq = text.find('=', pos);
        if (eq == std::string_view::npos) break;
        AttributeEntry entry;
        entry.name = upperCopy(trimLineBlanks(text.substr(pos, eq - pos)));
        const size_t start = eq + 1;
        if (start < text.size() && text[start] == '"') {
            const size_t close = text.find('"', start + 1);
            if (close == std::string_view::npos) {
                entry.value = std::string(text.substr(start + 1));
                pos = text.size();
            } else {
                entry.value = std::string(text.substr(start + 1, close - start - 1));
                const size_t comma = text.find(',', close + 1);
                pos = comma == std::string_view::npos ? text.size() : comma + 1;
            }
        } else {
            const size_t comma = text.find(',', start);
            entry.value = std::string(
                trimLineBlanks(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
            pos = comma == std::string_view::npos ? text.size() : comma + 1;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::string findAttribute(const std::vector<AttributeEntry>& entries, std::string_view name) {
    for (const AttributeEntry& e : entries)
        if (e.name == name) return e.value;
    return {};
}

HlsPlaylist parsePlaylist(std::string_view text, const std::string& baseUrl) {
    Parser p;
    if (text.size() > kMaxPlaylistBytes) {
        p.refuse("playlist je vetsi nez " + std::to_string(kMaxPlaylistBytes) + " B");
        return std::move(p.pl);
    }
    for (char c : text)
        if (!allowedByte(static_cast<unsigned char>(c))) {
            p.refuse("ridici znak v playlistu");
            return std::move(p.pl);
        }
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    bool first = true;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        const std::string_view raw = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        const std::string_view ln = trimLineBlanks(raw);
        if (ln.empty()) continue;
        if (first) {
            if (!startsWithNoCase(ln, "#EXTM3U")) {
                p.refuse("chybi #EXTM3U na prvnim radku");
                return std::move(p.pl);
            }
            first = false;
            continue;
        }
        if (!p.line(ln, baseUrl)) return std::move(p.pl);
    }
    if (first)
        p.refuse("prazdny text (chybi #EXTM3U)");
    else
        p.finish();
    return std::move(p.pl);
}

int32_t chooseVariant(const HlsPlaylist& playlist, int64_t maxBandwidth) {
    int32_t best = -1;
    int32_t lowest = -1;
    for (size_t i = 0; i < playlist.variants.size(); ++i) {
        const int64_t bw = playlist.variants[i].bandwidth;
        const int32_t idx = static_cast<int32_t>(i);
        if ((maxBandwidth <= 0 || bw <= maxBandwidth) && (best < 0 || bw > playlist.variants[best].bandwidth))
            best = idx;
        if (lowest < 0 || bw < playlist.variants[lowest].bandwidth) lowest = idx;
    }
    return best >= 0 ? best : lowest;
}

int32_t segmentAtTime(const HlsPlaylist& playlist, double seconds, double* segmentStart) {
    if (segmentStart) *segmentStart = 0.0;
    if (!playlist.ok || playlist.isMaster || playlist.segments.empty() || !playlist.endList || !(seconds >= 0.0))
        return -1;
    double start = 0.0;
    for (size_t i = 0; i < playlist.segments.size(); ++i) {
        const double d = playlist.segments[i].duration;
        if (!(d > 0.0)) return -1;
        if (start + d > seconds) {
            if (segmentStart) *segmentStart = start;
            return static_cast<int32_t>(i);
        }
        start += d;
    }
    return -1;
}
