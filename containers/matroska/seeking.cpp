// The index and seeking: the cluster to restart from, found through the Cues
// (by the SeekHead, a short top-level walk or a scan of the file's tail), by
// bisecting the file for cluster IDs, or by a walk over every cluster; and the
// seek itself, which reopens the source, parses the header again and drops
// decoded frames up to the exact target.
#include <algorithm>

#include "containers/matroska/ebml.h"
#include "containers/matroska/matroskareader.h"

namespace {

// Bounds the memory of the index, whether parseCues or buildClusterIndex fills it; entries beyond
// the cap are left out.
constexpr size_t kMaxIndexEntries = 200000;
constexpr int kCuesWalkClusters = 64;
constexpr int64_t kTailScanBytes = 16777216;  // 16 MiB
constexpr size_t kTailReadBytes = 262144;      // 256 KiB
constexpr int64_t kBisectWindow = 2097152;     // 2 MiB
// Each probe roughly halves the range, so 64 MiB shrinks to the 2 MiB window in about five; the
// cap ends a search whose range shrinks more slowly.
constexpr int kBisectProbes = 24;
constexpr int64_t kProbeSpan = 4194304;  // 4 MiB
constexpr size_t kProbeReadBytes = 65536;
constexpr size_t kMaxProbePoints = 4096;
constexpr size_t kProbePointsDropped = 2048;

// Position breaks ties in time, so cues that repeat the same time and cluster end up next to each
// other, where parseCues can drop them.
bool byTimeThenPosition(const ClusterPoint& a, const ClusterPoint& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.position < b.position;
}

// Gives the reader's current source its read wait again on every way out of a seek.
class RestoreReadWait {
public:
    explicit RestoreReadWait(MatroskaReader& reader) : reader_(reader) {}
    ~RestoreReadWait() {
        // The source is looked up here and not in the constructor, because reopenForSeek may have
        // put another one in its place by now. A negative readWaitMs means there is no wait to
        // give back.
        if (reader_.readWaitMs >= 0 && reader_.source && reader_.source->source)
            reader_.source->source->setReadWait(reader_.readWaitMs);
    }
    RestoreReadWait(const RestoreReadWait&) = delete;
    RestoreReadWait& operator=(const RestoreReadWait&) = delete;

private:
    MatroskaReader& reader_;
};

// Scans [from, end) of the source in reads of `piece` bytes, keeping the last
// 3 bytes of each read in front of the next, and calls test(offset) at every
// offset where `id` (4 bytes) stands; the first offset test accepts is the
// answer, else -1.
template <class Test>
int64_t scanForId(io::ByteSource& source, int64_t from, int64_t end, size_t piece, const uint8_t id[4], Test test) {
    // The 3 extra bytes hold the carried tail, so an ID split between two reads is still seen
    // whole. With 65536-byte pieces from offset 0, an ID at 65534 is missed by the first read and
    // found at o = 1 of the second, whose base is 65533.
    std::vector<uint8_t> buf(piece + 3);
    size_t carried = 0;
    int64_t at = from;  // file offset of buf[carried]
    while (at < end) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), end - at));
        // Each read names its own file offset, so test may move the reader elsewhere without
        // disturbing the scan. A short read just advances by what it got; zero bytes end the scan.
        const size_t got = static_cast<size_t>(source.read(static_cast<uint64_t>(at), buf.data() + carried, want));
        if (got == 0) return -1;
        const size_t total = carried + got;
        const int64_t base = at - static_cast<int64_t>(carried);  // file offset of buf[0]
        for (size_t o = 0; o + 4 <= total; ++o) {
            if (buf[o] != id[0] || buf[o + 1] != id[1] || buf[o + 2] != id[2] || buf[o + 3] != id[3]) continue;
            const int64_t found = test(base + static_cast<int64_t>(o));
            if (found >= 0) return found;
        }
        // Three bytes are one fewer than an ID, so no offset is tested twice.
        carried = std::min<size_t>(3, total);
        std::copy(buf.begin() + static_cast<std::ptrdiff_t>(total - carried), buf.begin() + static_cast<std::ptrdiff_t>(total),
                  buf.begin());
        at += static_cast<int64_t>(got);
    }
    return -1;
}

