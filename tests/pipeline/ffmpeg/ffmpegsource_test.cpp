#include "pipeline/ffmpeg/ffmpegsource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/text.h"
#include "logcapture.h"
#include "media.h"
#include "mediainfo/hints.h"
#include "pipeline/backends.h"
#include "pipeline/ffmpeg/ffmpegsettings.h"
#include "pipeline/formats.h"
#include "pipeline/opentrack.h"
#include "platform/clock.h"
#include "platform/pipes.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// 4 s of two different tones at 48 kHz in WavPack, which no reader of ours reads.
std::string wavPackFixture() {
    return testutil::mediaFixture(
        "ffsrc_tones.wv", "-f lavfi -i 'aevalsrc=sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=4' -c:a wavpack");
}
// Two audio streams (48 kHz mono, 44.1 kHz stereo) in Matroska as WavPack.
std::string twoStreamFixture() {
    return testutil::mediaFixture("ffsrc_two.mka",
                                  "-f lavfi -i sine=f=440:d=1:sample_rate=48000 -f lavfi "
                                  "-i 'aevalsrc=sin(880*2*PI*t)|0.25*sin(220*2*PI*t):s=44100:d=1' "
                                  "-map 0 -map 1 -c:a wavpack");
}

// Everything the data source delivers, read as miniaudio reads it.
std::vector<float> readAll(FfmpegSource& source, uint64_t maxFrames = UINT64_MAX) {
    const uint32_t ch = source.channels();
    std::vector<float> out;
    std::vector<float> buffer(4096 * ch);
    while (out.size() / ch < maxFrames) {
        const ma_uint64 want = std::min<uint64_t>(4096, maxFrames - out.size() / ch);
        ma_uint64 got = 0;
        const ma_result r = ma_data_source_read_pcm_frames(source.dataSource(), buffer.data(), want, &got);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got * ch));
        if (got == 0 || r != MA_SUCCESS) break;
    }
    return out;
}

void expectSamePcm(const std::vector<float>& ours, const std::vector<float>& reference, int channels) {
    ASSERT_EQ(ours.size(), reference.size());
    const testutil::AudioMatch match = testutil::compareAudio(ours, reference, channels, 0.0f);
    EXPECT_TRUE(match.matched) << match.describe();
}

std::vector<float> tail(const std::vector<float>& pcm, size_t fromFrame, int channels) {
    return std::vector<float>(pcm.begin() + static_cast<std::ptrdiff_t>(fromFrame * channels), pcm.end());
}

// No process of that id is left, not even a zombie.
bool gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class FfmpegSourceTest : public ::testing::Test {
protected:
    void SetUp() override { setFfmpegEnabled(true); }
    void TearDown() override {
        setFfmpegEnabled(false);
        setConfiguredFfmpegPath(u"");
    }

    // An executable shell script standing in for ffmpeg.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir.file(name);
        testutil::writeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // ffmpeg itself, behind a script that writes each command line into a log.
    std::string recordingFfmpeg() {
        return script("ffmpeg", "printf '%s\\n' \"$*\" >> " + commandLog() + "\nexec /usr/bin/ffmpeg \"$@\"\n");
    }
    std::string commandLog() const { return dir.file("commands.log"); }
    std::vector<std::string> commands() const {
        return fs::exists(commandLog()) ? testutil::splitLines(testutil::readFile(commandLog()))
                                        : std::vector<std::string>{};
    }
    // A fake ffmpeg: its probe describes an 8000 Hz track of the given layout
    // and duration; its decoding child runs `decode`.
    std::string fakeFfmpeg(const std::string& layout, const std::string& duration, const std::string& decode) {
        return script("fake-ffmpeg", "if [ \"$2\" = -hide_banner ]; then\n  printf '  Duration: " + duration +
                                         ", start: 0\\n  Stream #0:0: Audio: pcm_f32le, 8000 Hz, " + layout +
                                         ", flt\\n' >&2\n  exit 1\nfi\n" + decode + "\n");
    }
    // Interleaved floats, each its own index, written as a raw file.
    std::string pcmFile(const std::string& name, size_t samples) {
        std::string bytes(samples * sizeof(float), '\0');
        for (size_t i = 0; i < samples; ++i) {
            const float v = static_cast<float>(i) / 1024.0f;
            std::memcpy(&bytes[i * sizeof(float)], &v, sizeof v);
        }
        testutil::writeFile(dir.file(name), bytes);
        return dir.file(name);
    }
    static std::vector<float> indexSamples(size_t from, size_t count) {
        std::vector<float> v(count);
        for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(from + i) / 1024.0f;
        return v;
    }

    testutil::TempDir dir{"ffsrc"};
    testutil::LogCapture log;
};

