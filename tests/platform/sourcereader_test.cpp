// The source reader over libavformat: stream descriptions in file order with
// the MP4 sample descriptions, raw priming (no edit list, no gapless trim),
// one decoded frame per read with 100-ns times, seeks, the desktop codec set,
// the file kinds it reads, and the open hold of the tests.
#include "platform/sourcereader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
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

// ---- Where a seek lands, against the reader's own decode from the start ----

// Two sweeps, one of them swelling: no stretch of it repeats, so its samples
// tell where in the decode they come from.
const std::string kSweep =
    "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*(300+400*t)*t)*(0.6+0.4*sin(2*PI*1.3*t))|0.3*sin(2*PI*(900-150*t)*t)"
    ":s=44100:d=4' ";

struct Landing {
    bool sample = false;   // a sample came out
    bool matched = false;  // its samples are found in the decode from the start
    int64_t content = 0;   // the frame of that decode where they start
    int64_t stamped = 0;   // the same by the sample's time stamp
    std::string describe;
};

// Seeks to frame `target` of the decode from the start (which begins at time
// t0) and finds the 4096 frames that come out next in it, within `slack` frames
// of where their time stamp puts them.
Landing seekAndFind(SourceReader& reader, const Decoded& all, int64_t target, int64_t slack, float tolerance) {
    Landing l;
    const uint32_t rate = all.type.sampleRate, ch = all.type.channels;
    const int64_t t0 = all.times.front();
    EXPECT_EQ(reader.setCurrentPosition(t0 + target * 10000000 / rate), platform::kSourceOk);
    std::vector<float> got;
    int64_t firstTime = 0;
    while (got.size() < 4096u * ch) {
        SourceSample s;
        if (reader.readSample(0, s) != platform::kSourceOk || (s.flags & platform::kSourceEndOfStream)) break;
        if (!s.present) continue;
        if (!l.sample) firstTime = s.time;
        l.sample = true;
        got.insert(got.end(), s.pcm.begin(), s.pcm.end());
    }
    if (!l.sample || got.size() < 4096u * ch) return l;
    got.resize(4096u * ch);
    l.stamped = std::llround((firstTime - t0) * 1e-7 * rate);
    const int64_t from = std::max<int64_t>(0, l.stamped - slack);
    const int64_t to = std::min<int64_t>(all.pcm.size() / ch, l.stamped + slack + 4096);
    if (to <= from) return l;
    const std::vector<float> near(all.pcm.begin() + from * ch, all.pcm.begin() + to * ch);
    const auto match = testutil::compareAudio(got, near, static_cast<int>(ch), tolerance, 2 * slack, 4096);
    l.matched = match.matched;
    l.content = from + match.offsetFrames;
    l.describe = match.describe();
    return l;
}

