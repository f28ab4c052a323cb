// Opening and closing the reader, the segment header (EBML header, Segment,
// SeekHead, Info, Tracks, the first Cluster), the truncation checks and the
// choice of the audio track.
#include <cmath>

#include "containers/matroska/ebml.h"
#include "containers/matroska/matroskareader.h"
#include "core/log.h"
#include "mediainfo/hints.h"

namespace {

// Brings a reader from a byte source to a state ready for playback or probing. Opening first
// clears the old state, then finds the Segment, walks its top level to the first Cluster, picks a
// track, sets up its decoder for playback and works out length and leading silence. The order
// matters: times need the scale read from Info, and frame counts need the sample rate, which a
// decoder set-up may correct. The steps pass their results on through the reader's own fields, and
// a failed open ends in close(), which puts those fields back to their defaults.
constexpr int64_t kTruncationSlack = 4096;
constexpr int64_t kLastClusterWindow = 8388608;  // 8 MiB
constexpr int kFirstBlockWalkLimit = 100000;

}  // namespace

// Converts a time to a frame count, clamped to 0 and kMaxTimeFrames. At 44100 Hz, 0.02505 s is
// 1104.705 frames: 1104 when truncated, 1105 when rounded to nearest.
uint64_t mkv::framesForSeconds(double rate, double seconds, bool roundToNearest) {
    const double frames = rate * seconds;
    // The test is negated because any comparison with NaN is false. A NaN or negative value must
    // not reach the cast below, where its result would be undefined.
    if (!(frames > 0.0)) return 0;  // NaN too
    if (frames >= static_cast<double>(kMaxTimeFrames)) return kMaxTimeFrames;
    return static_cast<uint64_t>(roundToNearest ? std::floor(frames + 0.5) : frames);
}

MatroskaReader::MatroskaReader() = default;

MatroskaReader::~MatroskaReader() { close(); }

bool MatroskaReader::open(const std::u16string& address, int index) {
    close();
    // Set before the header is parsed, because several decoder set-ups pass path to firstPackets
    // to fetch trial frames.
    path = address;
    source = openByteReader(address, nullptr);
    if (!source || !source->source) {
        close();
        return false;
    }
    if (!parseHeader(index, true)) {
        close();
        return false;
    }
    setFormat(channels, sampleRate);
    // A length of 0 frames stands for "not known", not for an empty track.
    if (lengthInFrames != 0) setLength(lengthInFrames);
    else setLengthUnknown();
    setCursor(0);
    if (!publish(*this)) {
        close();
        return false;
    }
    readWaitMs = 8;
    source->source->setReadWait(8);
    return true;
}

// Reads the same header as open() but sets up no decoder and does not publish the reader. An
// explicitly requested track is therefore accepted even when it is not usable for playback.
bool MatroskaReader::openForProbe(const std::u16string& address, int index) {
    close();
    path = address;
    source = openByteReader(address, nullptr);
    if (!source || !source->source || !parseHeader(index, false)) {
        close();
        return false;
    }
    return true;
}

// Also runs at the start of each open and after a failed one, so it has to cope with a reader that
// is fresh or only half set up.
void MatroskaReader::close() {
    unpublish();
    resetDecoders();
    source.reset();
    trackNo = trackIndex = forcedVideoTrack = forcedSubtitleTrack = -1;
    codecId.clear();
    codecPrivate.clear();
    stripPrefix.clear();
    channels = sampleRate = bitDepth = 0;
    lengthInFrames = 0;
    durationSeconds = 0.0;
    cursorFrames = 0;
    setCursor(0);
    firstCluster = segmentStart = segmentEnd = 0;
    // One million nanoseconds, so one timecode unit is 1 ms until Info gives another scale.
    timecodeScale = 1000000.0;
    cueIndex.clear();
    indexBuilt = cuesTried = false;
    pcmQueue.clear();
    pendingFrames.clear();
    queueReadIndex = framesToDrop = 0;
    endOfTrack = waitingForData = false;
    readWaitMs = -1;
    resumePosition = 0;
    clusterTime = lastBlockTime = 0.0;
    // A negative cache means "not looked up yet", since 0.0 is a valid first block time.
    seekTarget = firstBlockTimeCache = -1.0;
    badPacketRun = 0;
    gaveUp = false;
    flacFailed_ = false;
}

