/*
 * Reads an MP4 source through a sliding byte window and finds the tracks that its movie box
 * describes. openSource has to succeed first, because it sets the source, fileSize and window that
 * readSampleBytes depends on. scanTopLevelBoxes then steps from header to header until it meets
 * the movie box, loads it and fills the track lists. nextPacket later hands out the entries of
 * samples in order through the same readSampleBytes. These reads share one window and one reader
 * position, so two of them must not run at once.
 */
#include "containers/mp4/mp4audio.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/text.h"
#include "net/redact.h"

namespace {

// Ends the walk over a file made of countless tiny boxes; reaching it before a movie box makes the
// scan fail.
constexpr int kMaxTopLevelBoxes = 4096;

}  // namespace

std::string mp4AddressForLog(const std::u16string& address) {
    const std::string text = wideToUtf8(address);
    return isStreamAddress(text) ? redactUrlForLog(text) : text;
}

Mp4Audio::Mp4Audio() = default;

Mp4Audio::~Mp4Audio() { close(); }

bool Mp4Audio::openSource(const std::u16string& where) {
    address = where;
    std::unique_ptr<io::ByteSource> source = openByteSource(where, nullptr);
    if (!source) return false;
    reader = std::make_unique<ByteReader>();
    reader->source = std::move(source);
    const int64_t size = reader->source->size();
    if (size <= 0) return false;
    fileSize = size;
    resizeWindow(kWindowBytes);
    return true;
}

void Mp4Audio::resizeWindow(size_t bytes) {
    window.assign(bytes, 0);
    window.shrink_to_fit();
    // The zeros just assigned are not file bytes, so a start of -1 forces the next short read to
    // refill.
    windowStart = -1;
    windowLength = 0;
}

bool Mp4Audio::readSampleBytes(int64_t offset, void* destination, uint64_t length) {
    if (!reader || !reader->source || offset < 0 || length == 0) return false;
    // Subtracting instead of adding offset and length avoids overflow. With fileSize 100 and
    // offset 90, a length of 20 is refused because only 10 bytes remain.
    if (static_cast<uint64_t>(offset) > static_cast<uint64_t>(fileSize) ||
        length > static_cast<uint64_t>(fileSize) - static_cast<uint64_t>(offset))
        return false;
    io::ByteSource& source = *reader->source;
    auto* out = static_cast<uint8_t*>(destination);
    // Above half the window (131072 bytes at the normal length) the bytes go straight to the
    // destination, without a second copy. One source read must then deliver them all, while the
    // loop below accepts short reads.
    if (length > window.size() / 2) {
        windowStart = -1;
        windowLength = 0;
        reader->position = static_cast<uint64_t>(offset);
        const uint64_t got = source.read(reader->position, out, length);
        reader->position += got;
        return got == length;
    }
    uint64_t done = 0;
    while (done < length) {
        const int64_t p = offset + static_cast<int64_t>(done);
        // A refill starts at p itself, so a request may straddle two windows: with bytes 0 to
        // 262143 held, 1000 bytes at 262000 take 144 from the window and 856 after a refill at
        // 262144.
        if (windowStart < 0 || p < windowStart || p >= windowStart + windowLength) {
            reader->position = static_cast<uint64_t>(p);
            const uint64_t got = source.read(reader->position, window.data(), window.size());
            reader->position += got;
            if (got == 0) {
                windowStart = -1;
                windowLength = 0;
                return false;
            }
            windowStart = p;
            windowLength = static_cast<int64_t>(got);
        }
        const uint64_t inWindow = static_cast<uint64_t>(windowStart + windowLength - p);
        const uint64_t n = std::min(inWindow, length - done);
        std::memcpy(out + done, window.data() + (p - windowStart), n);
        done += n;
    }
    return true;
}

void Mp4Audio::close() {
    // The object is withdrawn before the decoders, source and tables that serve its reads are
    // released.
    unpublish();
    resetDecoders();
    reader.reset();
    tracks.clear();
    trackTables.clear();
    textTracks.clear();
    textTables.clear();
    textTimescales.clear();
    samples.clear();
    samples.shrink_to_fit();
    videoSeconds = 0.0;
    hasSound = false;
    nextSample = 0;
    window.clear();
    window.shrink_to_fit();
    windowStart = -1;
    windowLength = 0;
    currentTrack = -1;
    channels = 0;
    sampleRate = 0;
    timescale = 0;
    lengthFrames = 0;
    cursorFrames = 0;
    fileSize = 0;
}

