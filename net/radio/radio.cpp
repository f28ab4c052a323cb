/*
 * Plays a station through two threads and two buffers. The network thread runs connections and
 * reconnects after outages; the received bytes wait in streamBytes, where readBytes and seekBytes
 * serve the decoder. decodePump moves decoded PCM into a ring, and onRead takes it out without
 * waiting for data. byteLock guards the bytes, pcmLock the ring, and stateLock goes with the waits
 * for connection changes and pauses. stopFlag ends every wait, and close joins both threads before
 * it frees the decoder they feed.
 */
#include "net/radio/radio.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "decoders/esprobe.h"
#include "net/pluginmedia.h"
#include "net/redact.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace {

constexpr int64_t kConnectWaitMs = 12000;
constexpr int64_t kDecoderSetupMs = 6000;
constexpr int64_t kFirstPcmWaitMs = 1000;
constexpr int64_t kIdleWaitMs = 20;
constexpr uint64_t kPumpFrames = 1024;
constexpr size_t kAdtsWindow = 4096;
// The PCM ring is sized from the stream's own format: refuse formats beyond any
// real station so that a hostile header cannot size a huge allocation.
constexpr uint32_t kMaxSampleRate = 384000;
constexpr uint32_t kMaxChannels = 8;

// The address must be longer than the prefix; the bare prefix does not count as virtual.
bool isVirtualAddress(const std::string& address) {
    return address.size() > kPlaceholderBaseUrl.size() && address.compare(0, kPlaceholderBaseUrl.size(),
                                                                          kPlaceholderBaseUrl) == 0;
}

}  // namespace

// Defined here and not in the header, because unique_ptr needs the complete handle classes to
// destroy them and the header only declares them.
RadioHttpHandles::RadioHttpHandles() = default;
RadioHttpHandles::~RadioHttpHandles() { close(); }

// Goes from the innermost handle outwards, so that none outlives the one it was opened from.
// Repeating it is harmless.
void RadioHttpHandles::close() {
    request.reset();
    connect.reset();
    session.reset();
}

RadioStream::RadioStream() = default;

// close leaves the received bytes in place, so they are released here, after the threads that use
// them have been joined.
RadioStream::~RadioStream() {
    close();
    streamBytes.clear();
    streamBytes.shrink_to_fit();
}