constexpr uint8_t kClusterId[4] = {0x1F, 0x43, 0xB6, 0x75};
constexpr uint8_t kCuesId[4] = {0x1C, 0x53, 0xBB, 0x6B};

}  // namespace

// Forgets everything tied to the old reading position, including the give-up state, so a track
// that had given up can be read again after a seek. The index, the probe points and seekTarget are
// left alone; reopenForSeek sets the target itself.
void MatroskaReader::resetReadingState() {
    resetDecoders();
    pcmQueue.clear();
    pendingFrames.clear();
    queueReadIndex = 0;
    endOfTrack = false;
    waitingForData = false;
    resumePosition = firstCluster;
    cursorFrames = 0;
    framesToDrop = 0;
    badPacketRun = 0;
    gaveUp = false;
    flacFailed_ = false;
}

ma_result MatroskaReader::seekToFrame(uint64_t frame) {
    if (!source || !source->source) return MA_INVALID_OPERATION;
    // With the whole track decoded ahead there is no cluster to find and no source to reopen: the
    // cursor alone moves, held at lengthInFrames.
    if (wholeTrackPcm) {
        cursorFrames = std::min(frame, lengthInFrames);
        setCursor(cursorFrames);
        return MA_SUCCESS;
    }
    RestoreReadWait restore(*this);
    if (readWaitMs >= 0) source->source->setReadWait(-1);
    // The lookup aims one second before the target. Frame 480000 at 48000 Hz gives x = 10.0 and a
    // search for 9.0; if the first block read then lies at 8.5, applySeekLanding drops 1.5 s, or
    // 72000 frames. Targets within the first second start from the first cluster.
    const double x = sampleRate != 0 ? static_cast<double>(frame) / sampleRate : 0.0;
    double landing = 0.0;
    const int64_t p = findSeekCluster(x - 1.0, landing);
    return reopenForSeek(p, landing, x, frame);
}

// The header parse again on a fresh source, then the reading state at the
// cluster p. The new source is opened before anything is reset, so a source
// that cannot be opened leaves the reader playing on as it was; a parse that
// fails or would play another track or format falls back to the old source.
ma_result MatroskaReader::reopenForSeek(int64_t p, double landing, double target, uint64_t frame) {
    std::unique_ptr<ByteReader> fresh = openByteReader(path, nullptr);
    if (!fresh || !fresh->source) return MA_ERROR;
    // Saved first, because parseOn overwrites both fields before it parses.
    const int32_t index = trackIndex;
    const int32_t number = trackNo;
    // The qualified calls ask the base class for the format it has published; the plain names
    // channels and sampleRate in sameTrack are this reader's own fields, which the new parse may
    // change.
    const uint32_t publishedChannels = DataSource::channels();
    const uint32_t publishedRate = DataSource::sampleRate();
    auto sameTrack = [&] { return trackNo == number && channels == publishedChannels && sampleRate == publishedRate; };
    auto parseOn = [&](std::unique_ptr<ByteReader> reader) {
        resetReadingState();
        source = std::move(reader);
        // Cleared so that sameTrack judges the track this parse chose and not a number left over
        // from before.
        trackNo = trackIndex = -1;
        reopeningForSeek = true;
        const bool ok = parseHeader(index, true) && sameTrack();
        reopeningForSeek = false;
        return ok;
    };
    // The old source stays alive in this local while the fresh one is tried. The second parseOn
    // runs only if the first fails; otherwise the old source is released on return.
    std::unique_ptr<ByteReader> old = std::move(source);
    if (!parseOn(std::move(fresh)) && !parseOn(std::move(old))) {
        // Neither source gives the track back: it ends here rather than play
        // something else under the format miniaudio was told. The cursor is
        // back at 0 with the reading state, and the cursor callback says so.
        resetDecoders();
        endOfTrack = true;
        // This flag makes readPcmFrames answer MA_AT_END at once, before it touches the queue or a
        // decoder.
        gaveUp = true;
        cursorFrames = 0;
        setCursor(0);
        return MA_ERROR;
    }
    // These must follow the parse, since resetReadingState has put resumePosition back to the
    // first cluster and the cursor to 0. The cursor shows the target at once, although decoding
    // restarts earlier and the surplus is dropped.
    resumePosition = p;
    clusterTime = lastBlockTime = landing;
    seekTarget = target;
    cursorFrames = frame;
    setCursor(frame);
    return MA_SUCCESS;
}

