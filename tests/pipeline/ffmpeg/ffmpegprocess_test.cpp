/*
 * Checks the way from an address to ffmpeg's input arguments, the reading of what ffmpeg prints
 * about a file, and the running of child processes. The argument tests compare whole lists, so
 * order counts, and reach a plugin medium through the virtual URL it got when registered. The
 * probe tests feed written text to the parser, then the output of a real ffmpeg run. The child
 * tests start a program first and then hand its process and pipe to the stderr reader, which stops
 * at the child's end, a cap or a stop flag.
 */
#include "pipeline/ffmpeg/ffmpegprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/text.h"
#include "media.h"
#include "net/pluginmedia.h"
#include "pipeline/ffmpeg/ffmpegsettings.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

using Args = std::vector<std::u16string>;

TEST(FfmpegInput, SafeAddresses) {
    struct Case {
        const char16_t* address;
        bool safe;
    };
    const Case cases[] = {
        {u"C:\\Music\\a.flac", true},
        {u"\\\\?\\C:\\Music\\a.flac", true},
        {u"/home/u/Music/a b (1) & 'x' $y;z.flac", true},
        {u"-i.flac", true},  // handed over as a file (see the argument tests)
        {u"relative/a.wv", true},
        {u"C:\\Music\\a.flac:stream", false},  // an alternate stream name
        {u"\\\\?\\C:\\a:b.flac", false},
        {u"1:\\a.flac", false},  // no drive letter
        {u"/m/a:b.flac", false},
        {u"file:/m/a.flac", false},
        {u"concat:/m/a.flac|/m/b.flac", false},
        {u"/m/a\".flac", false},
        {u"/m/folder\\", false},
        {u"/m/folder/", false},
        {u"", false},
        {u"/m/a\nb.flac", false},
        {u"/m/a\x7f.flac", false},
        {u"https://h/a b.mp3", false},
        {u"https://h/a%20b.mp3", true},
        {u"HTTP://h/a.mp3?x=1:2", true},
        {u"http://", false},  // no more than the scheme: a path with a colon
        {u"zorv-plugin://cz.a.b/a.mp3", false},
    };
    // EXPECT goes on after a wrong row, so one run names each address that fails.
    for (const Case& c : cases) EXPECT_EQ(isSafeFfmpegInput(c.address), c.safe) << wideToUtf8(c.address);
}

// The reconnect switch outlives the test that sets it. Without the reset in TearDown, which also
// runs after a failed check, later tests would miss the -reconnect pair.
class FfmpegInputArguments : public ::testing::Test {
protected:
    // The headers are set before the medium is added, so it is complete once it can be looked up.
    // The returned pointer keeps it alive for the test and gives the virtual URL.
    static std::shared_ptr<net::PluginMedia> registered(const std::string& url, const std::string& transport,
                                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto m = std::make_shared<net::PluginMedia>(url, transport, "demo.media", 0, nullptr);
        m->headers = std::move(headers);
        PluginMediaRegistry::add(m);
        return m;
    }
    void TearDown() override { setFfmpegNoReconnect(false); }
};

TEST_F(FfmpegInputArguments, LocalPathsGoAsFilesAndHttpGetsReconnect) {
    // The parentheses around Args{...} keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(ffmpegInputArguments(u"/m/a.wv"), (Args{u"-i", u"file:/m/a.wv"}));
    // A path that looks like an option or like standard input stays a file name.
    EXPECT_EQ(ffmpegInputArguments(u"-y.wv"), (Args{u"-i", u"file:-y.wv"}));
    EXPECT_EQ(ffmpegInputArguments(u"-"), (Args{u"-i", u"file:-"}));
    EXPECT_EQ(ffmpegInputArguments(u"https://h/a.mp3"), (Args{u"-reconnect", u"1", u"-i", u"https://h/a.mp3"}));
    // The playlist ending counts in capitals and with a query after it, so this address gets no
    // -reconnect pair, unlike the .mp3 above.
    EXPECT_EQ(ffmpegInputArguments(u"https://h/live.M3U8?t=1"), (Args{u"-i", u"https://h/live.M3U8?t=1"}));
    setFfmpegNoReconnect(true);
    EXPECT_EQ(ffmpegInputArguments(u"https://h/a.mp3"), (Args{u"-i", u"https://h/a.mp3"}));
    // A refused address gives an empty list, not an "-i" without a value. The "file:" prefix is
    // added by the function and is refused when the address brings its own.
    EXPECT_EQ(ffmpegInputArguments(u"/m/a\".wv"), Args{});
    EXPECT_EQ(ffmpegInputArguments(u"file:/m/a.wv"), Args{});
}

