#pragma once
// An internet radio station as a player front: its own synchronous HTTP
// connection on a network thread that bridges outages by reconnecting, a decoder
// (the AAC stream decoder or miniaudio's decoder) on a decode thread, a PCM ring
// of 4 s, and a miniaudio data source that hands out interleaved 32-bit float PCM
// in real time, padding with silence while the network falls behind. The body
// may carry ICY metadata, which is cut out of the audio; its StreamTitle is kept.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <miniaudio.h>

#include "net/radio/aacstream.h"

namespace net {
struct PluginMedia;
}
namespace platform::http {
class Session;
class Connection;
class Request;
}  // namespace platform::http

// The three handles of one radio connection, closed request first.
struct RadioHttpHandles {
    std::unique_ptr<platform::http::Session> session;
    std::unique_ptr<platform::http::Connection> connect;
    std::unique_ptr<platform::http::Request> request;
    RadioHttpHandles();
    ~RadioHttpHandles();
    void close();
};

class RadioStream {
public:
    RadioStream();
    ~RadioStream();
    RadioStream(const RadioStream&) = delete;
    RadioStream& operator=(const RadioStream&) = delete;

    // Connects (up to 12 s), sets the decoder up (up to 6 s of data) and waits up
    // to 1 s for the first 0.25 s of PCM. address is a station URL or the virtual
    // address of plugin media of transport "radio"; cancel may be null.
    bool open(const std::string& address, const bool* cancel);
    // The PCM data source, or null unless open succeeded.
    ma_data_source* dataSource();
    // Any thread.
    void stop();
    // Stops and joins both threads; never from the radio's own threads. Repeatable.
    void close();

    // The length callback: unknown (0) with success. Shared with the AAC decoder.
    static ma_result onGetLength(ma_data_source* source, ma_uint64* length);

    // The connection: one GET with "Icy-MetaData: 1" (and the medium's headers).
    bool openRequest(RadioHttpHandles& handles, std::string url, const net::PluginMedia* medium,
                     const std::atomic<bool>& stopRequested);
    bool applyPluginHeaders(platform::http::Request& request,
                            const std::vector<std::pair<std::string, std::string>>& headers);
    bool runConnection(const std::string& url, bool firstAttempt, const net::PluginMedia* medium);
    // Appends the audio bytes of a received piece (ICY metadata cut out).
    void deinterleaveIcy(const uint8_t* bytes, size_t count, std::vector<uint8_t>& audio);
    void setTitle(const std::string& text);

private:
    friend struct RadioStreamProbe;  // tests

    struct PcmSource {
        ma_data_source_base base;  // first: the pointer is the data source
        RadioStream* owner;
    };

    void networkLoop(std::string url, std::shared_ptr<net::PluginMedia> medium);
    void decodePump();
    bool initAacDecoder();
    uint64_t readBytes(void* destination, uint64_t length);
    ma_result seekBytes(int64_t offset, ma_seek_origin origin);
    bool looksLikeAdts();
    ma_data_source* activeDecoder();
    void appendAudio(const std::vector<uint8_t>& audio);
    void wakeData();

    static ma_result onRead(ma_data_source* source, void* out, ma_uint64 frameCount, ma_uint64* framesRead);
    static ma_result onSeek(ma_data_source* source, ma_uint64 frame);
    static ma_result onGetDataFormat(ma_data_source* source, ma_format* format, ma_uint32* channelCount,
                                     ma_uint32* rate, ma_channel* channelMap, size_t channelMapCap);
    static ma_result onGetCursor(ma_data_source* source, ma_uint64* position);
    static ma_result decoderRead(ma_decoder* decoder, void* out, size_t bytes, size_t* bytesRead);
    static ma_result decoderSeek(ma_decoder* decoder, ma_int64 offset, ma_seek_origin origin);

    // Received bytes.
    std::mutex byteLock;
    std::condition_variable dataReady;
    std::condition_variable spaceReady;
    std::vector<uint8_t> streamBytes;
    uint64_t bytesBase = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    std::atomic<bool> decoderStarting{false};
    int64_t startDeadline = 0;  // on the clock seam, milliseconds

    // Connection.
    std::mutex stateLock;
    std::condition_variable stateChanged;
    std::atomic<bool> stopFlag{false};
    std::atomic<int32_t> connectState{0};
    std::atomic<bool> reconnecting{false};
    std::atomic<int32_t> reconnectAttempt{0};
    std::thread networkThread;
    std::thread decodeThread;

    // Decoder.
    std::unique_ptr<audio::AacStreamDecoder> aacDecoder;
    ma_decoder fileDecoder{};
    bool fileDecoderReady = false;
    // Written by every connection, read by open after the first one.
    std::atomic<int32_t> formatHint{0};
    std::atomic<bool> contentIsAac{false};

    // PCM.
    std::mutex pcmLock;
    std::condition_variable pcmSpace;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    std::vector<float> pcmRing;
    uint64_t pcmReadIndex = 0;
    uint64_t pcmCount = 0;
    uint64_t cursor = 0;
    PcmSource pcmSource{};
    bool pcmSourceReady = false;

    // ICY state of the current connection (network thread only).
    int32_t metaInterval = 0;
    int32_t audioLeft = 0;
    int32_t metaLeft = 0;
    bool expectLength = false;
    std::string metaText;
    int32_t junkBlocks = 0;

    // Metadata.
    std::mutex metaLock;
    std::string title;
    std::string stationName;
};

// The format answer of a data source of interleaved 32-bit float PCM with the
// default channel map, and its cursor answer (-2 for a null output). Shared by
// the radio's PCM source and the AAC stream decoder.
ma_result floatPcmFormat(uint32_t channels, uint32_t sampleRate, ma_format* format, ma_uint32* channelCount,
                         ma_uint32* rate, ma_channel* channelMap, size_t channelMapCap);
ma_result pcmCursor(uint64_t cursor, ma_uint64* position);

// The text of StreamTitle='...' in an ICY metadata block; empty when there is none.
std::string parseStreamTitle(const std::string& text);
