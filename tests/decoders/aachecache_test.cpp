/*
 * Exercises a process-wide cache with a single entry that keeps decoded PCM or a failure text for
 * one file and track. Code reaches the entry through a handle, which holds it from construction to
 * destruction; a second handle on the same file waits. That is why the tests put handles in blocks
 * of their own: two live ones in a single thread would hang. The entry outlives its handles, so
 * what one block stores is what the next one finds.
 */
#include "decoders/aachecache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/text.h"
#include "net/opener.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

const char kMissing[] = "dekoder neni dostupny";
const char kTooSlow[] = "casovy limit";

std::unique_ptr<io::ByteSource> openFile(const std::string& path) { return openFileByteSource(utf8ToWide(path)); }

std::shared_ptr<zdsp::AacHePcm> somePcm(int32_t rate) {
    auto pcm = std::make_shared<zdsp::AacHePcm>();
    pcm->samples.assign(16, 0.25f);
    // The rate doubles as a mark that tells which PCM came back.
    pcm->sampleRate = rate;
    pcm->channels = 2;
    return pcm;
}

class AacHeCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::writeFile(path, std::string(4000, 'm'));
        source = openFile(path);
        ASSERT_TRUE(source);
    }
    // The order of these members matters: path is built from dir, and source is destroyed first,
    // which closes the file before dir goes.
    testutil::TempDir dir{"aache"};
    std::string path = dir.file("track.mp4");
    std::unique_ptr<io::ByteSource> source;
};

TEST_F(AacHeCacheTest, SecondHandleWaitsAndSeesTheFirstOnesPcm) {
    // A separate source object, so a match has to come from the file and not from the pointer.
    auto other = openFile(path);  // a second reader of the same file
    // firstHolds keeps the second handle from being built too early. stored is set while the first
    // handle still lives, so it must be true once the second constructor returns.
    std::atomic<bool> firstHolds{false}, stored{false};
    auto pcm = somePcm(44100);
    std::thread first([&] {
        audio::AacHeCache handle(source.get(), 0, 1);
        EXPECT_FALSE(handle.pcm());
        EXPECT_EQ(handle.failure(), nullptr);
        firstHolds = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give the second a chance to barge in
        handle.store(pcm);
        stored = true;
    });
    while (!firstHolds) std::this_thread::yield();
    audio::AacHeCache second(other.get(), 0, 1);
    EXPECT_TRUE(stored);  // the constructor waited for the first handle to go
    // Compares pointers: the second reader shares the same PCM object.
    EXPECT_EQ(second.pcm(), pcm);
    EXPECT_TRUE(second.sameFile(source.get()));
    first.join();
}

