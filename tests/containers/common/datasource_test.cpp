/*
 * Drives a DataSource through miniaudio's ma_data_source calls and checks the result codes, frame
 * counts and cursor that come back. The reader under test computes its samples from frame and
 * channel, so a value shows where it was read. Opening sets format and length and then publishes
 * the object; from there reads and seeks arrive at readFrames and seekToFrame, which share the
 * base's cursor. After close the same calls must be refused.
 */
#include "containers/common/datasource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A reader of `total` frames whose samples are frame index + channel / 10.
class RampReader : public containers::DataSource {
public:
    // A negative total means a length that is not known; 0 is a known length, that of an empty
    // stream.
    bool open(uint32_t channels, uint32_t rate, int64_t total) {
        total_ = total;
        setFormat(channels, rate);
        if (total < 0) {
            setLengthUnknown();
        } else {
            setLength(static_cast<uint64_t>(total));
        }
        return publish(*this);
    }
    void close() { unpublish(); }

    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
        if (throwOnRead) throw std::runtime_error("boom");
        if (throwBadAlloc) throw std::bad_alloc();
        // With an unknown length the end is put at the largest value, so a read always gets all it
        // asks for.
        const uint64_t end = total_ < 0 ? UINT64_MAX : static_cast<uint64_t>(total_);
        const uint64_t from = cursor();
        // Checking from >= end first keeps end - from from wrapping round. At cursor 8 of 10, a
        // request for 4 gives min(4, 2) = 2.
        const uint64_t n = from >= end ? 0 : std::min(frameCount, end - from);
        for (uint64_t f = 0; f < n; ++f)
            for (uint32_t c = 0; c < channels(); ++c)
                out[f * channels() + c] = static_cast<float>(from + f) + static_cast<float>(c) / 10.0f;
        framesRead = n;
        setCursor(from + n);
        // A short read is still a success. A request for 0 frames would also answer the end here,
        // so the success that ReadSeekAndEnd expects for it has to come from the base's callback.
        return n == 0 ? (busyAtEnd ? containers::kBusy : containers::kAtEnd) : containers::kSuccess;
    }
    ma_result seekToFrame(uint64_t frame) {
        // A seek to exactly total_ is allowed and leaves the cursor at the end; one frame further
        // is an error.
        if (total_ >= 0 && frame > static_cast<uint64_t>(total_)) return containers::kError;
        setCursor(frame);
        return containers::kSuccess;
    }
    // Holds the mutex as a seek from another thread would.
    std::unique_lock<std::mutex> holdLock() { return std::unique_lock<std::mutex>(mutex()); }

    bool throwOnRead = false;
    bool throwBadAlloc = false;
    bool busyAtEnd = false;

private:
    int64_t total_ = 0;
};

// The same, but its read only tries the lock.
class TryLockReader : public RampReader {
public:
    static constexpr bool kTryLockRead = true;
    bool openTry(uint32_t channels, uint32_t rate, int64_t total) {
        if (!RampReader::open(channels, rate, total)) return false;
        // Publishes again, now with the static type TryLockReader. Inside RampReader::open, *this
        // is a RampReader, from which this class's kTryLockRead cannot be seen.
        return publish(*this);
    }
};

// The buffer has room for two channels, so the reader must not have more. The ramp has no negative
// samples, so a -1 left in it marks a place that was not written.
ma_result readFrames(ma_data_source* ds, std::vector<float>& out, uint64_t frames, ma_uint64& got) {
    out.assign(frames * 2, -1.0f);
    return ma_data_source_read_pcm_frames(ds, out.data(), frames, &got);
}

TEST(DataSourceContract, FormatCursorLengthAndMap) {
    RampReader r;
    ASSERT_TRUE(r.open(2, 48000, 100));
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    ma_channel map[8];
    // 99 is a filler that shows whether the call wrote to the map.
    std::fill(std::begin(map), std::end(map), static_cast<ma_channel>(99));
    ASSERT_EQ(ma_data_source_get_data_format(r.dataSource(), &format, &channels, &rate, map, 8), MA_SUCCESS);
    EXPECT_EQ(format, ma_format_f32);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(map[0], MA_CHANNEL_FRONT_LEFT);
    EXPECT_EQ(map[1], MA_CHANNEL_FRONT_RIGHT);

    // A null map, or a capacity of 0, leaves the map alone but still answers.
    std::fill(std::begin(map), std::end(map), static_cast<ma_channel>(99));
    ma_uint32 c2 = 0;
    EXPECT_EQ(ma_data_source_get_data_format(r.dataSource(), nullptr, &c2, nullptr, map, 0), MA_SUCCESS);
    EXPECT_EQ(c2, 2u);
    EXPECT_EQ(map[0], 99);
    EXPECT_EQ(ma_data_source_get_data_format(r.dataSource(), nullptr, nullptr, nullptr, nullptr, 4), MA_SUCCESS);

    ma_uint64 length = 0, cursor = 7;
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(r.dataSource(), &length), MA_SUCCESS);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(ma_data_source_get_cursor_in_pcm_frames(r.dataSource(), &cursor), MA_SUCCESS);
    EXPECT_EQ(cursor, 0u);
}

