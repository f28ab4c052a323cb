#include "platform/sourcereader.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>

#include "platform/immortal.h"
#include "platform/libav.h"
#include "platform/localfile.h"

namespace platform {
namespace {

// ---- The open hold for tests ----

struct OpenHoldState {
    std::mutex mutex;
    std::condition_variable cv;
    bool active = false;
    bool released = false;
    int arrived = 0;
    int waiting = 0;
};
OpenHoldState& openHold() { return immortal<OpenHoldState>(); }

void waitAtOpenHold() {
    OpenHoldState& hold = openHold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (!hold.active) return;
    ++hold.arrived;
    ++hold.waiting;
    hold.cv.wait(lock, [&] { return hold.released || !hold.active; });
    --hold.waiting;
}

// ---- Reading box headers of an MP4-family file ----

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// Boxes examined at one level before the walk gives up on it (every box takes
// at least 8 bytes, so a crafted file could otherwise ask for millions of reads).
constexpr int kMaxBoxesPerLevel = 100000;

struct Box {
    uint32_t type = 0;
    uint64_t start = 0;    // of the header
    uint64_t payload = 0;  // of the payload
    uint64_t end = 0;
};

struct ByteSpanReader {
    ByteReadFunction read;
    void* context;
    bool exactly(uint64_t offset, void* destination, uint64_t length) const {
        return read(context, offset, destination, length) == static_cast<int64_t>(length);
    }
};

// The box at offset inside [offset, limit): 8-byte header, 16 with a 64-bit
// size, size 0 running to the limit. false when it does not fit.
bool readBox(const ByteSpanReader& in, uint64_t offset, uint64_t limit, Box& out) {
    if (offset > limit || limit - offset < 8) return false;
    uint8_t h[16];
    if (!in.exactly(offset, h, 8)) return false;
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
        if (limit - offset < 16 || !in.exactly(offset + 8, h + 8, 8)) return false;
        size = be64(h + 8);
        header = 16;
    } else if (size == 0) {
        size = limit - offset;
    }
    if (size < header || size > limit - offset) return false;
    out = Box{be32(h + 4), offset, offset + header, offset + size};
    return true;
}

// The first child of the given type inside [from, limit).
bool findBox(const ByteSpanReader& in, uint64_t from, uint64_t limit, uint32_t type, Box& out) {
    uint64_t at = from;
    for (int n = 0; n < kMaxBoxesPerLevel; ++n) {
        Box box;
        if (!readBox(in, at, limit, box)) return false;
        if (box.type == type) {
            out = box;
            return true;
        }
        at = box.end;
    }
    return false;
}

// The track id of a "tkhd" box (version 0: 32-bit times, version 1: 64-bit).
bool readTrackId(const ByteSpanReader& in, const Box& tkhd, int32_t& id) {
    uint8_t version = 0;
    if (tkhd.end - tkhd.payload < 4 || !in.exactly(tkhd.payload, &version, 1)) return false;
    const uint64_t at = tkhd.payload + (version == 1 ? 20 : 12);
    uint8_t b[4];
    if (at > tkhd.end || tkhd.end - at < 4 || !in.exactly(at, b, 4)) return false;
    id = static_cast<int32_t>(be32(b));
    return true;
}

bool readTrack(const ByteSpanReader& in, const Box& trak, TrackSampleDescription& out) {
    Box tkhd, mdia, minf, stbl, stsd;
    if (!findBox(in, trak.payload, trak.end, fourcc("tkhd"), tkhd) || !readTrackId(in, tkhd, out.trackId)) return false;
    if (!findBox(in, trak.payload, trak.end, fourcc("mdia"), mdia) ||
        !findBox(in, mdia.payload, mdia.end, fourcc("minf"), minf) ||
        !findBox(in, minf.payload, minf.end, fourcc("stbl"), stbl) ||
        !findBox(in, stbl.payload, stbl.end, fourcc("stsd"), stsd))
        return false;
    const uint64_t bytes = stsd.end - stsd.start;
    if (bytes > kMaxSampleDescriptionBytes) return false;
    out.stsd.resize(static_cast<size_t>(bytes));
    return in.exactly(stsd.start, out.stsd.data(), bytes);
}

// ---- libav objects ----

struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat().avformat_close_input(&f); }
};
struct IoFree {
    void operator()(AVIOContext* io) const {
        if (io != nullptr) av().av_freep(&io->buffer);
        avformat().avio_context_free(&io);
    }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;

constexpr AVRational kHundredNs{1, 10000000};
// The demuxers of the file kinds the desktop system's media sources read.
constexpr const char* kDemuxers = "mov,asf,avi,aac,mp3,wav";
constexpr int kIoBufferBytes = 65536;

// The file behind the demuxer: positioned reads of one descriptor.
struct FileInput {
    UniqueFd fd;
    int64_t size = 0;
    int64_t position = 0;
};

int readInput(void* opaque, uint8_t* buffer, int size) {
    auto* in = static_cast<FileInput*>(opaque);
    const int64_t n = readAt(in->fd.get(), buffer, static_cast<size_t>(size), static_cast<uint64_t>(in->position));
    if (n < 0) return AVERROR(EIO);
    if (n == 0) return AVERROR_EOF;
    in->position += n;
    return static_cast<int>(n);
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<FileInput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return in->size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += in->position; break;
        case SEEK_END: offset += in->size; break;
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    in->position = offset;
    return offset;
}

int64_t readForBoxes(void* context, uint64_t offset, void* destination, uint64_t length) {
    auto* in = static_cast<FileInput*>(context);
    return readAt(in->fd.get(), destination, static_cast<size_t>(length), offset);
}

// The demuxer opens nothing besides the file it was given.
int refuseOtherInputs(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

SourceAudioFormat subtypeOf(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_AAC: return SourceAudioFormat::Aac;
        case AV_CODEC_ID_MP3: return SourceAudioFormat::Mp3;
        case AV_CODEC_ID_WMAV1: return SourceAudioFormat::WmaV1;
        case AV_CODEC_ID_WMAV2: return SourceAudioFormat::WmaV8;
        case AV_CODEC_ID_WMAPRO: return SourceAudioFormat::WmaV9;
        case AV_CODEC_ID_WMALOSSLESS: return SourceAudioFormat::WmaLossless;
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE: return SourceAudioFormat::Pcm;
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_F64BE: return SourceAudioFormat::Float;
        case AV_CODEC_ID_AC3: return SourceAudioFormat::Ac3;
        case AV_CODEC_ID_EAC3: return SourceAudioFormat::Eac3;
        case AV_CODEC_ID_DTS: return SourceAudioFormat::Dts;
        case AV_CODEC_ID_FLAC: return SourceAudioFormat::Flac;
        case AV_CODEC_ID_ALAC: return SourceAudioFormat::Alac;
        default: return SourceAudioFormat::Unknown;
    }
}

// The decoders a stock desktop system ships. AAC Main, SSR and LTP are refused
// as its AAC decoder refuses them.
bool desktopDecodes(AVCodecID id, int profile) {
    switch (subtypeOf(id)) {
        case SourceAudioFormat::Aac:
            return profile != FF_PROFILE_AAC_MAIN && profile != FF_PROFILE_AAC_SSR && profile != FF_PROFILE_AAC_LTP;
        case SourceAudioFormat::Mp3:
        case SourceAudioFormat::WmaV1:
        case SourceAudioFormat::WmaV8:
        case SourceAudioFormat::WmaV9:
        case SourceAudioFormat::WmaLossless:
        case SourceAudioFormat::Pcm:
        case SourceAudioFormat::Float:
        case SourceAudioFormat::Ac3:
        case SourceAudioFormat::Flac:
        case SourceAudioFormat::Alac: return true;
        default: return false;
    }
}

// Samples (at the stream's coded rate) a decoder is given before a seek's
// target, so that from the target on it gives what a decode from the start
// gives: what a frame takes from the frames before it (the transform's overlap,
// MP3's bit reservoir, WMA's bits carried from one superframe into the next).
// PCM, FLAC and ALAC frames decode on their own.
int64_t warmUpSamples(AVCodecID id) {
    switch (subtypeOf(id)) {
        case SourceAudioFormat::Aac: return 4096;  // two frames, also of HE-AAC's doubled output
        case SourceAudioFormat::Mp3: return 10 * 1152;  // the reservoir at MPEG-1's lowest rate, 32 kbit/s
        case SourceAudioFormat::WmaV1:
        case SourceAudioFormat::WmaV8:
        case SourceAudioFormat::WmaV9:
        case SourceAudioFormat::WmaLossless: return 4 * 2048;
        case SourceAudioFormat::Ac3: return 2 * 1536;
        default: return 0;
    }
}

// The same in 100-ns units. An MP3 frame reaches up to 511 bytes back into the
// main data of the frames before it, and each frame spends up to 36 bytes on
// its header and side information: at the low rates of MPEG-2 the reservoir
// spans more frames than above (at 8 kbit/s and 24 kHz, 3 bytes of main data a
// frame), up to 2 s.
int64_t warmUpTime(const AVCodecParameters& par) {
    if (par.sample_rate <= 0) return 0;
    const int64_t time = av().av_rescale_q(warmUpSamples(par.codec_id), AVRational{1, par.sample_rate}, kHundredNs);
    if (subtypeOf(par.codec_id) != SourceAudioFormat::Mp3 || par.bit_rate <= 0) return time;
    constexpr int64_t kMost = 20000000;
    const int64_t frame = par.frame_size > 0 ? par.frame_size : 1152;
    const int64_t mainBytesPerSecond = par.bit_rate / 8 - int64_t{36} * par.sample_rate / frame;
    const int64_t reservoir =
        mainBytesPerSecond > 0 ? std::min(kMost, int64_t{511} * 10000000 / mainBytesPerSecond) : kMost;
    return std::max(time, reservoir + 2 * frame * 10000000 / par.sample_rate);
}

// How much further back a seek starts each time the demuxer landed past the
// target all the same (100-ns units); past the last one it starts at the beginning.
constexpr int64_t kSeekBackOffs[] = {0, 5000000, 50000000, 600000000};

SourceMajorType majorOf(AVMediaType type) {
    if (type == AVMEDIA_TYPE_AUDIO) return SourceMajorType::Audio;
    if (type == AVMEDIA_TYPE_VIDEO) return SourceMajorType::Video;
    return SourceMajorType::Other;
}

uint32_t nonNegative(int v) { return v > 0 ? static_cast<uint32_t>(v) : 0; }

}  // namespace

