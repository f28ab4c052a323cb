#pragma once
// Small byte builders for MPEG transport and program streams that ffmpeg does
// not write: chosen PIDs, descriptors, time stamps, packet sizes, junk between
// packets, pack stuffing, private stream 1 sub-streams and CDXA sectors.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mpegtest {

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

inline std::string be16(int v) { return bytes({(v >> 8) & 0xFF, v & 0xFF}); }

// The 5-byte PES time stamp field with its 4-bit prefix.
inline std::string pesTimestamp(int prefix, int64_t t) {
    return bytes({static_cast<int>((prefix << 4) | (((t >> 30) & 7) << 1) | 1), static_cast<int>((t >> 22) & 0xFF),
                  static_cast<int>((((t >> 15) & 0x7F) << 1) | 1), static_cast<int>((t >> 7) & 0xFF),
                  static_cast<int>(((t & 0x7F) << 1) | 1)});
}

// A PES packet with an MPEG-2 header (with a PTS unless pts is -1).
inline std::string pesPacket(int streamId, const std::string& data, int64_t pts = -1, bool sizedLength = true) {
    const std::string header = pts >= 0 ? bytes({0x81, 0x80, 5}) + pesTimestamp(2, pts) : bytes({0x81, 0x00, 0});
    const size_t length = header.size() + data.size();
    return bytes({0, 0, 1, streamId}) + be16(sizedLength && length <= 0xFFFF ? static_cast<int>(length) : 0) +
           header + data;
}

inline uint32_t mpegCrc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// A PSI section: table id, the body after the 3-byte header, and its CRC.
inline std::string psiSection(int tableId, const std::string& body) {
    std::string s = bytes({tableId}) + be16(0xB000 | static_cast<int>(body.size() + 4)) + body;
    const uint32_t crc = mpegCrc32(s);
    return s + bytes({static_cast<int>(crc >> 24), static_cast<int>((crc >> 16) & 0xFF),
                      static_cast<int>((crc >> 8) & 0xFF), static_cast<int>(crc & 0xFF)});
}

// A PAT of (program number, PMT PID) pairs.
inline std::string patSection(const std::vector<std::pair<int, int>>& programs) {
    std::string body = be16(1) + bytes({0xC1, 0, 0});
    for (auto [program, pid] : programs) body += be16(program) + be16(0xE000 | pid);
    return psiSection(0x00, body);
}

struct PmtStream {
    int streamType;
    int pid;
    std::string descriptors;
};

inline std::string languageDescriptor(const std::string& code) { return bytes({0x0A, 4}) + code + bytes({0}); }

inline std::string pmtSection(const std::vector<PmtStream>& streams, int pcrPid = 0x1FFF) {
    std::string body = be16(1) + bytes({0xC1, 0, 0}) + be16(0xE000 | pcrPid) + be16(0xF000);
    for (const PmtStream& s : streams)
        body += bytes({s.streamType}) + be16(0xE000 | s.pid) + be16(0xF000 | static_cast<int>(s.descriptors.size())) +
                s.descriptors;
    return psiSection(0x02, body);
}

// Transport stream packets of a chosen size: 192-byte packets carry a 4-byte
// prefix before the sync byte, 204- and 208-byte packets trailing bytes.
class TsWriter {
public:
    explicit TsWriter(int packetSize = 188) : packetSize_(packetSize) {}

    // One packet; the payload (at most 184 bytes) is padded by adaptation stuffing.
    void packet(int pid, bool unitStart, const std::string& payload, bool scrambled = false) {
        const int room = 184 - static_cast<int>(payload.size());
        std::string p = mpegtest::bytes({0x47, (unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F), pid & 0xFF});
        const int control = (scrambled ? 0x80 : 0) | (room > 0 ? 0x30 : 0x10) | (counter_[pid]++ & 0x0F);
        p.push_back(static_cast<char>(control));
        if (room > 0) {
            p.push_back(static_cast<char>(room - 1));
            if (room > 1) p += mpegtest::bytes({0x00}) + std::string(static_cast<size_t>(room - 2), '\xFF');
        }
        p += payload;
        if (packetSize_ == 192) out_ += std::string(4, '\x01');
        out_ += p;
        if (packetSize_ > 192) out_ += std::string(static_cast<size_t>(packetSize_ - 188), '\x02');
    }
    // A section behind a zero pointer field, split over packets.
    void section(int pid, const std::string& section) { split(pid, std::string(1, '\0') + section); }
    // A PES packet split over packets, the first with the unit start.
    void pes(int pid, const std::string& pesBytes) { split(pid, pesBytes); }
    void raw(const std::string& junk) { out_ += junk; }
    const std::string& data() const { return out_; }

private:
    void split(int pid, const std::string& data) {
        for (size_t at = 0; at < data.size(); at += 184) packet(pid, at == 0, data.substr(at, 184));
    }

