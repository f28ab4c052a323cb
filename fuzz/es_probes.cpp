// The elementary-stream header probes over any bytes: the stream probe (two
// frames in a row) and each frame reader on its own. None may read outside the
// buffer it is given.
#include <vector>

#include "decoders/esprobe.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> b(data, data + size);  // an exact buffer, so reads past it are seen
    audio::EsStreamInfo info;
    if (audio::probeElementaryAudio(b, info))
        // Channels may be 0: an ADTS header with configuration 0 leaves them to the in-band layout.
        fuzz::require(info.sampleRate > 0 && !info.codec.empty(), "a probed stream is described");
    audio::AdtsHeader adts;
    bool isEac3 = false;
    uint32_t n = 0;
    int form = 0;
    std::vector<uint8_t> out;
    if (audio::probeAc3Frame(b.data(), b.size(), isEac3, info, n)) fuzz::require(n > 0, "an AC-3 frame has a length");
    audio::probeDtsFrame(b.data(), b.size(), info, n);
    if (audio::parseAdtsHeader(b.data(), b.size(), adts))
        fuzz::require(adts.frameLength >= adts.headerLength, "an ADTS frame holds its header");
    audio::loasFrameLength(b.data(), b.size(), n);
    const int at = audio::findDtsSync(b.data(), b.size(), form);
    fuzz::require(at < static_cast<int>(b.size()), "a sync word lies inside the buffer");
    if (at >= 0) audio::dtsToBigEndian16(b.data() + at, b.size() - static_cast<size_t>(at), form, out);
    if (b.size() >= 4) {
        audio::isMpegAudioHeader(b.data());
        audio::mpegAudioFrameLength(b.data());
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("ac3", fuzz::head(fuzz::ac3Stereo(), 1600));
    seeds.add("ac3-51", fuzz::head(fuzz::ac3Surround(), 3200));
    seeds.add("eac3", fuzz::head(fuzz::eac3(), 1200));
    seeds.add("adts", fuzz::head(fuzz::adtsStereo(), 1200));
    seeds.add("latm", fuzz::head(fuzz::latm(), 1200));
    seeds.add("mp3", fuzz::head(fuzz::mp3(), 1400));
    seeds.add("mp2", fuzz::head(fuzz::mp2(), 900));
    seeds.add("dts", fuzz::head(fuzz::dts(), 5000));
    // The sync words of the probed formats, followed by a little of nothing.
    const char* const starts[] = {"\x0B\x77", "\xFF\xFB", "\xFF\xF1", "\x7F\xFE\x80\x01", "\xFE\x7F\x01\x80",
                                  "\x1F\xFF\xE8\x00", "\xFF\x1F\x00\xE8", "\x56\xE1"};
    int i = 0;
    for (const char* s : starts) seeds.add("sync-" + std::to_string(i++), std::string(s) + std::string(40, '\0'));
}
