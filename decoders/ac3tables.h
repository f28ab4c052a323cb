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
