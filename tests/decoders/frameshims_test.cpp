/*
 * Exercises two decoder wrappers with media made by ffmpeg, with garbage and with null arguments.
 * The FLAC stream pulls its bytes through a read callback, so a MemorySupply stands behind it and
 * shows how much was asked for; its samples must equal ffmpeg's bit for bit. The MP3 decoder is
 * pushed instead: a buffer goes in, at most one frame is consumed, and the caller moves on by the
 * reported byte count. Decoding also leaves behind an accepted header, which mp3FrameLength
 * compares with later buffers, so the frame length checks depend on what was decoded or reset
 * before them.
 */
#include "decoders/frameshims.h"

#include "decoders/esprobe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media.h"
#include "testutil.h"

namespace {

// A byte supply over a string that records the size of every read it answers.
struct MemorySupply {
    std::string bytes;
    size_t offset = 0;
    std::vector<size_t> reads;

    // Static because the FLAC shim takes a plain function and a context pointer; the context is
    // the supply itself. The supply must therefore outlive the stream, which the tests get by
    // declaring it first, so that it is destroyed last.
    static size_t read(void* context, void* buffer, size_t count) {
        auto* self = static_cast<MemorySupply*>(context);
        // offset stays at or below the size, so the subtraction cannot wrap. At the end n is 0,
        // which is how the reader learns that nothing is left; that 0 is recorded too.
        const size_t n = std::min(count, self->bytes.size() - self->offset);
        std::memcpy(buffer, self->bytes.data() + self->offset, n);
        self->offset += n;
        self->reads.push_back(n);
        return n;
    }
};

// Copies instead of casting the pointer, so the string's alignment does not matter. Bytes that do
// not fill a float are dropped: 10 bytes give 2 floats.
std::vector<float> floatsOf(const std::string& raw) {
    std::vector<float> out(raw.size() / sizeof(float));
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// Two different channels, the second with noise, so that swapped or duplicated channels cannot
// compare equal. The trailing space lets encoder arguments be appended directly.
const char kTone[] = "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t)+0.1*random(0):s=44100:d=1.5\" ";

TEST(FlacShim, DecodesNativeAndOggFlacLikeFfmpeg) {
    struct Case {
        const char* name;
        std::string args;
        int channels;
    };
    const Case cases[] = {
        {"shim_stereo16.flac", std::string(kTone) + "-c:a flac", 2},
        {"shim_stereo16.oga", std::string(kTone) + "-c:a flac -f ogg", 2},
        {"shim_mono24.flac", std::string(kTone) + "-ac 1 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testutil::mediaFixture(c.name, c.args);
        // The reference is ffmpeg's decode of the same file, written as raw 32-bit floats and kept
        // as a second fixture beside the first.
        const std::vector<float> expected = floatsOf(
            testutil::readFile(testutil::mediaFixture(std::string(c.name) + ".f32", "-i '" + path + "' -f f32le")));
        MemorySupply supply{testutil::readFile(path), 0, {}};
        FlacStreamPtr stream(flacStreamOpen(&MemorySupply::read, &supply));
        ASSERT_TRUE(stream);
        std::vector<float> got;
        std::vector<float> block(1000 * c.channels);
        uint64_t n = 0;
        // The read returns frames, not floats, so n is multiplied by the channel count: 1000
        // stereo frames are 2000 floats. The last block may be short, and only its filled part is
        // copied.
        while ((n = flacStreamReadFrames(stream.get(), 1000, block.data())) > 0)
            got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n) * c.channels);
        // Has to stop the test on a mismatch, because the memcmp below reads got.size() floats
        // from both vectors.
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
        // position counts the bytes drawn from the callback, so after a full decode it agrees with
        // the supply's own offset.
        EXPECT_EQ(stream->position, supply.offset);
        // Reading past the end stays at 0 frames instead of failing or starting over.
        EXPECT_EQ(flacStreamReadFrames(stream.get(), 1000, block.data()), 0u);
    }
}

TEST(FlacShim, RefusesWhatIsNoFlacStream) {
    EXPECT_EQ(flacStreamOpen(nullptr, nullptr), nullptr);
    std::mt19937 rng(3);
    // 0 and 3 bytes cannot hold the four-byte marker. 42 bytes are exactly marker, block header
    // and STREAMINFO, and the larger sizes leave plenty of garbage to search through. The fixed
    // seed keeps a failure repeatable.
    for (size_t size : {0, 3, 42, 4096, 70000}) {
        MemorySupply supply;
        supply.bytes.resize(size);
        for (char& ch : supply.bytes) ch = static_cast<char>(rng());
        if (size >= 4) supply.bytes.replace(0, 4, "fLaC");  // a real marker with garbage behind it
        EXPECT_EQ(flacStreamOpen(&MemorySupply::read, &supply), nullptr) << size;
    }
    float out[4];
    EXPECT_EQ(flacStreamReadFrames(nullptr, 1, out), 0u);
    flacStreamClose(nullptr);
}

TEST(FlacShim, SeeksOnlyForwardByReading) {
    const std::string path = testutil::mediaFixture("shim_stereo16.flac", std::string(kTone) + "-c:a flac");
    MemorySupply supply{testutil::readFile(path), 0, {}};
    FlacStreamPtr stream(flacStreamOpen(&MemorySupply::read, &supply));
    ASSERT_TRUE(stream);
    // Opening has already read the metadata, so the seeks below are measured from this position
    // and not from 0.
    const uint64_t start = stream->position;
    ASSERT_GT(start, 0u);

    supply.reads.clear();
    EXPECT_TRUE(flacStreamOnSeek(stream.get(), 10000, kFlacSeekCurrent));
    // Skipping is done by reading and discarding in blocks of at most 4096 bytes: 4096 + 4096 +
    // 1808 = 10000.
    EXPECT_EQ(supply.reads, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(stream->position, start + 10000);

    supply.reads.clear();
    // An absolute target is turned into a distance from the current position: start + 10005 lies 5
    // bytes past start + 10000, so one read of 5 is enough.
    EXPECT_TRUE(flacStreamOnSeek(stream.get(), static_cast<int>(start + 10005), kFlacSeekStart));
    EXPECT_EQ(supply.reads, (std::vector<size_t>{5}));
    EXPECT_TRUE(flacStreamOnSeek(stream.get(), 0, kFlacSeekCurrent));

    supply.reads.clear();
    // Both targets lie behind the current position. They are refused before any read, so a failed
    // backward seek does not lose the place in the stream.
    EXPECT_FALSE(flacStreamOnSeek(stream.get(), 0, kFlacSeekStart));
    EXPECT_FALSE(flacStreamOnSeek(stream.get(), -1, kFlacSeekCurrent));
    EXPECT_TRUE(supply.reads.empty());
    // This refusal comes only after reading: the supply is used up on the way, which is why the
    // position equals the full size at the end of the test.
    EXPECT_FALSE(flacStreamOnSeek(stream.get(), 1 << 30, kFlacSeekCurrent));  // the supply runs dry

    int64_t cursor = -1;
    EXPECT_TRUE(flacStreamOnTell(stream.get(), &cursor));
    EXPECT_EQ(static_cast<uint64_t>(cursor), stream->position);
    EXPECT_EQ(stream->position, supply.bytes.size());
}

// The frames of an MPEG-audio file, cut by their headers.
std::vector<std::string> mpegFrames(const std::string& bytes) {
    // Walks from header to header, which works only if the first frame starts at byte 0.
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const int n = audio::mpegAudioFrameLength(reinterpret_cast<const uint8_t*>(bytes.data() + at));
        // Stops at the first position that is no header, or at a frame that is cut off, and keeps
        // the frames found so far. Requiring n > 0 also guarantees that the walk advances.
        if (n <= 0 || at + n > bytes.size()) break;
        frames.push_back(bytes.substr(at, n));
        at += n;
    }
    return frames;
}

// A 0.5-peak tone (-6 dBFS) in every channel, encoded as the arguments say.
std::string mpegFixture(const std::string& name, const std::string& encoder) {
    // A mono encode gets a one-channel source. Downmixing the stereo source would blend the 500
    // and 700 Hz tones, and the peak would no longer be that of a single 0.5 sine.
    const bool mono = encoder.find("-ac 1") != std::string::npos;
    const std::string tone = mono ? "0.5*sin(2*PI*500*t)" : "0.5*sin(2*PI*500*t)|0.5*sin(2*PI*700*t)";
    return testutil::readFile(
        testutil::mediaFixture(name, "-f lavfi -i \"aevalsrc=" + tone + ":s=48000:d=1\" " + encoder));
}

TEST(Mp3Shim, DecodesOneFrameAtATime) {
    struct Case {
        const char* name;
        std::string encoder;
        int samples, channels, rate;
    };
    // The sample counts are per channel: 1152 for MPEG-1 Layer III and for Layer II, 576 for Layer
    // III at the low rates of MPEG-2 and 2.5. The ID3 tag is switched off because mpegFrames would
    // stop at it, the Xing header because that frame carries no sound.
    const Case cases[] = {
        {"shim_l3_stereo.mp3", "-ac 2 -ar 44100 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0", 1152, 2, 44100},
        {"shim_l3_mono.mp3", "-ac 1 -ar 44100 -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0", 1152, 1, 44100},
        {"shim_l3_mpeg2.mp3", "-ac 2 -ar 22050 -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0", 576, 2, 22050},
        {"shim_l3_mpeg25.mp3", "-ac 1 -ar 11025 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0", 576, 1, 11025},
        {"shim_l2.mp2", "-ac 2 -ar 48000 -c:a mp2 -b:a 192k", 1152, 2, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> frames = mpegFrames(mpegFixture(c.name, c.encoder));
        ASSERT_GT(frames.size(), 10u);
        // One decoder serves all frames of a file, since a Layer III frame may use main data
        // stored in the frames before it.
        Mp3FrameDecoderPtr decoder(mp3FrameDecoderCreate());
        ASSERT_TRUE(decoder);
        float peak = 0;
        int decoded = 0;
        for (const std::string& frame : frames) {
            // 7.0 lies far outside the range of decoded samples, so an overwritten element shows.
            // The 8 extra elements keep out[written] valid even for a frame of the largest size.
            std::vector<float> out(kMp3MaxFrameSamples + 8, 7.0f);
            int frameBytes = -1, channels = -1, rate = -1;
            const int n = mp3FrameDecoderDecode(decoder.get(), reinterpret_cast<const uint8_t*>(frame.data()),
                                                static_cast<int>(frame.size()), out.data(), &frameBytes, &channels,
                                                &rate);
            EXPECT_EQ(frameBytes, static_cast<int>(frame.size()));
            // A frame may give no samples and still be consumed; its byte count was checked above,
            // so a caller can always step over it.
            if (n == 0) {
                EXPECT_EQ(channels, -1);  // untouched without samples
                continue;
            }
            ++decoded;
            ASSERT_EQ(n, c.samples);
            EXPECT_EQ(channels, c.channels);
            EXPECT_EQ(rate, c.rate);
            const size_t written = static_cast<size_t>(n) * c.channels;
            EXPECT_EQ(out[written], 7.0f);  // nothing beyond channels x samples
            for (size_t i = 0; i < written; ++i) peak = std::max(peak, std::fabs(out[i]));
        }
        // A few frames may go to filling the bit reservoir; the rest decode.
        EXPECT_GT(decoded, static_cast<int>(frames.size()) - 3);
        EXPECT_NEAR(peak, 0.5f, 0.05f);  // -6 dBFS: the 16-bit samples scaled by 2^-15
    }
}

TEST(Mp3Shim, RefusesNullAndEmptyInput) {
    Mp3FrameDecoderPtr decoder(mp3FrameDecoderCreate());
    const uint8_t data[8] = {0xFF, 0xFB, 0x90, 0x00};
    float out[kMp3MaxFrameSamples];
    int frameBytes = -1;
    // With no decoder the byte count is still written, as 0, and the channel and rate pointers may
    // be null.
    EXPECT_EQ(mp3FrameDecoderDecode(nullptr, data, 8, out, &frameBytes, nullptr, nullptr), 0);
    EXPECT_EQ(frameBytes, 0);
    EXPECT_EQ(mp3FrameDecoderDecode(decoder.get(), nullptr, 8, out, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(mp3FrameDecoderDecode(decoder.get(), data, 8, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(mp3FrameDecoderDecode(decoder.get(), data, 0, out, nullptr, nullptr, nullptr), 0);
    mp3FrameDecoderReset(nullptr);
    // When the length cannot be judged, the answer is the size that was passed in, so the caller
    // hands over the whole buffer.
    EXPECT_EQ(mp3FrameLength(nullptr, data, 8), 8);
    EXPECT_EQ(mp3FrameLength(decoder.get(), nullptr, 8), 8);
}

TEST(Mp3Shim, FrameLengthHandsOverOneFrameOnlyBeforeForeignBytes) {
    const std::string bytes = mpegFixture(
        "shim_l3_stereo.mp3", "-ac 2 -ar 44100 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0");
    const std::vector<std::string> frames = mpegFrames(bytes);
    ASSERT_GT(frames.size(), 4u);
    const auto* all = reinterpret_cast<const uint8_t*>(bytes.data());
    const int size = static_cast<int>(bytes.size());
    const int first = static_cast<int>(frames[0].size());

    Mp3FrameDecoderPtr decoder(mp3FrameDecoderCreate());
    EXPECT_EQ(mp3FrameLength(decoder.get(), all, size), size);  // no header accepted yet
    std::vector<float> out(kMp3MaxFrameSamples);
    int frameBytes = 0;
    // The whole file is offered, yet only the first frame is taken. Its header becomes the
    // accepted one that the length checks below compare against.
    mp3FrameDecoderDecode(decoder.get(), all, size, out.data(), &frameBytes, nullptr, nullptr);
    ASSERT_EQ(frameBytes, first);

    // Matching frames follow: the whole buffer.
    EXPECT_EQ(mp3FrameLength(decoder.get(), all + first, size - first), size - first);
    // One frame followed by foreign bytes, or by fewer than 4 bytes: that frame.
    const std::string second = frames[1];
    const int n = static_cast<int>(second.size());
    struct Case {
        const char* name;
        std::string tail;
        int expected;  // -1: the whole size
    };
    // A tail of fewer than 4 bytes cannot hold a header and counts as foreign. An empty tail is
    // different: the frame then fills the buffer, and its length and the whole size are the same
    // number.
    const Case cases[] = {
        {"foreign bytes", std::string(16, '\x11'), n},
        {"three bytes", "\xFF\xFB\x90", n},
        {"a frame of another rate", "\xFF\xFB\x94\x00\x00\x00\x00\x00", n},
        {"a matching frame", frames[2], -1},
        {"nothing", "", -1},
    };
    for (const Case& c : cases) {
        const std::string buffer = second + c.tail;
        const int bufferSize = static_cast<int>(buffer.size());
        EXPECT_EQ(mp3FrameLength(decoder.get(), reinterpret_cast<const uint8_t*>(buffer.data()), bufferSize),
                  c.expected < 0 ? bufferSize : c.expected)
            << c.name;
    }
    // A header of another stream kind than the accepted one: the whole size.
    const uint8_t layer2[12] = {0xFF, 0xFD, 0x90, 0x00};
    EXPECT_EQ(mp3FrameLength(decoder.get(), layer2, 12), 12);
    // Four bytes hold the header but not the frame it announces, so the size passed in comes back.
    EXPECT_EQ(mp3FrameLength(decoder.get(), all + first, 4), 4);

    // Reset forgets the accepted header: the frame with a foreign tail that was cut to n bytes
    // above now gives the whole size again.
    mp3FrameDecoderReset(decoder.get());
    const std::string buffer = second + std::string(16, '\x11');
    EXPECT_EQ(mp3FrameLength(decoder.get(), reinterpret_cast<const uint8_t*>(buffer.data()),
                             static_cast<int>(buffer.size())),
              static_cast<int>(buffer.size()));
}

TEST(Mp3Shim, RandomBytesStayInsideTheBuffer) {
    std::mt19937 rng(11);
    Mp3FrameDecoderPtr decoder(mp3FrameDecoderCreate());
    std::vector<float> out(kMp3MaxFrameSamples);
    // The decoder is kept across the rounds, so state left by one garbage buffer meets the next
    // one.
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> b(rng() % 3000);
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        if (b.size() > 4 && (i & 1)) {  // a plausible header in front half the time
            b[0] = 0xFF;
            b[1] = 0xFB;
            // Clears the lowest bit of the bitrate index, so that the index cannot be the
            // forbidden 15: 0xF8 becomes 0xE8.
            b[2] &= 0xEF;
        }
        int frameBytes = 0;
        mp3FrameDecoderDecode(decoder.get(), b.data(), static_cast<int>(b.size()), out.data(), &frameBytes, nullptr,
                              nullptr);
        EXPECT_LE(frameBytes, static_cast<int>(b.size()));
        // The result is not compared; the call only has to cope with the same bytes after the
        // decode attempt.
        mp3FrameLength(decoder.get(), b.data(), static_cast<int>(b.size()));
    }
}

}  // namespace
