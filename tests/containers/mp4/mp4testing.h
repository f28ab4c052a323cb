#pragma once
// Helpers of the MP4 reader's tests: box builders that write a file field by
// field, an in-memory byte source with read counting and failing ranges, and
// ffprobe's view of a file's packets.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "containers/mp4/mp4audio.h"
#include "core/bytesource.h"
#include "core/text.h"
#include "logcapture.h"
#include "memsource.h"
#include "testutil.h"

namespace mp4test {

inline std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }
inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// A box with a 32-bit size.
inline std::string box(const char* type, const std::string& payload) {
    return be32(uint32_t(8 + payload.size())) + std::string(type, 4) + payload;
}
// A box with the 64-bit size form.
inline std::string largeBox(const char* type, const std::string& payload) {
    return be32(1) + std::string(type, 4) + be64(16 + payload.size()) + payload;
}
// A full box: version, flags, payload.
inline std::string fullBox(const char* type, uint8_t version, uint32_t flags, const std::string& payload) {
    return box(type, std::string(1, char(version)) + be32(flags).substr(1) + payload);
}

inline std::string ftyp() { return box("ftyp", "isom" + be32(512) + "isomiso2mp41"); }
inline std::string mvhd(uint32_t timescale = 1000, uint32_t duration = 0) {
    return fullBox("mvhd", 0, 0, be32(0) + be32(0) + be32(timescale) + be32(duration) + zeros(80));
}
inline std::string tkhd(uint32_t id) { return fullBox("tkhd", 0, 7, be32(0) + be32(0) + be32(id) + zeros(68)); }
inline std::string mdhd(uint32_t timescale, uint32_t duration, uint16_t language = 0x55C4) {
    return fullBox("mdhd", 0, 0, be32(0) + be32(0) + be32(timescale) + be32(duration) + be16(language) + be16(0));
}
inline std::string hdlr(const char* handler) {
    return fullBox("hdlr", 0, 0, be32(0) + std::string(handler, 4) + zeros(12) + std::string(1, '\0'));
}

// A sound sample entry (version 0 layout) with optional child boxes.
inline std::string soundEntry(const char* type, uint16_t channels, uint32_t rate, const std::string& children = "",
                              uint16_t version = 0) {
    std::string body = zeros(6) + be16(1) + be16(version) + zeros(6) + be16(channels) + be16(16) + be16(0) +
                       be16(0) + be32(rate << 16);
    return box(type, body + children);
}
inline std::string stsd(const std::string& entry) { return fullBox("stsd", 0, 0, be32(1) + entry); }

// Sample tables.
inline std::string stszConstant(uint32_t size, uint32_t count) { return fullBox("stsz", 0, 0, be32(size) + be32(count)); }
inline std::string stszTable(const std::vector<uint32_t>& sizes) {
    std::string t = be32(0) + be32(uint32_t(sizes.size()));
    for (uint32_t s : sizes) t += be32(s);
    return fullBox("stsz", 0, 0, t);
}
inline std::string stco(const std::vector<uint64_t>& offsets) {
    std::string t = be32(uint32_t(offsets.size()));
    for (uint64_t o : offsets) t += be32(uint32_t(o));
    return fullBox("stco", 0, 0, t);
}
inline std::string co64(const std::vector<uint64_t>& offsets) {
    std::string t = be32(uint32_t(offsets.size()));
    for (uint64_t o : offsets) t += be64(o);
    return fullBox("co64", 0, 0, t);
}
// (first chunk, samples per chunk) entries; the description index is 1.
inline std::string stsc(const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
    std::string t = be32(uint32_t(runs.size()));
    for (auto [first, perChunk] : runs) t += be32(first) + be32(perChunk) + be32(1);
    return fullBox("stsc", 0, 0, t);
}
// (sample count, delta) entries.
inline std::string stts(const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
    std::string t = be32(uint32_t(runs.size()));
    for (auto [count, delta] : runs) t += be32(count) + be32(delta);
    return fullBox("stts", 0, 0, t);
}
// Edit list entries (duration, media time) in version 0.
inline std::string edts(const std::vector<std::pair<uint32_t, int32_t>>& entries) {
    std::string t = be32(uint32_t(entries.size()));
    for (auto [duration, mediaTime] : entries) t += be32(duration) + be32(uint32_t(mediaTime)) + be32(0x10000);
    return box("edts", fullBox("elst", 0, 0, t));
}

struct TrackSpec {
    uint32_t id = 1;
    const char* handler = "soun";
    uint32_t timescale = 48000;
    uint32_t duration = 0;
    uint16_t language = 0x15C7;  // "eng"
    std::string entry = soundEntry("ac-3", 2, 48000);
    std::string tables;  // the stbl children after stsd
    std::string edts;    // an "edts" box, or empty
};

