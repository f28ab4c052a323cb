#pragma once
// The one shape every container reader has towards miniaudio.
//
// A reader derives from containers::DataSource and implements two members,
// which the shared callback table calls with the reader's mutex held:
//
//     ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
//     ma_result seekToFrame(uint64_t frame);
//
// readFrames writes up to frameCount interleaved 32-bit float frames of
// channels() channels and sets framesRead; with none delivered it answers
// kAtEnd at the end of the track or kBusy while the byte source still expects
// data. seekToFrame moves to the absolute frame and answers kSuccess (kError
// when the underlying file could not be positioned). Both keep the cursor
// (setCursor) equal to the frame the next read delivers.
//
// At the end of a successful open the reader calls publish(*this) with its
// format set (setFormat) and its length (setLength, or setLengthUnknown when it
// cannot tell); from then on dataSource() is a miniaudio data source:
//
//     class MyReader : public containers::DataSource {
//     public:
//         bool open(const std::u16string& path) {
//             ...parse, start the decoder...
//             setFormat(channels, rate);
//             setLength(frames);
//             return publish(*this);
//         }
//         ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
//         ma_result seekToFrame(uint64_t frame);
//     };
//
// A reader whose read must never block behind a seek (it only tries the lock
// and answers kBusy with 0 frames while a seek holds it) declares
//     static constexpr bool kTryLockRead = true;
//
// What the shared table does, so no reader repeats it:
// - read: 0 frames asked is success; not open: 0 frames, kInvalidOperation;
//   frames delivered: kSuccess whatever the reader answered;
// - seek: not open: kInvalidOperation;
// - data format: always ma_format_f32 with the reader's channels and rate; a
//   channel-map buffer with a capacity above 0 is filled with miniaudio's
//   default standard map; every out pointer may be null;
// - cursor and length: from the fields the reader set, without the mutex (they
//   are atomics); an unknown length answers kNotImplemented;
// - no looping, no flags;
// - every callback catches every exception (out of memory: kOutOfMemory, any
//   other: kError), so nothing unwinds through miniaudio's C code.
//
// Code of the reader that runs outside the callbacks (its own close, a seek
// from its owner) takes mutex() itself. The reader's destructor (or close) may
// call unpublish() first; after it every callback answers "not open".
#include <miniaudio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>

namespace containers {

// The result codes of the media stack (miniaudio's).
inline constexpr ma_result kSuccess = MA_SUCCESS;                    // 0
inline constexpr ma_result kError = MA_ERROR;                        // -1: a seek in the file failed
inline constexpr ma_result kInvalidArgs = MA_INVALID_ARGS;           // -2: null arguments
inline constexpr ma_result kInvalidOperation = MA_INVALID_OPERATION;  // -3: not open
inline constexpr ma_result kOutOfMemory = MA_OUT_OF_MEMORY;          // -4
inline constexpr ma_result kDoesNotExist = MA_DOES_NOT_EXIST;        // -7
inline constexpr ma_result kInvalidFile = MA_INVALID_FILE;           // -10: refused input
inline constexpr ma_result kAtEnd = MA_AT_END;                       // -17: nothing delivered, the track ended
inline constexpr ma_result kBusy = MA_BUSY;                          // -19: nothing for now
inline constexpr ma_result kNotImplemented = MA_NOT_IMPLEMENTED;     // -29: length unknown
inline constexpr ma_result kNoBackend = MA_NO_BACKEND;               // -203: not this backend's input

class DataSource {
public:
    DataSource() = default;
    ~DataSource();
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    // miniaudio's base comes first, so a pointer to it is a pointer to a
    // miniaudio data source.
    ma_data_source_base base{};

    // What miniaudio reads once the reader is published.
    ma_data_source* dataSource() { return reinterpret_cast<ma_data_source*>(&base); }
    // The reader behind a data source that dataSource() gave out.
    static DataSource* fromDataSource(ma_data_source* source) {
        return reinterpret_cast<DataSource*>(source);
    }

    bool published() const { return published_.load(std::memory_order_acquire); }
    uint32_t channels() const { return channels_.load(std::memory_order_relaxed); }
    uint32_t sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
    uint64_t cursor() const { return cursor_.load(std::memory_order_relaxed); }
    // The length in frames, or -1 when the reader cannot tell it.
    int64_t lengthFrames() const { return length_.load(std::memory_order_relaxed); }

protected:
    // The one mutex of the reader: read and seek run under it.
    std::mutex& mutex() { return mutex_; }

