/*
 * Turns Ogg pages into decoded PCM by pulling: readFrames asks queue_ for frames, the queue calls
 * decodeNextPacket when it runs dry, and that draws packets from nextPacket, which feeds pages
 * from pages_ into stream_. Two counters run side by side: cursor_ is the caller's frame, while
 * granule_ counts decoded frames with the pre-skip still included, so frame f lies at granule f +
 * preSkip_. A seek finds a page by bisection, resets file, stream and decoder together in
 * rewindTo, decodes forward to rebuild decoder state, and leaves the remaining distance in
 * queue_.toDrop.
 */
#include "containers/ogg/oggopus.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Targets up to this granule are reached by decoding from the start.
constexpr int64_t kRestartGranules = 96000;
// The bisection stops when its span is this small, or after this many rounds.
constexpr int64_t kBisectSpan = 65536;
constexpr int kBisectRounds = 64;
// Attempts start at the bisection's page and this far before it, in turn.
constexpr int64_t kAttemptBacksteps[] = {0, 65536, 131072, 196608};

}  // namespace

OggOpusFileSource::~OggOpusFileSource() { close(); }

// Also runs on a source that was never opened or opened only halfway, so streamInit_ has to guard
// ogg_stream_clear. The header values (pre-skip, gain, mapping family, wave order) and serial_
// keep their old contents until the next open replaces them.
void OggOpusFileSource::close() {
    unpublish();
    std::lock_guard<std::mutex> lock(mutex());
    single_.reset();
    multi_.reset();
    if (streamInit_) ogg_stream_clear(&stream_);
    streamInit_ = false;
    streamEnded_ = false;
    pages_.reset(0);
    file_.reset();
    fileSize_ = 0;
    queue_ = {};
    scratch_ = {};
    channels_ = 0;
    cursor_ = length_ = 0;
    ended_ = false;
    setCursor(0);
}

bool OggOpusFileSource::open(const std::u16string& path) {
    close();
    path_ = path;
    if (openSteps()) return true;
    close();
    return false;
}

bool OggOpusFileSource::openSteps() {
    file_.reset(openWideFile(path_, u"rb"));
    if (!file_) return false;
    fileSize_ = fileSizeOf(file_.get());
    pages_.reset(0);

    ogg_packet packet;
    // Fetching the first packet also picks the stream to follow: nextPacket calls startStream with
    // the first page's serial number, which the length query below depends on.
    if (!nextPacket(packet) || packet.bytes > INT32_MAX) return false;
    const OpusHeadInfo head = parseOpusHead(packet.packet, static_cast<int32_t>(packet.bytes));
    if (!head.ok || !openDecoder(head)) return false;
    channels_ = head.channels;
    preSkip_ = head.preSkip;
    mappingFamily_ = head.mappingFamily;
    gain_ = head.gain;
    // Only mapping family 1 is defined in Vorbis channel order; a count of 0 gives an empty
    // permutation, which leaves the samples as decoded.
    waveOrder_ = WaveOrder(mappingFamily_ == 1 ? channels_ : 0);
    // Room for the longest packet, since decodeInto always offers libopus kMaxPacketFrames: stereo
    // takes 5760 * 2 = 11520 floats. scratch_ has the same size because seeks decode whole packets
    // into it.
    queue_.samples.assign(static_cast<size_t>(kMaxPacketFrames) * static_cast<size_t>(channels_), 0.0f);
    scratch_.assign(queue_.samples.size(), 0.0f);
    if (!nextPacket(packet)) return false;  // the comment header, not examined

    // The length from the followed stream's last granule, read through a
    // second handle so that the reading position stays.
    FilePtr second(openWideFile(path_, u"rb"));
    const int64_t granule = second ? oggLastGranule(second.get(), serial_) : -1;
    // A final granule of 480312 with a pre-skip of 312 gives 480000 frames, ten seconds. A granule
    // that is missing (-1) or not past the pre-skip leaves 0, meaning unknown.
    length_ = granule > preSkip_ ? static_cast<uint64_t>(granule - preSkip_) : 0;

    queue_.toDrop = static_cast<uint64_t>(preSkip_);
    granule_ = 0;
    cursor_ = 0;
    ended_ = false;
    setFormat(static_cast<uint32_t>(channels_), kSampleRate);
    setCursor(0);
    setLengthOrUnknown(length_);
    return publish(*this);
}

bool OggOpusFileSource::openDecoder(const OpusHeadInfo& head) {
    int error = OPUS_OK;
    // The plain decoder handles only family 0 with one or two channels. Even a mono stream of
    // another family goes through the multistream decoder, as its header carries its own stream
    // counts and mapping.
    if (head.mappingFamily != 0 || head.channels > 2) {
        multi_.reset(opus_multistream_decoder_create(kSampleRate, head.channels, head.streams, head.coupledStreams,
                                                     head.mapping.data(), &error));
        return multi_ != nullptr && error == OPUS_OK;
    }
    single_.reset(opus_decoder_create(kSampleRate, head.channels, &error));
    return single_ != nullptr && error == OPUS_OK;
}

