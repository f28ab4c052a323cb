// AAC tracks through the system decoder (stream addresses) or the own AAC
// decoder: the set-up with its probe, and the packet decoding that keeps one
// 1024-frame block per packet so that the seek's packet arithmetic holds.
#include <algorithm>

#include "containers/mp4/mp4audio.h"
#include "core/log.h"
#include "core/text.h"

namespace {

constexpr uint64_t kAacFrames = 1024;
constexpr uint32_t kMaxAacPacket = 65536;
constexpr int kProbePackets = 32;
// The track ends once this many blocks in a row had to be filled with silence.
constexpr int32_t kMaxSilentBlocks = 32;
constexpr audio::MfCodecKind kAacRaw = 0;

// Output blocks of 1024 frames in a run of interleaved samples, rounded.
int32_t outputBlocks(size_t samples, uint32_t channels) {
    if (channels == 0) return 0;
    return static_cast<int32_t>((samples / channels + 512) / kAacFrames);
}

// The probe's counts over the packets it handed to the decoder.
struct AacProbe {
    int tried = 0;
    int decoded = 0;
    // Set once a result was not exactly 1024 frames, such as the 2048 that SBR gives.
    bool odd = false;

    // Zero frames count as tried but not decoded, which is how a packet that failed or is still
    // held back shows up.
    void count(uint64_t frames) {
        if (frames == 0) return;
        ++decoded;
        if (frames != kAacFrames) odd = true;
    }
};

// The stts total of the samples, when the table covers every one; else 0.
uint64_t sttsTotal(const Mp4SampleTables& tables, size_t count) {
    std::vector<int64_t> times;
    std::vector<uint32_t> durations;
    const uint32_t n = static_cast<uint32_t>(count);
    if (n == 0 || readSampleTimes(spanOf(tables.stts), n, times, durations) != n) return 0;
    return static_cast<uint64_t>(times[n - 1]) + durations[n - 1];
}

// Probes up to 32 packets from sample `position` on.
void probeAt(Mp4Audio& r, uint64_t position, AacProbe& probe) {
    std::vector<float> scratch;
    // Clears what an earlier probe left, so that each position is judged on its own packets.
    if (r.aacDecoder) r.aacDecoder->reset();
    if (r.systemDecoder) r.systemDecoder->flush();
    r.aacPending = 0;
    r.nextSample = position;
    for (int i = 0; i < kProbePackets; ++i) {
        if (!r.nextPacket(r.input)) break;
        ++probe.tried;
        if (r.systemDecoder) {
            // Without a channel count the output cannot be measured, so the packet stays counted
            // as tried only.
            if (r.systemDecoder->channels == 0) continue;
            scratch.clear();
            r.systemDecoder->decode(r.input.data(), r.input.size(), scratch);
            probe.count(scratch.size() / r.systemDecoder->channels);
        } else if (r.aacDecoder) {
            const int frames = r.aacDecoder->decodeFrame(r.input.data(), r.input.size());
            probe.count(frames > 0 ? static_cast<uint64_t>(frames) : 0);
        }
    }
    // The system decoder can hold back a block; draining credits it, so that normal delay is not
    // taken for a failure.
    if (r.systemDecoder) {
        scratch.clear();
        r.systemDecoder->drain(scratch);
        if (r.systemDecoder->channels != 0) probe.count(scratch.size() / r.systemDecoder->channels);
    }
}

}  // namespace

