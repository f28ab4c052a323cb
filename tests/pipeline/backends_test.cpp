#include "pipeline/backends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "core/text.h"
#include "logcapture.h"
#include "mediainfo/hints.h"
#include "memsource.h"
#include "pipeline/formats.h"

namespace {

// A reader for the backend pattern: 1000 stereo frames at 8000 Hz whose left
// sample is frame / 1000; it refuses paths that contain "refuse".
std::atomic<int> liveToys{0};

class ToyReader : public containers::DataSource {
public:
    ToyReader() { ++liveToys; }
    ~ToyReader() { --liveToys; }
    bool open(const std::u16string& path) {
        if (wideToUtf8(path).find("refuse") != std::string::npos) return false;
        setFormat(2, 8000);
        setLength(1000);
        return publish(*this);
    }
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
        const uint64_t from = cursor();
        const uint64_t n = std::min<uint64_t>(frameCount, from >= 1000 ? 0 : 1000 - from);
        for (uint64_t f = 0; f < n; ++f) {
            out[2 * f] = static_cast<float>(from + f) / 1000.0f;
            out[2 * f + 1] = 0.0f;
        }
        framesRead = n;
        setCursor(from + n);
        return containers::kSuccess;
    }
    ma_result seekToFrame(uint64_t frame) {
        setCursor(std::min<uint64_t>(frame, 1000));
        return containers::kSuccess;
    }
};

bool toyGate(const std::string& address) { return hasExtension(address, ".toy"); }
bool openToy(ToyReader& reader, const std::u16string& path, const std::string&) { return reader.open(path); }
const ma_decoding_backend_vtable ToyBackend =
    backend::makeVtable<backend::ReaderBackend<ToyReader, toyGate, openToy>>();
const ma_decoding_backend_vtable PendingToyBackend = backend::makeVtable<backend::PendingBackend<toyGate>>();

ma_result openWith(const ma_decoding_backend_vtable& vtable, const char* path, ma_decoder& decoder) {
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, 0);
    ma_decoding_backend_vtable* list[1] = {const_cast<ma_decoding_backend_vtable*>(&vtable)};
    config.ppCustomBackendVTables = list;
    config.customBackendCount = 1;
    config.encodingFormat = ma_encoding_format_vorbis;  // no built-in decoder after the custom pass
    return ma_decoder_init_file(path, &config, &decoder);
}

// The reader pattern end to end: the gate, the open, the decoder reading the
// reader, and the uninit destroying it.
TEST(ReaderBackend, OpensReadsAndDestroysTheReader) {
    ma_decoder decoder{};
    ASSERT_EQ(openWith(ToyBackend, "/nowhere/song.toy", decoder), MA_SUCCESS);
    EXPECT_EQ(liveToys.load(), 1);
    float pcm[2 * 100];
    ma_uint64 got = 0;
    ASSERT_EQ(ma_decoder_read_pcm_frames(&decoder, pcm, 100, &got), MA_SUCCESS);
    ASSERT_EQ(got, 100u);
    EXPECT_FLOAT_EQ(pcm[2 * 50], 0.05f);
    ma_uint64 length = 0;
    EXPECT_EQ(ma_decoder_get_length_in_pcm_frames(&decoder, &length), MA_SUCCESS);
    EXPECT_EQ(length, 1000u);
    ma_decoder_uninit(&decoder);
    EXPECT_EQ(liveToys.load(), 0);

    // The gate refuses; the reader does not open: -203 and nothing left.
    EXPECT_EQ(openWith(ToyBackend, "/nowhere/song.wav", decoder), MA_NO_BACKEND);
    EXPECT_EQ(openWith(ToyBackend, "/nowhere/refuse.toy", decoder), MA_NO_BACKEND);
    EXPECT_EQ(liveToys.load(), 0);
}

TEST(ReaderBackend, EntriesAnswerTheirCodes) {
    for (const ma_decoding_backend_vtable* v : {&ToyBackend, &PendingToyBackend}) {
        ma_data_source* out = nullptr;
        EXPECT_EQ(v->onInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &out), MA_NOT_IMPLEMENTED);
        EXPECT_EQ(v->onInitFile(nullptr, nullptr, nullptr, nullptr, &out), MA_INVALID_ARGS);
        EXPECT_EQ(v->onInitFile(nullptr, "a.toy", nullptr, nullptr, nullptr), MA_INVALID_ARGS);
        EXPECT_EQ(v->onInitFileW(nullptr, nullptr, nullptr, nullptr, &out), MA_INVALID_ARGS);
        EXPECT_EQ(v->onInitMemory, nullptr);
        v->onUninit(nullptr, nullptr, nullptr);
    }
    ma_data_source* out = nullptr;
    EXPECT_EQ(PendingToyBackend.onInitFile(nullptr, "a.toy", nullptr, nullptr, &out), MA_NO_BACKEND);
    // The wide entry takes miniaudio's wchar_t path (outside the BMP too).
    ASSERT_EQ(ToyBackend.onInitFileW(nullptr, L"/tmp/\U0001F3B5.toy", nullptr, nullptr, &out), MA_SUCCESS);
    EXPECT_EQ(liveToys.load(), 1);
    ToyBackend.onUninit(nullptr, out, nullptr);
    EXPECT_EQ(liveToys.load(), 0);
    EXPECT_EQ(backend::widePathFromWchar(L"a\U0001F3B5"), u"a\U0001F3B5");
}

