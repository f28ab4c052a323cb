// The decoders of the chosen track: set-up from the codec id and CodecPrivate,
// one frame to interleaved float PCM, and the reset of every decoder state.
#include <cmath>
#include <cstring>

#include "containers/matroska/matroskareader.h"
#include "core/cursor.h"
#include "core/log.h"
#include "decoders/aacconfig.h"

namespace {

// Turns the packets of the chosen track into interleaved float PCM. Set-up picks a decoder by
// codec id, corrects channels and rate from the codec's own header or from trial frames, and
// leaves a pointer or flag that marks the decoder in use. Decoding looks at those marks in a fixed
// order, fills pcmQueue, and treats a packet as raw PCM when none is set. FLAC works the other way
// round: its decoder pulls bytes through a read callback. The reset has to run between two tracks,
// or marks left by the first would send the second's packets to the wrong decoder.
constexpr int kOpusMaxFrames = 5760;  // 120 ms at 48 kHz
constexpr unsigned kOpusMaxChannels = 8;
constexpr int kTrueHdProbeFrames = 400;

bool startsWith(const std::vector<uint8_t>& bytes, const char* magic) {
    const size_t n = std::strlen(magic);
    return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0;
}

// The OpusHead fields the set-up reads.
struct OpusHead {
    unsigned channels = 0;
    int family = 0;
    // All streams, of which the first coupled ones are stereo. Together they decode to streams +
    // coupled channels, so 4 streams with 2 coupled carry 6.
    unsigned streams = 0;
    unsigned coupled = 0;
    std::vector<uint8_t> mapping;
};

}  // namespace

// Returns false for an unknown codec id or a failed set-up, and the caller then tries the other
// usable audio tracks. The Media Foundation lookup comes last, so the ids listed above it do not
// reach it.
bool MatroskaReader::setUpTrackDecoder() {
    if (codecId == "A_OPUS") return setUpOpus();
    if (codecId == "A_VORBIS") return setUpVorbis();
    if (codecId == "A_PCM/INT/LIT" || codecId == "A_PCM/FLOAT/IEEE") return setUpPcm();
    if (codecId == "A_FLAC") return setUpFlac();
    if (codecId == "A_AC3") return setUpAc3();
    if (codecId.rfind("A_MPEG/", 0) == 0) return setUpMpeg();
    if (codecId == "A_EAC3") return setUpEac3();
    if (codecId == "A_DTS") return setUpDts();
    if (codecId == "A_TRUEHD") return setUpTrueHd();
    audio::MfCodecKind kind = 0;
    if (audio::mfKindForCodecId(codecId, kind)) return setUpAac(kind);
    return false;
}

bool MatroskaReader::setUpOpus() {
    OpusHead head;
    // The track's own channel count stands unless a full OpusHead gives a nonzero one.
    head.channels = channels;
    const std::vector<uint8_t>& cp = codecPrivate;
    if (cp.size() >= 19 && startsWith(cp, "OpusHead")) {
        if (cp[9] != 0) head.channels = cp[9];
        // Little-endian count of 48 kHz frames to drop at the start: bytes 38 01 give 312.
        preSkip = cp[10] | (cp[11] << 8);
        const auto g = static_cast<int16_t>(cp[16] | (cp[17] << 8));
        // The header gain is in 1/256 dB: -1536 is -6 dB, a factor of about 0.501. A zero gain
        // gives exactly 1.0, which lets decodeOpus skip the multiplication.
        gain = g != 0 ? static_cast<float>(std::pow(10.0, (g / 256.0) / 20.0)) : 1.0f;
        head.family = cp[18];
        if (head.family != 0) {
            const unsigned c = head.channels;
            // The mapping holds one byte per channel from offset 21, so 6 channels need at least
            // 27 bytes. The size has to be checked before the copy below.
            if (c > kOpusMaxChannels || cp.size() < 21 + c) return false;
            head.streams = cp[19];
            head.coupled = cp[20];
            if (head.streams == 0 || head.coupled > head.streams || c == 0) return false;
            head.mapping.assign(cp.begin() + 21, cp.begin() + 21 + c);
        }
    } else if (cp.size() >= 12 && startsWith(cp, "OpusHead")) {
        // A header of 12 to 18 bytes still yields the pre-skip; the family stays 0 and the
        // channels are the track's.
        preSkip = cp[10] | (cp[11] << 8);
    }
    const unsigned c = head.channels;
    // Family 0 with more than 8 channels would need an identity mapping longer
    // than libopus's streams allow: refused like any other unusable header.
    if (c == 0 || c > kOpusMaxChannels) return false;
    int error = 0;
    // The plain libopus decoder handles one or two channels. Anything else goes through the
    // multistream decoder, which needs a stream layout.
    if (head.family == 0 && c <= 2) {
        opus.reset(opus_decoder_create(48000, static_cast<int>(c), &error));
        if (error != OPUS_OK || !opus) {
            opus.reset();
            return false;
        }
    } else {
        if (head.family == 0) {
            // Without a mapping table, each channel becomes a mono stream of its own: 3 channels
            // give 3 streams, none coupled, and the mapping 0, 1, 2.
            head.streams = c;
            head.coupled = 0;
            for (unsigned i = 0; i < c; ++i) head.mapping.push_back(static_cast<uint8_t>(i));
        }
        opusMulti.reset(opus_multistream_decoder_create(48000, static_cast<int>(c), static_cast<int>(head.streams),
                                                        static_cast<int>(head.coupled), head.mapping.data(), &error));
        if (error != OPUS_OK || !opusMulti) {
            opusMulti.reset();
            return false;
        }
    }
    // Mapping family 1 delivers channels in Vorbis order, which decodeOpus rearranges. For other
    // families channelOrder stays empty and the decoded order is kept.
    if (head.family == 1) channelOrder = audio::vorbisToWaveOrder(static_cast<int>(c));
    channels = c;
    // The decoder is created for 48 kHz, so this replaces whatever rate the track declares.
    sampleRate = 48000;
    framesToDrop = static_cast<uint64_t>(preSkip);
    return true;
}

