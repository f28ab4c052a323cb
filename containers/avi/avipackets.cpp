// The packet buffer of the AVI reader and its frame decoding: the chosen
// track's chunks are appended in index order, frames are found in the buffer
// however the writer cut them into chunks, and one frame at a time becomes a
// block of interleaved float PCM. The track start identifies the codec
// variant, learns channels and rate, looks for a constant frame size and
// derives the length.
#include <algorithm>
#include <climits>
#include <cmath>

#include "containers/avi/aviaudioreader.h"
#include "containers/avi/avitracks.h"
#include "containers/avi/riffread.h"
#include "containers/common/mpegaudiosync.h"
#include "decoders/esprobe.h"

namespace {

// The consumed front of the packet buffer is dropped at a refill once it is larger than this.
constexpr uint64_t kCompactAfter = 65536;
// The start fills the buffer to at least this much before it looks for frames.
constexpr size_t kStartFill = 8192;
// MPEG-audio decoding keeps this much buffered ahead when the data allows.
constexpr uint64_t kMpegLookahead = 4096;
// The MPEG-audio start decodes at most this many frames to find a constant frame size.
constexpr int kMpegRunFrames = 12;

// Turns a byte count into sample frames through the average byte rate: 32000 bytes at 16000 bytes
// per second and 48000 Hz are 2 s, or 96000 frames. Unknown rates give 0, and a result too large
// for 64 bits becomes the maximum, since casting it would be undefined.
uint64_t framesFromBytes(uint64_t bytes, uint32_t bytesPerSecond, uint32_t rate) {
    if (bytesPerSecond == 0 || rate == 0) return 0;
    const double frames = static_cast<double>(bytes) / bytesPerSecond * rate;
    if (!(frames > 0.0)) return 0;
    if (frames >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(frames);
}

// The frame size of an AC-3 or E-AC-3 sync frame at bytes, 0 when there is none.
struct SyncFrame {
    bool eac3 = false;
    int32_t frameBytes = 0;
    int32_t sampleRate = 0;
    int32_t blocks = 0;
};
// Tries the header as AC-3 first and then as E-AC-3, each with a fresh bit reader from the first
// byte. AC-3 frames have a fixed 6 blocks, while E-AC-3 states its number. Sizes below 8 bytes are
// taken as no frame.
SyncFrame readSyncFrame(const uint8_t* bytes, size_t size) {
    SyncFrame f;
    zdsp::Ac3BitReader ac3(bytes, size);
    zdsp::Ac3Header h;
    if (ac3.readAc3Header(h) && h.ok && h.frameBytes >= 8) {
        f.frameBytes = h.frameBytes;
        f.sampleRate = h.sampleRate;
        f.blocks = 6;
        return f;
    }
    zdsp::Ac3BitReader eac3(bytes, size);
    zdsp::Eac3Header e;
    if (eac3.readEac3Header(e) && e.ok && e.frameBytes >= 8 && e.blocks > 0) {
        f.eac3 = true;
        f.frameBytes = e.frameBytes;
        f.sampleRate = e.sampleRate;
        f.blocks = e.blocks;
    }
    return f;
}

// A position that may start an MPEG-audio frame header: 0xFF, then the rest of
// the sync with a layer and a version that are not reserved, then a bitrate
// index other than 15 and a rate index other than 3.
bool plausibleMpegHeader(const uint8_t* p) {
    // The caller must have at least 3 bytes at p. FF FB 90 passes: layer bits 01, version bits 11,
    // bitrate index 9 and rate index 0.
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && ((p[1] >> 1) & 3) != 0 && ((p[1] >> 3) & 3) != 1 &&
           (p[2] >> 4) != 15 && ((p[2] >> 2) & 3) != 3;
}

}  // namespace

// Gives the payload of the next indexed chunk that can be read, or sets endOfData and returns
// false when none is left. Chunks that fail a check are skipped, so one bad entry does not stop
// the track.
bool AviAudioReader::readNextChunk(std::vector<uint8_t>& out) {
    const bool videoMode = videoStream >= 0;
    const int32_t stream = videoMode ? videoStream : streamId;
    if (byteReader && byteReader->source && stream >= 0) {
        const std::string expected = avi::streamChunkId(stream, "wb");
        const int64_t fileSize = byteReader->source->size();
        while (nextChunk < chunkPositions.size()) {
            // The position moves on before anything is read, so a chunk that fails is not tried
            // again.
            const size_t i = nextChunk++;
            const int64_t position = chunkPositions[i];
            avi::RiffChunkHeader h;
            if (!avi::readChunkHeader(*byteReader, position, h)) continue;
            // The id and size come from the chunk's own header in the file, not from the index. An
            // index entry that points at something else is dropped here.
            if (!avi::aviChunkIdMatches(h.id, expected, videoMode) || h.size < 1 || h.size > kAviMaxChunkBytes) continue;
            // A payload the file cannot hold would be read short: skipped before anything is allocated for it.
            if (fileSize >= 0 && !avi::fitsInFile(position, 8ull + h.size, fileSize)) continue;
            if (videoMode) {
                // The time follows from the place in the index, so skipped and empty chunks still
                // take up their frame: chunk 50 at 0.04 s per frame is at 2.0 s.
                chunkTime = static_cast<double>(i) * frameDuration;
                chunkIsKey = i < keyFlags.size() && keyFlags[i] != 0;
            }
            out.resize(h.size);
            if (avi::readAt(*byteReader, position + 8, out.data(), h.size)) return true;
            out.clear();
        }
    }
    endOfData = true;
    return false;
}

// Appends one chunk to packetBuffer. The buffer may move and bufferPos may shrink, so callers must
// fetch pointers and offsets again after a call.
bool AviAudioReader::refillBuffer() {
    if (endOfData) return false;
    std::vector<uint8_t> chunk;
    if (!readNextChunk(chunk)) return false;
    if (bufferPos > kCompactAfter) {
        const uint64_t drop = std::min<uint64_t>(bufferPos, packetBuffer.size());
        packetBuffer.erase(packetBuffer.begin(), packetBuffer.begin() + static_cast<std::ptrdiff_t>(drop));
        // The sum of bufferBase and bufferPos stays the same: a bufferPos of 70000 with base 0
        // becomes 0 with base 70000. Positions counted from the start of the buffered data thus
        // survive the drop.
        bufferBase += drop;
        bufferPos -= drop;
    }
    packetBuffer.insert(packetBuffer.end(), chunk.begin(), chunk.end());
    return true;
}

// nextChunk is left alone, so the next refill continues with the chunk that was due. Clearing
// endOfData lets refillBuffer read again.
void AviAudioReader::clearBuffers() {
    packetBuffer.clear();
    pcm.clear();
    bufferPos = 0;
    bufferBase = 0;
    pcmPos = 0;
    framesToDrop = 0;
    mpegFramesToSkip = 0;
    endOfData = false;
}

// Resets just the decoders in use and forgets the measured frame sizes. The mp3Decoder object is
// kept, and startMpegAudio resets it before using it again.
void AviAudioReader::resetDecoders() {
    if (ac3Active) ac3.reset();
    if (dtsActive) dts.reset();
    if (eac3Active) eac3.reset();
    ac3Active = dtsActive = eac3Active = false;
    mpegActive = false;
    bytesPerFrame = samplesPerFrame = 0;
    frameExact = false;
    oneFramePerChunk = false;
    leadingBytes = leadingFrames = 0;
}

// Takes a position that counts the dropped bytes too, as saved before a test decode, and turns it
// back into an offset in the present buffer.
void AviAudioReader::restoreDecodePosition(uint64_t position) {
    // Bytes that a compaction dropped cannot be decoded again: decoding goes on
    // from the oldest byte still buffered.
    const uint64_t relative = position > bufferBase ? position - bufferBase : 0;
    bufferPos = std::min<uint64_t>(relative, packetBuffer.size());
}

// Follows the frame sizes from offset on and demands a frame header with the same sample rate at
// each of three places, since a chance sync word rarely has another frame exactly where its size
// says. It does not move bufferPos, which must be 0 here: a compaction during a refill would make
// offset wrong.
bool hasThreeAc3Frames(AviAudioReader& reader, uint64_t offset) {
    std::vector<uint8_t>& buffer = reader.packetBuffer;
    int found = 0;
    int32_t firstRate = 0;
    for (int k = 0; k < 3; ++k) {
        while (buffer.size() < offset + 8) {
            // When the data ends, one good frame is enough, so very short tracks can start as
            // well.
            if (!reader.refillBuffer()) return found >= 1;
        }
        const SyncFrame f = readSyncFrame(buffer.data() + offset, buffer.size() - offset);
        if (f.frameBytes == 0) return false;
        if (k == 0) firstRate = f.sampleRate;
        else if (f.sampleRate != firstRate) return false;
        offset += static_cast<uint64_t>(f.frameBytes);
        ++found;
    }
    return true;
}

// Starts the chosen track from empty buffers, beginning with the chunk nextChunk points at, and
// picks the codec by the format tag. False when there is no data or no frame that decodes.
bool AviAudioReader::decodeFirstPacket() {
    resetDecoders();
    clearBuffers();
    // Stops with less than the start fill when the data runs out. Just an empty buffer is a
    // failure.
    while (packetBuffer.size() < kStartFill && refillBuffer()) {
    }
    if (packetBuffer.empty()) return false;
    const uint32_t tag =
        trackIndex >= 0 && static_cast<size_t>(trackIndex) < tracks.size() ? tracks[static_cast<size_t>(trackIndex)].formatTag : 0;
    // 0x0050 and 0x0055 are the wave tags of MPEG audio and 0x2001 that of DTS. Any other tag,
    // also 0 for a track index out of range, is tried as AC-3 or E-AC-3.
    if (tag == 0x0050 || tag == 0x0055) return startMpegAudio();
    if (tag == 0x2001) return startDts();
    return startAc3();
}

// Undoes a start that got partway, so that no decoder stays active. It returns false so callers
// can write it straight into their return.
bool AviAudioReader::failStart() {
    if (ac3Active) ac3.reset();
    if (dtsActive) dts.reset();
    if (eac3Active) eac3.reset();
    ac3Active = dtsActive = eac3Active = false;
    leadingBytes = leadingFrames = 0;
    bytesPerFrame = samplesPerFrame = 0;
    frameExact = mpegActive = false;
    return false;
}

// Finds the first place where hasThreeAc3Frames holds and sets bufferPos to it. skipped comes back
// as the payload bytes before that place, including those already erased, and deriveAc3Length
// turns it into leading time.
bool AviAudioReader::findAc3Run(uint64_t& skipped) {
    uint64_t o = 0;
    for (;;) {
        while (o < packetBuffer.size()) {
            // The run must begin within the first 8 MiB of payload, also when
            // every byte pair in it looks like a sync word.
            if (skipped + o >= kAviMaxAc3SyncSkip) return false;
            const int hit = zdsp::findAc3Sync(packetBuffer.data() + o, packetBuffer.size() - o);
            if (hit < 0) break;
            o += static_cast<uint64_t>(hit);
            if (hasThreeAc3Frames(*this, o)) {
                bufferPos = o;
                skipped += o;
                return true;
            }
            // The sync word is 2 bytes long. Stepping over it keeps the same false hit from being
            // found again.
            o += 2;
        }
        // No pair left: only the last byte may still begin one.
        if (packetBuffer.size() > 1) {
            // The searched bytes are erased at once, so a long search does not make the buffer
            // grow. skipped takes over their count, and o starts again at the byte that was kept.
            skipped += packetBuffer.size() - 1;
            packetBuffer.erase(packetBuffer.begin(), packetBuffer.end() - 1);
        }
        o = 0;
        if (skipped >= kAviMaxAc3SyncSkip) return false;
        if (!refillBuffer()) return false;
    }
}

// With a constant frame size that divides the payload evenly the length is exact: 1792000 bytes in
// frames of 1792 bytes and 1536 samples are 1000 frames, or 1536000 samples. A skip of 3584 bytes
// then counts as 3072 leading samples. Otherwise both values are estimates from the byte rate.
void AviAudioReader::deriveAc3Length(uint64_t skipped) {
    const uint64_t total = payloadTotal();
    lengthFrames = 0;
    frameExact = false;
    leadingBytes = skipped;
    if (bytesPerFrame != 0 && samplesPerFrame != 0 && total >= bytesPerFrame && total % bytesPerFrame == 0) {
        frameExact = true;
        lengthFrames = static_cast<uint64_t>(samplesPerFrame) * (total / bytesPerFrame);
        leadingFrames = static_cast<uint64_t>(samplesPerFrame) * (skipped / bytesPerFrame);
    } else {
        if (total != 0) lengthFrames = framesFromBytes(total, avgBytesPerSec, sampleRate);
        leadingFrames = framesFromBytes(skipped, avgBytesPerSec, sampleRate);
    }
    // The two estimates can disagree, so the leading part is kept within the whole length.
    leadingFrames = std::min(leadingFrames, lengthFrames);
}

// Finds the run of frames, takes size and rate from its first header, then decodes one frame as a
// test to learn the channel count. Afterwards decoder and position are put back and the length is
// derived.
bool AviAudioReader::startAc3() {
    uint64_t skipped = 0;
    if (!findAc3Run(skipped)) return failStart();
    const SyncFrame f = readSyncFrame(packetBuffer.data() + bufferPos, packetBuffer.size() - bufferPos);
    if (f.frameBytes == 0) return failStart();
    // E-AC-3 frames give no samples while that decoder is unavailable: the
    // track cannot start, and reading the rest of it would not change that.
    if (f.eac3 && !zdsp::Eac3Decoder::available()) return failStart();
    bytesPerFrame = static_cast<uint32_t>(f.frameBytes);
    // A block is 256 samples per channel, so an AC-3 frame of 6 blocks gives 1536.
    samplesPerFrame = static_cast<uint32_t>(f.blocks) * 256u;
    (f.eac3 ? eac3Active : ac3Active) = true;
    if (f.sampleRate > 0) sampleRate = static_cast<uint32_t>(f.sampleRate);

    // Saved before the test decode, which moves bufferPos and may drop the front of the buffer.
    const uint64_t start = decodePosition();
    // 0 makes acceptBlock take the channel count from the decoded frame instead of refusing a
    // frame that differs from an earlier value.
    channels = 0;
    if (!decodeNextFrame()) return failStart();
    if (ac3Active && ac3.header.sampleRate > 0) sampleRate = static_cast<uint32_t>(ac3.header.sampleRate);
    if (channels == 0 || sampleRate == 0) return failStart();
    // Rewind: the test frame is decoded again when reading starts.
    if (ac3Active) ac3.reset();
    if (eac3Active) eac3.reset();
    restoreDecodePosition(start);
    pcm.clear();
    pcmPos = 0;
    deriveAc3Length(skipped);
    return true;
}

// Looks for the sync word in the start fill alone and proves it with one decoded frame. The sample
// rate must already be known from the track, since the frame does not set it here.
bool AviAudioReader::startDts() {
    int form = 0;
    const int hit = audio::findDtsSync(packetBuffer.data(), packetBuffer.size(), form);
    // No decoder is active yet at this point, so there is nothing to undo.
    if (hit < 0) return false;
    bufferPos = static_cast<uint64_t>(hit);
    dts.reset();
    dtsActive = true;
    channels = 0;
    const uint64_t start = decodePosition();
    if (!decodeNextFrame() || channels == 0 || sampleRate == 0) return failStart();
    dts.reset();
    restoreDecodePosition(start);
    pcm.clear();
    pcmPos = 0;
    return true;
}

// Decodes up to 12 frames and compares each with the first in bytes and samples. The first
// difference ends the run, so a stream whose frames go 417, 418 counts as not constant, while a
// single frame counts as constant. False when no frame decodes.
bool AviAudioReader::measureMpegRun(bool& constant, int32_t& frameBytes, int32_t& frameSamples) {
    int frames = 0;
    constant = true;
    while (frames < kMpegRunFrames) {
        lastFrameBytes = 0;
        if (!decodeNextFrame()) break;
        if (frames == 0) {
            frameBytes = lastFrameBytes;
            frameSamples = lastFrameSamples;
        } else if (lastFrameBytes != frameBytes || lastFrameSamples != frameSamples) {
            constant = false;
            ++frames;
            break;
        }
        ++frames;
    }
    return frames > 0;
}

// One frame per chunk gives the length as chunks times samples: 1000 chunks of 1152 samples are
// 1152000. A constant frame size counts whole frames in the payload and ignores a remainder. In
// other cases the byte rate gives an estimate.
void AviAudioReader::deriveMpegLength() {
    const uint64_t total = payloadTotal();
    lengthFrames = 0;
    frameExact = false;
    if (oneFramePerChunk) {
        lengthFrames = static_cast<uint64_t>(chunkPositions.size()) * samplesPerFrame;
    } else if (bytesPerFrame != 0 && samplesPerFrame != 0 && total >= bytesPerFrame) {
        frameExact = true;
        lengthFrames = (total / bytesPerFrame) * samplesPerFrame;
    } else if (total != 0) {
        lengthFrames = framesFromBytes(total, avgBytesPerSec, sampleRate);
    }
}

// Finds a sync in the start fill, measures a run of frames and chooses from it how the length is
// derived. The run is then undone, so reading starts at the first frame again.
bool AviAudioReader::startMpegAudio() {
    const int32_t sync = findMpegAudioSync(packetBuffer.data(), packetBuffer.size());
    if (sync < 0) return false;
    bufferPos = static_cast<uint64_t>(sync);
    if (!mp3Decoder) mp3Decoder.reset(mp3FrameDecoderCreate());
    if (!mp3Decoder) return false;
    mp3FrameDecoderReset(mp3Decoder.get());
    bytesPerFrame = samplesPerFrame = 0;
    // With channels at 0, decodeMpegFrame takes the sample rate from the first frame, and
    // acceptBlock takes the channel count.
    channels = 0;
    mpegActive = true;
    const uint64_t start = decodePosition();

    bool constant = true;
    int32_t frameBytes = 0, frameSamples = 0;
    if (!measureMpegRun(constant, frameBytes, frameSamples) || channels == 0 || sampleRate == 0) {
        resetDecoders();
        return false;
    }
    oneFramePerChunk = false;
    if (constant && frameBytes > 0 && frameSamples > 0) {
        bytesPerFrame = static_cast<uint32_t>(frameBytes);
        samplesPerFrame = static_cast<uint32_t>(frameSamples);
    } else if (!constant && frameSamples > 0 && chunkPositions.size() >= 4 && avgBytesPerSec > 0 &&
               payloadTotal() > 0) {
        // A variable bit rate: when the chunk count at one frame per chunk
        // gives the duration that the byte rate gives (within 6 %), every
        // chunk holds one frame.
        const double byBytes = static_cast<double>(payloadTotal()) / avgBytesPerSec;
        // An example: 3840000 bytes at 16000 bytes per second are 240 s, and 10000 chunks of 1152
        // samples at 48000 Hz are 240 s too. The ratio is 1, so each chunk is taken as one frame.
        const double byChunks = static_cast<double>(chunkPositions.size()) * frameSamples / sampleRate;
        if (byBytes > 0.0 && byChunks > 0.0) {
            const double ratio = byChunks / byBytes;
            if (ratio > 0.94 && ratio < 1.06) {
                oneFramePerChunk = true;
                samplesPerFrame = static_cast<uint32_t>(frameSamples);
            }
        }
    }
    // The measured frames left their state in the decoder. It has to be cleared before the same
    // frames are decoded again.
    mp3FrameDecoderReset(mp3Decoder.get());
    restoreDecodePosition(start);
    pcm.clear();
    pcmPos = 0;
    // This comes last because it uses the frame sizes and oneFramePerChunk set above.
    deriveMpegLength();
    return true;
}

// Takes a decoded block as the current PCM. data must hold samples times blockChannels values, and
// the block replaces the previous one. False tells the decode loops to go on to the next frame.
bool AviAudioReader::acceptBlock(int samples, int blockChannels, const float* data) {
    if (samples <= 0 || blockChannels <= 0) return false;
    if (channels == 0) channels = static_cast<uint32_t>(blockChannels);
    // A frame with another channel count than the track's first is dropped.
    if (static_cast<uint32_t>(blockChannels) != channels) return false;
    pcm.assign(data, data + static_cast<size_t>(samples) * static_cast<size_t>(blockChannels));
    pcmPos = 0;
    return true;
}

// The start methods set one of the active flags, and it selects the decode loop here. With none
// set there is nothing to decode.
bool AviAudioReader::decodeNextFrame() {
    if (mpegActive) return decodeMpegFrame();
    if (dtsActive) return decodeDts();
    if (!ac3Active && !eac3Active) return false;
    return decodeAc3Frame();
}

// Searches, checks and decodes until one frame yields a block. False when the data ends first,
// also in the middle of a frame, which is then not decoded.
bool AviAudioReader::decodeAc3Frame() {
    for (;;) {
        while (packetBuffer.size() - bufferPos < 8) {
            if (!refillBuffer()) return false;
        }
        const int hit = zdsp::findAc3Sync(packetBuffer.data() + bufferPos, packetBuffer.size() - bufferPos);
        if (hit < 0) {
            // The last byte may be the first half of a sync word that continues in the next chunk,
            // so it is kept.
            bufferPos = packetBuffer.size() - 1;
            if (!refillBuffer()) return false;
            continue;
        }
        bufferPos += static_cast<uint64_t>(hit);
        // The sync word was found too near the end for its header. After the refill the search
        // starts again at the same word.
        if (packetBuffer.size() - bufferPos < 8) {
            if (!refillBuffer()) return false;
            continue;
        }
        const uint8_t* frame = packetBuffer.data() + bufferPos;
        const size_t left = packetBuffer.size() - bufferPos;
        int32_t frameBytes = 0;
        zdsp::Ac3BitReader header(frame, left);
        if (ac3Active) {
            zdsp::Ac3Header h;
            if (header.readAc3Header(h) && h.ok) frameBytes = h.frameBytes;
        } else {
            zdsp::Eac3Header h;
            if (header.readEac3Header(h) && h.ok) frameBytes = h.frameBytes;
        }
        // Not a real frame of the active codec: the search goes on behind the 2-byte sync word.
        if (frameBytes < 8) {
            bufferPos += 2;
            continue;
        }
        while (packetBuffer.size() - bufferPos < static_cast<uint64_t>(frameBytes)) {
            if (!refillBuffer()) return false;
        }
        // The refills may have moved the buffer, so the pointer taken above is no longer valid.
        frame = packetBuffer.data() + bufferPos;
        const int samples = ac3Active ? ac3.decodeFrame(frame, static_cast<size_t>(frameBytes))
                                      : eac3.decodeFrame(frame, static_cast<size_t>(frameBytes));
        // The frame is passed whether or not it decodes. A bad frame is therefore skipped and
        // cannot hold the loop.
        bufferPos += static_cast<uint64_t>(frameBytes);
        if (samples <= 0) continue;
        if (ac3Active ? acceptBlock(samples, ac3.routing.outChannels, ac3.pcm)
                      : acceptBlock(samples, eac3.outChannels, eac3.pcm.data()))
            return true;
    }
}

// Lets the decoder find the frame at bufferPos and advances by the bytes it reports. Where it
// reports none, the buffer is searched for the next plausible header. False when fewer than 4
// bytes, the length of a header, are left.
bool AviAudioReader::decodeMpegFrame() {
    float out[kMp3MaxFrameSamples];
    for (;;) {
        // The loop also ends when the data does, so the last frames are decoded with less
        // lookahead.
        while (packetBuffer.size() - bufferPos < kMpegLookahead && refillBuffer()) {
        }
        const uint64_t left = packetBuffer.size() - bufferPos;
        if (left < 4) return false;
        std::fill(std::begin(out), std::end(out), 0.0f);
        int frameBytes = 0, frameChannels = 0, frameRate = 0;
        const int samples = mp3FrameDecoderDecode(mp3Decoder.get(), packetBuffer.data() + bufferPos,
                                                  static_cast<int>(std::min<uint64_t>(left, INT_MAX)), out,
                                                  &frameBytes, &frameChannels, &frameRate);
        if (frameBytes > 0) {
            bufferPos = std::min<uint64_t>(bufferPos + static_cast<uint64_t>(frameBytes), packetBuffer.size());
            // Frames to be skipped still go through the decoder, because later MPEG-audio frames
            // can depend on data from earlier ones. Just their output is thrown away.
            if (mpegFramesToSkip > 0) {
                --mpegFramesToSkip;
                continue;
            }
            if (samples <= 0) continue;
            if (static_cast<int64_t>(samples) * frameChannels > kMp3MaxFrameSamples) continue;
            // Must come before acceptBlock, which sets channels: the rate is taken from the first
            // accepted frame and then stays.
            if (channels == 0 && frameChannels > 0 && frameRate > 0) sampleRate = static_cast<uint32_t>(frameRate);
            if (!acceptBlock(samples, frameChannels, out)) continue;
            // measureMpegRun reads these after each call to compare frame with frame.
            lastFrameBytes = frameBytes;
            lastFrameSamples = samples;
            return true;
        }
        // No frame here: on to the next position that looks like a header.
        uint64_t p = bufferPos + 1;
        while (p + 4 <= packetBuffer.size() && !plausibleMpegHeader(packetBuffer.data() + p)) ++p;
        if (p + 4 <= packetBuffer.size()) {
            bufferPos = p;
            continue;
        }
        bufferPos = packetBuffer.size();
        if (!refillBuffer()) return false;
    }
}

// Works like the AC-3 loop, but the stream can be in several forms, so the start of each frame is
// converted to 16-bit big-endian before its header is read. The decoder itself gets the original
// bytes.
bool AviAudioReader::decodeDts() {
    for (;;) {
        while (packetBuffer.size() - bufferPos < 32) {
            if (!refillBuffer()) return false;
        }
        int form = 0;
        const int hit = audio::findDtsSync(packetBuffer.data() + bufferPos, packetBuffer.size() - bufferPos, form);
        if (hit < 0) {
            // The sync word is at least 4 bytes long, so the last 3 bytes may begin one that ends
            // in the next chunk.
            bufferPos = packetBuffer.size() - 3;
            if (!refillBuffer()) return false;
            continue;
        }
        bufferPos += static_cast<uint64_t>(hit);
        // More bytes are wanted for the header but not required: near the end of the data the
        // header is tried with what is there.
        while (packetBuffer.size() - bufferPos < 96 && refillBuffer()) {
        }
        const size_t head = static_cast<size_t>(std::min<uint64_t>(64, packetBuffer.size() - bufferPos));
        std::vector<uint8_t> be;
        int32_t frameBytes = 0;
        if (audio::dtsToBigEndian16(packetBuffer.data() + bufferPos, head, form, be) && be.size() >= 24) {
            // The header reader starts behind the 4 bytes of the converted sync word.
            audio::DtsBitReader reader(be.data() + 4, be.size() - 4);
            audio::DtsCoreHeader h;
            if (reader.readCoreHeader(h) && h.ok) frameBytes = h.frameBytes;
        }
        if (frameBytes <= 0) {
            // No valid header follows, so this sync word is passed and the search goes on behind
            // it.
            bufferPos += 4;
            continue;
        }
        while (packetBuffer.size() - bufferPos < static_cast<uint64_t>(frameBytes)) {
            if (!refillBuffer()) return false;
        }
        const int samples = dts.decodeFrame(packetBuffer.data() + bufferPos, static_cast<size_t>(frameBytes));
        // As with AC-3, the position advances before the result is looked at, so a frame that
        // gives no samples is left behind.
        bufferPos += static_cast<uint64_t>(frameBytes);
        if (samples > 0 && acceptBlock(samples, dts.outChannels, dts.pcm.data())) return true;
    }
}
