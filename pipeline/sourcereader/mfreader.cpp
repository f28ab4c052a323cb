/*
 * Decodes one audio stream of a file to interleaved 32-bit float through the platform's source
 * reader. Opening picks a stream, fixes its format and length, works out how many leading frames
 * to drop and buffers a first sample, whose time becomes the origin for exact seeks. Reading
 * serves that buffer and refills it sample by sample. Seeking only empties it; the next sample
 * then tells where the source landed and how many frames must still be dropped. Positions and
 * counts are in frames, one value per channel.
 */
#include "pipeline/sourcereader/mfreader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "containers/mp4/mp4.h"
#include "containers/mp4/mp4audio.h"
#include "core/log.h"
#include "core/text.h"
#include "decoders/mfdecoder.h"
#include "mediainfo/sniff.h"
#include "pipeline/sourcereader/mfstreams.h"
#include "platform/localfile.h"
#include "platform/sourcereader.h"

bool isMfExtension(const std::string& address) {
    return matchesExtension(address, {".m4a", ".m4b", ".aac", ".adts", ".wma", ".asf", ".mp4", ".m4v", ".mov", ".avi",
                                      ".wmv", ".3gp", ".3g2"});
}

namespace audio {
namespace {

constexpr double kTicksPerSecond = 10000000.0;  // time stamps in 100-ns units

// Windows Media files carry a duration that the decoded stream may run past.
bool limitedByDuration(const std::u16string& path) {
    // Only the text after the last dot counts, with ASCII letters lowered, so "a.WMV" matches.
    const size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos) return false;
    std::u16string ext = path.substr(dot);
    for (char16_t& c : ext)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return ext == u".wmv" || ext == u".wma" || ext == u".asf";
}

// The try order: the streams' ordinals sorted by their keys (the MP4 track
// numbers, or the ordinals), the requested track first.
std::vector<size_t> tryOrder(const std::vector<int32_t>& keys, int32_t track) {
    // With keys {3, 1, 2} and track 2, the sort gives ordinals {1, 2, 0} and the partition {2, 1,
    // 0}. Equal keys keep their stream order, and a track that matches no key leaves the sorted
    // order.
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::stable_partition(order.begin(), order.end(), [&](size_t i) { return keys[i] == track; });
    return order;
}

}  // namespace

MfReader::MfReader() = default;

MfReader::~MfReader() { close(); }

// Takes no lock itself; close calls it with the mutex held. The source reader goes before
// mfRelease, and the acquired flag pairs each release with one acquire, so repeated closes do no
// harm.
void MfReader::reset() {
    unpublish();
    reader.reset();
    if (acquired) {
        mfRelease();
        acquired = false;
    }
    channels = sampleRate = 0;
    cursorFrames = lengthFrames = framesToDrop = 0;
    trimActive = false;
    trimBase = 0;
    firstSampleTime = lastSampleTime = 0;
    exactSeekPending = false;
    seekTarget = 0;
    buffer.clear();
    // clear alone would keep the memory allocated.
    buffer.shrink_to_fit();
    consumed = 0;
    ended = false;
    setFormat(0, 0);
    setCursor(0);
    setLengthUnknown();
}

void MfReader::close() {
    std::lock_guard<std::mutex> lock(mutex());
    reset();
}

