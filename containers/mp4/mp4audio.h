#pragma once
// The reader of ISO base media files (MP4, M4A/M4B, MOV/QuickTime, 3GP/3G2).
// One object serves three uses: a miniaudio data source that plays one sound
// track (the MP4 decoding backends), a scan-only parser whose track list the
// pipeline's track listing uses, and the probe that measures the length of a
// video-only file. Bytes come from an io::ByteSource through a 256 KiB window;
// the movie box is read whole and parsed in memory; the sample tables stay
// byte copies until the track that is played needs its sample list.
//
// The members are defined in the files named after what they do:
// mp4audio.cpp (object, byte window, top-level walk, packets), mp4track.cpp
// (track boxes), mp4sampletable.cpp, mp4fragments.cpp, mp4open.cpp (opening
// and track choice), mp4framedecode.cpp (AC-3 and MPEG audio),
// mp4readseek.cpp, mp4aac.cpp (AAC through the system decoder) and
// mp4heaac.cpp (whole-track HE-AAC).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "containers/mp4/mp4box.h"
#include "containers/mp4/mp4sampletable.h"
#include "containers/mp4/mp4track.h"
#include "decoders/aachecache.h"
#include "decoders/ac3decoder.h"
#include "decoders/frameshims.h"
#include "decoders/mfdecoder.h"
#include "decoders/unavailable.h"
#include "mediainfo/hints.h"
#include "net/opener.h"

// The edit-list facts of one track (track units).
struct Mp4EditListInfo {
    int64_t editMediaTime = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    bool hasEditList = false;
    bool zeroDurationEdit = false;
    uint64_t editDuration = 0;
};

// The reader's PCM fields (channels, sampleRate, lengthFrames, cursorFrames)
// are its own; the data-source face reports copies of them, set when the
// reader opens and after every read and seek.
class Mp4Audio : public containers::DataSource {
public:
    // The byte window's normal length, and the most one read copies through it.
    static constexpr size_t kWindowBytes = 262144;
    // The largest movie box that is read into memory.
    static constexpr uint64_t kMaxMovieBytes = 0x10000000;
    // Sample caps: the normal opens, and stream addresses (also bounded by the size).
    static constexpr uint32_t kSampleCap = 40000000;
    static constexpr uint32_t kStreamSampleCap = 4000000;

    Mp4Audio();
    ~Mp4Audio();
    Mp4Audio(const Mp4Audio&) = delete;
    Mp4Audio& operator=(const Mp4Audio&) = delete;

    // --- Bytes (mp4audio.cpp) ---
    // Opens the address with openByteSource; the size must be known and above 0.
    bool openSource(const std::u16string& address);
    // Exactly length bytes at offset, or false.
    bool readSampleBytes(int64_t offset, void* destination, uint64_t length);
    // Returns the object to its empty state; another open may follow.
    void close();
    // The window's length from now on (emptied).
    void resizeWindow(size_t bytes);

    // --- Boxes (mp4audio.cpp, mp4track.cpp) ---
    // The top-level walk and the parse of the movie box; true when a sound or
    // text track was recorded.
    bool scanTopLevelBoxes(bool remote);
    void parseMovieTracks(Mp4Span moov, uint32_t movieTimescale);
    void parseTrack(Mp4Span trak, uint32_t movieTimescale);
    void parseTextTrack(Mp4Span trak, Mp4Span mdia);
    static std::string codecName(const char* sampleEntryType, uint8_t objectTypeIndication, bool& ownDecoder);

    // --- Samples (mp4sampletable.cpp, mp4fragments.cpp) ---
    bool buildSampleTable(int32_t track, uint32_t cap);
    bool scanFragments(const Mp4Track& track, uint64_t& totalDuration);
    // The bytes of sample nextSample, which advances by one.
    bool nextPacket(std::vector<uint8_t>& out);

    // --- Opening (mp4open.cpp) ---
    bool openAddress(const std::u16string& address, int32_t track, bool remote, bool fallbackTrack);
    // Track below 0: scan only.
    bool openTrack(const std::u16string& path, int32_t track);
    bool setUpLocalTrack(int32_t track, bool fallbackTrack);
    std::vector<AudioTrackInfo> audioTracks() const;
    Mp4EditListInfo editListInfo(uint64_t track) const;

    // --- Frame decoding (mp4framedecode.cpp) ---
    void resetDecoders();
    void resetDecodeState();
    bool appendNextPacket();
    bool setUpFrameDecoder();
    bool primeInput(size_t offset);
    bool decodeNextFrame();
    bool decodeAc3Frame();
    bool decodeDtsFrame();
    bool decodeMpegAudioFrame();
    void queueSilence(uint64_t frames);

    // --- Reading and seeking (mp4readseek.cpp) ---
    // The bodies of the read and seek callbacks; the callbacks hold the mutex.
    ma_result readPcmFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);
    void seekAacPacket(uint64_t frame);
    // What the shared callback table calls.
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);

    // --- AAC (mp4aac.cpp, mp4heaac.cpp) ---
    bool setUpRemoteAac(int32_t track);
    bool decodeAacPacket();
    void drainAacDecoder(int32_t extraBlocks);
    bool checkAacFormat();
    bool predecodeHeAac(const Mp4Track& track, uint64_t totalDuration);

    // --- State ---
    std::unique_ptr<ByteReader> reader;
    std::u16string address;
    int64_t fileSize = 0;
    std::vector<uint8_t> window;
    int64_t windowStart = -1;
    int64_t windowLength = 0;

    std::vector<Mp4Track> tracks;
    std::vector<Mp4SampleTables> trackTables;
    std::vector<Mp4TextTrack> textTracks;
    std::vector<Mp4SampleTables> textTables;
    std::vector<uint32_t> textTimescales;
    double videoSeconds = 0.0;
    bool hasSound = false;

    int32_t currentTrack = -1;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t timescale = 0;
    uint64_t lengthFrames = 0;
    uint64_t cursorFrames = 0;

    std::vector<Mp4Sample> samples;
    uint64_t nextSample = 0;

    zdsp::Ac3Decoder ac3Decoder;
    bool ac3Mode = false;
    zdsp::Eac3Decoder eac3Decoder;
    bool eac3Mode = false;
    zdsp::DtsDecoder dtsDecoder;
    bool dtsMode = false;
    Mp3FrameDecoderPtr mp3Decoder;
    bool mp3Mode = false;

    std::shared_ptr<zdsp::AacHePcm> hePcm;
    std::unique_ptr<zdsp::AacDecoder> aacDecoder;
    std::unique_ptr<audio::MfAudioDecoder> systemDecoder;

    int32_t aacPending = 0;
    int32_t failureRun = 0;
    bool readError = false;
    int32_t lastMpegFrames = 0;

    std::vector<uint8_t> input;
    size_t inputPos = 0;
    std::vector<float> pcm;
    size_t pcmPos = 0;  // frames of pcm already delivered

    uint64_t skipPending = 0;
    uint64_t skipTotal = 0;
    bool ended = false;

private:
    // The header of the box at a file offset (8 or 16 bytes, size 0 running to
    // the end of the file); false when it cannot be read or does not fit.
    bool readFileBoxHeader(uint64_t offset, uint32_t& type, uint64_t& size, uint32_t& header);
    // Hands the reader to miniaudio once it is set up.
    bool publishTrack();
    bool decodeOneFrame();
    bool bridgeLostPacket();
    bool ensureInput(size_t bytes);
};

// The text under which an address appears in the reader's log lines (redacted
// for stream addresses).
std::string mp4AddressForLog(const std::u16string& address);