// Every codec of the set, in the containers the reader opens: after a seek the
// first sample starts at or before the target, within the codec's longest
// frame, its time stamp is where its samples are, and the decoder was warmed
// up on the packets before it, so the samples are those of the decode from the
// start. AVI counts MP3 and AC-3 time in whole frames, ASF in milliseconds; a
// cold MP3 decoder loses whole frames to its empty bit reservoir.
TEST(SourceReader, ASeekLandsOnTheFrameThatHoldsTheTimeForEveryCodec) {
    const struct {
        const char* name;
        const char* args;
        int64_t longestFrame;
        int64_t slack;    // frames between a time stamp and its samples (ASF counts milliseconds)
        float tolerance;  // the noise AAC's and AC-3's decoders draw afresh after a restart
    } cases[] = {
        {"sk-aac.m4a", "-c:a aac -b:a 128k", 1024, 0, 1e-3f},
        {"sk-aac.aac", "-c:a aac -b:a 128k", 1024, 0, 1e-3f},
        {"sk-mp3.mp3", "-c:a libmp3lame -b:a 128k", 1152, 0, 0.0f},
        {"sk-mp3-32k.mp3", "-c:a libmp3lame -b:a 32k", 1152, 0, 0.0f},  // a reservoir over several frames
        {"sk-mp3-8k.mp3", "-c:a libmp3lame -ar 24000 -b:a 8k", 576, 0, 0.0f},  // 3 bytes of main data a frame
        {"sk-mp3.avi", "-c:a libmp3lame -b:a 128k", 1152, 0, 0.0f},
        {"sk-flac.mp4", "-c:a flac -strict -2", 4608, 0, 0.0f},
        {"sk-alac.m4a", "-c:a alac", 4096, 0, 0.0f},
        {"sk-pcm.wav", "-c:a pcm_s16le", 1024, 0, 0.0f},
        {"sk-pcm.avi", "-c:a pcm_s16le", 1024, 0, 0.0f},
        {"sk-wmav1.wma", "-c:a wmav1 -b:a 128k", 2048, 48, 0.0f},
        {"sk-wmav2.wma", "-c:a wmav2 -b:a 128k", 2048, 48, 0.0f},
        {"sk-ac3.mp4", "-c:a ac3", 1536, 0, 1e-3f},
        {"sk-ac3.avi", "-c:a ac3", 1536, 0, 1e-3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = openOk(testutil::mediaFixture(c.name, kSweep + c.args + kBitexact));
        ASSERT_NE(reader, nullptr);
        const Decoded all = decodeStream(*reader, 0);
        const int64_t rate = all.type.sampleRate;
        ASSERT_GT(all.pcm.size(), size_t(rate * 2 * 38 / 10));
        // At 2.0, 0.028, 3.4, 0 and 1.066 s.
        for (const int64_t at : {int64_t{88207}, int64_t{1234}, int64_t{150001}, int64_t{0}, int64_t{47000}}) {
            const int64_t target = at * rate / 44100;
            SCOPED_TRACE(target);
            const Landing l = seekAndFind(*reader, all, target, c.slack, c.tolerance);
            ASSERT_TRUE(l.sample);
            EXPECT_TRUE(l.matched) << l.describe;
            EXPECT_LE(l.content, target);
            EXPECT_GT(l.content, target - c.longestFrame);
            EXPECT_NEAR(l.stamped, l.content, c.slack);
        }
        // Past the end there is nothing more; a seek back starts again.
        EXPECT_FALSE(seekAndFind(*reader, all, 10 * 44100, c.slack, c.tolerance).sample);
        EXPECT_TRUE(seekAndFind(*reader, all, 1234, c.slack, c.tolerance).matched);
    }
}

// A WMA file with a simple index whose entries point 1.5 s past their times:
// the demuxer goes where the index says, and the seek starts further back
// until it lands at or before the target.
std::string wmaWithLateIndex() {
    const std::string path =
        testutil::mediaFixture("sk-late-index-made.wma", kSweep + "-c:a wmav2 -b:a 128k" + kBitexact);
    std::string bytes = testutil::readFile(path);
    const auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes.at(at + i));
        return v;
    };
    const auto put = [](std::string& out, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
    };
    // The file properties object (its preroll in ms) and the data object (its size, its packet count).
    const std::string propsGuid("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
    const std::string dataGuid("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
    const size_t props = bytes.find(propsGuid);
    const size_t data = bytes.find(dataGuid);
    if (props == std::string::npos || data == std::string::npos) throw std::runtime_error("not an ASF file: " + path);
    const double preroll = static_cast<double>(le(props + 80, 8)) / 1000;
    const uint64_t packets = le(data + 40, 8);
    const double seconds = 4.0;
    bytes.resize(data + le(data + 16, 8));  // the index follows the data object
    std::string entries;
    int count = 0;
    for (; count - preroll < seconds; ++count) {
        const double time = count - preroll;  // what the entry stands for
        const double pointed = time < 0 ? 0 : std::min(seconds, time + 1.5);
        put(entries, std::min<uint64_t>(packets - 1, static_cast<uint64_t>(pointed / seconds * packets)), 4);
        put(entries, 1, 2);
    }
    std::string index("\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB", 16);
    put(index, 16 + 8 + 16 + 8 + 4 + 4 + entries.size(), 8);
    index += bytes.substr(props + 24, 16);  // the file id
    put(index, 10000000, 8);                // an entry a second
    put(index, 1, 4);
    put(index, static_cast<uint64_t>(count), 4);
    const std::string copy = std::filesystem::path(path).replace_filename("sk-late-index.wma").string();
    const std::string part = copy + ".part" + std::to_string(::getpid());
    testutil::writeFile(part, bytes + index + entries);
    std::filesystem::rename(part, copy);
    return copy;
}

TEST(SourceReader, ASeekStartsFurtherBackWhereTheDemuxerLandsPastTheTime) {
    auto reader = openOk(wmaWithLateIndex());
    ASSERT_NE(reader, nullptr);
    const Decoded all = decodeStream(*reader, 0);
    for (const int64_t target : {int64_t{97000}, int64_t{150001}, int64_t{50000}}) {
        SCOPED_TRACE(target);
        const Landing l = seekAndFind(*reader, all, target, 48, 0.0f);
        ASSERT_TRUE(l.sample);
        EXPECT_TRUE(l.matched) << l.describe;
        EXPECT_LE(l.content, target);
        EXPECT_GT(l.content, target - 2048);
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