namespace {

// The movie timescale from "mvhd": offset 20 (version 1) or 12.
uint32_t movieTimescaleOf(Mp4Span mvhd) {
    if (!mvhd.found() || mvhd.size < 20) return 0;
    // Two time fields follow the 4 version and flag bytes: 4 + 2 * 8 = 20 in version 1, 4 + 2 * 4
    // = 12 otherwise. A version 1 box too short for the field yields 0.
    return mvhd.be32At(mvhd.u8At(0) == 1 ? 20 : 12);
}

bool anyChunkOffsets(const std::vector<Mp4SampleTables>& a, const std::vector<Mp4SampleTables>& b) {
    auto has = [](const Mp4SampleTables& t) { return !t.offsets.empty(); };
    return std::any_of(a.begin(), a.end(), has) || std::any_of(b.begin(), b.end(), has);
}

}  // namespace

bool Mp4Audio::readFileBoxHeader(uint64_t offset, uint32_t& type, uint64_t& size, uint32_t& header) {
    const uint64_t end = static_cast<uint64_t>(fileSize);
    uint8_t head[16];
    // Only 8 bytes are asked for at first, because a small box may end the file and a 16-byte read
    // there would fail.
    if (offset > end || !readSampleBytes(static_cast<int64_t>(offset), head, 8)) return false;
    const bool large = isLargeMp4Box(head);
    if (large && !readSampleBytes(static_cast<int64_t>(offset), head, 16)) return false;
    if (!readMp4BoxHeader(head, large ? 16 : 8, end - offset, type, size, header)) return false;
    // Callers compute size - header and advance by size, so this keeps the subtraction from
    // wrapping, makes each step at least 8 bytes and keeps offset within the file.
    return size >= header && size <= end - offset;
}

bool Mp4Audio::scanTopLevelBoxes(bool remote) {
    uint64_t offset = 0;
    int boxes = 0;
    bool sawFtyp = false, sawMoof = false;
    std::vector<uint8_t> moov;
    const uint64_t end = static_cast<uint64_t>(fileSize);
    while (offset + 8 <= end && boxes < kMaxTopLevelBoxes) {
        uint32_t type = 0, header = 0;
        uint64_t size = 0;
        if (!readFileBoxHeader(offset, type, size, header)) return false;
        if (type == fourcc("ftyp")) sawFtyp = true;
        if (type == fourcc("moof")) sawMoof = true;
        if (type == fourcc("moov")) {
            const uint64_t length = size - header;
            // The length is checked before the allocation, so a damaged header cannot request more
            // than 256 MiB.
            if (length == 0 || length > kMaxMovieBytes) return false;
            moov.resize(static_cast<size_t>(length));
            if (!readSampleBytes(static_cast<int64_t>(offset + header), moov.data(), length)) return false;
            break;
        }
        offset += size;
        ++boxes;
    }
    if (moov.empty()) return false;
    // The spans point into the local moov buffer, which dies on return; whatever the parse keeps
    // must be a copy.
    const Mp4Span movie{moov.data(), moov.size()};
    const Mp4Span mvhd = findMp4Box(movie, fourcc("mvhd"));
    // Old QuickTime files have no "ftyp", so a readable "mvhd" is accepted in its place.
    if (!sawFtyp && !mvhd.found()) return false;
    parseMovieTracks(movie, movieTimescaleOf(mvhd));
    // Runs after the parse because it works on the tracks already recorded; the fragment walk
    // falls back on their default sample duration and size.
    applyTrexDefaults(findMp4Box(movie, fourcc("mvex")), tracks);
    if (tracks.empty() && textTracks.empty()) return false;
    if (sawMoof && !remote && !anyChunkOffsets(trackTables, textTables)) {
        logLine("MP4: fragmentovany soubor (moof) - prenechavam Media Foundation");
        tracks.clear();
        trackTables.clear();
        textTracks.clear();
        textTables.clear();
        textTimescales.clear();
        return false;
    }
    return true;
}

bool Mp4Audio::nextPacket(std::vector<uint8_t>& out) {
    out.clear();
    if (nextSample >= samples.size()) return false;
    // The index advances before the read, so after a failure the next call moves on to the
    // following sample. A sample of size 0 also counts as a failure, since readSampleBytes refuses
    // empty requests.
    const Mp4Sample& sample = samples[nextSample++];
    out.resize(sample.size);
    if (!readSampleBytes(sample.offset, out.data(), sample.size)) {
        out.clear();
        return false;
    }
    return true;
}
