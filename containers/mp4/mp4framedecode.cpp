// AC-3, E-AC-3, DTS and MPEG-audio tracks decoded as byte streams: packets are
// appended to one input buffer and the decoder finds the next sync frame in it
// wherever the packet borders lie.
#include <algorithm>
#include <array>
#include <cstring>

#include "containers/common/mpegaudiosync.h"
#include "containers/mp4/mp4audio.h"
#include "decoders/esprobe.h"

namespace {

// Turns packets into interleaved float PCM, one frame or one stretch of silence per call of
// decodeNextFrame. appendNextPacket puts packets into `input`; the codec's decode method seeks a
// sync word from inputPos, decodes the frame there into `pcm` and moves inputPos past it.
// setUpFrameDecoder comes first: it picks the mode, learns the channel count from a trial decode
// and rewinds. An unreadable packet raises readError, which decodeNextFrame turns into silence or,
// after too long a run, into the end.
constexpr size_t kCompactAfter = 1048576;  // consumed input bytes before they are erased
constexpr size_t kSetUpBytes = 8192;
constexpr size_t kMpegLookahead = 4096;
// Compared with failureRun after it is raised, so 31 lost packets in a row are passed over and the
// 32nd ends the track.
constexpr int32_t kMaxLostPackets = 31;
// Bounds the buffer that one bad timestamp can ask for: about 1.37 s at 48000 Hz.
constexpr uint64_t kMaxSilenceFrames = 65536;

}  // namespace

void Mp4Audio::resetDecoders() {
    mp3Decoder.reset();
    aacDecoder.reset();
    systemDecoder.reset();
    hePcm.reset();
    ac3Mode = eac3Mode = dtsMode = mp3Mode = false;
    lastMpegFrames = 0;
    resetDecodeState();
}

// Leaves nextSample, the mode flags and the decoders alone, so a caller that moves to another
// packet sees to them itself. skipPending goes to zero and has to be set after this call.
void Mp4Audio::resetDecodeState() {
    input.clear();
    inputPos = 0;
    pcm.clear();
    pcmPos = 0;
    skipPending = 0;
    ended = false;
    failureRun = 0;
    readError = false;
}

bool Mp4Audio::appendNextPacket() {
    // Erasing at each packet would move the rest of the buffer each time, so the consumed front
    // may grow up to the limit. The erase and the insert below invalidate pointers into `input`;
    // callers take them anew.
    if (inputPos > kCompactAfter && inputPos <= input.size()) {
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(inputPos));
        inputPos = 0;
    }
    // While the error stands no packet is fetched. nextSample therefore stays just behind the
    // failed packet, where bridgeLostPacket looks for it, until the frames still buffered are used
    // up.
    if (readError) return false;
    const uint64_t before = nextSample;
    std::vector<uint8_t> packet;
    if (!nextPacket(packet)) {
        // The position before the call tells the two failures apart: with samples left it is a
        // read error, at the end of the table the normal end.
        readError = before < samples.size();
        return false;
    }
    input.insert(input.end(), packet.begin(), packet.end());
    return true;
}

// Appends packets until more than `bytes` bytes follow inputPos; false when
// the packets ran out first.
bool Mp4Audio::ensureInput(size_t bytes) {
    // Relies on inputPos <= input.size(), else the unsigned difference wraps. Exactly `bytes`
    // unread bytes are enough.
    while (input.size() - inputPos < bytes) {
        if (!appendNextPacket()) return false;
    }
    return true;
}

