#include "platform/pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/job.h"
#include "testutil.h"

namespace {

using platform::UniqueFd;
using platform::WaitFor;
using platform::WaitItem;

// Far longer than any of these waits may take: a wait that ends is one that saw
// its event.
constexpr int64_t kLongMs = 60000;

size_t waiting(int fd) {
    size_t count = 0;
    EXPECT_EQ(platform::bytesWaiting(fd, count), platform::PeekStatus::Ok);
    return count;
}

void writeLater(int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(fd, "x", 1), 1);
}

TEST(WaitForAny, EndsWhenBytesArriveAndIgnoresAReadEndThatHungUp) {
    UniqueFd quietRead, quietWrite, liveRead, liveWrite;
    ASSERT_TRUE(platform::makePipe(quietRead, quietWrite) && platform::makePipe(liveRead, liveWrite));
    quietWrite = UniqueFd();  // hung up, nothing to read: ready forever, so it must not end the wait
    std::thread writer(writeLater, liveWrite.get());
    const WaitItem items[] = {{quietRead.get(), WaitFor::Input}, {liveRead.get(), WaitFor::Input}};
    platform::waitForAny(items, kLongMs);
    writer.join();
    EXPECT_EQ(waiting(liveRead.get()), 1u);

    // Bytes already waiting end the wait at once; so does a list with nothing
    // left to wait on.
    platform::waitForAny(items, kLongMs);
    const WaitItem quietOnly[] = {{quietRead.get(), WaitFor::Input}, {-1, WaitFor::Exit}};
    platform::waitForAny(quietOnly, kLongMs);
    platform::waitForAny({}, kLongMs);
}

TEST(WaitForAny, EndsWhenAFullPipeTakesMoreOrItsReaderIsGone) {
    UniqueFd readEnd, writeEnd;
    ASSERT_TRUE(platform::makePipe(readEnd, writeEnd) && platform::setNonBlocking(writeEnd.get()));
    const std::string block(4096, 'y');
    while (platform::writeSome(writeEnd.get(), block.data(), block.size()).status == platform::WriteStatus::Written) {
    }
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char buffer[65536];
        ASSERT_GT(platform::readSome(readEnd.get(), buffer, sizeof buffer), 0);
    });
    const WaitItem out{writeEnd.get(), WaitFor::Output};
    platform::waitForAny({&out, 1}, kLongMs);
    reader.join();
    EXPECT_EQ(platform::writeSome(writeEnd.get(), "z", 1).status, platform::WriteStatus::Written);

    readEnd = UniqueFd();
    platform::waitForAny({&out, 1}, kLongMs);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // the failed write is a result, not a signal
    EXPECT_EQ(platform::writeSome(writeEnd.get(), "z", 1).status, platform::WriteStatus::Failed);
    std::signal(SIGPIPE, previous);
}

TEST(WaitForAny, EndsWhenTheProcessEnds) {
    testutil::TempDir dir("waitexit");
    std::unique_ptr<platform::Job> job = platform::Job::create(platform::JobLimits{});
    ASSERT_TRUE(job);
    UniqueFd sh(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
    UniqueFd in, inWrite;
    ASSERT_TRUE(platform::makePipe(in, inWrite));
    platform::SpawnRequest request;
    request.programFd = sh.get();
    request.programPath = "/bin/sh";
    request.arguments = {"-c", "sleep 0.05"};
    request.environment = {"PATH=/usr/bin:/bin"};
    request.workDir = dir.path();
    request.stdinFd = request.stdoutFd = request.stderrFd = in.get();
    int error = 0;
    std::unique_ptr<platform::ChildProcess> child = job->spawn(request, error);
    ASSERT_TRUE(child) << error;
    ASSERT_GE(child->exitDescriptor(), 0);
    const WaitItem exit{child->exitDescriptor(), WaitFor::Exit};
    platform::waitForAny({&exit, 1}, kLongMs);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->exitDescriptor(), -1);  // reaped: nothing left to wait on
}

TEST(WaitForAny, RunsOnTheFakeClock) {
    UniqueFd readEnd, writeEnd;
    ASSERT_TRUE(platform::makePipe(readEnd, writeEnd));
    const WaitItem in{readEnd.get(), WaitFor::Input};
    {
        // Auto-advance: an idle wait moves fake time by its length and no more.
        platform::FakeClock clock;
        const int64_t start = clock.now();
        platform::waitForAny({&in, 1}, 5);
        EXPECT_EQ(clock.now(), start + 5);
        ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
        platform::waitForAny({&in, 1}, kLongMs);
        EXPECT_EQ(clock.now(), start + 5);
    }
    {
        // Without auto-advance an idle wait lasts until fake time has moved past it.
        char byte;
        ASSERT_EQ(platform::readSome(readEnd.get(), &byte, 1), 1);
        platform::FakeClock clock(1000, false);
        std::thread ticker([&] {
            while (clock.now() < 1000 + kLongMs) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                clock.advance(1000);
            }
        });
        platform::waitForAny({&in, 1}, kLongMs);
        EXPECT_GE(clock.now(), 1000 + kLongMs);
        ticker.join();
    }
}

}  // namespace
