// A/52's fast inverse transform: pre-twiddle, complex inverse FFT, post-twiddle,
// windowing and overlap-add.
#include <cmath>

#include "decoders/ac3decoder.h"
#include "decoders/ac3tables.h"

namespace zdsp {

namespace {

// The inverse complex FFT (positive exponent, no scaling) of n = 2^bits
// points, n 64 or 128, as radix-4 passes of decimation in time over the
// bit-reversed input. The input comes in natural order, and the first two
// passes read it so: each works on residue classes (the pass over sub-transforms
// of size h combines, for residue r below M = n / (4h), the classes r, r + 2M,
// r + M and r + 3M, the bit-reversed neighbours) and stores class-major, so its
// loops run over r with the twiddle fixed. A transposition then puts the
// 16-point sub-transforms in place for the passes over h = 16 and on.

// The pre-twiddle and the first pass: each of the `count` = 4M points is the
// pre-twiddle of the pair (X[last - 2k], X[2k]) of the coefficients taken
// every `stride` from `offset` (last: X of the highest pair index), and the
// pass runs two radix-2 stages of twiddles 1 and j over them; output j of
// residue r at out[j M + r].
template <int count, int stride, int offset>
void preTwiddleAndFirstPass(const float* __restrict x, const float* __restrict xcos, const float* __restrict xsin,
                            float* __restrict outR, float* __restrict outI) {
    constexpr int M = count / 4;
    // X[last - 2k] is the odd run read backwards: X[offset + (2(count-1-k)+1) stride].
    // Split into even and odd runs first: both loops vectorise.
    float even[count], odd[count];
    for (int k = 0; k < count; ++k) {
        even[k] = x[offset + 2 * k * stride];
        odd[k] = x[offset + (2 * k + 1) * stride];
    }
    auto point = [&](int k, float& re, float& im) {
        const float a = odd[count - 1 - k];
        const float b = even[k];
        re = a * xcos[k] - b * xsin[k];
        im = b * xcos[k] + a * xsin[k];
    };
ZDSP_NO_LOOP_DEPENDENCE
    for (int r = 0; r < M; ++r) {
        float xr[4], xi[4];
        for (int j = 0; j < 4; ++j) point(r + j * M, xr[j], xi[j]);
        const float r0 = xr[0] + xr[2], i0 = xi[0] + xi[2];
        const float r1 = xr[0] - xr[2], i1 = xi[0] - xi[2];
        const float r2 = xr[1] + xr[3], i2 = xi[1] + xi[3];
        const float r3 = xr[1] - xr[3], i3 = xi[1] - xi[3];
        outR[r] = r0 + r2;
        outI[r] = i0 + i2;
        outR[2 * M + r] = r0 - r2;
        outI[2 * M + r] = i0 - i2;
        // (r3, i3) x j = (-i3, r3)
        outR[M + r] = r1 - i3;
        outI[M + r] = i1 + r3;
        outR[3 * M + r] = r1 + i3;
        outI[3 * M + r] = i1 - r3;
    }
}

// One fused radix-4 butterfly: stage h's twiddle is u^2, the odd pair of
// stage 2h takes j u, so four points need three complex multiplications by
// u (u1), u^2 (u2) and u^3 (u3). The same operations wherever the points lie.
struct Radix4Twiddles {
    float u1r, u1i, u2r, u2i, u3r, u3i;
};
struct Radix4Points {
    float ar, ai, br, bi, cr, ci, dr, di;
};
inline Radix4Points radix4(const Radix4Points& x, const Radix4Twiddles& w) {
    const float bwr = x.br * w.u2r - x.bi * w.u2i;
    const float bwi = x.br * w.u2i + x.bi * w.u2r;
    const float cwr = x.cr * w.u1r - x.ci * w.u1i;
    const float cwi = x.cr * w.u1i + x.ci * w.u1r;
    const float dwr = x.dr * w.u3r - x.di * w.u3i;
    const float dwi = x.dr * w.u3i + x.di * w.u3r;
    const float sr = x.ar + bwr, si = x.ai + bwi;  // a + b u^2
    const float tr = x.ar - bwr, ti = x.ai - bwi;  // a - b u^2
    const float pr = cwr + dwr, pi = cwi + dwi;    // c u + d u^3
    const float qr = cwr - dwr, qi = cwi - dwi;    // c u - d u^3
    // a, c: s +- p; b: t + j q; d: t - j q.
    return {sr + pr, si + pi, tr - qi, ti + qr, sr - pr, si - pi, tr + qi, ti - qr};
}

inline Radix4Twiddles twiddlesOf(const Ac3ImdctTables& t, int h, int k) {
    return {t.fftCos[2 * h + k], t.fftSin[2 * h + k], t.fftCos[h + k], t.fftSin[h + k], t.fftCos3[2 * h + k],
            t.fftSin3[2 * h + k]};
}

// The second pass (h = 4) over the first pass's class-major output (4 x 4M2
// values): point k of the four 4-point transforms of residue r; output point
// k' = 4j + k of the 16-point transform of residue r at out[k' M2 + r].
template <int M2>
void secondPass(const float* __restrict xr, const float* __restrict xi, const Ac3ImdctTables& t,
                float* __restrict outR, float* __restrict outI) {
    constexpr int M1 = 4 * M2;
    for (int k = 0; k < 4; ++k) {
        const Radix4Twiddles w = twiddlesOf(t, 4, k);
        const float* ar = xr + k * M1;
        const float* ai = xi + k * M1;
        float* oR = outR + k * M2;
        float* oI = outI + k * M2;
ZDSP_NO_LOOP_DEPENDENCE
        for (int r = 0; r < M2; ++r) {
            const Radix4Points y = radix4({ar[r], ai[r], ar[r + 2 * M2], ai[r + 2 * M2], ar[r + M2], ai[r + M2],
                                           ar[r + 3 * M2], ai[r + 3 * M2]},
                                          w);
            oR[r] = y.ar;
            oI[r] = y.ai;
            oR[4 * M2 + r] = y.br;
            oI[4 * M2 + r] = y.bi;
            oR[8 * M2 + r] = y.cr;
            oI[8 * M2 + r] = y.ci;
            oR[12 * M2 + r] = y.dr;
            oI[12 * M2 + r] = y.di;
        }
    }
}

constexpr int reverseLow(int v, int bits) {
    int r = 0;
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

// The 16-point transforms from class-major order (point k' of residue r at
// k' M2 + r) to their bit-reversed places: residue r at 16 rev(r).
template <int M2>
void toPlace(const float* __restrict xr, const float* __restrict xi, float* __restrict re, float* __restrict im) {
    constexpr int bits = M2 == 8 ? 3 : 2;
    for (int r = 0; r < M2; ++r) {
        const int at = 16 * reverseLow(r, bits);
        for (int k = 0; k < 16; ++k) {
            re[at + k] = xr[k * M2 + r];
            im[at + k] = xi[k * M2 + r];
        }
    }
}

// The passes over h = 16 (and on) in place, for transforms of size 4h and up.
template <int Bits>
void laterPasses(float* re, float* im, const Ac3ImdctTables& t) {
    constexpr int n = 1 << Bits;
    constexpr int h = 16;
    static_assert(4 * h <= n);
    for (int g = 0; g < n; g += 4 * h) {
        float* ar = re + g;
        float* ai = im + g;
ZDSP_NO_LOOP_DEPENDENCE
        for (int k = 0; k < h; ++k) {
            const Radix4Points y = radix4({ar[k], ai[k], ar[h + k], ai[h + k], ar[2 * h + k], ai[2 * h + k],
                                           ar[3 * h + k], ai[3 * h + k]},
                                          twiddlesOf(t, h, k));
            ar[k] = y.ar;
            ai[k] = y.ai;
            ar[h + k] = y.br;
            ai[h + k] = y.bi;
            ar[2 * h + k] = y.cr;
            ai[2 * h + k] = y.ci;
            ar[3 * h + k] = y.dr;
            ai[3 * h + k] = y.di;
        }
    }
}

// The pre-twiddle and the transform of its 2^Bits points up to the passes
// over h = 16; re and im receive the result of those passes.
template <int Bits, int stride, int offset>
void fftToSixteen(const float* x, const float* xcos, const float* xsin, const Ac3ImdctTables& t, float* re,
                  float* im) {
    constexpr int n = 1 << Bits;
    float s1r[n], s1i[n], s2r[n], s2i[n];
    preTwiddleAndFirstPass<n, stride, offset>(x, xcos, xsin, s1r, s1i);
    secondPass<n / 16>(s1r, s1i, t, s2r, s2i);
    toPlace<n / 16>(s2r, s2i, re, im);
    laterPasses<Bits>(re, im, t);
}

void postTwiddle(int count, const float* xcos, const float* xsin, float* re, float* im) {
ZDSP_NO_LOOP_DEPENDENCE
    for (int n = 0; n < count; ++n) {
        const float zr = re[n], zi = im[n];
        re[n] = zr * xcos[n] - zi * xsin[n];
        im[n] = zi * xcos[n] + zr * xsin[n];
    }
}

// The long transform's last pass (radix 2, h = 64) and the post-twiddle of
// both its outputs in one loop.
void lastPassAndPostTwiddle(const Ac3ImdctTables& t, float* __restrict re, float* __restrict im) {
    constexpr int h = 64;
    const float* wr = t.fftCos + h;
    const float* wi = t.fftSin + h;
ZDSP_NO_LOOP_DEPENDENCE
    for (int k = 0; k < h; ++k) {
        const float tr = re[h + k] * wr[k] - im[h + k] * wi[k];
        const float ti = re[h + k] * wi[k] + im[h + k] * wr[k];
        const float br = re[k] - tr, bi = im[k] - ti;
        const float ar = re[k] + tr, ai = im[k] + ti;
        re[k] = ar * t.xcos1[k] - ai * t.xsin1[k];
        im[k] = ai * t.xcos1[k] + ar * t.xsin1[k];
        re[h + k] = br * t.xcos1[h + k] - bi * t.xsin1[h + k];
        im[h + k] = bi * t.xcos1[h + k] + br * t.xsin1[h + k];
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
ZDSP_NO_LOOP_DEPENDENCE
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
    }
    for (int k = 0; k < 64; ++k) {
        const double a = 2.0 * M_PI * (8 * k + 1) / 2048.0;
        t.xcos2[k] = static_cast<float>(-std::cos(a));
        t.xsin2[k] = static_cast<float>(-std::sin(a));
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

ZDSP_AC3_VECTOR_CLONES void ac3ImdctWindowOverlap(const Ac3ImdctTables& t, const float coefficients[256], bool shortBlocks,
                           float overlap[256], float out[256]) {
    // The complex sequences of the de-interleaving: (ar, ai) gives the first
    // half of the 512 windowed samples, (br, bi) the second; a long block uses
    // its one 128-point sequence for both.
    float yr[128], yi[128], y2r[64], y2i[64];
    const float *ar, *ai, *br, *bi;
    if (!shortBlocks) {
        fftToSixteen<7, 1, 0>(coefficients, t.xcos1, t.xsin1, t, yr, yi);
        lastPassAndPostTwiddle(t, yr, yi);
        ar = yr, ai = yi, br = yr, bi = yi;
    } else {
        fftToSixteen<6, 2, 0>(coefficients, t.xcos2, t.xsin2, t, yr, yi);
        fftToSixteen<6, 2, 1>(coefficients, t.xcos2, t.xsin2, t, y2r, y2i);
        postTwiddle(64, t.xcos2, t.xsin2, yr, yi);
        postTwiddle(64, t.xcos2, t.xsin2, y2r, y2i);
        ar = yr, ai = yi, br = y2r, bi = y2i;
    }
    if (shortBlocks) windowOverlap<0, 63>(ar, ai, br, bi, t.window, overlap, out);
    else windowOverlap<64, 127>(ar, ai, br, bi, t.window, overlap, out);
}

}  // namespace zdsp
