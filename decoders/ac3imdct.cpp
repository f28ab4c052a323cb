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
    for (int half = 4; half < n; half *= 2) {
        const float* wr = t.fftCos + half;
        const float* wi = t.fftSin + half;
        for (int g = 0; g < n; g += 2 * half) {
            float* ar = re + g;
            float* ai = im + g;
            float* br = ar + half;
            float* bi = ai + half;
            for (int k = 0; k < half; ++k) {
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
// every `stride` from `offset`, stored in bit-reversed order for the FFT.
void preTwiddle(const float* x, int count, int stride, int offset, const float* xcos, const float* xsin,
                const uint8_t* bitrev, float* re, float* im) {
    const int last = (2 * count - 1) * stride + offset;  // X of the highest pair index
    for (int k = 0; k < count; ++k) {
        const float a = x[last - 2 * k * stride];
        const float b = x[offset + 2 * k * stride];
        const int d = bitrev[k];
        re[d] = a * xcos[k] - b * xsin[k];
        im[d] = b * xcos[k] + a * xsin[k];
    }
}

void postTwiddle(int count, const float* xcos, const float* xsin, float* re, float* im) {
    for (int n = 0; n < count; ++n) {
        const float zr = re[n], zi = im[n];
        re[n] = zr * xcos[n] - zi * xsin[n];
        im[n] = zi * xcos[n] + zr * xsin[n];
    }
}

}  // namespace

void ac3InitImdctTables(Ac3ImdctTables& t) {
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
}

void ac3ImdctWindowOverlap(const Ac3ImdctTables& t, const float coefficients[256], bool shortBlocks,
                           float overlap[256], float out[256]) {
    static const float* const w = ac3Window();
    float x[512];
    if (!shortBlocks) {
        float yr[128], yi[128];
        preTwiddle(coefficients, 128, 1, 0, t.xcos1, t.xsin1, t.bitrev128, yr, yi);
        inverseFft(yr, yi, 7, t);
        postTwiddle(128, t.xcos1, t.xsin1, yr, yi);
        for (int n = 0; n < 64; ++n) {
            x[2 * n] = -yi[64 + n] * w[2 * n];
            x[2 * n + 1] = yr[63 - n] * w[2 * n + 1];
            x[128 + 2 * n] = -yr[n] * w[128 + 2 * n];
            x[128 + 2 * n + 1] = yi[127 - n] * w[128 + 2 * n + 1];
            x[256 + 2 * n] = -yr[64 + n] * w[255 - 2 * n];
            x[256 + 2 * n + 1] = yi[63 - n] * w[254 - 2 * n];
            x[384 + 2 * n] = yi[n] * w[127 - 2 * n];
            x[384 + 2 * n + 1] = -yr[127 - n] * w[126 - 2 * n];
        }
    } else {
        float y1r[64], y1i[64], y2r[64], y2i[64];
        preTwiddle(coefficients, 64, 2, 0, t.xcos2, t.xsin2, t.bitrev64, y1r, y1i);
        preTwiddle(coefficients, 64, 2, 1, t.xcos2, t.xsin2, t.bitrev64, y2r, y2i);
        inverseFft(y1r, y1i, 6, t);
        inverseFft(y2r, y2i, 6, t);
        postTwiddle(64, t.xcos2, t.xsin2, y1r, y1i);
        postTwiddle(64, t.xcos2, t.xsin2, y2r, y2i);
        for (int n = 0; n < 64; ++n) {
            x[2 * n] = -y1i[n] * w[2 * n];
            x[2 * n + 1] = y1r[63 - n] * w[2 * n + 1];
            x[128 + 2 * n] = -y1r[n] * w[128 + 2 * n];
            x[128 + 2 * n + 1] = y1i[63 - n] * w[128 + 2 * n + 1];
            x[256 + 2 * n] = -y2r[n] * w[255 - 2 * n];
            x[256 + 2 * n + 1] = y2i[63 - n] * w[254 - 2 * n];
            x[384 + 2 * n] = y2i[n] * w[127 - 2 * n];
            x[384 + 2 * n + 1] = -y2r[63 - n] * w[126 - 2 * n];
        }
    }
    for (int n = 0; n < 256; ++n) {
        out[n] = 2.0f * (x[n] + overlap[n]);
        overlap[n] = x[256 + n];
    }
}

}  // namespace zdsp
