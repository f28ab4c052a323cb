// Codec start and frame decoding: MPEG audio through the MPEG-audio frame
// decoder, AAC in ADTS and LOAS/LATM through the system decoder, AC-3 through
// the program's own decoder, E-AC-3 and DTS through decoder objects that give
// no samples, and DVD LPCM converted here.
#include <algorithm>

#include "containers/common/mpegaudiosync.h"
#include "containers/mpeg/mpegts.h"
#include "core/log.h"
#include "decoders/esprobe.h"

namespace {

// setUpCodec() collects up to this much payload before it looks for a first frame; a stream that
// ends sooner is still tried with what it has.
constexpr uint64_t kSetUpBytes = 8192;
// A wish and not a requirement: decodeMp3Frame() goes on with fewer bytes once pumpPayload()
// fails, so the last frames of a track still come out.
constexpr uint64_t kMp3Lookahead = 4096;
constexpr uint64_t kAacLookahead = 8192;
constexpr size_t kAacStartSearch = 65535;  // the first ADTS or LOAS header lies within 64 KiB
constexpr int kLpcmHeaderPumps = 64;
// Counted in sample frames, so 16-bit sound takes 2048 groups at once, while 20 and 24-bit sound,
// with two frames to a group, takes 1024.
constexpr uint64_t kLpcmBlockFrames = 2048;
constexpr int32_t kLatmStreamType = 0x11;

// The record parseAdtsHeader fills, with the values a caller starts from.
audio::AdtsHeader presetAdts() {
    audio::AdtsHeader h;
    h.frameLength = 0;
    h.headerLength = 7;
    h.profile = 1;
    h.rateIndex = 3;
    h.channelConfig = 2;
    // A rate or channel count still zero after parsing makes startAac() fall back to the probed
    // stream values.
    h.sampleRate = 0;
    h.channels = 0;
    return h;
}

// A plausible MPEG-audio frame header at p (4 bytes).
bool plausibleMpegHeader(const uint8_t* p) {
    // Eleven sync bits must be set, and the reserved layer, version, bit rate and sample rate
    // codes are refused. FF FB 90 passes; FF F1, the start of an ADTS header, fails because its
    // layer bits are 0. A free-format header (bit rate code 0) passes too, so a frame length of 0
    // must be expected afterwards.
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && ((p[1] >> 1) & 3) != 0 && ((p[1] >> 3) & 3) != 1 &&
           p[2] < 0xF0 && ((p[2] >> 2) & 3) != 3;
}

}  // namespace

// On success frameLength covers the header as well. LOAS reports a headerLength of 0, so
// decodeAacFrame() hands that frame over whole, while an ADTS frame loses its header first.
bool aacFrameAt(const uint8_t* p, size_t left, bool latm, uint32_t& frameLength, uint32_t& headerLength) {
    if (latm) {
        headerLength = 0;
        return audio::loasFrameLength(p, left, frameLength);
    }
    audio::AdtsHeader h = presetAdts();
    if (!audio::parseAdtsHeader(p, left, h)) return false;
    frameLength = static_cast<uint32_t>(h.frameLength);
    headerLength = static_cast<uint32_t>(h.headerLength);
    return true;
}

// The need is counted from consumed, not from the start of payload. Pumping can change the buffer,
// so callers take their pointers into it after this call. On false the bytes already gathered stay
// for a later try.
bool MpegTs::ensureBytes(uint64_t need) {
    while (payload.size() - consumed < need)
        if (!pumpPayload()) return false;
    return true;
}

// Tells a stall from an end: the last read ran short while the source still expected data.
// decodeMp3Frame() uses it to hold back a half-arrived frame.
bool MpegTs::awaitingData() const { return waitingForData && !inputEnded && !trackEnded; }