TEST(DataSourceContract, ReadSeekAndEnd) {
    RampReader r;
    ASSERT_TRUE(r.open(2, 8000, 10));
    std::vector<float> pcm;
    ma_uint64 got = 0;
    // A read of 0 frames is no error (asked of the callback itself: miniaudio's
    // own wrapper refuses such a request before it).
    float none[2];
    EXPECT_EQ(r.base.vtable->onRead(r.dataSource(), none, 0, &got), MA_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(readFrames(r.dataSource(), pcm, 4, got), MA_SUCCESS);
    ASSERT_EQ(got, 4u);
    // Sample 6 is frame 3, channel 0 (3 * 2 + 0), hence 3.0; sample 7 is channel 1 of the same
    // frame, hence 3.1.
    EXPECT_FLOAT_EQ(pcm[6], 3.0f);
    EXPECT_FLOAT_EQ(pcm[7], 3.1f);
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(r.dataSource(), 8), MA_SUCCESS);
    ma_uint64 cursor = 0;
    ma_data_source_get_cursor_in_pcm_frames(r.dataSource(), &cursor);
    EXPECT_EQ(cursor, 8u);
    // A short final read still succeeds; then the end answers -17 with nothing.
    EXPECT_EQ(readFrames(r.dataSource(), pcm, 4, got), MA_SUCCESS);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(readFrames(r.dataSource(), pcm, 4, got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(r.dataSource(), 11), MA_ERROR);
}

TEST(DataSourceContract, UnknownLengthBusyAndNotOpen) {
    RampReader r;
    ASSERT_TRUE(r.open(1, 8000, -1));
    ma_uint64 length = 5;
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(r.dataSource(), &length), MA_NOT_IMPLEMENTED);

    RampReader ended;
    ended.busyAtEnd = true;
    // With a total of 0 the first read is already at the end, and busyAtEnd turns that answer into
    // busy. The 9 in got must still be replaced by 0.
    ASSERT_TRUE(ended.open(2, 8000, 0));
    std::vector<float> pcm;
    ma_uint64 got = 9;
    EXPECT_EQ(readFrames(ended.dataSource(), pcm, 4, got), MA_BUSY);
    EXPECT_EQ(got, 0u);

    ended.close();
    EXPECT_EQ(readFrames(ended.dataSource(), pcm, 4, got), MA_INVALID_OPERATION);
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(ended.dataSource(), 0), MA_INVALID_OPERATION);
}

// No exception leaves a callback: the read answers an error code instead.
TEST(DataSourceContract, ExceptionsBecomeResultCodes) {
    RampReader r;
    ASSERT_TRUE(r.open(2, 8000, 10));
    std::vector<float> pcm;
    ma_uint64 got = 0;
    r.throwOnRead = true;
    EXPECT_EQ(readFrames(r.dataSource(), pcm, 4, got), MA_ERROR);
    // readFrames tests throwOnRead first, so it has to be cleared before the other exception can
    // be reached.
    r.throwOnRead = false;
    r.throwBadAlloc = true;
    EXPECT_EQ(readFrames(r.dataSource(), pcm, 4, got), MA_OUT_OF_MEMORY);
    EXPECT_EQ(got, 0u);
}

// A reader that only tries the lock answers busy while a seek holds it; the
// others wait for it.
TEST(DataSourceContract, TryLockReadAnswersBusy) {
    TryLockReader t;
    ASSERT_TRUE(t.openTry(2, 8000, 10));
    std::vector<float> pcm;
    ma_uint64 got = 5;
    {
        // The lock lasts until the end of this block, so the read after it finds the mutex free.
        auto lock = t.holdLock();
        EXPECT_EQ(readFrames(t.dataSource(), pcm, 4, got), MA_BUSY);
        EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(readFrames(t.dataSource(), pcm, 4, got), MA_SUCCESS);

    RampReader r;
    ASSERT_TRUE(r.open(2, 8000, 10));
    std::atomic<bool> done{false};
    auto lock = r.holdLock();
    // This read has to run on a second thread, since it blocks for as long as the test holds the
    // lock.
    std::thread reader([&] {
        std::vector<float> buf;
        ma_uint64 n = 0;
        readFrames(r.dataSource(), buf, 4, n);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This is an EXPECT so that a failure still goes on to the join; destroying a joinable thread
    // would end the process. The unlock must come before the join, or both threads would wait for
    // each other.
    EXPECT_FALSE(done.load());
    lock.unlock();
    reader.join();
    EXPECT_TRUE(done.load());
}

}  // namespace
