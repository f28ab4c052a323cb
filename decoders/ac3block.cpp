// One AC-3 audio block: side information, exponents, bit allocation, mantissas,
// decoupling and rematrixing into transform coefficients (ATSC A/52 section 5.4
// syntax, section 7 semantics).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <cstring>

#include "decoders/ac3decoder.h"
#include "decoders/ac3tables.h"

namespace zdsp {

namespace {

using namespace ac3tables;

constexpr int kReuse = 0;
constexpr float kDitherScale = 0.7071068f / 32768.0f;

inline float ditherValue(uint32_t& x) {
    x = x * 1103515245u + 12345u;
    return static_cast<float>(static_cast<int16_t>(x >> 8)) * kDitherScale;
}

// A/52's log-addition, max(a, b) + kLogAdd[min(|a - b| >> 1, 255)], with the
// table read by the difference itself clamped to +-511 (from where the
// address stays 255): the same value in fewer steps of the chain that sums a
// band.
struct LogAddByDifference {
    uint8_t table[1023];
    LogAddByDifference() : table{} {
        for (int c = -511; c <= 511; ++c) table[c + 511] = kLogAdd[std::min(std::abs(c) >> 1, 255)];
    }
};
const LogAddByDifference kLogAddByDifference;

inline int logAdd(int a, int b) {
    return std::max(a, b) + kLogAddByDifference.table[std::clamp(a - b, -511, 511) + 511];
}

inline int lowComp(int a, int b0, int b1, int bin) {
    if (bin < 7) {
        if (b0 + 256 == b1) a = 384;
        else if (b0 > b1) a = std::max(0, a - 64);
    } else if (bin < 20) {
        if (b0 + 256 == b1) a = 320;
        else if (b0 > b1) a = std::max(0, a - 64);
    } else {
        a = std::max(0, a - 128);
    }
    return a;
}

// Reads one channel's delta bit allocation segments into per-band steps.
void readDelta(Ac3BitReader& r, int8_t* delta) {
    std::memset(delta, 0, 50);
    const int nseg = static_cast<int>(r.read(3)) + 1;
    int band = 0;
    for (int seg = 0; seg < nseg; ++seg) {
        band += static_cast<int>(r.read(5));
        const int len = static_cast<int>(r.read(4));
        const int code = static_cast<int>(r.read(3));
        const int step = code >= 4 ? code - 3 : code - 4;
        for (int k = 0; k < len; ++k, ++band) {
            if (band < 50) delta[band] = static_cast<int8_t>(delta[band] + step);
        }
    }
}

// The log-sums of `count` bands of `width` bins each from bin lo on, side by
// side: their chains are independent and so overlap in the processor.
template <int count>
void integrateBandsTogether(const int* psd, int lo, int width, int* out) {
    int v[count];
    for (int l = 0; l < count; ++l) v[l] = psd[lo + l * width];
    for (int i = 1; i < width; ++i) {
        for (int l = 0; l < count; ++l) v[l] = logAdd(v[l], psd[lo + l * width + i]);
    }
    for (int l = 0; l < count; ++l) out[l] = v[l];
}

// The psd of the bands over bins [start, end): the log-sum of each band's bins
// in bin order, into bndpsd. Whole bands of one width in a row go four or two
// at a time.
void integrateBands(const int* psd, int start, int end, int* bndpsd) {
    int k = ac3MaskTable()[start];
    for (int lo = start; lo < end;) {
        const int width = std::min<int>(kBandStart[k + 1], end) - lo;
        int same = 1;
        if (width > 1 && lo == kBandStart[k]) {
            while (same < 4 && k + same < 50 && kBandStart[k + same + 1] - kBandStart[k + same] == width &&
                   kBandStart[k + same + 1] <= end)
                ++same;
        }
        const int count = same == 4 ? 4 : same >= 2 ? 2 : 1;
        if (count == 4) integrateBandsTogether<4>(psd, lo, width, bndpsd + k);
        else if (count == 2) integrateBandsTogether<2>(psd, lo, width, bndpsd + k);
        else integrateBandsTogether<1>(psd, lo, width, bndpsd + k);
        k += count;
        lo += count * width;
    }
}

int snrOffset(int csnroffst, int fsnroffst) { return ((csnroffst - 15) * 16 + fsnroffst) * 4; }

// The dither generator advanced by 1..8 steps at once: x_j = mul[j] x + add[j]
// gives the j+1-th value after x, so eight values come from one x in
// independent lanes (the same values, in the same order, as eight single steps).
struct DitherJump {
    uint32_t mul[8], add[8];
    constexpr DitherJump() : mul{}, add{} {
        uint32_t m = 1, a = 0;
        for (int j = 0; j < 8; ++j) {
            m *= 1103515245u;
            a = a * 1103515245u + 12345u;
            mul[j] = m;
            add[j] = a;
        }
    }
};
constexpr DitherJump kDitherJump;

// Dither values for n bins at out, advancing x by n steps.
ZDSP_AC3_VECTOR_CLONES void fillDither(uint32_t& x, int n, float* __restrict out) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t lanes[8];
        for (int j = 0; j < 8; ++j) lanes[j] = kDitherJump.mul[j] * x + kDitherJump.add[j];
        for (int j = 0; j < 8; ++j) out[i + j] = static_cast<float>(static_cast<int16_t>(lanes[j] >> 8)) * kDitherScale;
        x = lanes[7];
    }
    for (; i < n; ++i) out[i] = ditherValue(x);
}