TEST_F(FfmpegSourceTest, DecodesWhatOnlyFfmpegReadsAsFfmpegDoes) {
    const std::string file = wavPackFixture();
    FfmpegSource source;
    ASSERT_TRUE(source.open(utf8ToWide(file), -1)) << log.text();
    EXPECT_EQ(source.channels(), 2u);
    EXPECT_EQ(source.sampleRate(), 48000u);
    EXPECT_EQ(source.lengthFrames(), 192000);
    EXPECT_THAT(log.text(), HasSubstr("ffmpeg: zaloha otevrela stopu 48000 Hz / 2 kanalu (4.0 s) - " + file));
    const std::vector<float> reference = testutil::referenceDecode(file);
    expectSamePcm(readAll(source), reference, 2);
    EXPECT_EQ(source.cursor(), 192000u);

    float one[2];
    ma_uint64 got = 7;
    EXPECT_EQ(ma_data_source_read_pcm_frames(source.dataSource(), one, 1, &got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    ma_format format{};
    ma_uint32 channels = 0, rate = 0;
    ma_channel map[2] = {};
    EXPECT_EQ(ma_data_source_get_data_format(source.dataSource(), &format, &channels, &rate, map, 2), MA_SUCCESS);
    EXPECT_EQ(format, ma_format_f32);
    EXPECT_EQ(map[0], MA_CHANNEL_FRONT_LEFT);
}

// The input's metadata comes before ffmpeg's own duration line: a title that
// reads like one changes neither the length nor the logged duration.
TEST_F(FfmpegSourceTest, ATitleThatReadsLikeADurationIsNoDuration) {
    const std::string file = testutil::mediaFixture(
        "ffsrc_duration_title.wv", "-f lavfi -i 'aevalsrc=sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=4' "
                                   "-c:a wavpack -metadata title='Duration: 10:00:00.00'");
    FfmpegSource source;
    ASSERT_TRUE(source.open(utf8ToWide(file), -1)) << log.text();
    EXPECT_EQ(source.lengthFrames(), 192000);
    EXPECT_THAT(log.text(), HasSubstr("ffmpeg: zaloha otevrela stopu 48000 Hz / 2 kanalu (4.0 s) - " + file));
    EXPECT_EQ(readAll(source).size(), 192000u * 2);
}

// Through the decoding backends: a file that no reader of ours plays decodes
// through the ffmpeg source when ffmpeg use is on, and does not when it is off.
TEST_F(FfmpegSourceTest, TheBackendPlaysWhatNoOwnReaderPlays) {
    struct Case {
        std::string file;
        int channels;  // the first stream's own
    };
    for (const Case& c : {Case{wavPackFixture(), 2}, Case{twoStreamFixture(), 1}}) {
        const std::string& file = c.file;
        const std::vector<float> reference = testutil::referenceDecode(file);
        DecoderPtr decoder = initTrackDecoder(utf8ToWide(file), file, c.channels);
        ASSERT_TRUE(decoder) << file << "\n" << log.text();
        ASSERT_EQ(decoder->outputChannels, static_cast<ma_uint32>(c.channels));
        std::vector<float> pcm(reference.size() + 64);
        ma_uint64 frames = 0;
        ma_decoder_read_pcm_frames(decoder.get(), pcm.data(), pcm.size() / decoder->outputChannels, &frames);
        pcm.resize(frames * decoder->outputChannels);
        expectSamePcm(pcm, reference, static_cast<int>(decoder->outputChannels));
    }
    setFfmpegEnabled(false);
    EXPECT_FALSE(initTrackDecoder(utf8ToWide(twoStreamFixture()), twoStreamFixture(), 2));
}

// The whole road from openTrack: a Matroska file whose codec no reader of ours
// decodes is playable with ffmpeg use on, and decodes through the ffmpeg
// source; with it off it is not playable, unless the address is forced to ffmpeg.
TEST_F(FfmpegSourceTest, OpenTrackPlaysThroughFfmpegWhenSwitchedOnOrForced) {
    const std::string file = twoStreamFixture();
    const std::vector<float> reference = testutil::referenceDecode(file);
    OpenedTrack track = openTrack(file, 1);  // the first stream's own channel count
    ASSERT_TRUE(track.ok) << log.text();
    ASSERT_TRUE(track.decoder);
    EXPECT_THAT(log.text(), HasSubstr("ffmpeg: zaloha otevrela stopu 48000 Hz / 1 kanalu (1.0 s) - " + file));
    std::vector<float> pcm(reference.size() + 64);
    ma_uint64 frames = 0;
    ma_decoder_read_pcm_frames(track.decoder.get(), pcm.data(), pcm.size(), &frames);
    pcm.resize(frames);
    expectSamePcm(pcm, reference, 1);
    track = OpenedTrack();

    setFfmpegEnabled(false);
    EXPECT_FALSE(openTrack(file, 2).ok);
    EXPECT_THAT(log.text(), HasSubstr("neprehravam: " + file));
    {
        std::lock_guard<std::mutex> lock(playbackHints().mutex);
        playbackHints().ffmpegForcedFiles[file] = true;
    }
    track = openTrack(file, 2);
    EXPECT_TRUE(track.ok);
    EXPECT_TRUE(track.decoder);
    EXPECT_EQ(log.count("ffmpeg: zaloha otevrela stopu"), 2u);
    std::lock_guard<std::mutex> lock(playbackHints().mutex);
    playbackHints().ffmpegForcedFiles.clear();
}

// Files that miniaudio's built-in decoders read are left to them; a name that
// promises such a file but holds something else goes to ffmpeg.
TEST_F(FfmpegSourceTest, FilesOfTheBuiltInDecodersAreLeftToThem) {
    const std::string wav = testutil::mediaFixture("ffsrc_plain.wav", "-f lavfi -i sine=d=0.2 -c:a pcm_s16le");
    const std::string disguised = dir.file("really-wavpack.wav");
    fs::copy_file(wavPackFixture(), disguised);
    struct Case {
        std::string path;
        ma_result result;
    };
    for (const Case& c : {Case{wav, MA_NO_BACKEND}, Case{disguised, MA_SUCCESS}, Case{dir.file("notes.txt"), MA_NO_BACKEND},
                          Case{"zorv-plugin://cz.a.b/a.wv", MA_NO_BACKEND}}) {
        ma_data_source* source = nullptr;
        EXPECT_EQ(FfmpegBackend.onInitFile(nullptr, c.path.c_str(), nullptr, nullptr, &source), c.result) << c.path;
        if (source != nullptr) FfmpegBackend.onUninit(nullptr, source, nullptr);
    }
}

TEST_F(FfmpegSourceTest, SeeksStartFfmpegAtTheTarget) {
    const std::string file = wavPackFixture();
    setConfiguredFfmpegPath(utf8ToWide(recordingFfmpeg()));
    const std::vector<float> reference = testutil::referenceDecode(file);
    FfmpegSource source;
    ASSERT_TRUE(source.open(utf8ToWide(file), -1)) << log.text();
    ASSERT_EQ(commands().size(), 2u);  // the probe and the decoding child
    EXPECT_EQ(commands()[0], "-nostdin -hide_banner -i file:" + file);
    EXPECT_EQ(commands()[1], "-nostdin -v error -i file:" + file + " -f f32le -ar 48000 -ac 2 -");
    const int first = source.process->pid();

    // (The script logs its command line before ffmpeg runs, so once PCM has
    // come the line is there.)
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(source.dataSource(), 96000), MA_SUCCESS);
    EXPECT_TRUE(gone(first));  // the replaced child is ended and reaped
    EXPECT_EQ(source.cursor(), 96000u);
    expectSamePcm(readAll(source), tail(reference, 96000, 2), 2);
    EXPECT_EQ(commands().back(), "-nostdin -v error -ss 2.000000 -i file:" + file + " -f f32le -ar 48000 -ac 2 -");

    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(source.dataSource(), 0), MA_SUCCESS);
    expectSamePcm(readAll(source, 4800), std::vector<float>(reference.begin(), reference.begin() + 9600), 2);
    ASSERT_EQ(commands().size(), 4u);
    EXPECT_THAT(commands().back(), Not(HasSubstr("-ss")));
}

