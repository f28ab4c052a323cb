// The radio's ICY metadata handling and the AAC stream decoder, without a network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "media.h"
#include "net/radio/aacstream.h"
#include "net/radio/radio.h"
#include "radio_probe.h"
#include "testutil.h"

namespace {


// The first byte gives the text's length in units of 16 bytes, so 2 stands for 32. Shorter text is
// filled up with NULs, as "StreamTitle='Artist - Song';" is from 28 to 32 bytes, and longer text
// is cut.
std::string metaBlock(int lengthByte, const std::string& text) {
    std::string block(1, static_cast<char>(lengthByte));
    std::string body = text;
    body.resize(static_cast<size_t>(lengthByte) * 16, '\0');
    return block + body;
}

// Feeds wire bytes in pieces of the given size and collects the audio.
std::string deinterleave(RadioStream& radio, const std::string& wire, size_t piece) {
    std::vector<uint8_t> audio;
    for (size_t at = 0; at < wire.size(); at += piece) {
        const size_t n = std::min(piece, wire.size() - at);
        // The radio keeps its place in the stream between calls, so a piece may end inside the
        // audio, on the length byte or inside the text. Audio is appended to what earlier pieces
        // gave.
        radio.deinterleaveIcy(reinterpret_cast<const uint8_t*>(wire.data() + at), n, audio);
    }
    return std::string(audio.begin(), audio.end());
}

TEST(RadioIcy, MetadataBlocksOfEverySizeNeverReachTheAudio) {
    constexpr int kInterval = 16;
    std::string wire, audio;
    // Covers each value the length byte can take, up to 255 * 16 = 4080 bytes of text, each after
    // 16 bytes of audio. The letters shift from block to block, so audio that is lost, doubled or
    // out of place changes the result.
    for (int length = 0; length <= 255; ++length) {
        std::string chunk;
        for (int i = 0; i < kInterval; ++i) chunk += static_cast<char>('a' + (length + i) % 26);
        audio += chunk;
        // The smallest blocks cannot hold a title; they still carry text.
        const std::string title = "StreamTitle='T" + std::to_string(length) + "';";
        // Cut to the block's capacity; for length 0 that leaves no text at all.
        wire += chunk + metaBlock(length, title.substr(0, static_cast<size_t>(length) * 16));
    }
    // Audio after the last block shows that the parser finds its way back out of the longest text.
    wire += "tail";
    audio += "tail";
    // The sizes move the cuts around: 1 splits everything, 16 ends with the first audio run, 17
    // takes its length byte along, and wire.size() hands over everything in one call. Each size
    // needs a fresh radio, as leftover state would shift the count.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{4096}, wire.size()}) {
        RadioStream radio;
        RadioStreamProbe::startIcy(radio, kInterval);
        EXPECT_EQ(deinterleave(radio, wire, piece), audio) << "piece " << piece;
        EXPECT_EQ(RadioStreamProbe::title(radio), "T255") << "piece " << piece;
    }
}

TEST(RadioIcy, TitleOfPaddedBlockAndLengthZero) {
    RadioStream radio;
    RadioStreamProbe::startIcy(radio, 4);
    // With pieces of 5 the first two end exactly on a length byte, 0 and then 2; the rest, 32
    // bytes of text and "ijkl", spans several pieces.
    const std::string wire = "abcd" + metaBlock(0, "") + "efgh" + metaBlock(2, "StreamTitle='Artist - Song';") + "ijkl";
    EXPECT_EQ(deinterleave(radio, wire, 5), "abcdefghijkl");
    EXPECT_EQ(RadioStreamProbe::title(radio), "Artist - Song");
}

TEST_F(RadioLogTest, ThreeUnreadableBlocksSwitchMetadataOff) {
    RadioStream radio;
    RadioStreamProbe::startIcy(radio, 4);
    const std::string junk = metaBlock(1, std::string(16, '\x01'));
    // A readable block between junk resets the count.
    std::string wire = "aaaa" + junk + "bbbb" + junk + "cccc" + metaBlock(1, "StreamTitle='x';") + "dddd" + junk +
                       "eeee" + junk;
    // The junk comes as two blocks, a readable one, then two more, so four in total leave the run
    // at 2 and metadata still on.
    EXPECT_EQ(deinterleave(radio, wire, wire.size()), "aaaabbbbccccddddeeee");
    EXPECT_EQ(RadioStreamProbe::metaInterval(radio), 4);
    // The third unreadable block in a row: the rest of the piece and all later bytes are audio.
    const std::string after = "ffff" + junk + "gg\x05\x06";
    // "ffff" completes the interval, and the junk after it is the third in a row. With metadata
    // still on, the "m" of "more" would be taken as a length byte after the next four bytes, so
    // its survival shows the switch.
    EXPECT_EQ(deinterleave(radio, after + "more", after.size() + 4), "ffffgg\x05\x06more");
    EXPECT_EQ(RadioStreamProbe::metaInterval(radio), 0);
    // With the interval at 0 the block passes through whole, length byte included.
    EXPECT_EQ(deinterleave(radio, junk, 3), junk);
    logStop();
    const std::string log = logText();
    const std::string line =
        "radio: server nedodrzuje icy-metaint - metadata vypnuta, zbytek streamu se bere jako zvuk";
    ASSERT_NE(log.find(line), std::string::npos);
    // The first and the last hit being the same means the line was logged once.
    EXPECT_EQ(log.find(line), log.rfind(line));
}

