#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// The text of a log line without its "YYYY-MM-DD hh:mm:ss.mmm [tN] " prefix.
std::string textOf(const std::string& line) {
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [t";
    bool ok = line.size() > shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i)
        ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    size_t i = shape.size();
    const size_t digits = i;
    while (ok && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    ok = ok && i > digits && line.compare(i, 2, "] ") == 0;
    return ok ? line.substr(i + 2) : "<bad line: " + line + ">";
}

std::vector<std::string> textsOf(const std::string& file) {
    std::vector<std::string> out;
    for (const std::string& line : testutil::splitLines(file)) out.push_back(textOf(line));
    return out;
}

// Each test points LOCALAPPDATA at a fresh folder; the log lies in its "Zorv" folder.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOCALAPPDATA", dir.path().c_str(), 1);
        folder = dir.file("Zorv");
        log = folder + "/zorv.log";
    }
    void TearDown() override {
        logStop();
        unsetenv("LOCALAPPDATA");
    }
    std::string part(int n) const { return log + "." + std::to_string(n); }
    // Writes lines of 1000 text bytes until the log has rotated (part 1 appears
    // or the rotation failed), at most `limit` lines.
    int writeUntil(const std::function<bool()>& done, int limit = 5000) {
        const std::string filler(1000, 'x');
        for (int i = 0; i < limit; ++i) {
            logLine("%05d %s", i, filler.c_str());
            if (done()) return i;
        }
        return -1;
    }

    testutil::TempDir dir{"log"};
    std::string folder;
    std::string log;
};

TEST_F(LogTest, LinesStartEndAndDroppedWhileClosed) {
    logLine("before start");
    EXPECT_FALSE(fs::exists(folder));

    logStart("zorv_plugin_check 0.7.88");
    logLine("hello %d %s", 5, "svete");
    logSlow("otevreni skladby", "a.mp4", 499.4, 500);
    logSlow("otevreni skladby", "b.mp4", 500.0, 500);
    logLine("%s", std::string(2000, 'y').c_str());
    logStop();
    logLine("after stop");

    const std::string text = testutil::readFile(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto texts = textsOf(text);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "===== start: zorv_plugin_check 0.7.88 | " + fs::read_symlink("/proc/self/exe").string() +
                            " =====");
    EXPECT_EQ(texts[1], "hello 5 svete");
    EXPECT_EQ(texts[2], "POMALE: otevreni skladby 500 ms - b.mp4");
    EXPECT_EQ(texts[3], std::string(1023, 'y'));
    EXPECT_EQ(texts[4], "===== konec =====");

    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Opened again after the stop, appending to the same file.
    logStart("again");
    logStop();
    const auto again = textsOf(testutil::readFile(log));
    ASSERT_EQ(again.size(), 7u);
    EXPECT_EQ(again[5].rfind("===== start: again | ", 0), 0u);
}

TEST_F(LogTest, FolderFromLocalAppDataLength) {
    // 259 characters give "<LOCALAPPDATA>/Zorv"; 260 characters, or none, give the current folder.
    const std::string base = dir.path() + "/";
    ASSERT_LT(base.size(), 200u);
    const std::string ok = base + std::string(259 - base.size(), 'a');
    const std::string tooLong = base + std::string(260 - base.size(), 'b');
    fs::create_directory(ok);
    fs::create_directory(tooLong);
    const fs::path cwd = fs::current_path();
    testutil::TempDir here("logcwd");
    fs::current_path(here.path());

    const struct {
        const char* value;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {ok.c_str(), ok + "/Zorv/zorv.log"},
        {tooLong.c_str(), here.file("zorv.log")},
        {"", here.file("zorv.log")},
        {nullptr, here.file("zorv.log")},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr)
            setenv("LOCALAPPDATA", c.value, 1);
        else
            unsetenv("LOCALAPPDATA");
        fs::remove(c.expected);
        logStart("t");
        logStop();
        EXPECT_TRUE(fs::exists(c.expected)) << c.expected;
    }
    EXPECT_FALSE(fs::exists(tooLong + "/Zorv"));
    fs::current_path(cwd);
}

TEST_F(LogTest, NeverWritesThroughALinkOrIntoAForeignFolder) {
    testutil::TempDir elsewhere("logelse");
    // The log file is a link: not opened, the target stays untouched.
    fs::create_directory(folder);
    testutil::writeFile(elsewhere.file("target"), "secret");
    fs::create_symlink(elsewhere.file("target"), log);
    logStart("t");
    logLine("line");
    logStop();
    EXPECT_EQ(testutil::readFile(elsewhere.file("target")), "secret");
    EXPECT_EQ(logTail(0), "");

    // The folder is a link: the log stays closed.
    fs::remove(log);
    fs::remove(folder);
    fs::create_symlink(elsewhere.path(), folder);
    logStart("t");
    logLine("line");
    logStop();
    EXPECT_FALSE(fs::exists(elsewhere.file("zorv.log")));
}

