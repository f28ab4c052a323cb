#include "pipeline/opentrack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "media.h"
#include "net/pluginmedia.h"
#include "platform/clock.h"
#include "platform/mafile.h"
#include "testutil.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A PCM WAV file: the 44-byte header announces dataBytes of sample data, and
// the file is extended (sparse, all zeros) to fileBytes, or to the end of the
// data when fileBytes is 0. Making a 128 MiB file this way costs nothing.
void writeSparseWav(const std::string& path, uint16_t channels, uint16_t bits, uint64_t dataBytes,
                    uint64_t fileBytes = 0) {
    const uint32_t rate = 8000;
    const uint16_t blockAlign = static_cast<uint16_t>(channels * bits / 8);
    std::string h;
    auto le = [&h](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    h += "RIFF";
    le(36 + dataBytes, 4);
    h += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(channels, 2);
    le(rate, 4);
    le(rate * blockAlign, 4);
    le(blockAlign, 2);
    le(bits, 2);
    h += "data";
    le(dataBytes, 4);
    testutil::writeFile(path, h);
    std::filesystem::resize_file(path, fileBytes != 0 ? fileBytes : h.size() + dataBytes);
}

// Every test writes its own log under a fresh LOCALAPPDATA.
class OpenTrackTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOCALAPPDATA", dir.path().c_str(), 1);
        logStart("test");
    }
    void TearDown() override {
        logStop();
        unsetenv("LOCALAPPDATA");
    }
    static std::string logText() { return logTail(0); }
    static std::shared_ptr<net::PluginMedia> registered(const std::string& url, const std::string& transport) {
        auto m = std::make_shared<net::PluginMedia>(url, transport, "demo.media", 0, nullptr);
        PluginMediaRegistry::add(m);
        return m;
    }

    testutil::TempDir dir{"opentrack"};
};

std::string wavFixture() {
    return testutil::mediaFixture("pipe_s16_stereo.wav",
                                  "-f lavfi -i sine=f=440:d=1:sample_rate=48000 -ac 2 -c:a pcm_s16le");
}

void expectPreloaded(const OpenedTrack& t, const std::string& file) {
    EXPECT_TRUE(t.ok);
    EXPECT_TRUE(t.preload);
    EXPECT_EQ(t.path, utf8ToWide(file));
    EXPECT_FALSE(t.decoder);
    EXPECT_FALSE(t.opusSource);
}

void expectDecoder(const OpenedTrack& t, ma_uint32 channels) {
    EXPECT_TRUE(t.ok);
    EXPECT_FALSE(t.preload);
    EXPECT_TRUE(t.path.empty());
    ASSERT_TRUE(t.decoder);
    EXPECT_EQ(t.decoder->outputFormat, ma_format_f32);
    EXPECT_EQ(t.decoder->outputChannels, channels);
}

void expectNothing(const OpenedTrack& t) {
    EXPECT_FALSE(t.ok);
    EXPECT_FALSE(t.preload);
    EXPECT_TRUE(t.path.empty());
    EXPECT_FALSE(t.decoder);
    EXPECT_FALSE(t.opusSource);
}

// Small local WAV, FLAC and MP3 files are handed back for whole-file decoding,
// and the caller's configuration-free open of that path decodes them in their
// own format.
TEST_F(OpenTrackTest, SmallLocalFilesArePreloaded) {
    const std::string sine = "-f lavfi -i sine=f=440:d=1:sample_rate=44100 -ac 2 ";
    const struct {
        std::string file;
        ma_format ownFormat;
    } cases[] = {
        {wavFixture(), ma_format_s16},
        {testutil::mediaFixture("pipe_stereo.flac", sine + "-c:a flac"), ma_format_f32},
        {testutil::mediaFixture("pipe_stereo.mp3", sine + "-c:a libmp3lame -b:a 128k"), ma_format_f32},
    };
    for (const auto& [file, ownFormat] : cases) {
        SCOPED_TRACE(file);
        const OpenedTrack t = openTrack(file, 2);
        expectPreloaded(t, file);

        ma_decoder decoder{};
        ASSERT_EQ(platform::decoderInitFileW(t.path, &decoder), MA_SUCCESS);
        EXPECT_EQ(decoder.outputFormat, ownFormat);
        EXPECT_EQ(decoder.outputChannels, 2u);
        ma_uint64 frames = 0;
        EXPECT_EQ(ma_decoder_get_length_in_pcm_frames(&decoder, &frames), MA_SUCCESS);
        EXPECT_GT(frames, 40000u);
        ma_decoder_uninit(&decoder);
    }
}

