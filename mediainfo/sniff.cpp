/*
 * Tells the kind of a medium from its first bytes, as an extension such as ".mp4", or null when
 * nothing fits. sniffFormat skips ID3 tags and leaves the rest to sniffUntagged, where the first
 * matching test wins. Local files are sniffed strictly and cached by size and write time, while
 * http(s) addresses are sniffed leniently through a memory of one address. matchesExtension
 * combines content and name. Mutexes guard only the cached data and are released before files or
 * sources are read. Results point to string literals, so caches can keep the bare pointers.
 */
#include "mediainfo/sniff.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/text.h"
#include "decoders/esprobe.h"
#include "mediainfo/addresses.h"
#include "net/opener.h"
#include "platform/clock.h"
#include "platform/immortal.h"

namespace {

// Enough for transportStream in its widest case: a start at 207 plus eight steps of 204 ends at
// byte 1839.
constexpr uint64_t kSniffBytes = 2048;
constexpr uint64_t kHtmlBytes = 1024;
constexpr int kMaxSkippedTags = 3;
constexpr int64_t kAttributeCacheMs = 2000;
constexpr size_t kAttributeCacheLimit = 256;
constexpr size_t kLocalCacheLimit = 4096;
constexpr int64_t kRemoteSniffMs = 30000;

// ---- the byte tests, in the order sniffFormat applies them ----

bool at(const uint8_t* b, uint64_t length, uint64_t offset, const char* text, size_t n) {
    // The length is tested first, so memcmp does not read past the buffer.
    return offset + n <= length && std::memcmp(b + offset, text, n) == 0;
}
bool at(const uint8_t* b, uint64_t length, uint64_t offset, const uint8_t* bytes, size_t n) {
    return offset + n <= length && std::memcmp(b + offset, bytes, n) == 0;
}

bool strictMpegAudio(const uint8_t* b, uint64_t length) {
    const uint32_t first = mpegAudioFrameLength(b, length, 0);
    // One header can occur by chance in other data, so a second one must stand exactly where the
    // first frame ends, and its header must lie inside the buffer.
    if (first == 0 || mpegAudioFrameLength(b, length, first) == 0) return false;
    const uint8_t* second = b + first;
    // Both frames must share version, layer and sample rate. The lowest bit of the second byte,
    // which marks a checksum, may differ, so FB and FA agree. The bit rate is not compared, since
    // it may change from frame to frame.
    return (second[1] | 1) == (b[1] | 1) && (second[2] & 0x0C) == (b[2] & 0x0C);
}

// Reads two bytes without a length test; sniffUntagged has made sure of four. Reserved version and
// layer values are refused, so FF FB passes while FF F1, an ADTS header with layer bits 00, does
// not.
bool lenientMpegAudio(const uint8_t* b) {
    return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x18) != 0x08 && (b[1] & 0x06) != 0;
}

// The three header tests of ADTS, and the frame length they carry.
bool adtsHeaderAt(const uint8_t* b, uint64_t length, uint64_t p, uint32_t& frameLength) {
    if (p + 6 > length) return false;
    // The mask F6 leaves out the version bit and the checksum bit. Sampling rate indexes above 12
    // are refused, index 12 being 0x30 under the mask.
    if (b[p] != 0xFF || (b[p + 1] & 0xF6) != 0xF0 || (b[p + 2] & 0x3C) > 0x30) return false;
    // The 13-bit length is spread over three bytes: 00 2E 7F gives 0x2E * 8 + 3 = 371. It counts
    // the header too, hence the minimum of 7 below.
    frameLength = ((b[p + 3] & 3u) << 11) | (static_cast<uint32_t>(b[p + 4]) << 3) | (b[p + 5] >> 5);
    return frameLength >= 7;
}

bool adts(const uint8_t* b, uint64_t length) {
    uint32_t first = 0;
    uint32_t second = 0;
    // The 64-bit sum keeps seven bytes for the second header inside the buffer.
    if (length < 7 || !adtsHeaderAt(b, length, 0, first) || first + 7ull > length) return false;
    return adtsHeaderAt(b, length, first, second);
}

