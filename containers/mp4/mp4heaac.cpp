// Whole-track HE-AAC: the track is decoded ahead of playback by the own HE-AAC
// decoder within a time limit, and the PCM (or the reason it could not be had)
// is kept in the process-wide HE-AAC cache.
#include "containers/mp4/mp4audio.h"
#include "core/log.h"
#include "core/text.h"
#include "net/redact.h"
#include "platform/clock.h"

namespace {

// Decodes a local HE-AAC track completely before playback and sets the reader up to play from that
// PCM. predecodeHeAac turns down remote sources, asks the cache for PCM or a remembered failure,
// and otherwise feeds packet after packet to the decoder until a deadline. Then it trims the end,
// skips the edit list's start and fills in format, length and hePcm. currentTrack and samples have
// to be set before the call.
constexpr int32_t kMp4Container = 0;

void logRefusal(const char* reason, const std::string& name) {
    logLine("MP4 AAC: vlastni dekoder HE-AAC, odmitnut: %s - %s", reason, name.c_str());
}

// A failure of the decode and whether it may be tried again later.
struct HeFailure {
    const char* reason = nullptr;
    // Handed to cache.fail: running out of time or a failed read may go better later, while a
    // decoder error would come again.
    bool temporary = false;
};

}  // namespace

bool Mp4Audio::predecodeHeAac(const Mp4Track& track, uint64_t totalDuration) {
    const std::string utf8 = wideToUtf8(address);
    const std::string name = redactUrlForLog(utf8);
    const bool share = utf8.rfind("\\\\", 0) == 0 || utf8.rfind("//", 0) == 0;
    if (isHttpUrl(address) || share) {
        logRefusal("vzdaleny zdroj", name);
        return false;
    }
    if (track.timescale == 0) {
        logRefusal("chybi casova zakladna", name);
        return false;
    }
    audio::AacHeCache cache(reader ? reader->source.get() : nullptr, kMp4Container, currentTrack);
    std::shared_ptr<zdsp::AacHePcm> decoded = cache.pcm();
    const bool fromCache = decoded != nullptr;
    if (!fromCache) {
        if (const char* remembered = cache.failure()) {
            logLine("MP4 AAC: vlastni dekoder HE-AAC, odmitnut bez dekodovani (uz selhal): %s - %s", remembered,
                    name.c_str());
            return false;
        }
        zdsp::AacHeDecoder decoder(0);
        HeFailure failure;
        if (!decoder.open(track.codecConfig.data(), track.codecConfig.size()) ||
            !decoder.reserve(static_cast<double>(samples.size()) * 2048)) {
            failure = {decoder.errorText, false};
        } else {
            const int64_t deadline = platform::monotonicMs() + audio::AacHeCache::timeLimit();
            nextSample = 0;
            for (size_t i = 0; i < samples.size() && !failure.reason; ++i) {
                if (platform::monotonicMs() > deadline) {
                    failure = {"casova pojistka", true};
                } else if (!nextPacket(input)) {
                    failure = {"cteni paketu", true};
                } else if (!decoder.feed(input.data(), input.size())) {
                    failure = {decoder.errorText, false};
                }
            }
            // The loop looks at the clock before a packet, so the time spent on the last one is
            // checked here.
            if (!failure.reason && platform::monotonicMs() > deadline) failure = {"casova pojistka", true};
        }
        if (failure.reason) {
            cache.fail(failure.reason, failure.temporary);
            logRefusal(failure.reason, name);
            return false;
        }
        decoded = std::make_shared<zdsp::AacHePcm>();
        if (!decoder.finish(decoded)) {
            cache.fail("chybi hotove PCM", false);
            logRefusal("chybi hotove PCM", name);
            return false;
        }
    }

    const uint64_t pcmChannels = decoded->channels > 0 ? static_cast<uint64_t>(decoded->channels) : 0;
    uint64_t frames = pcmChannels != 0 ? decoded->samples.size() / pcmChannels : 0;
    const double q = static_cast<double>(totalDuration) * decoded->sampleRate / track.timescale;
    // Drops the padding of the last packet: 216 packets of 2048 give 442368 frames, and a duration
    // of 441000 cuts them to 441000. An excess of 2048 or more is left as it is.
    if (static_cast<double>(frames) > q && static_cast<double>(frames) - q < 2048)
        frames = static_cast<uint64_t>(q + 0.5);
    // The edit start in output frames, rounded: 1024 units at timescale 22050 are 2048 frames at
    // 44100 Hz.
    const double s = static_cast<double>(track.editMediaTime) * decoded->sampleRate / track.timescale + 0.5;
    // Keeps the subtraction below from wrapping and the length above zero.
    if (static_cast<double>(frames) <= s) {
        logRefusal("edit list je za koncem stopy", name);
        return false;
    }
    // Refusals return before this point, so format, skip and length keep their old values;
    // nextSample and input, however, were already used by a decode.
    skipTotal = static_cast<uint64_t>(s);
    lengthFrames = frames - skipTotal;
    sampleRate = static_cast<uint32_t>(decoded->sampleRate);
    channels = static_cast<uint32_t>(pcmChannels);
    timescale = track.timescale;
    cursorFrames = 0;
    input.clear();
    aacDecoder.reset();
    if (!fromCache) cache.store(decoded);
    hePcm = decoded;
    logLine("MP4 AAC: vlastni dekoder HE-AAC, %s, %u Hz, %u kan., %zu paketu - %s",
            fromCache ? "z mezipameti" : "dekodovano", sampleRate, channels, samples.size(), name.c_str());
    return true;
}