// Sets up either decoder: the system one for an HTTP address, the own one for a local file. False
// means the track is not taken. The order is decoder, sample list, probe, then the length and the
// rewind, each using results of the one before.
bool Mp4Audio::setUpRemoteAac(int32_t track) {
    const bool stream = isHttpUrl(address);
    if (!stream && !zdsp::AacDecoder::available()) return false;
    if (tracks.empty()) return false;
    // An index out of range falls back to the first track.
    if (track < 0 || static_cast<size_t>(track) >= tracks.size()) track = 0;
    const Mp4Track& info = tracks[static_cast<size_t>(track)];
    if (info.codecName != "AAC" || info.codecConfig.empty()) return false;
    const int32_t kind = zdsp::classifyAacConfig(info.codecConfig.data(), info.codecConfig.size()).kind;
    bool wholeTrack = false;
    if (stream) {
        if (info.fragmented) {
            logLine("MP4 AAC z adresy: fragmentovany soubor (moof) - neberu - %s", mp4AddressForLog(address).c_str());
            return false;
        }
        systemDecoder = std::make_unique<audio::MfAudioDecoder>();
        if (!systemDecoder->open(kAacRaw, static_cast<unsigned>(info.channelCount),
                                 static_cast<unsigned>(info.sampleRate), info.codecConfig)) {
            logLine("MP4 AAC z adresy: systemovy dekoder stopu neprijal - %s", mp4AddressForLog(address).c_str());
            return false;
        }
    } else {
        // These kinds skip configure and the probe, and go straight to predecodeHeAac.
        wholeTrack = kind == 3 || kind == 4;
        aacDecoder = std::make_unique<zdsp::AacDecoder>();
        if (!wholeTrack && !aacDecoder->configure(info.codecConfig.data(), info.codecConfig.size())) {
            logLine("MP4 AAC: stopu neberu (%s) - %s", aacDecoder->errorText, wideToUtf8(address).c_str());
            return false;
        }
    }

    uint64_t totalDuration = 0;
    if (info.fragmented) {
        const std::vector<uint8_t>& sizes = trackTables[static_cast<size_t>(track)].sizes;
        // A fragmented track is refused if its size table also has a nonzero value in these four
        // bytes, where stsz keeps the sample count.
        if (sizes.size() > 11 && (sizes[8] | sizes[9] | sizes[10] | sizes[11]) != 0) return false;
        // The window is small only while fragments are scanned. It is restored before the result
        // is tested, so a failed scan leaves it at full size too.
        resizeWindow(4096);
        const bool found = scanFragments(info, totalDuration);
        resizeWindow(kWindowBytes);
        if (!found) return false;
    } else {
        // A file cannot hold more non-empty samples than bytes, so its size serves as a second
        // limit on the table.
        const uint32_t cap = static_cast<uint32_t>(std::min<int64_t>(fileSize, kStreamSampleCap));
        if (!buildSampleTable(track, cap)) return false;
        for (const Mp4Sample& s : samples)
            if (s.size > kMaxAacPacket) return false;
        totalDuration = sttsTotal(trackTables[static_cast<size_t>(track)], samples.size());
    }
    if (samples.empty()) return false;

    // SBR tracks do not give 1024 output frames per packet, so they are decoded as a whole instead
    // of packet by packet.
    if (wholeTrack || (aacDecoder && aacDecoder->sbrSignalled)) {
        currentTrack = track;
        return predecodeHeAac(info, totalDuration);
    }
    AacProbe probe;
    probeAt(*this, 0, probe);
    // The second probe, from the middle, catches tracks whose opening packets are not typical of
    // the rest.
    probeAt(*this, samples.size() / 2, probe);
    // Asked again because decoding the probe packets can reveal SBR that the configuration did not
    // signal.
    if (aacDecoder && aacDecoder->sbrSignalled) {
        currentTrack = track;
        return predecodeHeAac(info, totalDuration);
    }
    // Only the system decoder's frame counts are judged.
    const bool odd = systemDecoder && probe.odd;
    // At least three quarters must decode: of 64 packets, 48 pass (192 against 192) and 47 do not
    // (188).
    if (odd || probe.decoded == 0 || 4 * probe.decoded < 3 * probe.tried) {
        logLine("MP4 AAC: sonda %d/%d, SBR %d - neberu - %s", probe.decoded, probe.tried, odd ? 1 : 0,
                mp4AddressForLog(address).c_str());
        return false;
    }

    input.clear();
    currentTrack = track;
    timescale = info.timescale;
    // Taken from the decoder, not the container, because the buffers below are sized by what it
    // really puts out.
    channels = systemDecoder ? systemDecoder->channels : static_cast<uint32_t>(aacDecoder->channels);
    sampleRate = systemDecoder ? systemDecoder->sampleRate : static_cast<uint32_t>(aacDecoder->sampleRate);
    if (channels == 0 || sampleRate == 0) return false;

    // Trims padding in the last packet only. At 44100 Hz with an equal timescale, 100 packets give
    // 102400 frames; a duration of 102000 is 400 less, so 102000 is kept. A gap of 1024 or more
    // leaves the packet count in force.
    uint64_t frames = samples.size() * kAacFrames;
    const double c = static_cast<double>(totalDuration) * sampleRate / timescale;
    if (static_cast<double>(frames) > c && static_cast<double>(frames) - c < kAacFrames)
        frames = static_cast<uint64_t>(c + 0.5);
    // The edit's start becomes frames to discard, rounded: 2112 at equal rates gives 2112, leaving
    // 99888 of 102000.
    const double d = static_cast<double>(info.editMediaTime) * sampleRate / timescale + 0.5;
    // Refuses a track with nothing left after the skip, which also keeps the unsigned subtraction
    // below from wrapping.
    if (static_cast<double>(frames) <= d) return false;
    skipTotal = static_cast<uint64_t>(d);
    lengthFrames = frames - skipTotal;
    // Undoes the position and decoder state left by the probes.
    seekAacPacket(0);
    logLine("MP4 AAC: %s dekoder, %u Hz, %u kan., %zu ramcu, zahodit %llu, delka %llu - %s",
            systemDecoder ? "systemovy (adresa)" : "vlastni", sampleRate, channels, samples.size(),
            static_cast<unsigned long long>(skipTotal), static_cast<unsigned long long>(lengthFrames),
            mp4AddressForLog(address).c_str());
    return true;
}