TEST_F(AacHeCacheTest, PermanentAndTemporaryFailures) {
    // Never passed to the cache, yet it drives the cache's time, so it has to exist before the
    // first failure is recorded.
    platform::FakeClock clock;
    {
        audio::AacHeCache handle(source.get(), 0, 2);
        handle.fail(kMissing, false);
    }
    clock.advance(3'600'000);
    {
        audio::AacHeCache handle(source.get(), 0, 2);
        EXPECT_STREQ(handle.failure(), kMissing);  // for good
        // The temporary failure replaces the permanent one and starts a 30 s wait.
        handle.fail(kTooSlow, true);
    }
    // 29,999 ms is still inside the wait, and one more ends it. Reading the failure in between
    // does not extend it.
    clock.advance(29'999);
    {
        audio::AacHeCache handle(source.get(), 0, 2);
        EXPECT_STREQ(handle.failure(), kTooSlow);
    }
    clock.advance(1);
    {
        audio::AacHeCache handle(source.get(), 0, 2);
        EXPECT_EQ(handle.failure(), nullptr);  // 30 s passed: try again
        handle.store(somePcm(48000));
        EXPECT_EQ(handle.pcm()->sampleRate, 48000);
        handle.fail(kMissing, false);
        EXPECT_STREQ(handle.failure(), kMissing);
        EXPECT_TRUE(handle.pcm());  // a failure leaves stored PCM alone
    }
    EXPECT_EQ(audio::AacHeCache::timeLimit(), 3000);
}

TEST_F(AacHeCacheTest, AnotherKeyReplacesTheEntry) {
    {
        audio::AacHeCache handle(source.get(), 0, 1);
        handle.store(somePcm(22050));
    }
    {
        // Opening under another key is enough to drop the old entry, even though nothing is stored
        // here.
        audio::AacHeCache track2(source.get(), 0, 2);
        EXPECT_FALSE(track2.pcm());
    }
    {
        audio::AacHeCache matroska(source.get(), 1, 1);
        EXPECT_FALSE(matroska.pcm());
    }
    audio::AacHeCache back(source.get(), 0, 1);
    EXPECT_FALSE(back.pcm());  // one entry only: the first track starts afresh
}

TEST_F(AacHeCacheTest, ChangedFilesDoNotMatch) {
    {
        audio::AacHeCache handle(source.get(), 0, 1);
        handle.store(somePcm(44100));
        // Stores a failure beside the PCM, so the changed file has to lose both.
        handle.fail(kMissing, false);
    }
    // Rewritten in place with the same size and a new last-write time.
    testutil::writeFile(path, std::string(4000, 'n'));
    // Set explicitly because the rewrite could land on the same timestamp as the first write, and
    // the size gives no hint.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    auto rewritten = openFile(path);
    {
        audio::AacHeCache handle(rewritten.get(), 0, 1);
        EXPECT_FALSE(handle.pcm());
        EXPECT_EQ(handle.failure(), nullptr);
        EXPECT_TRUE(handle.matches(rewritten.get()));
        // Same size and content as the original track, so only the file's identity can tell them
        // apart.
        testutil::writeFile(dir.file("other.mp4"), std::string(4000, 'm'));
        auto other = openFile(dir.file("other.mp4"));
        EXPECT_FALSE(handle.matches(other.get()));
        EXPECT_FALSE(handle.sameFile(other.get()));
        // Gives the next handle PCM to lose, so the growth to 5000 bytes is what empties it.
        handle.store(somePcm(8000));
    }
    // A file that grows while a handle lives stops matching: the handle acts empty.
    audio::AacHeCache handle(rewritten.get(), 0, 1);
    ASSERT_TRUE(handle.pcm());
    testutil::writeFile(path, std::string(5000, 'n'));
    EXPECT_FALSE(handle.pcm());
    EXPECT_FALSE(handle.matches(rewritten.get()));
    // A handle that no longer matches drops what it is given.
    handle.fail(kMissing, false);
    EXPECT_EQ(handle.failure(), nullptr);
}

TEST_F(AacHeCacheTest, SourcesWithoutFileIdentityGiveAnEmptyHandle) {
    CutOut window;
    window.offset = 10;
    window.length = 100;
    // A window onto part of a file has no file identity, and neither does a null source. Both must
    // give a handle that ignores store and fail.
    auto range = makeFileRangeByteSource(openFile(path), window);
    for (const io::ByteSource* s : {static_cast<const io::ByteSource*>(range.get()),
                                    static_cast<const io::ByteSource*>(nullptr)}) {
        audio::AacHeCache handle(s, 0, 1);
        handle.store(somePcm(44100));
        handle.fail(kMissing, false);
        EXPECT_FALSE(handle.pcm());
        EXPECT_EQ(handle.failure(), nullptr);
        // The two questions differ for an empty handle: sameFile says yes and matches says no.
        // Only matches shows that an entry can be used.
        EXPECT_TRUE(handle.sameFile(source.get()));
        EXPECT_FALSE(handle.matches(source.get()));
    }
    // Nothing was stored for the file either, and two empty handles do not wait on each other.
    audio::AacHeCache a(range.get(), 0, 1);
    // Would hang here if an empty handle held the cache.
    audio::AacHeCache b(range.get(), 0, 1);
    audio::AacHeCache real(source.get(), 0, 1);
    EXPECT_EQ(real.failure(), nullptr);
}

}  // namespace
