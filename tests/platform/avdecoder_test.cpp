/*
 * Drives the platform's audio decoders with packets of generated AAC and checks types, samples and
 * stream states. A decoder needs its input type first, then one of the output types it offers, and
 * only then packets; after each packet the output is taken until the status is no longer Ok. Most
 * tests share one stereo fixture and compare the output with the packet count, at 1024 frames per
 * packet. Enumeration can be replaced for a scope, and a strict mode makes the decoder hold frames
 * back.
 */
#include "platform/avdecoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media.h"
#include "testutil.h"

namespace {

using platform::AudioMediaType;
using platform::AudioMessage;
using platform::AudioOutputBuffer;
using platform::AudioStatus;
using platform::AudioSubtype;

// The channels differ in pitch and level so that a swap or a mix shows: left peaks at 0.4 and
// right at 0.2, the ratio of 2 that a later test measures.
const std::string kStereoSine =
    "aevalsrc=0.4*sin(2*PI*1000*t)|0.2*sin(2*PI*500*t):s=48000:d=0.5:c=stereo";

std::vector<std::string> adtsPackets() {
    return testutil::mediaPackets(testutil::mediaFixture(
        "av-stereo.aac", "-f lavfi -i '" + kStereoSine + "' -c:a aac -b:a 128k -f adts"));
}

// Enumeration answers factories, not decoders: the second pair of parentheses creates the
// transform. Every call gives a fresh one, with no types set.
std::unique_ptr<platform::AudioTransform> makeDecoder(AudioSubtype subtype) {
    auto list = platform::enumerateAudioDecoders(subtype);
    if (list.empty()) return nullptr;
    return list.front()();
}

// Describes AAC with payload type 1, which needs no codec configuration after the 12 fixed bytes
// of user data. The channels and rate are only a claim: the packets may contradict them, and then
// the decoder reports a stream change.
AudioMediaType adtsInput(uint32_t channels, uint32_t rate) {
    AudioMediaType t;
    t.subtype = AudioSubtype::Aac;
    t.channels = channels;
    t.sampleRate = rate;
    t.userData.assign(12, 0);
    t.aacPayloadType = 1;
    return t;
}

// The result tells whether the packet was taken, not whether it decoded: damaged data is taken
// too.
bool feed(platform::AudioTransform& t, const std::string& p) {
    return t.processInput(reinterpret_cast<const uint8_t*>(p.data()), p.size(), std::nullopt);
}

// Takes every output until the transform wants input; answers the last status.
AudioStatus collect(platform::AudioTransform& t, std::vector<uint8_t>& out, int& buffers) {
    // Any status but Ok ends the loop, a stream change included, so callers that care must check
    // the answer. Bytes and count add up over calls, and only the first currentLength bytes of a
    // buffer are output.
    for (;;) {
        AudioOutputBuffer b;
        const AudioStatus s = t.processOutput(b);
        if (s != AudioStatus::Ok) return s;
        out.insert(out.end(), b.bytes.begin(), b.bytes.begin() + static_cast<long>(b.currentLength));
        ++buffers;
    }
}

// Index 0 is float and 1 is 16-bit. The offered type carries the stream's channels and rate, so
// this works only once an input type is set.
bool useOutput(platform::AudioTransform& t, uint32_t index) {
    AudioMediaType type;
    return t.outputAvailableType(index, type) == AudioStatus::Ok && t.setOutputType(type);
}

TEST(AudioDecoders, EnumerationListsOneDecoderPerCompressedSubtype) {
    for (AudioSubtype s : {AudioSubtype::Aac, AudioSubtype::Ac3, AudioSubtype::Eac3, AudioSubtype::Mp3, AudioSubtype::Flac}) {
        const auto list = platform::enumerateAudioDecoders(s);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(list.front()());
    }
    EXPECT_TRUE(platform::enumerateAudioDecoders(AudioSubtype::Pcm).empty());
    EXPECT_TRUE(platform::enumerateAudioDecoders(AudioSubtype::Float).empty());
    {
        // The replacement holds only while this object lives; the check after the block proves
        // that the usual list is back.
        platform::ScopedAudioDecoders none([](AudioSubtype) { return std::vector<platform::AudioTransformActivator>{}; });
        EXPECT_TRUE(platform::enumerateAudioDecoders(AudioSubtype::Aac).empty());
    }
    EXPECT_EQ(platform::enumerateAudioDecoders(AudioSubtype::Aac).size(), 1u);
}

TEST(AudioDecoders, OffersFloatThenSixteenBitAndNothingElse) {
    auto t = makeDecoder(AudioSubtype::Aac);
    AudioMediaType type;
    EXPECT_EQ(t->outputAvailableType(0, type), AudioStatus::Failed);  // no input type yet
    ASSERT_TRUE(t->setInputType(adtsInput(2, 44100)));
    ASSERT_EQ(t->outputAvailableType(0, type), AudioStatus::Ok);
    EXPECT_EQ(type.subtype, AudioSubtype::Float);
    EXPECT_EQ(type.bitsPerSample, 32u);
    EXPECT_EQ(type.channels, 2u);
    EXPECT_EQ(type.sampleRate, 44100u);
    ASSERT_EQ(t->outputAvailableType(1, type), AudioStatus::Ok);
    EXPECT_EQ(type.subtype, AudioSubtype::Pcm);
    EXPECT_EQ(type.bitsPerSample, 16u);
    EXPECT_EQ(t->outputAvailableType(2, type), AudioStatus::NoMoreTypes);

    // Continues from the 16-bit type of index 1, which the refused query for index 2 must have
    // left intact. Each copy spoils one field, so a refusal can be traced to that field.
    AudioMediaType wrong = type;
    wrong.bitsPerSample = 24;
    EXPECT_FALSE(t->setOutputType(wrong));
    wrong = type;
    wrong.channels = 6;
    EXPECT_FALSE(t->setOutputType(wrong));
    EXPECT_TRUE(t->setOutputType(type));
    EXPECT_TRUE(t->outputStreamInfo().providesSamples);
}

// Each type differs from an accepted one in one respect, and each gets its own decoder, so no
// refusal can influence the next.
TEST(AudioDecoders, InputTypesItRefuses) {
    AudioMediaType raw = adtsInput(2, 48000);
    raw.aacPayloadType = 0;
    AudioMediaType shortBlob = adtsInput(2, 48000);
    shortBlob.userData.resize(11);
    AudioMediaType payload2 = adtsInput(2, 48000);
    payload2.aacPayloadType = 2;
    AudioMediaType noChannels = adtsInput(0, 48000);
    AudioMediaType badAsc = raw;
    badAsc.userData.insert(badAsc.userData.end(), {0xF8, 0x00});  // object type escape to 32+, nothing usable
    AudioMediaType otherSubtype = adtsInput(2, 48000);
    otherSubtype.subtype = AudioSubtype::Mp3;
    for (const AudioMediaType& t : {raw, shortBlob, payload2, noChannels, badAsc, otherSubtype}) {
        EXPECT_FALSE(makeDecoder(AudioSubtype::Aac)->setInputType(t));
    }
    // The same raw type that was refused above is accepted once usable configuration bytes follow
    // the first 12.
    raw.userData.insert(raw.userData.end(), {0x11, 0x90});
    EXPECT_TRUE(makeDecoder(AudioSubtype::Aac)->setInputType(raw));
}

TEST(AudioDecoders, StreamChangeKeepsTheFrameUntilATypeIsChosen) {
    const auto packets = adtsPackets();
    auto t = makeDecoder(AudioSubtype::Aac);
    // The input type claims mono at 22050 Hz while the packets hold stereo at 48000 Hz, which
    // forces the change on the first frame.
    ASSERT_TRUE(t->setInputType(adtsInput(1, 22050)));
    ASSERT_TRUE(useOutput(*t, 0));
    ASSERT_TRUE(feed(*t, packets[0]));
    AudioOutputBuffer b;
    EXPECT_EQ(t->processOutput(b), AudioStatus::StreamChange);
    // Until a type is chosen the change is reported again, and input is still taken.
    EXPECT_EQ(t->processOutput(b), AudioStatus::StreamChange);
    EXPECT_TRUE(feed(*t, packets[1]));
    AudioMediaType type;
    ASSERT_EQ(t->outputAvailableType(1, type), AudioStatus::Ok);
    EXPECT_EQ(type.channels, 2u);
    EXPECT_EQ(type.sampleRate, 48000u);
    ASSERT_TRUE(t->setOutputType(type));
    std::vector<uint8_t> out;
    int buffers = 0;
    EXPECT_EQ(collect(*t, out, buffers), AudioStatus::NeedMoreInput);
    // Both packets come out, so the frame that triggered the change was kept: 2 buffers of 1024
    // frames, 2 channels and 2 bytes make 8192 bytes.
    EXPECT_EQ(buffers, 2);
    EXPECT_EQ(out.size(), 2u * 1024 * 2 * 2);
}

TEST(AudioDecoders, SixteenBitOutputMatchesTheFloatOutput) {
    const auto packets = adtsPackets();
    std::vector<uint8_t> bytes[2];
    // The output index also picks the byte vector: bytes[0] collects float, bytes[1] 16-bit. Each
    // format gets a fresh decoder, so both start from the same state.
    for (uint32_t index : {0u, 1u}) {
        auto t = makeDecoder(AudioSubtype::Aac);
        ASSERT_TRUE(t->setInputType(adtsInput(2, 48000)));
        ASSERT_TRUE(useOutput(*t, index));
        int buffers = 0;
        for (const std::string& p : packets) {
            ASSERT_TRUE(feed(*t, p));
            collect(*t, bytes[index], buffers);
        }
    }
    std::vector<float> f(bytes[0].size() / 4);
    std::vector<int16_t> s(bytes[1].size() / 2);
    std::memcpy(f.data(), bytes[0].data(), bytes[0].size());
    std::memcpy(s.data(), bytes[1].data(), bytes[1].size());
    ASSERT_EQ(f.size(), s.size());
    ASSERT_EQ(f.size(), packets.size() * 1024 * 2);
    // One step of 16-bit audio, 1/32768, is the allowed difference, which leaves room for either
    // way of rounding.
    for (size_t i = 0; i < f.size(); ++i) ASSERT_NEAR(s[i] / 32768.0, f[i], 1.0 / 32768) << i;
    // Interleaved left, right: the left tone is twice as loud as the right
    // (measured on the middle half, away from the codec's start and end).
    float peak[2] = {0, 0};
    // Even indexes are left and odd ones right, so i % 2 names the channel wherever the range
    // starts.
    for (size_t i = f.size() / 4; i < f.size() * 3 / 4; ++i) peak[i % 2] = std::max(peak[i % 2], std::fabs(f[i]));
    EXPECT_NEAR(peak[0] / peak[1], 2.0, 0.1);
}

TEST(AudioDecoders, FloatOutputGoesStraightToAVectorTheCallerNames) {
    const auto packets = adtsPackets();
    // What comes out in the buffers, for comparison.
    std::vector<uint8_t> reference;
    {
        auto t = makeDecoder(AudioSubtype::Aac);
        ASSERT_TRUE(t->setInputType(adtsInput(2, 48000)));
        ASSERT_TRUE(useOutput(*t, 0));
        int buffers = 0;
        for (const std::string& p : packets) {
            ASSERT_TRUE(feed(*t, p));
            collect(*t, reference, buffers);
        }
    }
    for (uint32_t index : {0u, 1u}) {
        SCOPED_TRACE(index == 0 ? "float" : "16-bit");
        auto t = makeDecoder(AudioSubtype::Aac);
        ASSERT_TRUE(t->setInputType(adtsInput(2, 48000)));
        ASSERT_TRUE(useOutput(*t, index));
        // The 7 marks the start of the vector: it must survive as element 0, with the decoded
        // samples after it.
        std::vector<float> target{7.0f};  // appended to, never overwritten
        size_t bytes = 0;
        for (const std::string& p : packets) {
            ASSERT_TRUE(feed(*t, p));
            for (;;) {
                AudioOutputBuffer b;
                b.floatTarget = &target;
                // The buffer is new on each turn, so the target has to be named again before every
                // call.
                if (t->processOutput(b) != AudioStatus::Ok) break;
                if (index == 0) {
                    EXPECT_TRUE(b.bytes.empty());
                    EXPECT_EQ(b.currentLength, 0u);
                    EXPECT_EQ(b.appendedFloats, 1024u * 2);
                } else {
                    EXPECT_EQ(b.appendedFloats, 0u);  // 16-bit output stays in the buffer
                    bytes += b.currentLength;
                }
            }
        }
        if (index == 1) {
            EXPECT_EQ(target, std::vector<float>{7.0f});
            // The same samples take 2 bytes instead of 4, hence half the reference size.
            EXPECT_EQ(bytes, reference.size() / 2);
            continue;
        }
        ASSERT_EQ(target.size(), 1 + reference.size() / 4);
        EXPECT_EQ(target[0], 7.0f);
        // Both paths must agree bit for bit, so bytes are compared without a tolerance.
        EXPECT_EQ(std::memcmp(target.data() + 1, reference.data(), reference.size()), 0);
    }
}

// Runs fn with stderr sent to a file; answers what was written there.
template <class Fn>
std::string stderrOf(Fn fn) {
    testutil::TempDir dir("stderr");
    const std::string path = dir.file("err");
    // Flushing first keeps text that was already waiting out of the file. The redirection works on
    // descriptor 2 itself, so it also catches libraries that write there without going through
    // this stream.
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    // Flushed before descriptor 2 is put back; otherwise text still buffered by fn would go to the
    // real stderr and be absent from the answer.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return testutil::readFile(path);
}

TEST(AudioDecoders, DataTheCodecRejectsIsTakenSilentlyWithoutOutput) {
    const auto packets = adtsPackets();
    auto t = makeDecoder(AudioSubtype::Aac);
    ASSERT_TRUE(t->setInputType(adtsInput(2, 48000)));
    ASSERT_TRUE(useOutput(*t, 0));
    std::string garbage = packets[3];
    // The first 7 bytes, the ADTS header, stay valid, so the packet still looks like a frame and
    // the damage is met only inside it.
    for (size_t i = 7; i < garbage.size(); ++i) garbage[i] = static_cast<char>(0xA5 ^ i);
    std::vector<uint8_t> out;
    int buffers = 0;
    const std::string err = stderrOf([&] {
        EXPECT_TRUE(feed(*t, garbage));
        EXPECT_TRUE(feed(*t, std::string("\xFF\xF1\x50\x80\x00\x1F\xFC", 7)));  // a header, no frame
        EXPECT_TRUE(feed(*t, std::string(100, '\0')));
        collect(*t, out, buffers);
        for (const std::string& p : packets) {
            EXPECT_TRUE(feed(*t, p));
            collect(*t, out, buffers);
        }
    });
    EXPECT_EQ(err, "");
    // Allows one good frame to be lost after the damage, but no more. It is a lower bound because
    // the damaged packet may yield a buffer as well.
    EXPECT_GE(buffers, static_cast<int>(packets.size()) - 1);  // the good frames still decode
}

TEST(AudioDecoders, DrainEndsTheStreamAndInputIsTakenAgain) {
    const auto packets = adtsPackets();
    // In this mode a frame comes out only when the next packet arrives or on a drain. Without it,
    // two packets gave two buffers at once in the stream change test.
    platform::ScopedStrictAudioDecoders strict;
    auto t = makeDecoder(AudioSubtype::Aac);
    ASSERT_TRUE(t->setInputType(adtsInput(2, 48000)));
    ASSERT_TRUE(useOutput(*t, 0));
    std::vector<uint8_t> out;
    int buffers = 0;
    ASSERT_TRUE(feed(*t, packets[0]));
    EXPECT_EQ(collect(*t, out, buffers), AudioStatus::NeedMoreInput);
    EXPECT_EQ(buffers, 0);  // held back one frame
    ASSERT_TRUE(feed(*t, packets[1]));
    collect(*t, out, buffers);
    EXPECT_EQ(buffers, 1);
    ASSERT_TRUE(t->processMessage(AudioMessage::Drain));
    // Input during a drain ends it: the drained frame stays queued, nothing is lost.
    ASSERT_TRUE(feed(*t, packets[2]));
    ASSERT_TRUE(feed(*t, packets[3]));
    collect(*t, out, buffers);
    // The drain released frame 1, and packet 3 pushed out frame 2: with frame 0 from before that
    // makes 3. Frame 3 is held until the next drain brings the count to 4.
    EXPECT_EQ(buffers, 3);
    ASSERT_TRUE(t->processMessage(AudioMessage::Drain));
    collect(*t, out, buffers);
    EXPECT_EQ(buffers, 4);
    ASSERT_TRUE(feed(*t, packets[4]));
    // Packet 4 is held at this point. Because the flush comes before the drain, the drain finds
    // nothing to release.
    ASSERT_TRUE(t->processMessage(AudioMessage::Flush));
    ASSERT_TRUE(t->processMessage(AudioMessage::Drain));
    collect(*t, out, buffers);
    EXPECT_EQ(buffers, 4);  // flush dropped the held frame
}

}  // namespace