bool RadioStream::open(const std::string& address, const bool* cancel) {
    close();
    // close leaves stopFlag set. It may be lowered only now, when no thread of an earlier station
    // is left to miss it.
    stopFlag = false;
    if (cancel != nullptr && *cancel) {
        stop();
        return false;
    }
    // 0 means undecided and 1 connected; any other value makes open fail.
    connectState = 0;
    {
        std::lock_guard<std::mutex> lock(byteLock);
        streamBytes.clear();
        bytesBase = bytesRead = bytesWritten = 0;
    }
    metaInterval = audioLeft = metaLeft = junkBlocks = 0;
    expectLength = false;
    formatHint = 0;
    contentIsAac = false;
    {
        std::lock_guard<std::mutex> lock(metaLock);
        title.clear();
        stationName.clear();
    }

    std::shared_ptr<net::PluginMedia> medium = PluginMediaRegistry::find(address);
    // A virtual address cannot be fetched itself, so it needs a registered medium of the radio
    // transport. A plain address goes on without one.
    if (isVirtualAddress(address) && (!medium || medium->transport != "radio")) return false;
    const std::string url = medium ? medium->url : address;
    // The thread gets its own copies of the URL and the shared pointer, so both outlive this call.
    networkThread = std::thread(&RadioStream::networkLoop, this, url, medium);

    const auto cancelled = [cancel] { return cancel != nullptr && *cancel; };
    {
        const int64_t deadline = platform::monotonicMs() + kConnectWaitMs;
        std::unique_lock<std::mutex> lock(stateLock);
        // The cancel flag is a plain bool nobody signals: look at it every 50 ms.
        while (connectState == 0 && !cancelled() && platform::monotonicMs() < deadline)
            platform::waitUntilMs(stateChanged, lock, std::min(deadline, platform::monotonicMs() + 50),
                                  [&] { return connectState != 0; });
    }
    if (connectState == 0 && !cancelled())
        logLine("radio: server do %lld ms neodpovedel (%s)", static_cast<long long>(kConnectWaitMs),
                medium ? medium->label.c_str() : redactUrlForLog(url).c_str());
    if (connectState != 1 || cancelled()) return false;

    {
        // The deadline and the flag change under byteLock, so that readBytes never sees the flag
        // with an old deadline. While the flag is set, reads and seeks give up at the deadline,
        // and a silent station cannot hold open forever.
        std::lock_guard<std::mutex> lock(byteLock);
        startDeadline = platform::monotonicMs() + kDecoderSetupMs;
        decoderStarting = true;
    }
    // looksLikeAdts relies on startDeadline set just above. It only peeks, so the chosen decoder
    // still gets the stream from its first byte.
    if (contentIsAac || looksLikeAdts()) {
        // When the AAC decoder refuses the stream there is no decoder: a stream
        // that looks like ADTS is not handed to miniaudio's decoders.
        initAacDecoder();
    } else {
        // Zero channels and rate tell miniaudio to keep the stream's own format.
        ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 0, 0);
        const int32_t hint = formatHint;
        config.encodingFormat = static_cast<ma_encoding_format>(hint != 0 ? hint : 3);
        // The init call already reads through decoderRead on this thread. That does not clash with
        // decodePump, whose thread is started further down.
        fileDecoderReady = ma_decoder_init(&RadioStream::decoderRead, &RadioStream::decoderSeek, this, &config,
                                           &fileDecoder) == MA_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> lock(byteLock);
        // From here on reads wait without a time limit, so an outage stalls the decoder instead of
        // ending it.
        decoderStarting = false;
    }
    dataReady.notify_all();

    ma_data_source* source = activeDecoder();
    if (source == nullptr) {
        close();
        return false;
    }
    ma_format format = ma_format_unknown;
    ma_uint32 ch = 0;
    ma_uint32 rate = 0;
    if (ma_data_source_get_data_format(source, &format, &ch, &rate, nullptr, 0) != MA_SUCCESS || ch == 0 ||
        rate == 0 || ch > kMaxChannels || rate > kMaxSampleRate) {
        close();
        return false;
    }
    channels = ch;
    sampleRate = rate;
    {
        std::lock_guard<std::mutex> lock(pcmLock);
        // Four seconds in samples, not frames: 44100 Hz stereo gives 176400 * 2 = 352800. At the
        // upper limits of 384000 Hz and 8 channels it is 12288000 floats, about 49 MB.
        pcmRing.assign(static_cast<uint64_t>(sampleRate * 4.0) * channels, 0.0f);
        pcmReadIndex = pcmCount = 0;
    }
    cursor = 0;

    static const ma_data_source_vtable table = {&RadioStream::onRead, &RadioStream::onSeek,
                                                &RadioStream::onGetDataFormat, &RadioStream::onGetCursor,
                                                &RadioStream::onGetLength, nullptr, 0};
    ma_data_source_config config = ma_data_source_config_init();
    config.vtable = &table;
    // The callbacks receive only the data source pointer; owner leads them back to this object.
    pcmSource.owner = this;
    if (ma_data_source_init(&config, &pcmSource.base) != MA_SUCCESS) {
        close();
        return false;
    }
    pcmSourceReady = true;
    // Started last, because decodePump uses the decoder, channels and the ring size, which must
    // stay unchanged while it runs.
    decodeThread = std::thread(&RadioStream::decodePump, this);

    // A quarter of a second, for example 11025 * 2 = 22050 samples at 44100 Hz stereo. Missing it
    // is no failure: open still succeeds and onRead plays silence until PCM arrives.
    const uint64_t wanted = static_cast<uint64_t>(sampleRate * 0.25) * channels;
    const int64_t deadline = platform::monotonicMs() + kFirstPcmWaitMs;
    while (!stopFlag && platform::monotonicMs() < deadline) {
        {
            std::lock_guard<std::mutex> lock(pcmLock);
            if (pcmCount >= wanted) break;
        }
        platform::sleepMs(5);
    }
    return true;
}

ma_data_source* RadioStream::dataSource() { return pcmSourceReady ? &pcmSource.base : nullptr; }

// The empty lock blocks matter. A waiting thread may have tested stopFlag but not yet gone to
// sleep, and it holds its mutex in that gap. Passing through each mutex after setting the flag
// ensures that the thread either sees the flag or is asleep when the notification comes.
void RadioStream::stop() {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        stopFlag = true;
    }
    { std::lock_guard<std::mutex> lock(byteLock); }
    { std::lock_guard<std::mutex> lock(pcmLock); }
    dataReady.notify_all();
    spaceReady.notify_all();
    stateChanged.notify_all();
    pcmSpace.notify_all();
}