// Gives the cluster to restart from for s seconds, with its time in landingSeconds. Cues come
// first, then bisection, and the walk over the clusters last, as it is the costliest. The first
// cluster with time 0 is the fallback: the target is still reached, but by decoding and dropping
// more.
int64_t MatroskaReader::findSeekCluster(double s, double& landingSeconds) {
    landingSeconds = 0.0;
    if (s <= 0.0) return firstCluster;
    // A successful bisection returns without setting indexBuilt, so later seeks bisect again,
    // helped by the points kept in probePoints. Once the walk has been made, this branch is no
    // longer taken.
    if (!loadCues() && !indexBuilt) {
        double t = 0.0;
        const int64_t p = bisectClusters(s, t);
        if (p > 0) {
            landingSeconds = t;
            return p;
        }
    }
    if (!indexBuilt) {
        indexBuilt = true;
        if (!loadCues()) {
            cueIndex.clear();
            buildClusterIndex();
        }
    }
    if (cueIndex.empty()) return firstCluster;
    // Finds the last entry at or before s. With entries at 0, 5 and 10 s, s = 9 gives the one at 5
    // and s = 10 the one at 10.
    auto after = std::upper_bound(cueIndex.begin(), cueIndex.end(), s,
                                  [](double v, const ClusterPoint& c) { return v < c.seconds; });
    if (after == cueIndex.begin()) return firstCluster;
    const ClusterPoint& entry = *(after - 1);
    ByteReader& r = *source;
    mkv::moveTo(r, entry.position);
    uint32_t id = 0;
    // An index entry is trusted only if a Cluster ID really stands at its position, as Cues may
    // not match the file.
    if (!readEbmlId(r, id) || id != mkv::kCluster) return firstCluster;
    landingSeconds = entry.seconds;
    mkv::moveTo(r, entry.position);
    return entry.position;
}

bool MatroskaReader::loadCues() {
    // The search for Cues is made once per reader. Later calls report whether cueIndex holds
    // anything, which is also true after buildClusterIndex has filled it.
    if (cuesTried) return !cueIndex.empty();
    cuesTried = true;
    if (!source || !source->source || segmentStart <= 0 || firstCluster <= 0) return false;
    ByteReader& r = *source;
    int64_t cues = -1;
    int clusters = 0;
    mkv::moveTo(r, segmentStart);
    while (cues < 0 && mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < segmentEnd) {
        mkv::ElementHeader c;
        // An element of unknown size has no end to jump to, so the walk stops there and the tail
        // scan takes over.
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) break;
        if (c.id == mkv::kCues) {
            cues = c.start;
        } else if (c.id == mkv::kSeekHead) {
            const int64_t listed = findSeekHeadEntry(r, c.dataStart, c.end(), segmentStart, segmentEnd, mkv::kCues);
            if (listed > 0) cues = listed;
        } else if (c.id == mkv::kCluster && ++clusters >= kCuesWalkClusters) {
            break;
        }
        mkv::moveTo(r, c.end());
    }
    if (cues < 0) cues = findCuesInTail();
    return cues > 0 && parseCues(cues);
}