    void setFormat(uint32_t channels, uint32_t sampleRate) {
        channels_.store(channels, std::memory_order_relaxed);
        sampleRate_.store(sampleRate, std::memory_order_relaxed);
    }
    void setCursor(uint64_t frame) { cursor_.store(frame, std::memory_order_relaxed); }
    void setLength(uint64_t frames) { length_.store(static_cast<int64_t>(frames), std::memory_order_relaxed); }
    void setLengthUnknown() { length_.store(-1, std::memory_order_relaxed); }
    // For readers whose length 0 means "cannot tell": unknown for 0.
    void setLengthOrUnknown(uint64_t frames) {
        if (frames > 0) {
            setLength(frames);
        } else {
            setLengthUnknown();
        }
    }

    // Connects the reader to its callback table (ma_data_source_init); true on success.
    template <class Reader>
    static bool publish(Reader& reader);
    // After this every callback answers "not open"; safe when never published.
    void unpublish();

private:
    template <class Reader>
    friend struct DataSourceCallbacks;
    bool publishWith(const ma_data_source_vtable* vtable);

    std::mutex mutex_;
    std::atomic<bool> published_{false};
    std::atomic<uint32_t> channels_{0};
    std::atomic<uint32_t> sampleRate_{0};
    std::atomic<uint64_t> cursor_{0};
    std::atomic<int64_t> length_{-1};
};

// The result code of an exception caught at the C boundary.
ma_result resultOfCurrentException() noexcept;
// The shared format answer (see the header comment).
ma_result answerDataFormat(const DataSource& source, ma_format* format, ma_uint32* channels, ma_uint32* sampleRate,
                           ma_channel* channelMap, size_t channelMapCap) noexcept;

template <class Reader>
struct DataSourceCallbacks {
    static_assert(std::is_base_of_v<DataSource, Reader>, "a reader derives from containers::DataSource");

    static Reader& of(ma_data_source* source) { return static_cast<Reader&>(*DataSource::fromDataSource(source)); }

    static constexpr bool tryLockRead() {
        if constexpr (requires { Reader::kTryLockRead; }) return Reader::kTryLockRead;
        return false;
    }

    static ma_result read(ma_data_source* source, void* out, ma_uint64 frameCount, ma_uint64* framesRead) {
        if (framesRead != nullptr) *framesRead = 0;
        if (source == nullptr) return kInvalidArgs;
        if (frameCount == 0) return kSuccess;
        if (out == nullptr) return kInvalidArgs;
        try {
            Reader& reader = of(source);
            std::unique_lock<std::mutex> lock(reader.mutex_, std::defer_lock);
            if constexpr (tryLockRead()) {
                if (!lock.try_lock()) return kBusy;
            } else {
                lock.lock();
            }
            if (!reader.published()) return kInvalidOperation;
            uint64_t got = 0;
            const ma_result result = reader.readFrames(static_cast<float*>(out), frameCount, got);
            if (got > frameCount) got = frameCount;
            if (framesRead != nullptr) *framesRead = got;
            if (got > 0) return kSuccess;
            return result == kSuccess ? kAtEnd : result;
        } catch (...) {
            return resultOfCurrentException();
        }
    }

    static ma_result seek(ma_data_source* source, ma_uint64 frame) {
        if (source == nullptr) return kInvalidArgs;
        try {
            Reader& reader = of(source);
            std::lock_guard<std::mutex> lock(reader.mutex_);
            if (!reader.published()) return kInvalidOperation;
            return reader.seekToFrame(frame);
        } catch (...) {
            return resultOfCurrentException();
        }
    }

    static ma_result format(ma_data_source* source, ma_format* format, ma_uint32* channels, ma_uint32* rate,
                            ma_channel* map, size_t cap) {
        if (source == nullptr) return kInvalidArgs;
        return answerDataFormat(*DataSource::fromDataSource(source), format, channels, rate, map, cap);
    }

    static ma_result cursor(ma_data_source* source, ma_uint64* frame) {
        if (frame != nullptr) *frame = 0;
        if (source == nullptr || frame == nullptr) return kInvalidArgs;
        *frame = DataSource::fromDataSource(source)->cursor();
        return kSuccess;
    }

    static ma_result length(ma_data_source* source, ma_uint64* frames) {
        if (frames != nullptr) *frames = 0;
        if (source == nullptr || frames == nullptr) return kInvalidArgs;
        const int64_t n = DataSource::fromDataSource(source)->lengthFrames();
        if (n < 0) return kNotImplemented;
        *frames = static_cast<ma_uint64>(n);
        return kSuccess;
    }

    // Built once per reader type: read, seek, data format, cursor, length, no
    // looping, no flags.
    static const ma_data_source_vtable* table() {
        static const ma_data_source_vtable vtable = {read, seek, format, cursor, length, nullptr, 0};
        return &vtable;
    }
};

template <class Reader>
bool DataSource::publish(Reader& reader) {
    return static_cast<DataSource&>(reader).publishWith(DataSourceCallbacks<Reader>::table());
}

}  // namespace containers
