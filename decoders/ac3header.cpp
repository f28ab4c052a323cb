/*
 * Turns the opening bits of an AC-3 or E-AC-3 sync frame into a header record, with a sync-word
 * search and a channel-count lookup beside it. Both readers consume the bits strictly in stream
 * order, so a field nobody keeps must still be skipped at its exact width or all later ones are
 * misread. The fields read first (acmod, strmtyp, block count) decide which optional ones follow.
 * Running out of data is sticky in the reader, and a record counts as valid only once its ok flag
 * is set at the end.
 */
#include "decoders/ac3header.h"

namespace zdsp {

namespace {

// Has no entry for code 3, so both readers turn that value away before indexing.
constexpr int32_t kSampleRates[3] = {48000, 44100, 32000};

// Nominal bit rate in kb/s by frmsizecod / 2.
constexpr int32_t kBitrates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};

// Frame size in 16-bit words by frmsizecod / 2 and fscod (48, 44.1, 32 kHz); at
// 44.1 kHz an odd frmsizecod adds one word.
constexpr int32_t kFrameWords[19][3] = {
    {64, 69, 96},       {80, 87, 120},      {96, 104, 144},     {112, 121, 168},
    {128, 139, 192},    {160, 174, 240},    {192, 208, 288},    {224, 243, 336},
    {256, 278, 384},    {320, 348, 480},    {384, 417, 576},    {448, 487, 672},
    {512, 557, 768},    {640, 696, 960},    {768, 835, 1152},   {896, 975, 1344},
    {1024, 1114, 1536}, {1152, 1253, 1728}, {1280, 1393, 1920}};

// Indexed by the 2-bit numblkscod, so every value read has an entry.
constexpr int32_t kBlocksByCode[4] = {1, 2, 3, 6};

// Skips a field of the given width behind its 1-bit presence flag.
void skipOptional(Ac3BitReader& r, int bits) {
    // Past the end the flag reads as 0, so the field counts as absent.
    if (r.read(1)) r.skip(static_cast<uint64_t>(bits));
}

void skipAddbsi(Ac3BitReader& r) {
    // The 6-bit length is in bytes, less one: 0 skips 8 bits, 63 skips 512.
    if (r.read(1)) r.skip((static_cast<uint64_t>(r.read(6)) + 1) * 8);
}

// E-AC-3 mixing metadata (mixmdate set).
void skipEac3MixingMetadata(Ac3BitReader& r, const Eac3Header& h) {
    const int acmod = h.acmod;
    if (acmod > 2) r.skip(2);                       // dmixmod
    // Odd modes above 2 (3, 5 and 7) are those with a centre beside left and right.
    if ((acmod & 1) && acmod > 2) r.skip(6);        // ltrtcmixlev, lorocmixlev
    if (acmod & 4) r.skip(6);                       // ltrtsurmixlev, lorosurmixlev
    if (h.lfeon) skipOptional(r, 5);                // lfemixlevcod
    // The remaining fields exist only in independent streams (type 0); going on for another type
    // would eat the bits after this block.
    if (h.strmtyp != 0) return;
    skipOptional(r, 6);                             // pgmscl
    if (acmod == 0) skipOptional(r, 6);             // pgmscl2
    skipOptional(r, 6);                             // extpgmscl
    switch (r.read(2)) {                            // mixdef
    case 1: r.skip(5); break;                       // premixcmpsel, drcsrc, premixcmpscl
    case 2: r.skip(12); break;                      // mixdata
    // Length in bytes, less two: 0 skips 16 bits, 31 skips 264.
    case 3: r.skip((static_cast<uint64_t>(r.read(5)) + 2) * 8); break;
    default: break;
    }
    if (acmod < 2) {
        skipOptional(r, 14);                        // panmean, paninfo
        if (acmod == 0) skipOptional(r, 14);        // panmean2, paninfo2
    }
    if (r.read(1)) {                                // frmmixcfginfoe
        // A single-block frame sends its 5 bits without a flag of their own; longer frames send
        // one flag per block.
        if (h.numblkscod == 0) {
            r.skip(5);
        } else {
            for (int blk = 0; blk < h.blocks && !r.overrun(); ++blk) skipOptional(r, 5);
        }
    }
}

// E-AC-3 informational metadata (infomdate set).
void skipEac3InfoMetadata(Ac3BitReader& r, const Eac3Header& h) {
    r.skip(3 + 1 + 1);                              // bsmod, copyrightb, origbs
    if (h.acmod == 2) r.skip(4);                    // dsurmod, dheadphonmod
    if (h.acmod >= 6) r.skip(2);                    // dsurexmod
    skipOptional(r, 8);                             // mixlevel, roomtyp, adconvtyp
    if (h.acmod == 0) skipOptional(r, 8);
    if (h.fscod < 3) r.skip(1);                     // sourcefscod
}

}  // namespace

int ac3ChannelCount(int acmod) {
    static constexpr int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    return acmod >= 0 && acmod < 8 ? kChannels[acmod] : 0;
}