TEST_F(FfmpegSourceTest, TheRequestedTrackChoosesTheAudioStream) {
    const std::string file = twoStreamFixture();
    setConfiguredFfmpegPath(utf8ToWide(recordingFfmpeg()));
    struct Case {
        int32_t requested;
        int32_t track;
        uint32_t rate;
        const char* map;
    };
    for (const Case& c : {Case{1, 1, 44100, " -map 0:a:1 "}, Case{3, 0, 48000, " -map 0:a:0 "}, Case{-1, -1, 48000, ""}}) {
        FfmpegSource source;
        ASSERT_TRUE(source.open(utf8ToWide(file), c.requested)) << log.text();
        EXPECT_EQ(source.track, c.track);
        EXPECT_EQ(source.sampleRate(), c.rate);
        if (*c.map != '\0') {
            EXPECT_THAT(commands().back(), HasSubstr(c.map));
        } else {
            EXPECT_THAT(commands().back(), Not(HasSubstr("-map")));
        }
        testutil::ReferenceOptions options;
        options.stream = std::max(c.track, 0);
        expectSamePcm(readAll(source), testutil::referenceDecode(file, options), static_cast<int>(source.channels()));
    }
}

// Addresses with shell characters, or that begin with '-', are one file name
// to ffmpeg; nothing in them runs and no option is added.
TEST_F(FfmpegSourceTest, HostileFileNamesAreJustFileNames) {
    struct InFolder {  // the names are relative: the test runs in the temporary folder
        fs::path back = fs::current_path();
        explicit InFolder(const std::string& folder) { fs::current_path(folder); }
        ~InFolder() { fs::current_path(back); }
    };
    std::optional<InFolder> inFolder(std::in_place, dir.path());
    const std::vector<float> reference = testutil::referenceDecode(wavPackFixture());
    for (const std::string name : {"a;b $(touch ran1) `touch ran2` & | > x.wv", "-y.wv", "-filter_complex.wv"}) {
        fs::copy_file(wavPackFixture(), name, fs::copy_options::overwrite_existing);
        FfmpegSource source;
        ASSERT_TRUE(source.open(utf8ToWide(name), -1)) << name << "\n" << log.text();
        expectSamePcm(readAll(source, 4800), std::vector<float>(reference.begin(), reference.begin() + 9600), 2);
    }
    EXPECT_FALSE(fs::exists("ran1"));
    EXPECT_FALSE(fs::exists("ran2"));
    EXPECT_FALSE(fs::exists("x.wv"));
    {
        // A lone "-" is a file of that name (here none), never standard input.
        FfmpegSource source;
        EXPECT_FALSE(source.open(u"-", -1));
        EXPECT_THAT(log.text(), HasSubstr("ffmpeg: soubor nema pouzitelnou zvukovou stopu - -"));
    }
    inFolder.reset();

    for (const std::u16string& refused : {utf8ToWide(dir.file("a\".wv")), u"file:" + utf8ToWide(wavPackFixture()),
                                          u"concat:" + utf8ToWide(wavPackFixture())}) {
        FfmpegSource source;
        EXPECT_FALSE(source.open(refused, -1));
    }
    EXPECT_EQ(log.count("ffmpeg: cesta k mediu odmitnuta (uvozovka, ridici znak nebo protokol ffmpegu) - "), 3u);
}