// The two limits of the whole-file rule: the file at most 128 MiB, its decoded
// float PCM at most 512 MiB (equal is allowed in both). Beyond either, the
// track gets a decoder.
TEST_F(OpenTrackTest, WholeFileRuleLimits) {
    const uint64_t fileLimit = 128 * kMiB;
    const uint64_t decodedLimit = 512 * kMiB;
    const struct {
        const char* name;
        uint16_t channels, bits;
        uint64_t dataBytes, fileBytes;
        int requested;
        bool preload;
        ma_uint32 decoderChannels;
    } cases[] = {
        // 100 MiB 16-bit stereo decodes to 200 MiB.
        {"s16_stereo_100.wav", 2, 16, 100 * kMiB, 0, 2, true, 0},
        // 100 MiB 8-bit mono asked for 2 channels decodes to 800 MiB.
        {"u8_mono_100.wav", 1, 8, 100 * kMiB, 0, 2, false, 2},
        // With channels 0 the probe keeps the file's one channel (400 MiB)...
        {"u8_mono_100_own.wav", 1, 8, 100 * kMiB, 0, 0, true, 0},
        // ...and a decoder made for channels 0 delivers two.
        {"u8_mono_over.wav", 1, 8, 100 * kMiB, fileLimit + 1, 0, false, 2},
        // Exactly 128 MiB on disk, and one byte more.
        {"s16_stereo_at.wav", 2, 16, 100 * kMiB, fileLimit, 2, true, 0},
        {"s16_stereo_over.wav", 2, 16, 100 * kMiB, fileLimit + 1, 2, false, 2},
        // 8-bit mono asked for 4 channels: 16 decoded bytes a frame, so 32 MiB
        // of frames decode to exactly 512 MiB; one frame more is too much.
        {"u8_mono_4_at.wav", 1, 8, decodedLimit / 16, 0, 4, true, 0},
        {"u8_mono_4_over.wav", 1, 8, decodedLimit / 16 + 1, 0, 4, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(c.name);
        writeSparseWav(file, c.channels, c.bits, c.dataBytes, c.fileBytes);
        const OpenedTrack t = openTrack(file, c.requested);
        if (c.preload) {
            expectPreloaded(t, file);
        } else {
            expectDecoder(t, c.decoderChannels);
        }
        std::filesystem::remove(file);
    }
}

// A local file that passed the diagnosis and is no special container is
// handed back for whole-file decoding even when miniaudio's built-in decoders
// cannot open it; that decode then fails, and no reader of the backends is
// tried (an FLV whose version byte the sniff does not know would play through
// the FLV reader). What the diagnosis refuses, and an http address (never
// decoded whole, and nothing listens), open nothing. Nothing blocks: a FIFO
// and a folder with media names are never read.
TEST_F(OpenTrackTest, UnreadableMediaFollowTheWholeFileRule) {
    const std::string garbage = dir.file("corrupt.wav");
    std::string bytes = std::string("RIFF\x10\x00\x00\x00WAVEjunk", 16);
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
    testutil::writeFile(garbage, bytes);
    const std::string noName = dir.file("noise");
    testutil::writeFile(noName, std::string(70000, '\x5a'));
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.mp3");
    std::filesystem::create_directory(folder);
    const std::string flv = dir.file("version2.flv");
    std::string flvBytes = testutil::readFile(
        testutil::mediaFixture("pipe_tone.flv", "-f lavfi -i sine=f=440:d=1 -c:a aac -b:a 96k -f flv"));
    ASSERT_EQ(flvBytes.compare(0, 4, "FLV\x01"), 0);
    flvBytes[3] = 2;
    testutil::writeFile(flv, flvBytes);

    for (const std::string& address : {garbage, fifo, folder, dir.file("missing.wav"), flv}) {
        SCOPED_TRACE(address);
        const OpenedTrack t = openTrack(address, 2);
        expectPreloaded(t, address);
        ma_decoder decoder{};
        EXPECT_NE(platform::decoderInitFileW(t.path, &decoder), MA_SUCCESS);
    }
    for (const std::string& address : {noName, std::string(), std::string("http://127.0.0.1:9/a.mp3")}) {
        SCOPED_TRACE(address);
        expectNothing(openTrack(address, 2));
    }
}

// Plugin media with transport "http" and a local file is opened as that file;
// "hls", or "http" without a local file, sends the virtual address itself on.
TEST_F(OpenTrackTest, PluginMediaResolvesToItsLocalFile) {
    const std::string file = wavFixture();
    const auto local = registered("file://" + file, "http");
    const auto hls = registered("file://" + file, "hls");
    const auto remote = registered("http://127.0.0.1:9/a.wav", "http");

    EXPECT_EQ(resolvePluginMediaFile(local->virtualUrl), file);
    EXPECT_EQ(resolvePluginMediaFile(hls->virtualUrl), "");
    EXPECT_EQ(resolvePluginMediaFile(remote->virtualUrl), "");
    EXPECT_EQ(resolvePluginMediaFile(local->virtualUrl + "x"), "");  // not registered
    EXPECT_EQ(resolvePluginMediaFile(file), "");                      // not on the base

    expectPreloaded(openTrack(local->virtualUrl, 2), file);
    // The virtual address of other media is a stream address: never decoded
    // whole; the byte-source adapter reads the "hls" medium's local file, and
    // the remote one, where nothing listens, opens nothing.
    expectDecoder(openTrack(hls->virtualUrl, 2), 2);
    expectNothing(openTrack(remote->virtualUrl, 2));
}

// The slow line carries the label, the elapsed time and the given name, and
// only from 500 ms on.
TEST_F(OpenTrackTest, SlowOpenLineFromFiveHundredMs) {
    platform::FakeClock clock(1000000, false);
    {
        const SlowOpenLog quick("quick");
        clock.advance(499);
    }
    {
        const SlowOpenLog slow("slow");
        clock.advance(500);
    }
    const std::string log = logText();
    EXPECT_EQ(log.find("quick"), std::string::npos);
    EXPECT_NE(log.find("POMALE: otevreni skladby 500 ms - slow"), std::string::npos) << log;
}

// An open of plugin media that takes long names the plugin, never the file.
TEST_F(OpenTrackTest, SlowOpenNamesTheRedactedPluginAddress) {
    const std::string file = wavFixture();
    const auto media = registered("file://" + file, "http");
    platform::FakeClock clock(1000000, false);
    // The clock races ahead while the open runs, so the open looks slow.
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load()) {
            clock.advance(1000);
            std::this_thread::yield();
        }
    });
    while (clock.now() < 1000000 + 1000) std::this_thread::yield();
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        const OpenedTrack t = openTrack(media->virtualUrl, 2);
        EXPECT_TRUE(t.preload);
        seen = logText().find("POMALE: otevreni skladby") != std::string::npos;
    }
    stop.store(true);
    ticker.join();
    const std::string log = logText();
    EXPECT_TRUE(seen) << log;
    EXPECT_NE(log.find(" ms - plugin demo.media\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(file), std::string::npos) << log;
}

// Paths that only the narrow file calls reach: a non-ASCII name, and one longer
// than the classic limit (it keeps its form, and opens).
TEST_F(OpenTrackTest, NonAsciiAndLongPaths) {
    const std::string source = wavFixture();
    std::string folder = dir.path();
    while (folder.size() < 300) folder += "/" + std::string(40, 'd');
    std::filesystem::create_directories(folder);
    for (const std::string& file : {dir.file("p\xc3\xad" "se\xc5\x88.wav"), folder + "/a.wav"}) {
        SCOPED_TRACE(file);
        std::filesystem::copy_file(source, file);
        expectPreloaded(openTrack(file, 2), file);
    }
}

// An OpenedTrack moves its decoder along without uninitialising it twice, and
// a new result replaces what it held.
TEST_F(OpenTrackTest, ResultsMoveTheirDecoder) {
    const std::string file = dir.file("big.wav");
    writeSparseWav(file, 1, 8, 100 * kMiB, 0);
    OpenedTrack a = openTrack(file, 2);
    ASSERT_TRUE(a.decoder);
    OpenedTrack b = std::move(a);
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.decoder);
    expectDecoder(b, 2);
    std::vector<float> pcm(2 * 256);
    ma_uint64 read = 0;
    EXPECT_EQ(ma_decoder_read_pcm_frames(b.decoder.get(), pcm.data(), 256, &read), MA_SUCCESS);
    EXPECT_EQ(read, 256u);
    b = openTrack(wavFixture(), 2);
    expectPreloaded(b, wavFixture());
}

}  // namespace