TEST_F(FfmpegInputArguments, PluginMediaGiveTheirFileOrTheirUrlWithHeaders) {
    // All headers go into one argument, in their given order, each ended by CR LF, the last one
    // too. They stand before -i because ffmpeg applies input options to the input that follows
    // them.
    const auto hls = registered("https://cdn/x/master.m3u8", "hls", {{"Referer", "https://site/"}, {"X-A", "b c"}});
    EXPECT_EQ(ffmpegInputArguments(utf8ToWide(hls->virtualUrl)),
              (Args{u"-headers", u"Referer: https://site/\r\nX-A: b c\r\n", u"-i", u"https://cdn/x/master.m3u8"}));
    const auto http = registered("https://cdn/x/a.mp4", "http", {{"Cookie", "k=v"}});
    EXPECT_EQ(ffmpegInputArguments(utf8ToWide(http->virtualUrl)),
              (Args{u"-headers", u"Cookie: k=v\r\n", u"-reconnect", u"1", u"-i", u"https://cdn/x/a.mp4"}));
    // HLS by the transport, whatever the address says.
    const auto byTransport = registered("https://cdn/x/stream", "hls");
    EXPECT_EQ(ffmpegInputArguments(utf8ToWide(byTransport->virtualUrl)), (Args{u"-i", u"https://cdn/x/stream"}));
    // Here the address outweighs the transport: a file URL registered as "http" comes out as a
    // plain file, with neither the Referer header nor the -reconnect pair.
    const auto local = registered("file:///m/song.wv", "http", {{"Referer", "r"}});
    EXPECT_EQ(ffmpegInputArguments(utf8ToWide(local->virtualUrl)), (Args{u"-i", u"file:/m/song.wv"}));

    // The suffix keeps the plugin form of the address but matches no registered medium, so there
    // is nothing to hand to ffmpeg.
    const std::u16string gone = utf8ToWide(local->virtualUrl) + u"-not-registered";
    EXPECT_EQ(ffmpegInputAddress(gone), u"");
    EXPECT_EQ(ffmpegInputArguments(gone), Args{});
    // An ordinary path comes back as it is; the "file:" prefix belongs to the argument list.
    EXPECT_EQ(ffmpegInputAddress(u"/m/a.wv"), u"/m/a.wv");
}

