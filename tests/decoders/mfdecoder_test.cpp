/*
 * Tests MfAudioDecoder from two sides. The first half decodes ffmpeg-made files through libavcodec
 * and checks level, sample count, channel order and delay. The second half replaces the platform's
 * transforms with FakeTransform objects, whose answers are scripted and whose calls are logged in
 * a FakeState that the test shares with them. Stream kinds are plain numbers: 0 raw AAC, 1 LOAS, 2
 * ADTS, 3 AC-3, 4 E-AC-3, 5 MP3, 6 FLAC. The scoped helpers change what the platform offers while
 * they live, so they stand before the open call they are meant to affect.
 */
#include "decoders/mfdecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "media.h"
#include "testutil.h"

namespace {

using platform::AudioMediaType;
using platform::AudioMessage;
using platform::AudioStatus;
using platform::AudioSubtype;

// ffmpeg input arguments: a -6 dBFS 1 kHz sine in both channels.
const std::string kSine =
    "-f lavfi -i 'aevalsrc=0.5011872*sin(2*PI*1000*t)|0.5011872*sin(2*PI*1000*t):s=48000:d=1:c=stereo' ";

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// AudioSpecificConfig of an ADTS header: object type profile + 1, rate index, channels.
std::vector<uint8_t> ascOfAdts(const std::string& frame) {
    const auto* h = reinterpret_cast<const uint8_t*>(frame.data());
    const unsigned aot = (h[2] >> 6) + 1u;
    const unsigned rate = (h[2] >> 2) & 0xFu;
    // The channel number is split over two bytes: its high bit ends byte 2 and its two low bits
    // begin byte 3.
    const unsigned chan = ((h[2] & 1u) << 2) | (h[3] >> 6);
    // The fields are packed as 5 bits of object type, 4 of rate index and 4 of channels, so the
    // rate index straddles the two bytes. Object type 2, rate index 3 and 2 channels give 2<<3 |
    // 3>>1 = 0x11 and 1<<7 | 2<<3 = 0x90, the configuration used in the fake tests below.
    return {static_cast<uint8_t>(aot << 3 | rate >> 1), static_cast<uint8_t>((rate & 1u) << 7 | chan << 3)};
}

std::string stripAdts(const std::string& frame) {
    // The lowest bit of byte 1 says that no CRC follows. When it is set the header has 7 bytes,
    // otherwise 9 with the two CRC bytes.
    const size_t header = (frame[1] & 1) ? 7 : 9;
    return frame.substr(header);
}

struct Decoded {
    std::vector<float> pcm;
    // Counts decode calls that returned true. Output that only drain brings out is in pcm but not
    // in this count.
    size_t framesGivingOutput = 0;
    size_t refused = 0;
};

Decoded decodeAll(audio::MfAudioDecoder& d, const std::vector<std::string>& packets) {
    Decoded out;
    for (const std::string& p : packets) {
        if (d.decode(reinterpret_cast<const uint8_t*>(p.data()), p.size(), out.pcm)) ++out.framesGivingOutput;
        // A false result from decode is not a refusal by itself, since the decoder may just be
        // holding the frame back; inputAccepted tells the two apart.
        if (!d.inputAccepted) ++out.refused;
    }
    // Collects the frames still held at the end. Without it the sample count would fall short for
    // a decoder whose output lags.
    d.drain(out.pcm);
    return out;
}

// Energy of one frequency in one channel (Goertzel).
double toneEnergy(const std::vector<float>& pcm, unsigned channels, unsigned ch, double freq, double rate) {
    const double w = 2 * M_PI * freq / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    // The samples are interleaved, so one channel is every channels-th value counted from ch.
    for (size_t i = ch; i < pcm.size(); i += channels) {
        const double s0 = pcm[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The result is not normalised and grows with the length of the signal, so it is only good for
    // comparing frequencies within the same samples.
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// ---- Real decodes through libavcodec -------------------------------------

struct RealCase {
    const char* name;
    audio::MfCodecKind kind;
    const char* file;
    const char* encode;
    size_t samplesPerFrame;  // 0: compare the count with ffmpeg's own decode
};

// GoogleTest finds this overload by argument type and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealDecode : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealDecode, SineComesOutAtItsLevelWithEveryFrame) {
    const RealCase& c = GetParam();
    const std::string path = testutil::mediaFixture(c.file, kSine + c.encode);
    std::vector<std::string> packets = testutil::mediaPackets(path);
    std::vector<uint8_t> config;
    // Raw AAC carries no header, so its configuration must come from outside. It is taken from the
    // first ADTS header, and that has to happen before the loop strips the headers off.
    if (c.kind == 0) {
        config = ascOfAdts(packets[0]);
        for (std::string& p : packets) p = stripAdts(p);
    } else if (c.kind == 6) {
        config = bytesOf(testutil::readFile(path).substr(0, 42));  // "fLaC", block header, STREAMINFO
    }

    audio::MfAudioDecoder d;
    // The kinds without a branch above open with an empty configuration, because their packets
    // describe themselves.
    ASSERT_TRUE(d.open(c.kind, 2, 48000, config));
    EXPECT_TRUE(d.floatOutput);
    EXPECT_EQ(d.bitsPerSample, 32u);
    const Decoded out = decodeAll(d, packets);
    EXPECT_EQ(out.refused, 0u);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.sampleRate, 48000u);
    // With a fixed frame size, a decoder that loses no packet gives packets x samples x 2
    // channels: 10 AAC packets would be 10 x 1024 x 2 = 20480 floats. The last FLAC block may be
    // shorter, so there ffmpeg's own count is the measure.
    const size_t expected =
        c.samplesPerFrame ? packets.size() * c.samplesPerFrame * 2 : testutil::ffmpegDecodeFloat(path).size();
    EXPECT_EQ(out.pcm.size(), expected);
    // The middle half: the steady sine, away from the codec's start and the cut at the end.
    EXPECT_NEAR(testutil::peakDbfs(out.pcm, out.pcm.size() / 4, out.pcm.size() * 3 / 4), -6.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RealDecode,
    ::testing::Values(
        RealCase{"Adts", 2, "mf-sine.aac", "-c:a aac -b:a 192k -f adts", 1024},
        RealCase{"RawAacWithConfig", 0, "mf-sine.aac", "-c:a aac -b:a 192k -f adts", 1024},
        RealCase{"Loas", 1, "mf-sine.latm", "-c:a aac -b:a 192k -f latm", 1024},
        RealCase{"Mp3", 5, "mf-sine320.mp3", "-c:a libmp3lame -b:a 320k -write_xing 0 -id3v2_version 0", 1152},
        RealCase{"Flac", 6, "mf-sine.flac", "-c:a flac", 0},
        RealCase{"Ac3", 3, "mf-sine.ac3", "-c:a ac3 -b:a 192k", 1536},
        RealCase{"Eac3", 4, "mf-sine.eac3", "-c:a eac3 -b:a 192k", 1536}),
    [](const ::testing::TestParamInfo<RealCase>& i) { return std::string(i.param.name); });

TEST(MfAudioDecoder, FlacIsBitExactWithFfmpegsDecode) {
    const std::string path = testutil::mediaFixture(
        "mf-mono44.flac", "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t):s=44100:d=0.5' -c:a flac");
    audio::MfAudioDecoder d;
    // The bare 34-byte STREAMINFO body, and a request that differs from the stream.
    const std::string head = testutil::readFile(path);
    // Skips the 4-byte marker and the 4-byte block header. Together with the case in RealDecode
    // this covers both forms of configuration, with the marker and without it.
    ASSERT_TRUE(d.open(6, 2, 48000, bytesOf(head.substr(8, 34))));
    const Decoded out = decodeAll(d, testutil::mediaPackets(path));
    // The stream wins over the request: 2 channels at 48000 were asked for, and the fields report
    // the 1 channel at 44100 that the file holds.
    EXPECT_EQ(d.channels, 1u);
    EXPECT_EQ(d.sampleRate, 44100u);
    // FLAC is lossless, so the floats are compared for equality, without a tolerance.
    EXPECT_EQ(out.pcm, testutil::ffmpegDecodeFloat(path));
}

// A 5.1 stream with one tone per channel comes out in WAVE order:
// FL, FR, FC, LFE, BL, BR.
struct SurroundCase {
    const char* file;
    audio::MfCodecKind kind;
    const char* encode;
};

void PrintTo(const SurroundCase& c, std::ostream* os) { *os << c.file; }

// The codecs store surround channels in orders of their own, AAC for instance with the centre
// first, so a decoder that passed them through unsorted would fail here.
class SurroundOrder : public ::testing::TestWithParam<SurroundCase> {};

TEST_P(SurroundOrder, EachChannelCarriesItsOwnTone) {
    const SurroundCase& c = GetParam();
    // Must list the same frequencies in the same order as the source expression below. The fourth
    // channel is the LFE, which lossy codecs limit to low frequencies, hence its 80 Hz.
    const double tones[6] = {300, 500, 700, 80, 1100, 1300};
    const std::string src =
        "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*700*t)|0.3*sin(2*PI*80*t)|"
        "0.3*sin(2*PI*1100*t)|0.3*sin(2*PI*1300*t):s=48000:d=1:c=5.1' ";
    const std::string path = testutil::mediaFixture(c.file, src + c.encode);
    audio::MfAudioDecoder d;
    ASSERT_TRUE(d.open(c.kind, 6, 48000, {}));
    const Decoded out = decodeAll(d, testutil::mediaPackets(path));
    // Stops the test on another layout, since the loops below step through pcm with a fixed stride
    // of 6.
    ASSERT_EQ(d.channels, 6u);
    for (unsigned ch = 0; ch < 6; ++ch) {
        for (unsigned other = 0; other < 6; ++other) {
            if (other == ch) continue;
            // A factor of 100 in energy is a factor of 10 in amplitude, or 20 dB. Both sides come
            // from the same channel and length, so the missing normalisation cancels out.
            EXPECT_GT(toneEnergy(out.pcm, 6, ch, tones[ch], 48000), 100 * toneEnergy(out.pcm, 6, ch, tones[other], 48000))
                << "channel " << ch << " against the tone of " << other;
        }
    }
}

// Test names may hold only letters, digits and underscores, so the name is built from the kind
// number and not from the file name.
INSTANTIATE_TEST_SUITE_P(Codecs, SurroundOrder,
                         ::testing::Values(SurroundCase{"mf-51.aac", 2, "-c:a aac -b:a 384k -f adts"},
                                           SurroundCase{"mf-51.ac3", 3, "-c:a ac3 -b:a 448k"},
                                           SurroundCase{"mf-51.flac", 6, "-c:a flac"}),
                         [](const ::testing::TestParamInfo<SurroundCase>& i) { return "Kind" + std::to_string(i.param.kind); });

TEST(MfAudioDecoder, FlushDropsHeldOutputAndDecodingGoesOn) {
    const std::string path = testutil::mediaFixture(
        "mf-sine.ac3", kSine + "-c:a ac3 -b:a 192k");
    const std::vector<std::string> packets = testutil::mediaPackets(path);
    platform::ScopedStrictAudioDecoders strict;  // output lags a frame, so flush has something to drop
    audio::MfAudioDecoder d;
    ASSERT_TRUE(d.open(3, 2, 48000, {}));
    std::vector<float> pcm;
    // Appends to the shared pcm, so the sizes checked below are running totals over all calls.
    const auto feed = [&](size_t i) {
        return d.decode(reinterpret_cast<const uint8_t*>(packets[i].data()), packets[i].size(), pcm);
    };
    EXPECT_FALSE(feed(0));
    EXPECT_TRUE(d.inputAccepted);
    d.flush();
    EXPECT_FALSE(d.drain(pcm));  // the held frame is gone
    // After the flush the delay starts afresh: packet 1 is held, packet 2 pushes it out, and the
    // drain brings packet 2. Packet 3 then needs a drain of its own. That makes three frames of
    // 1536 x 2 floats, with packet 0 lost to the flush.
    EXPECT_FALSE(feed(1));
    EXPECT_TRUE(feed(2));
    EXPECT_EQ(pcm.size(), 1536u * 2);
    EXPECT_TRUE(d.drain(pcm));
    EXPECT_EQ(pcm.size(), 2 * 1536u * 2);
    EXPECT_FALSE(feed(3));  // a drained decoder takes input again
    EXPECT_TRUE(d.inputAccepted);
    EXPECT_TRUE(d.drain(pcm));
    EXPECT_EQ(pcm.size(), 3 * 1536u * 2);
}

TEST(MfAudioDecoder, StrictModeRefusesWhatTheDesktopDecoderRefuses) {
    struct Case {
        const char* file;
        const char* encode;
        audio::MfCodecKind kind;
        bool refused;  // AAC Main: every frame that shows its profile is refused
    };
    // LOAS carries its configuration in band, in some frames only; LC passes.
    const Case cases[] = {
        {"mf-main.aac", "-c:a aac -profile:a aac_main -f adts", 2, true},
        {"mf-main.latm", "-c:a aac -profile:a aac_main -f latm", 1, true},
        {"mf-sine.aac", "-c:a aac -b:a 192k -f adts", 2, false},
        {"mf-sine.latm", "-c:a aac -b:a 192k -f latm", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<std::string> packets = testutil::mediaPackets(testutil::mediaFixture(c.file, kSine + c.encode));
        Decoded plain, strict;
        {
            audio::MfAudioDecoder d;  // libavcodec itself plays AAC Main
            ASSERT_TRUE(d.open(c.kind, 2, 48000, {}));
            plain = decodeAll(d, packets);
        }
        {
            // Declared before the decoder, so strict mode covers its whole life and ends only
            // after it is destroyed. The plain run above lies in a block of its own to stay
            // outside it.
            platform::ScopedStrictAudioDecoders strictMode;
            audio::MfAudioDecoder d;
            ASSERT_TRUE(d.open(c.kind, 2, 48000, {}));
            strict = decodeAll(d, packets);
        }
        EXPECT_EQ(plain.refused, 0u);
        EXPECT_EQ(plain.pcm.size(), packets.size() * 1024 * 2);
        if (c.refused) {
            EXPECT_GE(strict.refused, 1u);
            // Compares two truth values. Each ADTS frame shows its profile, so all of them are
            // refused; a LOAS stream shows it in some frames only, so the refusals stay below the
            // packet count. Even the LOAS frames that are accepted give no sound.
            EXPECT_EQ(strict.refused == packets.size(), c.kind == 2);
            EXPECT_TRUE(strict.pcm.empty());
        } else {
            EXPECT_EQ(strict.refused, 0u);
            EXPECT_EQ(strict.pcm, plain.pcm);  // the same output, one frame later
            // The first call only fills the delay, and the last frame comes from drain, which is
            // not counted.
            EXPECT_EQ(strict.framesGivingOutput, packets.size() - 1);
        }
    }

    platform::ScopedStrictAudioDecoders strictMode;
    audio::MfAudioDecoder raw;
    EXPECT_FALSE(raw.open(0, 2, 48000, {0x09, 0x90}));  // object type 1, AAC Main
    // Channel configuration 0 (a program_config_element follows): one SCE front.
    EXPECT_FALSE(raw.open(0, 1, 48000, {0x11, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00}));
    // A refused open also gives back its hold on the platform startup, and the same object can
    // open a valid configuration afterwards.
    EXPECT_FALSE(raw.holdsMfStartup);
    EXPECT_TRUE(raw.open(0, 2, 48000, {0x11, 0x90}));
}

TEST(MfAudioDecoder, ProbeAnswersFromTheLibrary) {
    for (audio::MfCodecKind kind = 0; kind <= 6; ++kind) EXPECT_TRUE(audio::MfAudioDecoder::probe(kind)) << kind;
    EXPECT_FALSE(audio::MfAudioDecoder::probe(7));   // PCM needs no decoder and has none
    EXPECT_FALSE(audio::MfAudioDecoder::probe(-1));
    EXPECT_TRUE(audio::systemAacAvailable());
}

// ---- Fake transforms -------------------------------------------------------

struct Step {
    // A step is one answer of processOutput. The defaults describe a call that succeeds with an
    // empty buffer.
    AudioStatus status = AudioStatus::Ok;
    std::vector<uint8_t> bytes;
    std::vector<AudioMediaType> newTypes;  // offered from a stream change on
};

// Script and call log of a fake. The test keeps its own shared pointer to it, so it can change the
// behaviour while a decoder is open and read the log after the transform is gone. Several
// transforms may run on one state, and then they share its queues.
struct FakeState {
    bool refuseInputType = false;
    bool refuseInput = false;
    bool refuseOutputType = false;
    std::vector<AudioMediaType> types;
    std::deque<std::vector<Step>> perInput;  // steps queued by each accepted input, in turn
    // Copied to the queue at each drain and not used up, so a test must clear it to see a drain
    // with nothing to give.
    std::vector<Step> onDrain;
    std::deque<Step> pending;
    // The last types that were set, stored even when the fake refuses them.
    AudioMediaType input;
    AudioMediaType output;
    std::vector<AudioMessage> messages;
    // The first value says that the transform brings its own output buffers, the second is the
    // buffer size it states for callers that must supply one.
    platform::AudioOutputStreamInfo info{true, 0};
    std::vector<size_t> givenBufferSizes;
    bool appendsToTarget = false;     // float output goes to the caller's vector when it names one
    std::vector<bool> targetOffered;  // per output call
};

class FakeTransform final : public platform::AudioTransform {
public:
    explicit FakeTransform(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
    bool setInputType(const AudioMediaType& t) override {
        s_->input = t;
        return !s_->refuseInputType;
    }
    AudioStatus outputAvailableType(uint32_t i, AudioMediaType& t) override {
        if (i >= s_->types.size()) return AudioStatus::NoMoreTypes;
        t = s_->types[i];
        return AudioStatus::Ok;
    }
    bool setOutputType(const AudioMediaType& t) override {
        s_->output = t;
        return !s_->refuseOutputType;
    }
    platform::AudioOutputStreamInfo outputStreamInfo() override { return s_->info; }
    // The frame's bytes are ignored; an accepted call moves one entry of the script to the queue.
    // A refused call leaves the script as it was, and with an empty script the input is taken
    // without any output.
    bool processInput(const uint8_t*, size_t, const std::optional<platform::AacConfigFields>&) override {
        if (s_->refuseInput) return false;
        if (!s_->perInput.empty()) {
            for (Step& st : s_->perInput.front()) s_->pending.push_back(st);
            s_->perInput.pop_front();
        }
        return true;
    }
    AudioStatus processOutput(platform::AudioOutputBuffer& b) override {
        // Logged before the queue is looked at, so the closing call that answers NeedMoreInput is
        // in the log as well.
        s_->givenBufferSizes.push_back(b.bytes.size());
        s_->targetOffered.push_back(b.floatTarget != nullptr);
        if (s_->pending.empty()) return AudioStatus::NeedMoreInput;
        Step st = s_->pending.front();
        s_->pending.pop_front();
        // The new types must be in place before StreamChange is returned, because the decoder then
        // asks for the available types again.
        if (!st.newTypes.empty()) s_->types = st.newTypes;
        // The transform writes to the caller's vector itself, behind what is already there, and
        // reports the number of floats it added.
        if (st.status == AudioStatus::Ok && s_->appendsToTarget && b.floatTarget != nullptr) {
            const size_t n = st.bytes.size() / 4;
            const size_t at = b.floatTarget->size();
            b.floatTarget->resize(at + n);
            if (n > 0) std::memcpy(b.floatTarget->data() + at, st.bytes.data(), n * 4);
            b.appendedFloats = n;
        } else if (st.status == AudioStatus::Ok) {
            // An empty buffer means that the transform supplies its own; otherwise the caller's
            // buffer is filled, at most up to its size.
            if (b.bytes.empty()) b.bytes = st.bytes;
            else std::memcpy(b.bytes.data(), st.bytes.data(), std::min(b.bytes.size(), st.bytes.size()));
            b.currentLength = st.bytes.size();
        }
        return st.status;
    }
    bool processMessage(AudioMessage m) override {
        s_->messages.push_back(m);
        // Drain adds the held steps behind those still queued. Flush drops the queue but not the
        // script for later inputs.
        if (m == AudioMessage::Drain)
            for (Step& st : s_->onDrain) s_->pending.push_back(st);
        if (m == AudioMessage::Flush) s_->pending.clear();
        return true;
    }

private:
    std::shared_ptr<FakeState> s_;
};

AudioMediaType floatType(uint32_t ch = 2, uint32_t rate = 48000) {
    AudioMediaType t;
    t.subtype = AudioSubtype::Float;
    t.channels = ch;
    t.sampleRate = rate;
    t.bitsPerSample = 32;
    return t;
}

AudioMediaType pcmType(uint32_t bits = 16, uint32_t ch = 2, uint32_t rate = 48000) {
    AudioMediaType t = floatType(ch, rate);
    t.subtype = AudioSubtype::Pcm;
    t.bitsPerSample = bits;
    return t;
}

std::vector<uint8_t> floats(std::initializer_list<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.begin(), b.size());
    return b;
}

std::vector<uint8_t> int16s(std::initializer_list<int16_t> v) {
    std::vector<uint8_t> b(v.size() * 2);
    std::memcpy(b.data(), v.begin(), b.size());
    return b;
}

// Installs fake transforms: each state becomes one decoder, in order.
struct Fakes {
    // The list of activators is the same for any subtype asked for, so one fake can stand for all
    // stream kinds. The lambdas hold copies of the shared pointers, and an activation builds a new
    // transform on the same state. A null state plays a decoder that is listed but cannot be
    // created.
    explicit Fakes(std::vector<std::shared_ptr<FakeState>> states, bool failStartup = false)
        : seam(
              [states](AudioSubtype) {
                  std::vector<platform::AudioTransformActivator> list;
                  for (const auto& s : states)
                      list.push_back([s]() -> std::unique_ptr<platform::AudioTransform> {
                          if (!s) return nullptr;  // activation fails
                          return std::make_unique<FakeTransform>(s);
                      });
                  return list;
              },
              failStartup) {}
    // Keeps the fakes in force for as long as this object lives.
    platform::ScopedAudioDecoders seam;
};

std::shared_ptr<FakeState> fakeWith(std::vector<AudioMediaType> types) {
    auto s = std::make_shared<FakeState>();
    s->types = std::move(types);
    return s;
}

// The fakes do not look at the content; it only has to be a non-null pointer with a size above 0.
const uint8_t kFrame[4] = {1, 2, 3, 4};

TEST(MfAudioDecoderFake, SixteenBitOutputIsScaledByOneOver32768) {
    auto s = fakeWith({pcmType()});
    s->perInput.push_back({Step{AudioStatus::Ok, int16s({-32768, 16384, 1, 32767}), {}}});
    Fakes fakes({s});
    audio::MfAudioDecoder d;
    ASSERT_TRUE(d.open(0, 2, 48000, {0x11, 0x90}));
    EXPECT_FALSE(d.floatOutput);
    EXPECT_EQ(d.bitsPerSample, 16u);
    std::vector<float> pcm;
    EXPECT_TRUE(d.decode(kFrame, sizeof kFrame, pcm));
    // Dividing by 32768 makes the lowest value exactly -1 and leaves the highest, 32767, just
    // below 1.
    EXPECT_EQ(pcm, (std::vector<float>{-1.0f, 0.5f, 1.0f / 32768, 32767.0f / 32768}));
}

TEST(MfAudioDecoderFake, OutputChoicePrefersFloatAndDropsOtherFormats) {
    struct Case {
        const char* name;
        std::vector<AudioMediaType> types;
        bool opens;
        bool floatOutput;
        uint32_t bits;
        size_t appended;  // for 8 output bytes
    };
    // A PCM type that states 0 bits is treated as 16-bit, so its 8 output bytes become 4 samples.
    AudioMediaType unstated = pcmType(0);
    AudioMediaType other = floatType();
    other.subtype = AudioSubtype::Aac;
    // Float wins wherever it stands in the list; without it the first PCM type is taken, even
    // 24-bit ahead of 16-bit. 24-bit output is not converted, so decode reports output but appends
    // nothing. A failed open leaves the defaults, float with 32 bits.
    const Case cases[] = {
        {"float after pcm", {pcmType(), other, floatType()}, true, true, 32, 2},
        {"first pcm kept", {pcmType(24), pcmType(16)}, true, false, 24, 0},
        {"pcm without bits", {unstated}, true, false, 16, 4},
        {"nothing usable", {other}, false, true, 32, 0},
        {"no types", {}, false, true, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fakeWith(c.types);
        s->perInput.push_back({Step{AudioStatus::Ok, std::vector<uint8_t>(8, 0), {}}});
        Fakes fakes({s});
        audio::MfAudioDecoder d;
        EXPECT_EQ(d.open(5, 2, 48000, {}), c.opens);
        EXPECT_EQ(d.floatOutput, c.floatOutput);
        if (!c.opens) continue;
        EXPECT_EQ(d.bitsPerSample, c.bits);
        std::vector<float> pcm;
        EXPECT_TRUE(d.decode(kFrame, sizeof kFrame, pcm));  // a non-empty buffer came out
        EXPECT_EQ(pcm.size(), c.appended);
    }
}

TEST(MfAudioDecoderFake, RefusedAndDelayedInput) {
    auto s = fakeWith({floatType()});
    Fakes fakes({s});
    audio::MfAudioDecoder d;
    std::vector<float> pcm;
    EXPECT_FALSE(d.decode(kFrame, sizeof kFrame, pcm));  // closed
    ASSERT_TRUE(d.open(2, 2, 48000, {}));
    EXPECT_FALSE(d.decode(nullptr, 4, pcm));
    EXPECT_FALSE(d.decode(kFrame, 0, pcm));
    EXPECT_FALSE(d.inputAccepted);

    s->refuseInput = true;
    EXPECT_FALSE(d.decode(kFrame, sizeof kFrame, pcm));
    EXPECT_FALSE(d.inputAccepted);

    s->refuseInput = false;
    // One entry per input: the first frame queues nothing, the second queues one step.
    s->perInput = {{}, {Step{AudioStatus::Ok, floats({0.25f, -0.25f}), {}}}};
    EXPECT_FALSE(d.decode(kFrame, sizeof kFrame, pcm));  // taken, nothing out yet
    EXPECT_TRUE(d.inputAccepted);
    EXPECT_TRUE(d.decode(kFrame, sizeof kFrame, pcm));
    EXPECT_EQ(pcm, (std::vector<float>{0.25f, -0.25f}));

    // An empty buffer is not output; drain gives what is held, and false when nothing.
    s->perInput = {{Step{AudioStatus::Ok, {}, {}}}};
    EXPECT_FALSE(d.decode(kFrame, sizeof kFrame, pcm));
    s->onDrain = {Step{AudioStatus::Ok, floats({0.5f, 0.5f}), {}}};
    EXPECT_TRUE(d.drain(pcm));
    // The vector held 2 floats from the decode above, and the drain added 2.
    EXPECT_EQ(pcm.size(), 4u);
    // The fake would queue the same step again at the next drain.
    s->onDrain.clear();
    EXPECT_FALSE(d.drain(pcm));
    // A failure ends collection with what came before it.
    s->perInput = {{Step{AudioStatus::Ok, floats({1, 1}), {}}, Step{AudioStatus::Failed, {}, {}},
                    Step{AudioStatus::Ok, floats({2, 2}), {}}}};
    EXPECT_TRUE(d.decode(kFrame, sizeof kFrame, pcm));
    // 4 floats from before plus the 2 ahead of the failure. The step behind the failure is not
    // reached and stays queued.
    EXPECT_EQ(pcm.size(), 6u);
}

TEST(MfAudioDecoderFake, StreamChangeRenegotiatesTheOutput) {
    auto s = fakeWith({floatType(1, 22050)});
    Step change{AudioStatus::StreamChange, {}, {pcmType(16, 2, 44100)}};
    // Both steps belong to one input, so the decoder has to renegotiate within a single decode
    // call and convert the samples that follow by the new type.
    s->perInput.push_back({change, Step{AudioStatus::Ok, int16s({16384, 16384}), {}}});
    Fakes fakes({s});
    audio::MfAudioDecoder d;
    ASSERT_TRUE(d.open(2, 1, 22050, {}));
    EXPECT_EQ(d.sampleRate, 22050u);
    std::vector<float> pcm;
    EXPECT_TRUE(d.decode(kFrame, sizeof kFrame, pcm));
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.sampleRate, 44100u);
    EXPECT_FALSE(d.floatOutput);
    EXPECT_EQ(d.bitsPerSample, 16u);
    EXPECT_EQ(pcm, (std::vector<float>{0.5f, 0.5f}));
    // The new type was also set on the transform, not just copied to the decoder's fields.
    EXPECT_EQ(s->output.sampleRate, 44100u);

    // Eight changes in one call end it; what was left is collected by the next call.
    std::vector<Step> storm(8, Step{AudioStatus::StreamChange, {}, {floatType()}});
    storm.push_back(Step{AudioStatus::Ok, floats({1, 1}), {}});
    s->perInput = {storm};
    pcm.clear();
    EXPECT_FALSE(d.decode(kFrame, sizeof kFrame, pcm));
    // The eight changes used up the call, and the samples in the ninth step are still waiting. The
    // script is now empty, so what the next call returns is this step and nothing new.
    EXPECT_EQ(s->pending.size(), 1u);
    EXPECT_TRUE(d.decode(kFrame, sizeof kFrame, pcm));
    EXPECT_EQ(pcm.size(), 2u);

    // A change whose new type cannot be set ends the call too.
    s->refuseOutputType = true;
    s->perInput = {{Step{AudioStatus::StreamChange, {}, {floatType()}}, Step{AudioStatus::Ok, floats({1, 1}), {}}}};
    EXPECT_FALSE(d.decode(kFrame, sizeof kFrame, pcm));
}

TEST(MfAudioDecoderFake, OutputBuffersOfTheStatedSize) {
    auto s = fakeWith({floatType()});
    Fakes fakes({s});
    audio::MfAudioDecoder d;
    ASSERT_TRUE(d.open(2, 2, 48000, {}));
    std::vector<float> pcm;
    // Changed after open, yet the new value takes effect at the next decode, so the stream info is
    // asked for while decoding and not remembered from the start.
    s->info = {false, 0};
    d.decode(kFrame, sizeof kFrame, pcm);
    s->info = {false, 4096};
    d.decode(kFrame, sizeof kFrame, pcm);
    s->info = {true, 4096};
    d.decode(kFrame, sizeof kFrame, pcm);
    // No step is queued, so each decode makes one output call. A transform that states no size
    // gets 65536 bytes, a stated size is used as it is, and one that brings its own buffers gets
    // an empty buffer whatever size it states.
    EXPECT_EQ(s->givenBufferSizes, (std::vector<size_t>{65536, 4096, 0}));
}

TEST(MfAudioDecoderFake, FloatOutputTheTransformAppendsItself) {
    auto s = fakeWith({floatType()});
    s->appendsToTarget = true;
    Step change{AudioStatus::StreamChange, {}, {pcmType(16, 1, 44100)}};
    // Four steps for one input: floats appended by the fake, an empty success, a change to 16-bit
    // mono and one sample in the new format. With the closing NeedMoreInput that makes five output
    // calls, which is the length of the targetOffered list below.
    s->perInput.push_back({Step{AudioStatus::Ok, floats({0.25f, -0.25f}), {}}, Step{AudioStatus::Ok, {}, {}},
                           change, Step{AudioStatus::Ok, int16s({16384}), {}}});
    Fakes fakes({s});
    audio::MfAudioDecoder d;
    ASSERT_TRUE(d.open(2, 2, 48000, {}));
    // The value in front shows that decode appends and leaves earlier content alone.
    std::vector<float> pcm{9.0f};
    EXPECT_TRUE(d.decode(kFrame, sizeof kFrame, pcm));
    EXPECT_EQ(pcm, (std::vector<float>{9.0f, 0.25f, -0.25f, 0.5f}));
    // One run for each step that gave samples; the empty one has none. A run keeps the format its
    // samples came in, and samples counts floats over all channels: 2 floats in 2 channels are
    // recorded as 2, not 1.
    ASSERT_EQ(d.lastRuns.size(), 2u);
    EXPECT_EQ(d.lastRuns[0].samples, 2u);
    EXPECT_EQ(d.lastRuns[0].channels, 2u);
    EXPECT_EQ(d.lastRuns[1].samples, 1u);
    EXPECT_EQ(d.lastRuns[1].sampleRate, 44100u);
    // Float output is offered the vector, 16-bit output is not.
    EXPECT_EQ(s->targetOffered, (std::vector<bool>{true, true, true, false, false}));

    // Nothing appended and an empty buffer: no output.
    s->types = {floatType()};
    s->perInput = {{Step{AudioStatus::Ok, {}, {}}}};
    s->targetOffered.clear();
    audio::MfAudioDecoder e;
    ASSERT_TRUE(e.open(2, 2, 48000, {}));
    EXPECT_FALSE(e.decode(kFrame, sizeof kFrame, pcm));
    EXPECT_TRUE(e.lastRuns.empty());
    // A transform that wants a buffer of the caller's gets no vector.
    s->info = {false, 0};
    s->targetOffered.clear();
    s->perInput = {{Step{AudioStatus::Ok, floats({1, 1}), {}}}};
    EXPECT_TRUE(e.decode(kFrame, sizeof kFrame, pcm));
    EXPECT_EQ(s->targetOffered, (std::vector<bool>{false, false}));
    // The 2 floats now travel through an ordinary byte buffer and still end up behind the 4 that
    // were there.
    EXPECT_EQ(pcm.size(), 6u);
}

TEST(MfAudioDecoderFake, EnumerationOrderAndInputTypes) {
    auto refuses = fakeWith({floatType()});
    refuses->refuseInputType = true;
    auto takes = fakeWith({floatType()});
    // Three candidates in order: one cannot be activated, one refuses the input type, and the
    // third works, so open has to go past two failures.
    Fakes fakes({nullptr, refuses, takes});
    audio::MfAudioDecoder d;
    ASSERT_TRUE(d.open(0, 2, 44100, {0x12, 0x10}));
    EXPECT_EQ(refuses->input.subtype, AudioSubtype::Aac);
    EXPECT_EQ(takes->messages, (std::vector<AudioMessage>{AudioMessage::BeginStreaming, AudioMessage::StartOfStream}));
    d.flush();
    d.close();
    // A flush must be followed by a new StartOfStream before more input. Closing sends the end
    // messages, and each of them appears once.
    EXPECT_EQ(takes->messages,
              (std::vector<AudioMessage>{AudioMessage::BeginStreaming, AudioMessage::StartOfStream, AudioMessage::Flush,
                                         AudioMessage::StartOfStream, AudioMessage::EndOfStream,
                                         AudioMessage::EndStreaming}));
    // Messages go only to a transform that was chosen; one that refused its input type gets none.
    EXPECT_TRUE(refuses->messages.empty());

    // The media type each kind gets: subtype, payload type and user data.
    std::vector<uint8_t> flacHead = bytesOf(std::string("fLaC") + std::string(4, '\x80'));
    std::vector<uint8_t> body(34);
    // The bytes run from 1 to 34 and are all different, so a copy that starts at the wrong offset
    // cannot match.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i + 1);
    flacHead.insert(flacHead.end(), body.begin(), body.end());
    std::vector<uint8_t> longBody = body;
    // One byte more than STREAMINFO has; the surplus must be cut off.
    longBody.push_back(0xEE);
    // The AAC user data starts with 12 bytes of fixed fields, led by the payload type as a
    // little-endian 16-bit number, the same number as in the payload column. The configuration
    // follows from byte 12 on, and an empty configuration leaves just the 12 bytes.
    const std::vector<uint8_t> tail0 = {0, 0, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x10};
    const std::vector<uint8_t> tail1 = {3, 0, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> tail2 = {1, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        audio::MfCodecKind kind;
        std::vector<uint8_t> config;
        AudioSubtype subtype;
        std::optional<uint32_t> payload;
        std::vector<uint8_t> userData;
    };
    // Other kinds pass their configuration on unchanged, and so does a FLAC one too short to hold
    // a STREAMINFO. An unknown kind such as 9 falls back to PCM and opens here only because the
    // fakes answer for any subtype.
    const Case cases[] = {
        {0, {0x12, 0x10}, AudioSubtype::Aac, 0, tail0},
        {1, {}, AudioSubtype::Aac, 3, tail1},
        {2, {}, AudioSubtype::Aac, 1, tail2},
        {3, {}, AudioSubtype::Ac3, std::nullopt, {}},
        {4, {9}, AudioSubtype::Eac3, std::nullopt, {9}},
        {5, {}, AudioSubtype::Mp3, std::nullopt, {}},
        {6, flacHead, AudioSubtype::Flac, std::nullopt, body},
        {6, longBody, AudioSubtype::Flac, std::nullopt, body},  // no marker: from byte 0
        {6, {1, 2, 3}, AudioSubtype::Flac, std::nullopt, {1, 2, 3}},
        {9, {}, AudioSubtype::Pcm, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(audio::mfSubtypeForKind(c.kind), c.subtype);
        // From the second case on the decoder is still open here, so this also checks that open
        // can follow open without a close between them.
        ASSERT_TRUE(d.open(c.kind, 2, 44100, c.config));
        EXPECT_EQ(takes->input.subtype, c.subtype);
        EXPECT_EQ(takes->input.channels, 2u);
        EXPECT_EQ(takes->input.sampleRate, 44100u);
        EXPECT_EQ(takes->input.aacPayloadType, c.payload);
        EXPECT_EQ(takes->input.userData, c.userData);
    }
}

TEST(MfAudioDecoderFake, StartupIsCountedOnceForTwoDecoders) {
    auto s = fakeWith({floatType()});
    Fakes fakes({s});
    // The counters belong to the whole process and may already have moved in earlier tests, so
    // only differences are compared.
    const int starts = platform::audioDecodersStartupCalls();
    const int stops = platform::audioDecodersShutdownCalls();
    audio::MfAudioDecoder a, b;
    // No channels or no sample rate is refused before the platform is started, so there is nothing
    // to shut down.
    EXPECT_FALSE(a.open(2, 0, 48000, {}));
    EXPECT_FALSE(a.open(2, 2, 0, {}));
    EXPECT_EQ(platform::audioDecodersStartupCalls(), starts);  // never started for those

    ASSERT_TRUE(a.open(2, 2, 48000, {}));
    ASSERT_TRUE(b.open(2, 2, 48000, {}));
    EXPECT_EQ(platform::audioDecodersStartupCalls(), starts + 1);
    a.close();
    // Closing twice must give back the reference only once; otherwise the platform would shut down
    // while b still uses it.
    a.close();
    EXPECT_EQ(platform::audioDecodersShutdownCalls(), stops);
    // Closing puts the public fields back to the state of a decoder that was not opened.
    EXPECT_EQ(a.channels, 0u);
    EXPECT_EQ(a.sampleRate, 0u);
    EXPECT_TRUE(a.floatOutput);
    EXPECT_EQ(a.bitsPerSample, 32u);
    EXPECT_FALSE(a.transform);
    b.close();
    EXPECT_EQ(platform::audioDecodersShutdownCalls(), stops + 1);

    // A decoder that finds no transform gives its reference back.
    Fakes none({});
    EXPECT_FALSE(a.open(2, 2, 48000, {}));
    EXPECT_FALSE(a.holdsMfStartup);
    // The failed open had started the platform once more, and giving its reference back shut it
    // down again.
    EXPECT_EQ(platform::audioDecodersShutdownCalls(), stops + 2);
}

TEST(MfAudioDecoderFake, FailedStartupFailsEveryOpenUntilItSucceeds) {
    auto s = fakeWith({floatType()});
    audio::MfAudioDecoder d;
    {
        Fakes failing({s}, true);
        EXPECT_FALSE(audio::mfAcquire());
        EXPECT_FALSE(d.open(2, 2, 48000, {}));
        EXPECT_FALSE(d.holdsMfStartup);
    }
    Fakes working({s});
    // The same decoder object succeeds once startup works, so an earlier failure is not
    // remembered.
    EXPECT_TRUE(d.open(2, 2, 48000, {}));
}

TEST(MfAudioDecoderFake, ProbeOfAdtsAndLoasIsTheProbeOfRawAac) {
    auto s = fakeWith({floatType()});
    Fakes fakes({s});
    for (audio::MfCodecKind kind : {1, 2}) {
        // Emptied in each round, so the checks below see what this probe set and not what the last
        // one left.
        s->input = {};
        EXPECT_TRUE(audio::MfAudioDecoder::probe(kind));
        // Opening these kinds uses payload types 3 and 1; their probe asks for 0, raw AAC, and
        // brings its own configuration.
        EXPECT_EQ(s->input.aacPayloadType, 0u);
        // 12 bytes of fixed fields and a 2-byte configuration, whose first byte sits at index 12.
        EXPECT_EQ(s->input.userData.size(), 14u);
        EXPECT_EQ(s->input.userData[12], 0x11);
        EXPECT_EQ(s->input.channels, 2u);
        EXPECT_EQ(s->input.sampleRate, 48000u);
    }
    s->refuseInputType = true;
    EXPECT_FALSE(audio::MfAudioDecoder::probe(2));
    EXPECT_FALSE(audio::MfAudioDecoder::probe(0));
}

TEST(MfKindForCodecId, MapsMatroskaIds) {
    // The name must be A_AAC alone or go on with a slash, whatever follows it; A_AACX and A_AAC2
    // are other names. Upper and lower case are told apart.
    const std::pair<const char*, int> cases[] = {
        {"A_AAC", 0},       {"A_AAC/MPEG4/LC/SBR", 0}, {"A_AAC/", 0},  {"A_AC3", 3},   {"A_EAC3", 4},
        {"A_MPEG/L3", 5},   {"A_FLAC", 6},             {"A_AACX", -1}, {"A_AAC2", -1}, {"A_DTS", -1},
        {"a_aac", -1},      {"A_MPEG/L2", -1},         {"", -1},
    };
    for (const auto& [id, want] : cases) {
        // 42 is no stream kind, so it shows that an unknown name leaves the caller's variable
        // untouched.
        audio::MfCodecKind kind = 42;
        EXPECT_EQ(audio::mfKindForCodecId(id, kind), want >= 0) << id;
        EXPECT_EQ(kind, want >= 0 ? want : 42) << id;
    }
}

}  // namespace