constexpr uint8_t kWave64Riff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                     0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kEbmlMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr uint8_t kPackStart[4] = {0x00, 0x00, 0x01, 0xBA};

// The RIFF family decides alone: a WAVE or AVI form, or nothing.
const char* riffKind(const uint8_t* b, uint64_t length) {
    if (length < 12) return nullptr;
    // The WAVE form is accepted after any of the three signatures that sniffUntagged lets in, the
    // AVI form only after "RIFF".
    if (at(b, length, 8, "WAVE", 4)) return ".wav";
    if (at(b, length, 8, "AVI ", 4) && at(b, length, 0, "RIFF", 4)) return ".avi";
    return nullptr;
}

// An Ogg page decides alone: Opus or Vorbis headers in its first bytes, or nothing.
const char* oggKind(const uint8_t* b, uint64_t length) {
    if (length < 35) return nullptr;
    // An Ogg page header has 27 fixed bytes and then a segment table of varying length, so the
    // codec name is searched for and not expected at one offset. The Vorbis packet has a type byte
    // before its name, which the search steps over.
    for (uint64_t p = 27; p + 8 <= length; ++p) {
        if (at(b, length, p, "OpusHead", 8)) return ".opus";
        if (at(b, length, p, "vorbis", 6)) return ".ogg";
    }
    return nullptr;
}

bool programStream(const uint8_t* b, uint64_t length) {
    // The fifth byte tells a pack header of MPEG-2, such as 0x44, from one of MPEG-1, such as
    // 0x21. Other values are refused.
    return length >= 5 && at(b, length, 0, kPackStart, 4) && ((b[4] & 0xC4) == 0x44 || (b[4] & 0xF1) == 0x21);
}

bool transportStream(const uint8_t* b, uint64_t length) {
    static constexpr uint64_t kStrides[3] = {188, 192, 204};
    // The strides are the plain packet, the packet with a 4-byte prefix, and the packet with 16
    // bytes of error correction. With the prefix the first sync byte is at offset 4, which is why
    // the start position is searched.
    for (uint64_t i = 0; i < 208 && i + 8 <= length; ++i) {
        if (b[i] != 0x47) continue;
        for (uint64_t stride : kStrides) {
            int found = 0;
            for (uint64_t k = 1; k <= 8; ++k) {
                const uint64_t p = i + k * stride;
                // The end of the buffer counts as a miss. Nine sync bytes are needed in all, so
                // even the shortest stride takes at least 1505 bytes.
                if (p >= length || b[p] != 0x47) break;
                ++found;
            }
            if (found == 8) return true;
        }
    }
    return false;
}

const char* elementaryAudio(const uint8_t* b, uint64_t length) {
    const std::vector<uint8_t> bytes(b, b + length);
    audio::EsStreamInfo info;
    if (!audio::probeElementaryAudio(bytes, info)) return nullptr;
    // E-AC-3 has no kind of its own; the alias table below sends ".eac3" and ".ec3" to ".ac3" as
    // well. A codec not named here gives no kind.
    if (info.codec == "AC-3" || info.codec == "E-AC-3") return ".ac3";
    if (info.codec == "DTS") return ".dts";
    return nullptr;
}