// ---- The reader ----

struct SourceReader::Impl {
    struct Stream {
        AVStream* av = nullptr;
        SourceMediaType native;
        bool selected = false;
        CodecContextPtr decoder;  // set with the float output
        SourceMediaType current;
        std::deque<FramePtr> frames;  // decoded, not yet read
        bool flushed = false;         // the decoder was given the end of its input
        bool ended = false;           // the decoder gave its last frame
        int64_t nextTime = AV_NOPTS_VALUE;  // stream time base
        ChannelMap channelMap;
    };

    // Declared in the order they are built: each is destroyed before what it reads through.
    std::unique_ptr<FileInput> input;
    IoPtr io;
    FormatPtr format;
    std::vector<Stream> streams;
    PacketPtr packet;
    bool demuxerEnded = false;
    bool demuxerMoved = false;  // packets were taken since the open or the last seek to the start

    Stream* find(uint32_t index);
    const Stream* find(uint32_t index) const { return const_cast<Impl*>(this)->find(index); }
    bool openInput(const std::string& path, uint32_t& error);
    void describeStreams();
    void readSampleDescriptions();
    void applySelection();
    bool startDecoder(Stream& s);
    bool primeDecoder(Stream& s);
    bool rewind();
    bool rewindDemuxer();
    bool seekDemuxer(int index, int64_t ts);
    void resetDecoding();
    // After a seek: decodes the stream's frames that end before the target
    // (100-ns units) and drops them. true when the first frame kept starts
    // at or before the target (or its time is unknown, or the stream ended).
    bool dropUpTo(Stream& s, int64_t target);
    uint32_t seekStream(Stream& s, int64_t time);
    // One step of decoding for stream s: a frame into its queue (true), or
    // false when a packet of it gave none or the stream has ended.
    bool decodeStep(Stream& s);
    bool takeFrame(Stream& s, SourceSample& out);
};