// Steps 1 and 2: the EBML header, then the Segment and its end.
bool MatroskaReader::readSegmentStart(int64_t& truncationPoint) {
    ByteReader& r = *source;
    mkv::moveTo(r, 0);
    mkv::ElementHeader e;
    // An EBML header of unknown size is refused because it has to be skipped to reach the Segment.
    if (!mkv::readElementHeader(r, e) || e.id != mkv::kEbml || e.unknownSize()) return false;
    mkv::skipElement(r, e);
    mkv::ElementHeader seg;
    if (!mkv::readElementHeader(r, seg) || seg.id != mkv::kSegment) return false;
    segmentStart = seg.dataStart;
    const int64_t s = r.source->size();
    // A declared size of 0 is handled like an unknown one: the end is then taken from the source.
    if (!seg.unknownSize() && seg.size != 0) {
        segmentEnd = seg.end();
        // A shortfall of up to 4096 bytes is tolerated. With a declared end of 1000000, a source
        // of 996000 bytes passes, while one of 900000 sets the truncation point and logs 10.0 %
        // missing. A size of 0 or less gives nothing to compare with.
        if (s > 0 && s < segmentEnd - kTruncationSlack) {
            truncationPoint = s;
            logLine("matroska: soubor je USEKNUTY - hlavicka hlasi konec segmentu na %lld B, na disku je jen %lld B "
                    "(chybi %.1f %% obsahu) - prehravani/previjeni za timhle mistem nikdy nenajde cil",
                    static_cast<long long>(segmentEnd), static_cast<long long>(s),
                    (1.0 - static_cast<double>(s) / static_cast<double>(segmentEnd)) * 100.0);
        }
    } else {
        // With no size from the source either, the Segment counts as empty, so the top-level walk
        // finds no Cluster and the header is refused.
        segmentEnd = s >= 0 ? s : segmentStart;
    }
    return true;
}

// Hands Duration back in raw timecode units, because TimecodeScale may follow it inside Info. The
// caller converts it once the walk is over.
void MatroskaReader::readInfo(int64_t end, double& duration) {
    ByteReader& r = *source;
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < end) {
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) return;
        if (c.id == mkv::kTimecodeScale) {
            const uint64_t scale = readEbmlUint(r, c.size);
            // A zero scale is ignored; it would turn every time in the file into 0.
            if (scale != 0) timecodeScale = static_cast<double>(scale);
        } else if (c.id == mkv::kDuration) {
            duration = readEbmlFloat(r, c.size);
        }
        // Moves to the element's end whatever the value readers consumed, so an ignored or oddly
        // sized child cannot shift the next header.
        mkv::moveTo(r, c.end());
    }
}

// Step 3: the top-level walk up to the first Cluster. Info and Tracks of
// unknown size end the walk, as every other element of unknown size does.
bool MatroskaReader::walkTopLevel(std::vector<MatroskaTrack>& tracks) {
    ByteReader& r = *source;
    int64_t seekHeadStart = -1;
    int64_t seekHeadEnd = -1;
    double duration = 0.0;
    mkv::moveTo(r, segmentStart);
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < segmentEnd) {
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c)) break;
        // Tested before the unknown-size check, because a Cluster may have an unknown size and
        // must still be found.
        if (c.id == mkv::kCluster) {
            firstCluster = c.start;
            // The SeekHead is followed only when no Tracks came before the first Cluster, as in
            // files that store Tracks further on.
            if (tracks.empty() && seekHeadStart >= 0)
                tracks = readTracksViaSeekHead(r, seekHeadStart, seekHeadEnd, segmentStart, segmentEnd);
            mkv::moveTo(r, firstCluster);
            break;
        }
        if (c.unknownSize()) break;
        // Limits the parsing of children to the Segment. The move below still uses the element's
        // full end, so an element that overruns the Segment ends the walk.
        const int64_t end = std::min(c.end(), segmentEnd);
        if (c.id == mkv::kSeekHead) {
            seekHeadStart = c.dataStart;
            seekHeadEnd = c.end();
        } else if (c.id == mkv::kInfo) {
            readInfo(end, duration);
        } else if (c.id == mkv::kTracks) {
            tracks = parseTracks(r, end);
        }
        mkv::moveTo(r, c.end());
    }
    // A Duration that is not a finite positive number counts as unknown.
    if (duration > 0.0 && std::isfinite(duration)) {
        // Units times nanoseconds per unit: a Duration of 5400000 at scale 1000000 gives 5400 s.
        const double seconds = duration * timecodeScale / 1e9;
        if (std::isfinite(seconds)) durationSeconds = seconds;
    }
    return !tracks.empty() && firstCluster != 0;
}

