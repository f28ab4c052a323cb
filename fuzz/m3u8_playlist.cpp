// The M3U8 parser over any playlist body, with the address it was fetched
// from; then the variant choice and the segment at a time. The first byte
// chooses the base address (a few typical ones, or the first line of the input).
#include "core/url.h"
#include "fuzz/fuzz.h"
#include "hls_testing.h"
#include "net/hls/m3u8.h"

namespace {

const char* const kBases[] = {"http://127.0.0.1:8080/hls/index.m3u8", "https://cdn.example/a/b/master.m3u8?token=t",
                              "http://h"};

// A refused playlist must carry an error text and no entries; an accepted one must keep to the
// caps and hold only addresses that pass isValidHttpUrl.
void checkPlaylist(const HlsPlaylist& pl) {
    if (!pl.ok) {
        fuzz::require(pl.variants.empty() && pl.segments.empty() && !pl.error.empty(), "a refusal holds nothing");
        return;
    }
    fuzz::require(pl.variants.size() <= kMaxPlaylistVariants && pl.segments.size() <= kMaxPlaylistSegments,
                  "variant and segment counts stay within their caps");
    for (const HlsVariant& v : pl.variants)
        fuzz::require(isValidHttpUrl(v.uri) && v.codecs.size() <= kMaxCodecsBytes, "variants are plain addresses");
    for (const HlsSegment& s : pl.segments) fuzz::require(isValidHttpUrl(s.uri), "segments are plain addresses");
}

}  // namespace

// The bytes are taken in a fixed order: base choice, bandwidth, time, an optional base line, then
// the playlist. The seeds must follow the same layout.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    // Steps of 1000 starting below zero: 0 gives -1000, 1 gives 0 and 5000 gives 4999000, so
    // negative and zero bandwidths are tried as well.
    const int64_t bandwidth = static_cast<int64_t>(in.u16()) * 1000 - 1000;
    // The time counts in eighths of a second: 80 gives 10.0, and the maximum is 8191.875.
    const double seconds = static_cast<double>(in.u16()) / 8.0;
    // Any choice from 3 up takes the first line as the base. This has to happen before rest(), or
    // that line would be parsed as part of the playlist.
    const std::string base = choice < 3 ? kBases[choice] : in.line();
    const std::string text = in.rest();
    const HlsPlaylist pl = parsePlaylist(text, base);
    checkPlaylist(pl);
    const int32_t variant = chooseVariant(pl, bandwidth);
    // -1 stands for no choice. After a refusal both lists are empty, so only -1 passes here and in
    // the segment check below.
    fuzz::require(variant >= -1 && variant < static_cast<int32_t>(pl.variants.size()), "a chosen variant exists");
    double start = -1;
    const int32_t segment = segmentAtTime(pl, seconds, &start);
    fuzz::require(segment >= -1 && segment < static_cast<int32_t>(pl.segments.size()), "a found segment exists");
    (void)parseAttributeList(text);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    // The four bytes after the base choice are 0x1388 = 5000 and 0x0050 = 80, that is a bandwidth
    // of 4999000 and a time of 10 seconds. The explicit length keeps the zero byte.
    const auto add = [&](const std::string& name, uint8_t base, const std::string& text) {
        seeds.add(name, std::string(1, static_cast<char>(base)) + std::string("\x13\x88\x00\x50", 4) + text);
    };
    add("vod", 0, hlstest::vodPlaylist(5, 4));
    add("live", 1, hlstest::livePlaylist(1234, 3, 1234, 6));
    add("master", 1,
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
        "low/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2560000,AVERAGE-BANDWIDTH=2000000,RESOLUTION=1280x720\n"
        "https://other.example/hi.m3u8?sig=x\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"cz, main\",URI=\"a.m3u8\"\n");
    add("tags", 2,
        "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n"
        "#EXT-X-KEY:METHOD=NONE\r\n#EXTINF:9.97,title\r\n/abs/s1.ts\r\n#EXT-X-DISCONTINUITY\r\n"
        "#EXTINF:+10.0,\r\n../up/s2.aac\r\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z\r\n#EXTINF:1e1,\r\n"
        "//h2/s3.ts\r\n#EXT-X-ENDLIST\r\n");
    add("refused", 0, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\ns.ts\n#EXT-X-BYTERANGE:100@0\n");
    // Choice 3 is the first one past the table, so the opening line becomes the base, with user
    // info, port, query and fragment in it.
    add("own-base", 3, "http://u:p@h:8080/x/y.m3u8?a=1#f\n#EXTM3U\n#EXTINF:2,\nz.ts\n");
}