TEST(FfmpegProbe, ParsesTheStreamDescription) {
    // The title is bait: taken for a stream, it would give 8000 Hz mono and shift the numbering.
    // The duration is 1 * 3600 + 2 * 60 + 3.5 = 3723.5 seconds.
    const std::string two =
        "Input #0, matroska,webm, from 'x.mkv':\n"
        "  Metadata:\n"
        "    title           : Audio: commentary, 8000 Hz, mono\n"
        "  Duration: 01:02:03.50, start: 0.000000, bitrate: 594 kb/s\n"
        "  Stream #0:0(eng): Audio: aac (LC), 44100 Hz, stereo, fltp (default)\n"
        "  Stream #0:1[0x2](ces): Audio: ac3 (ac-3 / 0x332D6361), 48000 Hz, 5.1(side), fltp, 448 kb/s\n";
    struct Case {
        const char* name;
        std::string text;
        int32_t requested;
        bool ok;
        int32_t rate, channels, chosen;
        double seconds;
    };
    // Requests -1 and 5 both fall back to stream 0, as the text has two. A layout name gives the
    // channel count: 5.1(side) is 6, quad is 4. In "bare channel count" the chosen stream 0 cannot
    // be read and the call fails, although stream 1 could be; it does not move on to the next
    // stream.
    const Case cases[] = {
        {"first", two, -1, true, 44100, 2, 0, 3723.5},
        {"second", two, 1, true, 48000, 6, 1, 3723.5},
        {"beyond", two, 5, true, 44100, 2, 0, 3723.5},
        {"7.1 and quad", "  Stream #0:0: Audio: dts, 48000 Hz, 7.1, fltp\n  Stream #0:1: Audio: pcm, 32000 Hz, quad\n",
         1, true, 32000, 4, 1, 0.0},
        {"duration N/A", "  Duration: N/A, bitrate: N/A\n  Stream #0:0: Audio: mp3, 22050 Hz, mono, fltp\n", 0, true,
         22050, 1, 0, 0.0},
        {"bare channel count",
         "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, 2 channels, s16\n  Stream #0:1: Audio: aac, 44100 Hz, stereo\n",
         0, false, 0, 0, 0, 0.0},
        {"no rate", "  Stream #0:0: Audio: opus, stereo\n", 0, false, 0, 0, 0, 0.0},
        {"2.1", "  Stream #0:0: Audio: aac, 48000 Hz, 2.1, fltp\n", 0, false, 0, 0, 0, 0.0},
        {"no audio", "  Stream #0:0: Video: h264, 640x480\nAt least one output file must be specified\n", 0, false,
         0, 0, -7, 0.0},
        {"audio only in a title", "    title : Audio: x, 8000 Hz, mono\n", 0, false, 0, 0, -7, 0.0},
        // Only the line that begins with "Duration:" gives the duration: not the
        // echoed address, not a title, not a later text.
        {"duration in a title and the address",
         "Input #0, wv, from 'Duration: 9:00:00.00':\n  Metadata:\n    title           : Duration: 10:00:00.00\n"
         "  Duration: 00:00:04.00, start: 0.000000, bitrate: 181 kb/s\n"
         "  Stream #0:0: Audio: wavpack, 48000 Hz, mono, s16p\n  Duration: 01:00:00.00\n",
         0, true, 48000, 1, 0, 4.0},
        {"duration only in a title", "    title : Duration: 10:00:00.00\n  Stream #0:0: Audio: mp3, 22050 Hz, mono\n",
         0, true, 22050, 1, 0, 0.0},
        {"duration at the very start", "Duration: 00:01:00.5\n\tStream #0:0: Audio: mp3, 22050 Hz, mono\n", 0, true,
         22050, 1, 0, 60.5},
    };
    for (const Case& c : cases) {
        // Start values that a successful parse would not give, so an output left alone shows up. A
        // chosen of -7 afterwards means no audio stream was found, while 0 with a failure means
        // one was chosen but not understood.
        int32_t rate = -1, channels = -1, chosen = -7;
        double seconds = -1;
        EXPECT_EQ(parseFfmpegProbe(c.text, c.requested, rate, channels, seconds, chosen), c.ok) << c.name;
        EXPECT_EQ(chosen, c.chosen) << c.name;
        if (c.ok) {
            EXPECT_EQ(rate, c.rate) << c.name;
            EXPECT_EQ(channels, c.channels) << c.name;
            // The fraction is read as a decimal: 00:01:00.5 is 60.5 seconds, not 60.05.
            EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.name;
        } else {
            EXPECT_EQ(rate, -1) << c.name;  // nothing written
            EXPECT_EQ(channels, -1) << c.name;
        }
    }
}

// ffmpeg's own description of a file with two audio streams.
TEST(FfmpegProbe, ReadsWhatFfmpegPrints) {
    const std::string file = testutil::mediaFixture(
        "ffprobe_two.mka", "-f lavfi -i sine=f=440:d=1 -f lavfi -i sine=f=440:d=1:sample_rate=48000 -map 0 -map 1 "
                           "-ac:a:0 1 -ac:a:1 6 -c:a:0 flac -c:a:1 ac3 -metadata title='Audio: commentary'");
    // With no output file ffmpeg describes the input on stderr and ends with an error, so the text
    // is used and the exit code is not checked.
    const testutil::RunResult r = testutil::runProgram({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-i", file});
    int32_t rate = 0, channels = 0, chosen = 0;
    double seconds = 0;
    ASSERT_TRUE(parseFfmpegProbe(r.err, 1, rate, channels, seconds, chosen)) << r.err;
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 6);
    EXPECT_EQ(chosen, 1);
    // AC-3 comes in frames of 1536 samples, 32 ms at 48000 Hz, so the file need not last exactly
    // one second.
    EXPECT_NEAR(seconds, 1.0, 0.05);
    // The same variables are used again, so 48000 Hz and 6 channels must be overwritten.
    ASSERT_TRUE(parseFfmpegProbe(r.err, 0, rate, channels, seconds, chosen));
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 1);
}