    int packetSize_;
    std::string out_;
    std::map<int, int> counter_;
};

// An MPEG-2 pack header (with stuffing bytes) or an MPEG-1 pack header.
inline std::string packHeader(bool mpeg2 = true, int stuffing = 0) {
    if (!mpeg2) return bytes({0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01});
    std::string h = bytes({0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8 | stuffing});
    return h + std::string(static_cast<size_t>(stuffing), '\xFF');
}

// A private stream 1 PES packet of a sub-stream: AC-3/DTS (0x80-0x8F) get the
// 4-byte sub-stream header, DVD LPCM (0xA0-0xA7) the 7-byte one with its
// header byte.
inline std::string privateStreamPacket(int subStream, const std::string& data, int64_t pts = -1,
                                       int lpcmHeader = 0x01) {
    std::string sub = bytes({subStream, 1, 0, 1});
    if (subStream >= 0xA0) sub += bytes({0x00, lpcmHeader, 0x80});
    return pesPacket(0xBD, sub + data, pts);
}

// RIFF/CDXA around a program stream: 2352-byte sectors of 2324 payload bytes.
inline std::string cdxaWrap(const std::string& ps) {
    const std::string sync = bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    std::string sectors;
    for (size_t at = 0; at < ps.size(); at += 2324) {
        std::string payload = ps.substr(at, 2324);
        payload.resize(2324, '\0');
        sectors += sync + bytes({0, 2, 0x16, 2}) + bytes({1, 0, 0x64, 0, 1, 0, 0x64, 0}) + payload +
                   std::string(4, '\0');
    }
    auto le32 = [](uint32_t v) { return bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                                               static_cast<int>((v >> 16) & 0xFF), static_cast<int>(v >> 24)}); };
    const std::string fmt = std::string("fmt ") + le32(16) + std::string(16, '\0');
    const std::string data = std::string("data") + le32(static_cast<uint32_t>(sectors.size())) + sectors;
    return std::string("RIFF") + le32(static_cast<uint32_t>(4 + fmt.size() + data.size())) + "CDXA" + fmt + data;
}

}  // namespace mpegtest

namespace mpegtest {

// One elementary stream of a crafted transport stream.
struct EsTrack {
    int pid = 0x100;
    int streamType = 0x81;
    std::vector<std::string> frames;
    int64_t firstPts = 90000;
    int64_t ticksPerFrame = 2880;  // 1536 samples at 48 kHz
    double driftScale = 1.0;       // the time stamps' clock against the samples' (1.01: 1 % fast)
    int64_t firstPesShift = 0;     // added to the first PES's time stamp only
    int framesPerPes = 1;
    int streamId = 0xC0;
};

// PAT and PMT, then the tracks' frames in PES packets, interleaved by PES.
inline std::string transportOf(const std::vector<EsTrack>& tracks, int packetSize = 188) {
    TsWriter w(packetSize);
    std::vector<PmtStream> streams;
    for (const EsTrack& t : tracks) streams.push_back({t.streamType, t.pid, ""});
    w.section(0, patSection({{1, 0x1000}}));
    w.section(0x1000, pmtSection(streams));
    for (size_t k = 0;; ++k) {
        bool any = false;
        for (const EsTrack& t : tracks) {
            const size_t first = k * static_cast<size_t>(t.framesPerPes);
            if (first >= t.frames.size()) continue;
            any = true;
            std::string data;
            for (size_t f = first; f < std::min(t.frames.size(), first + static_cast<size_t>(t.framesPerPes)); ++f)
                data += t.frames[f];
            const int64_t ticks = t.driftScale == 1.0
                                      ? static_cast<int64_t>(first) * t.ticksPerFrame
                                      : std::llround(static_cast<double>(first * t.ticksPerFrame) * t.driftScale);
            const int64_t pts = (t.firstPts + ticks + (k == 0 ? t.firstPesShift : 0)) & 0x1FFFFFFFF;
            w.pes(t.pid, pesPacket(t.streamId, data, pts));
        }
        if (!any) break;
    }
    return w.data();
}

inline std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

}  // namespace mpegtest
