#pragma once
// The program's own AC-3 (ATSC A/52) decoder: one sync frame in, 1536 frames of
// interleaved float PCM out, routed into the output order L, R, C, LFE, Ls, Rs.
#include <cstddef>
#include <cstdint>

#include "decoders/ac3header.h"

namespace zdsp {

constexpr int kAc3MaxChannels = 5;  // full-bandwidth channels
constexpr int kAc3Bins = 256;
constexpr int kAc3LfeBins = 7;

// The A/52 state that one audio block reads and the next may reuse. Building
// one gives the reset template.
struct Ac3FrameState {
    // Coupling.
    bool cplinu = false;
    bool chincpl[kAc3MaxChannels] = {};
    int cplbegf = 0, cplendf = 0;
    int ncplsubnd = 0, ncplbnd = 0;
    uint8_t cplbndstrc[18] = {};
    int cplstrtmant = 0, cplendmant = 0;
    bool phsflginu = false;
    float cplco[kAc3MaxChannels][18] = {};
    uint8_t phsflg[18] = {};
    // Rematrixing.
    uint8_t rematflg[4] = {};
    int nrematbnd = 0;
    // Exponents and bandwidth.
    uint8_t exps[kAc3MaxChannels][kAc3Bins] = {};
    uint8_t cplexps[kAc3Bins] = {};
    uint8_t lfeexps[kAc3LfeBins] = {};
    int chbwcod[kAc3MaxChannels] = {-1, -1, -1, -1, -1};
    int endmant[kAc3MaxChannels] = {};
    int endmantDecoupled[kAc3MaxChannels] = {};
    int chexpstr[kAc3MaxChannels] = {};
    int cplexpstr = 0, lfeexpstr = 0;
    // Bit allocation.
    int sdcycod = 2, fdcycod = 1, sgaincod = 1, dbpbcod = 2, floorcod = 7;
    int csnroffst = 0;
    int fsnroffst[kAc3MaxChannels] = {}, fgaincod[kAc3MaxChannels] = {};
    int cplfsnroffst = 0, cplfgaincod = 0, lfefsnroffst = 0, lfefgaincod = 0;
    int cplfleak = 0, cplsleak = 0;
    int deltbae[kAc3MaxChannels] = {2, 2, 2, 2, 2};
    int cpldeltbae = 2;
    int8_t deltba[kAc3MaxChannels][50] = {};  // per-band delta in steps of 128
    int8_t cpldeltba[50] = {};
    // Per block.
    bool blksw[kAc3MaxChannels] = {};
    bool dithflag[kAc3MaxChannels] = {};
    int dynrng = 0;
    // Bit-allocation pointers of the last block, kept while nothing they
    // depend on (exponents, end bins, allocation parameters) has changed.
    uint8_t bap[kAc3MaxChannels][kAc3Bins] = {};
    uint8_t cplbap[kAc3Bins] = {};
    uint8_t lfebap[kAc3LfeBins] = {};
    bool bapValid[kAc3MaxChannels] = {};
    bool cplBapValid = false, lfeBapValid = false;
    // Output of the block: transform coefficients.
    float coeffs[kAc3MaxChannels][kAc3Bins] = {};
    float lfeCoeffs[kAc3Bins] = {};
    uint32_t dither = 32765;
};

// The decoder's own transform tables.
struct Ac3ImdctTables {
    float xcos1[128], xsin1[128];  // 512-point transform
    float xcos2[64], xsin2[64];    // 256-point transforms
    // FFT twiddles e^(+j pi k / h) for the stage of half-size h at [h + k],
    // k < h, advanced by recurrence from cos and sin of 2 pi / (2h).
    float fftCos[128], fftSin[128];
    // e^(+j 3 pi k / (2h)) at [2h + k], k < h: the third twiddle of the fused
    // radix-4 pass over stages h and 2h.
    float fftCos3[128], fftSin3[128];
    // The window split by the output pairs of the window/overlap loop, so that
    // it reads each as one forward run: [0] w[2n], [1] w[2n+1], [2] w[128+2n],
    // [3] w[129+2n], [4] w[255-2n], [5] w[254-2n], [6] w[127-2n], [7] w[126-2n].
    float window[8][64];
};

void ac3InitImdctTables(Ac3ImdctTables& tables);

// Inverse transform of 256 coefficients, windowing and overlap-add: out[n] =
// 2 x (first windowed half[n] + overlap[n]); overlap becomes the second half.
// shortBlocks selects the two 256-point transforms.
void ac3ImdctWindowOverlap(const Ac3ImdctTables& tables, const float coefficients[256], bool shortBlocks,
                           float overlap[256], float out[256]);

// Process-wide fixed tables, built once on first use (thread-safe).
const uint8_t* ac3MaskTable();          // band of each of the 256 bins
const float* ac3PowersOfTwo();          // 2^0 .. 2^-24
const float* ac3QuantizerLevels(int n); // n = 3, 5, 7, 11 or 15 levels; nullptr otherwise
const float* ac3Window();               // the 256-value window

// Exponent decoding (A/52 D15/D25/D45): `absexp` then `ngrps` 7-bit group codes
// read from the reader; the exponents go to out[first..], at most `limit`
// entries of out in all. When `absolute` is set out[first] holds the absolute
// exponent itself (full-bandwidth channels and the LFE).
void ac3DecodeExponents(Ac3BitReader& reader, int expstr, int absexp, int ngrps, bool absolute,
                        uint8_t* out, int first, int limit);

// The parametric bit allocation of one channel over bins [start, end).
struct Ac3BitAllocParams {
    int sdcycod, fdcycod, sgaincod, dbpbcod, floorcod;
    int snroffset;   // ((csnroffst - 15) x 16 + fsnroffst) x 4
    int fgaincod;
    int fastleak, slowleak;  // start values (coupling channel), 0 otherwise
    int hthRow;              // 0 48 kHz, 1 44.1 kHz, 2 32 kHz
    const int8_t* delta;     // per-band delta steps, or nullptr
};
void ac3BitAllocation(const uint8_t* exps, int start, int end, const Ac3BitAllocParams& p, uint8_t* bap);

// Grouped-mantissa buffers that run across channels within one block.
struct Ac3MantissaGroups {
    float b1[3], b2[3], b4[2];
    int n1 = 0, n2 = 0, n4 = 0;
};

// Reads the mantissas of bins [start, end) by their bap, scales each by its
// exponent (0..24) and stores them in out. Bap 0 bins take a dither value when
// `dither` is given, else 0.
void ac3DecodeMantissas(Ac3BitReader& reader, const uint8_t* bap, const uint8_t* exps, int start, int end,
                        Ac3MantissaGroups& groups, uint32_t* dither, float* out);

struct Ac3Routing {
    struct Destination {
        int32_t slot = 0;
        float gain = 0.0f;
    };
    int32_t outChannels = 0;
    Destination dest[6][2] = {};
    int32_t count[6] = {};