SourceReader::Impl::Stream* SourceReader::Impl::find(uint32_t index) {
    if (index == kSourceFirstAudioStream) {
        for (Stream& s : streams)
            if (s.native.major == SourceMajorType::Audio) return &s;
        return nullptr;
    }
    return index < streams.size() ? &streams[index] : nullptr;
}

bool SourceReader::Impl::openInput(const std::string& path, uint32_t& error) {
    error = kSourceFailed;
    if (!avformat().ok) return false;  // libav is not there
    int err = 0;
    input = std::make_unique<FileInput>();
    input->fd = openRegularForReading(path, &err);
    FileInfo info;
    if (!input->fd || !statFd(input->fd.get(), info)) {
        error = err == ENOENT || err == ENOTDIR ? kSourceFileNotFound : kSourceFailed;
        return false;
    }
    input->size = info.size;
    error = kSourceUnsupportedFile;
    auto* buffer = static_cast<uint8_t*>(av().av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return false;
    io.reset(avformat().avio_alloc_context(buffer, kIoBufferBytes, 0, input.get(), readInput, nullptr, seekInput));
    if (!io) {
        av().av_free(buffer);
        return false;
    }
    AVFormatContext* ctx = avformat().avformat_alloc_context();
    if (ctx == nullptr) return false;
    ctx->pb = io.get();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = refuseOtherInputs;
    ctx->format_whitelist = av().av_strdup(kDemuxers);
    AVDictionary* options = nullptr;
    // Edit lists stay unapplied: the samples come out as the track stores them.
    av().av_dict_set(&options, "ignore_editlist", "1", 0);
    const int opened = avformat().avformat_open_input(&ctx, "", nullptr, &options);
    av().av_dict_free(&options);
    if (opened < 0) return false;  // avformat_open_input freed the context
    format.reset(ctx);
    if (avformat().avformat_find_stream_info(ctx, nullptr) < 0 || ctx->nb_streams == 0) return false;
    packet.reset(av().av_packet_alloc());
    if (!packet) return false;
    error = kSourceOk;
    return true;
}

void SourceReader::Impl::describeStreams() {
    bool audioSelected = false, videoSelected = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        Stream s;
        s.av = format->streams[i];
        const AVCodecParameters& par = *s.av->codecpar;
        s.native.major = majorOf(par.codec_type);
        if (s.native.major == SourceMajorType::Audio) {
            s.native.subtype = subtypeOf(par.codec_id);
            s.native.channels = nonNegative(par.ch_layout.nb_channels);
            s.native.sampleRate = nonNegative(par.sample_rate);
            s.native.bitsPerSample = nonNegative(par.bits_per_coded_sample);
        }
        // As on the desktop, the first audio and the first video stream start selected.
        bool& first = s.native.major == SourceMajorType::Audio ? audioSelected : videoSelected;
        if (s.native.major != SourceMajorType::Other && !first) s.selected = first = true;
        s.current = s.native;
        streams.push_back(std::move(s));
    }
    if (std::strstr(format->iformat->name, "mov") != nullptr) readSampleDescriptions();
    applySelection();
}

