#pragma once
// MpegTs: one audio stream of an MPEG transport stream, program stream or
// RIFF/CDXA file as a miniaudio data source of interleaved 32-bit float PCM.
//
// File mode (the source knows its size): the length is measured from the
// first and the last time stamp. Stream mode (size unknown, as HLS and HTTP
// streams): no length, reads never wait more than 8 ms for data and answer
// busy (-19) while the download lags.
//
// The work is split by what it does: the object, opening, reading and closing
// (mpegts.cpp); the payload pump and the TS demultiplexer (tsdemux.cpp); the
// program stream walker (psdemux.cpp); codec start and frame decoding
// (codecs.cpp); time anchoring at opening (anchor.cpp); drift measurement and
// resampling to the time stamps (drift.cpp); seeking (seek.cpp).
#include <miniaudio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "containers/mpeg/probe.h"
#include "containers/mpeg/sniff.h"
#include "decoders/ac3decoder.h"
#include "decoders/frameshims.h"
#include "decoders/mfdecoder.h"
#include "decoders/unavailable.h"

// Where a payload with a time stamp begins in the payload stream.
struct PayloadMark {
    int64_t offset = 0;
    int64_t pts = 0;
};

// a - b of two 33-bit time stamps, taken across one wrap.
int64_t ptsDelta(int64_t a, int64_t b);

// The largest payload of one PES packet.
constexpr size_t kMaxPayload = 1048576;

// An AAC frame header at p (LOAS when latm, else ADTS): the frame's length and
// the header bytes the decoder does not take (0 for LOAS).
bool aacFrameAt(const uint8_t* p, size_t left, bool latm, uint32_t& frameLength, uint32_t& headerLength);

// The reader's own fields channels, sampleRate, cursor and lengthFrames are
// what its Parts reason with; the data-source face is told of them at opening
// and after every read.
class MpegTs : public containers::DataSource {
public:
    // A read only tries the lock and answers busy while a seek holds it.
    static constexpr bool kTryLockRead = true;

    MpegTs();
    ~MpegTs();
    MpegTs(const MpegTs&) = delete;
    MpegTs& operator=(const MpegTs&) = delete;

    // Opens an address on the stream at index track of the probe's list; a
    // negative track leaves the choice to the language preference.
    bool open(const std::u16string& address, int32_t track);
    void close();

