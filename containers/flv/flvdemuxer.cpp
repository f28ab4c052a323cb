/*
 * Turns the audio tags of an FLV file into interleaved float PCM, one tag at a time. Opening scans
 * the tags, then decodes until a first packet gives PCM, because that packet fixes the channels
 * and rate by which lengths, reads and seeks are counted. Reads drain one packet queue and call
 * decodeNextPacket when it needs more. A seek only moves the decode position and marks itself
 * pending; the first tag that then yields PCM settles how many frames to drop. Decoding that runs
 * at the edge of the scanned part also extends the tag index.
 */
#include "containers/flv/flvdemuxer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "decoders/aacconfig.h"
#include "mediainfo/sniff.h"

namespace {

constexpr audio::MfCodecKind kRawAac = 0;
// The largest 32-bit millisecond time: no tag can lie after it, so as a target it means the whole
// file.
constexpr uint32_t kWalkToTheEnd = 0xFFFFFFFF;

// FLV has two sound format codes for MP3, one of them for 8 kHz; both go to the same frame
// decoder.
bool isMp3Format(int32_t format) { return format == kFlvSoundMp3 || format == kFlvSoundMp3At8kHz; }

}  // namespace

bool isFlvExtension(const std::string& address) { return matchesExtension(address, {".flv", ".f4v"}); }

FlvDemuxer::FlvDemuxer() = default;

FlvDemuxer::~FlvDemuxer() { reset(); }

// Also runs after a failed open and from the destructor, so it must cope with a demuxer that is
// only partly set up.
void FlvDemuxer::reset() {
    unpublish();
    std::lock_guard<std::mutex> lock(mutex());
    aac_.close();
    aacInUse_ = false;
    aacOpenConfig_.clear();
    aacOpenChannels_ = aacOpenRate_ = 0;
    mp3_.reset();
    mp3InUse_ = false;
    reader_.reset();
    fileSize_ = 0;
    windowStart_ = -1;
    windowValid_ = 0;
    firstSoundFormat_ = 0;
    channels_ = sampleRate_ = 0;
    length_ = 0;
    duration_ = 0;
    cursor_ = 0;
    index_ = {};
    firstTagOffset_ = decodePosition_ = scanPosition_ = 0;
    lastIndexedMs_ = 0;
    indexComplete_ = false;
    aacConfig_.clear();
    queue_ = {};
    seekPending_ = false;
    seekTarget_ = 0;
    lastDecodedMs_ = 0;
    packet_ = {};
    setCursor(0);
}

bool FlvDemuxer::openBytes(const std::u16string& address) {
    address_ = address;
    reader_ = openByteReader(address, nullptr);
    if (!reader_ || !reader_->source) return false;
    // A live stream of unknown size cannot be walked from its end.
    fileSize_ = reader_->source->size();
    return fileSize_ >= 0;
}

bool FlvDemuxer::open(const std::u16string& address, int32_t /*track*/) {
    reset();
    // The order matters: setUpDecoder works from the sound format, the first tag offset and the
    // AAC configuration that the scan leaves behind.
    if (!openBytes(address) || !scanTags(true) || !setUpDecoder()) {
        reset();
        return false;
    }
    // Needs the sample rate, so it comes after the decoder setup.
    computeLength();
    setFormat(channels_, sampleRate_);
    setLengthOrUnknown(length_);
    setCursor(0);
    if (publish(*this)) return true;
    reset();
    return false;
}

void FlvDemuxer::computeLength() {
    length_ = 0;
    if (sampleRate_ == 0) return;
    uint32_t lastMs = 0;
    if (!lastAudioTime(lastMs)) {
        // The tail cannot be walked back: index the whole file for its last time.
        extendIndexTo(kWalkToTheEnd);
        lastMs = 0;
        for (const FlvAudioTag& tag : index_) lastMs = std::max(lastMs, tag.timestamp);
    }
    // A last tag at 10000 ms and 44100 Hz give 441000 frames. The product is taken in 64 bits
    // because a long file's milliseconds times the rate pass 32 bits.
    length_ = static_cast<uint64_t>(lastMs) * sampleRate_ / 1000;
    // The duration from the script data, in seconds, counts only when the tag times give nothing.
    if (length_ == 0 && duration_ > 0) length_ = static_cast<uint64_t>(sampleRate_ * duration_);
}

