// The source reader over libavformat: stream descriptions in file order with
// the MP4 sample descriptions, raw priming (no edit list, no gapless trim),
// one decoded frame per read with 100-ns times, seeks, the desktop codec set,
// the file kinds it reads, and the open hold of the tests.
#include "platform/sourcereader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "media.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

using platform::SourceAudioFormat;
using platform::SourceMajorType;
using platform::SourceMediaType;
using platform::SourceReader;
using platform::SourceSample;

const std::string kBitexact = " -fflags +bitexact -flags:a +bitexact -map_metadata -1 ";
const std::string kTone = "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=44100:d=2' ";

std::string aacM4a() { return testutil::mediaFixture("sr-aac.m4a", kTone + "-c:a aac -b:a 128k" + kBitexact); }
std::string wma() { return testutil::mediaFixture("sr.wma", kTone + "-c:a wmav2 -b:a 128k" + kBitexact); }
std::string mp3() { return testutil::mediaFixture("sr.mp3", kTone + "-c:a libmp3lame -b:a 128k" + kBitexact); }
std::string wav() { return testutil::mediaFixture("sr.wav", kTone + "-c:a pcm_s16le" + kBitexact); }
// AAC (eng), AC-3 (ces) and a small video track.
std::string multiTrack() {
    return testutil::mediaFixture(
        "sr-multi.mp4",
        "-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=1' "
        "-f lavfi -i 'testsrc=d=1:s=32x32:r=5' -map 0:a -map 0:a -map 1:v -ac 2 -c:a:0 aac -c:a:1 ac3 -c:v mpeg4 "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=ces" + kBitexact);
}

std::unique_ptr<SourceReader> openOk(const std::string& path) {
    uint32_t error = 1;
    auto reader = SourceReader::open(path, &error);
    EXPECT_NE(reader, nullptr) << path;
    EXPECT_EQ(error, platform::kSourceOk);
    return reader;
}

// Selects the one stream, asks for float output and reads every sample.
struct Decoded {
    std::vector<float> pcm;
    std::vector<int64_t> times;
    SourceMediaType type;
};
Decoded decodeStream(SourceReader& reader, uint32_t stream) {
    Decoded d;
    EXPECT_EQ(reader.setStreamSelection(platform::kSourceAllStreams, false), platform::kSourceOk);
    EXPECT_EQ(reader.setStreamSelection(stream, true), platform::kSourceOk);
    EXPECT_EQ(reader.setFloatOutput(stream), platform::kSourceOk);
    EXPECT_EQ(reader.currentMediaType(stream, d.type), platform::kSourceOk);
    for (int quiet = 0; quiet < 1000;) {
        SourceSample s;
        if (reader.readSample(stream, s) != platform::kSourceOk || (s.flags & platform::kSourceEndOfStream)) break;
        if (!s.present) {
            ++quiet;
            continue;
        }
        d.times.push_back(s.time);
        d.pcm.insert(d.pcm.end(), s.pcm.begin(), s.pcm.end());
    }
    return d;
}

// The i-th "stsd" box of the file as it is stored (found by its type bytes).
std::string nthStsdBox(const std::string& bytes, int n) {
    size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = bytes.find("stsd", at == 0 ? 0 : at + 4);
        if (at == std::string::npos || at < 4) return {};
    }
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at - 4);
    const uint32_t size = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    return bytes.substr(at - 4, size);
}

TEST(SourceReader, DescribesTheStreamsOfAnMp4InFileOrder) {
    const std::string path = multiTrack();
    auto reader = openOk(path);
    ASSERT_NE(reader, nullptr);
    const std::string bytes = testutil::readFile(path);
    const struct {
        SourceMajorType major;
        SourceAudioFormat subtype;
        const char* language;
    } expected[] = {{SourceMajorType::Audio, SourceAudioFormat::Aac, "eng"},
                    {SourceMajorType::Audio, SourceAudioFormat::Ac3, "ces"},
                    {SourceMajorType::Video, SourceAudioFormat::Unknown, nullptr}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        SourceMediaType t;
        ASSERT_EQ(reader->nativeMediaType(i, 0, t), platform::kSourceOk);
        EXPECT_EQ(t.major, expected[i].major);
        EXPECT_EQ(t.subtype, expected[i].subtype);
        const std::string stsd = nthStsdBox(bytes, static_cast<int>(i));
        ASSERT_FALSE(stsd.empty());
        EXPECT_EQ(std::string(t.mpeg4SampleDescription.begin(), t.mpeg4SampleDescription.end()), stsd);
        std::string language;
        if (expected[i].language != nullptr) {
            EXPECT_EQ(t.channels, 2u);
            EXPECT_EQ(t.sampleRate, 48000u);
            ASSERT_EQ(reader->streamLanguage(i, language), platform::kSourceOk);
            EXPECT_EQ(language, expected[i].language);
        }
        EXPECT_NE(reader->nativeMediaType(i, 1, t), platform::kSourceOk);
    }
    SourceMediaType t;
    EXPECT_EQ(reader->nativeMediaType(3, 0, t), platform::kSourceNoSuchStream);
    EXPECT_EQ(reader->setFloatOutput(7), platform::kSourceNoSuchStream);
    EXPECT_EQ(reader->setFloatOutput(2), platform::kSourceTypeRefused);  // video
    int64_t duration = 0;
    ASSERT_EQ(reader->duration(duration), platform::kSourceOk);
    EXPECT_NEAR(duration / 1e7, 1.0, 0.1);
}