inline std::string trak(const TrackSpec& t) {
    const std::string stbl = box("stbl", stsd(t.entry) + t.tables);
    const std::string minf = box("minf", stbl);
    const std::string mdia = box("mdia", mdhd(t.timescale, t.duration, t.language) + hdlr(t.handler) + minf);
    return box("trak", tkhd(t.id) + t.edts + mdia);
}

inline std::string moov(const std::vector<std::string>& traks, const std::string& extra = "",
                        uint32_t movieTimescale = 1000) {
    std::string payload = mvhd(movieTimescale);
    for (const std::string& t : traks) payload += t;
    return box("moov", payload + extra);
}

// A file of ftyp, moov and an mdat holding `media`: the track tables' chunk
// offsets are written relative to the mdat payload and fixed up here through
// the callback, which receives the absolute offset of the media bytes.
template <class MakeMoov>
std::string fileWithMedia(MakeMoov makeMoov, const std::string& media) {
    // The moov's size does not depend on the offsets it holds, so build it
    // once to learn where the media lands, then again with the real offsets.
    const std::string head = ftyp();
    const std::string probe = makeMoov(uint64_t(0));
    const uint64_t mediaStart = head.size() + probe.size() + 8;
    return head + makeMoov(mediaStart) + box("mdat", media);
}

// The in-memory files of the MP4 tests, opened through the opener seam; one
// opener serves the whole test program.
inline testutil::MemoryOpener& memoryFiles() {
    static testutil::MemoryOpener opener;
    return opener;
}

// Registers media under a fresh "mem://" address and answers the address.
inline std::string memoryAddress(testutil::MemoryMedia media) {
    static int next = 0;
    const std::string address = "mem://mp4-" + std::to_string(++next) + ".mp4";
    memoryFiles().addMedia(address, std::move(media));
    return address;
}
inline std::string memoryAddress(const std::string& bytes) {
    testutil::MemoryMedia media;
    media.prefix = bytes;
    media.size = bytes.size();
    return memoryAddress(std::move(media));
}

// A reader whose source is open on the address (nothing parsed yet), or none.
inline std::unique_ptr<Mp4Audio> openAddressSource(const std::string& address) {
    auto reader = std::make_unique<Mp4Audio>();
    if (!reader->openSource(utf8ToWide(address))) return nullptr;
    return reader;
}
inline std::unique_ptr<Mp4Audio> openMemory(const std::string& bytes) {
    return openAddressSource(memoryAddress(bytes));
}

// The captured log holds the text.
inline bool logHas(const testutil::LogCapture& log, const std::string& needle) { return log.count(needle) > 0; }

// A source whose reads from inside [from, to) answer nothing while reads
// before it stop at `from`: a stretch of the file that cannot be read for a
// while (as a network failure gives) with readable bytes on both sides.
class LostRangeSource : public io::ByteSource {
public:
    LostRangeSource(std::unique_ptr<io::ByteSource> inner, uint64_t from, uint64_t to)
        : inner_(std::move(inner)), from_(from), to_(to) {}
    uint64_t read(uint64_t offset, void* destination, uint64_t length) override {
        if (offset >= from_ && offset < to_) return 0;
        if (offset < from_) length = std::min(length, from_ - offset);
        return inner_->read(offset, destination, length);
    }
    int64_t size() const override { return inner_->size(); }
    bool isSeekable() const override { return inner_->isSeekable(); }
    bool failed() const override { return inner_->failed(); }
    std::string errorText() const override { return inner_->errorText(); }
    void stop() override { inner_->stop(); }
    std::string describe() const override { return inner_->describe(); }

private:
    std::unique_ptr<io::ByteSource> inner_;
    uint64_t from_, to_;
};

// ffprobe's packets of the first audio stream: byte position and size.
struct ProbePacket {
    int64_t pos = 0;
    uint32_t size = 0;
};
inline std::vector<ProbePacket> ffprobePackets(const std::string& path, int stream = 0) {
    const testutil::RunResult r = testutil::runShell(
        "ffprobe -v error -ignore_editlist 1 -select_streams a:" + std::to_string(stream) +
        " -show_entries packet=pos,size -of csv=p=0 '" + path + "'");
    std::vector<ProbePacket> packets;
    for (const std::string& line : testutil::splitLines(r.out)) {
        if (line.empty()) continue;
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        packets.push_back({std::stoll(line.substr(comma + 1)), uint32_t(std::stoul(line.substr(0, comma)))});
    }
    return packets;
}

}  // namespace mp4test