namespace {

void resetActive(Mp4Audio& r) {
    if (r.ac3Mode) r.ac3Decoder.reset();
    if (r.eac3Mode) r.eac3Decoder.reset();
    if (r.dtsMode) r.dtsDecoder.reset();
    if (r.mp3Mode && r.mp3Decoder) mp3FrameDecoderReset(r.mp3Decoder.get());
}

// Finds the first frame of the track's codec in the input and sets the mode;
// the offset of that frame, or -1.
int32_t findFirstFrame(Mp4Audio& r, const std::string& codec) {
    const uint8_t* data = r.input.data();
    const size_t size = r.input.size();
    if (codec == "DTS") {
        int form = 0;
        const int32_t offset = audio::findDtsSync(data, size, form);
        if (offset < 0) return -1;
        r.dtsDecoder.reset();
        r.dtsMode = true;
        return offset;
    }
    if (codec == "MP3") {
        const int32_t offset = findMpegAudioSync(data, size);
        if (offset < 0) return -1;
        if (!r.mp3Decoder) r.mp3Decoder.reset(mp3FrameDecoderCreate());
        if (!r.mp3Decoder) return -1;
        mp3FrameDecoderReset(r.mp3Decoder.get());
        r.mp3Mode = true;
        return offset;
    }
    // What is neither DTS nor MP3 is judged by its header, not by its codec name: AC-3 first, then
    // E-AC-3 with a new bit reader that starts again at the sync word.
    const int32_t offset = zdsp::findAc3Sync(data, size);
    if (offset < 0) return -1;
    zdsp::Ac3BitReader bits(data + offset, size - static_cast<size_t>(offset));
    zdsp::Ac3Header ac3;
    if (bits.readAc3Header(ac3) && ac3.frameBytes > 7) {
        r.ac3Mode = true;
        if (ac3.sampleRate != 0) r.sampleRate = static_cast<uint32_t>(ac3.sampleRate);
        return offset;
    }
    zdsp::Ac3BitReader bits2(data + offset, size - static_cast<size_t>(offset));
    zdsp::Eac3Header eac3;
    if (bits2.readEac3Header(eac3) && eac3.frameBytes >= 8 && eac3.blocks >= 1) {
        r.eac3Mode = true;
        if (eac3.sampleRate != 0) r.sampleRate = static_cast<uint32_t>(eac3.sampleRate);
        return offset;
    }
    return -1;
}

}  // namespace

// Needs currentTrack and samples set. With channels at 0 the trial decode gives neither silence
// for a broken frame nor a bridge over a lost packet, so a channel count afterwards proves that a
// real frame came out.
bool Mp4Audio::setUpFrameDecoder() {
    resetDecoders();
    nextSample = 0;
    while (input.size() < kSetUpBytes && appendNextPacket()) {
    }
    if (input.empty() || currentTrack < 0 || static_cast<size_t>(currentTrack) >= tracks.size()) return false;
    const int32_t offset = findFirstFrame(*this, tracks[static_cast<size_t>(currentTrack)].codecName);
    if (offset < 0) return false;
    inputPos = static_cast<size_t>(offset);
    channels = 0;
    decodeNextFrame();
    // Only the AC-3 decoder of the frame codecs reports a rate of its own.
    if (ac3Mode && ac3Decoder.header.sampleRate != 0) sampleRate = static_cast<uint32_t>(ac3Decoder.header.sampleRate);
    if (channels == 0 || sampleRate == 0) return false;
    // The trial moved the decoder and the read position on; both start over, else playback would
    // lose the first frame.
    resetActive(*this);
    return primeInput(static_cast<size_t>(offset));
}

// Reads the same packets from sample 0 again, so an offset found in the earlier buffer points at
// the same frame.
bool Mp4Audio::primeInput(size_t offset) {
    nextSample = 0;
    resetDecodeState();
    while (input.size() < kSetUpBytes && !readError && appendNextPacket()) {
    }
    if (input.size() < offset) return false;
    inputPos = offset;
    return true;
}

void Mp4Audio::queueSilence(uint64_t frames) {
    pcm.assign(static_cast<size_t>(frames * channels), 0.0f);
    pcmPos = 0;
}

bool Mp4Audio::decodeOneFrame() {
    if (mp3Mode) return decodeMpegAudioFrame();
    if (dtsMode) return decodeDtsFrame();
    return decodeAc3Frame();
}

// Replaces the packet that could not be read by silence of its duration;
// false when it has none that can be told.
bool Mp4Audio::bridgeLostPacket() {
    const uint64_t lost = nextSample - 1;
    if (timescale == 0 || nextSample == 0 || lost >= samples.size()) return false;
    const int64_t o = samples[lost].timestamp;
    int64_t t = o;
    if (lost + 1 < samples.size()) {
        t = samples[lost + 1].timestamp;
    } else if (lost > 0) {
        // The last sample has no successor and is taken to last as long as the one before: with
        // timestamps 1000 and 2000, t becomes 3000. A lone sample keeps t == o and gets no
        // silence.
        t = 2 * o - samples[lost - 1].timestamp;
    }
    // Timescale units to output frames, rounded: a gap of 2880 at timescale 90000 and 48000 Hz
    // gives 1536.
    const double span = static_cast<double>(t - o) * sampleRate / timescale + 0.5;
    const uint64_t frames = span <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(span), kMaxSilenceFrames);
    if (frames == 0) return false;
    queueSilence(frames);
    return true;
}