// The requested index counts audio tracks from 0 and is not the track number. A negative index
// asks for the choice by language. When either way yields nothing, the first usable track is
// taken: with track 0 unusable and track 1 usable, a request for 0 gives 1 in playback but 0 in a
// probe.
bool MatroskaReader::chooseTrack(const std::vector<MatroskaTrack>& tracks, int requested, bool playback) {
    std::vector<const MatroskaTrack*> audio;
    for (const MatroskaTrack& t : tracks)
        if (t.type == 2) audio.push_back(&t);
    const int n = static_cast<int>(audio.size());
    int chosen = -1;
    if (requested >= 0) {
        if (requested < n && (!playback || audio[requested]->usable)) chosen = requested;
    } else {
        std::vector<AudioTrackInfo> infos;
        for (int i = 0; i < n; ++i) {
            const MatroskaTrack& t = *audio[i];
            AudioTrackInfo info;
            info.index = i;
            info.codec = t.codecId;
            info.language = t.language;
            info.name = t.name;
            info.channels = static_cast<int32_t>(t.channels);
            // Capped because the target field is a signed 32-bit integer.
            info.sampleRate = t.sampleRate > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(t.sampleRate);
            info.playable = t.usable;
            infos.push_back(std::move(info));
        }
        const int32_t byLanguage = chooseTrackByLanguage(infos);
        if (byLanguage >= 0 && byLanguage < n) chosen = byLanguage;
    }
    for (int i = 0; chosen < 0 && i < n; ++i)
        if (audio[i]->usable) chosen = i;
    if (chosen < 0) return false;
    applyTrack(*audio[chosen], chosen);
    return true;
}

// Step 8: the chosen track's decoder, else the first other usable audio track
// whose decoder sets up.
bool MatroskaReader::setUpWithFallback(const std::vector<MatroskaTrack>& tracks) {
    if (setUpTrackDecoder()) return true;
    // Kept for the log line, since applyTrack overwrites both fields.
    const int firstIndex = trackIndex;
    const std::string firstCodec = codecId;
    int index = -1;
    for (const MatroskaTrack& t : tracks) {
        if (t.type != 2) continue;
        // Counts skipped audio tracks too, so the index means the same as in chooseTrack.
        ++index;
        if (index == firstIndex || !t.usable) continue;
        // A failed set-up can leave decoder state or changed values behind. The reset clears the
        // first, and applyTrack then restores the channels and rate from the track header.
        resetDecoders();
        applyTrack(t, index);
        if (setUpTrackDecoder()) {
            logLine("matroska: stopa %d (%s) nejde otevrit, beru stopu %d (%s)", firstIndex, firstCodec.c_str(), index,
                    codecId.c_str());
            return true;
        }
    }
    return false;
}

