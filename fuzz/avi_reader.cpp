// The AVI reader over any bytes: the track and stream lists, then an open of
// the AVI backend or the fallback backend on a track of the input's choice,
// reading, a seek and reading on. The bytes come from an in-memory source of
// known size, of unknown size (never parsed as AVI), or in short reads
// (fuzz/readers.h).
//
// Input: one byte of arrival (fuzz/readers.h), one byte of track (bits 0-2:
// -1 .. 6), size kept known for stepped arrivals (bit 6) and fallback flag
// (bit 7), two bytes of seek target, then the file.
#include <cmath>
#include <memory>
#include <vector>

#include "containers/avi/aviaudioreader.h"
#include "containers/avi/avitracks.h"
#include "fuzz/fuzz.h"
#include "fuzz/readers.h"
#include "media.h"
#include "memsource.h"
#include "tests/containers/avi/riffwriter.h"

namespace {

constexpr const char* kAddress = "mem://fuzz.avi";
// Enough PCM to pass several chunks and frames, little enough to stay fast.
constexpr uint64_t kMaxFrames = 1 << 16;

uint64_t readSome(AviAudioReader& reader, uint64_t limit) {
    const uint32_t channels = reader.DataSource::channels();
    std::vector<float> buffer(1000 * channels);
    uint64_t total = 0;
    while (total < limit) {
        ma_uint64 got = 0;
        const ma_result r = ma_data_source_read_pcm_frames(reader.dataSource(), buffer.data(), 1000, &got);
        for (ma_uint64 i = 0; i < got * channels; ++i) fuzz::require(std::isfinite(buffer[i]), "samples are numbers");
        total += got;
        if (r != MA_SUCCESS || got == 0) break;
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t arrival = in.byte();
    const uint8_t choice = in.byte();
    const uint16_t seekTo = in.u16();
    testutil::MemoryMedia media = fuzz::inputMedia(arrival, in.rest());
    if (choice & 0x40) media.knownSize = true;
    static testutil::MemoryOpener opener;  // lives until the process ends
    opener.addMedia(kAddress, std::move(media));

    const std::vector<AudioTrackInfo> tracks = listAviAudioTracks(u"mem://fuzz.avi");
    for (size_t i = 0; i < tracks.size(); ++i) fuzz::require(tracks[i].index == static_cast<int32_t>(i), "tracks are numbered");
    listAviStreams(u"mem://fuzz.avi");

    auto reader = std::make_unique<AviAudioReader>();
    const int32_t track = static_cast<int32_t>(choice & 7) - 1;
    if (!reader->open(u"mem://fuzz.avi", track, (choice & 0x80) != 0)) return 0;
    const uint32_t channels = reader->DataSource::channels();
    fuzz::require(channels >= 1 && channels <= 6 && reader->DataSource::sampleRate() > 0, "an open track has a format");
    fuzz::require(reader->trackIndex >= 0 && static_cast<size_t>(reader->trackIndex) < reader->tracks.size(),
                  "an open reader names its track");
    const uint64_t first = readSome(*reader, kMaxFrames);
    fuzz::require(reader->DataSource::cursor() == first, "the cursor counts the frames read");

    const uint64_t target = static_cast<uint64_t>(seekTo) * 16;
    fuzz::require(ma_data_source_seek_to_pcm_frame(reader->dataSource(), target) == MA_SUCCESS, "a seek lands");
    const uint64_t after = readSome(*reader, kMaxFrames / 4);
    fuzz::require(reader->DataSource::cursor() == target + after, "the cursor follows the seek");
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string header("\x00\x00\x00\x40", 4);  // known size, no track hint, seek to 1024
    const std::string av = "-f lavfi -i sine=d=0.3:r=48000 -f lavfi -i testsrc=size=32x24:rate=5:d=0.3 "
                           "-map 0:a -map 1:v -c:v mjpeg -ac 2 ";
    seeds.add("mp3", header + fuzz::Seeds::fixture("fuzz_mp3.avi", av + "-c:a libmp3lame -b:a 64k"));
    seeds.add("mp2", header + fuzz::Seeds::fixture("fuzz_mp2.avi", av + "-c:a mp2 -b:a 64k"));
    seeds.add("ac3", header + fuzz::Seeds::fixture("fuzz_ac3.avi", av + "-c:a ac3 -b:a 96k"));
    seeds.add("pcm-mp3-fallback",
              std::string("\x00\x80\x00\x10", 4) +
                  fuzz::Seeds::fixture("fuzz_pcm_mp3.avi",
                                       "-f lavfi -i sine=d=0.2:r=8000 -f lavfi -i sine=d=0.2:r=22050 -map 0:a "
                                       "-map 1:a -c:a:0 pcm_u8 -c:a:1 libmp3lame -b:a 32k"));
    seeds.add("mp3-short-reads", std::string("\x1E\x40\x00\x40", 4) +
                                     fuzz::Seeds::fixture("fuzz_mp3.avi", av + "-c:a libmp3lame -b:a 64k"));

    // Files ffmpeg does not write: OpenDML with a second RIFF chunk, no index
    // with rec lists, AC-3 behind junk under a tag that says nothing.
    const std::vector<std::string> frames =
        testutil::mediaPackets(testutil::mediaFixture("fuzz_stereo.ac3", "-f lavfi -i sine=f=440:d=0.1:r=48000 -ac 2 "
                                                                         "-c:a ac3 -b:a 192k"));
    using namespace avitest;
    AviPlan plan;
    StreamPlan video;
    video.video = true;
    StreamPlan audio;
    audio.formatTag = 0x2000;
    audio.avgBytesPerSec = 24000;
    plan.streams = {video, audio};
    for (size_t i = 0; i < frames.size(); ++i) {
        plan.chunks.push_back({0, std::string(40, 'v'), true, i % 2 == 0});
        plan.chunks.push_back({1, frames[i], false, true});
    }
    plan.index = Index::OpenDml;
    plan.avixFrom = plan.chunks.size() / 2;
    plan.headerOffsetIndexes = 2;
    seeds.add("ac3-opendml", header + buildAvi(plan).bytes);
    plan.index = Index::None;
    plan.avixFrom = SIZE_MAX;
    plan.recLists = true;
    seeds.add("ac3-walk", header + buildAvi(plan).bytes);
    plan.recLists = false;
    plan.index = Index::Idx1FirstChunk;
    plan.streams[1].formatTag = 0;
    plan.chunks.insert(plan.chunks.begin() + 1, Chunk{1, std::string(300, 'j'), false, true});
    seeds.add("ac3-tag0-junk", header + buildAvi(plan).bytes);
}
