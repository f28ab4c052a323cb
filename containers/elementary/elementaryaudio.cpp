/*
 * Reads bare AC-3, E-AC-3 and DTS files as float PCM. Opening looks for a run of matching frame
 * headers, decodes one frame to learn the channel layout, works out the length and publishes the
 * reader. Bytes go from the file into a sliding window, where the sync search and the frame probe
 * work, then through the decoder chosen by kind_ into queue_, which readFrames empties. A seek
 * turns the target into a byte offset, resets decoders and buffers and looks for frames again from
 * there.
 */
#include "containers/elementary/elementaryaudio.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/text.h"
#include "decoders/esprobe.h"
#include "mediainfo/sniff.h"

namespace {

constexpr const char* kExtensions[] = {".ac3", ".eac3", ".ec3", ".dts"};
// Bytes a frame probe looks at, and fewer than which no frame can start.
constexpr int64_t kProbeBytes = 64;
constexpr int64_t kMinFrameStart = 24;
// Six blocks of 256 samples.
constexpr int32_t kAc3FrameSamples = 1536;

enum class Family { any, ac3, dts };

// The frame at p (AC-3 or E-AC-3 first, else DTS), or false.
bool probeFrame(const uint8_t* p, size_t n, int32_t& kind, uint32_t& frameBytes, int32_t& samples, int32_t& rate) {
    bool isEac3 = false;
    audio::EsStreamInfo info;
    if (audio::probeAc3Frame(p, n, isEac3, info, frameBytes)) {
        kind = isEac3 ? ElementaryAudioFile::kEac3 : ElementaryAudioFile::kAc3;
        samples = kAc3FrameSamples;
        // An E-AC-3 frame may hold fewer than six blocks: 2 blocks make 512 samples. The 1536
        // stays only when the header cannot be read.
        if (isEac3) {
            zdsp::Ac3BitReader bits(p, n);
            zdsp::Eac3Header header;
            if (bits.readEac3Header(header)) samples = 256 * header.blocks;
        }
    } else if (audio::probeDtsFrame(p, n, info, frameBytes)) {
        kind = ElementaryAudioFile::kDts;
        samples = 0;  // known after the first decode
    } else {
        return false;
    }
    rate = info.sampleRate;
    return true;
}

}  // namespace

bool endsWithElementaryAudioExtension(const std::string& address) {
    for (const char* ext : kExtensions)
        if (hasExtension(address, ext)) return true;
    return false;
}

bool isElementaryAudioExtension(const std::string& address) {
    return matchesExtension(address, {kExtensions[0], kExtensions[1], kExtensions[2], kExtensions[3]});
}

ElementaryAudioFile::~ElementaryAudioFile() { close(); }

void ElementaryAudioFile::close() {
    // A callback that takes the mutex after this answers "not open" and does not see the state
    // cleared below.
    unpublish();
    std::lock_guard<std::mutex> lock(mutex());
    resetDecoders();
    kind_ = kNone;
    frameBytes_ = samplesPerFrame_ = 0;
    exact_ = false;
    byteRate_ = 0;
    startOffset_ = 0;
    file_.reset();
    fileSize_ = 0;
    readPosition_ = 0;
    filePosition_ = -1;
    channels_ = sampleRate_ = 0;
    length_ = cursor_ = 0;
    clearBuffers();
    setCursor(0);
}

void ElementaryAudioFile::resetDecoders() {
    ac3_.reset();
    eac3_.reset();
    dts_.reset();
}

// Also lifts end_, so fillWindow works again after the end of the file was reached. The drop count
// goes with the queue, so a seek must set toDrop after this call. readPosition_ is left alone, and
// the caller sets it for the new place.
void ElementaryAudioFile::clearBuffers() {
    window_.clear();
    consumed_ = 0;
    queue_ = {};
    end_ = false;
}

bool ElementaryAudioFile::open(const std::u16string& path) {
    close();
    path_ = path;
    if (openSteps(path)) return true;
    close();
    return false;
}

bool ElementaryAudioFile::openSteps(const std::u16string& path) {
    file_.reset(openWideFile(path, u"rb"));
    if (!file_ || !fileSeek(file_.get(), 0, SEEK_END)) return false;
    fileSize_ = fileTell(file_.get());
    if (fileSize_ <= 0) return false;
    readPosition_ = 0;
    // Taking the size left the stream at the end. Recording that makes the first fillWindow see a
    // mismatch with readPosition_ and seek back to 0.
    filePosition_ = fileSize_;
    if (!findStart()) return false;
    computeLength();
    setFormat(static_cast<uint32_t>(channels_), static_cast<uint32_t>(sampleRate_));
    setLengthOrUnknown(length_);
    setCursor(0);
    return publish(*this);
}