TEST_F(FfmpegSourceTest, AFileWithoutUsableAudioFailsAndLeavesNoChild) {
    const std::string junk = dir.file("junk.wv");
    testutil::writeFile(junk, std::string(4096, 'x'));
    FfmpegSource source;
    EXPECT_FALSE(source.open(utf8ToWide(junk), -1));
    EXPECT_THAT(log.text(), HasSubstr("ffmpeg: soubor nema pouzitelnou zvukovou stopu - " + junk));
    EXPECT_FALSE(source.process);
    EXPECT_FALSE(source.pipe.valid());

    setConfiguredFfmpegPath(utf8ToWide(dir.file("no-such-ffmpeg")));
    EXPECT_FALSE(source.open(utf8ToWide(wavPackFixture()), -1));
}

TEST_F(FfmpegSourceTest, ClosingEndsTheChild) {
    FfmpegSource source;
    ASSERT_TRUE(source.open(utf8ToWide(wavPackFixture()), -1));
    const int pid = source.process->pid();
    source.close();
    EXPECT_TRUE(gone(pid));
    float frame[2];
    ma_uint64 got = 0;
    EXPECT_EQ(ma_data_source_read_pcm_frames(source.dataSource(), frame, 1, &got), MA_INVALID_OPERATION);
}

// A pipe read that ends inside a frame delivers whole frames only; the rest of
// the frame comes with the next read.
TEST_F(FfmpegSourceTest, FramesCutByThePipeAreCompletedByTheNextRead) {
    const std::string data = pcmFile("six.f32", 100 * 6);
    setConfiguredFfmpegPath(utf8ToWide(
        fakeFfmpeg("5.1", "00:00:00.10", "head -c 1000 " + data + "; sleep 0.2; tail -c +1001 " + data)));
    FfmpegSource source;
    ASSERT_TRUE(source.open(u"/m/six.wv", -1)) << log.text();
    EXPECT_EQ(source.channels(), 6u);
    EXPECT_EQ(source.lengthFrames(), 800);
    EXPECT_EQ(readAll(source), indexSamples(0, 600));
}