// Zeros for bins [bin, stop), in stores of eight bins (the short runs between
// bins with bits are common, and a call of memset each would cost more than
// the run): a store may run past stop but not past end, onto bins that are
// read later and overwritten.
void fillZeros(float* out, int bin, int stop, int end) {
    for (; bin < stop && bin + 8 <= end; bin += 8) std::memset(out + bin, 0, 8 * sizeof(float));
    for (; bin < stop; ++bin) out[bin] = 0.0f;
}

// The first bin at or after `bin` (below end) whose bap is not 0, or end.
int endOfZeroRun(const uint8_t* bap, int bin, int end) {
    for (; bin + 8 <= end; bin += 8) {
        uint64_t word;
        std::memcpy(&word, bap + bin, 8);
        if (word == 0) continue;
        if constexpr (std::endian::native == std::endian::little) return bin + std::countr_zero(word) / 8;
        else return bin + std::countl_zero(word) / 8;
    }
    while (bin < end && bap[bin] == 0) ++bin;
    return bin;
}

// 2^-e for an exponent 0..24, built from its bits: the same value as the table
// entry, without a look-up per bin, so the scaling loop vectorises.
inline float powerOfTwoBelowOne(uint8_t e) { return std::bit_cast<float>(static_cast<uint32_t>(127 - e) << 23); }

// The mantissas that are read one by one (bap 3 and 5..15): bits per value,
// and the value of a code as levels[code & 15] + signed(code) x scale, where
// each bap uses one of the two terms and zeroes the other. Either way the sum
// is exactly the level: a table entry plus 0 or -0, or 0 plus the code scaled
// by a power of two (never -0). Without a branch on the bap, a spectrum whose
// baps change from bin to bin runs at the same speed as a smooth one.
struct SingleMantissas {
    uint8_t bits[16];
    uint32_t sign[16];
    float scale[16];
    float levels[16][16];
    SingleMantissas() : bits{}, sign{}, scale{}, levels{} {
        static constexpr int kBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
        const float* pow2 = ac3PowersOfTwo();
        for (int b = 6; b < 16; ++b) {
            bits[b] = static_cast<uint8_t>(kBits[b]);
            sign[b] = 1u << (kBits[b] - 1);
            scale[b] = pow2[kBits[b] - 1];
        }
        // Codes 7 and 15 are out of range and taken as 6 and 14.
        bits[3] = 3;
        bits[5] = 4;
        const float* q7 = ac3QuantizerLevels(7);
        const float* q15 = ac3QuantizerLevels(15);
        for (int code = 0; code < 16; ++code) {
            levels[3][code] = q7[std::min(code & 7, 6)];
            levels[5][code] = q15[std::min(code, 14)];
        }
    }
    float value(int b, uint32_t code) const {
        const int32_t v = static_cast<int32_t>(code ^ sign[b]) - static_cast<int32_t>(sign[b]);
        return levels[b][code & 15] + static_cast<float>(v) * scale[b];
    }
};