// The reader borrows the process and the raw descriptor, so this struct has to outlive the call.
struct ChildRun {
    std::unique_ptr<platform::PipedChild> process;
    platform::UniqueFd pipe;
};

// ASSERT cannot be used in a function that returns a value, so each caller checks the process
// itself before using it.
ChildRun startShell(const std::string& script) {
    ChildRun run;
    EXPECT_TRUE(startChildProcess(u"/bin/sh", {u"-c", utf8ToWide(script)}, run.process, run.pipe, false, false));
    return run;
}

TEST(ChildOutput, ReadsUntilTheChildHasEndedAndNothingIsLeft) {
    // One line goes to stderr and one to stdout, and both must arrive. The pause leaves the pipe
    // empty while the child still runs; a reader that stopped there would return just "one".
    ChildRun run = startShell("echo one >&2; sleep 0.05; echo two");
    ASSERT_TRUE(run.process);
    EXPECT_EQ(readChildStderr(*run.process, run.pipe.get(), 15000, 65536, nullptr), "one\ntwo\n");
}

TEST(ChildOutput, TheByteCapLeavesTheChildRunning) {
    // With exec the shell becomes yes itself, so the exit check below looks at the endless writer
    // and not at a shell around it.
    ChildRun run = startShell("exec yes");
    ASSERT_TRUE(run.process);
    const std::string text = readChildStderr(*run.process, run.pipe.get(), 15000, 10000, nullptr);
    // The text may run past the cap, so just the lower bound is tested.
    EXPECT_GE(text.size(), 10000u);
    EXPECT_FALSE(run.process->waitExit(0));
}

TEST(ChildOutput, TheTimeCapAndTheStopFlagEndTheChild) {
    {
        ChildRun run = startShell("echo started; exec sleep 300");
        ASSERT_TRUE(run.process);
        // This wait must come before the fake clock. Otherwise the cap could pass before the shell
        // has written its line, and the text would be empty.
        run.process->waitOutputOrExit(run.pipe.get(), 10000);  // the line is there
        platform::FakeClock clock;                              // the cap passes without a real wait
        EXPECT_EQ(readChildStderr(*run.process, run.pipe.get(), 15000, 65536, nullptr), "started\n");
        // Nothing in this test advances the clock, so the reader's own waiting must have moved it
        // past the cap of 15000.
        EXPECT_GT(clock.now() - 1000000, 15000);
        // A wait of 0 gives the child no extra time: it must have ended by the time the reader
        // returns.
        EXPECT_TRUE(run.process->waitExit(0));
    }
    {
        ChildRun run = startShell("exec sleep 300");
        ASSERT_TRUE(run.process);
        // The flag is set before the call, so the reader has to notice it without any output from
        // the child.
        std::atomic<bool> stop{true};
        EXPECT_EQ(readChildStderr(*run.process, run.pipe.get(), 15000, 65536, &stop), "");
        EXPECT_TRUE(run.process->waitExit(0));
    }
}

TEST(ChildOutput, AProgramThatCannotStartLeavesNothing) {
    ChildRun run;
    EXPECT_FALSE(startChildProcess(u"/nonexistent/ffmpeg", {}, run.process, run.pipe, true, true));
    EXPECT_FALSE(run.process);
    EXPECT_FALSE(run.pipe.valid());
}

TEST(ChildPriority, FollowsTheThreadFlagTheRaiseAndTheToolsOwn) {
    // The expected classes hold for a tool that itself runs at normal priority.
    if (platform::ownPriority() != platform::ChildPriority::normal) GTEST_SKIP() << "the test runs at another nice value";
    EXPECT_EQ(childPriorityClass(false), platform::ChildPriority::normal);
    EXPECT_EQ(childPriorityClass(true), platform::ChildPriority::aboveNormal);
    // The flag is set in a thread of its own and ends with it, so nothing has to be put back. It
    // wins over the raise: true gives belowNormal here.
    std::thread([] {
        childBelowNormal = true;
        EXPECT_EQ(childPriorityClass(true), platform::ChildPriority::belowNormal);
    }).join();
    EXPECT_EQ(childPriorityClass(false), platform::ChildPriority::normal);  // per thread
}

}  // namespace