namespace {

// The three Vorbis header packets of a CodecPrivate: byte 0 = 2, then the two
// Xiph-coded sizes, then the packets back to back.
bool splitVorbisHeaders(const std::vector<uint8_t>& cp, ByteCursor packets[3]) {
    ByteCursor cur(cp.data(), cp.size());
    uint8_t count = 0;
    if (cp.size() < 3 || !cur.u8(count) || count != 2) return false;
    uint64_t sizes[2] = {};
    for (uint64_t& size : sizes) {
        uint8_t b = 0;
        // Each size is a sum of bytes that ends with the first byte below 255: 255, 255, 10 is
        // 520, and a size of exactly 255 is written 255, 0.
        do {
            if (!cur.u8(b)) return false;
            size += b;
        } while (b == 255);
    }
    // Compares by subtraction, as adding the two sizes could wrap. The third packet has no stored
    // size and takes what is left.
    if (sizes[0] > cur.remaining() || sizes[1] > cur.remaining() - sizes[0]) return false;
    return cur.sub(static_cast<size_t>(sizes[0]), packets[0]) && cur.sub(static_cast<size_t>(sizes[1]), packets[1]) &&
           cur.sub(cur.remaining(), packets[2]);
}

}  // namespace

bool MatroskaReader::setUpVorbis() {
    ByteCursor packets[3];
    if (!splitVorbisHeaders(codecPrivate, packets)) return false;
    vorbis_info_init(&vorbisInfo);
    vorbis_comment_init(&vorbisComment);
    // libvorbis expects the identification, comment and setup headers in this order, with the
    // first marked as the beginning of the stream.
    for (int i = 0; i < 3; ++i) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(packets[i].data());
        p.bytes = static_cast<long>(packets[i].size());
        p.b_o_s = i == 0 ? 1 : 0;
        p.granulepos = 0;
        p.packetno = i;
        if (vorbis_synthesis_headerin(&vorbisInfo, &vorbisComment, &p) < 0) {
            // Cleared here because resetDecoders frees the Vorbis structures only once
            // vorbisActive is set.
            vorbis_comment_clear(&vorbisComment);
            vorbis_info_clear(&vorbisInfo);
            return false;
        }
    }
    if (vorbis_synthesis_init(&vorbisDsp, &vorbisInfo) != 0) {
        vorbis_comment_clear(&vorbisComment);
        vorbis_info_clear(&vorbisInfo);
        return false;
    }
    vorbis_block_init(&vorbisDsp, &vorbisBlock);
    // Set after all four structures are initialised, because the reset clears all four when it
    // sees this flag.
    vorbisActive = true;
    if (vorbisInfo.channels > 0) channels = static_cast<uint32_t>(vorbisInfo.channels);
    if (vorbisInfo.rate > 0) sampleRate = static_cast<uint32_t>(vorbisInfo.rate);
    return true;
}