TEST(SourceReader, AnAacTrackComesOutWithItsPrimingAndTimesFromZero) {
    const std::string path = aacM4a();
    auto reader = openOk(path);
    ASSERT_NE(reader, nullptr);
    const Decoded d = decodeStream(*reader, 0);
    EXPECT_EQ(d.type.subtype, SourceAudioFormat::Float);
    EXPECT_EQ(d.type.bitsPerSample, 32u);
    EXPECT_EQ(d.type.channels, 2u);
    EXPECT_EQ(d.type.sampleRate, 44100u);
    // Every packet is one frame of 1024: nothing of the edit list's 1024 priming frames is dropped.
    const size_t packets = testutil::mediaPackets(path).size();
    ASSERT_EQ(d.times.size(), packets);
    EXPECT_EQ(d.pcm.size(), packets * 1024 * 2);
    for (size_t i = 0; i < d.times.size(); ++i) ASSERT_NEAR(d.times[i], i * 1024 * 1e7 / 44100, 1.0) << i;
    // ffmpeg applies the edit list: the same decoder's samples, 1024 frames later in ours.
    const auto match = testutil::compareAudio(d.pcm, testutil::referenceDecode(path), 2, 0.0f, 2048, 40000);
    EXPECT_TRUE(match.matched) << match.describe();
    EXPECT_EQ(match.offsetFrames, -1024);
}

TEST(SourceReader, AnMp3KeepsItsEncoderDelay) {
    const std::string path = mp3();
    auto reader = openOk(path);
    ASSERT_NE(reader, nullptr);
    SourceMediaType t;
    ASSERT_EQ(reader->nativeMediaType(0, 0, t), platform::kSourceOk);
    EXPECT_EQ(t.subtype, SourceAudioFormat::Mp3);
    const Decoded d = decodeStream(*reader, 0);
    // ffmpeg trims the LAME delay (529 decoder + 576 encoder frames); the reader does not.
    const auto match = testutil::compareAudio(d.pcm, testutil::referenceDecode(path), 2, 0.0f, 2048, 40000);
    EXPECT_TRUE(match.matched) << match.describe();
    EXPECT_EQ(match.offsetFrames, -1105);
}

TEST(SourceReader, WmaAndWavDecodeAsFfmpegDoes) {
    const struct {
        std::string path;
        SourceAudioFormat subtype;
    } cases[] = {{wma(), SourceAudioFormat::WmaV8}, {wav(), SourceAudioFormat::Pcm}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reader = openOk(c.path);
        ASSERT_NE(reader, nullptr);
        SourceMediaType t;
        ASSERT_EQ(reader->nativeMediaType(0, 0, t), platform::kSourceOk);
        EXPECT_EQ(t.subtype, c.subtype);
        int64_t duration = 0;
        ASSERT_EQ(reader->duration(duration), platform::kSourceOk);
        EXPECT_NEAR(duration / 1e7, 2.0, 0.1);
        // WMA's own decoder delay (two frames) is held back, as ffmpeg does.
        const Decoded d = decodeStream(*reader, 0);
        const auto match = testutil::compareAudio(d.pcm, testutil::referenceDecode(c.path), 2, 0.0f, 0, 80000);
        EXPECT_TRUE(match.matched) << match.describe();
    }
}