TEST(DecodingBackends, TableOrderAndPendingEntries) {
    const ma_decoding_backend_vtable* expected[kDecodingBackendCount] = {
        &OggOpusBackend, &OggVorbisBackend, &CafBackend, &MatroskaBackend,  &AviBackend,
        &MpegTsBackend,  &FlvBackend,       &ElementaryAudioBackend, &Mp4Backend, &MfBackend,
        &Mp4RemoteBackend, &FfmpegBackend, &Mp4FallbackBackend, &AviFallbackBackend};
    for (size_t i = 0; i < kDecodingBackendCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DecodingBackendTable[i], expected[i]);
        ma_data_source* out = nullptr;
        EXPECT_EQ(DecodingBackendTable[i]->onInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &out),
                  MA_NOT_IMPLEMENTED);
        EXPECT_EQ(DecodingBackendTable[i]->onInitFile(nullptr, nullptr, nullptr, nullptr, &out), MA_INVALID_ARGS);
    }
    EXPECT_EQ(FfmpegBackendList[0], &FfmpegBackend);
}

TEST(DecodingBackends, ChooseBackendsByAddress) {
    testutil::MemoryOpener opener;  // the stream addresses' sniffs stay in memory
    opener.add("https://cdn.test/live.m3u8", std::string(100, '\x13'));
    opener.add("https://cdn.test/a.mkv?x=1", std::string(100, '\x13'));
    const struct {
        const char* address;
        bool containerOnly;
    } cases[] = {
        {"/m/a.mkv", true},       {"/m/a.WEBM", true},       {"/m/a.avi", true},
        {"/m/a.ts", true},        {"/m/a.m2ts", true},       {"/m/a.ac3", true},
        {"/m/a.dts", true},       {"/m/a.mp4", false},       {"/m/a.wav", false},
        {"/m/a.mp3", false},      {"/m/a.mpg", false},       {"/m/a.ogg", false},
        {"https://cdn.test/a.mkv?x=1", true}, {"https://cdn.test/live.m3u8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, 0);
        config.pCustomBackendUserData = &config;
        chooseBackends(config, c.address);
        EXPECT_EQ(config.customBackendCount, kDecodingBackendCount);
        EXPECT_EQ(config.ppCustomBackendVTables, DecodingBackendTable);
        EXPECT_EQ(config.pCustomBackendUserData, nullptr);
        EXPECT_EQ(config.encodingFormat, c.containerOnly ? ma_encoding_format_vorbis : ma_encoding_format_unknown);
    }
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, 0);
    chooseBackends(config, nullptr);
    EXPECT_EQ(config.customBackendCount, kDecodingBackendCount);
    EXPECT_EQ(config.encodingFormat, ma_encoding_format_unknown);

    // An address forced to ffmpeg gets the one-entry list and no format.
    {
        PlaybackHints& hints = playbackHints();
        std::lock_guard<std::mutex> lock(hints.mutex);
        hints.ffmpegForcedFiles["/m/a.mkv"] = true;
    }
    config = ma_decoder_config_init(ma_format_f32, 2, 0);
    chooseBackends(config, "/m/a.mkv");
    EXPECT_EQ(config.customBackendCount, 1u);
    EXPECT_EQ(config.ppCustomBackendVTables, FfmpegBackendList);
    EXPECT_EQ(config.encodingFormat, ma_encoding_format_unknown);
    PlaybackHints& hints = playbackHints();
    std::lock_guard<std::mutex> lock(hints.mutex);
    hints.ffmpegForcedFiles.clear();
}

// A stream address with a video extension reaches a reader only when its
// first bytes confirm the container.
TEST(DecodingBackends, VideoUrlSniff) {
    testutil::MemoryOpener opener;
    const std::string mp4Bytes = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(100, '\0');
    opener.add("https://memory.test/film.mkv?sig=1", mp4Bytes);
    opener.add("https://memory.test/film.MP4", mp4Bytes);
    opener.add("https://memory.test/film.php", mp4Bytes);
    const auto matches = [](const std::string& a, const char* ext) { return videoUrlSniffMatches(utf8ToWide(a), a, ext); };
    EXPECT_TRUE(matches("https://memory.test/film.mkv?sig=1", ".mp4"));
    EXPECT_FALSE(matches("https://memory.test/film.mkv?sig=1", ".mkv"));
    EXPECT_TRUE(matches("https://memory.test/film.MP4", ".mp4"));
    EXPECT_FALSE(matches("https://memory.test/film.php", ".mp4"));  // no video extension
    EXPECT_EQ(opener.opens("https://memory.test/film.php"), 0);
    EXPECT_FALSE(matches("mem://film.mp4", ".mp4"));  // not a stream address
}

TEST(DecodingBackends, FallbackLine) {
    testutil::LogCapture log;
    logFallbackTrack("/m/film.mp4", -1, 1);
    logFallbackTrack("https://cdn.test/f.mp4?token=abc", 2, 0);
    EXPECT_NE(log.text().find("Zaskok: stopu -1 nikdo neprehral, hraje nase stopa 1 - /m/film.mp4"), std::string::npos);
    EXPECT_NE(log.text().find("Zaskok: stopu 2 nikdo neprehral, hraje nase stopa 0 - https://cdn.test/f.mp4?token=..."),
              std::string::npos)
        << log.text();
}

}  // namespace