// Finds the first frame of the chosen track and decodes it once as a trial, which reveals the real
// channel count and sample rate. The decoder and consumed then go back to that frame, so playback
// decodes it again. On false selectTrack() moves to the next candidate.
bool MpegTs::setUpCodec() {
    // While the flag is set, measureDrift() returns at once, so the trial frame does not count as
    // played sound. The destructor clears the flag on each of the many returns below.
    struct Starting {
        bool& flag;
        explicit Starting(bool& f) : flag(f) { flag = true; }
        ~Starting() { flag = false; }
    } starting(startingCodec);
    // decodeNextFrame() chooses by these flags, so one left over from the previous track would
    // send the payload to the wrong decoder.
    switchDecodersOff();
    rewind();
    correctedFirstMark = 0;
    firstMarkCorrected = false;
    const std::string& codec = streams[static_cast<size_t>(trackIndex)].codec;
    const bool aacCodec = codec == "AAC" || codec == "AAC (LATM)";
    if (aacCodec) {
        fixFirstPacketAnchor(codec == "AAC (LATM)");
        // The anchor pass may have read ahead; this puts readPos back to dataStart and empties
        // payload before the collecting loop.
        rewind();
    }
    while (payload.size() < kSetUpBytes && pumpPayload()) {
    }
    if (payload.empty()) return false;
    payloadsWithoutFrame = 0;

    // Throws away the trial samples but keeps the payload, so the first frame is heard once and
    // from its beginning.
    auto finish = [&](uint64_t first) {
        consumed = first;
        pcm.clear();
        pcmPos = 0;
        return measureLength();
    };
    // Needed once an active flag is set or the AAC decoder is open; the plain returns of false
    // come before that point.
    auto failure = [&] {
        switchDecodersOff();
        return false;
    };

    if (codec == "MPEG audio") {
        const int32_t o = findMpegAudioSync(payload.data(), payload.size());
        if (o < 0) return false;
        consumed = static_cast<uint64_t>(o);
        // The decoder object is made once and kept for later tracks; the reset below clears its
        // state instead.
        if (!mp3) mp3.reset(mp3FrameDecoderCreate());
        if (!mp3) return false;
        mp3FrameDecoderReset(mp3.get());
        const uint64_t first = consumed;
        mp3Active = true;
        // Zero lets the trial frame set the channel count. With an old value here, a frame of
        // another layout would be dropped.
        channels = 0;
        if (!decodeMp3Frame() || channels == 0 || sampleRate == 0) return failure();
        // MPEG audio frames can refer to data of earlier frames, so the trial must leave nothing
        // behind before the same frame is decoded again.
        mp3FrameDecoderReset(mp3.get());
        return finish(first);
    }
    if (aacCodec) return startAac() || failure();
    if (codec == "DTS") {
        int form = 0;
        const int o = audio::findDtsSync(payload.data(), payload.size(), form);
        if (o < 0) return false;
        consumed = static_cast<uint64_t>(o);
        dts.reset();
        const uint64_t first = consumed;
        dtsActive = true;
        channels = 0;
        if (!decodeDtsFrame() || channels == 0 || sampleRate == 0) return failure();
        dts.reset();
        return finish(first);
    }
    if (codec == "PCM") {
        // DVD LPCM: the header byte of the sub-stream gives the format.
        for (int pumps = 0; !lpcmHeaderSeen; ++pumps)
            if (pumps >= kLpcmHeaderPumps || !pumpPayload()) break;
        if (!lpcmHeaderSeen) return false;
        const uint8_t h = lpcmHeaderByte;
        // The top two bits are the sample size code, and code 3 (192 and up) is refused, as is a
        // set 0x20 bit. For example 0x91 passes and gives 24 bits, 96000 Hz and 2 channels; 0x01
        // gives 16 bits, 48000 Hz and 2 channels.
        if (h > 191 || (h & 0x20) != 0) return false;
        lpcmBits = (h >> 6) == 0 ? 16 : (h >> 6) == 1 ? 20 : 24;
        lpcmActive = true;
        sampleRate = (h & 0x10) != 0 ? 96000 : 48000;
        channels = (h & 7) + 1u;
        logLine("MpegTs: DVD LPCM %u bitu, %u Hz, %u kanalu", lpcmBits, sampleRate, channels);
        // The header alone gives the format, so no trial block was decoded that finish() would
        // have to undo.
        return measureLength();
    }

    // AC-3, or E-AC-3 recognised by its header.
    const int o = zdsp::findAc3Sync(payload.data(), payload.size());
    if (o < 0) return false;
    consumed = static_cast<uint64_t>(o);
    if (!startAc3Header()) return false;
    const uint64_t first = consumed;
    channels = 0;
    if (!decodeAc3Frame()) return failure();
    // decodeAc3Frame() sets channels but not the rate, which so far comes from startAc3Header() or
    // the probe.
    if (ac3Active && ac3.header.sampleRate != 0) sampleRate = static_cast<uint32_t>(ac3.header.sampleRate);
    if (channels == 0 || sampleRate == 0) return failure();
    if (ac3Active) ac3.reset();
    if (eac3Active) eac3.reset();
    return finish(first);
}

