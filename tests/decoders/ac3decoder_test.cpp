/*
 * Tests an AC-3 decoder from its smallest steps up to whole frames: the inverse transform, the
 * channel routing, the exponent and mantissa readers, and decodeFrame. The transform is checked
 * twice, within a tolerance against a slow direct sum and bit for bit against a plain FFT form.
 * Most streams are written by hand: craftBsi writes the header, craftBlock one audio block, and
 * craftFrame joins one header and six blocks into 256 bytes. The last tests use files encoded by
 * ffmpeg. A decoder carries its overlap and dither generator from frame to frame, so the order of
 * decodeFrame and reset calls decides the expected output.
 */
#include "decoders/ac3decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ac3_test_bits.h"
#include "media.h"
#include "testutil.h"

namespace {

using ac3test::BitWriter;

// --- The inverse transform against A/52's defining formula ------------------

// The windowed 512-sample output of one block by the direct formula: the long
// transform, or for short blocks two 256-point transforms of the even and the
// odd coefficients, the second with its phase term.
std::vector<double> directImdct(const float* x, bool shortBlocks) {
    const float* w = zdsp::ac3Window();
    std::vector<double> y(512);
    for (int n = 0; n < 512; ++n) {
        double s = 0;
        if (!shortBlocks) {
            for (int k = 0; k < 256; ++k) s += x[k] * std::cos(M_PI / 256 * (n + 0.5 + 128) * (k + 0.5));
        } else {
            // In short mode the 512 outputs are two runs of 256: n = 300 is sample m = 44 of the
            // second transform. There second is 1 as an index too, so x[2 * k + second] picks the
            // odd coefficients.
            const int m = n % 256, second = n >= 256;
            for (int k = 0; k < 128; ++k)
                s += x[2 * k + second] *
                     std::cos(2 * M_PI / 1024 * (2 * m + 1) * (2 * k + 1) + (second ? M_PI / 2 : 0) * (2 * k + 1));
        }
        // The table holds 256 values, one half of a symmetric window. The second half of the block
        // reads it backwards, so n = 256 uses w[255] and n = 511 uses w[0].
        y[n] = -s * (n < 256 ? w[n] : w[511 - n]);
    }
    return y;
}

// Two random blocks pass through one overlap buffer. The first shows the transform alone, since
// the buffer starts at zero, and the second shows that the tail of the first is added.
TEST(Ac3Imdct, MatchesTheDirectFormulaWithOverlapAdd) {
    zdsp::Ac3ImdctTables t;
    zdsp::ac3InitImdctTables(t);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (bool shortBlocks : {false, true}) {
        SCOPED_TRACE(shortBlocks ? "short" : "long");
        float a[256], b[256];
        for (float& v : a) v = u(rng);
        for (float& v : b) v = u(rng);
        float overlap[256] = {}, out[256];
        zdsp::ac3ImdctWindowOverlap(t, a, shortBlocks, overlap, out);
        const std::vector<double> da = directImdct(a, shortBlocks), db = directImdct(b, shortBlocks);
        double maxErr = 0;
        for (int n = 0; n < 256; ++n) {
            // The output is twice the windowed sum, while the stored tail is not yet doubled. The
            // factor of 2 is applied once, when the tail is added to the next block.
            maxErr = std::max(maxErr, std::fabs(out[n] - 2 * da[n]));
            maxErr = std::max(maxErr, std::fabs(overlap[n] - da[256 + n]));
        }
        zdsp::ac3ImdctWindowOverlap(t, b, shortBlocks, overlap, out);
        // The second output is the first half of b plus the second half of a, both doubled
        // together.
        for (int n = 0; n < 256; ++n) maxErr = std::max(maxErr, std::fabs(out[n] - 2 * (db[n] + da[256 + n])));
        EXPECT_LT(maxErr, 2e-5);  // values reach about 20
    }
}

// The transform in its plain in-place form: the pre-twiddled coefficients
// stored in bit-reversed order, then radix-4 passes (two radix-2 stages each,
// the first of twiddles 1 and j) over the array in place, a radix-2 pass when
// one stage is left, the post-twiddle and the window. The decoder runs the same
// operations on every value in another order, so its output must match bit
// for bit, whatever the vector width its processor picks.
void inPlaceFft(float* re, float* im, int bits, const zdsp::Ac3ImdctTables& t) {
    const int n = 1 << bits;
    // These two stages have twiddles 1 and j, so they need sums, differences and a swap of real
    // and imaginary parts, but no multiplications.
    for (int i = 0; i < n; i += 4) {
        const float r0 = re[i] + re[i + 1], i0 = im[i] + im[i + 1];
        const float r1 = re[i] - re[i + 1], i1 = im[i] - im[i + 1];
        const float r2 = re[i + 2] + re[i + 3], i2 = im[i + 2] + im[i + 3];
        const float r3 = re[i + 2] - re[i + 3], i3 = im[i + 2] - im[i + 3];
        re[i] = r0 + r2, im[i] = i0 + i2, re[i + 2] = r0 - r2, im[i + 2] = i0 - i2;
        re[i + 1] = r1 - i3, im[i + 1] = i1 + r3, re[i + 3] = r1 + i3, im[i + 3] = i1 - r3;
    }
    int h = 4;
    // Each pass turns transforms of length h into ones of length 4h. For n = 64, h goes 4, 16, 64
    // and nothing is left over. For n = 128 it stops at 64, because 4 * 64 exceeds 128, and the
    // radix-2 loop below does the last doubling.
    for (; 4 * h <= n; h *= 4) {
        for (int g = 0; g < n; g += 4 * h) {
            for (int k = 0; k < h; ++k) {
                float* p[4][2];
                for (int q = 0; q < 4; ++q) p[q][0] = re + g + q * h + k, p[q][1] = im + g + q * h + k;
                // The twiddles of a stage with half length h start at table index h. A radix-4
                // pass merges stages h and 2h, so it reads from both places. Because the input is
                // in bit-reversed order, quarter 1 takes the factor of stage h and quarter 2 that
                // of stage 2h.
                const float u1r = t.fftCos[2 * h + k], u1i = t.fftSin[2 * h + k];
                const float u2r = t.fftCos[h + k], u2i = t.fftSin[h + k];
                const float u3r = t.fftCos3[2 * h + k], u3i = t.fftSin3[2 * h + k];
                const float bwr = *p[1][0] * u2r - *p[1][1] * u2i, bwi = *p[1][0] * u2i + *p[1][1] * u2r;
                const float cwr = *p[2][0] * u1r - *p[2][1] * u1i, cwi = *p[2][0] * u1i + *p[2][1] * u1r;
                const float dwr = *p[3][0] * u3r - *p[3][1] * u3i, dwi = *p[3][0] * u3i + *p[3][1] * u3r;
                // The sums s and t finish the inner radix-2 stage. The outer stage then combines
                // them with p and with q times j, which is why qr and qi change places in the
                // results. Grouping the additions differently would change the rounding and break
                // the bit-for-bit match.
                const float sr = *p[0][0] + bwr, si = *p[0][1] + bwi, tr = *p[0][0] - bwr, ti = *p[0][1] - bwi;
                const float pr = cwr + dwr, pi = cwi + dwi, qr = cwr - dwr, qi = cwi - dwi;
                *p[0][0] = sr + pr, *p[0][1] = si + pi, *p[2][0] = sr - pr, *p[2][1] = si - pi;
                *p[1][0] = tr - qi, *p[1][1] = ti + qr, *p[3][0] = tr + qi, *p[3][1] = ti - qr;
            }
        }
    }
    for (; h < n; h *= 2) {
        for (int g = 0; g < n; g += 2 * h) {
            for (int k = 0; k < h; ++k) {
                float *ar = re + g + k, *ai = im + g + k, *br = ar + h, *bi = ai + h;
                const float wr = t.fftCos[h + k], wi = t.fftSin[h + k];
                // The product is held in tr and ti because the next line overwrites br and bi. The
                // difference has to be stored before ar and ai are changed by the sum.
                const float tr = *br * wr - *bi * wi, ti = *br * wi + *bi * wr;
                *br = *ar - tr, *bi = *ai - ti, *ar += tr, *ai += ti;
            }
        }
    }
}

// overlap is input and output: the last call's tail is added to out, then replaced by the tail of
// this block. The caller passes the same buffer from block to block.
void inPlaceTransform(const zdsp::Ac3ImdctTables& t, const float* x, bool shortBlocks, float* overlap, float* out) {
    float y[2][2][128];  // [sequence][re, im]
    const int count = shortBlocks ? 64 : 128, bits = shortBlocks ? 6 : 7;
    const float* xcos = shortBlocks ? t.xcos2 : t.xcos1;
    const float* xsin = shortBlocks ? t.xsin2 : t.xsin1;
    // A long block is one 128-point FFT. A short block is two 64-point FFTs, the first on the even
    // coefficients and the second on the odd ones, which seq and stride pick out.
    for (int seq = 0; seq < (shortBlocks ? 2 : 1); ++seq) {
        const int stride = shortBlocks ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            int d = 0;
            // d is k with its bits in reverse order: with 7 bits, k = 1 goes to 64 and k = 6 goes
            // to 48. The FFT passes expect their input in this order.
            for (int i = 0; i < bits; ++i) d |= ((k >> i) & 1) << (bits - 1 - i);
            // a walks down from the top while b walks up from the bottom. At k = 0 a long block
            // pairs x[255] with x[0], the first short sequence x[254] with x[0], and the second
            // x[255] with x[1].
            const float a = x[seq + (2 * (count - 1 - k) + 1) * stride], b = x[seq + 2 * k * stride];
            y[seq][0][d] = a * xcos[k] - b * xsin[k];
            y[seq][1][d] = b * xcos[k] + a * xsin[k];
        }
        inPlaceFft(y[seq][0], y[seq][1], bits, t);
        for (int k = 0; k < count; ++k) {
            // Both results need the old real and imaginary parts, so they are copied before either
            // is overwritten.
            const float zr = y[seq][0][k], zi = y[seq][1][k];
            y[seq][0][k] = zr * xcos[k] - zi * xsin[k];
            y[seq][1][k] = zi * xcos[k] + zr * xsin[k];
        }
    }
    // In a long block the output and the new overlap come from the same sequence, so second is 0
    // and off selects its upper half. In a short block the first sequence gives the output and the
    // second gives the overlap.
    const int second = shortBlocks ? 1 : 0, off = shortBlocks ? 0 : 64, last = shortBlocks ? 63 : 127;
    const float *ar = y[0][0], *ai = y[0][1], *br = y[second][0], *bi = y[second][1];
    const float* w = zdsp::ac3Window();
    for (int n = 0; n < 64; ++n) {
        // Each round reads four overlap values for out and then writes the same four positions.
        // The out lines must therefore come first, or the old tail would be lost.
        out[2 * n] = 2.0f * (-ai[off + n] * w[2 * n] + overlap[2 * n]);
        out[2 * n + 1] = 2.0f * (ar[63 - n] * w[2 * n + 1] + overlap[2 * n + 1]);
        out[128 + 2 * n] = 2.0f * (-ar[n] * w[128 + 2 * n] + overlap[128 + 2 * n]);
        out[129 + 2 * n] = 2.0f * (ai[last - n] * w[129 + 2 * n] + overlap[129 + 2 * n]);
        overlap[2 * n] = -br[off + n] * w[255 - 2 * n];
        overlap[2 * n + 1] = bi[63 - n] * w[254 - 2 * n];
        overlap[128 + 2 * n] = bi[n] * w[127 - 2 * n];
        overlap[129 + 2 * n] = -br[last - n] * w[126 - 2 * n];
    }
}