// Needs the system decoder. A change of format ends the track, since length, skip and block size
// were all computed from the first one.
bool Mp4Audio::checkAacFormat() {
    if (systemDecoder->channels == channels && systemDecoder->sampleRate == sampleRate) return true;
    logLine("MP4 AAC z adresy: dekoder zmenil format (%u kan., %u Hz) - konec stopy", systemDecoder->channels,
            systemDecoder->sampleRate);
    pcm.clear();
    ended = true;
    return false;
}

// Settles the packets the decoder still owes: takes what it holds and pads with silence to one
// block each, plus extraBlocks for a packet it never took. With 2 pending, 1 block drained and 1
// extra, 2 silent blocks are added.
void Mp4Audio::drainAacDecoder(int32_t extraBlocks) {
    std::vector<float> drained;
    if (aacPending > 0) systemDecoder->drain(drained);
    if (!drained.empty() && (systemDecoder->channels != channels || systemDecoder->sampleRate != sampleRate)) {
        logLine("MP4 AAC z adresy: dekoder zmenil format (%u kan., %u Hz) - konec stopy", systemDecoder->channels,
                systemDecoder->sampleRate);
        pcm.clear();
        ended = true;
    } else {
        const int32_t blocks = outputBlocks(drained.size(), channels);
        // Reset before the missing blocks are added, so the run counts only silence since the last
        // real sound.
        if (blocks > 0) failureRun = 0;
        pcm.insert(pcm.end(), drained.begin(), drained.end());
        const int32_t missing = std::max(0, aacPending - blocks) + extraBlocks;
        pcm.resize(pcm.size() + static_cast<size_t>(missing) * kAacFrames * channels, 0.0f);
        failureRun += missing;
    }
    // Runs on both branches, so the decoder starts afresh with nothing owed.
    systemDecoder->flush();
    aacPending = 0;
}

// Refills pcm for the next packet; false means the track has ended.
bool Mp4Audio::decodeAacPacket() {
    pcm.clear();
    pcmPos = 0;
    if (!systemDecoder) {
        if (nextPacket(input)) {
            const int frames = aacDecoder->decodeFrame(input.data(), input.size());
            // The size test uses the channel count fixed at set-up, so a frame with fewer samples
            // than that is replaced by silence, not read past its end.
            if (frames > 0 && aacDecoder->output.size() >= static_cast<size_t>(frames) * channels) {
                failureRun = 0;
                pcm.assign(aacDecoder->output.begin(),
                           aacDecoder->output.begin() + static_cast<std::ptrdiff_t>(frames) * channels);
                return true;
            }
        }
        // A failed read or decode yields one silent block to hold the timeline; the 32nd failure
        // in a row ends the track. The reset keeps the bad packet's state out of the next one.
        if (++failureRun < kMaxSilentBlocks) {
            aacDecoder->reset();
            queueSilence(kAacFrames);
            return true;
        }
        ended = true;
        return false;
    }
    // The second pass exists because the first packet after a flush may give no output until
    // another follows.
    for (int pass = 0; pass < 2 && pcm.empty() && !ended; ++pass) {
        if (nextSample >= samples.size()) {
            drainAacDecoder(0);
            break;
        }
        const bool read = nextPacket(input);
        if (read) systemDecoder->decode(input.data(), input.size(), pcm);
        // The packet was not consumed, so it is made up for with one silent block after the drain.
        if (!read || !systemDecoder->inputAccepted) {
            drainAacDecoder(1);
            break;
        }
        if (!pcm.empty() && !checkAacFormat()) return false;
        const int32_t blocks = outputBlocks(pcm.size(), channels);
        if (blocks > 0) failureRun = 0;
        // Packets fed minus blocks received. A decoder one packet behind stays at 1: 1 + 1 - 1.
        aacPending = std::max(0, aacPending + 1 - blocks);
        // More than one owed means output has been lost, not merely delayed, so the gap is filled
        // now.
        if (aacPending > 1) drainAacDecoder(0);
    }
    // A long enough run of silence ends the track even though pcm holds padding.
    if (!pcm.empty() && failureRun < kMaxSilentBlocks) return true;
    ended = true;
    return false;
}