// Tries the bytes at consumed as AC-3 first and then as E-AC-3, and sets the one matching flag.
// That flag later decides which header reader and decoder decodeAc3Frame() uses.
bool MpegTs::startAc3Header() {
    // A header that runs past the payload pumped so far is read again once more is in.
    for (;;) {
        zdsp::Ac3BitReader bits(payload.data() + consumed, payload.size() - consumed);
        zdsp::Ac3Header header;
        if (bits.readAc3Header(header) && header.ok && header.frameBytes > 7) {
            ac3Active = true;
            if (header.sampleRate != 0) sampleRate = static_cast<uint32_t>(header.sampleRate);
            return true;
        }
        zdsp::Ac3BitReader eBits(payload.data() + consumed, payload.size() - consumed);
        zdsp::Eac3Header e;
        if (eBits.readEac3Header(e) && e.ok && e.frameBytes >= 8 && e.blocks >= 1) {
            eac3Active = true;
            if (e.sampleRate != 0) sampleRate = static_cast<uint32_t>(e.sampleRate);
            return true;
        }
        // More payload helps only when a reader ran out of bits. A header that was read to its end
        // and refused would be refused again.
        if (!(bits.overrun() || eBits.overrun()) || !pumpPayload()) return false;
    }
}

bool MpegTs::startAac() {
    const MpegStreamInfo& stream = streams[static_cast<size_t>(trackIndex)];
    // Besides the search below, this selects the decoder kind and how decodeAacFrame() recognises
    // a frame.
    latm = stream.streamType == kLatmStreamType;
    const auto c = static_cast<uint32_t>(std::max(0, stream.channels));
    const auto d = static_cast<uint32_t>(std::max(0, stream.sampleRate));
    uint32_t openChannels = 0, openRate = 0;
    bool found = false;
    if (latm) {
        for (size_t i = 0; i + 3 <= payload.size() && i <= kAacStartSearch; ++i) {
            uint32_t length = 0;
            if (audio::loasFrameLength(payload.data() + i, payload.size() - i, length)) {
                consumed = i;
                found = true;
                break;
            }
        }
        openChannels = c != 0 ? c : 2;
        openRate = d != 0 ? d : 48000;
        // LATM carries its configuration inside the stream, and a configuration left from an ADTS
        // track must not reach open().
        codecConfig.clear();
    } else {
        for (size_t i = 0; i + 7 <= payload.size() && i <= kAacStartSearch; ++i) {
            audio::AdtsHeader h = presetAdts();
            if (audio::parseAdtsHeader(payload.data() + i, payload.size() - i, h)) {
                consumed = i;
                codecConfig = audio::ascFromAdts(h);
                // The frame header wins, then the probed rate, then 48000. The channel count
                // follows the same order and ends at 2.
                openRate = h.sampleRate != 0 ? static_cast<uint32_t>(h.sampleRate) : d != 0 ? d : 48000;
                openChannels = h.channels != 0 ? static_cast<uint32_t>(h.channels) : c != 0 ? c : 2;
                found = true;
                break;
            }
        }
    }
    if (!found) return false;
    const audio::MfCodecKind kind = latm ? 1 : 0;
    if (!aac.open(kind, openChannels, openRate, codecConfig)) return false;
    aacOpen = true;
    const uint64_t first = consumed;
    channels = 0;
    if (!decodeAacFrame()) return false;
    if (aac.channels != 0) channels = aac.channels;
    if (aac.sampleRate != 0) sampleRate = aac.sampleRate;
    if (channels == 0 || sampleRate == 0) return false;
    // The first open used announced values, but the decoder's output can differ: HE-AAC announced
    // at 24000 Hz can come out at 48000. Opening again with the learned format also drops the
    // state the trial frame left.
    aac.close();
    aacOpen = aac.open(kind, channels, sampleRate, codecConfig);
    if (!aacOpen) return false;
    consumed = first;
    pcm.clear();
    pcmPos = 0;
    return measureLength();
}

