/*
 * Identifies compressed audio from its frame header bytes and works out how long each frame is.
 * The scan in probeElementaryAudio moves through the buffer one byte at a time and hands each
 * position to candidateAt, which tries AC-3/E-AC-3, MPEG audio, ADTS and DTS in that order. The
 * length a parser reports then tells continuesAs where the next header should be, so chance
 * matches in payload can be rejected. LOAS lengths and the ADTS to AudioSpecificConfig conversion
 * stand apart from that scan. No state is kept between calls; results travel through output
 * parameters.
 */
#include "decoders/esprobe.h"

#include "decoders/aacconfig.h"
#include "decoders/ac3decoder.h"
#include "decoders/ac3header.h"
#include "decoders/mfdecoder.h"
#include "decoders/unavailable.h"

#include <algorithm>
#include <cstring>

namespace audio {

namespace {

// MPEG-audio header fields (byte 1: version bits 4-3, layer bits 2-1).
int mpegVersionBits(const uint8_t* h) { return (h[1] >> 3) & 3; }  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
int mpegLayerBits(const uint8_t* h) { return (h[1] >> 1) & 3; }    // 3 Layer I, 2 Layer II, 1 Layer III

// The table holds MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so index 0 gives
// 44100, 22050 or 11025. The reserved version 1 would land in the quarter branch, so callers must
// reject it first.
int mpegSampleRate(const uint8_t* h) {
    static constexpr int kBase[3] = {44100, 48000, 32000};
    const int index = (h[2] >> 2) & 3;
    if (index == 3) return 0;
    const int version = mpegVersionBits(h);
    return version == 3 ? kBase[index] : version == 2 ? kBase[index] / 2 : kBase[index] / 4;
}

int mpegBitrateKbps(const uint8_t* h) {
    // ISO/IEC 11172-3 and 13818-3, by layer (I, II, III) and bit-rate index 1..14.
    static constexpr int kMpeg1[3][14] = {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    };
    static constexpr int kMpeg2[3][14] = {
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    const int index = h[2] >> 4;
    // Index 0 is free format and 15 is invalid. Neither has a table entry, and index - 1 would
    // leave the table for both.
    if (index < 1 || index > 14) return 0;
    // Layer bits of 0 would give row 3, past the end of both tables, so the caller has to rule
    // them out beforehand.
    const int layer = 3 - mpegLayerBits(h);  // 0 Layer I, 1 Layer II, 2 Layer III
    return mpegVersionBits(h) == 3 ? kMpeg1[layer][index - 1] : kMpeg2[layer][index - 1];
}

void describe(EsStreamInfo& info, const char* codec, int32_t channels, int32_t sampleRate, bool decodable) {
    info.codec = codec;
    info.channels = channels;
    info.sampleRate = sampleRate;
    info.decodable = decodable;
}

// The mask ignores the MPEG version bit and the CRC bit but requires both layer bits to be 0, so
// FF F1 and FF F9 both match. isMpegAudioHeader refuses layer bits of 0, so no header can pass
// both tests.
bool isAdtsSync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

constexpr uint8_t kDtsSyncBe16[4] = {0x7F, 0xFE, 0x80, 0x01};

}  // namespace

bool isMpegAudioHeader(const uint8_t* h) {
    // The h[2] < 0xF0 test refuses bit-rate index 15 but lets index 0 through, so a free-format
    // header passes here although mpegAudioFrameLength returns 0 for it.
    return h[0] == 0xFF && h[1] >= 0xE0 && mpegLayerBits(h) != 0 && mpegVersionBits(h) != 1 && h[2] < 0xF0 &&
           ((h[2] >> 2) & 3) != 3;
}

int mpegAudioFrameLength(const uint8_t* h) {
    if (h[0] != 0xFF || h[1] < 0xE0 || mpegVersionBits(h) == 1 || mpegLayerBits(h) == 0) return 0;
    const int rate = mpegSampleRate(h);
    const int kbps = mpegBitrateKbps(h);
    if (rate == 0 || kbps == 0) return 0;
    const int padding = (h[2] >> 1) & 1;
    const int layer = mpegLayerBits(h);
    if (layer == 3) return (12000 * kbps / rate + padding) * 4;
    // A frame of 1152 samples takes 144 * bit rate / sample rate bytes: 128 kbps at 44100 Hz gives
    // 417, or 418 with padding. Layer III below MPEG-1 carries 576 samples, hence the 72 in the
    // last return.
    if (layer == 2 || mpegVersionBits(h) == 3) return 144 * 1000 * kbps / rate + padding;
    return 72 * 1000 * kbps / rate + padding;
}

bool parseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader& out) {
    // Seven bytes are enough even when the header is 9 long, because the two CRC bytes are not
    // read.
    if (!data || size < 7 || !isAdtsSync(data)) return false;
    AdtsHeader h;
    h.headerLength = (data[1] & 0x01) ? 7 : 9;
    h.profile = data[2] >> 6;
    h.rateIndex = (data[2] >> 2) & 0x0F;
    h.channelConfig = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    // The 13-bit length is spread over three bytes as 2, 8 and 3 bits. With low bits 0 in data[3],
    // then 0x2E and 0x60, it is 368 + 3 = 371.
    h.frameLength = ((data[3] & 0x03) << 11) | (data[4] << 3) | (data[5] >> 5);
    // A frame must hold at least one byte beyond its header, which also keeps a zero length from
    // being accepted.
    if (h.rateIndex > 12 || h.headerLength >= h.frameLength) return false;
    h.sampleRate = mpeg4SampleRate(h.rateIndex);
    h.channels = h.channelConfig == 7 ? 8 : h.channelConfig;
    out = h;
    return true;
}

std::vector<uint8_t> ascFromAdts(const AdtsHeader& header) {
    std::vector<uint8_t> asc;
    uint32_t accumulator = 0;
    unsigned pending = 0;
    AscBitWriter bits{asc, accumulator, pending};
    // ADTS stores the object type less one, so it is raised again here. The fields total 16 bits
    // and end on a byte boundary: profile 1, rate index 3 and channel configuration 2 give 0x11
    // 0x90.
    bits.write(static_cast<unsigned>(header.profile + 1), 5);
    bits.write(static_cast<unsigned>(header.rateIndex), 4);
    bits.write(static_cast<unsigned>(header.channelConfig), 4);
    bits.write(0, 3);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    return asc;
}

bool loasFrameLength(const uint8_t* data, size_t size, uint32_t& length) {
    // The 11-bit sync word fills the first byte and the top three bits of the second, leaving the
    // low five bits as the high part of the length.
    if (!data || size < 3 || data[0] != 0x56 || data[1] < 0xE0) return false;
    const uint32_t muxLength = (static_cast<uint32_t>(data[1] & 0x1F) << 8) | data[2];
    if (muxLength == 0) return false;
    // The coded length does not count the three bytes of sync and length. For 56 E1 20 it is 288,
    // so the frame occupies 291 bytes.
    length = muxLength + 3;
    return true;
}

int findDtsSync(const uint8_t* data, size_t size, int& form) {
    // The row order defines the form numbers returned (row + 1), and dtsToBigEndian16 relies on
    // forms 1 and 3 being the 16-bit ones.
    static constexpr uint8_t kSyncs[4][4] = {
        {0x7F, 0xFE, 0x80, 0x01},  // 16-bit big-endian
        {0x1F, 0xFF, 0xE8, 0x00},  // 14-bit big-endian
        {0xFE, 0x7F, 0x01, 0x80},  // 16-bit little-endian
        {0xFF, 0x1F, 0x00, 0xE8},  // 14-bit little-endian
    };
    form = 0;
    if (!data || size < 4) return -1;
    for (size_t offset = 0; offset + 4 <= size; ++offset) {
        for (int f = 0; f < 4; ++f) {
            if (std::memcmp(data + offset, kSyncs[f], 4) == 0) {
                form = f + 1;
                return static_cast<int>(std::min<size_t>(offset, INT32_MAX));
            }
        }
    }
    return -1;
}

bool dtsToBigEndian16(const uint8_t* data, size_t size, int form, std::vector<uint8_t>& out) {
    out.clear();
    if (!data || size < 4) return false;
    if (form == 1) {
        out.assign(data, data + size);
        return true;
    }
    if (form == 3) {
        // A trailing odd byte has no partner to swap with and is dropped, so 5 input bytes give 4
        // output bytes.
        out.resize(size & ~static_cast<size_t>(1));
        for (size_t i = 0; i + 1 < size; i += 2) {
            out[i] = data[i + 1];
            out[i + 1] = data[i];
        }
        return !out.empty();
    }
    return false;
}

bool DtsBitReader::readCoreHeader(DtsCoreHeader& out) {
    static constexpr int32_t kRates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050,
                                           44100, 0, 0, 12000, 24000, 48000, 0, 0};
    static constexpr int32_t kBitrates[32] = {32, 56, 64, 96, 112, 128, 192, 224, 256, 320, 384,
                                              448, 512, 576, 640, 768, 960, 1024, 1152, 1280, 1536, 1920,
                                              2048, 2304, 2560, 2688, 2816, 2823, 2944, 3072, 0, 0};
    static constexpr int32_t kChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
    DtsCoreHeader h;
    // The reads follow the bit order of the header, so a field must be read or skipped even when
    // its value is not needed; leaving one out would shift all those after it.
    h.termination = read(1) == 0;
    h.deficitSamples = static_cast<int32_t>(read(5)) + 1;
    h.crcPresent = read(1) != 0;
    h.sampleBlocks = static_cast<int32_t>(read(7)) + 1;
    h.frameBytes = static_cast<int32_t>(read(14)) + 1;
    h.amode = static_cast<int32_t>(read(6));
    // Zero entries mark rate codes that carry no usable rate, and the final check refuses them. A
    // zero bit rate, from codes 30 and 31, is kept and does not fail the header.
    h.sampleRate = kRates[read(4)];
    h.rateCode = static_cast<int32_t>(read(5));
    h.bitrateKbps = kBitrates[h.rateCode];
    skip(1);
    h.dynf = read(1) != 0;
    h.timef = read(1) != 0;
    h.auxf = read(1) != 0;
    h.hdcd = read(1) != 0;
    h.extAudioId = static_cast<int32_t>(read(3));
    h.extAudio = read(1) != 0;
    h.aspf = read(1) != 0;
    h.lff = static_cast<int32_t>(read(2));
    h.hflag = read(1) != 0;
    // The 16 CRC bits exist only when the flag read earlier is set, so the later fields move with
    // it.
    if (h.crcPresent) skip(16);  // HCRC
    h.filts = read(1) != 0;
    h.vernum = static_cast<int32_t>(read(4));
    skip(2);  // CHIST
    h.pcmr = static_cast<int32_t>(read(3));
    h.sumf = read(1) != 0;
    h.sums = read(1) != 0;
    h.dialnorm = static_cast<int32_t>(read(4));
    // amode has 6 bits and can reach 63 while the table has 16 entries; larger values give 0
    // channels and so fail the check below.
    h.channels = h.amode < 16 ? kChannels[h.amode] : 0;
    // Overrun is tested after the last read because zero-padded fields could otherwise look
    // plausible. Blocks are counted from 1, and a frame of 4 or fewer is accepted only as a
    // termination frame.
    h.ok = !overrun() && h.sampleRate != 0 && h.lff != 3 && h.channels != 0 && h.frameBytes >= 32 &&
           h.frameBytes <= 16384 && h.sampleBlocks >= 1 && h.sampleBlocks <= 128 &&
           (h.termination || h.sampleBlocks > 4);
    // Copied out even when refused, so the caller must look at the result or at ok before using
    // the fields.
    out = h;
    return h.ok;
}