void SourceReader::Impl::readSampleDescriptions() {
    const std::vector<TrackSampleDescription> found =
        readMp4SampleDescriptions(readForBoxes, input.get(), static_cast<uint64_t>(input->size));
    for (Stream& s : streams) {
        for (const TrackSampleDescription& t : found) {
            if (t.trackId != s.av->id) continue;
            s.native.mpeg4SampleDescription = t.stsd;
            s.current.mpeg4SampleDescription = t.stsd;
            break;
        }
    }
}

void SourceReader::Impl::applySelection() {
    for (Stream& s : streams) s.av->discard = s.selected ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

bool SourceReader::Impl::startDecoder(Stream& s) {
    const AVCodecParameters& par = *s.av->codecpar;
    if (!desktopDecodes(par.codec_id, par.profile)) return false;
    const AVCodec* codec = av().avcodec_find_decoder(par.codec_id);
    if (codec == nullptr) return false;
    CodecContextPtr ctx(av().avcodec_alloc_context3(codec));
    if (!ctx || av().avcodec_parameters_to_context(ctx.get(), &par) < 0) return false;
    ctx->pkt_timebase = s.av->time_base;
    ctx->thread_count = 1;
    if (av().avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
    s.decoder = std::move(ctx);
    s.frames.clear();
    s.flushed = s.ended = false;
    s.nextTime = AV_NOPTS_VALUE;
    return true;
}

// Decodes up to the stream's first frame, which stays queued, so the current
// type states what will be delivered. A stream that gives no frame keeps the
// container's figures.
bool SourceReader::Impl::primeDecoder(Stream& s) {
    if (demuxerMoved && !rewind()) return false;
    while (s.frames.empty() && !s.ended) decodeStep(s);
    s.current = s.native;
    s.current.subtype = SourceAudioFormat::Float;
    s.current.bitsPerSample = 32;
    if (!s.frames.empty()) {
        const AVFrame& f = *s.frames.front();
        s.current.channels = nonNegative(f.ch_layout.nb_channels);
        s.current.sampleRate = nonNegative(f.sample_rate);
    }
    return desktopDecodes(s.av->codecpar->codec_id, s.decoder->profile);
}

bool SourceReader::Impl::rewind() {
    if (!rewindDemuxer()) return false;
    resetDecoding();
    demuxerMoved = false;
    return true;
}

bool SourceReader::Impl::rewindDemuxer() {
    return avformat().av_seek_frame(format.get(), -1, std::numeric_limits<int64_t>::min(), AVSEEK_FLAG_BACKWARD) >= 0 ||
           avformat().avformat_seek_file(format.get(), -1, std::numeric_limits<int64_t>::min(), 0, 0, 0) >= 0;
}

// To the packet at or before ts (the stream's time base; AV_TIME_BASE units for index -1).
bool SourceReader::Impl::seekDemuxer(int index, int64_t ts) {
    AVFormatContext* f = format.get();
    return avformat().av_seek_frame(f, index, ts, AVSEEK_FLAG_BACKWARD) >= 0 ||
           avformat().avformat_seek_file(f, index, std::numeric_limits<int64_t>::min(), ts, ts, 0) >= 0;
}

void SourceReader::Impl::resetDecoding() {
    demuxerEnded = false;
    for (Stream& s : streams) {
        if (s.decoder) av().avcodec_flush_buffers(s.decoder.get());
        s.frames.clear();
        s.flushed = s.ended = false;
        s.nextTime = AV_NOPTS_VALUE;
    }
}

bool SourceReader::Impl::decodeStep(Stream& s) {
    FramePtr frame(av().av_frame_alloc());
    if (!frame) {
        s.ended = true;
        return false;
    }
    for (;;) {
        const int got = av().avcodec_receive_frame(s.decoder.get(), frame.get());
        if (got == 0) {
            if (frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) continue;
            s.frames.push_back(std::move(frame));
            return true;
        }
        if (got == AVERROR_EOF) {
            s.ended = true;
            return false;
        }
        if (got != AVERROR(EAGAIN)) return false;  // a frame the decoder rejected
        if (demuxerEnded) {
            if (s.flushed) {
                s.ended = true;
                return false;
            }
            s.flushed = true;
            av().avcodec_send_packet(s.decoder.get(), nullptr);
            continue;
        }
        if (avformat().av_read_frame(format.get(), packet.get()) < 0) {
            // The end of the file, or bytes past which nothing can be read: the end either way.
            demuxerEnded = true;
            continue;
        }
        demuxerMoved = true;
        const bool ours = packet->stream_index == s.av->index;
        // The container's gapless information (encoder delay and padding) is not
        // applied; what the codec itself holds back at its start still is.
        av().av_packet_shrink_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 0);
        packet->flags &= ~AV_PKT_FLAG_DISCARD;
        const int sent = ours ? av().avcodec_send_packet(s.decoder.get(), packet.get()) : 0;
        av().av_packet_unref(packet.get());
        // The decoder had nothing left to give, so it takes the packet; one it
        // cannot decode gives no frame this time.
        if (ours && sent < 0) return false;
    }
}

bool SourceReader::Impl::takeFrame(Stream& s, SourceSample& out) {
    FramePtr frame = std::move(s.frames.front());
    s.frames.pop_front();
    int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = s.nextTime == AV_NOPTS_VALUE ? 0 : s.nextTime;
    if (frame->sample_rate > 0)
        s.nextTime = ts + av().av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, s.av->time_base);
    out.time = av().av_rescale_q(ts, s.av->time_base, kHundredNs);
    const uint32_t channels = nonNegative(frame->ch_layout.nb_channels);
    const uint32_t rate = nonNegative(frame->sample_rate);
    if (channels != s.current.channels || rate != s.current.sampleRate) {
        out.flags |= kSourceCurrentTypeChanged;
        s.current.channels = channels;
        s.current.sampleRate = rate;
    }
    if (!frameToFloat(*frame, s.channelMap, out.pcm)) return false;
    out.present = true;
    return true;
}