// The libogg state is initialised once per open and afterwards only reset, which drops buffered
// packets and partial data from the previous position.
void OggOpusFileSource::startStream(int serial) {
    if (streamInit_) {
        ogg_stream_reset_serialno(&stream_, serial);
    } else {
        ogg_stream_init(&stream_, serial);
        streamInit_ = true;
    }
    serial_ = serial;
    streamEnded_ = false;
}

// Packets already buffered come out before another page is read, and streamEnded_ is tested only
// once none is left, so the packets of the last page are still delivered. The packet points into
// stream_'s storage: use it before the next page is fed.
bool OggOpusFileSource::nextPacket(ogg_packet& packet) {
    for (;;) {
        if (streamInit_) {
            const int got = ogg_stream_packetout(&stream_, &packet);
            if (got == 1) return true;
            if (got < 0) continue;  // a hole in the data
            if (streamEnded_) return false;
        }
        ogg_page page;
        int64_t offset = 0;
        if (!pages_.next(file_.get(), page, offset)) return false;
        if (!streamInit_) startStream(ogg_page_serialno(&page));
        if (ogg_page_serialno(&page) != serial_) continue;  // another logical stream
        ogg_stream_pagein(&stream_, &page);
        if (ogg_page_eos(&page)) streamEnded_ = true;
    }
}

int OggOpusFileSource::decodeInto(const ogg_packet& packet, float* out) {
    // An empty packet is turned away because libopus takes a zero length as packet loss and would
    // synthesise audio for it. A negative libopus error passes through to the caller, so results
    // must be tested with < 1.
    if (packet.bytes <= 0 || packet.bytes > INT32_MAX) return 0;
    const auto bytes = static_cast<opus_int32>(packet.bytes);
    if (single_) return opus_decode_float(single_.get(), packet.packet, bytes, out, kMaxPacketFrames, 0);
    if (multi_) return opus_multistream_decode_float(multi_.get(), packet.packet, bytes, out, kMaxPacketFrames, 0);
    return 0;
}

// Cuts the last packet by comparing granules: with granule_ at 48000 and an end page at 48500, a
// 960-frame packet keeps 500 frames. If nothing remains, the packet is passed over like one that
// failed. The cut needs a known granule_, so whoever calls rewindTo must set it before reading
// resumes. Once ended_ is set, only a rewind or a new open lets decoding continue.
int32_t OggOpusFileSource::decodeNextPacket() {
    ogg_packet packet;
    while (!ended_ && nextPacket(packet)) {
        float* pcm = queue_.samples.data();
        int frames = decodeInto(packet, pcm);
        // The stream's last packet ends at its page's granule position: frames
        // past it are the encoder's padding.
        if (packet.e_o_s && packet.granulepos >= 0 && granule_ >= 0 && frames > 0)
            frames = static_cast<int>(std::clamp<int64_t>(packet.granulepos - granule_, 0, frames));
        if (frames < 1) continue;  // a packet that does not decode is passed over
        granule_ += frames;
        const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
        if (gain_ != 1.0f)
            for (size_t i = 0; i < samples; ++i) pcm[i] *= gain_;
        waveOrder_.apply(pcm, static_cast<size_t>(frames));
        queue_.filled(static_cast<uint64_t>(frames));
        return frames;
    }
    ended_ = true;
    queue_.empty();
    return 0;
}

// With length 1000 and cursor 900, a request for 512 frames is cut to 100. The inner min keeps the
// unsigned subtraction from wrapping should the cursor lie beyond the length.
ma_result OggOpusFileSource::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (!file_ || channels_ == 0) return containers::kInvalidOperation;
    // With a known length, never past it.
    const uint64_t want = length_ > 0 ? std::min(frameCount, length_ - std::min(cursor_, length_)) : frameCount;
    framesRead = queue_.deliver(out, want, static_cast<uint64_t>(channels_), [this] { return decodeNextPacket() > 0; });
    cursor_ += framesRead;
    setCursor(cursor_);
    return framesRead > 0 ? containers::kSuccess : containers::kAtEnd;
}

// File position, page source, packet stream and decoder must move together: page offsets are
// counted from the value given to pages_.reset, and stale decoder history would colour the new
// position. granule_ becomes unknown and cursor_ is untouched; the caller sets both on success.
bool OggOpusFileSource::rewindTo(int64_t offset) {
    if (!fileSeek(file_.get(), std::max<int64_t>(offset, 0), SEEK_SET)) return false;
    pages_.reset(std::max<int64_t>(offset, 0));
    startStream(serial_);
    if (single_) opus_decoder_ctl(single_.get(), OPUS_RESET_STATE);
    if (multi_) opus_multistream_decoder_ctl(multi_.get(), OPUS_RESET_STATE);
    queue_.empty();
    granule_ = -1;
    ended_ = false;
    return true;
}