// Step 9: length, resume position and leading silence.
void MatroskaReader::finishHeader() {
    // A Duration from Info replaces a length that the FLAC set-up took from its own header;
    // without a Duration that length stands.
    if (durationSeconds > 0.0 && sampleRate != 0) lengthInFrames = mkv::framesForSeconds(sampleRate, durationSeconds, false);
    resumePosition = firstCluster;
    leadingSilenceFrames = 0;
    if (sampleRate != 0) {
        const double t = firstBlockTime();
        if (t > 0.0) leadingSilenceFrames = mkv::framesForSeconds(sampleRate, t, false);
    }
    // PCM decoded in advance gives the exact length. The samples are interleaved, so 96000 samples
    // in 2 channels after 480 silent frames make 48480 frames.
    if (wholeTrackPcm && wholeTrackPcm->channels > 0)
        lengthInFrames = wholeTrackPcm->samples.size() / static_cast<size_t>(wholeTrackPcm->channels) + leadingSilenceFrames;
}

bool MatroskaReader::parseHeader(int index, bool playback) {
    if (!source || !source->source) return false;
    int64_t truncationPoint = -1;
    if (!readSegmentStart(truncationPoint)) return false;
    std::vector<MatroskaTrack> tracks;
    if (!walkTopLevel(tracks)) return false;
    // Runs after the walk because the scale comes from Info. The start of the last Cluster found
    // can shorten the declared duration but not extend it.
    if (truncationPoint > 0 && durationSeconds > 0.0) {
        const double t = lastClusterTime(*source, truncationPoint, timecodeScale);
        if (t >= 0.0 && t < durationSeconds) {
            logLine("matroska: useknuty soubor - delka %.2f s podle posledniho clusteru (hlavicka hlasi %.2f s)", t,
                    durationSeconds);
            durationSeconds = t;
        }
    }
    // Forced tracks are matched by track number, whatever their type, and get no audio decoder.
    // The video track wins when both are set.
    if (forcedVideoTrack >= 1 || forcedSubtitleTrack >= 1) {
        const int32_t wanted = forcedVideoTrack >= 1 ? forcedVideoTrack : forcedSubtitleTrack;
        bool found = false;
        for (const MatroskaTrack& t : tracks)
            if (t.number == wanted) {
                applyTrack(t, -1);
                found = true;
            }
        if (!found) return false;
    } else {
        if (!chooseTrack(tracks, index, playback)) return false;
        if (playback && !setUpWithFallback(tracks)) return false;
    }
    finishHeader();
    return true;
}

// Copies the values of the track header; a decoder set-up run afterwards may replace the channels,
// rate or bit depth. A forced track comes with index -1.
void MatroskaReader::applyTrack(const MatroskaTrack& t, int index) {
    trackIndex = index;
    trackNo = t.number;
    codecId = t.codecId;
    channels = t.channels;
    sampleRate = t.sampleRate;
    bitDepth = t.bitDepth;
    stripPrefix = t.stripPrefix;
    codecPrivate = t.codecPrivate;
    resumePosition = firstCluster;
}

namespace {

// The Cluster at offset o of the window: its Timecode value in units, or false.
bool clusterTimecodeAt(const std::vector<uint8_t>& buf, size_t n, size_t o, uint64_t& value) {
    // Length of an EBML number, given by the first set bit of its first byte: 0x80 gives 1, 0x40
    // gives 2, 0x01 gives 8. A zero byte gives 0, which is invalid.
    auto sizeLength = [](uint8_t first) {
        for (int i = 0; i < 8; ++i)
            if (first & (0x80 >> i)) return i + 1;
        return 0;
    };
    size_t q = o + 4;
    if (q >= n) return false;
    const int l = sizeLength(buf[q]);
    if (l == 0 || q + static_cast<size_t>(l) > n) return false;
    q += static_cast<size_t>(l);
    if (q + 6 <= n && buf[q] == 0xBF && buf[q + 1] == 0x84) q += 6;  // a CRC-32 element
    // The Timecode has to come first in the Cluster. This also rejects most places where the four
    // ID bytes occur by chance inside packet data.
    if (q + 2 > n || buf[q] != 0xE7) return false;
    const int l2 = sizeLength(buf[q + 1]);
    if (l2 == 0 || q + 1 + static_cast<size_t>(l2) > n) return false;
    // Drops the length marker and keeps the value bits. For the bytes E7 82 0B B8 the size is 0x82
    // & 0x7F = 2 and the timecode 0x0BB8 = 3000 units.
    uint64_t v = buf[q + 1] & (0xFF >> l2);
    for (int i = 1; i < l2; ++i) v = (v << 8) | buf[q + 1 + static_cast<size_t>(i)];
    const size_t valueStart = q + 1 + static_cast<size_t>(l2);
    if (v < 1 || v > 8 || valueStart + v > n) return false;
    uint64_t t = 0;
    for (size_t i = 0; i < v; ++i) t = (t << 8) | buf[valueStart + i];
    value = t;
    return true;
}

}  // namespace

