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

// cos and sin of 2 pi / size for the FFT stages of size 2, 4, ..., 128.
struct StageTurns {
    double c[8], s[8];
};

const StageTurns& stageTurns() {
    static const StageTurns t = [] {
        StageTurns v{};
        for (int i = 1; i < 8; ++i) {
            const double a = 2.0 * M_PI / static_cast<double>(1 << i);
            v.c[i] = std::cos(a);
            v.s[i] = std::sin(a);
        }
        return v;
    }();
    return t;
}

// In-place inverse complex FFT (positive exponent, no scaling) of n = 2^bits
// points whose input already stands in bit-reversed order.
void inverseFft(float* re, float* im, int bits) {
    const StageTurns& turns = stageTurns();
    const int n = 1 << bits;
    for (int stage = 1; stage <= bits; ++stage) {
        const int size = 1 << stage, half = size >> 1;
        const double cr = turns.c[stage], ci = turns.s[stage];
        double wr = 1.0, wi = 0.0;
        for (int k = 0; k < half; ++k) {
            const float fr = static_cast<float>(wr), fi = static_cast<float>(wi);
            for (int i = k; i < n; i += size) {
                const int j = i + half;
                const float tr = re[j] * fr - im[j] * fi;
                const float ti = re[j] * fi + im[j] * fr;
                re[j] = re[i] - tr;
                im[j] = im[i] - ti;
                re[i] += tr;
                im[i] += ti;
            }
            const double t = wr * cr - wi * ci;
            wi = wr * ci + wi * cr;
            wr = t;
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
}

void ac3ImdctWindowOverlap(const Ac3ImdctTables& t, const float coefficients[256], bool shortBlocks,
                           float overlap[256], float out[256]) {
    static const float* const w = ac3Window();
    float x[512];
    if (!shortBlocks) {
        float yr[128], yi[128];
        preTwiddle(coefficients, 128, 1, 0, t.xcos1, t.xsin1, t.bitrev128, yr, yi);
        inverseFft(yr, yi, 7);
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
        inverseFft(y1r, y1i, 6);
        inverseFft(y2r, y2i, 6);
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
