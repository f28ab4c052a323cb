// The MP4 reader over any bytes in memory: the scan-only open and the sample
// list of each track, the three playback variants with reads and a seek, and
// the video-only probe. The source knows its size, does not know it, or hands
// the bytes out in pieces; a remote address takes the AAC path through the
// system decoder. Nothing may read outside its buffers, allocate by a field
// beyond what the bytes can hold, or deliver more frames than asked.
#include <algorithm>
#include <memory>
#include <string>

#include "containers/mp4/mp4.h"
#include "containers/mp4/mp4audio.h"
#include "containers/mp4/mp4testing.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "memsource.h"

namespace {

// Hands out each read in the pieces that fuzz::Steps chooses.
class SteppedSource : public io::ByteSource {
public:
    SteppedSource(std::unique_ptr<io::ByteSource> inner, uint8_t choice) : inner_(std::move(inner)), steps_(choice) {}
    uint64_t read(uint64_t offset, void* destination, uint64_t length) override {
        const size_t piece = steps_.next(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
        return inner_->read(offset, destination, std::max<size_t>(piece, 1));
    }
    int64_t size() const override { return inner_->size(); }
    bool isSeekable() const override { return inner_->isSeekable(); }
    bool failed() const override { return inner_->failed(); }
    std::string errorText() const override { return inner_->errorText(); }
    void stop() override { inner_->stop(); }
    std::string describe() const override { return inner_->describe(); }

private:
    std::unique_ptr<io::ByteSource> inner_;
    fuzz::Steps steps_;
};

testutil::MemoryOpener& opener() {
    static testutil::MemoryOpener o;
    return o;
}

void checkSampleList(const Mp4Audio& r) {
    for (const Mp4Sample& s : r.samples) {
        fuzz::require(s.offset >= 0 && s.size > 0, "a sample has a place and a size");
        fuzz::require(static_cast<uint64_t>(s.offset) + s.size <= static_cast<uint64_t>(r.fileSize),
                      "a sample lies inside the file");
    }
    fuzz::require(r.samples.size() <= static_cast<uint64_t>(r.fileSize), "no more samples than bytes");
}

void listTracks(const std::u16string& address) {
    auto r = std::make_unique<Mp4Audio>();
    if (!r->openTrack(address, -1)) return;
    const size_t tracks = r->tracks.size();
    fuzz::require(r->audioTracks().size() == tracks, "one listed track per sound track");
    for (int32_t t = 0; t < static_cast<int32_t>(std::min<size_t>(tracks, 3)); ++t) {
        if (r->openTrack(address, t)) checkSampleList(*r);
    }
}

void play(const std::u16string& address, bool remote, bool fallback, uint8_t seekChoice) {
    auto r = std::make_unique<Mp4Audio>();
    if (!r->openAddress(address, -1, remote, fallback)) return;
    fuzz::require(r->channels > 0 && r->sampleRate > 0, "an open track has a format");
    checkSampleList(*r);
    const uint64_t block = 2048;
    std::vector<float> out(block * r->channels);
    uint64_t delivered = 0;
    for (int i = 0; i < 6; ++i) {
        uint64_t got = 0;
        r->readFrames(out.data(), block, got);
        fuzz::require(got <= block, "no more frames than asked");
        delivered += got;
        if (i == 2) r->seekToFrame(uint64_t(seekChoice) * 997);
    }
    fuzz::require(r->cursor() == r->cursorFrames, "the cursor is reported as kept");
    (void)delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const uint8_t pieces = in.byte();
    const std::string bytes = in.rest();
    const bool remoteAddress = mode & 4;
    const std::string address = remoteAddress ? "http://memory.test/fuzz.mp4" : "mem://fuzz.mp4";
    opener().addSource(address, [bytes, mode, pieces]() -> std::unique_ptr<io::ByteSource> {
        auto source = testutil::memorySource(bytes, (mode & 3) != 1);
        if ((mode & 3) == 2) return std::make_unique<SteppedSource>(std::move(source), pieces);
        return source;
    });
    const std::u16string wide = utf8ToWide(address);
    listTracks(wide);
    play(wide, false, false, mode >> 3);
    play(wide, false, true, mode >> 3);
    if (remoteAddress) play(wide, true, false, mode >> 3);
    mp4VideoOnlyDuration(wide);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string tone = "-f lavfi -i 'sine=f=440:d=0.15:sample_rate=48000' -ac 2 -fflags +bitexact";
    const std::string files[][2] = {
        {"fuzz_ac3.mp4", tone + " -c:a ac3 -b:a 96k -movflags +faststart"},
        {"fuzz_ac3.mov", tone + " -c:a ac3 -b:a 96k"},
        {"fuzz_mp3.mp4", "-f lavfi -i 'sine=d=0.15:sample_rate=44100' -ac 2 -c:a libmp3lame -b:a 64k"},
        {"fuzz_aac.m4a", tone + " -c:a aac -b:a 48k -movflags +faststart"},
        {"fuzz_aac_frag.mp4", tone + " -c:a aac -b:a 48k -movflags frag_keyframe+empty_moov -frag_duration 50000"},
        {"fuzz_aac_ac3.mp4", tone + " -map 0:a -map 0:a -c:a:0 aac -c:a:1 ac3 -b:a 64k"},
    };
    for (const auto& [name, args] : files) {
        const std::string file = fuzz::Seeds::fixture(name, args);
        for (uint8_t mode : {0, 1, 2, 4}) seeds.add(std::string(name) + "-" + std::to_string(mode),
                                                   std::string{char(mode), char(37)} + file);
    }
    // Hand-made tables: an edit list, compact sizes, 64-bit offsets, a constant
    // size with a huge count.
    using namespace mp4test;
    TrackSpec t;
    t.tables = stts({{3, 1536}}) + stsc({{1, 3}}) +
               box("stz2", zeros(4) + zeros(3) + std::string(1, char(4)) + be32(3) + "\x12\x30") + co64({40});
    t.edts = edts({{500, -1}, {0, 2112}});
    seeds.add("tables", std::string(2, '\0') + ftyp() + moov({trak(t)}) + box("mdat", zeros(64)));
    TrackSpec huge;
    huge.tables = stts({{40000000, 1}}) + stsc({{1, 40000000}}) + stszConstant(1, 40000000) + stco({0});
    seeds.add("huge-count", std::string(2, '\0') + ftyp() + moov({trak(huge)}));
}