// Everything after the ID3 step, on bytes that do not begin with a tag.
const char* sniffUntagged(const uint8_t* b, uint64_t length, bool strict) {
    // The lenient MPEG audio test reads the bytes without checking the length, so this test has to
    // come first.
    if (length < 4) return nullptr;
    if (strict ? strictMpegAudio(b, length) : lenientMpegAudio(b)) return ".mp3";
    if (adts(b, length)) return ".aac";
    if (at(b, length, 0, "fLaC", 4)) return ".flac";
    if (at(b, length, 0, "RIFF", 4) || at(b, length, 0, "RF64", 4) || at(b, length, 0, "BW64", 4))
        return riffKind(b, length);
    if (length >= 28 && at(b, length, 0, kWave64Riff, 16) && at(b, length, 24, "wave", 4)) return ".wav";
    if (length >= 12 && at(b, length, 0, "FORM", 4) && (at(b, length, 8, "AIFF", 4) || at(b, length, 8, "AIFC", 4)))
        return ".aiff";
    if (at(b, length, 0, "caff", 4)) return ".caf";
    if (length >= 16 && at(b, length, 0, kAsfHeader, 16)) return ".asf";
    if (at(b, length, 0, "OggS", 4)) return oggKind(b, length);
    if (at(b, length, 0, kEbmlMagic, 4)) return ".mkv";
    bool skipProgramStream = false;
    if (length >= 8) {
        // The box type stands after the four bytes of the box size.
        if (at(b, length, 4, "ftyp", 4)) return ".mp4";
        if (length >= 9 && b[0] == 'F') {
            // Only the audio and video bits, 0x04 and 0x01, may be set in the flags byte.
            if (b[1] == 'L' && b[2] == 'V' && b[3] == 1 && (b[4] & 0xFA) == 0) return ".flv";
            skipProgramStream = true;
        }
    }
    if (!skipProgramStream && programStream(b, length)) return ".mpg";
    // This scan and the probe after it come last because they look for patterns inside the data,
    // while the tests above need a signature at a fixed place.
    if (transportStream(b, length)) return ".ts";
    return elementaryAudio(b, length);
}

// ---- caches ----

struct AttributeEntry {
    int64_t tickMs = 0;
    bool result = false;
    platform::FileInfo info;
};

// A result holds only while the file still has this size and write time.
struct LocalEntry {
    int64_t size = 0;
    int64_t lastWrite = 0;
    const char* result = nullptr;
};

// Both local caches under one mutex, never held during a file-system call.
struct LocalCaches {
    std::mutex mutex;
    std::unordered_map<std::string, AttributeEntry> attributes;
    std::unordered_map<std::string, LocalEntry> sniffs;
};
LocalCaches& localCaches() { return immortal<LocalCaches>(); }

// What one remote sniff found: the kind, and for WAV the first bytes of the
// content (see remoteWavLead).
struct RemoteFinding {
    const char* result = nullptr;
    std::shared_ptr<const std::vector<uint8_t>> wavLead;
};