// Sets no flag and creates no decoder: decodePacket comes to raw PCM when nothing else is active.
// The codec id has to stay in place, as decodePcm uses it to tell float from integer samples.
bool MatroskaReader::setUpPcm() {
    bitDepth = defaultPcmBitDepth(codecId, bitDepth);
    if (!isPcmBitDepthSupported(codecId, bitDepth)) {
        logLine("matroska: PCM %u bitu neumime, stopu neotviram", bitDepth);
        return false;
    }
    // Raw PCM has no header of its own that could fill in a missing channel count or rate.
    return channels != 0 && sampleRate != 0;
}

bool MatroskaReader::setUpFlac() {
    const std::vector<uint8_t>& cp = codecPrivate;
    // The marker takes 4 bytes, the metadata block header 4 and STREAMINFO 34, which makes 42. The
    // mask removes the last-block flag, leaving block type 0 for STREAMINFO.
    if (cp.size() < 42 || !startsWith(cp, "fLaC") || (cp[4] & 0x7F) != 0) return false;
    // The rate is a 20-bit field: bytes 0B B8 and a zero upper half of the next one give 45056 +
    // 2944 + 0 = 48000.
    const uint32_t rate = (static_cast<uint32_t>(cp[18]) << 12) | (static_cast<uint32_t>(cp[19]) << 4) | (cp[20] >> 4);
    if (rate == 0) return false;
    sampleRate = rate;
    // Stored in three bits as the channel count minus one.
    channels = static_cast<uint32_t>(((cp[20] >> 1) & 7) + 1);
    const uint64_t total = (static_cast<uint64_t>(cp[21] & 0x0F) << 32) | (static_cast<uint64_t>(cp[22]) << 24) |
                           (static_cast<uint64_t>(cp[23]) << 16) | (static_cast<uint64_t>(cp[24]) << 8) | cp[25];
    // FLAC uses 0 for an unknown total, so it must not overwrite the length.
    if (total != 0) lengthInFrames = total;
    // Kept whole, because readFlacInput has to hand it to the decoder before the first block.
    flacHeader = cp;
    flacHeaderSent = false;
    flacInput.clear();
    flacInputPos = 0;
    flacMode = true;
    return true;
}

// The own AC-3 decoder on the track's first frame: its output channels and
// rate when it decodes, then reset for playback. False when nothing came out.
bool MatroskaReader::probeAc3(const std::vector<std::vector<uint8_t>>& first) {
    if (first.empty() || ac3.decodeFrame(first[0].data(), first[0].size()) < 1) return false;
    channels = static_cast<uint32_t>(ac3.routing.outChannels);
    sampleRate = static_cast<uint32_t>(ac3.header.sampleRate);
    ac3.reset();
    return true;
}

bool MatroskaReader::setUpAc3() {
    ac3.reset();
    // Stays set even if the set-up fails; resetDecoders clears it before another track is tried or
    // when the reader closes.
    ac3Active = true;
    probeAc3(firstPackets(path, trackIndex, 1));  // without output the track's own values stand
    return channels != 0 && sampleRate != 0;
}

bool MatroskaReader::setUpMpeg() {
    // resetDecoders keeps this object and only drops the flag, so a later set-up can reuse it.
    if (!mpeg) {
        mpeg.reset(mp3FrameDecoderCreate());
        if (!mpeg) return false;
    }
    mp3FrameDecoderReset(mpeg.get());
    mpegActive = true;
    std::vector<float> out(kMp3MaxFrameSamples);
    // The second packet is tried when the first gives no samples, since a Layer III frame may
    // depend on data from earlier frames. If neither decodes, the track's own channels and rate
    // stand.
    for (const auto& f : firstPackets(path, trackIndex, 2)) {
        std::fill(out.begin(), out.end(), 0.0f);
        int bytes = 0, ch = 0, rate = 0;
        const int n = mp3FrameDecoderDecode(mpeg.get(), f.data(), static_cast<int>(f.size()), out.data(), &bytes, &ch,
                                            &rate);
        if (n > 0 && ch > 0 && rate > 0) {
            channels = static_cast<uint32_t>(ch);
            sampleRate = static_cast<uint32_t>(rate);
            break;
        }
    }
    // Clears what the trial frames left behind, so playback starts from a clean decoder state.
    mp3FrameDecoderReset(mpeg.get());
    if (channels != 0 && sampleRate != 0) return true;
    mpegActive = false;
    return false;
}