// The first call with no layout set adopts the one it is given; later calls only compare. Callers
// discard PCM for which this is false.
bool FlvDemuxer::keepsLayout(uint32_t channels, uint32_t rate) {
    if (channels_ == 0 || sampleRate_ == 0) {
        channels_ = channels;
        sampleRate_ = rate;
        return true;
    }
    return channels == channels_ && rate == sampleRate_;
}

bool FlvDemuxer::setUpDecoder() {
    queue_ = {};
    decodePosition_ = firstTagOffset_;
    if (isMp3Format(firstSoundFormat_)) {
        mp3_.reset(mp3FrameDecoderCreate());
        if (!mp3_) return false;
        mp3InUse_ = true;
        // decodeNextPacket is true only with PCM in the queue, and PCM gets there only after
        // keepsLayout has set channels_, so one success ends the loop. Tags that give no PCM are
        // passed over inside the call.
        while (channels_ == 0 && decodeNextPacket()) {
        }
        return channels_ != 0 && sampleRate_ != 0;
    }
    if (firstSoundFormat_ == kFlvSoundAac) return setUpAac();
    return false;
}

// For a configuration whose channel layout stands in a program config element: when that layout
// equals a numbered one, writes a short configuration naming the number instead.
bool FlvDemuxer::rebuildPceConfig(std::vector<uint8_t>& config, unsigned& channels, int& rate) {
    audio::AacPceInfo pce;
    if (!audio::parseAudioSpecificConfig(aacConfig_, pce) || !pce.ok) return false;
    if (pce.matchedConfig <= 0) {
        logLine("flv: AAC ma rozlozeni kanalu v PCE, ktere neodpovida zadne tabulkove konfiguraci (%u kanalu, %zu "
                "prvku) - stopu neotviram",
                static_cast<unsigned>(pce.channels), pce.elements.size());
        return false;
    }
    // A plain two-byte configuration of the matching layout.
    config.clear();
    uint32_t accumulator = 0;
    unsigned pending = 0;
    audio::AscBitWriter writer{config, accumulator, pending};
    // The fields add up to 16 bits, so no partial byte is left over. Object type 2, rate index 4
    // and configuration 2 give the bytes 0x12 0x10.
    writer.write(static_cast<unsigned>(pce.objectType), 5);
    writer.write(static_cast<unsigned>(pce.rateIndex), 4);
    writer.write(static_cast<unsigned>(pce.matchedConfig), 4);
    writer.write(static_cast<unsigned>(pce.frameLengthFlag), 1);
    writer.write(0, 1);  // dependsOnCoreCoder
    writer.write(0, 1);  // extensionFlag
    rate = audio::mpeg4SampleRate(pce.rateIndex);
    if (rate == 0) return false;
    channels = static_cast<unsigned>(pce.channels);
    logLine("flv: AAC ma rozlozeni v PCE, ale odpovida konfiguraci %d (%u kanalu) - prestavuji hlavicku",
            pce.matchedConfig, channels);
    return true;
}

bool FlvDemuxer::setUpAac() {
    std::vector<uint8_t> config = aacConfig_;
    int rate = 0;
    unsigned channels = 0;
    // The rebuild is tried only when the configuration does not give rate and channels directly.
    // It parses aacConfig_, so it may overwrite the local copy.
    if (!audio::readAscRateChannels(config, rate, channels) && !rebuildPceConfig(config, channels, rate)) return false;
    if (!aac_.open(kRawAac, channels, static_cast<unsigned>(rate), config)) return false;
    aacInUse_ = true;
    // Kept as opened, possibly rebuilt, because seekToFrame reopens the decoder with exactly these
    // values.
    aacOpenConfig_ = config;
    aacOpenChannels_ = channels;
    aacOpenRate_ = static_cast<unsigned>(rate);
    channels_ = aac_.channels;
    sampleRate_ = aac_.sampleRate;
    // The decoder may report another format after its first frame.
    const uint32_t openedChannels = channels_;
    const uint32_t openedRate = sampleRate_;
    // Zeroed so that keepsLayout adopts what the decoder really puts out: HE-AAC configured at
    // 22050 Hz may come out at 44100. If the first packet gives nothing, the format reported at
    // opening is put back.
    channels_ = sampleRate_ = 0;
    if (!decodeNextPacket() || channels_ == 0) {
        channels_ = openedChannels;
        sampleRate_ = openedRate;
    }
    // The first packet's PCM stays in the queue.
    return channels_ != 0 && sampleRate_ != 0;
}

bool FlvDemuxer::packetDecoded() {
    // Samples are interleaved: 2304 samples in 2 channels are 1152 frames. With no layout yet the
    // packet counts as empty.
    queue_.filled(channels_ > 0 ? queue_.samples.size() / channels_ : 0);
    return queue_.frames > 0;
}