// Appends up to kWindowStep bytes from readPosition_ to the window. The end of the file or a
// failure sets end_, and every later call then answers false until clearBuffers.
bool ElementaryAudioFile::fillWindow() {
    if (!file_ || end_) return false;
    if (readPosition_ >= fileSize_) {
        end_ = true;
        return false;
    }
    // Used bytes are removed only once more than a whole step of them has piled up, which saves
    // moving the window for every frame. The removal shifts the contents, so callers keep file
    // offsets across a fill, not pointers or indexes.
    if (consumed_ > static_cast<uint64_t>(kWindowStep)) {
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    // Reading straight on needs no seek; only a jump of readPosition_ or an unknown stream
    // position (-1) does.
    if (filePosition_ != readPosition_) {
        if (!fileSeek(file_.get(), readPosition_, SEEK_SET)) {
            end_ = true;
            return false;
        }
        filePosition_ = readPosition_;
    }
    const size_t at = window_.size();
    window_.resize(at + static_cast<size_t>(kWindowStep));
    const size_t got = std::fread(window_.data() + at, 1, static_cast<size_t>(kWindowStep), file_.get());
    window_.resize(at + got);
    if (got == 0) {
        end_ = true;
        filePosition_ = -1;
        return false;
    }
    readPosition_ += static_cast<int64_t>(got);
    filePosition_ = readPosition_;
    return true;
}

// Fills until `bytes` bytes from the file offset are in the window. Near the end of the file fewer
// may come: the header probes then work with what there is, while decoding needs the full count.
bool ElementaryAudioFile::ensure(int64_t offset, int64_t bytes) {
    while (availableFrom(offset) < bytes)
        if (!fillWindow()) break;
    return availableFrom(offset) >= bytes;
}

bool ElementaryAudioFile::passWindow() {
    // The last 3 bytes stay because a 4-byte sync word may begin in them and end in the next fill.
    if (window_.size() > 3) {
        window_.erase(window_.begin(), window_.end() - 3);
        consumed_ = 0;
    }
    return fillWindow();
}

// Searches the unconsumed part of the window only and answers a file offset, or -1 when more bytes
// are needed.
int64_t ElementaryAudioFile::nextSync(bool dts) const {
    const uint8_t* p = window_.data() + consumed_;
    const size_t n = window_.size() - consumed_;
    int form = 0;
    const int at = dts ? audio::findDtsSync(p, n, form) : zdsp::findAc3Sync(p, n);
    return at < 0 ? -1 : consumedOffset() + at;
}

// Tells a real frame from sync bytes that occur by chance: each header must lie exactly where the
// size of the frame before says it ends. With 1792-byte frames from offset 0 the headers are
// probed at 0, 1792 and 3584. Only the first frame's values are given back.
bool ElementaryAudioFile::checkFrameRun(int64_t offset, int32_t wantedKind, FrameRun& run) {
    FrameRun first;
    int64_t position = offset;
    for (int i = 0; i < 3; ++i) {
        ensure(position, kProbeBytes);
        const int64_t available = availableFrom(position);
        // The end of the file: a run cut short keeps what the caller gave.
        if (available < kMinFrameStart) return i > 0;
        FrameRun frame;
        uint32_t bytes = 0;
        if (!probeFrame(at(position), static_cast<size_t>(available), frame.kind, bytes, frame.samplesPerFrame,
                        frame.sampleRate))
            return false;
        if (bytes < 8 || (wantedKind != kNone && frame.kind != wantedKind)) return false;
        frame.frameBytes = static_cast<int32_t>(bytes);
        if (i == 0) {
            // AC-3 and E-AC-3 frames may follow each other in a run, but neither may mix with DTS,
            // and the sample rate must stay the same.
            first = frame;
        } else if ((frame.kind == kDts) != (first.kind == kDts) || frame.sampleRate != first.sampleRate) {
            return false;
        }
        position += bytes;
    }
    run = first;
    return true;
}

// Searches up to `limit` bytes from the current place and, on success, leaves consumed_ on the
// first frame of the run.
bool ElementaryAudioFile::findRun(int32_t wantedKind, int64_t limit, FrameRun& run) {
    const int64_t from = consumedOffset();
    while (consumedOffset() - from < limit) {
        int64_t sync = -1;
        if (wantedKind == kNone) {
            const int64_t ac3 = nextSync(false);
            const int64_t dts = nextSync(true);
            // With no kind wanted, the family whose sync comes first in the file is tried first.
            sync = ac3 < 0 ? dts : dts < 0 ? ac3 : std::min(ac3, dts);
        } else {
            sync = nextSync(wantedKind == kDts);
        }
        if (sync < 0) {
            if (!passWindow()) return false;
            continue;
        }
        if (sync - from >= limit) return false;
        // Moved onto the candidate before the check, because the fills in checkFrameRun may remove
        // bytes that lie before consumed_.
        consumed_ = static_cast<uint64_t>(sync - windowStart());
        if (checkFrameRun(sync, wantedKind, run)) {
            consumed_ = static_cast<uint64_t>(sync - windowStart());
            return true;
        }
        // Steps over the rejected sync so that the search cannot find it again: after one at 100
        // it goes on at 102.
        consumed_ = static_cast<uint64_t>(sync + 2 - windowStart());
    }
    return false;
}

bool ElementaryAudioFile::findStart() {
    resetDecoders();
    kind_ = kNone;
    clearBuffers();
    FrameRun run;  // all 0 when the end of the file cuts the run short
    // Opening needs a full run. A file that ends earlier leaves the kind unset and is refused,
    // while a seek near the end accepts the shorter run.
    if (!findRun(kNone, kStartSearchLimit, run) || run.kind == kNone) return false;
    startOffset_ = consumedOffset();
    kind_ = run.kind;
    frameBytes_ = run.frameBytes;
    samplesPerFrame_ = run.samplesPerFrame;
    sampleRate_ = run.sampleRate;
    // 0 lets decodeNextFrame adopt the channel count of the first frame it decodes.
    channels_ = 0;
    // No decoder of this program plays E-AC-3 or DTS: refused here rather than
    // after a decode attempt that would read the whole file.
    if ((kind_ == kEac3 && !zdsp::Eac3Decoder::available()) || (kind_ == kDts && !zdsp::DtsDecoder::available()))
        return false;
    if (!decodeNextFrame()) return false;
    if (kind_ == kAc3 && ac3_.header.sampleRate != 0) sampleRate_ = ac3_.header.sampleRate;
    // The probe gives no sample count for DTS, so the decoded frame supplies it.
    if (samplesPerFrame_ == 0) samplesPerFrame_ = static_cast<int32_t>(queue_.frames);
    if (channels_ == 0 || sampleRate_ == 0 || samplesPerFrame_ == 0) return false;
    // The first read decodes the first frame again.
    resetDecoders();
    clearBuffers();
    readPosition_ = startOffset_;
    return true;
}

// pcm points into the decoder's own storage, so the caller copies the samples before the next
// frame is decoded. Without a known kind it answers 0 samples.
int ElementaryAudioFile::decodeFrameOfKind(const uint8_t* frame, size_t size, int& channels, const float*& pcm) {
    int samples = 0;
    if (kind_ == kAc3) {
        samples = ac3_.decodeFrame(frame, size);
        channels = ac3_.routing.outChannels;
        pcm = ac3_.pcm;
    } else if (kind_ == kEac3) {
        samples = eac3_.decodeFrame(frame, size);
        channels = eac3_.outChannels;
        pcm = eac3_.pcm.data();
    } else if (kind_ == kDts) {
        samples = dts_.decodeFrame(frame, size);
        channels = dts_.outChannels;
        pcm = dts_.pcm.data();
    }
    return samples;
}

// Puts the next decodable frame into queue_. Damaged or foreign frames are passed over in the
// loop, so false means that no further whole frame could be had.
bool ElementaryAudioFile::decodeNextFrame() {
    const bool dts = kind_ == kDts;
    for (;;) {
        ensure(consumedOffset(), kProbeBytes);
        if (availableFrom(consumedOffset()) < kMinFrameStart) return false;
        const int64_t sync = nextSync(dts);
        if (sync < 0) {
            if (!passWindow()) return false;
            continue;
        }
        consumed_ = static_cast<uint64_t>(sync - windowStart());
        ensure(sync, kProbeBytes);
        FrameRun frame;
        uint32_t bytes = 0;
        // The kind must match exactly here: an AC-3 frame inside an E-AC-3 stream is skipped, as
        // kind_ selects a single decoder.
        const bool found = probeFrame(at(sync), static_cast<size_t>(availableFrom(sync)), frame.kind, bytes,
                                      frame.samplesPerFrame, frame.sampleRate) &&
                           (dts ? frame.kind == kDts : frame.kind == kind_);
        if (!found) {
            consumed_ += 2;
            continue;
        }
        // The decoder gets whole frames only; a last frame cut off by the end of the file ends the
        // track.
        if (!ensure(sync, bytes)) return false;
        int channels = 0;
        const float* pcm = nullptr;
        const int samples = decodeFrameOfKind(at(sync), bytes, channels, pcm);
        // Advanced before the result is looked at, so a frame that fails to decode is not tried
        // again.
        consumed_ = static_cast<uint64_t>(sync + bytes - windowStart());
        if (samples <= 0 || channels <= 0 || pcm == nullptr) continue;
        if (channels_ == 0) channels_ = channels;
        if (channels != channels_) continue;  // a frame of another layout is dropped
        queue_.samples.assign(pcm, pcm + static_cast<size_t>(samples) * static_cast<size_t>(channels));
        queue_.filled(static_cast<uint64_t>(samples));
        return true;
    }
}

void ElementaryAudioFile::computeLength() {
    const int64_t payload = fileSize_ - startOffset_;
    byteRate_ = static_cast<double>(sampleRate_) * frameBytes_ / samplesPerFrame_;
    // A payload that is a whole multiple of the first frame's size is taken as frames of constant
    // size. With 1792-byte frames of 1536 samples at 48000 Hz, 1792000 bytes are 1000 frames, or
    // 1536000 samples per channel. 1792100 bytes do not divide, so the rate of 56000 bytes per
    // second gives about 1536085.
    exact_ = payload >= frameBytes_ && payload % frameBytes_ == 0;
    if (exact_) {
        length_ = static_cast<uint64_t>(payload / frameBytes_) * static_cast<uint64_t>(samplesPerFrame_);
    } else {
        length_ = static_cast<uint64_t>(static_cast<double>(payload) / byteRate_ * sampleRate_);
    }
}

ma_result ElementaryAudioFile::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (!file_ || channels_ == 0) return containers::kInvalidOperation;
    // When decoding stops midway, the frames already copied still count as success; the next call
    // then delivers none and answers kAtEnd.
    framesRead = queue_.deliver(out, frameCount, static_cast<uint64_t>(channels_), [this] { return decodeNextFrame(); });
    cursor_ += framesRead;
    setCursor(cursor_);
    return framesRead > 0 ? containers::kSuccess : containers::kAtEnd;
}