// The joins must come before the uninit calls, since decodePump may be inside the decoder until it
// ends. The AAC decoder also holds a callback into this object, so it goes here too.
void RadioStream::close() {
    stop();
    if (decodeThread.joinable()) decodeThread.join();
    if (networkThread.joinable()) networkThread.join();
    if (pcmSourceReady) ma_data_source_uninit(&pcmSource.base);
    pcmSourceReady = false;
    if (fileDecoderReady) ma_decoder_uninit(&fileDecoder);
    fileDecoderReady = false;
    aacDecoder.reset();
    // With channels at 0, onRead refuses to work.
    channels = sampleRate = 0;
    reconnecting = false;
    reconnectAttempt = 0;
    std::lock_guard<std::mutex> lock(pcmLock);
    pcmRing.clear();
    pcmRing.shrink_to_fit();
    pcmReadIndex = pcmCount = 0;
}

void RadioStream::wakeData() {
    { std::lock_guard<std::mutex> lock(byteLock); }
    dataReady.notify_all();
}

// Only the first connection may fail for good, which lets open report a bad address. Once it has
// succeeded, the end of any connection counts as an outage, even a clean one, and is followed by
// another try until a stop.
void RadioStream::networkLoop(std::string url, std::shared_ptr<net::PluginMedia> medium) {
    int32_t attempt = 0;
    while (!stopFlag) {
        const bool ok = runConnection(url, attempt == 0, medium.get());
        if (stopFlag || (attempt == 0 && !ok)) break;
        attempt += 1;
        // Attempts 1 to 4 wait 1, 2, 4 and 8 s, later ones 15 s. The cap also keeps the shift
        // small however long the station plays.
        const int32_t delay = attempt >= 5 ? 15000 : 1000 << (attempt - 1);
        reconnecting = true;
        reconnectAttempt = attempt;
        logLine("radio: vypadek spojeni, pokus %d o obnoveni za %d ms (%s)", attempt, delay,
                medium ? medium->label.c_str() : redactUrlForLog(url).c_str());
        std::unique_lock<std::mutex> lock(stateLock);
        // The wait answers true only when stopFlag is set, so a stop cuts the pause short.
        if (platform::waitUntilMs(stateChanged, lock, platform::monotonicMs() + delay, [this] { return stopFlag.load(); }))
            break;
    }
    reconnecting = false;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // No more bytes will come, so the other side must stop waiting. Readers still get the
        // bytes already buffered before they see 0.
        stopFlag = true;
    }
    wakeData();
    // open may be waiting for the first connection.
    stateChanged.notify_all();
}

// Answers as soon as any bytes are there, possibly fewer than length; 0 means the end, or during
// setup that time ran out. Positions count from the start of the stream: with bytesBase 100000 and
// bytesRead 104096, copying starts at index 4096.
uint64_t RadioStream::readBytes(void* destination, uint64_t length) {
    std::unique_lock<std::mutex> lock(byteLock);
    const auto haveData = [this] { return bytesRead < bytesWritten || stopFlag; };
    if (decoderStarting) {
        // Applies even when bytes are waiting, so a decoder that keeps reading without finding its
        // format still comes to an end.
        if (platform::monotonicMs() >= startDeadline) return 0;
        platform::waitUntilMs(dataReady, lock, startDeadline, haveData);
        if (bytesRead >= bytesWritten) return 0;
    } else {
        dataReady.wait(lock, haveData);
    }
    const uint64_t n = std::min(length, bytesWritten - bytesRead);
    if (n == 0) return 0;
    std::memcpy(destination, streamBytes.data() + (bytesRead - bytesBase), n);
    bytesRead += n;
    // Unlocking first spares the woken thread from running straight into a held mutex.
    lock.unlock();
    spaceReady.notify_all();
    return n;
}

// Moves only the read position. Backwards it reaches as far as bytesBase, the oldest byte still
// held; forwards it waits for the bytes to arrive. With bytesBase 8192, a target of 5000 is
// refused and 8192 is accepted.
ma_result RadioStream::seekBytes(int64_t offset, ma_seek_origin origin) {
    std::unique_lock<std::mutex> lock(byteLock);
    int64_t target = offset;
    if (origin == ma_seek_origin_current) {
        target = offset + static_cast<int64_t>(bytesRead);
    } else if (origin == ma_seek_origin_end) {
        // An endless stream has no end to count from.
        return MA_NOT_IMPLEMENTED;
    }
    if (target < 0 || static_cast<uint64_t>(target) < bytesBase) return MA_NOT_IMPLEMENTED;
    const uint64_t t = static_cast<uint64_t>(target);
    const auto reached = [&] { return bytesWritten >= t || stopFlag; };
    if (decoderStarting)
        platform::waitUntilMs(dataReady, lock, startDeadline, reached);
    else
        dataReady.wait(lock, reached);
    // The wait ended by the deadline or a stop; bytesRead stays as it was.
    if (bytesWritten < t) return MA_AT_END;
    bytesRead = t;
    lock.unlock();
    spaceReady.notify_all();
    return MA_SUCCESS;
}