bool MatroskaReader::setUpEac3() {
    eac3.reset();
    eac3Active = true;
    const auto first = firstPackets(path, trackIndex, 1);
    if (!first.empty() && eac3.decodeFrame(first[0].data(), first[0].size()) >= 1) return false;  // never in this build
    eac3Active = false;
    ac3.reset();
    ac3Active = true;
    // Stricter than the plain AC-3 set-up: the track claims another codec, so a frame must really
    // decode before this decoder is accepted.
    if (!probeAc3(first) || channels == 0 || sampleRate == 0) {
        ac3Active = false;
        return false;
    }
    logLine("matroska: stopa hlasi A_EAC3, ale ramce zacinaji AC-3 jadrem (bsid pod 11) - beru dekoder AC-3, "
            "rozsireni na 7.1 se preskoci");
    return true;
}

bool MatroskaReader::setUpDts() {
    dts.reset();
    dtsActive = true;
    const auto first = firstPackets(path, trackIndex, 1);
    if (first.empty() || dts.decodeFrame(first[0].data(), first[0].size()) < 1) {
        dtsActive = false;
        return false;
    }
    return false;  // the DTS decoder never decodes in this build
}

bool MatroskaReader::setUpTrueHd() {
    // Checked first, so that no trial frames are read when the decoder is not available.
    if (!zdsp::TrueHdStream::available()) return false;
    return probeTrueHd(firstPackets(path, trackIndex, kTrueHdProbeFrames));
}

// The own TrueHD stream on the track's first frames: taken when every frame
// passed its checks and the stream announces a rate and the channels the track
// promised (any, when it promised none).
bool MatroskaReader::probeTrueHd(const std::vector<std::vector<uint8_t>>& first) {
    trueHd = std::make_unique<zdsp::TrueHdStream>();
    trueHdBadChecks = 0;
    const int checks = static_cast<int>(first.size());
    for (const auto& frame : first)
        if (!trueHd->feed(frame.data(), frame.size())) ++trueHdBadChecks;
    const int32_t announced = trueHd->channels;
    const bool formatKnown = announced > 0 && trueHd->sampleRate > 0;
    // A track that promises 8 channels is refused when the stream announces 6, while a promise of
    // 0 accepts any count.
    const bool promised = channels == 0 || static_cast<uint32_t>(announced) == channels;
    // A track with no trial frames is refused too, since zero failed checks would otherwise look
    // like success.
    if (checks == 0 || trueHdBadChecks != 0 || !formatKnown || !promised) {
        logLine("matroska: TrueHD - vlastni dekoder tuhle stopu neumi (kontroly %d/%d, kanalu %d ze slibovanych %u), "
                "stopu neotviram a nechavam ji zaloze",
                checks - trueHdBadChecks, checks, announced, channels);
        trueHd.reset();
        trueHdBadChecks = 0;
        return false;
    }
    trueHd->reset();
    trueHdActive = true;
    channels = static_cast<uint32_t>(announced);
    sampleRate = static_cast<uint32_t>(trueHd->sampleRate);
    logLine("matroska: TrueHD bere vlastni dekoder - %u kanalu / %u Hz, kontrol pri sonde %d", channels, sampleRate,
            checks);
    return true;
}

bool MatroskaReader::decodeOpus(const uint8_t* data, size_t size) {
    // Makes room for the longest Opus packet so libopus can write straight into the queue. It is
    // then cut to the real size: a 20 ms stereo packet leaves 960 * 2 = 1920 floats.
    pcmQueue.resize(static_cast<size_t>(kOpusMaxFrames) * channels);
    const int n = opus ? opus_decode_float(opus.get(), data, static_cast<opus_int32>(size), pcmQueue.data(),
                                           kOpusMaxFrames, 0)
                       : opus_multistream_decode_float(opusMulti.get(), data, static_cast<opus_int32>(size),
                                                       pcmQueue.data(), kOpusMaxFrames, 0);
    if (n <= 0) {
        // Without this, a failed packet would leave the full-sized buffer to be played as sound.
        pcmQueue.clear();
        return false;
    }
    pcmQueue.resize(static_cast<size_t>(n) * channels);
    if (channelOrder.size() == channels) {
        // Output channel j takes decoded channel channelOrder[j]. A separate frame is needed
        // because rearranging in place would overwrite samples not yet copied.
        std::vector<float> frame(channels);
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            float* f = pcmQueue.data() + i * channels;
            for (uint32_t j = 0; j < channels; ++j) frame[j] = f[channelOrder[j]];
            std::copy(frame.begin(), frame.end(), f);
        }
    }
    if (gain != 1.0f)
        for (float& v : pcmQueue) v *= gain;
    return true;
}

