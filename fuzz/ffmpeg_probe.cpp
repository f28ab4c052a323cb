// What ffmpeg tells about an input (its stream lines and duration, as the probe
// reads them) for a requested track (first byte, as a signed number), and the
// 16-byte header of a direct PCM program (the rest of the input's first 16
// bytes, when there are that many).
#include <cstring>

#include "fuzz/fuzz.h"
#include "pipeline/ffmpeg/ffmpegprocess.h"
#include "pipeline/ffmpeg/ffmpegsource.h"

// Runs two independent parsers on one input: all text after the first byte goes to the probe
// parser, and the first 16 bytes of that same text are also tried as a direct PCM header. Results
// are checked only when a parser returns true, since a refusal is a valid answer. Each seed
// therefore starts with the track byte, ahead of the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // The int8_t cast gives requests from -128 to 127, so the byte 0xFF asks for -1.
    const int32_t requested = static_cast<int8_t>(in.byte());
    const std::string text = in.rest();
    // These starting values fail the checks below, so a parser that returns true without setting
    // rate, channels or chosen is caught.
    int32_t rate = -1, channels = -1, chosen = -1;
    double seconds = -1;
    if (parseFfmpegProbe(text, requested, rate, channels, seconds, chosen)) {
        fuzz::require(rate > 0, "a described stream has a rate");
        fuzz::require(channels == 1 || channels == 2 || channels == 4 || channels == 6 || channels == 8,
                      "the channels come from a known layout");
        // For a request of 1, a choice of 1 or 0 passes and 2 fails; a negative request accepts
        // any index from 0 up.
        fuzz::require(chosen >= 0 && (requested < 0 || chosen == requested || chosen == 0),
                      "the requested stream or the first");
    }
    if (text.size() >= 16) {
        uint8_t header[16];
        std::memcpy(header, text.data(), sizeof header);
        uint64_t frames = 0;
        if (parseDirectPcmHeader(header, frames)) {
            fuzz::require(frames >= 1 && frames <= FfmpegSource::kMaxDirectFrames, "the frame count is in range");
        }
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("two-streams",
              std::string(1, '\x01') +
                  "Input #0, matroska,webm, from 'x.mkv':\n  Metadata:\n    title           : Audio: commentary\n"
                  "  Duration: 01:02:03.50, start: 0.000000, bitrate: 594 kb/s\n"
                  "  Stream #0:0(eng): Audio: aac (LC), 44100 Hz, stereo, fltp (default)\n"
                  "  Stream #0:1[0x2](ces): Audio: ac3 (ac-3 / 0x332D6361), 48000 Hz, 5.1(side), fltp, 448 kb/s\n");
    // The title holds a duration of ten hours ahead of the real one of 4 seconds, so a plain
    // search for the word would find the wrong text.
    seeds.add("duration-title",
              std::string(1, '\0') +
                  "Input #0, wv, from 'a.wv':\n  Metadata:\n    title           : Duration: 10:00:00.00\n"
                  "  Duration: 00:00:04.00, start: 0.000000, bitrate: 181 kb/s\n"
                  "  Stream #0:0: Audio: wavpack, 48000 Hz, mono, s16p\n");
    seeds.add("no-duration", std::string(1, '\xFF') + "  Duration: N/A\n  Stream #0:0: Audio: pcm, 8000 Hz, quad\n");
    seeds.add("bare-count", std::string(1, '\0') + "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, 2 channels, s16\n");
    // The explicit length of 16 keeps the zero bytes. Without it the literal would end after 9
    // bytes, and with "pcm" the text would have only 12, too few for the header branch.
    seeds.add("direct-header", std::string(1, '\0') + std::string("ZORVPCM1\x64\0\0\0\0\0\0\0", 16) + "pcm");
}
