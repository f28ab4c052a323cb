// The MPEG-TS/PS reader over any bytes: the track and video lists, then the
// reader itself, reading a bounded number of times, seeking to a frame the
// input chooses and back to the start, and reading again. The bytes come from
// an in-memory source of known size (seeks by bisection), of unknown size (a
// stream), or from a scripted stream whose data arrives in steps and which
// seeks by time over two segments.
#include <memory>
#include <string>
#include <vector>

#include "containers/mpeg/mpegbuilders.h"
#include "containers/mpeg/mpegts.h"
#include "containers/mpeg/tracks.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "memsource.h"
#include "platform/clock.h"
#include "scriptedstream.h"

namespace {

constexpr int kReads = 64;
constexpr int kReadsAfterSeek = 8;
constexpr uint64_t kFramesPerRead = 4096;
const char* const kAddress = "mem://fuzz.ts";

// The source: the first byte picks known size, unknown size or steps; the
// second sizes the steps.
void serve(testutil::MemoryOpener& opener, uint8_t mode, uint8_t steps, const std::string& bytes) {
    if (mode % 3 != 2) {
        opener.add(kAddress, bytes, mode % 3 == 0);
        return;
    }
    auto stream = std::make_shared<testutil::ScriptedStream>(bytes);
    stream->setDownloading(true);
    stream->setSegments({{0, 2, 0}, {2, 2, bytes.size() / 2}});
    fuzz::Steps pieces(steps);
    uint64_t front = pieces.next(bytes.size());
    stream->setFront(front);
    for (int read = 1; front < bytes.size(); ++read) {
        const size_t piece = pieces.next(bytes.size() - front);
        stream->advanceAfterRead(read, piece);
        front += piece;
    }
    opener.addSource(kAddress, [stream] { return stream->open(); });
}

// Reads up to `reads` times; false once the track ended.
bool readSome(MpegTs& reader, std::vector<float>& out, int reads) {
    for (int i = 0; i < reads; ++i) {
        uint64_t got = 0;
        const ma_result r = reader.readPcmFrames(out.data(), kFramesPerRead, &got);
        fuzz::require(got <= kFramesPerRead, "a read delivers what was asked at most");
        if (r == MA_AT_END) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const uint8_t steps = in.byte();
    const uint8_t seekTo = in.byte();
    const std::string bytes = in.rest();
    const platform::FakeClock clock;  // the waits after a seek in the source pass at once
    testutil::MemoryOpener opener;
    serve(opener, mode, steps, bytes);
    clearMpegProbeCache();
    const std::u16string address = utf8ToWide(kAddress);
    for (const AudioTrackInfo& t : listMpegAudioTracks(address))
        fuzz::require(t.channels >= 0 && t.sampleRate >= 0, "a track's format is not negative");
    listMpegVideoTracks(address);

    auto reader = std::make_unique<MpegTs>();
    if (reader->open(address, -1)) {
        fuzz::require(reader->channels > 0 && reader->sampleRate > 0, "an open reader has a format");
        std::vector<float> out(kFramesPerRead * reader->channels);
        readSome(*reader, out, kReads);
        // a frame by the input's choice: a share of the length, else seconds
        const uint64_t frame = reader->lengthFrames > 0 ? reader->lengthFrames * seekTo / 255
                                                        : uint64_t(seekTo) * reader->sampleRate / 8;
        if (reader->seekToFrame(frame) == MA_SUCCESS)
            fuzz::require(reader->cursor == frame || reader->cursor == reader->lengthFrames,
                          "a seek puts the cursor at the frame or the length");
        readSome(*reader, out, kReadsAfterSeek);
        if (reader->seekToFrame(0) == MA_SUCCESS) fuzz::require(reader->cursor == 0, "a rewind puts the cursor at 0");
        readSome(*reader, out, kReadsAfterSeek);
    }
    clearMpegProbeCache();
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    // mode byte, step byte, seek byte, then the stream
    auto seed = [&](const std::string& name, const std::string& stream) {
        for (int mode = 0; mode < 3; ++mode)
            seeds.add(name + "-" + std::to_string(mode), std::string(1, static_cast<char>(mode)) + "\x21\x80" + stream);
    };
    const std::string tone = "-f lavfi -i sine=f=440:d=0.2:r=48000 -ac 2";
    seed("ac3", fuzz::Seeds::fixture("fuzz_mpeg_ac3.ts", tone + " -c:a ac3"));
    seed("adts", fuzz::Seeds::fixture("fuzz_mpeg_adts.ts", tone + " -c:a aac"));
    seed("latm", fuzz::Seeds::fixture("fuzz_mpeg_latm.ts", tone + " -c:a aac -mpegts_flags latm"));
    seed("mp2", fuzz::Seeds::fixture("fuzz_mpeg_mp2.ts", tone + " -c:a mp2"));
    seed("m2ts", fuzz::Seeds::fixture("fuzz_mpeg.m2ts", tone + " -c:a ac3 -mpegts_m2ts_mode 1 -f mpegts"));
    // program streams: AC-3 and DVD LPCM VOBs, an MPEG-1 program stream, Video CD sectors
    seed("vob", fuzz::Seeds::fixture("fuzz_mpeg_ac3.vob", tone + " -c:a ac3 -f vob"));
    const std::string shortTone = "-f lavfi -i sine=f=440:d=0.05:r=48000 -ac 2";
    seed("lpcm", fuzz::Seeds::fixture("fuzz_mpeg_lpcm.vob", shortTone + " -c:a pcm_dvd -sample_fmt s32 -f vob"));
    const std::string mpeg1 = fuzz::Seeds::fixture("fuzz_mpeg_mp2.mpg", tone + " -c:a mp2 -f mpeg");
    seed("mpeg1", mpeg1);
    seed("cdxa", mpegtest::cdxaWrap(mpeg1));
    // a crafted stream: two AC-3 PIDs in 204-byte packets with junk between them
    mpegtest::TsWriter w(204);
    w.section(0, mpegtest::patSection({{1, 0x1000}}));
    w.section(0x1000, mpegtest::pmtSection({{0x81, 0x100, mpegtest::languageDescriptor("ces")}, {0x0F, 0x101, ""}}));
    const std::string ac3 = fuzz::ac3Stereo();
    for (size_t at = 0; at + 768 <= ac3.size(); at += 768) {
        w.pes(0x100, mpegtest::pesPacket(0xC0, ac3.substr(at, 768), static_cast<int64_t>(90000 + at)));
        w.raw(std::string(17, '\x47'));
    }
    seed("crafted", w.data());
    // a crafted program stream: MPEG-1 and stuffed MPEG-2 packs, two AC-3
    // sub-streams, an empty packet and junk between the start codes
    std::string ps;
    for (size_t at = 0, k = 0; at + 768 <= ac3.size(); at += 768, ++k) {
        ps += mpegtest::packHeader(k % 2 == 0, static_cast<int>(k % 4));
        ps += mpegtest::privateStreamPacket(0x80, ac3.substr(at, 768), static_cast<int64_t>(90000 + 2880 * k));
        if (k % 3 == 0) ps += mpegtest::privateStreamPacket(0x81, ac3.substr(at, 100)) + std::string(9, '\x33');
        if (k % 5 == 0) ps += mpegtest::bytes({0, 0, 1, 0xE0, 0, 0});
    }
    seed("crafted-ps", ps);
}
