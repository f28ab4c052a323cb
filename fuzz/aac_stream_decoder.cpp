// The radio's AAC stream decoder over a body arriving in pieces of any size,
// read through its data source to the end. The stream keeps the format it
// announced at open, and the PCM it hands out lasts as long as what the
// system decoder made of the same frames, at the announced rate.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "decoders/esprobe.h"
#include "decoders/mfdecoder.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "net/radio/aacstream.h"

namespace {

struct Decoded {
    double seconds = 0;   // of all decoded frames, each at its own rate
    uint32_t formats = 0;  // runs of one format
};

// What the system decoder makes of the stream's frames, decoded one by one.
Decoded referenceDecode(const std::string& body) {
    std::vector<uint8_t> bytes(body.begin(), body.end());
    std::vector<std::vector<uint8_t>> frames;
    audio::AacStreamDecoder::splitFrames(bytes, [&](const uint8_t* start, size_t length) {
        frames.emplace_back(start, start + length);
    });
    Decoded out;
    audio::AdtsHeader header;
    audio::MfAudioDecoder decoder;
    if (frames.empty() || !audio::parseAdtsHeader(frames[0].data(), frames[0].size(), header) ||
        !decoder.open(2, static_cast<unsigned>(header.channels), static_cast<unsigned>(header.sampleRate), {}))
        return out;
    uint32_t lastChannels = 0, lastRate = 0;
    std::vector<float> pcm;
    for (const std::vector<uint8_t>& frame : frames) {
        pcm.clear();
        decoder.decode(frame.data(), frame.size(), pcm);
        for (const audio::MfAudioDecoder::PcmRun& run : decoder.lastRuns) {
            if (run.channels == 0 || run.sampleRate == 0 || run.samples % run.channels != 0) continue;
            if (run.channels != lastChannels || run.sampleRate != lastRate) ++out.formats;
            lastChannels = run.channels;
            lastRate = run.sampleRate;
            out.seconds += static_cast<double>(run.samples / run.channels) / run.sampleRate;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::Steps steps(in.byte());
    const std::string body = in.rest();
    size_t at = 0;
    audio::AacStreamDecoder stream;
    const bool opened = stream.open([&](void* destination, uint64_t count) -> uint64_t {
        const size_t n = steps.next(std::min<size_t>(count, body.size() - at));
        std::copy_n(body.data() + at, n, static_cast<char*>(destination));
        at += n;
        return n;
    });
    if (!opened) return 0;

    ma_data_source* source = stream.dataSource();
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    fuzz::require(ma_data_source_get_data_format(source, &format, &channels, &rate, nullptr, 0) == MA_SUCCESS &&
                      format == ma_format_f32 && channels > 0 && rate > 0,
                  "an open stream announces float PCM");
    std::vector<float> buffer(1024 * channels);
    uint64_t frames = 0;
    for (;;) {
        ma_uint64 got = 0;
        const ma_result r = ma_data_source_read_pcm_frames(source, buffer.data(), 1024, &got);
        for (ma_uint64 i = 0; i < got * channels; ++i) fuzz::require(std::isfinite(buffer[i]), "samples are numbers");
        frames += got;
        if (r != MA_SUCCESS || got == 0) break;
        ma_uint32 nowChannels = 0, nowRate = 0;
        ma_data_source_get_data_format(source, &format, &nowChannels, &nowRate, nullptr, 0);
        fuzz::require(nowChannels == channels && nowRate == rate, "the announced format stays");
    }
    // The resampler may hold back a few frames at each change of format.
    const Decoded reference = referenceDecode(body);
    const double expected = reference.seconds * rate;
    fuzz::require(std::fabs(static_cast<double>(frames) - expected) <= 16.0 * (reference.formats + 1),
                  "the PCM lasts as long as the decoded frames");
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("stereo", std::string(1, '\0') + fuzz::adtsStereo());
    seeds.add("surround-steps", std::string(1, '\x9F') + fuzz::adtsSurround());
    seeds.add("mono-low-rate", std::string(1, '\x21') + fuzz::adtsMonoLowRate());
    seeds.add("junk-first", std::string(1, '\0') + std::string(300, '\xF1') + fuzz::adtsStereo());
}
