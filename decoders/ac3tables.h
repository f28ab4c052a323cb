#pragma once
// Constant tables of ATSC A/52 used by the AC-3 audio-block decoder.
#include <cstdint>

namespace zdsp::ac3tables {

extern const uint8_t kBandStart[51];     // first bin of each of the 50 bands, then 253
extern const uint8_t kLogAdd[260];       // log-addition table
extern const int16_t kHearing[3][50];    // hearing threshold by sample-rate row and band
extern const uint8_t kBapTable[64];      // bit-allocation pointers
extern const int16_t kSlowDecay[4];
extern const int16_t kFastDecay[4];
extern const int16_t kSlowGain[4];
extern const int16_t kDbPerBit[4];
extern const int16_t kFloor[8];
extern const int16_t kFastGain[8];

}  // namespace zdsp::ac3tables

// The functions whose loops vectorise get an AVX2 version beside the portable
// one on x86-64, picked once by the processor the program runs on, with every
// function they call folded in. Both versions run the same operations on each
// value (the build never contracts a multiply and an add into one), so their
// results are the same bit for bit.
// (gcc only: clang cannot combine multiversioning with flatten, and its plain
// build is the fuzzing build, where speed does not matter. Not under
// ThreadSanitizer either: the loader runs the clones' chooser before the
// sanitizer's run-time is up, and the instrumented chooser crashes.)
#if !defined(ZDSP_AC3_VECTOR_CLONES) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define ZDSP_AC3_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#endif
#ifndef ZDSP_AC3_VECTOR_CLONES
#define ZDSP_AC3_VECTOR_CLONES
#endif
// Tells gcc that the loop that follows has no dependence between iterations
// through memory; nothing for other compilers.
#if defined(__GNUC__) && !defined(__clang__)
#define ZDSP_NO_LOOP_DEPENDENCE _Pragma("GCC ivdep")
#else
#define ZDSP_NO_LOOP_DEPENDENCE
#endif