// False means no samples and not necessarily an error: the first Vorbis audio packet only primes
// the overlap with the next.
bool MatroskaReader::decodeVorbis(const uint8_t* data, size_t size) {
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(data);
    p.bytes = static_cast<long>(size);
    p.granulepos = 0;
    p.packetno = 4;
    if (vorbis_synthesis(&vorbisBlock, &p) == 0) {
        vorbis_synthesis_blockin(&vorbisDsp, &vorbisBlock);
        float** pcm = nullptr;
        int n = 0;
        const auto ch = static_cast<size_t>(vorbisInfo.channels);
        // libvorbis returns one array per channel, possibly in several portions, and the loop
        // interleaves them until nothing is left.
        while ((n = vorbis_synthesis_pcmout(&vorbisDsp, &pcm)) > 0) {
            const size_t at = pcmQueue.size();
            pcmQueue.resize(at + static_cast<size_t>(n) * ch);
            float* out = pcmQueue.data() + at;
            for (int i = 0; i < n; ++i)
                for (size_t c = 0; c < ch; ++c) *out++ = pcm[c][i];
            // Reports the samples as consumed; without it the same ones would come back and the
            // loop would not end.
            vorbis_synthesis_read(&vorbisDsp, n);
        }
    }
    return !pcmQueue.empty();
}

bool MatroskaReader::decodeMpeg(const uint8_t* data, size_t size) {
    float out[kMp3MaxFrameSamples];
    size_t offset = 0;
    // One packet may hold several frames, and 4 bytes is the size of a frame header. The offset
    // never passes size, so the subtraction cannot wrap.
    while (size - offset >= 4) {
        std::fill(std::begin(out), std::end(out), 0.0f);
        int bytes = 0, ch = 0, rate = 0;
        const int s = mp3FrameDecoderDecode(mpeg.get(), data + offset, static_cast<int>(size - offset), out, &bytes, &ch,
                                            &rate);
        // Nothing consumed means no further frame was found, and going on would loop forever.
        if (bytes < 1) break;
        if (s > 0 && ch > 0) pcmQueue.insert(pcmQueue.end(), out, out + static_cast<size_t>(s) * static_cast<size_t>(ch));
        offset += std::min(static_cast<size_t>(bytes), size - offset);
    }
    return !pcmQueue.empty();
}

bool MatroskaReader::decodePcm(const uint8_t* data, size_t size) {
    const uint32_t b = bitDepth / 8;
    // Rejects a depth below 8 bits before it becomes a division by zero.
    if (b < 1 || b > 8) return false;
    // An incomplete sample at the end is dropped: 10 bytes of 24-bit PCM give 3 samples.
    const size_t count = size / b;
    pcmQueue.resize(count);
    const bool isFloat = codecId == "A_PCM/FLOAT/IEEE";
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = data + i * b;
        float v = 0.0f;
        switch (b) {
            // Eight-bit PCM is unsigned with its zero at 128, so 0 becomes -1.0 and 255 about
            // 0.992.
            case 1: v = static_cast<float>((p[0] - 128) * (1.0 / 128)); break;
            case 2: v = static_cast<float>(static_cast<int16_t>(p[0] | (p[1] << 8)) * (1.0 / 32768)); break;
            case 3: {
                // The three bytes go into the top of the word, and the shift back extends the
                // sign: 00 00 80 becomes -8388608, which is -1.0.
                const int32_t s = static_cast<int32_t>((uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24)) >> 8;
                v = static_cast<float>(s * (1.0 / 8388608));
                break;
            }
            case 4: {
                const uint32_t u = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
                if (isFloat) std::memcpy(&v, &u, sizeof v);
                else v = static_cast<float>(static_cast<int32_t>(u) * (1.0 / 2147483648.0));
                break;
            }
            case 8: {
                uint64_t u = 0;
                // Builds the little-endian value from its highest byte down, so the result does
                // not depend on the machine's byte order.
                for (int k = 7; k >= 0; --k) u = (u << 8) | p[k];
                double d = 0.0;
                std::memcpy(&d, &u, sizeof d);
                v = static_cast<float>(d);
                break;
            }
            default: break;  // 5 to 7 bytes: no such PCM; the track never sets up with them
        }
        pcmQueue[i] = v;
    }
    return count > 0;
}