// Reads past the two header packets, then lets the queue discard everything before the target:
// frame 1000 with a pre-skip of 312 drops 1312 decoded frames. On failure cursor_ keeps its old
// value.
ma_result OggOpusFileSource::restartFromStart(uint64_t frame) {
    ogg_packet packet;
    if (!rewindTo(0) || !nextPacket(packet) || !nextPacket(packet)) {
        setCursor(cursor_);
        return containers::kError;
    }
    cursor_ = frame;
    queue_.toDrop = frame + static_cast<uint64_t>(preSkip_);
    granule_ = 0;
    setCursor(cursor_);
    return containers::kSuccess;
}

// A granule of -1 marks a page on which no packet ends, so it cannot decide a direction. The
// search moves the file and pages_ away from the reading position; rewindTo has to run before
// decoding goes on.
OggOpusFileSource::Deciding OggOpusFileSource::findDecidingPage(int64_t offset, int64_t limit) {
    Deciding out;
    if (!fileSeek(file_.get(), std::max<int64_t>(offset, 0), SEEK_SET)) return out;
    pages_.reset(std::max<int64_t>(offset, 0));
    ogg_page page;
    int64_t at = 0;
    // Pages at or past the limit are already known to lie beyond the target.
    while (pages_.next(file_.get(), page, at) && at < limit) {
        const int64_t granule = ogg_page_granulepos(&page);
        if (ogg_page_serialno(&page) != serial_ || granule == -1) continue;
        out = {true, at, granule};
        break;
    }
    return out;
}

// Keeps best at a page whose granule is within target, or at 0 if none was seen. For a
// 1000000-byte file the first probe is at 500000; a page found at 503000 beyond the target makes
// that the new hi, and no later probe looks past it. Because the loop stops at a small span,
// further suitable pages may follow best; attemptFrom walks across them.
int64_t OggOpusFileSource::bisect(int64_t target) {
    int64_t lo = 0;
    int64_t hi = fileSize_;
    int64_t best = 0;
    for (int round = 0; round < kBisectRounds && hi - lo > kBisectSpan; ++round) {
        const int64_t mid = lo + (hi - lo) / 2;
        const Deciding page = findDecidingPage(mid, hi);
        if (!page.found) {
            hi = mid;
        } else if (page.granule > target) {
            hi = page.pageOffset;
        } else {
            lo = page.pageOffset + 1;
            best = page.pageOffset;
        }
    }
    return best;
}

bool OggOpusFileSource::attemptFrom(int64_t start, int64_t target, uint64_t frame) {
    if (!rewindTo(start)) return false;
    ogg_page page;
    int64_t at = 0;
    int64_t lastGranule = -1;
    bool first = true;
    while (pages_.next(file_.get(), page, at)) {
        if (ogg_page_serialno(&page) != serial_) continue;
        const int64_t granule = ogg_page_granulepos(&page);
        // Starting beyond the target leaves no earlier granule to count from, so the caller must
        // try further back. At offset 0 there is nothing further back.
        if (first && granule > target && start != 0) return false;
        first = false;
        // The page goes in before its granule is judged, so that when it passes the target its
        // packets already wait in stream_ for nextPacket.
        ogg_stream_pagein(&stream_, &page);
        if (granule > target) {
            // The next read decodes from this page's packets.
            if (lastGranule < 0) return false;
            // The deciding page's first completed packet begins at lastGranule: for target 200312
            // and lastGranule 200000, 312 frames are dropped. lastGranule never exceeds target
            // here, so the difference cannot be negative.
            queue_.toDrop = static_cast<uint64_t>(target - lastGranule);
            granule_ = lastGranule;
            cursor_ = frame;
            return true;
        }
        // Decoded only to prime the decoder.
        ogg_packet packet;
        // Holes (-1) keep the loop going; only 0, no complete packet left, ends it. Output goes to
        // scratch_ so that queue_ stays empty.
        for (int got; (got = ogg_stream_packetout(&stream_, &packet)) != 0;)
            if (got == 1) decodeInto(packet, scratch_.data());
        if (granule != -1) lastGranule = granule;
        if (ogg_page_eos(&page)) break;
    }
    ended_ = true;
    return false;
}

// Chooses between decoding from the start and bisecting. With a pre-skip of 312, frame 95000 is
// granule 95312 and restarts, while frame 96000 is 96312 and bisects. An unknown length always
// restarts, as does a seek whose attempts all fail, so a bad bisection costs time rather than the
// seek.
ma_result OggOpusFileSource::seekToFrame(uint64_t frame) {
    if (!file_ || channels_ == 0) return containers::kInvalidOperation;
    if (length_ > 0 && frame > length_) frame = length_;
    const uint64_t g = frame + static_cast<uint64_t>(preSkip_);
    if (length_ == 0 || g <= static_cast<uint64_t>(kRestartGranules)) return restartFromStart(frame);
    const auto target = static_cast<int64_t>(g);
    const int64_t best = bisect(target);
    for (int64_t back : kAttemptBacksteps) {
        if (attemptFrom(std::max<int64_t>(best - back, 0), target, frame)) {
            setCursor(cursor_);
            return containers::kSuccess;
        }
    }
    return restartFromStart(frame);
}
