#include "decoders/ac3decoder.h"

#include <algorithm>
#include <cstring>

#include "decoders/ac3tables.h"

namespace zdsp {

namespace {

constexpr float kMinus3dB = 0.7071068f;
constexpr int kLfeSource = 5;

// Interleaves the block when every slot takes at most one source at gain 1
// (the common layouts), in one pass the compiler vectorises; a slot without
// a source reads silence. Same sums as the general path: 0 + sample.
template <int C>
void interleavePlain(const Ac3Decoder& d, float* __restrict out) {
    static const float silence[256] = {};
    const float* src[C];
    for (int c = 0; c < C; ++c) src[c] = d.slotMix[c].count ? d.blockSamples[d.slotMix[c].source[0]] : silence;
ZDSP_NO_LOOP_DEPENDENCE
    for (int n = 0; n < 256; ++n) {
        for (int c = 0; c < C; ++c) out[n * C + c] = 0.0f + src[c][n];
    }
}

// The transform: each coded channel's coefficients (and the LFE's, always
// with the long transform) into 256 samples of its source in blockSamples.
void transformBlock(Ac3Decoder& d) {
    const Ac3Header& h = d.header;
    for (int ch = 0; ch < h.fullBandChannels; ++ch) {
        ac3ImdctWindowOverlap(d.imdctTables, d.state.coeffs[ch], d.state.blksw[ch], d.overlap[ch],
                              d.blockSamples[ch]);
    }
    if (h.lfeon) {
        ac3ImdctWindowOverlap(d.imdctTables, d.state.lfeCoeffs, false, d.overlap[kLfeSource],
                              d.blockSamples[kLfeSource]);
    }
}

// Mixes one block's sources into its 256 interleaved output frames at out:
// each slot sums its sources onto 0 in source order (a slot without one stays
// silent).
void mixBlock(const Ac3Decoder& d, float* out) {
    const int outCh = d.routing.outChannels;
    if (d.plainSlots && outCh == 2) {
        interleavePlain<2>(d, out);
        return;
    }
    if (d.plainSlots && outCh == 6) {
        interleavePlain<6>(d, out);
        return;
    }
    for (int slot = 0; slot < outCh; ++slot) {
        const Ac3Decoder::SlotMix& m = d.slotMix[slot];
        float* o = out + slot;
        if (m.count == 1 && m.gain[0] == 1.0f) {
            const float* s = d.blockSamples[m.source[0]];
            for (int n = 0; n < 256; ++n) o[n * outCh] = 0.0f + s[n];
            continue;
        }
        for (int n = 0; n < 256; ++n) {
            float v = 0.0f;
            for (int c = 0; c < m.count; ++c) {
                const float x = d.blockSamples[m.source[c]][n];
                v += m.gain[c] == 1.0f ? x : m.gain[c] * x;
            }
            o[n * outCh] = v;
        }
    }
}

}  // namespace

void Ac3Routing::add(int source, int slot, float gain) {
    if (source < 0 || source >= 6 || count[source] >= 2) return;
    dest[source][count[source]] = {slot, gain};
    ++count[source];
}

Ac3Routing ac3ChannelRouting(int acmod, bool lfeon) {
    Ac3Routing r;
    // Without LFE the modes with surround channels give five channels
    // (L, R, C, Ls, Rs); with LFE every mode gives the six-slot layout.
    const int ls = lfeon ? 4 : 3, rs = lfeon ? 5 : 4;
    switch (acmod) {
    case 0:  // 1+1: Ch1, Ch2
    case 2:  // 2/0: L, R
        r.outChannels = 2;
        r.add(0, 0, 1.0f);
        r.add(1, 1, 1.0f);
        break;
    case 1:  // 1/0: C
        r.outChannels = 1;
        r.add(0, lfeon ? 2 : 0, 1.0f);
        break;
    case 3:  // 3/0: L, C, R
        r.outChannels = 3;
        r.add(0, 0, 1.0f);
        r.add(1, 2, 1.0f);
        r.add(2, 1, 1.0f);
        break;
    case 4:  // 2/1: L, R, S
        r.outChannels = 5;
        r.add(0, 0, 1.0f);
        r.add(1, 1, 1.0f);
        r.add(2, ls, kMinus3dB);
        r.add(2, rs, kMinus3dB);
        break;
    case 5:  // 3/1: L, C, R, S
        r.outChannels = 5;
        r.add(0, 0, 1.0f);
        r.add(1, 2, 1.0f);
        r.add(2, 1, 1.0f);
        r.add(3, ls, kMinus3dB);
        r.add(3, rs, kMinus3dB);
        break;
    case 6:  // 2/2: L, R, Ls, Rs
        r.outChannels = 5;
        r.add(0, 0, 1.0f);
        r.add(1, 1, 1.0f);
        r.add(2, ls, 1.0f);
        r.add(3, rs, 1.0f);
        break;
    case 7:  // 3/2: L, C, R, Ls, Rs
        r.outChannels = 5;
        r.add(0, 0, 1.0f);
        r.add(1, 2, 1.0f);
        r.add(2, 1, 1.0f);
        r.add(3, ls, 1.0f);
        r.add(4, rs, 1.0f);
        break;
    default:
        break;
    }
    if (lfeon) {
        r.outChannels = 6;
        r.add(kLfeSource, 3, 1.0f);
    }
    return r;
}

Ac3Decoder::Ac3Decoder() {
    ac3InitImdctTables(imdctTables);
    std::memset(overlap, 0, sizeof overlap);
    std::memset(blockSamples, 0, sizeof blockSamples);
    std::memset(pcm, 0, sizeof pcm);
}

void Ac3Decoder::reset() {
    state = Ac3FrameState{};
    configured = false;
    std::memset(overlap, 0, sizeof overlap);
    std::memset(pcm, 0, sizeof pcm);
}

int Ac3Decoder::decodeFrame(const uint8_t* data, size_t size) {
    if (!data || size <= 7) return 0;
    Ac3BitReader probe(data, size);
    Ac3Header h;
    if (!probe.readAc3Header(h) || static_cast<size_t>(h.frameBytes) > size) return 0;

    if (!configured || h.acmod != header.acmod || h.lfeon != header.lfeon || h.sampleRate != header.sampleRate) {
        const bool formatChange = configured;
        routing = ac3ChannelRouting(h.acmod, h.lfeon);
        for (auto& m : slotMix) m = SlotMix{};
        for (int source = 0; source < 6; ++source) {
            for (int d = 0; d < routing.count[source]; ++d) {
                const auto& dest = routing.dest[source][d];
                if (dest.slot < 0 || dest.slot >= 6) continue;
                SlotMix& m = slotMix[dest.slot];
                m.source[m.count] = source;
                m.gain[m.count] = dest.gain;
                ++m.count;
            }
        }
        plainSlots = true;
        for (const auto& m : slotMix) {
            if (m.count > 1 || (m.count == 1 && m.gain[0] != 1.0f)) plainSlots = false;
        }
        configured = true;
        if (formatChange) {
            state = Ac3FrameState{};
            std::memset(overlap, 0, sizeof overlap);
        }
    }
    header = h;

    // The audio blocks read only within this frame, so a damaged frame cannot
    // borrow the bits of the next one.
    Ac3BitReader reader(data, static_cast<uint64_t>(h.frameBytes));
    reader.seek(probe.position());

    const StreamParams params{h.fullBandChannels, h.acmod, h.lfeon, h.sampleRate};
    for (int block = 0; block < 6; ++block) {
        if (!decodeAudioBlock(reader, params, block, state)) return 0;
        transformBlock(*this);
        mixBlock(*this, pcm + static_cast<size_t>(block) * 256 * routing.outChannels);
    }
    return 1536;
}

}  // namespace zdsp