// Needs a successful setUpCodec(), which leaves one codec active. AC-3 and E-AC-3 share the last
// branch.
bool MpegTs::decodeNextFrame() {
    if (mp3Active) return decodeMp3Frame();
    if (aacOpen) return decodeAacFrame();
    if (dtsActive) return decodeDtsFrame();
    if (lpcmActive) return decodeLpcmFrame();
    return decodeAc3Frame();
}

// Searches for a sync word, reads the header for the frame size, waits for the whole frame and
// decodes it into interleaved pcm. When the input runs short within a frame, consumed stays at its
// start and the next call begins there again.
bool MpegTs::decodeAc3Frame() {
    for (;;) {
        if (!ensureBytes(8)) return false;
        const int s = zdsp::findAc3Sync(payload.data() + consumed, payload.size() - consumed);
        if (s < 0) {
            consumed = payload.size() - 1;  // the last byte may begin a sync word
            if (!pumpPayload()) return false;
            continue;
        }
        consumed += static_cast<uint64_t>(s);
        if (payload.size() - consumed < 8) {
            if (!pumpPayload()) return false;
            continue;
        }
        zdsp::Ac3BitReader bits(payload.data() + consumed, payload.size() - consumed);
        int32_t frameBytes = 0;
        if (ac3Active) {
            zdsp::Ac3Header h;
            if (bits.readAc3Header(h) && h.ok) frameBytes = h.frameBytes;
        } else {
            zdsp::Eac3Header h;
            if (bits.readEac3Header(h) && h.ok) frameBytes = h.frameBytes;
        }
        if (frameBytes <= 7 && bits.overrun()) {
            // The header runs past the payload pumped so far (a frame cut by
            // a pack or packet border): it is read again once more is in.
            if (!pumpPayload()) return false;
            continue;
        }
        if (frameBytes <= 7) {
            // Steps over the two-byte sync word; otherwise the search would find the same false
            // start for ever.
            consumed += 2;
            continue;
        }
        const auto n = static_cast<uint64_t>(frameBytes);
        if (!ensureBytes(n)) return false;
        // The position in the whole payload stream, which measureDrift() compares with the mark
        // offsets. It must be taken before consumed moves on.
        const uint64_t frameOffset = payloadBase + consumed;
        const uint8_t* frame = payload.data() + consumed;
        const int samples = ac3Active ? ac3.decodeFrame(frame, n) : eac3.decodeFrame(frame, n);
        // Moved before the result is looked at, so a damaged frame is counted and passed over
        // instead of being tried again.
        consumed += n;
        if (samples <= 0) {
            ++decodeErrors;
            continue;
        }
        const int32_t decoderChannels = ac3Active ? ac3.routing.outChannels : eac3.outChannels;
        if (decoderChannels < 1) continue;
        // After the trial frame this count stays fixed: open() passes it to setFormat(), and
        // readFrames() divides the pcm size by it.
        if (channels == 0) channels = static_cast<uint32_t>(decoderChannels);
        if (static_cast<uint32_t>(decoderChannels) != channels) continue;  // another layout: dropped
        const float* out = ac3Active ? ac3.pcm : eac3.pcm.data();
        pcm.assign(out, out + static_cast<size_t>(samples) * channels);
        measureDrift(frameOffset, static_cast<uint64_t>(samples));
        pcmPos = 0;
        payloadsWithoutFrame = 0;
        return true;
    }
}

