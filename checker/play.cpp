#include "checker/play.h"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "checker/check.h"
#include "checker/console.h"
#include "checker/finding.h"
#include "core/log.h"
#include "net/opener.h"
#include "net/pluginmedia.h"
#include "net/radio/radio.h"
#include "pipeline/opentrack.h"
#include "platform/clock.h"
#include "platform/mafile.h"
#include "plugins/media.h"

namespace {

constexpr double kTrackSeconds = 5.0;
constexpr double kRadioSeconds = 3.0;
constexpr size_t kLogTailBytes = 4096;
constexpr size_t kLogTailLines = 6;
constexpr int64_t kRetryMs = 5;
// However the media behaves, the playback check ends within this time.
constexpr int64_t kPlaybackLimitMs = 120000;

// The bound of the whole playback check: when its deadline passes while the
// check still runs, all network media input is cancelled, so the open, probe,
// sniff or read it waits for ends at once (failing), and the check ends with
// its own failure line. A watch thread waits on the clock seam; ending the
// check ends and joins it, and lets media input run again.
class PlaybackBound {
public:
    explicit PlaybackBound(int64_t deadlineMs) : watch_([this, deadlineMs] { run(deadlineMs); }) {}
    ~PlaybackBound() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        watch_.join();
        resumeMediaInput();
    }
    PlaybackBound(const PlaybackBound&) = delete;
    PlaybackBound& operator=(const PlaybackBound&) = delete;

private:
    void run(int64_t deadlineMs) noexcept {
        try {
            std::unique_lock<std::mutex> lock(mutex_);
            if (platform::waitUntilMs(changed_, lock, deadlineMs, [this] { return ended_; })) return;
            lock.unlock();
            logLine("kontrola: prehravani prekrocilo %lld s - sitovy vstup zastaven",
                    static_cast<long long>(kPlaybackLimitMs / 1000));
            cancelMediaInput();
        } catch (...) {
            // Out of memory while cancelling: the measuring loop's own deadline still holds.
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread watch_;  // last: starts once the rest is built
};

// A miniaudio decoder this check opened itself, for a file to decode whole.
struct LocalDecoder {
    ma_decoder decoder{};
    bool open = false;
    ~LocalDecoder() {
        if (open) ma_decoder_uninit(&decoder);
    }
};

// Opens the track through the pipeline and measures it; false when nothing opened.
bool playTrack(const std::string& address, int64_t deadlineMs, DecodeMeasure& measure) {
    OpenedTrack track = openTrack(address, 2);
    LocalDecoder local;
    ma_data_source* source = nullptr;
    if (track.ok) {
        if (track.decoder) {
            source = track.decoder.get();
        } else if (track.opusSource) {
            source = reinterpret_cast<ma_data_source*>(&track.opusSource->base);
        } else if (track.preload && platform::decoderInitFileW(track.path, &local.decoder) == MA_SUCCESS) {
            local.open = true;
            source = &local.decoder;
        }
    }
    if (source == nullptr) return false;
    measure = measureDecodedAudio(source, kTrackSeconds, false, deadlineMs);
    return true;
}

}  // namespace

double peakToDbfs(float peak) { return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -120.0; }

DecodeMeasure measureDecodedAudio(ma_data_source* source, double seconds, bool paced, int64_t deadlineMs) {
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0;
    ma_uint32 rate = 0;
    if (ma_data_source_get_data_format(source, &format, &channels, &rate, nullptr, 0) != MA_SUCCESS ||
        format == ma_format_unknown || channels == 0 || rate == 0)
        return {};
    const auto target = static_cast<uint64_t>(static_cast<double>(rate) * seconds);
    const uint64_t chunk = paced ? rate / 10 : 4096;
    if (chunk == 0) return {};
    std::vector<uint8_t> raw(chunk * channels * ma_get_bytes_per_sample(format));
    std::vector<float> pcm(chunk * channels);
    uint64_t total = 0;
    float peak = 0.0f;
    bool retrying = false;  // the last read was busy with no frames
    while (total < target && platform::monotonicMs() < deadlineMs) {
        // Paced reading takes a chunk every 100 ms; a retry after a busy read
        // waits only its own short pause.
        if (paced && !retrying) platform::sleepMs(100);
        ma_uint64 got = 0;
        const ma_result result = ma_data_source_read_pcm_frames(source, raw.data(), chunk, &got);
        // A busy source (its data is still on the way, or a seek holds it) is
        // asked again shortly: that is no end of the media.
        retrying = got == 0;
        if (got == 0) {
            if (result != MA_BUSY) break;
            platform::sleepMs(kRetryMs);
            continue;
        }
        ma_pcm_convert(pcm.data(), ma_format_f32, raw.data(), format, got * channels, ma_dither_mode_none);
        for (size_t i = 0; i < got * channels; ++i) peak = std::max(peak, std::fabs(pcm[i]));
        total += got;
        if (result != MA_SUCCESS && result != MA_BUSY) break;
    }
    return DecodeMeasure{rate, channels, static_cast<double>(total) / rate, peak};
}

void printLogTail() {
    std::vector<std::string> lines;
    std::string current;
    for (char c : logTail(kLogTailBytes)) {
        if (c == '\n') {
            if (!current.empty()) lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) lines.push_back(current);
    const size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
    for (size_t i = first; i < lines.size(); ++i) consolePrintf("    log: %s", consoleSafe(lines[i]).c_str());
}

bool Check::playRadio(const std::string& address, int64_t deadlineMs, DecodeMeasure& measure) {
    RadioStream radio;
    if (!radio.open(address, nullptr)) return false;
    measure = measureDecodedAudio(radio.dataSource(), kRadioSeconds, true, deadlineMs);
    // Closed before the verdict, so the radio's threads have stopped by then.
    radio.close();
    return true;
}

void Check::play(const plugins::Json& prepared) {
    const auto audio = prepared.find("audio");
    if (audio == prepared.end() || !audio->is_object()) {
        consoleLine("[i] prehrani: médium má jen obraz, zvuk se nezkoušel / video only, audio not tried");
        return;
    }
    const std::string transport = (*audio)["transport"].get<std::string>();
    // Held for the whole check; releasing it removes the registry entry.
    const auto media = std::make_shared<net::PluginMedia>((*audio)["url"].get<std::string>(), transport,
                                                          package_.manifest.id, 0, nullptr);
    media->headers = plugins::mediaHeaders(*audio);
    PluginMediaRegistry::add(media);
    consolePrintf("[i] prehrani: %s, %s, hlavicek %zu / headers", consoleSafe(transport).c_str(),
                  media->localFile ? "soubor / file" : "sit / network", media->headers.size());

    const int64_t deadline = platform::monotonicMs() + kPlaybackLimitMs;
    bool opened = false;
    DecodeMeasure measure;
    {
        // Everything the check does with the media, opening included, ends
        // within the bound.
        const PlaybackBound bound(deadline);
        opened = transport == "radio" ? playRadio(media->virtualUrl, deadline, measure)
                                      : playTrack(media->virtualUrl, deadline, measure);
    }
    if (!opened) {
        printLogTail();
        throw Finding{"prehrani", "Zorv médium neotevřel (adresa, formát nebo transport; viz log výše)",
                      "Zorv could not open the media (address, format or transport; see log above)"};
    }
    const double level = peakToDbfs(measure.peak);
    if (measure.seconds < 0.5) {
        printLogTail();
        throw Finding{"prehrani", "Médium se otevřelo, ale nedalo zvuk", "Media opened but produced no audio"};
    }
    if (level < -70.0) {
        printLogTail();
        throw Finding{"prehrani", "Médium hraje jen ticho", "Media decodes to silence only"};
    }
    consolePrintf("[OK] prehrani: %u Hz, %u kan., %.1f s, spicka %.1f dBFS / playback", measure.sampleRate,
                  measure.channels, measure.seconds, level);
}