bool FlvDemuxer::decodeMp3Tag(const std::vector<uint8_t>& data) {
    queue_.samples.clear();
    float frame[kMp3MaxFrameSamples];
    size_t at = 1;  // after the sound format byte
    // The subtraction is unsigned: it holds because decodeNextPacket passes no empty tag and the
    // step below never moves past the end. A tag may hold several frames; fewer than 4 bytes
    // cannot hold a frame header.
    while (data.size() - at >= 4) {
        const int left = static_cast<int>(std::min<size_t>(data.size() - at, INT32_MAX));
        int frameBytes = 0, channels = 0, rate = 0;
        const int samples = mp3FrameDecoderDecode(mp3_.get(), data.data() + at, left, frame, &frameBytes, &channels, &rate);
        // Without progress the loop would never end.
        if (frameBytes <= 0) break;
        // A frame of another layout than the track's is dropped: the PCM buffer
        // holds the track's channel count only.
        if (samples > 0 && channels > 0 && rate > 0 &&
            keepsLayout(static_cast<uint32_t>(channels), static_cast<uint32_t>(rate)))
            queue_.samples.insert(queue_.samples.end(), frame,
                                  frame + static_cast<size_t>(samples) * static_cast<size_t>(channels));
        at += static_cast<size_t>(std::min(frameBytes, left));
    }
    return packetDecoded();
}

bool FlvDemuxer::decodeAacTag(const std::vector<uint8_t>& data) {
    queue_.samples.clear();
    // The first two bytes are the sound format and the packet type; decodeTag has checked that
    // both exist. False here makes the caller go on to the next tag.
    if (!aac_.decode(data.data() + 2, data.size() - 2, queue_.samples) || queue_.samples.empty()) return false;
    if (!keepsLayout(aac_.channels, aac_.sampleRate)) queue_.samples.clear();
    return packetDecoded();
}

bool FlvDemuxer::decodeTag(const Tag& tag) {
    packet_.resize(tag.header.dataSize);
    if (!readAt(tag.dataOffset(), packet_.data(), tag.header.dataSize, false)) return false;
    // The high four bits hold the sound format: 0xAF gives 10, AAC.
    const int32_t format = packet_[0] >> 4;
    bool decoded = false;
    // Tags of a codec other than the opened one are skipped, and so are AAC packets of type 0,
    // which carry the configuration and no audio.
    if (isMp3Format(format) && mp3InUse_) {
        decoded = decodeMp3Tag(packet_);
    } else if (format == kFlvSoundAac && aacInUse_ && packet_.size() > 1 && packet_[1] != 0) {
        // Noted before decoding, even if no PCM comes out, so that PCM drained at the end of the
        // file has a time.
        lastDecodedMs_ = tag.header.timestamp;
        decoded = decodeAacTag(packet_);
    }
    if (decoded) settleSeek(tag.header.timestamp);
    return decoded;
}

// Acts once per seek. With target frame 44100 at 44100 Hz and a first tag at 975 ms, the tag
// starts at frame 42997 and 1103 frames are dropped. A tag at or after the target drops none.
void FlvDemuxer::settleSeek(uint32_t tagMs) {
    if (!seekPending_) return;
    seekPending_ = false;
    const uint64_t tagFrame = static_cast<uint64_t>(tagMs) * sampleRate_ / 1000;
    queue_.toDrop = seekTarget_ > tagFrame ? seekTarget_ - tagFrame : 0;
}

bool FlvDemuxer::decodeNextPacket() {
    Tag tag;
    while (decodePosition_ >= 0 && decodePosition_ + static_cast<int64_t>(kFlvTagHeaderBytes) <= fileSize_ &&
           tagAt(decodePosition_, tag)) {
        // The index grows only while decoding stands exactly where scanning stopped; anywhere
        // else, entries would be repeated or leave a gap.
        if (!indexComplete_ && index_.size() < kMaxIndexEntries && decodePosition_ == scanPosition_) {
            if (tag.header.type == kFlvTagAudio && tag.header.dataSize > 0) addToIndex(tag);
            scanPosition_ = tag.next();
        }
        // Moved on before decoding, so a tag that fails is passed over and not tried again.
        decodePosition_ = tag.next();
        if (tag.header.type == kFlvTagAudio && tag.header.dataSize > 0 && decodeTag(tag)) return true;
    }
    // The walk ended where the scan stands, so no tag is left to index.
    if (decodePosition_ == scanPosition_) indexComplete_ = true;
    if (!aacInUse_) return false;
    queue_.samples.clear();
    // The system decoder can hold back PCM until it is told that no more input comes.
    aac_.drain(queue_.samples);
    if (!queue_.samples.empty() && !keepsLayout(aac_.channels, aac_.sampleRate)) queue_.samples.clear();
    if (!packetDecoded()) return false;
    // A seek close to the end may get its first PCM only from the drain; it is then timed by the
    // last packet fed.
    settleSeek(lastDecodedMs_);
    return true;
}

