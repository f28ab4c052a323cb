#pragma once
// The Matroska/WebM reader: one object per opened audio track, a miniaudio
// data source of interleaved 32-bit float PCM. It reads its file as EBML
// elements straight from a byte source (ebml.h), parses the segment header and
// the track list (tracks.h), walks the clusters block by block, decodes the
// chosen track (Opus, Vorbis, FLAC, PCM, AC-3, MPEG audio, AAC through the
// system decoder) and seeks through Cues or its own cluster index.
//
// The members are spread over files named after what they do:
//   segmentheader.cpp  opening, closing, the segment header, the track choice
//   blocks.cpp         block reading and lacing, the first packets of a track
//   trackdecoders.cpp  decoder set-up, one frame to PCM, decoder reset
//   aacsetup.cpp       AAC through the system decoder (or the own AAC decoder)
//   heaac.cpp          whole-track HE-AAC
//   pcmdelivery.cpp    PCM delivery to miniaudio
//   seeking.cpp        the index (Cues, bisection, cluster walk) and seeking
//
// Read and seek run under the reader's mutex (taken by the shared callback
// table); the reader starts no thread. On a network source a read waits at
// most 8 ms for data and answers busy rather than blocking.
#include <opus.h>
#include <opus_multistream.h>
#include <vorbis/codec.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "containers/matroska/tracks.h"
#include "decoders/aacconfig.h"
#include "decoders/aachecache.h"
#include "decoders/ac3decoder.h"
#include "decoders/frameshims.h"
#include "decoders/mfdecoder.h"
#include "decoders/unavailable.h"
#include "net/opener.h"

namespace mkv {
// The most frames a time converts to; longer times are clamped to it.
inline constexpr uint64_t kMaxTimeFrames = uint64_t{1} << 53;
// rate x seconds as a frame count: truncated (or rounded to the nearest),
// 0 for a product that is not positive (or not a number), at most kMaxTimeFrames.
uint64_t framesForSeconds(double rate, double seconds, bool roundToNearest);
// Why a whole-track HE-AAC decode failed (none: it did not), whether the cache
// forgets it after a while, and whether it is stored at all.
struct HeAacFailure {
    const char* reason = nullptr;
    bool temporary = false;
    bool remembered = true;
};
}  // namespace mkv

// One cluster of the index: its time and the absolute position of its element.
struct ClusterPoint {
    double seconds = 0.0;
    int64_t position = 0;
};

struct OpusDecoderDelete {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct OpusMsDecoderDelete {
    void operator()(OpusMSDecoder* d) const { opus_multistream_decoder_destroy(d); }
};

class MatroskaReader : public containers::DataSource {
public:
    MatroskaReader();
    ~MatroskaReader();

    // Opens the address for playback on the audio track trackIndex (its
    // position among the audio tracks; -1 lets the reader choose).
    bool open(const std::u16string& address, int trackIndex);
    // Opens without decoder set-up and without data-source registration.
    bool openForProbe(const std::u16string& address, int trackIndex);
    // Back to the closed state; may be called repeatedly.
    void close();

    // The shared callback table's entries (mutex held).
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
        return readPcmFrames(out, frameCount, &framesRead);
    }
    ma_result seekToFrame(uint64_t frame);
    ma_result readPcmFrames(float* out, uint64_t frameCount, uint64_t* framesRead);

    // ---- segment header (segmentheader.cpp) ----
    bool parseHeader(int trackIndex, bool playback);
    void applyTrack(const MatroskaTrack& track, int index);
    static double lastClusterTime(ByteReader& reader, int64_t truncationPoint, double timecodeScale);
    double firstBlockTime();
    // The children of a Tracks element up to end, in file order (tracks.cpp).
    static std::vector<MatroskaTrack> parseTracks(ByteReader& reader, int64_t end);

    // ---- blocks (blocks.cpp) ----
    bool readNextBlock(std::vector<uint8_t>& frame);
    static std::vector<std::vector<uint8_t>> firstPackets(const std::u16string& address, int trackIndex, int count);

    // ---- decoders (trackdecoders.cpp, aacsetup.cpp) ----
    bool setUpTrackDecoder();
    bool decodePacket(const uint8_t* data, size_t size);
    void resetDecoders();
    size_t readFlacInput(void* buffer, size_t size);
    static size_t onFlacRead(void* context, void* buffer, size_t size);
    bool probeSystemAacDecode();
    bool predecodeHeAac(const std::vector<uint8_t>& config);
    // The steps behind the availability tests of the own decoders, which
    // answer false in this build (tests drive them directly): the whole-track
    // HE-AAC decode, the TrueHD probe of the first frames, and the own AAC
    // decoder on a channel layout without a table configuration (c channels
    // and r Hz unless the decoder tells).
    bool decodeWholeTrackHeAac(const std::vector<uint8_t>& config);
    bool probeTrueHd(const std::vector<std::vector<uint8_t>>& first);
    bool setUpOwnAac(const audio::AacPceInfo& pce, unsigned c, unsigned r);

    // ---- index and seeking (seeking.cpp) ----
    int64_t findSeekCluster(double seconds, double& landingSeconds);
    bool loadCues();
    int64_t findCuesInTail();
    bool parseCues(int64_t position);
    int64_t bisectClusters(double seconds, double& landingSeconds);
    int64_t findClusterAfter(int64_t from, int64_t span, double& seconds);
    void buildClusterIndex();