// Reads the mantissa values of bins [start, end) into out, not yet scaled by
// their exponents: quantizer levels, dither for bins without bits, or 0.
template <class Reader>
void readMantissaValues(Reader& r, const uint8_t* bap, int start, int end, Ac3MantissaGroups& g, uint32_t* dither,
                        float* out) {
    static const float* const q3 = ac3QuantizerLevels(3);
    static const float* const q5 = ac3QuantizerLevels(5);
    static const float* const q11 = ac3QuantizerLevels(11);
    static const SingleMantissas single;
    constexpr unsigned kGrouped = 1u << 1 | 1u << 2 | 1u << 4;
    for (int bin = start; bin < end; ++bin) {
        const int b = bap[bin];
        if (b == 0) {
            // Runs of bins without bits (the upper spectrum, mostly) in one
            // go rather than one dispatch each.
            const int stop = endOfZeroRun(bap, bin + 1, end);
            if (dither) fillDither(*dither, stop - bin, out + bin);
            else fillZeros(out, bin, stop, end);
            bin = stop - 1;
            continue;
        }
        if (!(kGrouped >> b & 1)) {
            out[bin] = single.value(b, r.read(single.bits[b]));
            continue;
        }
        float v;
        if (b == 1) {
            if (g.n1 == 0) {
                int code = static_cast<int>(r.read(5));
                if (code > 26) code %= 27;
                g.b1[2] = q3[code / 9];
                g.b1[1] = q3[(code % 9) / 3];
                g.b1[0] = q3[code % 3];
                g.n1 = 3;
            }
            v = g.b1[--g.n1];
        } else if (b == 2) {
            if (g.n2 == 0) {
                int code = static_cast<int>(r.read(7));
                if (code > 124) code %= 125;
                g.b2[2] = q5[code / 25];
                g.b2[1] = q5[(code % 25) / 5];
                g.b2[0] = q5[code % 5];
                g.n2 = 3;
            }
            v = g.b2[--g.n2];
        } else {
            if (g.n4 == 0) {
                int code = static_cast<int>(r.read(7));
                if (code > 120) code %= 121;
                g.b4[1] = q11[code / 11];
                g.b4[0] = q11[code % 11];
                g.n4 = 2;
            }
            v = g.b4[--g.n4];
        }
        out[bin] = v;
    }
}

// Scales the values of bins [start, end) by their exponents, in one loop
// apart from the bit reads so that it vectorises.
ZDSP_AC3_VECTOR_CLONES void scaleByExponents(const uint8_t* __restrict exps, int start, int end, float* __restrict out) {
    for (int bin = start; bin < end; ++bin) out[bin] *= powerOfTwoBelowOne(exps[bin]);
}

}  // namespace

void ac3DecodeExponents(Ac3BitReader& reader, int expstr, int absexp, int ngrps, bool absolute, uint8_t* out,
                        int first, int limit) {
    const int group = expstr == 3 ? 4 : expstr;  // D15 1, D25 2, D45 4
    int prev = std::min(absexp, 24);
    int pos = first;
    if (absolute) {
        if (pos < limit) out[pos] = static_cast<uint8_t>(prev);
        ++pos;
    }
    // The three differences of each 7-bit group code (codes above 124 wrap).
    struct DiffTable {
        int8_t d[128][3];
        DiffTable() {
            for (int c = 0; c < 128; ++c) {
                const int code = c > 124 ? c % 125 : c;
                d[c][0] = static_cast<int8_t>(code / 25 - 2);
                d[c][1] = static_cast<int8_t>((code % 25) / 5 - 2);
                d[c][2] = static_cast<int8_t>(code % 5 - 2);
            }
        }
    };
    static const DiffTable table;
    // Whole groups that fit below limit store without a per-entry test, each
    // exponent over its `size` bins in one store.
    const int whole = limit > pos ? std::min(ngrps, (limit - pos) / (3 * group)) : 0;
    auto wholeGroups = [&](auto size) {
        for (int g = 0; g < whole; ++g) {
            const int8_t* diffs = table.d[reader.read(7)];
            for (int i = 0; i < 3; ++i, pos += size) {
                prev = std::clamp(prev + diffs[i], 0, 24);
                std::memset(out + pos, prev, size);
            }
        }
    };
    if (group == 1) wholeGroups(std::integral_constant<int, 1>{});
    else if (group == 2) wholeGroups(std::integral_constant<int, 2>{});
    else wholeGroups(std::integral_constant<int, 4>{});
    for (int g = whole; g < ngrps; ++g) {
        const int8_t* diffs = table.d[reader.read(7)];
        for (int i = 0; i < 3; ++i) {
            prev = std::clamp(prev + diffs[i], 0, 24);
            for (int k = 0; k < group; ++k, ++pos) {
                if (pos < limit) out[pos] = static_cast<uint8_t>(prev);
            }
        }
    }
}