// Start time in seconds of the last recognisable Cluster in the 8 MiB before p, or -1 when there
// is none. The reader's position is put back after the read.
double MatroskaReader::lastClusterTime(ByteReader& r, int64_t p, double scale) {
    if (!r.source || p <= 0) return -1.0;
    const int64_t w = std::min(p, kLastClusterWindow);
    const uint64_t saved = r.position;
    std::vector<uint8_t> buf(static_cast<size_t>(w));
    const size_t n = static_cast<size_t>(r.source->read(static_cast<uint64_t>(p - w), buf.data(), buf.size()));
    r.position = saved;
    if (n < 9) return -1.0;
    // Searches backwards from offset n - 9, which keeps the ID bytes inside the data. Testing
    // before the decrement lets the unsigned offset reach 0 without wrapping.
    for (size_t o = n - 9 + 1; o-- > 0;) {
        if (buf[o] != 0x1F || buf[o + 1] != 0x43 || buf[o + 2] != 0xB6 || buf[o + 3] != 0x75) continue;
        uint64_t value = 0;
        if (clusterTimecodeAt(buf, n, o, value)) return mkv::timecodeSeconds(value, scale);
    }
    return -1.0;
}

double MatroskaReader::firstBlockTime() {
    if (firstBlockTimeCache >= 0.0) return firstBlockTimeCache;
    // Stored before any exit, so a failed search also answers 0 and is not repeated. The cache
    // does not follow trackNo, so the track has to be applied before the first call.
    firstBlockTimeCache = 0.0;
    if (!source || !source->source || firstCluster <= 0 || trackNo < 0) return 0.0;
    ByteReader& r = *source;
    const uint64_t saved = r.position;
    mkv::moveTo(r, firstCluster);
    double cluster = 0.0;
    for (int walked = 0; walked < kFirstBlockWalkLimit; ++walked) {
        const int64_t at = mkv::readerPosition(r);
        if (at < 0 || at >= segmentEnd) break;
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c)) break;
        // Not skipped: reading on from here enters the element, and the next header is its first
        // child.
        if (c.id == mkv::kCluster || c.id == mkv::kBlockGroup) continue;
        if (c.unknownSize()) break;
        if (c.id == mkv::kTimecode) {
            cluster = mkv::timecodeSeconds(readEbmlUint(r, c.size), timecodeScale);
        } else if ((c.id == mkv::kSimpleBlock || c.id == mkv::kBlock) && c.size > 4) {
            uint8_t head[12] = {};
            // Twelve bytes cover a track number of up to 8 bytes and the 2-byte relative time.
            const size_t want = static_cast<size_t>(std::min<int64_t>(c.size, 12));
            const size_t got = static_cast<size_t>(mkv::readAt(r, head, want));
            uint64_t number = 0;
            size_t length = 0;
            if (mkv::parseBlockTrackNumber(head, got, number, length) && number == static_cast<uint64_t>(trackNo) &&
                length + 2 <= got) {
                // The block time is a signed big-endian offset from its Cluster: FF F6 is -10
                // units, so at scale 1000000 a Cluster at 2 s gives 1.99 s.
                const auto rel = static_cast<int16_t>((head[length] << 8) | head[length + 1]);
                const double t = cluster + rel * timecodeScale / 1e9;
                firstBlockTimeCache = t > 0.0 ? t : 0.0;
                break;
            }
        }
        mkv::moveTo(r, c.end());
    }
    r.position = saved;
    return firstBlockTimeCache;
}