TEST_F(FfmpegSourceTest, AChildThatSendsNothingFailsTheOpen) {
    setConfiguredFfmpegPath(utf8ToWide(fakeFfmpeg("stereo", "N/A", "exit 0")));
    FfmpegSource source;
    EXPECT_FALSE(source.open(u"/m/silent.wv", -1));
    EXPECT_THAT(log.text(), HasSubstr("ffmpeg: stopa nevydala ani vzorek - /m/silent.wv"));
    EXPECT_FALSE(source.process);
}

// A child that stops writing ends the track after 10 s without data.
TEST_F(FfmpegSourceTest, AStalledChildEndsTheTrackAtTheTimeCap) {
    const std::string data = pcmFile("two.f32", 2 * 2);
    setConfiguredFfmpegPath(utf8ToWide(fakeFfmpeg("stereo", "N/A", "cat " + data + "; exec sleep 300")));
    FfmpegSource source;
    ASSERT_TRUE(source.open(u"/m/stall.wv", -1)) << log.text();
    EXPECT_EQ(source.lengthFrames(), 0);
    const int pid = source.process->pid();
    platform::FakeClock clock;
    std::vector<float> out(20);
    ma_uint64 got = 0;
    EXPECT_EQ(ma_data_source_read_pcm_frames(source.dataSource(), out.data(), 10, &got), MA_SUCCESS);
    EXPECT_EQ(got, 2u);
    EXPECT_GE(clock.now() - 1000000, 10000);
    EXPECT_THAT(log.text(), HasSubstr("ffmpeg: cteni z roury prekrocilo strop 10000 ms, ukoncuji"));
    EXPECT_EQ(ma_data_source_read_pcm_frames(source.dataSource(), out.data(), 10, &got), MA_AT_END);
    source.close();
    EXPECT_TRUE(gone(pid));
}

// The direct PCM mode: the program's header is checked before any PCM is taken.
TEST_F(FfmpegSourceTest, DirectPcmHeadersAreChecked) {
    const std::string data = pcmFile("mono.f32", 100);
    struct Case {
        const char* name;
        const char* header;
        bool ok;
    };
    const Case cases[] = {
        {"valid", "ZORVPCM1\\144\\0\\0\\0\\0\\0\\0\\0", true},
        {"no frames", "ZORVPCM1\\0\\0\\0\\0\\0\\0\\0\\0", false},
        {"too many frames", "ZORVPCM1\\001\\246\\033\\343\\0\\0\\0\\0", false},  // 3810240001
        {"most frames", "ZORVPCM1\\000\\246\\033\\343\\0\\0\\0\\0", true},      // 3810240000
        {"other magic", "ZORVPCM2\\144\\0\\0\\0\\0\\0\\0\\0", false},
        {"cut short", "ZORVPCM1\\144\\0", false},
    };
    for (const Case& c : cases) {
        // A header cut short is all the program writes.
        const bool cut = std::strcmp(c.name, "cut short") == 0;
        FfmpegSource source;
        source.ffmpegPath =
            utf8ToWide(script("direct", "printf '" + std::string(c.header) + "'" + (cut ? "" : "; cat " + data) + "\n"));
        source.directArguments = {u"--start-at"};
        source.directHeader = true;
        source.setFormat(1, 8000);
        EXPECT_EQ(source.startDecoding(0.0), c.ok) << c.name;
        EXPECT_EQ(source.process != nullptr, c.ok) << c.name;
        if (std::strcmp(c.name, "valid") != 0) continue;
        EXPECT_EQ(source.lengthFrames(), 100);
        ASSERT_TRUE(source.readPipe());
        ASSERT_TRUE(source.initDataSource());
        EXPECT_EQ(readAll(source), indexSamples(0, 100));
    }
    uint8_t header[16] = {'Z', 'O', 'R', 'V', 'P', 'C', 'M', '1', 0x00, 0xA6, 0x1B, 0xE3};
    uint64_t frames = 0;
    EXPECT_TRUE(parseDirectPcmHeader(header, frames));
    EXPECT_EQ(frames, FfmpegSource::kMaxDirectFrames);
}