    // ---- state: source and segment ----
    std::unique_ptr<ByteReader> source;
    std::u16string path;
    int64_t segmentStart = 0;
    int64_t segmentEnd = 0;
    int64_t firstCluster = 0;
    double timecodeScale = 1000000.0;
    double durationSeconds = 0.0;

    // ---- the chosen track ----
    int32_t trackNo = -1;
    int32_t trackIndex = -1;
    std::string codecId;
    std::vector<uint8_t> codecPrivate;
    std::vector<uint8_t> stripPrefix;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bitDepth = 0;
    int32_t forcedVideoTrack = -1;
    int32_t forcedSubtitleTrack = -1;

    // ---- playback position (cursorFrames is what the cursor callback answers) ----
    uint64_t lengthInFrames = 0;  // 0: unknown
    uint64_t leadingSilenceFrames = 0;
    uint64_t cursorFrames = 0;

    // ---- block reading ----
    int64_t resumePosition = 0;
    double clusterTime = 0.0;
    double lastBlockTime = 0.0;
    std::deque<std::vector<uint8_t>> pendingFrames;
    bool endOfTrack = false;
    bool waitingForData = false;

    // ---- PCM delivery ----
    std::vector<float> pcmQueue;
    uint64_t queueReadIndex = 0;
    uint64_t framesToDrop = 0;
    double seekTarget = -1.0;
    uint32_t badPacketRun = 0;
    bool gaveUp = false;
    int64_t readWaitMs = -1;
    bool reopeningForSeek = false;

    // ---- index ----
    std::vector<ClusterPoint> cueIndex;
    bool indexBuilt = false;
    bool cuesTried = false;
    std::vector<ClusterPoint> probePoints;
    double firstBlockTimeCache = -1.0;

    // ---- decoder states ----
    std::unique_ptr<OpusDecoder, OpusDecoderDelete> opus;
    std::unique_ptr<OpusMSDecoder, OpusMsDecoderDelete> opusMulti;
    int32_t preSkip = 0;
    float gain = 1.0f;
    std::vector<int> channelOrder;
    vorbis_info vorbisInfo{};
    vorbis_comment vorbisComment{};
    vorbis_dsp_state vorbisDsp{};
    vorbis_block vorbisBlock{};
    bool vorbisActive = false;
    FlacStreamPtr flac;
    bool flacMode = false;
    std::vector<uint8_t> flacHeader;
    bool flacHeaderSent = false;
    std::vector<uint8_t> flacInput;
    size_t flacInputPos = 0;
    Mp3FrameDecoderPtr mpeg;
    bool mpegActive = false;
    audio::MfAudioDecoder mf;
    bool mfActive = false;
    zdsp::Ac3Decoder ac3;
    bool ac3Active = false;
    zdsp::Eac3Decoder eac3;
    bool eac3Active = false;
    zdsp::DtsDecoder dts;
    bool dtsActive = false;
    std::unique_ptr<zdsp::AacDecoder> ownAac;
    bool ownAacActive = false;
    std::unique_ptr<zdsp::TrueHdStream> trueHd;
    bool trueHdActive = false;
    int32_t trueHdBadChecks = 0;
    std::shared_ptr<zdsp::AacHePcm> wholeTrackPcm;

private:
    // The steps of the header parse.
    bool readSegmentStart(int64_t& truncationPoint);
    bool walkTopLevel(std::vector<MatroskaTrack>& tracks);
    void readInfo(int64_t end, double& duration);
    bool chooseTrack(const std::vector<MatroskaTrack>& tracks, int requested, bool playback);
    bool setUpWithFallback(const std::vector<MatroskaTrack>& tracks);
    void finishHeader();
    // Block reading steps.
    enum class BlockResult { Frame, NoFrame, Stop };
    BlockResult readBlockAt(size_t size, bool isBlock, std::vector<uint8_t>& frame);
    bool handleShortRead();
    // Decoder set-up by codec.
    bool setUpOpus();
    bool setUpVorbis();
    bool setUpPcm();
    bool setUpFlac();
    bool setUpAc3();
    bool probeAc3(const std::vector<std::vector<uint8_t>>& first);
    bool setUpMpeg();
    bool setUpEac3();
    bool setUpDts();
    bool setUpTrueHd();
    bool setUpAac(audio::MfCodecKind kind);
    bool reopenAac(audio::MfCodecKind kind, unsigned c, unsigned r, const std::vector<uint8_t>& config, bool rebuilt);
    mkv::HeAacFailure decodeHeAacFrames(const std::vector<uint8_t>& config, audio::AacHeCache& cache,
                                        std::shared_ptr<zdsp::AacHePcm>& pcm);
    void attachWholeTrackPcm(std::shared_ptr<zdsp::AacHePcm> pcm, bool fromCache, const std::string& name);
    bool decodeOpus(const uint8_t* data, size_t size);
    bool decodeVorbis(const uint8_t* data, size_t size);
    bool decodeMpeg(const uint8_t* data, size_t size);
    bool decodePcm(const uint8_t* data, size_t size);
    // PCM delivery steps.
    void applySeekLanding();
    bool fillFromFlac();
    bool fillFromNextFrame();
    // Seeking steps.
    ma_result reopenForSeek(int64_t position, double landing, double target, uint64_t frame);
    void resetReadingState();

    std::vector<uint8_t> blockBuffer_;  // one block's bytes, reused from block to block
    std::vector<uint8_t> frameBuffer_;  // the frame being decoded
    bool flacFailed_ = false;           // the FLAC stream could not be opened: the track has ended
};