// Looks ahead without moving consumed. A frame counts as present when it and the four bytes of a
// following header are there: a 417-byte frame needs 421 bytes, or exactly 417 when it starts at
// consumed and ends the payload.
bool MpegTs::mp3FrameAhead() const {
    uint64_t j = consumed;
    while (j + 4 <= payload.size() && !plausibleMpegHeader(payload.data() + j)) ++j;
    if (j + 4 > payload.size()) return false;
    const auto n = static_cast<uint64_t>(std::max(0, audio::mpegAudioFrameLength(payload.data() + j)));
    if (n <= 4) return false;
    // A frame that ends the bytes exactly is taken whole as well.
    return payload.size() - j >= n + 4 || (j == consumed && payload.size() - j == n);
}

bool MpegTs::decodeMp3Frame() {
    float out[kMp3MaxFrameSamples];
    for (;;) {
        // Stays true when the loop stops because enough bytes are in, and turns false when a pump
        // failed, the case in which the stall check below matters.
        bool pumped = true;
        while (payload.size() - consumed < kMp3Lookahead && (pumped = pumpPayload())) {
        }
        const uint64_t left = payload.size() - consumed;
        if (left < 4) return false;
        // While the download is paused, a frame cut by its front waits for the
        // rest: the frame decoder would take its bytes for garbage and skip them.
        if (!pumped && awaitingData() && !mp3FrameAhead()) return false;
        if (mp3FramesToSkip > 0 && !plausibleMpegHeader(payload.data() + consumed)) {
            // Frames are counted from a header: what lies before the next one goes first.
            if (!skipToMp3Header()) return false;
            continue;
        }
        int frameBytes = 0, frameChannels = 0, frameRate = 0;
        const int count = static_cast<int>(std::min<uint64_t>(left, INT32_MAX));
        // The length of the frame whose header stands at consumed (0 free format).
        const int headerLength = plausibleMpegHeader(payload.data() + consumed)
                                     ? audio::mpegAudioFrameLength(payload.data() + consumed)
                                     : 0;
        const int samples = mp3FrameDecoderDecode(mp3.get(), payload.data() + consumed, count, out, &frameBytes,
                                                  &frameChannels, &frameRate);
        if (frameBytes > 0) {
            consumed += static_cast<uint64_t>(std::min<int>(frameBytes, count));
            // Right after a seek a frame may give no samples because it refers to data from before
            // the landing. Taking exactly the header's length, say 417 bytes, still marks it as a
            // real frame; another length without samples is skipped garbage and is not counted.
            if (mp3FramesToSkip > 0 && (samples > 0 || frameBytes == headerLength)) {
                // A frame decoded after a seek, whether it gave samples or not.
                --mp3FramesToSkip;
                payloadsWithoutFrame = 0;
                continue;
            }
            // Bytes were used up without sound, so the loop tries again behind them.
            if (samples <= 0) continue;
            if (channels == 0) {
                channels = static_cast<uint32_t>(frameChannels);
                if (frameRate > 0) sampleRate = static_cast<uint32_t>(frameRate);
                mp3FrameSamples = static_cast<uint32_t>(samples);
                mp3FrameBytes = static_cast<uint32_t>(frameBytes);
            } else if (static_cast<uint32_t>(frameChannels) != channels) {
                continue;  // another channel count: dropped
            }
            pcm.assign(out, out + static_cast<size_t>(samples) * channels);
            pcmPos = 0;
            payloadsWithoutFrame = 0;
            return true;
        }
        // No frame here: on to the next plausible header.
        if (!skipToMp3Header()) return false;
    }
}