ma_result ElementaryAudioFile::seekToFrame(uint64_t target) {
    if (!file_ || channels_ == 0 || samplesPerFrame_ == 0) return containers::kInvalidOperation;
    resetDecoders();
    clearBuffers();
    const auto spf = static_cast<uint64_t>(samplesPerFrame_);
    const int64_t payload = fileSize_ - startOffset_;
    int64_t position = startOffset_;
    if (exact_) {
        // One whole frame of lead-in before the target's frame.
        const uint64_t q = target / spf;
        const uint64_t r = target % spf;
        const uint64_t index = q > 0 ? q - 1 : 0;
        // Compared before multiplying, so a huge target goes to the end of the file and cannot
        // overflow the offset.
        position = index > static_cast<uint64_t>(payload / frameBytes_)
                       ? fileSize_
                       : startOffset_ + static_cast<int64_t>(index) * frameBytes_;
        // For target 5000 with 1536 samples per frame, q is 3 and r is 392: decoding starts at
        // frame 2 (sample 3072) and drops 1536 + 392 = 1928. A target in the first frame has no
        // lead-in and drops only r.
        queue_.toDrop = q > 0 ? spf + r : r;
    } else if (byteRate_ > 0) {
        // Without a constant frame size the place is an estimate: at 48000 Hz and 56000 bytes per
        // second, target 96000 gives byte 112000. Nothing is dropped, and playing resumes at the
        // first run of frames found from there.
        const double bytes = static_cast<double>(target) / sampleRate_ * byteRate_;
        position = bytes >= static_cast<double>(payload) ? fileSize_ : startOffset_ + static_cast<int64_t>(bytes);
    }
    readPosition_ = std::min(position, fileSize_);
    cursor_ = target;
    setCursor(cursor_);
    FrameRun run;
    if (!findRun(kind_, kResyncLimit, run)) {
        // Nothing is delivered until the next seek.
        clearBuffers();
        // With the window empty, this keeps fillWindow from reading, so reads answer kAtEnd
        // although the seek itself reports success.
        end_ = true;
    }
    return containers::kSuccess;
}