// The lock is held through the whole scan, because w points into streamBytes, which may move when
// bytes are added. If the window does not fill by the deadline, what has arrived is examined,
// provided it is at least 64 bytes.
bool RadioStream::looksLikeAdts() {
    std::unique_lock<std::mutex> lock(byteLock);
    platform::waitUntilMs(dataReady, lock, startDeadline,
                          [this] { return bytesWritten - bytesRead >= kAdtsWindow || stopFlag; });
    const uint64_t unread = bytesWritten - bytesRead;
    if (unread < 64 || bytesRead < bytesBase) return false;
    const size_t window = static_cast<size_t>(std::min<uint64_t>(unread, kAdtsWindow));
    const uint8_t* w = streamBytes.data() + (bytesRead - bytesBase);
    const auto frameAt = [&](size_t at, size_t& end) {
        audio::AdtsHeader header;
        if (at + 7 > window || !audio::parseAdtsHeader(w + at, window - at, header) || header.frameLength <= 0)
            return false;
        end = at + static_cast<size_t>(header.frameLength);
        return end <= window;
    };
    // One header can appear by chance in other data, so three frames must follow each other
    // exactly and all fit in the window. With 400-byte frames from i = 10, the ends are 410, 810
    // and 1210.
    for (size_t i = 0; i + 7 <= window; ++i) {
        size_t second = 0, third = 0, last = 0;
        if (frameAt(i, second) && frameAt(second, third) && frameAt(third, last)) return true;
    }
    return false;
}

// The decoder becomes a member only after its open succeeded, so a refused stream leaves
// aacDecoder empty and activeDecoder answers null.
bool RadioStream::initAacDecoder() {
    auto decoder = std::make_unique<audio::AacStreamDecoder>();
    if (!decoder->open([this](void* destination, uint64_t count) { return readBytes(destination, count); }))
        return false;
    logLine("radio: hraje pres systemovy dekoder AAC (%u Hz, %u kanalu; jadro %u Hz, %u kanalu) - s nazvy skladeb",
            decoder->outputSampleRate(), decoder->outputChannels(), decoder->coreRate(), decoder->coreChannelCount());
    aacDecoder = std::move(decoder);
    return true;
}

ma_data_source* RadioStream::activeDecoder() {
    if (aacDecoder && aacDecoder->isOpen()) return aacDecoder->dataSource();
    if (fileDecoderReady) return &fileDecoder;
    return nullptr;
}

// A short read counts as success; only 0 bytes are reported as the end. bytesRead is the output
// parameter here, not the member of that name.
ma_result RadioStream::decoderRead(ma_decoder* decoder, void* out, size_t bytes, size_t* bytesRead) {
    auto* self = static_cast<RadioStream*>(decoder->pUserData);
    size_t n = 0;
    try {
        n = static_cast<size_t>(self->readBytes(out, bytes));
    } catch (...) {  // nothing may cross back into miniaudio
        n = 0;
    }
    if (bytesRead != nullptr) *bytesRead = n;
    return n == 0 ? MA_AT_END : MA_SUCCESS;
}

ma_result RadioStream::decoderSeek(ma_decoder* decoder, ma_int64 offset, ma_seek_origin origin) {
    try {
        return static_cast<RadioStream*>(decoder->pUserData)->seekBytes(offset, origin);
    } catch (...) {
        return MA_ERROR;
    }
}

