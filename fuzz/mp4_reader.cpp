// The MP4 reader over any bytes in memory: the scan-only open and the sample
// list of each track, the three playback variants with reads and a seek, and
// the video-only probe. The input's first byte chooses how the bytes arrive
// (fuzz/readers.h); its second byte whether the address is a remote one (the
// AAC path through the system decoder), whether bytes that arrive in steps
// keep a known size (the reader refuses sources of unknown size), and where
// the seek goes. Nothing may read outside its buffers, allocate by a field
// beyond what the bytes can hold, or deliver more frames than asked.
#include <algorithm>
#include <memory>
#include <string>

#include "containers/mp4/mp4.h"
#include "containers/mp4/mp4audio.h"
#include "containers/mp4/mp4testing.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/readers.h"
#include "memsource.h"

namespace {

// The reader's own opener: the media of the shared input helper, with the
// size kept known for stepped arrivals when the input asks for it.
testutil::MemoryOpener& opener() {
    static testutil::MemoryOpener o;  // lives until the process ends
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
    const uint8_t arrival = in.byte();
    const uint8_t flags = in.byte();
    const bool remoteAddress = flags & 1;
    const std::string address = remoteAddress ? "http://memory.test/fuzz.mp4" : "mem://fuzz.mp4";
    testutil::MemoryMedia media = fuzz::inputMedia(arrival, in.rest());
    if (flags & 2) media.knownSize = true;
    opener().addMedia(address, std::move(media));
    const uint8_t seekChoice = flags >> 2;
    const std::u16string wide = utf8ToWide(address);
    listTracks(wide);
    play(wide, false, false, seekChoice);
    play(wide, false, true, seekChoice);
    if (remoteAddress) play(wide, true, false, seekChoice);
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
        // Known size local and remote, unknown size, steps of up to 40 bytes of a known size.
        const std::string modes[] = {{char(0), char(0x24)}, {char(0), char(0x25)}, {char(1), char(0)},
                                     {char(41), char(0x2A)}};
        int i = 0;
        for (const std::string& mode : modes) seeds.add(std::string(name) + "-" + std::to_string(i++), mode + file);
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