bool probeDtsFrame(const uint8_t* data, size_t size, EsStreamInfo& info, uint32_t& frameBytes) {
    int form = 0;
    // Passing a size of 4 limits the search to offset 0, making this a test of the current
    // position instead of a scan.
    if (!data || size < 24 || findDtsSync(data, 4, form) != 0) return false;
    std::vector<uint8_t> be;
    // The header takes at most 88 bits after the 4-byte sync, 15 bytes in all, so converting 64
    // bytes suffices and avoids copying the whole buffer at each probe. The 14-bit forms fail
    // here.
    if (!dtsToBigEndian16(data, std::min<size_t>(size, 64), form, be) || be.size() < 24) return false;
    DtsBitReader bits(be.data() + 4, be.size() - 4);
    DtsCoreHeader h;
    if (!bits.readCoreHeader(h) || h.frameBytes < 32) return false;
    describe(info, "DTS", h.channels + (h.lff != 0 ? 1 : 0), h.sampleRate, zdsp::DtsDecoder::available());
    frameBytes = static_cast<uint32_t>(h.frameBytes);
    return true;
}

bool probeAc3Frame(const uint8_t* data, size_t size, bool& isEac3, EsStreamInfo& info, uint32_t& frameBytes) {
    if (!data || size < 8 || data[0] != 0x0B || data[1] != 0x77) return false;
    zdsp::Ac3Header ac3;
    zdsp::Ac3BitReader reader(data, size);
    if (reader.readAc3Header(ac3) && ac3.frameBytes > 7) {
        isEac3 = false;
        describe(info, "AC-3", ac3.fullBandChannels + (ac3.lfeon ? 1 : 0), ac3.sampleRate,
                 zdsp::Ac3Decoder::available());
        frameBytes = static_cast<uint32_t>(ac3.frameBytes);
        return true;
    }
    // Both formats share the sync word, so E-AC-3 is tried once the AC-3 reading fails. It gets a
    // new reader because the first has already consumed bits.
    zdsp::Eac3Header eac3;
    zdsp::Ac3BitReader eac3Reader(data, size);
    if (eac3Reader.readEac3Header(eac3) && eac3.frameBytes > 7 && eac3.blocks > 0) {
        isEac3 = true;
        describe(info, "E-AC-3", eac3.channels + (eac3.lfeon ? 1 : 0), eac3.sampleRate,
                 zdsp::Eac3Decoder::available());
        frameBytes = static_cast<uint32_t>(eac3.frameBytes);
        return true;
    }
    return false;
}

