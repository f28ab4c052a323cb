// The Matroska/WebM reader over an in-memory source. The input's first byte
// chooses how the bytes arrive (fuzz/readers.h: known size, unknown size, or
// short reads); the second byte the track and whether the bytes come instead
// as a download that moves on while the reader reads (busy answers while it
// waits); then the piece sizes of that download, its first front and two seek
// targets; the rest is the file. The track lists are taken, the reader is
// opened, read, seeked twice and read again. An open reader announces float
// PCM of 1 to 254 channels at a rate above 0, never hands out more frames than
// asked, keeps its format across seeks and its cursor lands on every seek
// target.
#include <memory>
#include <vector>

#include "containers/matroska/ebmlwriter.h"
#include "containers/matroska/matroskareader.h"
#include "containers/matroska/tracks.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "fuzz/readers.h"
#include "memsource.h"
#include "platform/clock.h"
#include "scriptedstream.h"

namespace {

constexpr const char* kAddress = "mem://fuzz.mkv";
constexpr char16_t kWideAddress[] = u"mem://fuzz.mkv";
constexpr uint64_t kChunk = 1024;
constexpr int kReads = 48;

// The reader's own opener, so that a download can be served by a factory.
testutil::MemoryOpener& opener() {
    static testutil::MemoryOpener o;  // lives until the process ends
    return o;
}

constexpr uint8_t kDownload = 0x80;  // in the second byte

struct Plan {
    uint8_t arrival = 0;
    bool download = false;
    int track = -1;
    fuzz::Steps steps{0};
    uint64_t firstFront = 0;
    uint64_t seeks[2] = {};
};

// Reads up to kReads pieces; on a busy answer the download moves on.
void readSome(MatroskaReader& reader, Plan& plan, testutil::ScriptedStream* stream, platform::FakeClock& clock,
              size_t total) {
    const uint32_t channels = reader.DataSource::channels();
    std::vector<float> buffer(kChunk * channels);
    for (int i = 0; i < kReads; ++i) {
        ma_uint64 got = 0;
        const ma_result r = reader.base.vtable->onRead(reader.dataSource(), buffer.data(), kChunk, &got);
        fuzz::require(got <= kChunk, "no more frames than asked");
        if (r == MA_BUSY && stream != nullptr) {
            fuzz::require(got == 0, "busy only with nothing delivered");
            const uint64_t left = total - stream->front();
            if (left == 0) {
                stream->setDownloading(false);
                clock.advance(1000);  // the last short read is long past: the data has ended
            } else {
                stream->advanceFront(plan.steps.next(left));
            }
            continue;
        }
        if (r != MA_SUCCESS) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Plan plan;
    plan.arrival = in.byte();
    const uint8_t flags = in.byte();
    plan.download = (flags & kDownload) != 0;
    plan.track = (flags & 0x40) ? static_cast<int>(flags % 4) : -1;
    plan.steps = fuzz::Steps(in.byte());
    plan.firstFront = static_cast<uint64_t>(in.u16()) * 4;
    plan.seeks[0] = static_cast<uint64_t>(in.u16()) * 37;
    plan.seeks[1] = static_cast<uint64_t>(in.u16()) * 3;
    const std::string bytes = in.rest();

    platform::FakeClock clock;
    std::shared_ptr<testutil::ScriptedStream> stream;
    if (plan.download) {
        stream = std::make_shared<testutil::ScriptedStream>(bytes);
        stream->setDownloading(true);
        stream->setFront(plan.firstFront);
        opener().addSource(kAddress, [stream] { return stream->open(); });
    } else {
        opener().addMedia(kAddress, fuzz::inputMedia(plan.arrival, bytes));
    }

    listMatroskaAudioTracks(kWideAddress);
    listMatroskaVideoTracks(kWideAddress);

    auto reader = std::make_unique<MatroskaReader>();
    if (!reader->open(kWideAddress, plan.track)) return 0;
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    ma_data_source_get_data_format(reader->dataSource(), &format, &channels, &rate, nullptr, 0);
    fuzz::require(format == ma_format_f32 && channels >= 1 && channels <= 254 && rate > 0,
                  "an open reader announces float PCM it can carry");

    readSome(*reader, plan, stream.get(), clock, bytes.size());
    for (uint64_t target : plan.seeks) {
        if (ma_data_source_seek_to_pcm_frame(reader->dataSource(), target) == MA_SUCCESS) {
            ma_uint64 cursor = 0;
            ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor);
            fuzz::require(cursor == target, "the cursor lands on the seek target");
        }
        uint32_t nowChannels = 0, nowRate = 0;
        ma_data_source_get_data_format(reader->dataSource(), &format, &nowChannels, &nowRate, nullptr, 0);
        fuzz::require(nowChannels == channels && nowRate == rate, "a seek keeps the format");
        readSome(*reader, plan, stream.get(), clock, bytes.size());
    }
    return 0;
}

namespace {

// The input's header for a file: arrival, flags, piece sizes, first front, seeks.
std::string header(uint8_t arrival, uint8_t flags, uint8_t steps) {
    return mkvtest::bytes({arrival, flags, steps, 0x01, 0x00, 0x05, 0x00, 0x40, 0x00});
}

void addFile(fuzz::Seeds& seeds, const std::string& name, const std::string& file) {
    seeds.add(name + "_known", header(0, 0, 0) + file);
    seeds.add(name + "_unknown", header(1, 0, 0) + file);
    seeds.add(name + "_short_reads", header(7, 0, 0) + file);
    seeds.add(name + "_download", header(0, kDownload, 61) + file);
}

std::string fixture(const std::string& name, const std::string& codec) {
    const std::string bytes = fuzz::Seeds::fixture(
        "fuzz_mkv_" + name, "-f lavfi -i sine=d=0.2:r=48000 -ac 2 " + codec + " -cluster_time_limit 60");
    return fuzz::head(bytes, 65536);
}

// A builder file of one mono PCM track with one block of each lacing kind.
std::string lacedFile() {
    using namespace mkvtest;
    AudioEntry pcm;
    pcm.channels = 1;
    const std::string data(400, '\x10');
    const std::string blocks = simpleBlock(1, 0, 0x80, data) + simpleBlock(1, 5, 0x82, bytes({2, 100, 60}) + data) +
                               simpleBlock(1, 10, 0x84, bytes({3}) + data) +
                               simpleBlock(1, 15, 0x86, bytes({1, 0x40, 0xC8}) + data) +
                               blockGroup(1, 20, data, 5);
    return file(info(1000000, 30) + tracks({pcm}) + cluster(0, blocks) + cluster(25, simpleBlock(1, 0, 0x80, data)));
}

}  // namespace

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    addFile(seeds, "opus", fixture("opus.webm", "-c:a libopus"));
    addFile(seeds, "vorbis", fixture("vorbis.webm", "-c:a libvorbis"));
    addFile(seeds, "flac", fixture("flac.mka", "-c:a flac"));
    addFile(seeds, "pcm", fixture("pcm.mka", "-c:a pcm_s16le"));
    addFile(seeds, "ac3", fixture("ac3.mka", "-c:a ac3"));
    addFile(seeds, "mp3", fixture("mp3.mka", "-c:a libmp3lame"));
    addFile(seeds, "aac", fixture("aac.mka", "-c:a aac"));
    addFile(seeds, "laced", lacedFile());
}
