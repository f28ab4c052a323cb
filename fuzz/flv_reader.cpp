// The FLV reader over any bytes of known size, unknown size, or arriving in
// steps: the track list, then open, read, seek (by the index or walking back
// from the end), read again. Input: the arrival byte of fuzz/readers.h, two
// 16-bit seek targets, then the file.
#include <string>

#include "containers/flv/flvdemuxer.h"
#include "containers/flv/flvwriter.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "fuzz/readers.h"

namespace {
const char* const kAddress = "mem://fuzz.flv";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t arrival = in.byte();
    const std::vector<uint64_t> seeks = fuzz::seekTargets(in, 2, 32);
    fuzz::serveInput(kAddress, arrival, in.rest());
    const std::u16string address = u"mem://fuzz.flv";
    for (const AudioTrackInfo& t : listFlvAudioTracks(address))
        fuzz::require(t.channels > 0 && t.sampleRate > 0, "a listed track has a format");
    FlvDemuxer reader;
    if (reader.open(address, -1)) fuzz::driveReader(reader, seeks, 32, 2048);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string tone = "-f lavfi -i sine=f=440:d=0.3:r=44100 -ac 2 ";
    const std::string aac = fuzz::Seeds::fixture("fuzz_aac.flv", tone + "-c:a aac -b:a 64k -f flv");
    const std::string mp3 = fuzz::Seeds::fixture("fuzz_mp3.flv", tone + "-c:a libmp3lame -f flv");
    // A script duration, then MP3 frames in tags of their own and in one tag.
    const std::string frames = fuzz::mp3();
    const std::string built = flvtest::fileHeader() + flvtest::tag(kFlvTagScript, 0, flvtest::scriptWithDuration(2.5)) +
                              flvtest::tag(kFlvTagAudio, 0, flvtest::mp3Data(frames)) +
                              flvtest::tag(kFlvTagAudio, 90, flvtest::mp3Data(fuzz::head(frames, 600)));
    for (int arrival : {0, 1, 7}) {
        const std::string head = std::string(1, static_cast<char>(arrival)) + std::string("\x00\x40\x02\x00", 4);
        seeds.add("aac-" + std::to_string(arrival), head + aac);
        seeds.add("mp3-" + std::to_string(arrival), head + mp3);
        seeds.add("built-" + std::to_string(arrival), head + built);
    }
}