bool Mp4Audio::decodeNextFrame() {
    if (aacDecoder || systemDecoder) return decodeAacPacket();
    while (!ended) {
        if (decodeOneFrame()) {
            failureRun = 0;
            return true;
        }
        // Without a read error the packets have run out. With no channel count yet, as in the
        // trial decode, silence could not be sized and the failure stands.
        if (!readError || channels == 0) return false;
        ++failureRun;
        readError = false;
        if (failureRun > kMaxLostPackets) {
            ended = true;
            return false;
        }
        // The rest of a frame cut off by the gap must not be joined to the bytes behind it, so
        // decoder and buffer start empty at the next packet.
        resetActive(*this);
        input.clear();
        inputPos = 0;
        // failureRun is kept here: silence does not count as a success, so a run of bad packets
        // still reaches its limit.
        if (bridgeLostPacket()) return true;
    }
    return false;
}

namespace {

// Where the frame at the input position is and what it stands for when it
// decodes to nothing.
struct Ac3FrameCheck {
    bool ok = false;
    size_t size = 0;
    uint64_t silence = 0;
};

Ac3FrameCheck checkAc3Frame(const Mp4Audio& r, const uint8_t* p, size_t available) {
    Ac3FrameCheck check;
    if (r.ac3Mode) {
        zdsp::Ac3BitReader bits(p, available);
        zdsp::Ac3Header h;
        // An AC-3 frame stands for six blocks of 256 samples, 1536 frames.
        if (bits.readAc3Header(h) && h.frameBytes > 7) return {true, static_cast<size_t>(h.frameBytes), 1536};
        zdsp::Ac3BitReader bits2(p, available);
        zdsp::Eac3Header e;
        // A dependent E-AC-3 frame among AC-3 frames belongs to the time of the frame before it:
        // its size is needed to pass it, its silence is 0.
        if (bits2.readEac3Header(e) && e.frameBytes > 7 && e.strmtyp == 1)
            return {true, static_cast<size_t>(e.frameBytes), 0};
        return check;
    }
    zdsp::Ac3BitReader bits(p, available);
    zdsp::Eac3Header e;
    if (bits.readEac3Header(e) && e.frameBytes >= 8) {
        // Dependent frames and other substreams share the time of the main one; silence for them
        // would make the track longer.
        const bool dependent = e.strmtyp == 1 || e.substreamid != 0;
        return {true, static_cast<size_t>(e.frameBytes), dependent ? 0 : static_cast<uint64_t>(e.blocks) * 256};
    }
    return check;
}

}  // namespace

bool Mp4Audio::decodeAc3Frame() {
    for (;;) {
        if (!ensureInput(8)) return false;
        const int32_t sync = zdsp::findAc3Sync(input.data() + inputPos, input.size() - inputPos);
        if (sync < 0) {
            // The sync word has two bytes, so the last byte may be the first half of one that ends
            // in the next packet.
            inputPos = input.size() - 1;
            if (!appendNextPacket()) return false;
            continue;
        }
        inputPos += static_cast<size_t>(sync);
        if (input.size() - inputPos <= 7) {
            if (!appendNextPacket()) return false;
            continue;
        }
        const Ac3FrameCheck frame = checkAc3Frame(*this, input.data() + inputPos, input.size() - inputPos);
        if (!frame.ok) {
            // Step over this sync word, otherwise the search would find it again.
            inputPos += 2;
            continue;
        }
        // A frame may span several packets. The pointer is taken after this, since appending can
        // move the buffer.
        if (!ensureInput(frame.size)) return false;
        const uint8_t* p = input.data() + inputPos;
        const int frames = ac3Mode ? ac3Decoder.decodeFrame(p, frame.size) : eac3Decoder.decodeFrame(p, frame.size);
        // Moved before the result is looked at, so a frame that fails to decode is not tried
        // again.
        inputPos += frame.size;
        if (frames > 0) {
            const int c = ac3Mode ? ac3Decoder.routing.outChannels : eac3Decoder.outChannels;
            if (c < 1) continue;
            if (channels == 0) channels = static_cast<uint32_t>(c);
            if (static_cast<uint32_t>(c) != channels) continue;
            const float* out = ac3Mode ? ac3Decoder.pcm : eac3Decoder.pcm.data();
            pcm.assign(out, out + static_cast<size_t>(frames) * static_cast<size_t>(c));
            pcmPos = 0;
            return true;
        }
        if (channels != 0 && frame.silence > 0) {
            queueSilence(frame.silence);
            return true;
        }
    }
}