int64_t MatroskaReader::findCuesInTail() {
    if (!source || !source->source) return -1;
    const int64_t s = source->source->size();
    if (s <= 0) return -1;
    ByteReader& r = *source;
    // The scan starts no earlier than the first cluster, so a file shorter than 16 MiB does not
    // give a negative offset.
    const int64_t from = std::max(s - kTailScanBytes, firstCluster);
    return scanForId(*r.source, from, s, kTailReadBytes, kCuesId, [&](int64_t at) -> int64_t {
        // The four ID bytes can also turn up by chance inside media data. A match counts only if a
        // positive size and a non-empty CuePoint follow; -1 lets the scan go on.
        mkv::moveTo(r, at + 4);
        int64_t size = 0;
        if (!readEbmlSize(r, size) || size <= 0) return -1;
        mkv::ElementHeader child;
        if (!mkv::readElementHeader(r, child) || child.id != mkv::kCuePoint || child.size <= 0) return -1;
        return at;
    });
}

namespace {

// One CuePoint's time and its (track, relative cluster position) pairs.
void readCuePoint(ByteReader& r, int64_t end, uint64_t& time, std::vector<int64_t>& positions) {
    // The caller presets time, which stays as it is when there is no CueTime. The track number is
    // not read, so positions listed for other tracks are collected too.
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < end) {
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) return;
        if (c.id == mkv::kCueTime) {
            time = readEbmlUint(r, c.size);
        } else if (c.id == mkv::kCueTrackPositions) {
            int64_t position = -1;
            while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < std::min(c.end(), end)) {
                mkv::ElementHeader g;
                if (!mkv::readElementHeader(r, g) || g.unknownSize()) break;
                if (g.id == mkv::kCueClusterPosition) {
                    const uint64_t v = readEbmlUint(r, g.size);
                    // Larger values become -1 and are dropped below, which keeps the conversion to
                    // a signed offset in range.
                    position = v > (uint64_t{1} << 62) ? -1 : static_cast<int64_t>(v);
                }
                mkv::moveTo(r, g.end());
            }
            if (position >= 0) positions.push_back(position);
        }
        mkv::moveTo(r, c.end());
    }
}

}  // namespace

bool MatroskaReader::parseCues(int64_t position) {
    ByteReader& r = *source;
    mkv::moveTo(r, position);
    mkv::ElementHeader cues;
    if (!mkv::readElementHeader(r, cues) || cues.id != mkv::kCues || cues.unknownSize()) return false;
    std::vector<ClusterPoint> entries;
    std::vector<int64_t> positions;
    while (entries.size() < kMaxIndexEntries && mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < cues.end()) {
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) break;
        if (c.id == mkv::kCuePoint) {
            uint64_t time = 0;
            positions.clear();
            readCuePoint(r, std::min(c.end(), cues.end()), time, positions);
            const double seconds = mkv::timecodeSeconds(time, timecodeScale);
            for (int64_t rel : positions) {
                const int64_t absolute = mkv::elementEnd(segmentStart, rel);
                // Cue positions count from the start of the segment's data. Those that land before
                // the first cluster or past the segment's end cannot be a restart point and are
                // left out.
                if (absolute >= firstCluster && absolute < segmentEnd && seconds >= 0.0 &&
                    entries.size() < kMaxIndexEntries)
                    entries.push_back({seconds, absolute});
            }
        }
        mkv::moveTo(r, c.end());
    }
    // After the sort, neighbouring entries for one cluster shrink to the earliest: cues at 10.0
    // and 12.5 s with the same position leave just the one at 10.0.
    std::sort(entries.begin(), entries.end(), byTimeThenPosition);
    cueIndex.clear();
    for (const ClusterPoint& e : entries)
        if (cueIndex.empty() || cueIndex.back().position != e.position) cueIndex.push_back(e);
    return !cueIndex.empty();
}

