// The Media Foundation backend's guarded open: the gate's answers, an open in
// time handed over, an open that hangs given up after the limit on the fake
// clock with its file on the hang list, later opens of the unchanged file
// skipped at once, the abandoned thread cleaning up after itself (also while
// the process exits), and a changed file tried again.
#include "pipeline/sourcereader/mfopen.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "core/text.h"
#include "logcapture.h"
#include "mediainfo/switches.h"
#include "mftesting.h"
#include "platform/clock.h"
#include "platform/sourcereader.h"
#include "readpcm.h"

namespace {

using mftest::BackendSource;

bool onHangList(const std::string& path) {
    MfHangList& list = mfHangList();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.entries.count(utf8ToWide(path)) != 0;
}

// Real time, for a thread of the backend to reach a point (never a time-out under test).
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 20000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Moves the fake clock in steps until the backend call has answered; the time
// it took there. (The call reads the clock once it has started its thread, so
// the steps begin only then and the answer comes at the first step that
// reaches the limit.)
int64_t advanceUntilAnswered(platform::FakeClock& clock, std::future<ma_result>& call) {
    int64_t moved = 0;
    while (call.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready && moved < 60000) {
        clock.advance(500);
        moved += 500;
    }
    return moved;
}

// One backend call on another thread, so the test can move the fake clock.
std::future<ma_result> openLater(const std::string& path) {
    return std::async(std::launch::async, [path] {
        ma_data_source* source = nullptr;
        const ma_result r = MfBackend.onInitFile(nullptr, path.c_str(), nullptr, nullptr, &source);
        if (source != nullptr) MfBackend.onUninit(nullptr, source, nullptr);
        return r;
    });
}

TEST(MfOpen, TheGateAnswersBeforeAnyOpen) {
    ma_data_source* source = nullptr;
    EXPECT_EQ(MfBackend.onInitFile(nullptr, nullptr, nullptr, nullptr, &source), MA_INVALID_ARGS);
    EXPECT_EQ(MfBackend.onInitFile(nullptr, mftest::wma().c_str(), nullptr, nullptr, nullptr), MA_INVALID_ARGS);
    platform::SourceReaderOpenHold hold;  // no open may start
    EXPECT_EQ(BackendSource("http://127.0.0.1:9/film.mp4").result(), MA_INVALID_FILE);
    EXPECT_EQ(BackendSource("https://example.invalid/a.wma?x=1").result(), MA_INVALID_FILE);
    EXPECT_EQ(BackendSource("/tmp/no-such-file.flac").result(), MA_NO_BACKEND);
    EXPECT_EQ(BackendSource(mftest::wav()).result(), MA_NO_BACKEND);  // a WAV file by its content
    setMediaFoundationDisabled(true);
    EXPECT_EQ(BackendSource(mftest::wma()).result(), MA_NO_BACKEND);
    setMediaFoundationDisabled(false);
    EXPECT_EQ(hold.arrived(), 0);
}

TEST(MfOpen, AnOpenInTimeIsADirectOpen) {
    {
        BackendSource source(mftest::wma());
        ASSERT_EQ(source.result(), MA_SUCCESS);
        EXPECT_GT(testutil::readPcm(source.reader(), 10000).size(), 0u);
    }
    // A file that does not open: -203, and nothing is remembered.
    testutil::TempDir dir("mfopen");
    const std::string bad = dir.file("noise.m4a");
    testutil::writeFile(bad, std::string(10000, '\x33'));
    EXPECT_EQ(BackendSource(bad).result(), MA_NO_BACKEND);
    EXPECT_FALSE(onHangList(bad));
}

TEST(MfOpen, AHangingOpenIsGivenUpAndItsFileSkippedUntilTheThreadEnds) {
    const std::string path = mftest::writeBeside(mftest::aacM4a(), "mf-hang.m4a", testutil::readFile(mftest::aacM4a()));
    testutil::LogCapture log;
    platform::FakeClock clock(1000000, false);
    auto hold = std::make_unique<platform::SourceReaderOpenHold>();

    std::future<ma_result> first = openLater(path);
    ASSERT_TRUE(eventually([&] { return hold->waiting() == 1; }));
    // Real time does not end the wait; 15000 ms of the clock do.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    const int64_t waited = advanceUntilAnswered(clock, first);
    EXPECT_GE(waited, 15000);
    EXPECT_LT(waited, 60000);
    EXPECT_EQ(first.get(), MA_NO_BACKEND);
    EXPECT_EQ(log.count("MF: otevirani trva pres 15000 ms - vzdavam to a nechavam vlakno viset (" + path + ")"), 1u)
        << log.text();
    EXPECT_TRUE(onHangList(path));

    // While the thread hangs, the unchanged file is skipped at once: no thread, no wait.
    EXPECT_EQ(BackendSource(path).result(), MA_NO_BACKEND);
    EXPECT_EQ(log.count("MF: na tomhle souboru uz jednou viselo - preskakuji (" + path + ")"), 1u) << log.text();
    EXPECT_EQ(hold->arrived(), 1);

    // The thread ends: it destroys its reader and takes the file off the list.
    hold.reset();
    ASSERT_TRUE(eventually([&] { return !onHangList(path); }));
    BackendSource again(path);
    EXPECT_EQ(again.result(), MA_SUCCESS);
    EXPECT_EQ(log.count("MF: otevirani trva pres"), 1u);
}

TEST(MfOpen, AFileThatChangedSinceItHungIsTriedAgain) {
    const std::string path = mftest::writeBeside(mftest::aacM4a(), "mf-hang-changed.m4a",
                                                 testutil::readFile(mftest::aacM4a()));
    testutil::LogCapture log;
    platform::FakeClock clock(1000000, false);
    platform::SourceReaderOpenHold hold;
    std::future<ma_result> first = openLater(path);
    ASSERT_TRUE(eventually([&] { return hold.waiting() == 1; }));
    EXPECT_GE(advanceUntilAnswered(clock, first), 15000);
    EXPECT_EQ(first.get(), MA_NO_BACKEND);

    // A new last-write time: the entry goes and a new open starts (and hangs too).
    const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::future<ma_result> second = openLater(path);
    ASSERT_TRUE(eventually([&] { return hold.arrived() == 2; }));
    EXPECT_GE(advanceUntilAnswered(clock, second), 15000);
    EXPECT_EQ(second.get(), MA_NO_BACKEND);
    EXPECT_EQ(log.count("uz jednou viselo"), 0u) << log.text();
    EXPECT_EQ(log.count("MF: otevirani trva pres 15000 ms"), 2u);
    hold.release();
    EXPECT_TRUE(eventually([&] { return !onHangList(path); }));
}

TEST(MfOpen, WaitingForAJobEndsWhenItIsDoneOrTheTimeHasPassed) {
    platform::FakeClock clock(1000000, false);
    audio::MfOpenJob job;
    std::unique_lock<std::mutex> lock(job.mutex);
    EXPECT_FALSE(waitForMfOpenJob(job.cv, lock, 0, job));
    EXPECT_FALSE(waitForMfOpenJob(job.cv, lock, -5, job));
    job.done = true;
    EXPECT_TRUE(waitForMfOpenJob(job.cv, lock, 0, job));
    EXPECT_TRUE(waitForMfOpenJob(job.cv, lock, std::numeric_limits<int64_t>::max(), job));
}

// Releases the test hold while the process exits, after the objects made
// later than it were destroyed, and gives the open thread time to finish.
struct ReleaseAtExit {
    platform::SourceReaderOpenHold* hold = nullptr;
    ~ReleaseAtExit() {
        if (hold == nullptr) return;
        hold->release();
        eventually([this] { return hold->waiting() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

// A process that exits while an abandoned open is still hanging: the thread
// finishes during the exit, cleans up after itself without meeting destroyed
// state, and the process exits as it meant to.
TEST(MfOpenDeathTest, TheProcessExitsCleanlyWhileAnAbandonedOpenFinishes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = mftest::aacM4a();
    EXPECT_EXIT(
        {
            // Made before anything the open touches, so destroyed after all of it.
            static ReleaseAtExit releaser;
            // std::exit leaves this frame alone: the hold and the clock outlive the exit.
            platform::FakeClock clock(1000000, false);
            platform::SourceReaderOpenHold hold;
            std::future<ma_result> first = openLater(path);
            if (!eventually([&] { return hold.waiting() == 1; })) std::_Exit(2);
            advanceUntilAnswered(clock, first);
            if (first.get() != MA_NO_BACKEND) std::_Exit(3);
            releaser.hold = &hold;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