bool MfReader::open(const std::u16string& path, int32_t track) {
    // Allows opening again on a used reader: the earlier source and its acquire are given back
    // first.
    close();
    if (!mfAcquire()) return false;
    acquired = true;
    const std::string utf8 = wideToUtf8(path);
    limitToLength = limitedByDuration(path);
    reader = platform::SourceReader::open(platform::systemPath(path));
    if (!reader) {
        close();
        return false;
    }
    // Starts with every stream off; takeStream later switches on just the one it is trying.
    reader->setStreamSelection(platform::kSourceAllStreams, false);
    const std::vector<uint32_t> streams = mfAudioStreams(*reader);

    // An MP4 file is scanned by the MP4 reader for its track numbers and edit lists.
    const bool mp4Name = isMp4Extension(utf8);
    std::unique_ptr<Mp4Audio> mp4;
    if (mp4Name) {
        mp4 = std::make_unique<Mp4Audio>();
        // A failed scan does not fail the open; the streams are then keyed by their ordinals
        // instead of track numbers.
        if (!mp4->openTrack(path, -1)) mp4.reset();
    }
    const std::vector<int32_t> map =
        mp4 ? matchMfStreamsToMp4Tracks(*reader, streams, mp4->tracks) : std::vector<int32_t>{};

    std::vector<uint32_t> tryList;
    std::vector<int32_t> keys;
    if (streams.empty()) {
        // With no audio stream listed, the generic first-audio selector is tried, keyed as the
        // requested track.
        tryList.push_back(platform::kSourceFirstAudioStream);
        keys.push_back(track);
    } else {
        std::vector<int32_t> all(streams.size());
        for (size_t k = 0; k < streams.size(); ++k) all[k] = map.empty() ? static_cast<int32_t>(k) : map[k];
        for (size_t k : tryOrder(all, track)) {
            tryList.push_back(streams[k]);
            keys.push_back(all[k]);
        }
    }
    int32_t takenTrack = -1;
    bool nativeAac = false;
    // The order matters: takeStream sets the stream index that readFormat queries, and readLength
    // needs the sample rate that readFormat stores.
    if (!takeStream(tryList, keys, takenTrack) || !readFormat(nativeAac)) {
        close();
        return false;
    }
    readLength();
    if (!publish(*this)) {
        close();
        return false;
    }
    if (mp4Name) {
        Mp4EditListInfo facts;
        if (mp4) {
            const auto count = static_cast<int32_t>(mp4->tracks.size());
            // A taken track outside 1 to count - 1 falls back to track 0: with three tracks, 5 and
            // -1 both ask for track 0.
            facts = mp4->editListInfo(static_cast<uint64_t>(takenTrack >= 1 && takenTrack < count ? takenTrack : 0));
        }
        applyMp4Priming(facts, nativeAac, utf8);
    }
    // Comes after the priming step, which may shorten lengthFrames.
    setLengthOrUnknown(lengthFrames);
    // Getting one sample proves that the stream decodes. It stays in the buffer and is what the
    // first read delivers from.
    if (!readNextSample()) {
        logLine("MF: stopa se otevrela, ale nevydala ani jeden vzorek - beru to jako neprehratelnou (%s)", utf8.c_str());
        close();
        return false;
    }
    // Later seeks measure sample times from this origin, as a stream need not start at time zero.
    firstSampleTime = lastSampleTime;
    return true;
}

// Takes the first stream of the try list that gives float output.
bool MfReader::takeStream(const std::vector<uint32_t>& tryList, const std::vector<int32_t>& keys,
                          int32_t& takenTrack) {
    for (size_t i = 0; i < tryList.size(); ++i) {
        // Deselecting everything on each round keeps a stream that was just rejected from staying
        // selected.
        reader->setStreamSelection(platform::kSourceAllStreams, false);
        reader->setStreamSelection(tryList[i], true);
        streamIndex = tryList[i];
        platform::SourceMediaType current;
        if (reader->setFloatOutput(tryList[i]) != platform::kSourceOk ||
            reader->currentMediaType(tryList[i], current) != platform::kSourceOk)
            continue;
        if (i > 0) logLine("MF: prvni zvukova stopa nejde otevrit, beru dalsi (stream %u)", tryList[i]);
        takenTrack = keys[i];
        return true;
    }
    return false;
}