// Both forms run 200 blocks, each with its own overlap buffer, so a difference in one block would
// be carried into later ones. The comparison is by memory, where even 0 and -0 count as different.
TEST(Ac3Imdct, SameBitsAsThePlainInPlaceForm) {
    zdsp::Ac3ImdctTables t;
    zdsp::ac3InitImdctTables(t);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    float overlap[256] = {}, wantOverlap[256] = {}, out[256], want[256], x[256];
    for (int block = 0; block < 200; ++block) {
        // The pattern is long, long, short, so the overlap is handed over from long to long, long
        // to short and short to long.
        const bool shortBlocks = block % 3 == 2;
        // Coefficients over the whole range of exponents, 2^0 to 2^-24.
        for (float& v : x) v = std::ldexp(u(rng), -static_cast<int>(rng() % 25));
        zdsp::ac3ImdctWindowOverlap(t, x, shortBlocks, overlap, out);
        inPlaceTransform(t, x, shortBlocks, wantOverlap, want);
        ASSERT_EQ(0, std::memcmp(out, want, sizeof out)) << "block " << block;
        ASSERT_EQ(0, std::memcmp(overlap, wantOverlap, sizeof overlap)) << "block " << block;
    }
}

// --- Routing ----------------------------------------------------------------

TEST(Ac3Routing, SlotsForEveryModeWithAndWithoutLfe) {
    // source is the coded channel, with 5 for the LFE channel, and slot is the position in the
    // output frame. With three front channels the centre is coded second but leaves in slot 2, so
    // sources 1 and 2 change places.
    struct Dest { int source, slot; float gain; };
    struct Case { int acmod; bool lfe; int out; std::vector<Dest> dests; };
    // A single surround channel goes to two slots at this gain. Its total power stays the same, as
    // 0.7071 squared, taken twice, is 1.
    const float h = 0.7071068f;
    const Case cases[] = {
        {0, false, 2, {{0, 0, 1}, {1, 1, 1}}},
        {1, false, 1, {{0, 0, 1}}},
        {1, true, 6, {{0, 2, 1}, {5, 3, 1}}},  // mono with LFE: the centre in the centre slot
        {2, false, 2, {{0, 0, 1}, {1, 1, 1}}},
        {2, true, 6, {{0, 0, 1}, {1, 1, 1}, {5, 3, 1}}},
        {3, false, 3, {{0, 0, 1}, {1, 2, 1}, {2, 1, 1}}},
        {4, false, 5, {{0, 0, 1}, {1, 1, 1}, {2, 3, h}, {2, 4, h}}},
        {4, true, 6, {{0, 0, 1}, {1, 1, 1}, {2, 4, h}, {2, 5, h}, {5, 3, 1}}},
        {5, true, 6, {{0, 0, 1}, {1, 2, 1}, {2, 1, 1}, {3, 4, h}, {3, 5, h}, {5, 3, 1}}},
        {6, false, 5, {{0, 0, 1}, {1, 1, 1}, {2, 3, 1}, {3, 4, 1}}},
        {7, false, 5, {{0, 0, 1}, {1, 2, 1}, {2, 1, 1}, {3, 3, 1}, {4, 4, 1}}},
        {7, true, 6, {{0, 0, 1}, {1, 2, 1}, {2, 1, 1}, {3, 4, 1}, {4, 5, 1}, {5, 3, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("acmod " + std::to_string(c.acmod) + (c.lfe ? " + LFE" : ""));
        const zdsp::Ac3Routing r = zdsp::ac3ChannelRouting(c.acmod, c.lfe);
        EXPECT_EQ(r.outChannels, c.out);
        // The number of destinations over all sources must equal the number listed, so an extra
        // route that no row names makes the case fail.
        int total = 0;
        for (int s = 0; s < 6; ++s) total += r.count[s];
        EXPECT_EQ(total, static_cast<int>(c.dests.size()));
        std::vector<int> seen(6, 0);
        for (const Dest& d : c.dests) {
            // seen counts how many routes of a source have been checked. A source with two
            // destinations must list them in the order the routing stores them. The assertion
            // guards the index before dest is read.
            const int i = seen[d.source]++;
            ASSERT_LT(i, r.count[d.source]);
            EXPECT_EQ(r.dest[d.source][i].slot, d.slot);
            EXPECT_FLOAT_EQ(r.dest[d.source][i].gain, d.gain);
            EXPECT_LT(d.slot, r.outChannels);
        }
    }
    zdsp::Ac3Routing r;
    r.add(0, 0, 1);
    r.add(0, 1, 1);
    r.add(0, 2, 1);  // a third destination is ignored
    EXPECT_EQ(r.count[0], 2);
}

// --- Crafted frames ---------------------------------------------------------

struct Craft {
    // The defaults describe a stereo frame without mantissa bits, where the only signal is dither
    // scaled by the exponents. A test changes the one field it is about.
    int acmod = 2;
    bool lfe = false;
    bool blksw = false;
    bool dither = true;
    // Starting exponent of each channel. The groups that follow carry no change, so each coded bin
    // keeps it and a value of 6 scales the bin by 2^-6.
    int absexp = 6;
    int csnroffst = 0;  // 0 with fsnroffst 0: no mantissa bits at all
    // Whether block 0 sends its bit-allocation codes, its SNR offsets and its coupling strategy.
    // Clearing one of them gives a frame that the decoder must refuse.
    bool baie0 = true, snr0 = true, cplstre0 = true;
    bool laterBaie = false;  // blocks 1..5 send new bit-allocation codes
    int delta = 0;           // 0 none, 1 a segment of -4 over bands 10..24, 2 a segment beyond band 49
};

void craftBsi(BitWriter& w, const Craft& c) {
    w.put(0x0B77, 16).put(0, 16).put(0, 2).put(8, 6);  // 48 kHz, 64 kb/s: 256 bytes
    w.put(8, 5).put(0, 3).put(c.acmod, 3);
    // Optional fields depend on the coding mode: 3, 5 and 7 have a centre level, 4 to 7 a surround
    // level, and 2 a surround flag. Writing one too many or too few would shift the bits that
    // follow.
    if ((c.acmod & 1) && c.acmod != 1) w.put(0, 2);
    if (c.acmod & 4) w.put(0, 2);
    if (c.acmod == 2) w.put(0, 2);
    w.put(c.lfe, 1);
    // Mode 0 holds two separate mono programmes, so this group appears twice. The three zero bits
    // are flags that leave out its optional fields.
    for (int i = 0; i < (c.acmod == 0 ? 2 : 1); ++i) w.put(31, 5).put(0, 3);
    w.put(0, 2).put(0, 3);
}

// Writes the fields in the order the decoder reads them. Block 0 sends full side information, and
// later blocks mostly send zeros, which mean reuse.
void craftBlock(BitWriter& w, const Craft& c, int block) {
    const int nf = zdsp::ac3ChannelCount(c.acmod);
    const bool first = block == 0;
    for (int ch = 0; ch < nf; ++ch) w.put(c.blksw, 1);
    for (int ch = 0; ch < nf; ++ch) w.put(c.dither, 1);
    w.put(0, 1);                                   // dynrnge
    if (c.acmod == 0) w.put(1, 1).put(0x40, 8);    // dynrng2, skipped
    const bool cplstre = first ? c.cplstre0 : false;
    w.put(cplstre, 1);
    if (cplstre) w.put(0, 1);                      // cplinu 0
    if (c.acmod == 2) {
        w.put(first, 1);
        if (first) w.put(0, 4);
    }
    for (int ch = 0; ch < nf; ++ch) w.put(first ? 1 : 0, 2);  // D15, then reuse
    if (c.lfe) w.put(first, 1);
    if (first) {
        for (int ch = 0; ch < nf; ++ch) w.put(0, 6);             // chbwcod 0: end bin 73
        // One starting exponent and 24 groups of three give 1 + 72 = 73 exponents, matching the
        // end bin. Code 62 is 2 * 25 + 2 * 5 + 2, and each digit 2 stands for a change of 0.
        for (int ch = 0; ch < nf; ++ch) {
            w.put(c.absexp, 4);
            for (int g = 0; g < 24; ++g) w.put(62, 7);           // no change
            w.put(0, 2);
        }
        // The LFE channel has 7 bins: its starting exponent and two groups of three. It has no
        // bandwidth code and no 2-bit field at the end.
        if (c.lfe) w.put(c.absexp, 4).put(62, 7).put(62, 7);
    }
    const bool baie = first ? c.baie0 : c.laterBaie;
    w.put(baie, 1);
    if (baie) w.put(2, 2).put(1, 2).put(1, 2).put(2, 2).put(7, 3);
    const bool snr = first && c.snr0;
    w.put(snr, 1);
    if (snr) {
        w.put(c.csnroffst, 6);
        for (int ch = 0; ch < nf + (c.lfe ? 1 : 0); ++ch) w.put(0, 4).put(2, 3);
    }
    const bool delta = first && c.delta;
    w.put(delta, 1);
    if (delta) {
        for (int ch = 0; ch < nf; ++ch) w.put(1, 2);
        for (int ch = 0; ch < nf; ++ch) {
            // The second form uses two segments, because one 5-bit offset reaches no further than
            // 31. The first covers no bands and moves the start to 31, and the second adds 31
            // more, so its 15 bands begin at 62.
            if (c.delta == 1) w.put(0, 3).put(10, 5).put(15, 4).put(0, 3);
            else w.put(1, 3).put(31, 5).put(0, 4).put(0, 3).put(31, 5).put(15, 4).put(0, 3);
        }
    }
    w.put(0, 1);  // skiple
}

std::vector<uint8_t> craftFrame(const Craft& c) {
    BitWriter w;
    craftBsi(w, c);
    for (int b = 0; b < 6; ++b) craftBlock(w, c, b);
    // 1536 samples at 48 kHz last 32 ms, which at 64 kb/s is 256 bytes. The buffer must be as long
    // as the header says, so the rest is filled with zeros.
    w.padTo(256);
    return w.bytes();
}

// One step of the dither generator. The product wraps modulo 2^32, which is defined behaviour for
// unsigned arithmetic.
uint32_t lcg(uint32_t x) { return x * 1103515245u + 12345u; }

TEST(Ac3CraftedFrame, DitherFollowsTheGeneratorAndRepeatsAfterReset) {
    Craft c;
    const std::vector<uint8_t> f = craftFrame(c);
    zdsp::Ac3BitReader r(f.data(), f.size());
    zdsp::Ac3Header h;
    ASSERT_TRUE(r.readAc3Header(h));
    zdsp::Ac3FrameState s;
    ASSERT_TRUE(zdsp::Ac3Decoder::decodeAudioBlock(r, {2, 2, false, 48000}, 0, s));
    // A fresh frame state has to start from this seed. The expected sequence runs on from channel
    // 0 to channel 1, so the two channels share one generator.
    uint32_t x = 32765;
    for (int ch = 0; ch < 2; ++ch) {
        for (int bin = 0; bin < 256; ++bin) {
            float want = 0;
            // The 73 coded bins draw one number each. Bins above them stay 0 and draw nothing, so
            // after both channels the generator has made 146 steps.
            if (bin < 73) {
                x = lcg(x);
                // Bits 8 to 23 of the generator are taken as a signed 16-bit number, scaled to at
                // most about 0.7071 and then by the exponent.
                want = static_cast<float>(static_cast<int16_t>(x >> 8)) * (0.7071068f / 32768.0f) *
                       std::ldexp(1.0f, -c.absexp);
            }
            ASSERT_FLOAT_EQ(s.coeffs[ch][bin], want) << ch << " " << bin;
        }
    }
    EXPECT_EQ(s.dither, x);

    zdsp::Ac3Decoder d;
    ASSERT_EQ(d.decodeFrame(f.data(), f.size()), 1536);
    // The second frame depends on the overlap and the generator state left by the first, so it is
    // the one kept. After reset the same two calls must give the same samples, which needs both to
    // be restored.
    ASSERT_EQ(d.decodeFrame(f.data(), f.size()), 1536);
    std::vector<float> before(d.pcm, d.pcm + 2 * 1536);
    d.reset();
    ASSERT_EQ(d.decodeFrame(f.data(), f.size()), 1536);
    ASSERT_EQ(d.decodeFrame(f.data(), f.size()), 1536);
    EXPECT_EQ(0, std::memcmp(before.data(), d.pcm, before.size() * sizeof(float)));
    float peak = 0;
    for (float v : before) peak = std::max(peak, std::fabs(v));
    // Without this check the comparison above would also pass on silence.
    EXPECT_GT(peak, 0.0f);
}

TEST(Ac3CraftedFrame, ModesAndPathsNoEncoderHereProduces) {
    struct Case { const char* what; Craft craft; int out; bool silent; };
    Craft dual; dual.acmod = 0;
    Craft monoLfe; monoLfe.acmod = 1; monoLfe.lfe = true;
    // With no mantissa bits and no dither, each coefficient is 0, so this is the one case that
    // must be silent.
    Craft noDither; noDither.dither = false;
    Craft shortBlocks; shortBlocks.blksw = true;
    Craft surround; surround.acmod = 7; surround.lfe = true; surround.blksw = true;
    const Case cases[] = {{"dual mono", dual, 2, false},     {"mono with LFE", monoLfe, 6, false},
                          {"dither off", noDither, 2, true}, {"short blocks", shortBlocks, 2, false},
                          {"3/2 with LFE, short blocks", surround, 6, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<uint8_t> f = craftFrame(k.craft);
        zdsp::Ac3Decoder d;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(d.decodeFrame(f.data(), f.size()), 1536);
        EXPECT_EQ(d.routing.outChannels, k.out);
        float peak = 0;
        for (int i = 0; i < 1536 * k.out; ++i) peak = std::max(peak, std::fabs(d.pcm[i]));
        if (k.silent) EXPECT_EQ(peak, 0.0f);
        else EXPECT_GT(peak, 0.0f);
        for (int ch = 0; ch < zdsp::ac3ChannelCount(k.craft.acmod); ++ch)
            EXPECT_EQ(d.state.blksw[ch], k.craft.blksw);
    }
    // Short blocks change the synthesis of the same coefficients.
    zdsp::Ac3Decoder a, b;
    // The two frames differ in their block switch flags alone, and both decoders start with the
    // same generator state. The coefficients are therefore equal, and a difference in the samples
    // comes from the transform.
    const std::vector<uint8_t> fa = craftFrame(Craft{}), fb = craftFrame(shortBlocks);
    ASSERT_EQ(a.decodeFrame(fa.data(), fa.size()), 1536);
    ASSERT_EQ(b.decodeFrame(fb.data(), fb.size()), 1536);
    EXPECT_NE(0, std::memcmp(a.pcm, b.pcm, 2 * 1536 * sizeof(float)));
    // Dual mono and mono with LFE put their channels where the routing says.
    zdsp::Ac3Decoder m;
    const std::vector<uint8_t> fm = craftFrame(monoLfe);
    ASSERT_EQ(m.decodeFrame(fm.data(), fm.size()), 1536);
    double energy[6] = {};
    // Samples are interleaved in groups of six slots. The mono channel belongs in slot 2 and the
    // four slots without a source must be exactly 0. Slot 3, the LFE channel, is not checked.
    for (int i = 0; i < 1536; ++i)
        for (int s = 0; s < 6; ++s) energy[s] += m.pcm[i * 6 + s] * m.pcm[i * 6 + s];
    EXPECT_GT(energy[2], 0);
    EXPECT_EQ(energy[0], 0);
    EXPECT_EQ(energy[1], 0);
    EXPECT_EQ(energy[4], 0);
    EXPECT_EQ(energy[5], 0);
}

// Each of the three frames leaves out one item in block 0, where there is no earlier block to
// reuse it from. decodeFrame must then return 0 samples.
TEST(Ac3CraftedFrame, BlockZeroMustCarryItsSideInformation) {
    Craft noBaie; noBaie.baie0 = false;
    Craft noSnr; noSnr.snr0 = false;
    Craft noCpl; noCpl.cplstre0 = false;
    for (const Craft& c : {noBaie, noSnr, noCpl}) {
        const std::vector<uint8_t> f = craftFrame(c);
        zdsp::Ac3Decoder d;
        EXPECT_EQ(d.decodeFrame(f.data(), f.size()), 0);
    }
    // Later blocks that send new codes are fine; ones without keep block 0's.
    Craft later; later.laterBaie = true;
    const std::vector<uint8_t> f = craftFrame(later);
    zdsp::Ac3Decoder d;
    EXPECT_EQ(d.decodeFrame(f.data(), f.size()), 1536);
    // 7 is the last code that craftBlock writes in the bit-allocation group, so the state holds
    // the code as it was sent.
    EXPECT_EQ(d.state.floorcod, 7);
}

// Bits used by block 0 with real mantissas: a delta that lowers the mask costs
// bits; a delta segment past band 49 changes nothing.
TEST(Ac3CraftedFrame, DeltaBitAllocationMovesTheMask) {
    auto bitsOfBlock = [](int delta) {
        Craft c;
        // A nonzero offset gives the bins real mantissas, so the reader's position after the block
        // depends on the bit allocation.
        c.csnroffst = 15;
        c.delta = delta;
        BitWriter w;
        craftBsi(w, c);
        craftBlock(w, c, 0);
        // The mantissas are read from this zero padding, which is made far longer than the block
        // can need so the reader does not run out.
        w.padTo(4096);
        zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
        zdsp::Ac3Header h;
        EXPECT_TRUE(r.readAc3Header(h));
        zdsp::Ac3FrameState s;
        EXPECT_TRUE(zdsp::Ac3Decoder::decodeAudioBlock(r, {2, 2, false, 48000}, 0, s));
        return r.position();
    };
    const uint64_t plain = bitsOfBlock(0), lowered = bitsOfBlock(1), beyond = bitsOfBlock(2);
    // Bits that the delta fields themselves take, to be subtracted before comparing. One segment
    // costs 2 * 15 + 4 = 34 bits for two channels and two segments cost 2 * 27 + 4 = 58. The final
    // 4 are the 2-bit code of each channel.
    const uint64_t sideBits1 = 2 * (3 + 5 + 4 + 3) + 4, sideBits2 = 2 * (3 + 2 * (5 + 4 + 3)) + 4;
    EXPECT_GT(lowered - sideBits1, plain);
    EXPECT_EQ(beyond - sideBits2, plain);
}

TEST(Ac3CraftedFrame, CouplingBandsOutsideRangeFail) {
    // Block 0 of a 2/0 frame with coupling from sub-band 15 to 0: no sub-bands.
    BitWriter w;
    Craft c;
    craftBsi(w, c);
    w.put(0, 2).put(3, 2).put(0, 1);                     // blksw, dithflag, dynrnge
    // The number of sub-bands is 3 plus the end code minus the begin code, here 3 + 0 - 15 = -12.
    // The block must be refused before such a count is used.
    w.put(1, 1).put(1, 1).put(3, 2).put(0, 1).put(15, 4).put(0, 4);  // cplinu, both coupled
    w.padTo(256);
    zdsp::Ac3Decoder d;
    EXPECT_EQ(d.decodeFrame(w.bytes().data(), w.bytes().size()), 0);
}

// --- Exponents and mantissa codes -------------------------------------------

TEST(Ac3Exponents, GroupCodesAreReducedAndClamped) {
    // A 7-bit code packs three changes as base-5 digits, each less 2. Code 124 is 4, 4, 4, which
    // means +2 three times, and from 23 the result stops at 24.
    struct Case { int absexp; int code; std::vector<int> want; };
    const Case cases[] = {
        {10, 127, {10, 8, 6, 6}},   // 127 is read as 2: -2, -2, 0
        {1, 0, {1, 0, 0, 0}},       // never below 0
        {23, 124, {23, 24, 24, 24}} // never above 24
    };
    for (const Case& c : cases) {
        BitWriter w;
        w.put(static_cast<uint32_t>(c.code), 7);
        zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
        uint8_t out[8] = {};
        zdsp::ac3DecodeExponents(r, 1, c.absexp, 1, true, out, 0, 8);
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << c.code << " " << i;
    }
    // D45 groups spread each value over four bins; nothing is written past the limit.
    BitWriter w;
    w.put(62 + 1, 7);  // +0, +0, -1... code 63 = (2,2,3): 0, 0, +1
    zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
    uint8_t out[16];
    // The fill value shows which bytes were written, so a write before bin 2 or from bin 12 on
    // would be noticed.
    std::memset(out, 0xEE, sizeof out);
    // Here the starting exponent 5 is not stored itself. The three values cover bins 2 to 5, 6 to
    // 9 and 10 to 13, and the last run is cut at the limit of 12.
    zdsp::ac3DecodeExponents(r, 3, 5, 1, false, out, 2, 12);
    const uint8_t want[16] = {0xEE, 0xEE, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
}

TEST(Ac3Mantissas, OutOfRangeCodesAndGroupsAcrossCalls) {
    const uint8_t exps[8] = {};
    // bap 3 code 7 equals code 6, bap 5 code 15 equals 14.
    for (auto [bap, bits, high] : {std::tuple{3, 3, 7}, std::tuple{5, 4, 15}}) {
        BitWriter w;
        w.put(high, bits).put(high - 1, bits);
        zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
        const uint8_t baps[2] = {static_cast<uint8_t>(bap), static_cast<uint8_t>(bap)};
        zdsp::Ac3MantissaGroups g;
        float out[2];
        zdsp::ac3DecodeMantissas(r, baps, exps, 0, 2, g, nullptr, out);
        EXPECT_EQ(out[0], out[1]);
        // A code c stands for (2c - high + 1) / high. The highest valid code gives 6/7 for bap 3
        // and 14/15 for bap 5.
        EXPECT_FLOAT_EQ(out[1], static_cast<float>(2 * (high - 1) - high + 1) / static_cast<float>(high));
    }
    // A bap 1 group of three runs on into the next channel's call; code 31 is 31 % 27 = 4.
    BitWriter w;
    w.put(31, 5).put(0, 5);
    zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
    const uint8_t baps[4] = {1, 1, 1, 1};
    zdsp::Ac3MantissaGroups g;
    float a[2], b[2];
    zdsp::ac3DecodeMantissas(r, baps, exps, 0, 2, g, nullptr, a);
    // Five bits hold three mantissas. The first call uses two and leaves the third in g, so the
    // next call must get the same g. It takes that one first and then reads a new group, which
    // moves the position to 10.
    EXPECT_EQ(r.position(), 5u);
    zdsp::ac3DecodeMantissas(r, baps, exps, 0, 2, g, nullptr, b);
    EXPECT_EQ(r.position(), 10u);
    // 4 = (0, 1, 1): -2/3, 0, 0; then 0 = -2/3 ...
    EXPECT_FLOAT_EQ(a[0], -2.0f / 3);
    EXPECT_FLOAT_EQ(a[1], 0.0f);
    EXPECT_FLOAT_EQ(b[0], 0.0f);
    EXPECT_FLOAT_EQ(b[1], -2.0f / 3);
    // bap 15 is a 16-bit fraction scaled by its exponent.
    BitWriter w16;
    w16.put(0x8000, 16);
    zdsp::Ac3BitReader r16(w16.bytes().data(), w16.bytes().size());
    const uint8_t b15[1] = {15};
    const uint8_t e3[1] = {3};
    float v;
    zdsp::ac3DecodeMantissas(r16, b15, e3, 0, 1, g, nullptr, &v);
    // 0x8000 as a signed fraction is -1, and exponent 3 divides it by 8.
    EXPECT_FLOAT_EQ(v, -1.0f / 8);
}

// --- Frames from a real file: refusals and state ----------------------------

std::vector<uint8_t> bytesOf(const std::string& path) {
    const std::string s = testutil::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Ac3DecodeFrame, RefusesWhatItCannotDecode) {
    const std::vector<uint8_t> ac3 = bytesOf(testutil::mediaFixture(
        "dec_stereo.ac3", "-f lavfi -i sine=f=440:d=0.5:r=48000 -ac 2 -c:a ac3 -b:a 192k"));
    const std::vector<uint8_t> eac3 = bytesOf(testutil::mediaFixture(
        "dec_stereo.eac3", "-f lavfi -i sine=f=440:d=0.5:r=48000 -ac 2 -c:a eac3 -b:a 192k"));
    zdsp::Ac3Decoder d;
    EXPECT_EQ(d.decodeFrame(nullptr, 768), 0);
    EXPECT_EQ(d.decodeFrame(ac3.data(), 7), 0);
    // At 192 kb/s and 48 kHz a frame is 768 bytes, so one byte less must be refused. The next call
    // has the right bytes but starts one past the sync word.
    EXPECT_EQ(d.decodeFrame(ac3.data(), 767), 0);  // shorter than its frame
    EXPECT_EQ(d.decodeFrame(ac3.data() + 1, 767), 0);
    EXPECT_EQ(d.decodeFrame(eac3.data(), eac3.size()), 0);
    // Parsing the same bytes as E-AC-3 shows that the refusal above is due to the format and not
    // to a broken file.
    zdsp::Ac3BitReader r(eac3.data(), eac3.size());
    zdsp::Eac3Header eh;
    EXPECT_TRUE(r.readEac3Header(eh));
    EXPECT_EQ(eh.bsid, 16);
    EXPECT_EQ(d.decodeFrame(ac3.data(), 768), 1536);

    // Damaged frames never read outside the frame (the sanitizers watch) and
    // mostly fail cleanly; random bytes behind a sync word likewise.
    std::mt19937 rng(3);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> f(ac3.begin() + 768, ac3.begin() + 1536);
        if (i < 150) {
            // Changes start at byte 6, so the sync word and the size code stay intact and the
            // damage reaches the block parser instead of being refused at once.
            for (int k = 0; k < 4; ++k) f[6 + rng() % (f.size() - 6)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        } else {
            for (size_t k = 6; k < f.size(); ++k) f[k] = static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> exact(f.begin(), f.end());
        const int n = d.decodeFrame(exact.data(), exact.size());
        // A frame is decoded completely or not at all. Damage may still give 1536 samples, for
        // example when it hits mantissa bits, so the test asks for some refusals and not for a
        // fixed number.
        EXPECT_TRUE(n == 0 || n == 1536);
        refused += n == 0;
        // Resetting lets each trial start from the same decoder state, whatever the previous one
        // left behind.
        d.reset();
    }
    EXPECT_GT(refused, 0);
}

TEST(Ac3DecodeFrame, OverlapCarriesOnAndResetRepeatsTheOutput) {
    const std::vector<uint8_t> ac3 = bytesOf(testutil::mediaFixture(
        "dec_stereo.ac3", "-f lavfi -i sine=f=440:d=0.5:r=48000 -ac 2 -c:a ac3 -b:a 192k"));
    ASSERT_GE(ac3.size(), 5u * 768);
    zdsp::Ac3Decoder d, fresh;
    std::vector<std::vector<float>> first;
    for (int f = 0; f < 5; ++f) {
        ASSERT_EQ(d.decodeFrame(ac3.data() + f * 768, 768), 1536);
        // The samples are copied because the next decodeFrame call overwrites d.pcm.
        first.emplace_back(d.pcm, d.pcm + 2 * 1536);
    }
    // Frame 1 decoded after frame 0 carries frame 0's overlap.
    ASSERT_EQ(fresh.decodeFrame(ac3.data() + 768, 768), 1536);
    EXPECT_NE(0, std::memcmp(fresh.pcm, first[1].data(), 2 * 1536 * sizeof(float)));
    d.reset();
    for (int f = 0; f < 5; ++f) {
        ASSERT_EQ(d.decodeFrame(ac3.data() + f * 768, 768), 1536);
        EXPECT_EQ(0, std::memcmp(d.pcm, first[f].data(), 2 * 1536 * sizeof(float))) << f;
    }
}

}  // namespace