bool Mp4Audio::decodeDtsFrame() {
    for (;;) {
        if (!ensureInput(32)) return false;
        int form = 0;
        const int32_t sync = audio::findDtsSync(input.data() + inputPos, input.size() - inputPos, form);
        if (sync < 0) {
            // Three bytes are kept for a four-byte sync word cut by the packet border.
            inputPos = input.size() - 3;
            if (!appendNextPacket()) return false;
            continue;
        }
        inputPos += static_cast<size_t>(sync);
        if (!ensureInput(96)) return false;
        const size_t available = input.size() - inputPos;
        std::vector<uint8_t> converted;
        size_t frameSize = 0;
        uint64_t frameFrames = 0;
        if (audio::dtsToBigEndian16(input.data() + inputPos, std::min<size_t>(available, 64), form, converted) &&
            converted.size() >= 24) {
            audio::DtsBitReader bits(converted.data() + 4, converted.size() - 4);
            audio::DtsCoreHeader header;
            if (bits.readCoreHeader(header) && header.ok) {
                // A block is 32 samples per channel: 16 blocks make 512 frames.
                frameFrames = static_cast<uint64_t>(header.sampleBlocks) * 32;
                frameSize = static_cast<size_t>(header.frameBytes);
            }
        }
        if (frameSize == 0) {
            inputPos += 4;
            continue;
        }
        if (!ensureInput(frameSize)) return false;
        const int frames = dtsDecoder.decodeFrame(input.data() + inputPos, frameSize);
        inputPos += frameSize;
        if (frames > 0) {
            const int c = dtsDecoder.outChannels;
            if (c < 1) continue;
            if (channels == 0) channels = static_cast<uint32_t>(c);
            if (static_cast<uint32_t>(c) != channels) continue;
            const size_t n = std::min(dtsDecoder.pcm.size(), static_cast<size_t>(frames) * static_cast<size_t>(c));
            pcm.assign(dtsDecoder.pcm.begin(), dtsDecoder.pcm.begin() + static_cast<std::ptrdiff_t>(n));
            pcmPos = 0;
            return true;
        }
        if (channels != 0 && frameFrames > 0) {
            queueSilence(frameFrames);
            return true;
        }
    }
}

bool Mp4Audio::decodeMpegAudioFrame() {
    std::array<float, kMp3MaxFrameSamples> decoded;
    for (;;) {
        // Running out of packets is no failure here: what is buffered is still decoded until fewer
        // than the four bytes of a header remain.
        while (input.size() - inputPos < kMpegLookahead && appendNextPacket()) {
        }
        const size_t available = input.size() - inputPos;
        if (available < 4) return false;
        const uint8_t* p = input.data() + inputPos;
        if (findMpegAudioSync(p, 4) != 0) {
            const int32_t next = findMpegAudioSync(p, available);
            if (next > 0) {
                inputPos += static_cast<size_t>(next);
                continue;
            }
        }
        const int limit = static_cast<int>(std::min<size_t>(available, 0x7FFFFFFF));
        const int n = mp3FrameLength(mp3Decoder.get(), p, limit);
        int consumed = 0, frameChannels = 0, rate = 0;
        const int frames =
            mp3FrameDecoderDecode(mp3Decoder.get(), p, n, decoded.data(), &consumed, &frameChannels, &rate);
        if (consumed > 0) {
            const size_t used = std::min<size_t>(static_cast<size_t>(consumed), available);
            // Tells a broken frame from bytes between frames: consumed bytes without a header add
            // no silence.
            const bool headerSeen = findMpegAudioSync(p, used) >= 0;
            inputPos += used;
            if (frames > 0) {
                // A frame with another channel count than the track's is dropped.
                if (frameChannels < 1 || frames * frameChannels > kMp3MaxFrameSamples) continue;
                if (channels != 0 && static_cast<uint32_t>(frameChannels) != channels) continue;
                if (channels == 0) {
                    channels = static_cast<uint32_t>(frameChannels);
                    if (rate > 0) sampleRate = static_cast<uint32_t>(rate);
                }
                lastMpegFrames = frames;
                pcm.assign(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(frames) * frameChannels);
                pcmPos = 0;
                return true;
            }
            if (channels != 0 && lastMpegFrames > 0 && headerSeen) {
                queueSilence(static_cast<uint64_t>(lastMpegFrames));
                return true;
            }
            continue;
        }
        // Nothing was consumed, so the search starts one byte on; finding the sync at p again
        // would loop forever. The 1 is added back to the offset.
        const int32_t next = available > 1 ? findMpegAudioSync(p + 1, available - 1) : -1;
        if (next >= 0) {
            inputPos += static_cast<size_t>(next) + 1;
            continue;
        }
        inputPos = input.size();
        if (!appendNextPacket()) return false;
    }
}
