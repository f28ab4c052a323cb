// The two AVI backends in the decoder's full backend list: the AVI backend
// plays what the AVI reader decodes itself, the fallback backend plays another
// track of the file when the requested one needs a decoder this program lacks,
// and logs the substitution.
#include <gtest/gtest.h>

#include <miniaudio.h>

#include <memory>
#include <mutex>

#include "logcapture.h"
#include "media.h"
#include "mediainfo/hints.h"
#include "mediainfo/switches.h"
#include "memsource.h"
#include "pipeline/backends.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

const char* const kTracks =
    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
    "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=1 "
    "-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -map 0:a -map 1:a -map 2:v -c:v mjpeg -ac 2 ";

std::string pcmThenMp3() {
    return testutil::mediaFixture("avibe_pcm_mp3.avi", std::string(kTracks) + "-c:a:0 pcm_s16le -c:a:1 libmp3lame");
}
std::string mp3Only() {
    return testutil::mediaFixture("avibe_mp3.avi", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                                                   "-ac 2 -c:a libmp3lame");
}
std::string pcmOnly() {
    return testutil::mediaFixture("avibe_pcm.avi",
                                  "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a pcm_s16le");
}

// A miniaudio decoder that is uninitialised when it goes; empty when it did not open.
class Decoder {
public:
    Decoder() = default;
    explicit Decoder(std::unique_ptr<ma_decoder> d) : decoder_(std::move(d)) {}
    Decoder(Decoder&&) = default;
    ~Decoder() {
        if (decoder_) ma_decoder_uninit(decoder_.get());
    }
    explicit operator bool() const { return decoder_ != nullptr; }
    ma_decoder* operator->() const { return decoder_.get(); }
    ma_decoder& operator*() const { return *decoder_; }

private:
    std::unique_ptr<ma_decoder> decoder_;
};

// A decoder over the address with the backend list the pipeline chooses for it.
Decoder openDecoder(const std::string& address) {
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, 0);
    chooseBackends(config, address.c_str());
    auto decoder = std::make_unique<ma_decoder>();
    if (ma_decoder_init_file(address.c_str(), &config, decoder.get()) != MA_SUCCESS) return Decoder();
    return Decoder(std::move(decoder));
}

std::vector<float> readAll(ma_decoder& decoder) {
    std::vector<float> out, buf(4096 * 2);
    for (;;) {
        ma_uint64 got = 0;
        ma_decoder_read_pcm_frames(&decoder, buf.data(), 4096, &got);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
        if (got == 0) return out;
    }
}

void setTrackHint(const std::string& address, int track) {
    PlaybackHints& hints = playbackHints();
    std::lock_guard<std::mutex> lock(hints.mutex);
    if (track < 0) {
        hints.trackByFile.erase(address);
    } else {
        hints.trackByFile[address] = track;
    }
}

// The system reader (order 9) would play the PCM track before the fallback
// backend is asked: these tests run without it.
struct WithoutSystemReader {
    WithoutSystemReader() { setMediaFoundationDisabled(true); }
    ~WithoutSystemReader() { setMediaFoundationDisabled(false); }
};

TEST(AviBackends, FallbackPlaysTheDecodableTrack) {
    const WithoutSystemReader noSystemReader;
    const std::string path = pcmThenMp3();
    for (const int hint : {-1, 0}) {
        SCOPED_TRACE(hint);
        setTrackHint(path, hint);
        testutil::LogCapture log;
        Decoder decoder = openDecoder(path);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->outputSampleRate, 44100u);
        EXPECT_EQ(log.count("Zaskok: stopu " + std::to_string(hint) + " nikdo neprehral, hraje nase stopa 1 - " + path),
                  1u)
            << log.text();
        const std::vector<float> ours = readAll(*decoder);
        const std::vector<float> ref = testutil::referenceDecode(path, {.stream = 1});
        const auto match = testutil::compareAudio(ours, ref, 2, 2.0f / 32768, 0, ref.size() / 2 * 9 / 10);
        EXPECT_TRUE(match.matched) << match.describe();
    }
    setTrackHint(path, -1);
}

TEST(AviBackends, AviBackendPlaysWithoutTheFallbackLine) {
    const std::string path = mp3Only();
    setTrackHint(path, 1);  // the requested track is played if it can be
    testutil::LogCapture log;
    Decoder decoder = openDecoder(path);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(log.count("Zaskok"), 0u);
    EXPECT_GT(readAll(*decoder).size(), 40000u);
    setTrackHint(path, -1);
}

// Only the readers play AVI: when neither backend takes it, miniaudio's
// built-in decoders are not tried.
TEST(AviBackends, NothingDecodableFailsTheDecoder) {
    const WithoutSystemReader noSystemReader;
    testutil::LogCapture log;
    EXPECT_FALSE(openDecoder(pcmOnly()));
    EXPECT_EQ(log.count("Zaskok"), 0u);
}

// Over http the requested track's own need does not count: the AVI backend
// plays the decodable track; without a request the fallback does, and its
// line names the address as the log shows addresses.
TEST(AviBackends, StreamAddresses) {
    testutil::MemoryOpener opener;
    const std::string address = "http://memory.test/film.avi?token=abc";
    opener.add(address, testutil::readFile(pcmThenMp3()));
    {
        setTrackHint(address, 0);
        testutil::LogCapture log;
        Decoder decoder = openDecoder(address);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->outputSampleRate, 44100u);
        EXPECT_EQ(log.count("Zaskok"), 0u);
    }
    setTrackHint(address, -1);
    testutil::LogCapture log;
    Decoder decoder = openDecoder(address);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(log.count("Zaskok: stopu -1 nikdo neprehral, hraje nase stopa 1 - http://memory.test/film.avi?token=..."),
              1u)
        << log.text();
}

}  // namespace