int64_t MatroskaReader::bisectClusters(double s, double& landingSeconds) {
    if (!source || !source->source || firstCluster <= 0 || firstCluster >= segmentEnd) return -1;
    // Once found is set, lo is the start of a cluster whose time is at or before s. hi is an upper
    // bound that moves down to a later cluster or to a midpoint with nothing usable behind it.
    int64_t lo = firstCluster;
    int64_t hi = segmentEnd;
    const int64_t size = source->source->size();
    if (size > 0 && size < hi) hi = size;
    bool found = false;
    // Points from earlier seeks narrow the range before any new reading is done.
    for (const ClusterPoint& point : probePoints) {
        if (point.seconds <= s && point.position >= lo) {
            lo = point.position;
            found = true;
            landingSeconds = point.seconds;
        } else if (point.seconds > s && point.position < hi) {
            hi = point.position;
        }
    }
    for (int probe = 0; probe < kBisectProbes && hi - lo > kBisectWindow; ++probe) {
        const int64_t mid = lo + (hi - lo) / 2;
        double t = 0.0;
        const int64_t p = findClusterAfter(mid, kProbeSpan, t);
        // The scan from mid met no cluster, or only one at or past hi, so the search goes on below
        // mid. Refusing p >= hi also guarantees that the range shrinks with every probe.
        if (p < 0 || p >= hi) {
            hi = mid;
            continue;
        }
        probePoints.push_back({t, p});
        if (s >= t) {
            lo = p;
            found = true;
            landingSeconds = t;
        } else {
            hi = p;
        }
    }
    // Sorted by time, so trimming the list discards the earliest 2048 points.
    std::sort(probePoints.begin(), probePoints.end(), byTimeThenPosition);
    if (probePoints.size() > kMaxProbePoints)
        probePoints.erase(probePoints.begin(), probePoints.begin() + static_cast<std::ptrdiff_t>(kProbePointsDropped));
    // -1 means no cluster at or before s was seen, for example when the range was within 2 MiB
    // from the start and no probe ran; findSeekCluster then builds the full index.
    return found ? lo : -1;
}

int64_t MatroskaReader::findClusterAfter(int64_t from, int64_t span, double& seconds) {
    seconds = 0.0;
    if (!source || !source->source || from < 0) return -1;
    ByteReader& r = *source;
    const int64_t end = std::min(segmentEnd, mkv::elementEnd(from, span));
    return scanForId(*r.source, from, end, kProbeReadBytes, kClusterId, [&](int64_t at) -> int64_t {
        mkv::moveTo(r, at + 4);
        int64_t size = 0;
        mkv::ElementHeader child;
        // A chance match of the ID bytes is weeded out by requiring a Timecode of 1 to 8 bytes as
        // the first child. A cluster that begins with another element is passed over as well.
        if (!readEbmlSize(r, size) || !mkv::readElementHeader(r, child) || child.id != mkv::kTimecode ||
            child.size < 1 || child.size > 8)
            return -1;
        seconds = mkv::timecodeSeconds(readEbmlUint(r, child.size), timecodeScale);
        return at;
    });
}

// Appends to cueIndex, which the caller has to empty first. Only headers and Timecodes are parsed;
// the blocks are jumped over by means of the element sizes.
void MatroskaReader::buildClusterIndex() {
    if (!source || !source->source || firstCluster <= 0) return;
    ByteReader& r = *source;
    mkv::moveTo(r, firstCluster);
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < segmentEnd && cueIndex.size() < kMaxIndexEntries) {
        mkv::ElementHeader c;
        // A cluster of unknown size ends the walk, and the entries gathered so far remain usable.
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) break;
        if (c.id == mkv::kCluster) {
            mkv::ElementHeader child;
            if (mkv::readElementHeader(r, child) && child.id == mkv::kTimecode && !child.unknownSize())
                cueIndex.push_back({mkv::timecodeSeconds(readEbmlUint(r, child.size), timecodeScale), c.start});
        }
        const int64_t next = c.end();
        if (next <= 0) break;
        mkv::moveTo(r, next);
    }
    // The binary search in findSeekCluster needs the entries in time order, which file order does
    // not guarantee.
    std::sort(cueIndex.begin(), cueIndex.end(), byTimeThenPosition);
}