void ac3BitAllocation(const uint8_t* exps, int start, int end, const Ac3BitAllocParams& p, uint8_t* bap) {
    const uint8_t* masktab = ac3MaskTable();
    if (end <= start) return;
    // A/52: with csnroffst and fsnroffst both 0 no mantissa carries bits.
    if (p.snroffset == -960) {
        std::memset(bap + start, 0, static_cast<size_t>(end - start));
        return;
    }
    const int sdecay = kSlowDecay[p.sdcycod];
    const int fdecay = kFastDecay[p.fdcycod];
    const int sgain = kSlowGain[p.sgaincod];
    const int dbknee = kDbPerBit[p.dbpbcod];
    const int floor = kFloor[p.floorcod];
    const int fgain = kFastGain[p.fgaincod];

    int psd[256];
    for (int bin = start; bin < end; ++bin) psd[bin] = 3072 - (exps[bin] << 7);

    int bndpsd[50] = {};
    integrateBands(psd, start, end, bndpsd);

    int excite[50] = {};
    const int bndstrt = masktab[start];
    const int bndend = masktab[end - 1] + 1;
    int fastleak = p.fastleak, slowleak = p.slowleak;
    int begin;
    if (bndstrt == 0) {
        int lowcomp = 0;
        lowcomp = lowComp(lowcomp, bndpsd[0], bndpsd[1], 0);
        excite[0] = bndpsd[0] - fgain - lowcomp;
        lowcomp = lowComp(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = bndpsd[1] - fgain - lowcomp;
        begin = 7;
        for (int bin = 2; bin < 7; ++bin) {
            const bool notLast = bndend != 7 || bin != 6;
            if (notLast) lowcomp = lowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = bndpsd[bin] - fgain;
            slowleak = bndpsd[bin] - sgain;
            excite[bin] = fastleak - lowcomp;
            if (notLast && bndpsd[bin] <= bndpsd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        const int stop = std::min(bndend, 22);
        for (int bin = begin; bin < stop; ++bin) {
            if (bndend != 7 || bin != 6) lowcomp = lowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
            slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
            excite[bin] = std::max(fastleak - lowcomp, slowleak);
        }
        begin = 22;
    } else {
        begin = bndstrt;
    }
    for (int bin = begin; bin < bndend; ++bin) {
        fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = std::max(fastleak, slowleak);
    }

    int mask[50] = {};
    for (int bin = bndstrt; bin < bndend; ++bin) {
        if (bndpsd[bin] < dbknee) excite[bin] += (dbknee - bndpsd[bin]) >> 2;
        mask[bin] = std::max(excite[bin], static_cast<int>(kHearing[p.hthRow][bin]));
    }
    if (p.delta) {
        for (int band = 0; band < 50; ++band) mask[band] += p.delta[band] * 128;
    }

    int i = start, j = masktab[start], lastbin;
    do {
        lastbin = std::min<int>(kBandStart[j + 1], end);
        int m = mask[j] - p.snroffset - floor;
        if (m < 0) m = 0;
        m = (m & 0x1fe0) + floor;
        for (; i < lastbin; ++i) {
            const int address = std::clamp((psd[i] - m) >> 5, 0, 63);
            bap[i] = kBapTable[address];
        }
        ++j;
    } while (end > lastbin);
}

void ac3DecodeMantissas(Ac3BitReader& r, const uint8_t* bap, const uint8_t* exps, int start, int end,
                        Ac3MantissaGroups& g, uint32_t* dither, float* out) {
    // No mantissa takes more than 16 bits: when all of them fit with 8 bytes to
    // spare the reads need no bounds tests.
    // The groups and the dither state work on local copies, which stores
    // through out cannot touch, so they stay in registers.
    const uint64_t most = end > start ? static_cast<uint64_t>(end - start) * 16 : 0;
    Ac3MantissaGroups groups = g;
    uint32_t seed = dither ? *dither : 0;
    uint32_t* localDither = dither ? &seed : nullptr;
    r.withUncheckedReads(most, [&](auto& bits) { readMantissaValues(bits, bap, start, end, groups, localDither, out); });
    scaleByExponents(exps, start, end, out);
    g = groups;
    if (dither) *dither = seed;
}

// The steps of one audio block, in the order of the audblk syntax. Each reads
// on from where the one before stopped; a step that returns false ends the
// block (the state is then partly updated).
namespace {

using StreamParams = Ac3Decoder::StreamParams;

// Block switch and dither flags, dynamic range.
void readBlockFlags(Ac3BitReader& r, const StreamParams& sp, bool first, Ac3FrameState& s) {
    const int nfchans = sp.fullBandChannels;
    for (int ch = 0; ch < nfchans; ++ch) s.blksw[ch] = r.read(1) != 0;
    for (int ch = 0; ch < nfchans; ++ch) s.dithflag[ch] = r.read(1) != 0;
    if (r.read(1)) s.dynrng = static_cast<int>(r.read(8));
    else if (first) s.dynrng = 0;
    if (sp.acmod == 0 && r.read(1)) r.skip(8);  // dynrng2
}

// Coupling strategy: which channels are coupled and the coupling sub-bands.
// Block 0 must state it.
bool readCouplingStrategy(Ac3BitReader& r, const StreamParams& sp, bool first, Ac3FrameState& s,
                          bool& allocChanged) {
    const int nfchans = sp.fullBandChannels;
    if (!r.read(1)) return !first;
    allocChanged = true;
    s.cplinu = r.read(1) != 0;
    if (!s.cplinu) {
        for (int ch = 0; ch < nfchans; ++ch) s.chincpl[ch] = false;
        return true;
    }
    for (int ch = 0; ch < nfchans; ++ch) s.chincpl[ch] = r.read(1) != 0;
    s.phsflginu = sp.acmod == 2 ? r.read(1) != 0 : false;
    s.cplbegf = static_cast<int>(r.read(4));
    s.cplendf = static_cast<int>(r.read(4));
    s.ncplsubnd = 3 + s.cplendf - s.cplbegf;
    s.cplstrtmant = s.cplbegf * 12 + 37;
    s.cplendmant = s.cplendf * 12 + 73;
    if (s.ncplsubnd < 1 || s.ncplsubnd > 18 || s.cplendmant > 253) return false;
    s.cplbndstrc[0] = 0;
    s.ncplbnd = 1;
    for (int bnd = 1; bnd < s.ncplsubnd; ++bnd) {
        s.cplbndstrc[bnd] = static_cast<uint8_t>(r.read(1));
        if (!s.cplbndstrc[bnd]) ++s.ncplbnd;
    }
    return true;
}

// Coupling coordinates and phase flags.
void readCouplingCoordinates(Ac3BitReader& r, const StreamParams& sp, Ac3FrameState& s) {
    if (!s.cplinu) return;
    bool anyNew = false;
    for (int ch = 0; ch < sp.fullBandChannels; ++ch) {
        if (!s.chincpl[ch] || !r.read(1)) continue;
        anyNew = true;
        const int mstrcplco = static_cast<int>(r.read(2));
        for (int bnd = 0; bnd < s.ncplbnd; ++bnd) {
            const int exp = static_cast<int>(r.read(4));
            const int mant = static_cast<int>(r.read(4));
            const float m = exp == 15 ? mant / 16.0f : (mant + 16) / 32.0f;
            s.cplco[ch][bnd] = std::ldexp(m, -(3 * mstrcplco + exp)) * 8.0f;
        }
    }
    if (sp.acmod == 2 && s.phsflginu && anyNew) {
        for (int bnd = 0; bnd < s.ncplbnd; ++bnd) s.phsflg[bnd] = static_cast<uint8_t>(r.read(1));
    }
}

// Rematrixing flags (2/0 mode only).
void readRematrixFlags(Ac3BitReader& r, const StreamParams& sp, bool first, Ac3FrameState& s) {
    if (sp.acmod != 2) return;
    if (r.read(1)) {
        s.nrematbnd = !s.cplinu || s.cplbegf > 2 ? 4 : s.cplbegf > 0 ? 3 : 2;
        for (int b = 0; b < s.nrematbnd; ++b) s.rematflg[b] = static_cast<uint8_t>(r.read(1));
    } else if (first) {
        s.nrematbnd = 0;
    }
}

// Exponent strategies, bandwidth codes and the end bin of every channel. An
// end bin out of range fails block 0 and is taken as 253 in later blocks.
bool readExponentStrategies(Ac3BitReader& r, const StreamParams& sp, bool first, Ac3FrameState& s) {
    const int nfchans = sp.fullBandChannels;
    if (s.cplinu) s.cplexpstr = static_cast<int>(r.read(2));
    for (int ch = 0; ch < nfchans; ++ch) s.chexpstr[ch] = static_cast<int>(r.read(2));
    if (sp.lfeon) s.lfeexpstr = static_cast<int>(r.read(1));
    for (int ch = 0; ch < nfchans; ++ch) {
        if (s.chexpstr[ch] != kReuse && !s.chincpl[ch]) s.chbwcod[ch] = static_cast<int>(r.read(6));
    }
    for (int ch = 0; ch < nfchans; ++ch) {
        int end;
        if (s.chexpstr[ch] != kReuse) s.bapValid[ch] = false;
        if (s.cplinu && s.chincpl[ch]) end = s.cplstrtmant;
        else if (s.chbwcod[ch] < 0) end = 0;
        else end = std::min(3 * s.chbwcod[ch] + 73, 253);
        if (end < 1 || end > 253) {
            if (first) return false;
            end = 253;
        }
        if (end != s.endmant[ch]) s.bapValid[ch] = false;
        s.endmant[ch] = end;
        s.endmantDecoupled[ch] = s.cplinu && s.chincpl[ch] ? s.cplendmant : end;
    }
    return true;
}

// Exponents of the coupling channel, the full-bandwidth channels and the LFE,
// for those whose strategy is not reuse.
void readExponents(Ac3BitReader& r, const StreamParams& sp, Ac3FrameState& s) {
    if (s.cplinu && s.cplexpstr != kReuse) {
        s.cplBapValid = false;
        const int absexp = static_cast<int>(r.read(4)) * 2;
        const int group = s.cplexpstr == 3 ? 4 : s.cplexpstr;
        const int ngrps = (s.cplendmant - s.cplstrtmant) / (3 * group);
        ac3DecodeExponents(r, s.cplexpstr, absexp, ngrps, false, s.cplexps, s.cplstrtmant, kAc3Bins);
    }
    for (int ch = 0; ch < sp.fullBandChannels; ++ch) {
        if (s.chexpstr[ch] == kReuse) continue;
        const int group = s.chexpstr[ch] == 3 ? 4 : s.chexpstr[ch];
        const int ngrps = (s.endmant[ch] + 3 * group - 4) / (3 * group);
        const int absexp = static_cast<int>(r.read(4));
        ac3DecodeExponents(r, s.chexpstr[ch], absexp, ngrps, true, s.exps[ch], 0, kAc3Bins);
        r.skip(2);  // gainrng
    }
    if (sp.lfeon && s.lfeexpstr != kReuse) {
        s.lfeBapValid = false;
        const int absexp = static_cast<int>(r.read(4));
        ac3DecodeExponents(r, 1, absexp, 2, true, s.lfeexps, 0, kAc3LfeBins);
    }
}

// Bit-allocation parameters, SNR offsets, coupling leak, delta bit allocation
// and the skipped bytes. Block 0 must state the parameters and the offsets.
bool readBitAllocationInfo(Ac3BitReader& r, const StreamParams& sp, bool first, Ac3FrameState& s,
                           bool& allocChanged) {
    const int nfchans = sp.fullBandChannels;
    if (r.read(1)) {
        allocChanged = true;
        s.sdcycod = static_cast<int>(r.read(2));
        s.fdcycod = static_cast<int>(r.read(2));
        s.sgaincod = static_cast<int>(r.read(2));
        s.dbpbcod = static_cast<int>(r.read(2));
        s.floorcod = static_cast<int>(r.read(3));
    } else if (first) {
        return false;
    }
    if (r.read(1)) {
        allocChanged = true;
        s.csnroffst = static_cast<int>(r.read(6));
        if (s.cplinu) {
            s.cplfsnroffst = static_cast<int>(r.read(4));
            s.cplfgaincod = static_cast<int>(r.read(3));
        }
        for (int ch = 0; ch < nfchans; ++ch) {
            s.fsnroffst[ch] = static_cast<int>(r.read(4));
            s.fgaincod[ch] = static_cast<int>(r.read(3));
        }
        if (sp.lfeon) {
            s.lfefsnroffst = static_cast<int>(r.read(4));
            s.lfefgaincod = static_cast<int>(r.read(3));
        }
    } else if (first) {
        return false;
    }
    if (s.cplinu && r.read(1)) {
        allocChanged = true;
        s.cplfleak = static_cast<int>(r.read(3));
        s.cplsleak = static_cast<int>(r.read(3));
    }
    if (r.read(1)) {
        allocChanged = true;
        if (s.cplinu) s.cpldeltbae = static_cast<int>(r.read(2));
        for (int ch = 0; ch < nfchans; ++ch) s.deltbae[ch] = static_cast<int>(r.read(2));
        if (s.cplinu && s.cpldeltbae == 1) readDelta(r, s.cpldeltba);
        for (int ch = 0; ch < nfchans; ++ch) {
            if (s.deltbae[ch] == 1) readDelta(r, s.deltba[ch]);
        }
        if (r.overrun()) return false;
    }
    if (r.read(1)) r.skip(static_cast<uint64_t>(r.read(9)) * 8);  // skipl bytes
    return !r.overrun();
}

// Bit allocation, for what changed since the last block.
void allocateBits(const StreamParams& sp, bool allocChanged, Ac3FrameState& s) {
    const int nfchans = sp.fullBandChannels;
    if (allocChanged) {
        for (int ch = 0; ch < nfchans; ++ch) s.bapValid[ch] = false;
        s.cplBapValid = s.lfeBapValid = false;
    }
    const int hthRow = sp.sampleRate == 48000 ? 0 : sp.sampleRate == 44100 ? 1 : 2;
    Ac3BitAllocParams p{s.sdcycod, s.fdcycod, s.sgaincod, s.dbpbcod, s.floorcod, 0, 0, 0, 0, hthRow, nullptr};
    auto deltaOf = [](int deltbae, const int8_t* d) { return deltbae == 0 || deltbae == 1 ? d : nullptr; };
    for (int ch = 0; ch < nfchans; ++ch) {
        if (s.bapValid[ch]) continue;
        p.snroffset = snrOffset(s.csnroffst, s.fsnroffst[ch]);
        p.fgaincod = s.fgaincod[ch];
        p.fastleak = p.slowleak = 0;
        p.delta = deltaOf(s.deltbae[ch], s.deltba[ch]);
        ac3BitAllocation(s.exps[ch], 0, s.endmant[ch], p, s.bap[ch]);
        s.bapValid[ch] = true;
    }
    if (s.cplinu && !s.cplBapValid) {
        p.snroffset = snrOffset(s.csnroffst, s.cplfsnroffst);
        p.fgaincod = s.cplfgaincod;
        p.fastleak = (s.cplfleak << 8) + 768;
        p.slowleak = (s.cplsleak << 8) + 768;
        p.delta = deltaOf(s.cpldeltbae, s.cpldeltba);
        ac3BitAllocation(s.cplexps, s.cplstrtmant, s.cplendmant, p, s.cplbap);
        s.cplBapValid = true;
    }
    if (sp.lfeon && !s.lfeBapValid) {
        p.snroffset = snrOffset(s.csnroffst, s.lfefsnroffst);
        p.fgaincod = s.lfefgaincod;
        p.fastleak = p.slowleak = 0;
        p.delta = nullptr;
        ac3BitAllocation(s.lfeexps, 0, kAc3LfeBins, p, s.lfebap);
        s.lfeBapValid = true;
    }
}

// Mantissas of every channel in stream order: the coupling channel's follow
// the first coupled channel's, into cplcoeffs. True when they were read.
bool readMantissas(Ac3BitReader& r, const StreamParams& sp, Ac3FrameState& s, float* cplcoeffs) {
    Ac3MantissaGroups groups;
    bool gotCpl = false;
    for (int ch = 0; ch < sp.fullBandChannels; ++ch) {
        // The mantissas fill [0, endmant); decoupling, where it runs, the bins
        // from the coupling start on.
        std::fill(s.coeffs[ch] + s.endmant[ch], std::end(s.coeffs[ch]), 0.0f);
        ac3DecodeMantissas(r, s.bap[ch], s.exps[ch], 0, s.endmant[ch], groups,
                           s.dithflag[ch] ? &s.dither : nullptr, s.coeffs[ch]);
        if (s.cplinu && s.chincpl[ch] && !gotCpl) {
            ac3DecodeMantissas(r, s.cplbap, s.cplexps, s.cplstrtmant, s.cplendmant, groups, nullptr, cplcoeffs);
            gotCpl = true;
        }
    }
    if (sp.lfeon) {
        std::fill(s.lfeCoeffs + kAc3LfeBins, std::end(s.lfeCoeffs), 0.0f);
        ac3DecodeMantissas(r, s.lfebap, s.lfeexps, 0, kAc3LfeBins, groups, nullptr, s.lfeCoeffs);
    }
    return gotCpl;
}

// Decoupling: each coupled channel's bins above the coupling start from the
// coupling channel's, scaled by its coordinates (dithered where bap is 0).
void decouple(const StreamParams& sp, const float* cplcoeffs, Ac3FrameState& s) {
    const float* pow2 = ac3PowersOfTwo();
    for (int ch = 0; ch < sp.fullBandChannels; ++ch) {
        if (!s.chincpl[ch]) continue;
        int bnd = -1;
        for (int sb = 0; sb < s.ncplsubnd; ++sb) {
            if (sb == 0 || !s.cplbndstrc[sb]) ++bnd;
            float co = s.cplco[ch][bnd];
            if (sp.acmod == 2 && ch == 1 && s.phsflginu && s.phsflg[bnd]) co = -co;
            const int lo = s.cplstrtmant + sb * 12;
            for (int bin = lo; bin < lo + 12; ++bin) {
                if (s.cplbap[bin]) {
                    s.coeffs[ch][bin] = cplcoeffs[bin] * co;
                } else if (s.dithflag[ch]) {
                    s.coeffs[ch][bin] = ditherValue(s.dither) * pow2[s.cplexps[bin]] * co;
                } else {
                    s.coeffs[ch][bin] = 0.0f;
                }
            }
        }
    }
}

// Rematrixing, below both channels' bandwidth and the coupling start.
void rematrix(const StreamParams& sp, Ac3FrameState& s) {
    if (sp.acmod != 2 || s.nrematbnd <= 0) return;
    static constexpr int kStart[4] = {13, 25, 37, 61};
    static constexpr int kEnd[4] = {25, 37, 61, 253};
    int limit = std::min(s.endmant[0], s.endmant[1]);
    if (s.cplinu) limit = std::min(limit, s.cplstrtmant);
    for (int b = 0; b < s.nrematbnd; ++b) {
        if (!s.rematflg[b]) continue;
        const int hi = std::min(kEnd[b], limit);
        for (int bin = kStart[b]; bin < hi; ++bin) {
            const float left = s.coeffs[0][bin], right = s.coeffs[1][bin];
            s.coeffs[0][bin] = left + right;
            s.coeffs[1][bin] = left - right;
        }
    }
}

}  // namespace

bool Ac3Decoder::decodeAudioBlock(Ac3BitReader& r, const StreamParams& sp, int blockIndex, Ac3FrameState& s) {
    if (sp.fullBandChannels < 1 || sp.fullBandChannels > kAc3MaxChannels) return false;
    const bool first = blockIndex == 0;
    bool allocChanged = false;

    // Side information and exponents.
    readBlockFlags(r, sp, first, s);
    if (!readCouplingStrategy(r, sp, first, s, allocChanged)) return false;
    readCouplingCoordinates(r, sp, s);
    readRematrixFlags(r, sp, first, s);
    if (!readExponentStrategies(r, sp, first, s)) return false;
    readExponents(r, sp, s);

    // Bit allocation and mantissas.
    if (!readBitAllocationInfo(r, sp, first, s, allocChanged)) return false;
    allocateBits(sp, allocChanged, s);
    float cplcoeffs[kAc3Bins];
    const bool gotCpl = readMantissas(r, sp, s, cplcoeffs);

    // Coupling and rematrixing into the transform coefficients.
    if (gotCpl) decouple(sp, cplcoeffs, s);
    rematrix(sp, s);
    return !r.overrun();
}

}  // namespace zdsp
