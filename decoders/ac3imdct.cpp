// A/52's fast inverse transform: pre-twiddle, complex inverse FFT, post-twiddle,
// windowing and overlap-add.
#include <cmath>

#include "decoders/ac3decoder.h"

namespace zdsp {

namespace {

uint8_t reverseBits(unsigned v, int bits) {
    unsigned r = 0;
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
    return static_cast<uint8_t>(r);
}

// In-place inverse complex FFT (positive exponent, no scaling) of n = 2^bits
// points whose input already stands in bit-reversed order. The first two
// radix-2 stages have the trivial twiddles 1 and j and run together.
void inverseFft(float* re, float* im, int bits, const Ac3ImdctTables& t) {
    const int n = 1 << bits;
    for (int i = 0; i < n; i += 4) {
        const float r0 = re[i] + re[i + 1], i0 = im[i] + im[i + 1];
        const float r1 = re[i] - re[i + 1], i1 = im[i] - im[i + 1];
        const float r2 = re[i + 2] + re[i + 3], i2 = im[i + 2] + im[i + 3];
        const float r3 = re[i + 2] - re[i + 3], i3 = im[i + 2] - im[i + 3];
        re[i] = r0 + r2;
        im[i] = i0 + i2;
        re[i + 2] = r0 - r2;
        im[i + 2] = i0 - i2;
        // (r3, i3) x j = (-i3, r3)
        re[i + 1] = r1 - i3;
        im[i + 1] = i1 + r3;
        re[i + 3] = r1 + i3;
        im[i + 3] = i1 - r3;
    }
    // Two radix-2 stages (half sizes h and 2h) at a time: with u the twiddle
    // of stage 2h, stage h's twiddle is u^2 and the odd pair of stage 2h takes
    // j u, so four points need three complex multiplications.
    int h = 4;
    for (; 4 * h <= n; h *= 4) {
        const float* u1r = t.fftCos + 2 * h;
        const float* u1i = t.fftSin + 2 * h;
        const float* u2r = t.fftCos + h;
        const float* u2i = t.fftSin + h;
        const float* u3r = t.fftCos3 + 2 * h;
        const float* u3i = t.fftSin3 + 2 * h;
        for (int g = 0; g < n; g += 4 * h) {
            float* ar = re + g;
            float* ai = im + g;
            float* br = ar + h;
            float* bi = ai + h;
            float* cr = ar + 2 * h;
            float* ci = ai + 2 * h;
            float* dr = ar + 3 * h;
            float* di = ai + 3 * h;
#pragma GCC ivdep
            for (int k = 0; k < h; ++k) {
                const float bwr = br[k] * u2r[k] - bi[k] * u2i[k];
                const float bwi = br[k] * u2i[k] + bi[k] * u2r[k];
                const float cwr = cr[k] * u1r[k] - ci[k] * u1i[k];
                const float cwi = cr[k] * u1i[k] + ci[k] * u1r[k];
                const float dwr = dr[k] * u3r[k] - di[k] * u3i[k];
                const float dwi = dr[k] * u3i[k] + di[k] * u3r[k];
                const float sr = ar[k] + bwr, si = ai[k] + bwi;    // a + b u^2
                const float tr = ar[k] - bwr, ti = ai[k] - bwi;    // a - b u^2
                const float pr = cwr + dwr, pi = cwi + dwi;        // c u + d u^3
                const float qr = cwr - dwr, qi = cwi - dwi;        // c u - d u^3
                ar[k] = sr + pr;
                ai[k] = si + pi;
                cr[k] = sr - pr;
                ci[k] = si - pi;
                br[k] = tr - qi;  // + j q
                bi[k] = ti + qr;
                dr[k] = tr + qi;  // - j q
                di[k] = ti - qr;
            }
        }
    }
    for (; h < n; h *= 2) {
        const float* wr = t.fftCos + h;
        const float* wi = t.fftSin + h;
        for (int g = 0; g < n; g += 2 * h) {
            float* ar = re + g;
            float* ai = im + g;
            float* br = ar + h;
            float* bi = ai + h;
#pragma GCC ivdep
            for (int k = 0; k < h; ++k) {
                const float tr = br[k] * wr[k] - bi[k] * wi[k];
                const float ti = br[k] * wi[k] + bi[k] * wr[k];
                br[k] = ar[k] - tr;
                bi[k] = ai[k] - ti;
                ar[k] += tr;
                ai[k] += ti;
            }
        }
    }
}

// Pre-twiddle of `count` pairs (X[last - 2k], X[2k]) of the coefficients taken
// every `stride` from `offset` (last: X of the highest pair index), stored in
// bit-reversed order for the FFT.
template <int count, int stride, int offset>
void preTwiddle(const float* __restrict x, const float* __restrict xcos, const float* __restrict xsin,
                const uint8_t* __restrict bitrev, float* __restrict re, float* __restrict im) {
    // X[last - 2k] is the odd run read backwards: X[offset + (2(count-1-k)+1) stride].
    // Split into even and odd runs, the products in natural order, then the
    // permutation: each of these loops vectorises.
    float even[count], odd[count], tr[count], ti[count];
    for (int k = 0; k < count; ++k) {
        even[k] = x[offset + 2 * k * stride];
        odd[k] = x[offset + (2 * k + 1) * stride];
    }
#pragma GCC ivdep
    for (int k = 0; k < count; ++k) {
        const float a = odd[count - 1 - k];
        const float b = even[k];
        tr[k] = a * xcos[k] - b * xsin[k];
        ti[k] = b * xcos[k] + a * xsin[k];
    }
    for (int k = 0; k < count; ++k) {
        const int d = bitrev[k];
        re[d] = tr[k];
        im[d] = ti[k];
    }
}

void postTwiddle(int count, const float* xcos, const float* xsin, float* re, float* im) {
#pragma GCC ivdep
    for (int n = 0; n < count; ++n) {
        const float zr = re[n], zi = im[n];
        re[n] = zr * xcos[n] - zi * xsin[n];
        im[n] = zi * xcos[n] + zr * xsin[n];
    }
}

// Long: x[2n] = -yi[64+n] w[2n], x[2n+1] = yr[63-n] w[2n+1],
// x[128+2n] = -yr[n] w[128+2n], x[129+2n] = yi[127-n] w[129+2n],
// x[256+2n] = -yr[64+n] w[255-2n], x[257+2n] = yi[63-n] w[254-2n],
// x[384+2n] = yi[n] w[127-2n], x[385+2n] = -yr[127-n] w[126-2n];
// short blocks read the first sequence for x[0..255] and the second for
// x[256..511], each from index 0 (Off 0, Last 63; a long block's x[2n] and
// x[256+2n] read from N/8 on: Off 64, Last 127). The first half is added to
// the overlap (times 2) and the second half becomes the new overlap.
template <int Off, int Last>
void windowOverlap(const float* __restrict ar, const float* __restrict ai, const float* __restrict br,
                   const float* __restrict bi, const float (&w)[8][64], float* __restrict overlap,
                   float* __restrict out) {
#pragma GCC ivdep
    for (int n = 0; n < 64; ++n) {
        const float x0 = -ai[Off + n] * w[0][n];
        const float x1 = ar[63 - n] * w[1][n];
        const float x2 = -ar[n] * w[2][n];
        const float x3 = ai[Last - n] * w[3][n];
        out[2 * n] = 2.0f * (x0 + overlap[2 * n]);
        out[2 * n + 1] = 2.0f * (x1 + overlap[2 * n + 1]);
        out[128 + 2 * n] = 2.0f * (x2 + overlap[128 + 2 * n]);
        out[129 + 2 * n] = 2.0f * (x3 + overlap[129 + 2 * n]);
        overlap[2 * n] = -br[Off + n] * w[4][n];
        overlap[2 * n + 1] = bi[63 - n] * w[5][n];
        overlap[128 + 2 * n] = bi[n] * w[6][n];
        overlap[129 + 2 * n] = -br[Last - n] * w[7][n];
    }
}

}  // namespace

void ac3InitImdctTables(Ac3ImdctTables& t) {
    t = Ac3ImdctTables{};
    for (int k = 0; k < 128; ++k) {
        const double a = 2.0 * M_PI * (8 * k + 1) / 4096.0;
        t.xcos1[k] = static_cast<float>(-std::cos(a));
        t.xsin1[k] = static_cast<float>(-std::sin(a));
        t.bitrev128[k] = reverseBits(static_cast<unsigned>(k), 7);
    }
    for (int k = 0; k < 64; ++k) {
        const double a = 2.0 * M_PI * (8 * k + 1) / 2048.0;
        t.xcos2[k] = static_cast<float>(-std::cos(a));
        t.xsin2[k] = static_cast<float>(-std::sin(a));
        t.bitrev64[k] = reverseBits(static_cast<unsigned>(k), 6);
    }
    t.fftCos[0] = 1.0f;
    t.fftSin[0] = 0.0f;
    for (int half = 1; half < 128; half *= 2) {
        const double a = 2.0 * M_PI / (2.0 * half);
        const double c = std::cos(a), s = std::sin(a);
        double wr = 1.0, wi = 0.0;
        for (int k = 0; k < half; ++k) {
            t.fftCos[half + k] = static_cast<float>(wr);
            t.fftSin[half + k] = static_cast<float>(wi);
            const double next = wr * c - wi * s;
            wi = wr * s + wi * c;
            wr = next;
        }
    }
    for (int half = 1; half < 64; half *= 2) {
        for (int k = 0; k < half; ++k) {
            const double a = 3.0 * M_PI * k / (2.0 * half);
            t.fftCos3[2 * half + k] = static_cast<float>(std::cos(a));
            t.fftSin3[2 * half + k] = static_cast<float>(std::sin(a));
        }
    }
    const float* w = ac3Window();
    for (int n = 0; n < 64; ++n) {
        t.window[0][n] = w[2 * n];
        t.window[1][n] = w[2 * n + 1];
        t.window[2][n] = w[128 + 2 * n];
        t.window[3][n] = w[129 + 2 * n];
        t.window[4][n] = w[255 - 2 * n];
        t.window[5][n] = w[254 - 2 * n];
        t.window[6][n] = w[127 - 2 * n];
        t.window[7][n] = w[126 - 2 * n];
    }
}

void ac3ImdctWindowOverlap(const Ac3ImdctTables& t, const float coefficients[256], bool shortBlocks,
                           float overlap[256], float out[256]) {
    // The complex sequences of the de-interleaving: (ar, ai) gives the first
    // half of the 512 windowed samples, (br, bi) the second; a long block uses
    // its one 128-point sequence for both.
    float yr[128], yi[128], y2r[64], y2i[64];
    const float *ar, *ai, *br, *bi;
    if (!shortBlocks) {
        preTwiddle<128, 1, 0>(coefficients, t.xcos1, t.xsin1, t.bitrev128, yr, yi);
        inverseFft(yr, yi, 7, t);
        postTwiddle(128, t.xcos1, t.xsin1, yr, yi);
        ar = yr, ai = yi, br = yr, bi = yi;
    } else {
        preTwiddle<64, 2, 0>(coefficients, t.xcos2, t.xsin2, t.bitrev64, yr, yi);
        preTwiddle<64, 2, 1>(coefficients, t.xcos2, t.xsin2, t.bitrev64, y2r, y2i);
        inverseFft(yr, yi, 6, t);
        inverseFft(y2r, y2i, 6, t);
        postTwiddle(64, t.xcos2, t.xsin2, yr, yi);
        postTwiddle(64, t.xcos2, t.xsin2, y2r, y2i);
        ar = yr, ai = yi, br = y2r, bi = y2i;
    }
    if (shortBlocks) windowOverlap<0, 63>(ar, ai, br, bi, t.window, overlap, out);
    else windowOverlap<64, 127>(ar, ai, br, bi, t.window, overlap, out);
}

}  // namespace zdsp
