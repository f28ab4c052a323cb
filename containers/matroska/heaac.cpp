// Whole-track HE-AAC: an AAC track that the system decoder does not take is
// decoded ahead of playback by the own HE-AAC decoder, from a second reader of
// the same local file and within a time limit, and the PCM (or the reason it
// could not be had) is kept in the process-wide HE-AAC cache. The PCM, when
// there is one, is attached to the reader, which then plays from it.
#include <cmath>
#include <exception>

#include "containers/matroska/matroskareader.h"
#include "core/log.h"
#include "core/text.h"
#include "net/redact.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kMatroskaContainer = 1;
// The decoded length may differ from the header's duration by this many
// frames (at the PCM's rate) before the result is refused.
constexpr double kLengthSlackFrames = 4096.0;

void logRefusal(const char* reason, const std::string& name) {
    logLine("Matroska AAC: vlastni dekoder HE-AAC, odmitnut: %s - %s", reason, name.c_str());
}

// Another file than the one the cache entry is for: nothing to remember for it.
constexpr mkv::HeAacFailure kFileChanged{"soubor se zmenil", false, false};

size_t pcmFrames(const zdsp::AacHePcm& pcm) {
    return pcm.channels > 0 ? pcm.samples.size() / static_cast<size_t>(pcm.channels) : 0;
}

}  // namespace

bool MatroskaReader::predecodeHeAac(const std::vector<uint8_t>& config) {
    // Without the own HE-AAC decoder nothing is decoded ahead of playback and
    // nothing is logged: the track is refused.
    if (!zdsp::AacHeDecoder::available()) return false;
    return decodeWholeTrackHeAac(config);
}

bool MatroskaReader::decodeWholeTrackHeAac(const std::vector<uint8_t>& config) {
    const std::string utf8 = wideToUtf8(path);
    const std::string name = redactUrlForLog(utf8);
    try {
        const bool share = utf8.rfind("\\\\", 0) == 0 || utf8.rfind("//", 0) == 0;
        if (isHttpUrl(path) || share) {
            logRefusal("zdroj nedava uplnou lokalni stopu", name);
            return false;
        }
        audio::AacHeCache cache(source ? source->source.get() : nullptr, kMatroskaContainer, trackIndex);
        if (std::shared_ptr<zdsp::AacHePcm> stored = cache.pcm()) {
            attachWholeTrackPcm(std::move(stored), true, name);
            return true;
        }
        if (const char* remembered = cache.failure()) {
            logLine("Matroska AAC: vlastni dekoder HE-AAC, odmitnut bez dekodovani (uz selhal): %s - %s", remembered,
                    name.c_str());
            return false;
        }
        std::shared_ptr<zdsp::AacHePcm> pcm;
        const mkv::HeAacFailure failure = decodeHeAacFrames(config, cache, pcm);
        if (failure.reason) {
            if (failure.remembered) cache.fail(failure.reason, failure.temporary);
            logRefusal(failure.reason, name);
            return false;
        }
        cache.store(pcm);
        attachWholeTrackPcm(std::move(pcm), false, name);
        return true;
    } catch (const std::exception&) {
        logRefusal("zpracovani stopy", name);
        return false;
    }
}

// Steps 5 to 8: the decoder on the configuration, the frames of a second
// reader fed to it within the time limit, and the finished PCM checked against
// the header's duration. No failure: the PCM is set.
mkv::HeAacFailure MatroskaReader::decodeHeAacFrames(const std::vector<uint8_t>& config,
                                                            audio::AacHeCache& cache,
                                                            std::shared_ptr<zdsp::AacHePcm>& pcm) {
    zdsp::AacHeDecoder decoder(0);
    if (!decoder.open(config.data(), config.size())) return {decoder.errorText, false};
    MatroskaReader packets;
    if (!packets.openForProbe(path, trackIndex)) return {"otevreni paketu", true};
    if (!cache.sameFile(packets.source->source.get())) return kFileChanged;
    const int64_t deadline = platform::monotonicMs() + audio::AacHeCache::timeLimit();
    std::vector<uint8_t> frame;
    bool first = true;
    double firstTime = 0.0;
    while (packets.readNextBlock(frame)) {
        if (platform::monotonicMs() > deadline) return {"casova pojistka", true};
        if (first) {
            firstTime = packets.lastBlockTime;
            first = false;
        }
        if (!decoder.feed(frame.data(), frame.size())) return {decoder.errorText, false};
    }
    if (platform::monotonicMs() > deadline) return {"casova pojistka", true};
    auto finished = std::make_shared<zdsp::AacHePcm>();
    if (!decoder.finish(finished) || !finished || first || pcmFrames(*finished) == 0 || finished->sampleRate <= 0) {
        return {"chybi hotove PCM", false};
    }
    const double rate = finished->sampleRate;
    const double decodedSeconds = static_cast<double>(pcmFrames(*finished)) / rate + firstTime;
    if (std::fabs(decodedSeconds - durationSeconds) > kLengthSlackFrames / rate) return {"nesouhlasi delka stopy", false};
    if (!cache.sameFile(packets.source->source.get())) return kFileChanged;
    pcm = std::move(finished);
    return {};
}

// Step 9 (and step 4 for the cache's PCM): the PCM becomes the track.
void MatroskaReader::attachWholeTrackPcm(std::shared_ptr<zdsp::AacHePcm> pcm, bool fromCache,
                                         const std::string& name) {
    wholeTrackPcm = std::move(pcm);
    channels = static_cast<uint32_t>(wholeTrackPcm->channels);
    sampleRate = static_cast<uint32_t>(wholeTrackPcm->sampleRate);
    logLine("Matroska AAC: vlastni dekoder HE-AAC, %s, %u Hz, %u kan., %zu snimku - %s",
            fromCache ? "z mezipameti" : "dekodovano", sampleRate, channels, pcmFrames(*wholeTrackPcm), name.c_str());
}