TEST(SourceReader, CodecsWithoutADesktopDecoderRefuseFloatOutput) {
    const struct {
        const char* name;
        const char* args;
        SourceAudioFormat subtype;
        bool decodes;
    } cases[] = {
        {"sr-ac3.mp4", "-c:a ac3", SourceAudioFormat::Ac3, true},
        {"sr-eac3.mp4", "-c:a eac3", SourceAudioFormat::Eac3, false},
        {"sr-opus.mp4", "-c:a libopus -ar 48000", SourceAudioFormat::Unknown, false},
        {"sr-flac.mp4", "-c:a flac -strict -2", SourceAudioFormat::Flac, true},
        {"sr-alac.m4a", "-c:a alac", SourceAudioFormat::Alac, true},
        {"sr-main.m4a", "-c:a aac -profile:a aac_main", SourceAudioFormat::Aac, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = openOk(testutil::mediaFixture(c.name, kTone + c.args + kBitexact));
        ASSERT_NE(reader, nullptr);
        SourceMediaType t;
        ASSERT_EQ(reader->nativeMediaType(0, 0, t), platform::kSourceOk);
        EXPECT_EQ(t.major, SourceMajorType::Audio);
        EXPECT_EQ(t.subtype, c.subtype);
        ASSERT_EQ(reader->setStreamSelection(0, true), platform::kSourceOk);
        EXPECT_EQ(reader->setFloatOutput(0) == platform::kSourceOk, c.decodes);
        SourceSample s;
        EXPECT_EQ(reader->readSample(0, s) == platform::kSourceOk && s.present, c.decodes);
    }
}

TEST(SourceReader, OpensOnlyLocalFilesOfTheKindsItReads) {
    testutil::TempDir dir("sr");
    const std::string ogg = testutil::mediaFixture("sr.ogg", kTone + "-c:a libvorbis" + kBitexact);
    testutil::writeFile(dir.file("vorbis.m4a"), testutil::readFile(ogg));
    testutil::writeFile(dir.file("noise.m4a"), std::string(4096, '\x5a'));
    const struct {
        std::string path;
        uint32_t error;
    } cases[] = {
        {dir.file("vorbis.m4a"), platform::kSourceUnsupportedFile},
        {dir.file("noise.m4a"), platform::kSourceUnsupportedFile},
        {dir.file("missing.m4a"), platform::kSourceFileNotFound},
        {"http://127.0.0.1:9/a.m4a", platform::kSourceFileNotFound},
        {dir.path(), platform::kSourceFailed},
    };
    for (const auto& c : cases) {
        uint32_t error = 0;
        EXPECT_EQ(SourceReader::open(c.path, &error), nullptr) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST(SourceReader, ASeekLandsAtOrBeforeTheTimeAndRestartsTheDecoder) {
    auto reader = openOk(aacM4a());
    ASSERT_NE(reader, nullptr);
    const Decoded all = decodeStream(*reader, 0);
    const double frameTime = 1024 * 1e7 / 44100;
    for (const int64_t target : {int64_t{10000000}, int64_t{0}, int64_t{4567890}}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(reader->setCurrentPosition(target), platform::kSourceOk);
        // A flushed decoder: from the third frame on, the samples are those of
        // the unbroken decode at the same times (within what the decoder's
        // state besides its overlap changes).
        for (int n = 0; n < 5;) {
            SourceSample s;
            ASSERT_EQ(reader->readSample(0, s), platform::kSourceOk);
            ASSERT_FALSE(s.flags & platform::kSourceEndOfStream);
            if (!s.present) continue;
            if (n == 0) {
                EXPECT_LE(s.time, target);
                EXPECT_GT(s.time, target - frameTime);
            }
            const auto k = static_cast<size_t>(std::llround(s.time / frameTime));
            ASSERT_NEAR(s.time, k * frameTime, 1.0);
            if (n >= 2) {
                ASSERT_EQ(s.pcm.size(), 2048u);
                const std::vector<float> same(all.pcm.begin() + k * 2048, all.pcm.begin() + (k + 1) * 2048);
                const auto match = testutil::compareAudio(s.pcm, same, 2, 1e-3f);
                EXPECT_TRUE(match.matched) << match.describe();
            }
            ++n;
        }
    }
}

TEST(SourceReader, ReadsOnlySelectedStreamsWithFloatOutputAndRestartsForAnother) {
    auto reader = openOk(multiTrack());
    ASSERT_NE(reader, nullptr);
    SourceSample s;
    EXPECT_EQ(reader->readSample(0, s), platform::kSourceInvalidRequest);  // no float output yet
    ASSERT_EQ(reader->setStreamSelection(platform::kSourceAllStreams, false), platform::kSourceOk);
    EXPECT_EQ(reader->setFloatOutput(1), platform::kSourceOk);  // not selected: nothing read
    EXPECT_EQ(reader->readSample(1, s), platform::kSourceInvalidRequest);
    EXPECT_EQ(reader->setStreamSelection(9, true), platform::kSourceNoSuchStream);
    const Decoded first = decodeStream(*reader, 0);
    EXPECT_EQ(first.times.front(), 0);
    // The second stream starts from the beginning although the first was read to its end.
    const Decoded second = decodeStream(*reader, platform::kSourceFirstAudioStream + 0);
    EXPECT_EQ(second.pcm.size(), first.pcm.size());
    const Decoded ac3 = decodeStream(*reader, 1);
    ASSERT_FALSE(ac3.times.empty());
    EXPECT_EQ(ac3.times.front(), 0);
    EXPECT_EQ(ac3.type.channels, 2u);
}

// ---- The sample-description walk over crafted boxes ----

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string box(const char* type, const std::string& payload) { return be32(uint32_t(payload.size() + 8)) + type + payload; }
std::string largeBox(const char* type, const std::string& payload) {
    return be32(1) + type + be32(0) + be32(uint32_t(payload.size() + 16)) + payload;
}
std::string tkhd(uint8_t version, uint32_t id) {
    const std::string times(version == 1 ? 16 : 8, '\0');
    return box("tkhd", std::string(1, char(version)) + std::string(3, '\0') + times + be32(id) + std::string(60, '\0'));
}
std::string trak(const std::string& head, const std::string& stsd) {
    return box("trak", head + box("mdia", box("minf", box("stbl", stsd + box("stts", be32(0) + be32(0))))));
}

int64_t readString(void* context, uint64_t offset, void* destination, uint64_t length) {
    const auto* s = static_cast<const std::string*>(context);
    if (offset >= s->size()) return 0;
    const uint64_t n = std::min<uint64_t>(length, s->size() - offset);
    std::memcpy(destination, s->data() + offset, n);
    return static_cast<int64_t>(n);
}

struct WalkCase {
    const char* name;
    std::string file;
    std::vector<std::pair<int32_t, std::string>> expected;  // track id, whole stsd box
};

TEST(SourceReader, SampleDescriptionWalk) {
    const std::string stsdA = box("stsd", be32(0) + be32(1) + box("mp4a", std::string(28, 'a')));
    const std::string stsdB = largeBox("stsd", be32(0) + be32(1) + box("ac-3", std::string(28, 'b')));
    const std::string ftyp = box("ftyp", "isom" + be32(0));
    const std::string mdat = box("mdat", std::string(100, '\0'));
    std::string oversized = be32(uint32_t(platform::kMaxSampleDescriptionBytes + 9)) + "stsd" +
                            std::string(platform::kMaxSampleDescriptionBytes + 1, '\0');
    const WalkCase cases[] = {
        {"two tracks after the media data", ftyp + mdat + box("moov", trak(tkhd(0, 1), stsdA) + trak(tkhd(1, 7), stsdB)),
         {{1, stsdA}, {7, stsdB}}},
        {"moov runs to the end (size 0)", ftyp + be32(0) + "moov" + trak(tkhd(0, 3), stsdA), {{3, stsdA}}},
        {"no moov", ftyp + mdat, {}},
        {"a track without tkhd is left out", box("moov", trak("", stsdA) + trak(tkhd(0, 2), stsdA)), {{2, stsdA}}},
        {"a track without stsd is left out", box("moov", trak(tkhd(0, 2), "")), {}},
        {"an stsd past its parent ends the track", box("moov", box("trak", tkhd(0, 4) + be32(500) + "mdia")), {}},
        {"an oversized stsd is left out", box("moov", trak(tkhd(0, 5), oversized) + trak(tkhd(0, 6), stsdA)),
         {{6, stsdA}}},
        {"a cut tkhd", box("moov", trak(box("tkhd", std::string(10, '\0')), stsdA)), {}},
        {"a cut file", (ftyp + box("moov", trak(tkhd(0, 1), stsdA))).substr(0, 60), {}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found =
            platform::readMp4SampleDescriptions(readString, const_cast<std::string*>(&c.file), c.file.size());
        ASSERT_EQ(found.size(), c.expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].trackId, c.expected[i].first);
            EXPECT_EQ(std::string(found[i].stsd.begin(), found[i].stsd.end()), c.expected[i].second);
        }
    }
}

TEST(SourceReader, AnOpenWaitsAtTheTestHoldUntilItIsReleased) {
    const std::string path = wav();
    platform::SourceReaderOpenHold hold;
    std::atomic<bool> opened{false};
    std::thread t([&] { opened = SourceReader::open(path) != nullptr; });
    while (hold.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(hold.arrived(), 1);
    EXPECT_FALSE(opened.load());
    hold.release();
    t.join();
    EXPECT_TRUE(opened.load());
    EXPECT_EQ(hold.waiting(), 0);
    // Released, later opens go on at once.
    EXPECT_NE(SourceReader::open(path), nullptr);
    EXPECT_EQ(hold.arrived(), 2);
}

}  // namespace