namespace {

// AC-3 and E-AC-3 share one kind, since the sync word that continuesAs looks for is the same.
enum class Kind { ac3, mpeg, aac, dts };

// Whether the bytes at next begin a frame of the same kind as the candidate.
bool continuesAs(Kind kind, const uint8_t* next) {
    // Up to four bytes are read at next, so the caller must make sure they exist;
    // probeElementaryAudio does so by requiring length + 4 bytes.
    switch (kind) {
        case Kind::ac3: return next[0] == 0x0B && next[1] == 0x77;
        case Kind::mpeg: return isMpegAudioHeader(next);
        case Kind::aac: return isAdtsSync(next);
        case Kind::dts: return std::memcmp(next, kDtsSyncBe16, 4) == 0;
    }
    return false;
}

// The frame of a known kind that begins at p, with its length.
bool candidateAt(const uint8_t* p, size_t remaining, Kind& kind, EsStreamInfo& info, uint32_t& length) {
    bool isEac3 = false;
    if (p[0] == 0x0B && p[1] == 0x77 && probeAc3Frame(p, remaining, isEac3, info, length)) {
        kind = Kind::ac3;
        return true;
    }
    if (isMpegAudioHeader(p)) {
        kind = Kind::mpeg;
        describe(info, "MPEG audio", (p[3] >> 6) == 3 ? 1 : 2, mpegSampleRate(p), true);
        // Free format gives 0 here, which probeElementaryAudio treats as unconfirmable, accepting
        // the header without looking for a following frame.
        length = static_cast<uint32_t>(mpegAudioFrameLength(p));
        return true;
    }
    AdtsHeader adts;
    if (parseAdtsHeader(p, remaining, adts)) {
        kind = Kind::aac;
        describe(info, "AAC", adts.channels, adts.sampleRate, systemAacAvailable());
        length = static_cast<uint32_t>(adts.frameLength);
        return true;
    }
    if (probeDtsFrame(p, remaining, info, length)) {
        kind = Kind::dts;
        return true;
    }
    return false;
}

}  // namespace

bool probeElementaryAudio(const std::vector<uint8_t>& bytes, EsStreamInfo& info) {
    const size_t size = bytes.size();
    if (size < 8) return false;
    const size_t limit = std::min<size_t>(size, 4096);
    // The limit bounds where a frame may start, not where it ends. Eight bytes must remain because
    // candidateAt reads the first four without checking the size.
    for (size_t offset = 0; offset < limit && size - offset >= 8; ++offset) {
        const uint8_t* p = bytes.data() + offset;
        const size_t remaining = size - offset;
        Kind kind = Kind::ac3;
        EsStreamInfo candidate;
        uint32_t length = 0;
        if (!candidateAt(p, remaining, kind, candidate, length)) continue;
        // A frame is confirmed by the start of the next one; a frame too short to
        // tell, or one the buffer does not hold 4 bytes beyond, is taken as it is.
        const bool confirmable = length >= 8 && remaining >= static_cast<size_t>(length) + 4;
        // A failed confirmation advances by one byte, not by the claimed length, since that length
        // came from a false match and could jump over the real frame.
        if (confirmable && !continuesAs(kind, p + length)) continue;
        info = candidate;
        return true;
    }
    return false;
}

}  // namespace audio
