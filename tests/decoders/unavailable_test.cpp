/*
 * Checks the decoders that turn work away: their availability answers, decode calls fed with
 * encoded audio and with junk, and the error texts they leave. The encoded input is built from
 * ffmpeg arguments, so a result of zero is not just the answer to malformed data. Each test
 * creates its own decoder objects and shares none with the others.
 */
#include "decoders/unavailable.h"

#include "decoders/ac3decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media.h"
#include "testutil.h"

namespace {

std::vector<uint8_t> fixtureBytes(const std::string& name, const std::string& args) {
    const std::string s = testutil::readFile(testutil::mediaFixture(name, args));
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(UnavailableDecoders, AnswerUnavailableOnEveryCall) {
    // Asking three times shows that the answers do not change after the first query.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(zdsp::Ac3Decoder::available());  // the one codec the program decodes itself
        EXPECT_FALSE(zdsp::Eac3Decoder::available());
        EXPECT_FALSE(zdsp::DtsDecoder::available());
        EXPECT_FALSE(zdsp::TrueHdStream::available());
        EXPECT_FALSE(zdsp::AacHeDecoder::available());
    }
}

TEST(UnavailableDecoders, DecodeNothingEvenFromValidFrames) {
    const char* tone = "-f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=0.2\" -ac 2 ";
    const std::vector<uint8_t> eac3 = fixtureBytes("unavail.eac3", std::string(tone) + "-c:a eac3");
    // ffmpeg marks its DTS encoder as experimental and refuses to run it without `-strict -2`.
    const std::vector<uint8_t> dts = fixtureBytes("unavail.dts", std::string(tone) + "-c:a dca -strict -2");
    const std::vector<uint8_t> junk(100, 0xA5);

    zdsp::Eac3Decoder e;
    zdsp::DtsDecoder d;
    for (const auto* input : {&eac3, &dts, &junk}) {
        EXPECT_EQ(e.decodeFrame(input->data(), input->size()), 0);
        EXPECT_EQ(d.decodeFrame(input->data(), input->size()), 0);
    }
    EXPECT_EQ(e.decodeFrame(nullptr, 0), 0);
    e.reset();
    d.reset();
    // These fields are read after reset, so they pin the state that reset leaves, not the state
    // straight after decodeFrame.
    EXPECT_EQ(e.outChannels, 0);
    EXPECT_TRUE(e.pcm.empty());
    EXPECT_EQ(d.outChannels, 0);
    EXPECT_TRUE(d.pcm.empty());

    zdsp::TrueHdStream truehd;
    truehd.reset();
    zdsp::TrueHdDecoder sink;
    zdsp::TrueHdBlockSink& base = sink;
    base.notifyBlock();  // the one virtual entry is callable through the base
}

TEST(UnavailableDecoders, AacRefusesAndResetClearsTheText) {
    zdsp::AacDecoder aac;
    EXPECT_STREQ(aac.errorText, "");
    EXPECT_EQ(aac.frameLength, 1024);
    EXPECT_EQ(aac.sampleRate, 0);
    EXPECT_EQ(aac.channels, 0);
    const uint8_t lc48Stereo[] = {0x11, 0x90};
    EXPECT_FALSE(aac.configure(lc48Stereo, sizeof lc48Stereo));
    EXPECT_STREQ(aac.errorText, "tuhle konfiguraci AAC neumim");
    // Clearing the text between the two refusals proves that decodeFrame sets it again itself,
    // rather than showing what configure left behind.
    aac.reset();
    EXPECT_STREQ(aac.errorText, "");
    EXPECT_EQ(aac.decodeFrame(lc48Stereo, sizeof lc48Stereo), 0);
    EXPECT_STREQ(aac.errorText, "tuhle konfiguraci AAC neumim");
}

TEST(UnavailableDecoders, HeAacReportsItselfMissing) {
    zdsp::AacHeDecoder he(123);
    // The text is present right after construction, whereas AacDecoder starts with an empty one
    // and fills it on a refused call.
    EXPECT_STREQ(he.errorText, "dekoder neni dostupny");
    const uint8_t config[] = {0x13, 0x10, 0x56, 0xE5, 0x98};
    EXPECT_FALSE(he.open(config, sizeof config));
    EXPECT_FALSE(he.reserve(1000));
    EXPECT_FALSE(he.feed(config, sizeof config));
    std::shared_ptr<zdsp::AacHePcm> pcm;
    EXPECT_FALSE(he.finish(pcm));
    EXPECT_FALSE(pcm);
    EXPECT_STREQ(he.errorText, "dekoder neni dostupny");
}

}  // namespace