TEST_F(LogTest, RotationAtStartOnlyPastTheLimit) {
    fs::create_directory(folder);
    testutil::writeFile(log, std::string(1048576, 'a'));
    logStart("t");
    logStop();
    // Not rotated at start: the start line still goes into the old file, and
    // only that line takes it past the limit.
    const std::string kept = testutil::readFile(part(1));
    EXPECT_EQ(kept.substr(0, 1048576), std::string(1048576, 'a'));
    EXPECT_EQ(textOf(kept.substr(1048576, kept.size() - 1048577)).rfind("===== start: t | ", 0), 0u);
    EXPECT_EQ(textsOf(testutil::readFile(log))[0], "===== pokracovani (predchozi cast je v zorv.log.1) =====");
    fs::remove(part(1));

    testutil::writeFile(log, std::string(1048577, 'b'));
    logStart("t");
    logLine("first");
    logStop();
    EXPECT_EQ(testutil::readFile(part(1)), std::string(1048577, 'b'));
    const auto texts = textsOf(testutil::readFile(log));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].rfind("===== start: t | ", 0), 0u);
    EXPECT_EQ(texts[1], "first");
}

TEST_F(LogTest, RotationWhileWritingKeepsTheCrossingLineAndContinues) {
    logStart("t");
    const int last = writeUntil([&] { return fs::exists(part(1)); });
    ASSERT_GE(last, 0);
    logLine("after");
    logStop();

    const std::string old = testutil::readFile(part(1));
    const auto oldLines = testutil::splitLines(old);
    ASSERT_FALSE(oldLines.empty());
    const std::string& crossing = oldLines.back();
    EXPECT_EQ(textOf(crossing).substr(0, 5), std::to_string(100000 + last).substr(1));
    EXPECT_EQ(textOf(crossing).size(), 1006u);
    EXPECT_GT(old.size(), 1048576u);
    EXPECT_LE(old.size() - crossing.size() - 1, 1048576u);

    const auto texts = textsOf(testutil::readFile(log));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "===== pokracovani (predchozi cast je v zorv.log.1) =====");
    EXPECT_EQ(texts[1], "after");
    EXPECT_EQ(texts[2], "===== konec =====");
}

TEST_F(LogTest, CapOfTwoHundredPartsDeletesTheOldest) {
    fs::create_directory(folder);
    for (int n = 1; n <= 200; ++n) testutil::writeFile(part(n), "part " + std::to_string(n));
    logStart("t");
    ASSERT_GE(writeUntil([&] { return testutil::readFile(part(2)) == "part 1"; }), 0);
    logStop();
    EXPECT_EQ(testutil::readFile(part(200)), "part 199");
    EXPECT_EQ(testutil::readFile(part(3)), "part 2");
    EXPECT_FALSE(fs::exists(part(201)));
    const auto texts = textsOf(testutil::readFile(log));
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "===== pokracovani (predchozi cast je v zorv.log.1) =====");
    EXPECT_EQ(texts[1], "!! log narazil na strop 200 casti - nejstarsi cast smazana, i kdyz je mladsi nez 48 h");
}

TEST_F(LogTest, PartsOlderThan48HoursGoWithoutCompacting) {
    fs::create_directory(folder);
    for (int n : {3, 5, 7, 200}) testutil::writeFile(part(n), "part " + std::to_string(n));
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(49);
    for (int n : {3, 7, 200}) fs::last_write_time(part(n), old);
    logStart("t");
    ASSERT_GE(writeUntil([&] { return fs::exists(part(1)); }), 0);
    logStop();
    EXPECT_TRUE(fs::exists(part(1)));
    EXPECT_EQ(testutil::readFile(part(6)), "part 5");
    for (int n : {2, 3, 4, 5, 7, 8, 200}) EXPECT_FALSE(fs::exists(part(n))) << n;
    // Part 200 was old, so no cap line.
    const auto texts = textsOf(testutil::readFile(log));
    ASSERT_GE(texts.size(), 2u);
    for (const std::string& t : texts) EXPECT_EQ(t.find("strop 200"), std::string::npos) << t;
}