// A title ends at the quote followed by a semicolon, so the quotes in Rock'n'Roll stay in. Without
// that pair a closing quote at the end of the text is enough; with no closing quote the title is
// empty, just like a missing field.
TEST(RadioIcy, ParseStreamTitle) {
    const struct {
        const char* text;
        const char* title;
    } cases[] = {
        {"StreamTitle='Artist - Song';", "Artist - Song"},
        {"StreamTitle='Rock'n'Roll - Live';StreamUrl='x';", "Rock'n'Roll - Live"},
        {"StreamTitle='No end marker'", "No end marker"},
        {"StreamTitle='';", ""},
        {"StreamTitle='open", ""},
        {"StreamUrl='http://x';", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parseStreamTitle(c.text), c.title) << c.text;
}

// --- AAC stream decoder -----------------------------------------------------

struct ByteFeed {
    std::string bytes;
    size_t at = 0;
    size_t piece = 4096;
    // The returned function points back at this object, so the feed must stay in place and outlive
    // the decoder that uses it.
    audio::AacStreamDecoder::ReadFunction reader() {
        return [this](void* out, uint64_t count) -> uint64_t {
            // Once the bytes are used up this comes to 0, which the decoder takes as the end of
            // the stream.
            const size_t n = std::min<size_t>({static_cast<size_t>(count), piece, bytes.size() - at});
            std::memcpy(out, bytes.data() + at, n);
            at += n;
            return n;
        };
    }
};

std::string adtsFixture() {
    return testutil::mediaFixture("radio-sine-2s.aac",
                                  "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=2 -ac 2 -c:a aac "
                                  "-b:a 128k -f adts");
}

TEST_F(RadioLogTest, AacStreamDecoderRefusesStreamsWithoutFrames) {
    // 10 bytes are too few for a header. The scan for a frame looks at no more than 16384 bytes,
    // so 40000 zeros are reported with that number and the 1000-byte stream with its own length.
    const struct {
        std::string bytes;
        const char* line;
    } cases[] = {
        {std::string(10, 'x'), "radio/aac: ze streamu neprisla ani hlavicka (10 B)"},
        {std::string(40000, '\0'), "radio/aac: v prvnich 16384 B neni ani jeden ramec ADTS"},
        {std::string(1000, 'y'), "radio/aac: v prvnich 1000 B neni ani jeden ramec ADTS"},
    };
    for (const auto& c : cases) {
        ByteFeed feed{c.bytes};
        audio::AacStreamDecoder decoder;
        EXPECT_FALSE(decoder.open(feed.reader()));
        EXPECT_FALSE(decoder.isOpen());
        EXPECT_NE(logText().find(c.line), std::string::npos) << c.line;
    }
    audio::AacStreamDecoder decoder;
    // A null reader is refused by open() instead of being called.
    EXPECT_FALSE(decoder.open(nullptr));
}

TEST_F(RadioLogTest, AacStreamDecoderDeliversEveryFrameOfTheStream) {
    const std::string path = adtsFixture();
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    // Pieces of 1000 bytes cut the probe's last frame at the 16 KiB boundary.
    for (size_t piece : {size_t{4096}, size_t{1000}}) {
        ByteFeed feed{testutil::readFile(path)};
        feed.piece = piece;
        audio::AacStreamDecoder decoder;
        ASSERT_TRUE(decoder.open(feed.reader()));
        ma_data_source* source = decoder.dataSource();
        ma_format format;
        ma_uint32 channels = 0, rate = 0;
        ASSERT_EQ(ma_data_source_get_data_format(source, &format, &channels, &rate, nullptr, 0), MA_SUCCESS);
        EXPECT_EQ(format, ma_format_f32);
        EXPECT_EQ(channels, 2u);
        EXPECT_EQ(rate, 44100u);
        std::vector<float> all, chunk(4096 * 2);
        ma_uint64 got = 0;
        ma_result result = MA_SUCCESS;
        // A successful read may bring fewer frames than asked, so got decides how much is
        // appended. Nothing is lost when the loop ends, as the end comes with got at 0.
        while ((result = ma_data_source_read_pcm_frames(source, chunk.data(), 4096, &got)) == MA_SUCCESS)
            all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got * 2));
        EXPECT_EQ(result, MA_AT_END);
        EXPECT_EQ(got, 0u);
        // The sample count must match ffmpeg's exactly, while the peak level may differ by 0.5 dB
        // between the decoders.
        EXPECT_EQ(all.size(), reference.size()) << "piece " << piece;
        EXPECT_NEAR(testutil::peakDbfs(all), testutil::peakDbfs(reference), 0.5);
        ma_uint64 cursor = 0;
        ASSERT_EQ(ma_data_source_get_cursor_in_pcm_frames(source, &cursor), MA_SUCCESS);
        EXPECT_EQ(cursor, all.size() / 2);
        // The stream cannot go back: a seek to the current position succeeds, and one to the start
        // is reported as not implemented.
        EXPECT_EQ(ma_data_source_seek_to_pcm_frame(source, cursor), MA_SUCCESS);
        EXPECT_EQ(ma_data_source_seek_to_pcm_frame(source, 0), MA_NOT_IMPLEMENTED);
    }
    logStop();
    EXPECT_NE(logText().find("ramcu dalo"), std::string::npos);
    EXPECT_NE(logText().find("vystup 44100 Hz, 2 kanalu (jadro 44100 Hz, 2 kanalu)"), std::string::npos);
}

}  // namespace