void RadioStream::decodePump() {
    ma_data_source* source = activeDecoder();
    if (source == nullptr || channels == 0) return;
    uint64_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(pcmLock);
        capacity = pcmRing.size();
    }
    // Never ask for more than the ring can ever hold, or the wait for space
    // below would last until stop.
    const uint64_t chunk = std::min<uint64_t>(kPumpFrames, capacity / channels);
    if (chunk == 0) return;
    std::vector<float> buffer(chunk * channels);
    while (!stopFlag) {
        ma_uint64 frames = 0;
        // Done without pcmLock, because it can block on the network while onRead must still get at
        // the ring.
        ma_data_source_read_pcm_frames(source, buffer.data(), chunk, &frames);
        if (frames == 0) {
            // Nothing came, whatever the result: idle for a moment so that a
            // decoder answering 0 frames with success cannot make this spin.
            std::unique_lock<std::mutex> lock(stateLock);
            platform::waitUntilMs(stateChanged, lock, platform::monotonicMs() + kIdleWaitMs,
                                  [this] { return stopFlag.load(); });
            continue;
        }
        const uint64_t samples = frames * channels;
        std::unique_lock<std::mutex> lock(pcmLock);
        // A full ring holds the decoder back to the speed of playback.
        pcmSpace.wait(lock, [&] { return capacity - pcmCount >= samples || stopFlag; });
        if (stopFlag) break;
        // The write position follows from the read position and the fill: with capacity 8, read
        // index 6 and count 3 it is 9 % 8 = 1.
        uint64_t at = (pcmReadIndex + pcmCount) % capacity;
        for (uint64_t i = 0; i < samples; ++i) {
            pcmRing[at] = buffer[i];
            if (++at == capacity) at = 0;
        }
        pcmCount += samples;
    }
}

// Answers the full frameCount until the stream has stopped and the ring is empty. If 960 samples
// are wanted and 300 are there, 300 are copied and 660 zeros follow, so a slow network is heard as
// silence and not taken for the end.
ma_result RadioStream::onRead(ma_data_source* source, void* out, ma_uint64 frameCount, ma_uint64* framesRead) {
    if (framesRead != nullptr) *framesRead = 0;
    RadioStream* self = reinterpret_cast<PcmSource*>(source)->owner;
    if (self->channels == 0) return MA_INVALID_OPERATION;
    const uint64_t want = frameCount * self->channels;
    auto* dst = static_cast<float*>(out);
    uint64_t take = 0;
    try {  // nothing may cross back into miniaudio
        std::lock_guard<std::mutex> lock(self->pcmLock);
        const uint64_t capacity = self->pcmRing.size();
        // Both values are multiples of the channel count, so take never splits a frame.
        take = std::min(self->pcmCount, want);
        for (uint64_t i = 0; i < take; ++i) {
            if (dst != nullptr) dst[i] = self->pcmRing[self->pcmReadIndex];
            if (++self->pcmReadIndex == capacity) self->pcmReadIndex = 0;
        }
        self->pcmCount -= take;
    } catch (...) {
        return MA_ERROR;
    }
    self->pcmSpace.notify_all();
    if (self->stopFlag && take == 0) return MA_AT_END;
    if (dst != nullptr) std::fill(dst + take, dst + want, 0.0f);
    // Padded silence counts too, so the cursor shows time played and not the position in the
    // station's audio.
    self->cursor += frameCount;
    if (framesRead != nullptr) *framesRead = frameCount;
    return MA_SUCCESS;
}

ma_result RadioStream::onSeek(ma_data_source* source, ma_uint64 frame) {
    return frame == reinterpret_cast<PcmSource*>(source)->owner->cursor ? MA_SUCCESS : MA_NOT_IMPLEMENTED;
}

ma_result RadioStream::onGetDataFormat(ma_data_source* source, ma_format* format, ma_uint32* channelCount,
                                       ma_uint32* rate, ma_channel* channelMap, size_t channelMapCap) {
    const RadioStream* self = reinterpret_cast<PcmSource*>(source)->owner;
    return floatPcmFormat(self->channels, self->sampleRate, format, channelCount, rate, channelMap, channelMapCap);
}

ma_result RadioStream::onGetCursor(ma_data_source* source, ma_uint64* position) {
    return pcmCursor(reinterpret_cast<PcmSource*>(source)->owner->cursor, position);
}

ma_result RadioStream::onGetLength(ma_data_source*, ma_uint64* length) {
    if (length != nullptr) *length = 0;
    return MA_SUCCESS;
}

// Each output may be null and is then skipped; open, for one, passes no channel map.
ma_result floatPcmFormat(uint32_t channels, uint32_t sampleRate, ma_format* format, ma_uint32* channelCount,
                         ma_uint32* rate, ma_channel* channelMap, size_t channelMapCap) {
    if (format != nullptr) *format = ma_format_f32;
    if (channelCount != nullptr) *channelCount = channels;
    if (rate != nullptr) *rate = sampleRate;
    if (channelMap != nullptr)
        ma_channel_map_init_standard(ma_standard_channel_map_default, channelMap, channelMapCap, channels);
    return MA_SUCCESS;
}

ma_result pcmCursor(uint64_t cursor, ma_uint64* position) {
    if (position == nullptr) return MA_INVALID_ARGS;
    *position = cursor;
    return MA_SUCCESS;
}