// There is a single slot, so a second address pushes out the first. Asking for the kind and then
// the WAV lead of the same address is served by one sniff while the entry is fresh.
struct RemoteSniff {
    std::mutex mutex;
    bool stored = false;
    std::u16string address;
    RemoteFinding finding;
    int64_t storedMs = 0;
};
RemoteSniff& remoteSniff() { return immortal<RemoteSniff>(); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// ---- the kinds an asked extension stands for ----

struct Alias {
    const char* asked;
    const char* kind;
};
// The right-hand kinds are ones the sniff returns, and none of them appears on the left, so a
// single lookup is enough.
constexpr std::array<Alias, 25> kExtensionAliases = {{
    {".wave", ".wav"}, {".aif", ".aiff"}, {".aifc", ".aiff"}, {".oga", ".ogg"}, {".webm", ".mkv"},
    {".mka", ".mkv"},  {".m4a", ".mp4"},  {".m4b", ".mp4"},   {".m4v", ".mp4"}, {".mov", ".mp4"},
    {".3gp", ".mp4"},  {".3g2", ".mp4"},  {".divx", ".avi"},  {".wma", ".asf"}, {".wmv", ".asf"},
    {".adts", ".aac"}, {".m2ts", ".ts"},  {".mts", ".ts"},    {".m2t", ".ts"},  {".vob", ".mpg"},
    {".m2p", ".mpg"},  {".mpeg", ".mpg"}, {".mpe", ".mpg"},   {".eac3", ".ac3"}, {".ec3", ".ac3"},
}};

std::string kindOf(const char* extension) {
    for (const Alias& alias : kExtensionAliases)
        if (equalsNoCase(extension, alias.asked)) return alias.kind;
    // An extension without an alias is returned as spelled. The comparison in anyStandsFor is
    // exact, so ".MP3" would not match a sniffed ".mp3".
    return extension;
}

bool anyStandsFor(const std::vector<const char*>& extensions, const char* kind) {
    // Sniffing cannot tell the members of a family apart: a file sniffed as ".mkv" satisfies a
    // request for ".webm" or ".mka" too.
    for (const char* ext : extensions)
        if (ext != nullptr && kindOf(ext) == kind) return true;
    return false;
}

// The path part ends with the extension, only 'A'-'Z' of the address folded.
bool pathPartEndsWith(const std::string& address, const char* extension) {
    const size_t end = urlPathEnd(address);
    const size_t n = std::strlen(extension);
    if (n > end) return false;
    // The extension is compared as given, so it has to be in lower case already.
    return asciiLowerCopy(address.substr(end - n, n)) == extension;
}

// Up to `limit` bytes from the start of a local file; nullopt when it does not open or read.
std::optional<std::vector<uint8_t>> readFileStart(const std::u16string& path, uint64_t limit) {
    platform::UniqueFd fd = platform::openRegularForReading(platform::systemPath(path));
    if (!fd) return std::nullopt;
    std::vector<uint8_t> buffer(limit, 0);
    const int64_t n = platform::readAt(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    // The buffer shrinks to what was read; otherwise a short file would be sniffed together with
    // the zeros behind it.
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// The strict sniff of an open file after skipping up to three ID3 tags.
const char* sniffOpenFile(int fd) {
    std::vector<uint8_t> buffer(kSniffBytes, 0);
    uint64_t offset = 0;
    for (int skipped = 0;; ++skipped) {
        // The buffer is filled again from behind each tag, so a tag larger than the buffer, for
        // example one with a cover picture, does not hide the audio.
        const int64_t n = platform::readAt(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) return nullptr;
        const auto got = static_cast<uint64_t>(n);
        const uint64_t tag = got >= 10 ? id3TagLength(buffer.data(), got, 0) : 0;
        // A fourth tag is left to sniffFormat, which can skip it only if it ends inside the
        // buffer.
        if (tag > 0 && skipped < kMaxSkippedTags) {
            offset += tag;
            continue;
        }
        return sniffFormat(buffer.data(), got, true);
    }
}

// The bytes of a source from offset 0 up to kWavLeadBytes, starting with the
// `got` bytes already in `start`; reads on while the source gives bytes.
std::shared_ptr<const std::vector<uint8_t>> readWavLead(io::ByteSource& source, const std::vector<uint8_t>& start,
                                                         uint64_t got) {
    auto lead = std::make_shared<std::vector<uint8_t>>(kWavLeadBytes, 0);
    // The bytes already read are reused. This needs kSniffBytes to be no larger than
    // kWavLeadBytes.
    std::memcpy(lead->data(), start.data(), static_cast<size_t>(got));
    uint64_t have = got;
    // A source may give less than asked, so reading goes on until the lead is full or a read gives
    // nothing.
    while (have < kWavLeadBytes) {
        const uint64_t n = source.read(have, lead->data() + have, kWavLeadBytes - have);
        if (n == 0) break;
        have += n;
    }
    lead->resize(static_cast<size_t>(have));
    return lead;
}

// The lenient sniff of an http(s) address, remembered for 30 s. Content that
// sniffs as WAV is read on to its first 64 KiB from the same source, so that
// the test for DTS disguised as WAV needs no request of its own.
RemoteFinding sniffRemote(const std::u16string& address) {
    RemoteSniff& last = remoteSniff();
    {
        std::lock_guard<std::mutex> lock(last.mutex);
        // The lock ends with this block, before the source is opened. Two threads may therefore
        // sniff the same address at once, and the one that finishes last fills the slot.
        if (last.stored && last.address == address && platform::monotonicMs() - last.storedMs < kRemoteSniffMs)
            return last.finding;
    }
    std::unique_ptr<io::ByteSource> source = openByteSource(address, nullptr);
    if (!source) return {};
    std::vector<uint8_t> buffer(kSniffBytes, 0);
    const uint64_t got = source->read(0, buffer.data(), buffer.size());
    // A failed open or an empty first read is not remembered, so the next call tries again. A
    // finding with a null kind is remembered like any other.
    if (got == 0) return {};
    RemoteFinding finding{sniffFormat(buffer.data(), got, false), nullptr};
    if (finding.result != nullptr && std::strcmp(finding.result, ".wav") == 0)
        finding.wavLead = readWavLead(*source, buffer, got);
    // The source is closed before the lock is taken, so other threads do not wait for that.
    source.reset();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.stored = true;
    last.address = address;
    last.finding = finding;
    // The 30 seconds count from the end of the sniff, not from its start.
    last.storedMs = platform::monotonicMs();
    return finding;
}

}  // namespace

uint64_t id3TagLength(const uint8_t* bytes, uint64_t length, uint64_t position) {
    // The position is tested before the subtraction, which would wrap around for a position past
    // the end.
    if (bytes == nullptr || position > length || length - position < 10) return 0;
    const uint8_t* p = bytes + position;
    if (p[0] != 'I' || p[1] != 'D' || p[2] != '3') return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    // Each size byte carries seven bits, and the test above refuses any with the top bit set. The
    // bytes 00 00 02 01 mean 2 * 128 + 1 = 257.
    const uint64_t size = (uint64_t{p[6]} << 21) | (uint64_t{p[7]} << 14) | (uint64_t{p[8]} << 7) | p[9];
    // The size leaves out the 10-byte header, and the footer flag adds 10 more, so 257 gives 267
    // or 277. A real tag is therefore never 0 long.
    return size + ((p[5] & 0x10) ? 20 : 10);
}

uint32_t mpegAudioFrameLength(const uint8_t* bytes, uint64_t length, uint64_t position) {
    if (bytes == nullptr || position > length || length - position < 4) return 0;
    const int n = audio::mpegAudioFrameLength(bytes + position);
    // Zero stands for "no frame here", whether the header is bad or too few bytes are left.
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

const char* sniffFormat(const uint8_t* bytes, uint64_t length, bool strict) {
    if (bytes == nullptr || length < 4) return nullptr;
    // Skip ID3v2 tags that end inside the buffer, then sniff what follows.
    uint64_t p = 0;
    for (;;) {
        const uint64_t tag = id3TagLength(bytes, length, p);
        // The strict comparison leaves at least one byte after the tag. Each round moves p on by
        // 10 or more, so the loop ends.
        if (tag > 0 && tag < length - p) {
            p += tag;
            continue;
        }
        const bool tagged = tag > 0 || at(bytes, length, p, "ID3", 3);
        // The tag reaches the end of the buffer or has a bad size, so what follows is out of
        // sight. Only the lenient way takes the tag itself as a sign of MP3.
        if (tagged) return strict ? nullptr : ".mp3";
        break;
    }
    const char* kind = sniffUntagged(bytes + p, length - p, strict);
    if (kind != nullptr || p == 0) return kind;
    // The tags were skipped but the content was not recognised; the lenient way again goes by the
    // tag.
    return strict ? nullptr : ".mp3";
}

bool cachedFileAttributes(const std::string& utf8Path, const std::u16string& widePath, platform::FileInfo& out) {
    // Only paths that begin with two separators, the form of a network share, use the cache. Other
    // paths are looked up anew on each call.
    const bool uncForm = utf8Path.size() >= 2 && isSeparator(utf8Path[0]) && isSeparator(utf8Path[1]);
    LocalCaches& caches = localCaches();
    if (uncForm) {
        std::lock_guard<std::mutex> lock(caches.mutex);
        const auto it = caches.attributes.find(utf8Path);
        if (it != caches.attributes.end() && platform::monotonicMs() - it->second.tickMs < kAttributeCacheMs) {
            out = it->second.info;
            return it->second.result;
        }
    }
    platform::FileInfo info;
    const bool result = platform::statPath(platform::systemPath(widePath), true, info);
    if (uncForm) {
        std::lock_guard<std::mutex> lock(caches.mutex);
        // A full cache is emptied as a whole, which bounds its size without tracking the age of
        // entries.
        if (caches.attributes.size() >= kAttributeCacheLimit) caches.attributes.clear();
        // Failed lookups are stored too, so a missing share path is not asked for again within 2
        // seconds.
        caches.attributes[utf8Path] = AttributeEntry{platform::monotonicMs(), result, info};
    }
    out = info;
    return result;
}

const char* sniffLocalFile(const std::string& address) {
    if (address.empty() || isStreamAddress(address)) return nullptr;
    const std::u16string path = utf8ToLongPath(address);
    platform::FileInfo info;
    if (!cachedFileAttributes(address, path, info) || info.directory) return nullptr;
    LocalCaches& caches = localCaches();
    {
        std::lock_guard<std::mutex> lock(caches.mutex);
        const auto it = caches.sniffs.find(address);
        // Both values must be equal; an older write time also counts as a change.
        if (it != caches.sniffs.end() && it->second.size == info.size && it->second.lastWrite == info.lastWriteTicks)
            return it->second.result;
    }
    const char* result = nullptr;
    if (platform::UniqueFd fd = platform::openRegularForReading(platform::systemPath(path))) result = sniffOpenFile(fd.get());
    std::lock_guard<std::mutex> lock(caches.mutex);
    if (caches.sniffs.size() >= kLocalCacheLimit) caches.sniffs.clear();
    // The entry carries the attributes taken before the read, so a later change of size or time
    // leads to a new sniff. Null results are kept as well, including those of a file that did not
    // open.
    caches.sniffs[address] = LocalEntry{info.size, info.lastWriteTicks, result};
    return result;
}

const char* sniffAddress(const std::u16string& address) {
    if (address.empty()) return nullptr;
    if (isHttpUrl(address)) return sniffRemote(address).result;
    // A local path is read once here, with no cache and no jump past long tags. A tag that fills
    // the 2048 bytes therefore gives ".mp3".
    const std::optional<std::vector<uint8_t>> bytes = readFileStart(toLongPath(address), kSniffBytes);
    if (!bytes) return nullptr;
    return sniffFormat(bytes->data(), bytes->size(), false);
}

std::shared_ptr<const std::vector<uint8_t>> remoteWavLead(const std::u16string& address) {
    if (address.empty() || !isHttpUrl(address)) return nullptr;
    // The lead is null when the content is not WAV or could not be read. It is shared with the
    // remembered finding and not copied.
    return sniffRemote(address).wavLead;
}

bool matchesExtension(const std::string& address, const std::vector<const char*>& extensions) {
    // Recognised content of a local file overrules its name: a FLAC file called "a.mp3" matches
    // ".flac" and not ".mp3".
    if (const char* sniffed = sniffLocalFile(address)) return anyStandsFor(extensions, sniffed);
    // Names are compared without aliases, so "a.webm" matches here only if ".webm" itself was
    // asked for.
    for (const char* ext : extensions)
        if (ext != nullptr && pathPartEndsWith(address, ext)) return true;
    // A known extension that was not asked for settles the matter without opening the address.
    // Only unknown or missing extensions go on to the lenient sniff, which may cost a request.
    if (isKnownAudioExtension(address)) return false;
    const char* sniffed = sniffAddress(utf8ToWide(address));
    return sniffed != nullptr && anyStandsFor(extensions, sniffed);
}

bool looksLikeHtmlPage(const std::u16string& path) {
    if (path.empty()) return false;
    const std::optional<std::vector<uint8_t>> bytes = readFileStart(toLongPath(path), kHtmlBytes);
    if (!bytes || bytes->size() < 6) return false;
    std::string text(bytes->begin(), bytes->end());
    size_t p = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    p = text.find_first_not_of("\t\n\r ", p);
    // The text must begin with a tag, so prose that merely mentions "<html" does not count.
    if (p == std::string::npos || text[p] != '<') return false;
    const std::string lowered = asciiLowerCopy(text.substr(p));
    // A marker may stand anywhere in the bytes read, so a comment or an XML declaration can come
    // before it.
    for (const char* marker : {"<!doctype html", "<html", "<head", "<body", "<title"})
        if (lowered.find(marker) != std::string::npos) return true;
    return false;
}

bool isStockDecoderFormat(const char* sniffed) {
    if (sniffed == nullptr) return false;
    // The text is compared and not the pointer, so the caller may pass any string; a dot and lower
    // case are needed.
    for (const char* kind : {".mp3", ".wav", ".flac", ".aiff"})
        if (std::strcmp(sniffed, kind) == 0) return true;
    return false;
}
