// AAC tracks through the system decoder: the rate and channels completed from
// the AudioSpecificConfig, a channel layout given in a program_config_element
// rebuilt as a table configuration (a layout without one goes to the own AAC
// decoder when there is one), AAC Main tried as LC, and the probe and reopen
// after such a rewrite. Other object types go to the whole-track HE-AAC path
// (heaac.cpp).
#include "containers/matroska/matroskareader.h"
#include "core/log.h"
#include "decoders/aacconfig.h"
#include "mediainfo/switches.h"

namespace {

constexpr audio::MfCodecKind kAacKind = 0;
constexpr audio::MfCodecKind kLatmKind = 1;
constexpr unsigned kReopenDiscardFrames = 1024;

// The 2-byte configuration of a layout that matches a table configuration.
// Object types above 30 and explicit rates (index 15) have no 2-byte form.
bool rebuildConfig(const audio::AacPceInfo& pce, std::vector<uint8_t>& out) {
    if (pce.objectType < 1 || pce.objectType > 30 || pce.rateIndex < 0 || pce.rateIndex > 14) return false;
    out.clear();
    uint32_t accumulator = 0;
    unsigned pending = 0;
    audio::AscBitWriter writer{out, accumulator, pending};
    writer.write(static_cast<unsigned>(pce.objectType), 5);
    writer.write(static_cast<unsigned>(pce.rateIndex), 4);
    writer.write(static_cast<unsigned>(pce.matchedConfig), 4);
    writer.write(static_cast<unsigned>(pce.frameLengthFlag), 1);
    writer.write(0, 2);
    return out.size() == 2;
}

}  // namespace

bool MatroskaReader::setUpAac(audio::MfCodecKind kind) {
    unsigned c = channels;
    unsigned r = sampleRate;
    if ((c == 0 || r == 0) && (kind == kAacKind || kind == kLatmKind)) {
        int rate = 0;
        unsigned ch = 0;
        if (audio::readAscRateChannels(codecPrivate, rate, ch)) {
            r = static_cast<unsigned>(rate);
            c = ch;
        }
    }
    if (c == 0 || r == 0) return false;
    std::vector<uint8_t> config = codecPrivate;
    bool rebuilt = false;
    if (kind == kAacKind && config.size() >= 2 && ((config[1] >> 3) & 0x0F) == 0) {
        audio::AacPceInfo pce;
        const bool parsed = audio::parseAudioSpecificConfig(config, pce);
        std::vector<uint8_t> plain;
        if (!parsed || pce.matchedConfig < 1 || !rebuildConfig(pce, plain)) {
            if (zdsp::AacDecoder::available()) return setUpOwnAac(pce, c, r);
            logLine("matroska: AAC ma rozlozeni kanalu v PCE, ktere neodpovida zadne tabulkove konfiguraci (%u kanalu, "
                    "%zu prvku) - systemovy dekoder to neumi, stopu neotviram",
                    static_cast<unsigned>(pce.channels), pce.elements.size());
            return false;
        }
        config = plain;
        c = static_cast<unsigned>(pce.channels);
        rebuilt = true;
        logLine("matroska: AAC ma rozlozeni v PCE, ale odpovida konfiguraci %d (%u kanalu) - prestavuji hlavicku a "
                "dekoduji vlastni cestou",
                pce.matchedConfig, c);
    }
    if (!isMediaFoundationDisabled() && mf.open(kind, c, r, config)) {
        if (rebuilt) return reopenAac(kind, c, r, config, true);
        mfActive = true;
        if (mf.channels != 0) channels = mf.channels;
        if (mf.sampleRate != 0) sampleRate = mf.sampleRate;
        return true;
    }
    if (kind != kAacKind) return false;
    if (config.size() >= 2 && (config[0] & 0xF8) == 0x08) {
        std::vector<uint8_t> lc = config;
        lc[0] = static_cast<uint8_t>((lc[0] & 0x07) | 0x10);
        if (mf.open(kind, c, r, lc) && probeSystemAacDecode()) {
            logLine("matroska: AAC hlasi profil Main (Windows ho neumi), cte se jako LC - dekoduje se");
            return reopenAac(kind, c, r, lc, rebuilt);
        }
        mf.close();
        logLine("matroska: AAC hlasi profil Main a jako LC to nejde dekodovat - stopu neotviram");
        return false;
    }
    return predecodeHeAac(config);
}

// Step 6: after a rewrite the decoder is checked on the first frames (when the
// configuration was rebuilt), then closed and opened afresh for playback.
bool MatroskaReader::reopenAac(audio::MfCodecKind kind, unsigned c, unsigned r, const std::vector<uint8_t>& config,
                               bool rebuilt) {
    if (rebuilt && !probeSystemAacDecode()) {
        mf.close();
        logLine("matroska: AAC ma rozlozeni kanalu az v datech (PCE) a systemovy dekoder z nej nic nevyda - stopu "
                "neotviram");
        return false;
    }
    mf.close();
    if (!mf.open(kind, c, r, config)) {
        logLine("matroska: AAC po sonde uz nejde postavit - stopu neotviram");
        return false;
    }
    if (!reopeningForSeek) framesToDrop += kReopenDiscardFrames;
    mfActive = true;
    if (mf.channels != 0) channels = mf.channels;
    if (mf.sampleRate != 0) sampleRate = mf.sampleRate;
    return true;
}

bool MatroskaReader::probeSystemAacDecode() {
    std::vector<float> pcm;
    for (const auto& frame : firstPackets(path, trackIndex, 8)) {
        mf.decode(frame.data(), frame.size(), pcm);
        if (!pcm.empty()) return true;
    }
    return false;
}

// A layout without a table configuration on the own AAC decoder, which takes
// the track's configuration as it is.
bool MatroskaReader::setUpOwnAac(const audio::AacPceInfo& pce, unsigned c, unsigned r) {
    ownAac = std::make_unique<zdsp::AacDecoder>();
    if (!ownAac->configure(codecPrivate.data(), codecPrivate.size())) {
        logLine("matroska: vlastni dekoder AAC stopu odmitl (%s) - stopu neotviram", ownAac->errorText);
        ownAac.reset();
        return false;
    }
    ownAacActive = true;
    channels = ownAac->channels > 0 ? static_cast<uint32_t>(ownAac->channels) : c;
    sampleRate = ownAac->sampleRate > 0 ? static_cast<uint32_t>(ownAac->sampleRate) : r;
    logLine("matroska: AAC ma rozlozeni v PCE bez tabulkoveho protejsku (%u kanalu, %zu prvku) - bere to vlastni "
            "dekoder, %u kanalu / %u Hz",
            static_cast<unsigned>(pce.channels), pce.elements.size(), channels, sampleRate);
    return true;
}