// In the direct PCM mode a seek back within the second kept behind the read
// position needs no new child; one further back starts the program at the target.
TEST_F(FfmpegSourceTest, DirectPcmSeeksBackWithinTheKeptSecond) {
    // More than one pipe read holds, so the kept part moves on while reading.
    const std::string data = pcmFile("long.f32", 200000);
    FfmpegSource source;
    source.ffmpegPath = utf8ToWide(script(
        "direct", "printf '%s\\n' \"$*\" >> " + commandLog() + "\ntail -c +$(( $2 * 4 + 1 )) " + data + "\n"));
    source.directArguments = {u"--start-at"};
    source.setFormat(1, 8000);
    ASSERT_TRUE(source.startDecoding(0.0));
    ASSERT_TRUE(source.readPipe());
    ASSERT_TRUE(source.initDataSource());
    EXPECT_EQ(readAll(source, 100000), indexSamples(0, 100000));
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(source.dataSource(), 95000), MA_SUCCESS);
    EXPECT_EQ(source.cursor(), 95000u);
    EXPECT_EQ(readAll(source, 100), indexSamples(95000, 100));
    EXPECT_EQ(commands(), std::vector<std::string>{"--start-at 0"});
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(source.dataSource(), 1000), MA_SUCCESS);
    EXPECT_EQ(readAll(source, 100), indexSamples(1000, 100));
    // (Logged before the PCM comes.)
    EXPECT_EQ(commands(), (std::vector<std::string>{"--start-at 0", "--start-at 1000"}));
}

// A tool killed mid-read takes its ffmpeg child with it.
class FfmpegChildDeath : public FfmpegSourceTest {
protected:
    // Runs the holder on the file (and the given program as ffmpeg), kills
    // the holder once its decoding child runs, and answers how the child ended.
    int killHolderAndWatchChild(const std::string& file, const std::string& program) {
        EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned child comes to this test
        std::vector<std::string> arguments = {file};
        if (!program.empty()) arguments.push_back(program);
        platform::UniqueFd output;
        int error = 0;
        std::unique_ptr<platform::PipedChild> holder = platform::PipedChild::start(
            testutil::testProgram("ffmpeg_holder"), arguments, platform::PipedChild::Options{}, output, error);
        EXPECT_TRUE(holder) << std::strerror(error);
        if (!holder) return -1;
        std::string line;
        char c;
        while (platform::readSome(output.get(), &c, 1) == 1 && c != '\n') line += c;
        EXPECT_FALSE(line.empty()) << "the holder did not open the file";
        if (line.empty()) return -1;
        const int child = std::stoi(line);
        EXPECT_FALSE(gone(child));
        ::kill(holder->pid(), SIGKILL);  // the holder alone: the child is in a group of its own
        int status = 0;
        for (int i = 0; i < 10000; ++i) {
            if (::waitpid(child, &status, WNOHANG) == child) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the ffmpeg child outlived the tool";
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
};

TEST_F(FfmpegChildDeath, RealFfmpegDiesWithTheTool) {
    // More PCM than the pipe holds, so ffmpeg is still at work when the tool dies.
    const std::string file = testutil::mediaFixture("ffsrc_long.wv", "-f lavfi -i sine=d=10:sample_rate=48000 -ac 2 -c:a wavpack");
    const int status = killHolderAndWatchChild(file, "");
    EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
}

// A child that neither reads nor writes is ended by its death signal alone.
TEST_F(FfmpegChildDeath, AnIdleChildIsKilledByTheDeathSignal) {
    const std::string data = pcmFile("one.f32", 2);
    const std::string program = fakeFfmpeg("stereo", "N/A", "cat " + data + "; exec sleep 300");
    const int status = killHolderAndWatchChild("/m/idle.wv", program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