TEST_F(LogTest, FailedRotationKeepsHistoryAndRetriesOneMebibyteLater) {
    // Part 200 cannot be deleted (a folder that is not empty), so no part can
    // move up and part 1 still holds the newest history when the log should move there.
    fs::create_directory(folder);
    fs::create_directories(part(200) + "/keep");
    for (int n = 1; n <= 199; ++n) testutil::writeFile(part(n), "part " + std::to_string(n));
    const std::string failed = "!! rotace logu se nepovedla (drzi ho jiny proces?) - log roste dal";
    logStart("t");
    // About 6.3 MB reach the third attempt; the fourth would need 4 MiB more.
    ASSERT_EQ(writeUntil([] { return false; }, 6500), -1);
    logStop();
    std::vector<size_t> failureOffsets;
    const std::string text = testutil::readFile(log);
    for (size_t at = text.find(failed); at != std::string::npos; at = text.find(failed, at + 1))
        failureOffsets.push_back(text.rfind('\n', at) + 1);
    ASSERT_EQ(failureOffsets.size(), 3u);
    EXPECT_EQ(testutil::readFile(part(1)), "part 1");
    EXPECT_EQ(testutil::readFile(part(199)), "part 199");
    // Counting restarts at each failure line (it is counted too); the next try
    // comes when more than 2 MiB, then 3 MiB, have been written since.
    const size_t lineBytes = text.find('\n', failureOffsets[0]) + 1 - failureOffsets[0];
    for (int i = 1; i < 3; ++i) {
        const size_t since = failureOffsets[i] - failureOffsets[i - 1];
        const size_t limit = static_cast<size_t>(i + 1) * 1048576;
        EXPECT_GT(since, limit) << i;
        EXPECT_LE(since, limit + 1100 + lineBytes) << i;
    }
}

TEST_F(LogTest, TailOfTheCurrentFile) {
    logStart("t");
    logStop();
    std::string big;
    for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + " of the log\n";
    big.resize(100000);
    testutil::writeFile(log, big);

    const std::string tail = logTail(4096);
    const std::string last = big.substr(100000 - 4096);
    const std::string kept = last.substr(last.find('\n') + 1);
    EXPECT_EQ(tail, "----- zorv.log: " + log + " -----\n----- soubor 100000 B, zkopirovano poslednich " +
                        std::to_string(kept.size()) + " B -----\n" + kept);
    EXPECT_EQ(logTail(0), "----- zorv.log: " + log +
                              " -----\n----- soubor 100000 B, zkopirovano poslednich 100000 B -----\n" + big);

    testutil::writeFile(log, std::string(3000, 'z'));
    EXPECT_EQ(logTail(4096), "----- zorv.log: " + log +
                                 " -----\n----- soubor 3000 B, zkopirovano poslednich 3000 B -----\n" +
                                 std::string(3000, 'z'));
    // A cut tail without any line feed keeps nothing.
    EXPECT_EQ(logTail(100), "----- zorv.log: " + log + " -----\n----- soubor 3000 B, zkopirovano poslednich 0 B -----\n");
    testutil::writeFile(log, "");
    EXPECT_EQ(logTail(4096), "");
    fs::remove(log);
    EXPECT_EQ(logTail(4096), "");

    // While open, the tail shows the line just written.
    logStart("t");
    logLine("fresh line");
    const auto lines = testutil::splitLines(logTail(4096));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(textOf(lines.back()), "fresh line");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    logStart("t");
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string body(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) logLine("w%d %d %s", t, i, body.c_str());
        });
    for (auto& th : threads) th.join();
    logStop();
    std::vector<int> next(kThreads, 0);
    for (const std::string& text : textsOf(testutil::readFile(log))) {
        if (text.rfind("=====", 0) == 0) continue;
        int t = -1, i = -1;
        char body[2000];
        ASSERT_EQ(std::sscanf(text.c_str(), "w%d %d %1999s", &t, &i, body), 3) << text;
        ASSERT_TRUE(t >= 0 && t < kThreads) << text;
        EXPECT_EQ(i, next[t]++) << text;  // each thread's lines in its own order
        EXPECT_EQ(std::string(body), std::string(100 + t * 37, static_cast<char>('a' + t)));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(LogTest, AudioThreadQueuesAndCountsDroppedLines) {
    logStart("t");
    std::thread audio([] {
        isAudioThread = true;
        for (int i = 0; i < 65; ++i) logLine("audio %d", i);
    });
    audio.join();
    // Nothing of the audio thread has reached the file yet.
    EXPECT_EQ(testutil::readFile(log).find("audio"), std::string::npos);
    logLine("other thread");
    logStop();
    const auto texts = textsOf(testutil::readFile(log));
    ASSERT_EQ(texts.size(), 1u + 64u + 1u + 1u + 1u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(texts[1 + i], "audio " + std::to_string(i));
    EXPECT_EQ(texts[65],
              "!! 1 radku ze zvukoveho vlakna zahozeno (fronta logu plna nebo obsazena) - zvuk kvuli logu neceka");
    EXPECT_EQ(texts[66], "other thread");
}

}  // namespace