// Empties the queue first, because the Vorbis and MPEG decoders append to it and a failed packet
// must not leave old samples behind. FLAC has no branch here.
bool MatroskaReader::decodePacket(const uint8_t* data, size_t size) {
    pcmQueue.clear();
    queueReadIndex = 0;
    if (size == 0) return false;
    if (opus || opusMulti) return decodeOpus(data, size);
    if (vorbisActive) return decodeVorbis(data, size);
    if (eac3Active) return false;
    if (ac3Active) {
        const int n = ac3.decodeFrame(data, size);
        if (n < 1) return false;
        pcmQueue.assign(ac3.pcm, ac3.pcm + static_cast<size_t>(n) * static_cast<size_t>(ac3.routing.outChannels));
        return true;
    }
    // These must not fall through to raw PCM, which would read compressed bytes as samples.
    if (dtsActive || trueHdActive || ownAacActive) return false;
    if (mpegActive) return decodeMpeg(data, size);
    // A packet that the decoder accepts without giving samples counts as no output.
    if (mfActive) return mf.decode(data, size, pcmQueue) && !pcmQueue.empty();
    return decodePcm(data, size);
}

// Can run with nothing set up, as close() calls it on a fresh reader. It leaves pcmQueue,
// framesToDrop and the track values alone; close() and applyTrack take care of those.
void MatroskaReader::resetDecoders() {
    opus.reset();
    opusMulti.reset();
    channelOrder.clear();
    gain = 1.0f;
    preSkip = 0;
    flac.reset();
    flacMode = flacHeaderSent = false;
    flacInput.clear();
    flacInputPos = 0;
    if (mfActive) {
        mf.close();
        mfActive = false;
    }
    mpegActive = false;
    if (ac3Active) {
        ac3.reset();
        ac3Active = false;
    }
    if (dtsActive) {
        dts.reset();
        dtsActive = false;
    }
    if (eac3Active) {
        eac3.reset();
        eac3Active = false;
    }
    wholeTrackPcm.reset();
    if (ownAacActive) {
        ownAac.reset();
        ownAacActive = false;
    }
    trueHd.reset();
    trueHdActive = false;
    trueHdBadChecks = 0;
    if (vorbisActive) {
        // The block and DSP state go first because they refer to vorbisInfo, which has to be
        // cleared last.
        vorbis_block_clear(&vorbisBlock);
        vorbis_dsp_clear(&vorbisDsp);
        vorbis_comment_clear(&vorbisComment);
        vorbis_info_clear(&vorbisInfo);
        vorbisActive = false;
    }
}

// Fills the decoder's buffer across block borders and returns fewer bytes than asked only when no
// further block can be read.
size_t MatroskaReader::readFlacInput(void* buffer, size_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t copied = 0;
    while (copied < size) {
        if (flacInputPos >= flacInput.size()) {
            // The stored header goes out once, ahead of the first block, because the FLAC decoder
            // needs the stream marker and STREAMINFO before any frame.
            if (!flacHeaderSent) {
                flacInput = flacHeader;
                flacHeaderSent = true;
            } else {
                // Repeats while the input is empty after the seek handling, so an empty block is
                // not mistaken for the end of the stream.
                do {
                    if (!readNextBlock(flacInput)) return copied;
                    applySeekLanding();
                } while (flacInput.empty());
            }
            flacInputPos = 0;
            continue;
        }
        // What does not fit stays for the next call: a 5000-byte block read with a 4096-byte
        // request leaves 904 bytes.
        const size_t n = std::min(size - copied, flacInput.size() - flacInputPos);
        std::memcpy(out + copied, flacInput.data() + flacInputPos, n);
        copied += n;
        flacInputPos += n;
    }
    return copied;
}

// Plain callback for the FLAC decoder; context has to be the MatroskaReader itself.
size_t MatroskaReader::onFlacRead(void* context, void* buffer, size_t size) {
    return static_cast<MatroskaReader*>(context)->readFlacInput(buffer, size);
}