    void add(int source, int slot, float gain);
};

// Output slots: L 0, R 1, C 2, LFE 3, Ls 4, Rs 5 (with 5 output channels, Ls
// and Rs move down to 3 and 4).
Ac3Routing ac3ChannelRouting(int acmod, bool lfeon);

class Ac3Decoder {
public:
    Ac3Decoder();

    // Always true: the decoder is the program's own.
    static bool available() { return true; }

    void reset();
    // One sync frame starting at data[0]; 1536 on success, 0 on any failure.
    int decodeFrame(const uint8_t* data, size_t size);

    struct StreamParams {
        int fullBandChannels;
        int acmod;
        bool lfeon;
        int sampleRate;
    };
    static bool decodeAudioBlock(Ac3BitReader& reader, const StreamParams& params, int blockIndex,
                                 Ac3FrameState& state);

    Ac3Header header;
    Ac3FrameState state;
    Ac3ImdctTables imdctTables;
    bool configured = false;
    Ac3Routing routing;
    // The routing turned around: the sources of each output slot, in source
    // order, so every output sample is written once.
    struct SlotMix {
        int32_t count = 0;
        int32_t source[6] = {};
        float gain[6] = {};
    };
    SlotMix slotMix[6];
    bool plainSlots = false;  // each slot at most one source, at gain 1
    float overlap[6][256];
    float blockSamples[6][256];  // one block's output of each source
    float pcm[6 * 1536];
};

}  // namespace zdsp