namespace {

// Times read from a file may be anything: sums of them saturate.
int64_t addTimes(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A frame's time in a time base coarser than a sample, which does not hold the
// frame's length in whole units, is rounded by up to one unit (ASF's
// milliseconds): the unit in 100-ns units then, else 0.
int64_t roundingMargin(const AVRational& tb, const AVFrame& frame) {
    const int64_t samplesPerUnitNum = int64_t{tb.num} * frame.sample_rate;  // a unit is that / tb.den samples
    if (samplesPerUnitNum <= tb.den || int64_t{frame.nb_samples} * tb.den % samplesPerUnitNum == 0) return 0;
    return av().av_rescale_q(1, tb, kHundredNs);
}

// 100-ns units in a stream's time base, rounded down; a time past what the time
// base holds in 64 bits becomes the largest value.
int64_t toStreamTime(int64_t time, AVRational tb) {
    const int64_t t = av().av_rescale_q(time, kHundredNs, tb);
    if (t == std::numeric_limits<int64_t>::min()) return time > 0 ? std::numeric_limits<int64_t>::max() : t;
    return av().av_rescale_q(t, tb, kHundredNs) > time ? t - 1 : t;
}

}  // namespace

bool SourceReader::Impl::dropUpTo(Stream& s, int64_t target) {
    const AVRational tb = s.av->time_base;
    bool dropped = false;
    for (;;) {
        if (s.frames.empty()) {
            if (s.ended) return true;  // the target is past the end
            decodeStep(s);
            continue;
        }
        const AVFrame& f = *s.frames.front();
        const int64_t start = f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : s.nextTime;
        if (start == AV_NOPTS_VALUE || f.sample_rate <= 0) return true;
        // Compared in 100-ns units: a coarse time base (AVI's frames) would round the target.
        const int64_t startTime = av().av_rescale_q(start, tb, kHundredNs);
        const int64_t length = av().av_rescale_q(f.nb_samples, AVRational{1, f.sample_rate}, kHundredNs);
        // A rounded time could put a frame a little later than its samples: it
        // is dropped only when it surely ends by the target, and the first
        // frame after the seek is kept only when it surely starts by it. (A
        // frame kept after one dropped starts where that one ended.)
        const int64_t margin = roundingMargin(tb, f);
        if (addTimes(startTime, length + margin) > target) return dropped || addTimes(startTime, margin) <= target;
        s.nextTime = addTimes(start, av().av_rescale_q(f.nb_samples, AVRational{1, f.sample_rate}, tb));
        s.frames.pop_front();
        dropped = true;
    }
}

// The demuxer goes to a packet before the time by the decoder's warm-up, and
// the frames up to the target are decoded and dropped, so the first frame kept
// holds the target. Where the demuxer lands past the target all the same (ASF's
// search by packet times lands up to a few frames late; an index may point past
// the time), it starts further back, in the end at the beginning.
uint32_t SourceReader::Impl::seekStream(Stream& s, int64_t time) {
    const AVRational tb = s.av->time_base;
    const int64_t warmUp = warmUpTime(*s.av->codecpar);
    const int64_t first = s.av->start_time != AV_NOPTS_VALUE ? av().av_rescale_q(s.av->start_time, tb, kHundredNs) : 0;
    constexpr size_t kTries = std::size(kSeekBackOffs);
    for (size_t i = 0;; ++i) {
        const int64_t back = i < kTries ? warmUp + kSeekBackOffs[i] : 0;
        bool fromStart = i >= kTries || time < addTimes(first, back);
        bool moved = fromStart ? rewindDemuxer() : seekDemuxer(s.av->index, toStreamTime(addTimes(time, -back), tb));
        if (!moved && i == 0) return kSourceFailed;  // nothing has changed yet
        if (!moved) {
            if (!rewindDemuxer()) return kSourceFailed;
            fromStart = true;
        }
        resetDecoding();
        demuxerMoved = true;
        // From the beginning a new decoder gives what the first decode gave: a
        // flushed one keeps some state (AC-3's overlap) that a warm-up would
        // have pushed out elsewhere. Should one not open, the flushed one goes on.
        if (fromStart) startDecoder(s);
        if (dropUpTo(s, time) || fromStart) return kSourceOk;
    }
}

// ---- Public calls ----

SourceReader::SourceReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceReader::~SourceReader() = default;

std::unique_ptr<SourceReader> SourceReader::open(const std::string& path, uint32_t* error) {
    waitAtOpenHold();
    uint32_t failure = kSourceFailed;
    auto impl = std::make_unique<Impl>();
    if (!impl->openInput(path, failure)) {
        if (error != nullptr) *error = failure;
        return nullptr;
    }
    impl->describeStreams();
    if (error != nullptr) *error = kSourceOk;
    return std::make_unique<SourceReader>(std::move(impl));
}

uint32_t SourceReader::nativeMediaType(uint32_t stream, uint32_t typeIndex, SourceMediaType& out) const {
    const Impl::Stream* s = impl_->find(stream);
    if (s == nullptr) return kSourceNoSuchStream;
    if (typeIndex != 0) return kSourceNoMoreTypes;
    out = s->native;
    return kSourceOk;
}

uint32_t SourceReader::currentMediaType(uint32_t stream, SourceMediaType& out) const {
    const Impl::Stream* s = impl_->find(stream);
    if (s == nullptr) return kSourceNoSuchStream;
    out = s->current;
    return kSourceOk;
}

uint32_t SourceReader::streamLanguage(uint32_t stream, std::string& out) const {
    const Impl::Stream* s = impl_->find(stream);
    if (s == nullptr) return kSourceNoSuchStream;
    const AVDictionaryEntry* e = av().av_dict_get(s->av->metadata, "language", nullptr, 0);
    if (e == nullptr || e->value == nullptr) return kSourceAttributeNotFound;
    out = e->value;
    return kSourceOk;
}

uint32_t SourceReader::setStreamSelection(uint32_t stream, bool selected) {
    if (stream == kSourceAllStreams) {
        for (Impl::Stream& s : impl_->streams) s.selected = selected;
    } else {
        Impl::Stream* s = impl_->find(stream);
        if (s == nullptr) return kSourceNoSuchStream;
        s->selected = selected;
    }
    impl_->applySelection();
    return kSourceOk;
}

uint32_t SourceReader::setFloatOutput(uint32_t stream) {
    Impl::Stream* s = impl_->find(stream);
    if (s == nullptr) return kSourceNoSuchStream;
    if (s->native.major != SourceMajorType::Audio || !impl_->startDecoder(*s)) return kSourceTypeRefused;
    if (s->selected) {
        if (!impl_->primeDecoder(*s)) {
            s->decoder.reset();
            s->frames.clear();
            s->current = s->native;
            return kSourceTypeRefused;
        }
    } else {
        // Nothing is read for a stream that is not selected: the container's figures stand.
        s->current = s->native;
        s->current.subtype = SourceAudioFormat::Float;
        s->current.bitsPerSample = 32;
    }
    return kSourceOk;
}

uint32_t SourceReader::readSample(uint32_t stream, SourceSample& out) {
    out = SourceSample{};
    Impl::Stream* s = impl_->find(stream);
    if (s == nullptr) return kSourceNoSuchStream;
    if (!s->selected || !s->decoder) return kSourceInvalidRequest;
    if (s->frames.empty() && !s->ended) impl_->decodeStep(*s);
    if (!s->frames.empty()) return impl_->takeFrame(*s, out) ? kSourceOk : kSourceFailed;
    if (s->ended) out.flags |= kSourceEndOfStream;
    return kSourceOk;
}

uint32_t SourceReader::setCurrentPosition(int64_t time) {
    for (Impl::Stream& s : impl_->streams)
        if (s.selected && s.decoder) return impl_->seekStream(s, time);
    // No stream is decoded: only the demuxer moves.
    if (!impl_->seekDemuxer(-1, av().av_rescale_q(time, kHundredNs, AVRational{1, AV_TIME_BASE}))) return kSourceFailed;
    impl_->resetDecoding();
    impl_->demuxerMoved = true;
    return kSourceOk;
}

uint32_t SourceReader::duration(int64_t& out) const {
    const AVFormatContext* f = impl_->format.get();
    if (f->duration != AV_NOPTS_VALUE && f->duration > 0) {
        out = av().av_rescale_q(f->duration, AVRational{1, AV_TIME_BASE}, kHundredNs);
        return kSourceOk;
    }
    int64_t longest = 0;
    for (const Impl::Stream& s : impl_->streams)
        if (s.av->duration != AV_NOPTS_VALUE && s.av->duration > 0)
            longest = std::max(longest, av().av_rescale_q(s.av->duration, s.av->time_base, kHundredNs));
    if (longest <= 0) return kSourceAttributeNotFound;
    out = longest;
    return kSourceOk;
}

std::vector<TrackSampleDescription> readMp4SampleDescriptions(ByteReadFunction read, void* context, uint64_t size) {
    std::vector<TrackSampleDescription> out;
    const ByteSpanReader in{read, context};
    Box moov;
    if (!findBox(in, 0, size, fourcc("moov"), moov)) return out;
    uint64_t at = moov.payload;
    for (int n = 0; n < kMaxBoxesPerLevel; ++n) {
        Box box;
        if (!readBox(in, at, moov.end, box)) break;
        TrackSampleDescription track;
        if (box.type == fourcc("trak") && readTrack(in, box, track)) out.push_back(std::move(track));
        at = box.end;
    }
    return out;
}

// ---- The open hold ----

SourceReaderOpenHold::SourceReaderOpenHold() {
    OpenHoldState& hold = openHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.active = true;
    hold.released = false;
    hold.arrived = 0;
}

SourceReaderOpenHold::~SourceReaderOpenHold() {
    OpenHoldState& hold = openHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.active = false;
    hold.cv.notify_all();
}

void SourceReaderOpenHold::release() {
    OpenHoldState& hold = openHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.released = true;
    hold.cv.notify_all();
}

int SourceReaderOpenHold::arrived() const {
    OpenHoldState& hold = openHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    return hold.arrived;
}

int SourceReaderOpenHold::waiting() const {
    OpenHoldState& hold = openHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    return hold.waiting;
}

}  // namespace platform