// The channels and rate of the float output; whether the stream's own coding is AAC.
bool MfReader::readFormat(bool& nativeAac) {
    platform::SourceMediaType current, native;
    if (reader->currentMediaType(streamIndex, current) != platform::kSourceOk) return false;
    // A failed query of the native type is no error; the stream just does not count as AAC.
    nativeAac = reader->nativeMediaType(streamIndex, 0, native) == platform::kSourceOk &&
                native.subtype == platform::SourceAudioFormat::Aac;
    // Reads divide by the channel count and copy the samples as floats, so zero counts and other
    // sample widths are refused here.
    if (current.channels == 0 || current.sampleRate == 0 || current.bitsPerSample != 32) return false;
    channels = current.channels;
    sampleRate = current.sampleRate;
    setFormat(channels, sampleRate);
    return true;
}

void MfReader::readLength() {
    int64_t duration = 0;
    // An unusable duration leaves lengthFrames at 0, which reads treat as no limit.
    if (reader->duration(duration) != platform::kSourceOk || duration < 1) return;
    // Rounds to the nearest frame: 25000000 ticks at 48000 Hz make 2.5 s, or 120000 frames.
    lengthFrames = static_cast<uint64_t>(static_cast<double>(duration) / kTicksPerSecond * sampleRate + 0.5);
}

// The priming of an MP4 track that the source reader leaves in.
void MfReader::applyMp4Priming(const Mp4EditListInfo& facts, bool nativeAac, const std::string& utf8Path) {
    // Converts track time units to output frames: a timescale of 24000 at 48000 Hz gives 2, so a
    // media time of 1024 skips 2048 frames. A zero timescale counts units as frames.
    const double q = facts.timescale != 0 ? static_cast<double>(sampleRate) / facts.timescale : 1.0;
    const double skip = static_cast<double>(facts.editMediaTime) * q + 0.5;
    const double total = facts.duration != 0 ? static_cast<double>(facts.duration) * q
                                             : static_cast<double>(lengthFrames);
    // A skip that would swallow the whole track, or is too big to convert sensibly, is ignored. An
    // unknown total of 0 does not rule it out.
    const bool usable = !(skip >= 1e18) && !(total > 0 && skip >= total);
    if (facts.editMediaTime != 0 && usable) {
        framesToDrop = static_cast<uint64_t>(skip);
        logLine("MP4: seznam uprav rika zahodit %llu vzorku (MF to ignoruje) - %s",
                static_cast<unsigned long long>(framesToDrop), utf8Path.c_str());
    } else if (nativeAac && !facts.hasEditList && channels > 2) {
        framesToDrop = 1024;
        logLine("MP4: vicekanalovy AAC bez seznamu uprav - zahazuji %llu vzorku primingu (MF ho nezahodil) - %s",
                static_cast<unsigned long long>(framesToDrop), utf8Path.c_str());
    }
    if (facts.editMediaTime != 0 && facts.zeroDurationEdit) {
        // For this kind of edit, seeks go by plain time with no exact drop; frames already set to
        // be dropped at the start still are.
        trimActive = false;
        trimBase = 0;
        return;
    }
    trimActive = true;
    // framesToDrop counts down to zero while reading, so seeks need this lasting copy of the
    // offset.
    trimBase = framesToDrop;
    if (facts.editDuration == 0 || !(total > 0)) return;
    // The edit's length is believed only within 4096 frames of what remains. With 100000 in total
    // and 1024 dropped, 98976 remain: an edit of 98000 becomes the length, while one of 90000 is
    // ignored.
    const double remaining = total - static_cast<double>(framesToDrop);
    const double edit = std::ceil(static_cast<double>(facts.editDuration) * q);
    if (remaining > 0 && std::fabs(edit - remaining) <= 4096) {
        lengthFrames = static_cast<uint64_t>(std::llround(std::min(edit, remaining)));
        limitToLength = true;
    }
}