int findAc3Sync(const void* data, size_t size) {
    if (!data) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    // Comparing i + 1 keeps size 0 from wrapping, as size - 1 would.
    for (size_t i = 0; i + 1 < size; ++i) {
        if (p[i] == 0x0B && p[i + 1] == 0x77) return static_cast<int>(i);
    }
    return -1;
}

bool Ac3BitReader::readAc3Header(Ac3Header& out) {
    out = Ac3Header{};
    if (read(16) != 0x0B77 || overrun()) return false;
    skip(16);  // crc1
    const int fscod = static_cast<int>(read(2));
    const int frmsizecod = static_cast<int>(read(6));
    // Must precede the lookups: 19 rows of two codes each make 37 the last valid frmsizecod.
    if (overrun() || fscod > 2 || frmsizecod > 37) return false;
    out.sampleRate = kSampleRates[fscod];
    out.bitrateKbps = kBitrates[frmsizecod / 2];
    out.frameBytes = 2 * kFrameWords[frmsizecod / 2][fscod];
    // For example fscod 1 with frmsizecod 29 uses row 14: 835 words are 1670 bytes, and the odd
    // code makes it 1672.
    if (fscod == 1 && (frmsizecod & 1)) out.frameBytes += 2;

    out.bsid = static_cast<int32_t>(read(5));
    // bsid lies 40 bits into the frame in both layouts, and the ranges the two readers accept do
    // not overlap, so no frame passes both.
    if (overrun() || out.bsid > 8) return false;
    skip(3);  // bsmod
    out.acmod = static_cast<int32_t>(read(3));
    out.fullBandChannels = ac3ChannelCount(out.acmod);
    // Mode 1 is odd too, but is centre alone and carries no mix level.
    if ((out.acmod & 1) && out.acmod != 1) out.cmixlev = static_cast<int32_t>(read(2));
    if (out.acmod & 4) out.surmixlev = static_cast<int32_t>(read(2));
    if (out.acmod == 2) out.dsurmod = static_cast<int32_t>(read(2));
    out.lfeon = read(1) != 0;

    // Mode 0 is two independent mono programmes, each with its own set of these fields.
    const int programmes = out.acmod == 0 ? 2 : 1;
    for (int i = 0; i < programmes; ++i) {
        skip(5);               // dialnorm
        skipOptional(*this, 8);  // compr
        skipOptional(*this, 8);  // langcod
        skipOptional(*this, 7);  // mixlevel, roomtyp
    }
    skip(2);                   // copyrightb, origbs
    skipOptional(*this, 14);   // timecod1
    skipOptional(*this, 14);   // timecod2
    skipAddbsi(*this);
    // One test covers all the reads since the last check. On failure the record keeps what was
    // filled in, so test ok before using it.
    out.ok = !overrun();
    return out.ok;
}

bool Ac3BitReader::readEac3Header(Eac3Header& out) {
    out = Eac3Header{};
    if (read(16) != 0x0B77 || overrun()) return false;
    out.strmtyp = static_cast<int32_t>(read(2));
    if (out.strmtyp == 3) return false;
    out.substreamid = static_cast<int32_t>(read(3));
    out.frameBytes = (static_cast<int32_t>(read(11)) + 1) * 2;
    out.fscod = static_cast<int32_t>(read(2));
    if (out.fscod == 3) {
        const int fscod2 = static_cast<int>(read(2));
        if (fscod2 == 3) return false;
        out.halfRate = true;
        out.sampleRate = kSampleRates[fscod2] / 2;
        // Not transmitted at reduced rates, where a frame has six blocks; setting it keeps the
        // block lookup and the mixing metadata parse right.
        out.numblkscod = 3;
    } else {
        out.sampleRate = kSampleRates[out.fscod];
        out.numblkscod = static_cast<int32_t>(read(2));
    }
    out.blocks = kBlocksByCode[out.numblkscod];
    out.acmod = static_cast<int32_t>(read(3));
    out.lfeon = read(1) != 0;
    out.channels = ac3ChannelCount(out.acmod);
    out.bsid = static_cast<int32_t>(read(5));
    if (overrun() || out.bsid < 11 || out.bsid > 16) return false;

    const int programmes = out.acmod == 0 ? 2 : 1;
    for (int i = 0; i < programmes; ++i) {
        skip(5);                 // dialnorm
        skipOptional(*this, 8);  // compr
    }
    if (out.strmtyp == 1) {
        out.chanmape = read(1) != 0;
        if (out.chanmape) out.chanmap = static_cast<int32_t>(read(16));
    }
    if (read(1)) skipEac3MixingMetadata(*this, out);
    if (read(1)) skipEac3InfoMetadata(*this, out);
    if (out.strmtyp == 0 && out.blocks < 6) skip(1);  // convsync
    if (out.strmtyp == 2) {
        // With six blocks the flag bit is not sent, so the short circuit must keep read(1) from
        // running.
        if (out.blocks == 6 || read(1)) skip(6);      // blkid, frmsizecod
    }
    skipAddbsi(*this);
    out.bitsRead = position();
    out.ok = !overrun() && out.sampleRate != 0 && out.channels > 0;
    return out.ok;
}

}  // namespace zdsp
