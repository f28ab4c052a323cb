#pragma once
// The AVI reader behind the AVI decoding backends: it opens an AVI address,
// chooses an audio track it decodes itself (MPEG audio through the MPEG-audio
// frame decoder, AC-3 through the own decoder), builds that track's chunk
// index, and delivers interleaved 32-bit float PCM as a miniaudio data source,
// seeking sample-exactly where the frame grid is known and by the byte rate
// otherwise.
//
// Its work is spread over files named after what they do:
//   aviaudioreader.cpp  opening, track choice, closing, reading and seeking;
//   avichunkindex.cpp   the chunk index (idx1, OpenDML indexes, a walk of the data);
//   avipackets.cpp      the packet buffer and the frame decoding.
// The fields are public so that tests can see the state the reader derived;
// the reader's own code is the only writer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/avi/aviheaders.h"
#include "containers/common/datasource.h"
#include "decoders/ac3decoder.h"
#include "decoders/frameshims.h"
#include "decoders/unavailable.h"
#include "net/opener.h"

// The index keeps at most this many chunks, and never a chunk whose payload is
// larger than kAviMaxChunkBytes.
constexpr size_t kAviMaxIndexEntries = 2000000;
constexpr uint32_t kAviMaxChunkBytes = 0x2000000;
// The data walk reads the movi data through a window of this size.
constexpr size_t kAviWalkWindow = 262144;
// The AC-3 start gives up when no run of frames appears within this much payload.
constexpr uint64_t kAviMaxAc3SyncSkip = 8388608;

class AviAudioReader : public containers::DataSource {
public:
    AviAudioReader();
    ~AviAudioReader();

    // Opens the address on the track at position `track` of listAviAudioTracks
    // (-1: no preference). The fallback backend opens with fallback set: it
    // plays only when the request needs a decoder that is not this one.
    bool open(const std::u16string& address, int32_t track, bool fallback);
    bool selectTrack(int32_t track, bool fallback);
    // Back to the closed state; safe on a reader that never opened.
    void close();

    // The bodies of the read and seek callbacks (the callback table holds the mutex).
    ma_result readPcmFrames(float* out, uint64_t frameCount, uint64_t* framesRead);
    ma_result seekToFrame(uint64_t frame);
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
        return readPcmFrames(out, frameCount, &framesRead);
    }

    // The chunk index (avichunkindex.cpp).
    bool buildChunkIndex();
    bool readOpenDmlIndex(bool videoMode, const std::string& expectedId, int64_t fileSize,
                          std::vector<uint32_t>& sizes);

    // The packet buffer and frame decoding (avipackets.cpp).
    bool readNextChunk(std::vector<uint8_t>& out);
    bool refillBuffer();
    void clearBuffers();
    void resetDecoders();
    bool decodeFirstPacket();
    bool startMpegAudio();
    bool decodeNextFrame();
    bool decodeMpegFrame();
    bool decodeDts();

    std::unique_ptr<ByteReader> byteReader;
    std::u16string path;
    std::vector<AviAudioTrack> tracks;
    std::vector<AviMoviSegment> moviSegments;
    int64_t moviBase = 0;
    int64_t idx1Offset = 0;
    uint32_t idx1Size = 0;
    std::vector<AviSuperIndexRef> superIndexes;

    int32_t trackIndex = -1;
    int32_t streamId = -1;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t avgBytesPerSec = 0;
    uint64_t lengthFrames = 0;  // 0 when it cannot be told
    uint64_t cursor = 0;        // the next frame to deliver

    // The chunk index: header positions, running payload sums (one entry more).
    std::vector<int64_t> chunkPositions;
    std::vector<uint64_t> chunkStarts;
    size_t nextChunk = 0;

    // The video mode of the index and the chunk reading; nothing switches it on.
    int32_t videoStream = -1;
    double frameDuration = 0.0;
    std::vector<uint8_t> keyFlags;
    double chunkTime = 0.0;
    bool chunkIsKey = false;

    // The decoders and the decoding state.
    zdsp::Ac3Decoder ac3;
    bool ac3Active = false;
    zdsp::DtsDecoder dts;
    bool dtsActive = false;
    zdsp::Eac3Decoder eac3;
    bool eac3Active = false;
    Mp3FrameDecoderPtr mp3Decoder;
    bool mpegActive = false;
    int32_t lastFrameBytes = 0;
    int32_t lastFrameSamples = 0;
    bool oneFramePerChunk = false;
    uint32_t bytesPerFrame = 0;
    uint32_t samplesPerFrame = 0;
    bool frameExact = false;
    uint64_t leadingBytes = 0;
    uint64_t leadingFrames = 0;
    std::vector<uint8_t> packetBuffer;
    uint64_t bufferPos = 0;
    // Bytes dropped from the front of packetBuffer since it was last cleared,
    // so that a remembered decode position survives a compaction.
    uint64_t bufferBase = 0;
    std::vector<float> pcm;
    uint64_t pcmPos = 0;
    uint64_t framesToDrop = 0;
    // MPEG-audio frames still to decode and discard after a seek, whatever
    // samples they give: the frames that refill the decoder's bit reservoir.
    uint64_t mpegFramesToSkip = 0;
    bool endOfData = false;

private:
    // Steps of the track start and the decoding (avipackets.cpp).
    bool startAc3();
    bool startDts();
    bool failStart();
    bool findAc3Run(uint64_t& skipped);
    void deriveAc3Length(uint64_t skipped);
    bool measureMpegRun(bool& constant, int32_t& frameBytes, int32_t& frameSamples);
    void deriveMpegLength();
    bool decodeAc3Frame();
    // Takes one decoded frame as the next PCM block; false (the frame is
    // dropped) when it has no samples or another channel count than the track.
    bool acceptBlock(int samples, int blockChannels, const float* data);
    uint64_t decodePosition() const { return bufferBase + bufferPos; }
    void restoreDecodePosition(uint64_t position);
    uint64_t payloadTotal() const { return chunkStarts.empty() ? 0 : chunkStarts.back(); }

    // Steps of the index (avichunkindex.cpp).
    bool readIdx1(bool videoMode, const std::string& expectedId, int64_t fileSize, std::vector<uint32_t>& sizes);
    bool walkMoviData(bool videoMode, const std::string& expectedId, std::vector<uint32_t>& sizes);
    void readStandardIndex(bool videoMode, const std::string& expectedId, int64_t fileSize, int64_t offset,
                           uint32_t size, std::vector<uint32_t>& sizes);
    void appendChunk(int64_t position, uint32_t size, bool videoMode, bool key, std::vector<uint32_t>& sizes);

    // Steps of the seek.
    bool seekMpegGrid(uint64_t frame);
    void seekToByte(uint64_t target);

    // Steps of the track choice.
    bool requestNeedsFfmpeg(int32_t track) const;
    void undoTrack();
    void publishFormat();
};

// Three AC-3 or E-AC-3 frames of one sample rate follow one another from
// offset on in the reader's packet buffer (fewer when the data ends after at
// least one); refills the buffer as needed.
bool hasThreeAc3Frames(AviAudioReader& reader, uint64_t offset);