bool MfReader::readNextSample() {
    buffer.clear();
    consumed = 0;
    // Once ended, the source is not asked again until a seek or a reset.
    if (!reader || ended) return false;
    // The cap keeps a source that goes on returning empty samples from looping forever; reaching
    // it counts as the end.
    for (int attempt = 0; attempt < kMaxEmptyReads; ++attempt) {
        platform::SourceSample sample;
        const uint32_t result = reader->readSample(streamIndex, sample);
        // A type change ends the stream as well, because channels and rate were fixed at the open.
        if (result != platform::kSourceOk ||
            (sample.flags & (platform::kSourceEndOfStream | platform::kSourceCurrentTypeChanged)) != 0) {
            ended = true;
            return false;
        }
        if (!sample.present || sample.pcm.empty()) continue;
        buffer.swap(sample.pcm);
        lastSampleTime = sample.time;
        if (exactSeekPending) {
            exactSeekPending = false;
            // The source may land before the target. At 48000 Hz with target 10000, a sample
            // 1000000 ticks after the first lies at frame 4800, so 5200 frames are dropped.
            // Landing past the target drops none.
            const double drop = static_cast<double>(seekTarget) -
                                static_cast<double>(sample.time - firstSampleTime) / kTicksPerSecond * sampleRate +
                                0.5;
            framesToDrop = drop >= 1 ? static_cast<uint64_t>(drop) : 0;
        }
        return true;
    }
    ended = true;
    return false;
}

ma_result MfReader::readPcmFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (channels == 0) return containers::kInvalidOperation;
    uint64_t wanted = frameCount;
    // With length 1000 and cursor 900, a request for 480 shrinks to 100. A cursor beyond the
    // length gives 0 instead of wrapping around.
    if (limitToLength && lengthFrames != 0)
        wanted = std::min(wanted, lengthFrames > cursorFrames ? lengthFrames - cursorFrames : 0);
    uint64_t delivered = 0;
    while (delivered < wanted) {
        const uint64_t available = buffer.size() / channels - consumed;
        if (available == 0) {
            if (!readNextSample()) break;
            continue;
        }
        // A drop can span samples: 2112 frames over samples of 1024 go as 1024, 1024 and 64.
        // Dropped frames count neither as delivered nor towards the cursor.
        if (framesToDrop > 0) {
            const uint64_t n = std::min(framesToDrop, available);
            consumed += n;
            framesToDrop -= n;
            continue;
        }
        const uint64_t n = std::min(available, wanted - delivered);
        std::copy_n(buffer.data() + consumed * channels, n * channels, out + delivered * channels);
        consumed += n;
        delivered += n;
    }
    cursorFrames += delivered;
    setCursor(cursorFrames);
    framesRead = delivered;
    // A short read still succeeds; the end is reported only when nothing was delivered, which
    // includes a request for zero frames.
    return delivered == 0 ? containers::kAtEnd : containers::kSuccess;
}

ma_result MfReader::seekToPcmFrame(uint64_t frame) {
    if (!reader || sampleRate == 0) return containers::kInvalidOperation;
    // Callers count from the first audible frame, the source from its own start: with a trimBase
    // of 2112, frame 1000 is 3112.
    const uint64_t target = frame + trimBase;
    double position = 0;
    if (!trimActive) {
        position = static_cast<double>(frame) / sampleRate * kTicksPerSecond;
    } else if (target > kSeekPreRollFrames) {
        // Aims kSeekPreRollFrames early so the decoder has run up before the target. A target
        // within that distance keeps position 0, the start.
        position = static_cast<double>(firstSampleTime) +
                   static_cast<double>(target - kSeekPreRollFrames) / sampleRate * kTicksPerSecond;
    }
    // A target past what 64 bits of 100-ns units hold seeks to the end.
    const int64_t ticks = position >= 9.2e18 ? INT64_MAX : std::max<int64_t>(static_cast<int64_t>(position), 0);
    // Nothing of this object's state has changed yet, so a refused seek leaves the buffer and
    // cursor as they were.
    if (reader->setCurrentPosition(ticks) != platform::kSourceOk) return containers::kError;
    buffer.clear();
    consumed = 0;
    ended = false;
    cursorFrames = frame;
    setCursor(frame);
    // Priming not yet dropped belongs to the old position; with trimming on, the next sample sets
    // a new count.
    framesToDrop = 0;
    seekTarget = target;
    exactSeekPending = trimActive;
    return containers::kSuccess;
}

}  // namespace audio