// Starts one byte past consumed, so the caller's loop cannot stick on one position. True means
// either that a header stands at consumed or just that more payload arrived, and the callers
// therefore test again.
bool MpegTs::skipToMp3Header() {
    uint64_t j = consumed + 1;
    while (j + 4 <= payload.size() && !plausibleMpegHeader(payload.data() + j)) ++j;
    if (j + 4 <= payload.size()) {
        consumed = j;
        return true;
    }
    // The last three bytes may begin a header that the next payload completes.
    consumed = std::max(consumed + 1, payload.size() - 3);
    return pumpPayload();
}

bool MpegTs::decodeAacFrame() {
    for (;;) {
        while (payload.size() - consumed < kAacLookahead && pumpPayload()) {
        }
        // Eight bytes is also the least the search below tests a position with.
        if (payload.size() - consumed < 8) return false;
        // The frame at consumed, or at the next position that begins one.
        uint32_t frameLength = 0;
        uint32_t headerLength = 0;
        // A successful test leaves its lengths in frameLength and headerLength, and the code after
        // the search uses those of the accepted position.
        auto headerAt = [&](uint64_t at) {
            return aacFrameAt(payload.data() + at, payload.size() - at, latm, frameLength, headerLength);
        };
        if (!headerAt(consumed)) {
            uint64_t i = consumed + 1;
            while (payload.size() - i >= 8 && !headerAt(i)) ++i;
            if (payload.size() - i < 8) {
                // Keeps the last eight bytes, since a header there may have failed for want of
                // data. With 100 bytes of payload the search goes on from position 92.
                consumed = payload.size() >= 9 ? payload.size() - 8 : 0;
                if (!pumpPayload()) return false;
                continue;
            }
            consumed = i;
        }
        if (!ensureBytes(frameLength)) return false;
        const uint64_t frameOffset = payloadBase + consumed;
        const uint8_t* frame = payload.data() + consumed;
        consumed += frameLength;
        pcm.clear();
        // The decoder may take a frame and give nothing yet; consumed is already past it, so the
        // loop feeds the next one.
        if (!aac.decode(frame + headerLength, frameLength - headerLength, pcm) || pcm.empty()) continue;
        const uint32_t k = aac.channels != 0 ? aac.channels : channels;
        if (k == 0) continue;
        if (channels != 0 && channels != k) continue;  // another channel count: dropped
        if (channels == 0) {
            channels = k;
            if (aac.sampleRate != 0) sampleRate = aac.sampleRate;
        }
        measureDrift(frameOffset, pcm.size() / k);
        pcmPos = 0;
        payloadsWithoutFrame = 0;
        return true;
    }
}