    // The data-source face: reads (under the lock the face takes) and seeks.
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);
    // A read as miniaudio makes it: try the lock, then readFrames.
    ma_result readPcmFrames(float* out, uint64_t frameCount, uint64_t* framesRead);

    std::unique_ptr<ByteReader> reader;
    std::u16string address;
    int64_t size = 0;  // INT64_MAX in stream mode; the logical length for CDXA
    int64_t readerPosition = -1;
    CdxaLayout cdxa;
    bool isTs = false;
    int32_t packetSize = 188;
    int64_t tsStart = 0;
    int64_t dataStart = 0;
    std::vector<MpegStreamInfo> streams;
    int32_t trackIndex = -1;
    int32_t streamId = -1;
    std::array<bool, 256> psSeen{};
    bool packSeen = false;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint64_t lengthFrames = 0;
    uint64_t cursor = 0;
    int64_t firstMark = 0;
    bool seekable = false;
    int64_t timeZero = -1;
    int64_t correctedFirstMark = 0;
    bool firstMarkCorrected = false;

    // The secondary stream of private frames; nothing activates it.
    int32_t secondaryId = -1;
    std::vector<uint8_t> secondaryPayload;
    std::vector<std::vector<uint8_t>> frameQueue;
    uint64_t frameQueueBytes = 0;
    bool splitFrames = false;
    bool splitSynced = false;
    std::vector<uint8_t> splitBuffer;

    // Decoders: at most one is active.
    zdsp::Ac3Decoder ac3;
    bool ac3Active = false;
    zdsp::Eac3Decoder eac3;
    bool eac3Active = false;
    Mp3FrameDecoderPtr mp3;  // created on first use
    bool mp3Active = false;
    // The first MPEG-audio frame the codec start decoded: samples per channel
    // and bytes. A file seek decodes from enough frames earlier for the frame
    // decoder to be primed at the target and drops whole frames by count.
    uint32_t mp3FrameSamples = 0;
    uint32_t mp3FrameBytes = 0;
    uint64_t mp3FramesToSkip = 0;  // frames still to decode and discard after a seek
    audio::MfAudioDecoder aac;
    bool aacOpen = false;
    zdsp::DtsDecoder dts;
    bool dtsActive = false;
    bool lpcmActive = false;
    bool lpcmHeaderSeen = false;
    uint8_t lpcmHeaderByte = 0;
    uint32_t lpcmBits = 16;
    bool latm = false;
    std::vector<uint8_t> codecConfig;  // the AudioSpecificConfig; empty for LOAS/LATM

    // Demultiplexer.
    int64_t readPos = 0;     // the next packet or start code
    int64_t readLimit = -1;  // no read may end past it; -1 none
    std::vector<uint8_t> carry;  // a payload held back
    int64_t carryPts = -1;
    int64_t carryPacketOffset = 0;
    bool carryValid = false;
    int64_t payloadStartOffset = 0;  // the packet where the payload being delivered began
    double promisedSeconds = -1.0;   // a source seek's promise whose check is pending

    // Payload buffer: the chosen stream's payloads joined.
    std::vector<uint8_t> payload;
    uint64_t consumed = 0;
    uint64_t payloadBase = 0;  // payload-stream offset of payload[0]
    std::vector<PayloadMark> marks;

    // Drift measurement and resampler.
    bool driftStarted = false;
    int64_t driftBasePts = 0;
    double driftSamples = 0;
    double nextReportSeconds = 30.0;
    uint32_t driftJumps = 0;
    uint32_t framesDecoded = 0;
    int32_t decodeErrors = 0;
    int32_t lastFrameFrames = 0;
    double lastDiffMs = 0;
    bool ratioOn = false;
    double ratio = 1.0;
    double residualSeconds = 0;
    double outputFrames = 0;
    double ratioBaseMarks = 0;
    double ratioBaseSamples = 0;
    bool ratioBaseSet = false;
    // The codec start is decoding its trial frame, which playback decodes
    // again: that first decode is not measured, so no frame counts twice.
    bool startingCodec = false;
    double resamplePos = 0;
    std::vector<float> history;
    std::vector<float> scratch;

    // Output.
    std::vector<float> pcm;  // the interleaved PCM of the last decoded block
    uint64_t pcmPos = 0;     // frames of pcm delivered
    uint64_t dropFrames = 0;
    uint64_t silenceFrames = 0;

    // End and wait state.
    bool inputEnded = false;
    bool waitingForData = false;
    double axisRatio = 0;
    uint32_t payloadsWithoutFrame = 0;
    bool trackEnded = false;

    // Opening, reading and closing.
    bool probeContainer();
    bool selectTrack(int32_t track);
    bool readAt(int64_t offset, void* destination, int64_t count);
    void rewind();
    bool measureLength();
    int64_t lastMark();
    bool streamMode() const;

    // Payload pump and TS demultiplexing.
    bool pumpPayload();
    bool nextTsPayload(std::vector<uint8_t>& out, int64_t& pts);
    bool resyncTs();
    void noteMark(int64_t pts);
    int64_t findMark(int64_t position, bool last, int64_t& offset);
    int64_t findMark(int64_t position, bool last);
    void clearDecodeState();
    // The next payload of the chosen stream, TS or PS.
    bool nextPayload(std::vector<uint8_t>& out, int64_t& pts);

    // Program stream demultiplexing and the secondary stream.
    bool scan(std::vector<uint8_t>& out, int64_t& pts);
    bool resyncPs();
    // The PES packet of the chosen stream at readPos, of length bytes after its
    // 6-byte start: taken into out, skipped (readPos after it), or not readable
    // whole (readPos unmoved, the walk stops).
    enum class PacketTake { Taken, Skipped, Stop };
    PacketTake takeChosenPacket(int64_t length, std::vector<uint8_t>& out, int64_t& pts);
    // A start code at `at` (available bytes from it, at source offset `offset`)
    // that the resynchroniser may take for the next packet.
    bool acceptsStartCode(const uint8_t* at, size_t available, int64_t offset) const;
    void splitPrivateStreamFrames(const uint8_t* data, size_t count, uint32_t firstAccessUnit);
    void queueFrame(const uint8_t* data, size_t count);
    void clearSecondaryStream();

    // Codec start and frame decoding.
    bool setUpCodec();
    bool startAac();
    // The AC-3 or E-AC-3 header at consumed chooses the decoder.
    bool startAc3Header();
    bool decodeNextFrame();
    bool decodeAc3Frame();
    bool decodeMp3Frame();
    // Whether the bytes after consumed hold a whole MPEG-audio frame (of a
    // header that gives its length) and the header that follows it, which the
    // frame decoder needs to accept the frame, or a frame at consumed that ends
    // the bytes exactly.
    bool mp3FrameAhead() const;
    // Moves consumed to the next plausible MPEG-audio header after it, pumping
    // when the payload holds none; false when the pump fails.
    bool skipToMp3Header();
    bool decodeAacFrame();
    bool decodeDtsFrame();
    bool decodeLpcmFrame();
    // Pumps until more than `need` bytes follow consumed; false when the pump fails first.
    bool ensureBytes(uint64_t need);
    // The last pump failed only because a stream's download has not come so
    // far yet: more bytes are on their way.
    bool awaitingData() const;
    void switchDecodersOff();

    // Time anchoring at opening.
    void anchorTimeZero();
    // The mark that stands for time zero when the stream's first mark is `mark`
    // and it was asked to start at `target` film seconds; skipSeconds: how far
    // the target lies inside a whole segment that came (0 when not).
    int64_t anchorToSegment(int64_t mark, double target, double& skipSeconds);
    // The first time stamp of a video PES of a TS whose PMT lists video, -1 none.
    int64_t firstVideoMark();
    enum class VideoPacket { Next, Found, NoVideo };
    // One packet of that search; pmtPid and pmtDone carry what the tables said.
    VideoPacket examineVideoPacket(const uint8_t* packet, int32_t& pmtPid, bool& pmtDone, int64_t& pts);
    void fixFirstPacketAnchor(bool latmStream);
    // True when the first of the payloads' marks does not fit the frames the
    // first payload carries (by the frame duration the other marks show);
    // corrected then holds the mark that fits.
    static bool fitAacMarks(const std::vector<std::vector<uint8_t>>& payloads, const std::vector<int64_t>& marks,
                            bool latmStream, int64_t& corrected);

    // Seeking: by bisection in a file, in the downloaded data or through the
    // source's time seek in a stream.
    ma_result seekStream(uint64_t frame);
    ma_result seekFile(uint64_t frame);
    // Resets the decoder in use (the AAC decoder is opened again); false when that fails.
    bool resetDecoderForSeek();
    // How much earlier than its lead-in a file seek lands so that the MPEG-audio
    // frame decoder is primed at the target, in 90 kHz ticks (0 for other codecs).
    int64_t mp3PrerollTicks() const;
    // Positions reading at the payload whose time stamp is the last at or
    // before targetPts (found by byte bisection); that time stamp.
    int64_t bisectToMark(int64_t targetPts);
    // The stream time of the last time stamp inside the bytes already downloaded.
    bool measureBufferedEnd(double& seconds);
    bool seekInSource(double target, double& landing);
    // Where a seek in the source landed: the segment start it promised, the
    // first time stamp after it (the promise when none came at once), whether
    // that was measured, and the byte offset where the segment begins.
    struct SourceLanding {
        double promised = 0;
        double measured = 0;
        bool measuredFlag = false;
        uint64_t offset = 0;
    };
    // 0 done, 1 the source refused (nothing changed), 2 the AAC decoder could not be opened again.
    int32_t seekSourceToTime(double target, double requested, SourceLanding& out);
    bool firstMarkAfterSeek(double promised, double& measured);
    // Reading goes on at a byte position of the source: no payload held back, the input not ended.
    void restartReadingAt(int64_t position);

    // Drift measurement and resampling to the time stamps.
    void measureDrift(uint64_t frameOffset, uint64_t frames);
    // The measurement at a frame that took a mark, and the ratio over the interval it closes.
    void measureAtMark(int64_t mark);
    void updateRatio(double markSec, double sampleSec);
    void resampleToMarks();
    void resetDrift();

    // Scratch buffers kept between calls: one TS packet, one resynchroniser block.
    std::vector<uint8_t> packetBytes;
    std::vector<uint8_t> resyncBlock;
};