ma_result FlvDemuxer::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (!reader_ || channels_ == 0) return containers::kInvalidOperation;
    framesRead = queue_.deliver(out, frameCount, channels_, [this] { return decodeNextPacket(); });
    cursor_ += framesRead;
    setCursor(cursor_);
    // A short read still succeeds; the end is reported only when not one frame came.
    return framesRead > 0 ? containers::kSuccess : containers::kAtEnd;
}

ma_result FlvDemuxer::seekToFrame(uint64_t frame) {
    if (!reader_ || sampleRate_ == 0) return containers::kInvalidOperation;
    const double t = static_cast<double>(frame) / sampleRate_ * 1000.0;
    // Converting a double beyond the 32-bit range is undefined, so such targets are capped first.
    const uint32_t targetMs = t >= 4294967295.0 ? kWalkToTheEnd : static_cast<uint32_t>(t);
    // Tags before the target's prime the decoder: both codecs overlap one
    // frame with the next, and an MPEG-audio frame's data may begin up to 511
    // bytes back in the frames before it (the bit reservoir).
    const PreRoll preRoll = mp3InUse_ ? PreRoll{1, 512} : PreRoll{1, 0};
    bool landed = false;
    int64_t start = firstTagOffset_;
    // The index cannot answer yet: it is unfinished and its last entry lies before the target.
    if (!indexComplete_ && (index_.empty() || lastIndexedMs_ < targetMs)) {
        const double lengthMs = static_cast<double>(length_) * 1000.0 / sampleRate_;
        if (lengthMs > 0 && lengthMs > t) {
            // Nearer the end than the indexed part: walk back from the end
            // instead of indexing the file up to the target.
            const double estimate = firstTagOffset_ + (fileSize_ - firstTagOffset_) * t / lengthMs;
            // Assumes an even byte rate. In a 100 MB file scanned to 1 MB, a target at 90 % is
            // estimated at 90 MB: 89 MB from the scan but 10 MB from the end, so the walk starts
            // at the end.
            if (std::abs(estimate - static_cast<double>(scanPosition_)) > static_cast<double>(fileSize_) - estimate)
                landed = findLandingBackward(targetMs, preRoll, start);
        }
        if (!landed) extendIndexTo(targetMs);
    }
    if (!landed) start = landFromIndex(targetMs, preRoll);
    // Both decoders carry state from the old position, which must not mix into the audio after the
    // jump.
    if (mp3InUse_) mp3FrameDecoderReset(mp3_.get());
    if (aacInUse_) {
        aac_.close();
        if (!aac_.open(kRawAac, aacOpenChannels_, aacOpenRate_, aacOpenConfig_)) return containers::kError;
    }
    queue_.empty();
    decodePosition_ = start;
    // What to drop follows from the time of the first tag that gives PCM:
    // tags whose frames cannot decode yet (the reservoir) give none.
    queue_.toDrop = 0;
    seekPending_ = true;
    seekTarget_ = frame;
    // The cursor shows the target at once, though decoding restarts earlier; dropping the frames
    // in between makes the two agree.
    cursor_ = frame;
    setCursor(cursor_);
    return containers::kSuccess;
}

// Takes the same steps as open but neither computes a length nor publishes; the demuxer's
// destructor closes the file.
std::vector<AudioTrackInfo> listFlvAudioTracks(const std::u16string& address) {
    auto demuxer = std::make_unique<FlvDemuxer>();
    if (!demuxer->openBytes(address) || !demuxer->scanTags(true) || !demuxer->setUpDecoder()) return {};
    AudioTrackInfo track;
    track.index = 0;
    // setUpDecoder succeeds only for these two codecs, so whatever is not AAC is MP3.
    track.codec = demuxer->systemAacInUse() ? "AAC" : "MP3";
    track.channels = static_cast<int32_t>(demuxer->trackChannels());
    track.sampleRate = static_cast<int32_t>(demuxer->trackSampleRate());
    track.playable = true;
    return {track};
}