// Works like decodeAc3Frame(), but the sync search also reports in which form the words are
// stored, and the header is read from a converted copy.
bool MpegTs::decodeDtsFrame() {
    for (;;) {
        if (!ensureBytes(32)) return false;
        int form = 0;
        const int s = audio::findDtsSync(payload.data() + consumed, payload.size() - consumed, form);
        if (s < 0) {
            // The last three bytes may begin a four-byte sync word.
            consumed = payload.size() - 3;
            if (!pumpPayload()) return false;
            continue;
        }
        consumed += static_cast<uint64_t>(s);
        if (!ensureBytes(96)) return false;
        std::vector<uint8_t> converted;
        const size_t head = static_cast<size_t>(std::min<uint64_t>(64, payload.size() - consumed));
        int32_t frameBytes = 0;
        if (audio::dtsToBigEndian16(payload.data() + consumed, head, form, converted) && converted.size() >= 24) {
            // The core header is read from behind the four bytes of the sync word.
            audio::DtsBitReader bits(converted.data() + 4, converted.size() - 4);
            audio::DtsCoreHeader core;
            if (bits.readCoreHeader(core) && core.ok) frameBytes = core.frameBytes;
        }
        if (frameBytes <= 0) {
            consumed += 4;
            continue;
        }
        if (!ensureBytes(static_cast<uint64_t>(frameBytes))) return false;
        const int samples = dts.decodeFrame(payload.data() + consumed, static_cast<size_t>(frameBytes));
        consumed += static_cast<uint64_t>(frameBytes);
        // Without samples the loop runs on until the input ends; during codec start that makes
        // setUpCodec() refuse the track.
        if (samples <= 0) continue;
        // The DTS decoder object gives no samples; a real one would be taken here.
        if (channels == 0) channels = static_cast<uint32_t>(dts.outChannels);
        if (dts.outChannels < 1 || static_cast<uint32_t>(dts.outChannels) != channels) continue;
        pcm.assign(dts.pcm.begin(), dts.pcm.end());
        pcmPos = 0;
        payloadsWithoutFrame = 0;
        return true;
    }
}

bool MpegTs::decodeLpcmFrame() {
    const uint64_t ch = channels != 0 ? channels : 2;
    // The smallest unit that holds whole bytes for every channel. Two 20-bit stereo frames are
    // four samples: 8 bytes of high parts and 2 of packed low nibbles, 10 in all; at 24 bits it is
    // 12.
    const uint64_t group = lpcmBits == 16 ? 2 * ch : lpcmBits == 20 ? 5 * ch : 6 * ch;
    const uint64_t framesPerGroup = lpcmBits == 16 ? 1 : 2;
    if (!ensureBytes(group)) return false;
    // At most one block and below that whatever is in, so a short rest is still played. For 20-bit
    // stereo the limit is 1024 groups of 10 bytes, 10240 in all.
    const uint64_t available = std::min(payload.size() - consumed, kLpcmBlockFrames / framesPerGroup * group);
    const uint64_t groups = available / group;
    if (groups == 0) return false;
    pcm.resize(static_cast<size_t>(groups * framesPerGroup * ch));
    const uint8_t* p = payload.data() + consumed;
    float* out = pcm.data();
    for (uint64_t g = 0; g < groups; ++g, p += group) {
        if (lpcmBits == 16) {
            for (uint64_t c = 0; c < ch; ++c)
                *out++ = static_cast<float>(static_cast<int16_t>(p[2 * c] << 8 | p[2 * c + 1])) * (1.0f / 32768.0f);
            continue;
        }
        // Two frames: the high 16 bits of every sample, then the low bits.
        const uint8_t* low = p + 4 * ch;
        for (uint64_t k = 0; k < 2 * ch; ++k) {
            auto value = static_cast<int32_t>(static_cast<uint32_t>(p[2 * k] << 8 | p[2 * k + 1]) << 16);
            // The sample sits at the top of 32 bits, so one scale serves both sizes: 24-bit
            // 0x400000 becomes 0x40000000, which is 0.5. At 20 bits two samples share a low byte,
            // the even one taking its upper nibble.
            if (lpcmBits == 24) value |= static_cast<int32_t>(low[k]) << 8;
            else value |= static_cast<int32_t>((k % 2 == 0 ? low[k / 2] >> 4 : low[k / 2] & 0x0F)) << 12;
            *out++ = static_cast<float>(value) * (1.0f / 2147483648.0f);
        }
    }
    // Whole groups only; the bytes of a cut group wait for the next payload.
    consumed += groups * group;
    pcmPos = 0;
    payloadsWithoutFrame = 0;
    return !pcm.empty();
}
