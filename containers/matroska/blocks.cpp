// Block reading: the frames of the chosen track in file order, from the
// clusters' SimpleBlocks and Blocks, with the lacing undone and the
// header-stripping bytes put back, telling the end of the data apart from
// data that has not arrived yet.
#include <algorithm>

#include "containers/matroska/ebml.h"
#include "containers/matroska/lacing.h"
#include "containers/matroska/matroskareader.h"

namespace {

constexpr int64_t kMaxBlockBytes = 67108864;  // 64 MiB
constexpr size_t kBlockHeadBytes = 11;

}  // namespace

// A read came back short: the track waits while the source expects more data,
// else it has ended. Always false (no frame).
bool MatroskaReader::handleShortRead() {
    waitingForData = source->source->expectsMoreData();
    if (!waitingForData) endOfTrack = true;
    return false;
}

// Steps h to k for a block of the chosen track whose first bytes are in
// blockBuffer_: the rest of the block, its time, the lacing.
MatroskaReader::BlockResult MatroskaReader::readBlockAt(size_t size, bool isBlock, std::vector<uint8_t>& frame) {
    ByteReader& r = *source;
    const size_t h = std::min(size, kBlockHeadBytes);
    if (size > h && mkv::readAt(r, blockBuffer_.data() + h, size - h) != size - h) {
        handleShortRead();
        return BlockResult::Stop;
    }
    resumePosition = mkv::readerPosition(r);
    uint64_t number = 0;
    size_t vintLength = 0;
    mkv::parseBlockTrackNumber(blockBuffer_.data(), h, number, vintLength);
    if (size < vintLength + 3) return BlockResult::NoFrame;
    const auto rel = static_cast<int16_t>((blockBuffer_[vintLength] << 8) | blockBuffer_[vintLength + 1]);
    lastBlockTime = rel * timecodeScale / 1e9 + clusterTime;
    const int lacing = (blockBuffer_[vintLength + 2] >> 1) & 3;
    if (isBlock) {
        mkv::ElementHeader next;
        if (mkv::readElementHeader(r, next) && next.id == mkv::kBlockDuration && next.size >= 1 && next.size <= 8) {
            mkv::moveTo(r, next.end());
            resumePosition = mkv::readerPosition(r);
        } else {
            mkv::moveTo(r, resumePosition);
        }
    }
    const uint8_t* data = blockBuffer_.data() + vintLength + 3;
    const size_t dataSize = size - vintLength - 3;
    if (lacing == mkv::kNoLacing && pendingFrames.empty()) {
        frame.assign(stripPrefix.begin(), stripPrefix.end());
        frame.insert(frame.end(), data, data + dataSize);
        return BlockResult::Frame;
    }
    std::vector<mkv::FrameSpan> spans;
    mkv::splitLacedFrames(data, dataSize, lacing, spans);
    for (const mkv::FrameSpan& s : spans) {
        std::vector<uint8_t> f(stripPrefix);
        f.insert(f.end(), data + s.offset, data + s.offset + s.size);
        pendingFrames.push_back(std::move(f));
    }
    if (pendingFrames.empty()) return BlockResult::NoFrame;
    frame = std::move(pendingFrames.front());
    pendingFrames.pop_front();
    return BlockResult::Frame;
}

bool MatroskaReader::readNextBlock(std::vector<uint8_t>& frame) {
    if (!pendingFrames.empty()) {
        frame = std::move(pendingFrames.front());
        pendingFrames.pop_front();
        return true;
    }
    if (!source || !source->source || endOfTrack) return false;
    ByteReader& r = *source;
    mkv::moveTo(r, resumePosition);
    const int64_t knownSize = r.source->size();
    for (;;) {
        if (mkv::readerPosition(r) >= segmentEnd) {
            endOfTrack = true;
            return false;
        }
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c)) return handleShortRead();
        if (c.id == mkv::kCluster || c.id == mkv::kBlockGroup) {
            resumePosition = mkv::readerPosition(r);
            continue;
        }
        if (c.unknownSize() && c.id != mkv::kSimpleBlock && c.id != mkv::kBlock) {
            endOfTrack = true;
            return false;
        }
        if (c.id == mkv::kTimecode) {
            // The value must have arrived whole before the cluster time is
            // taken; an element longer than 8 bytes is stepped over whole.
            const uint64_t value = readEbmlUint(r, c.size);
            if (mkv::readerPosition(r) != c.dataStart + std::min<int64_t>(c.size, 8)) return handleShortRead();
            clusterTime = mkv::timecodeSeconds(value, timecodeScale);
            mkv::moveTo(r, c.end());
            resumePosition = mkv::readerPosition(r);
            continue;
        }
        if (c.id != mkv::kSimpleBlock && c.id != mkv::kBlock) {
            mkv::moveTo(r, c.end());
            resumePosition = mkv::readerPosition(r);
            continue;
        }
        // A block that cannot be read whole: too large, or (when the source
        // knows its size) ending past the end of the data.
        if (c.size <= 0 || c.size > kMaxBlockBytes || (knownSize >= 0 && c.end() > knownSize)) {
            endOfTrack = true;
            return false;
        }
        const size_t h = std::min(static_cast<size_t>(c.size), kBlockHeadBytes);
        if (blockBuffer_.size() < static_cast<size_t>(c.size)) blockBuffer_.resize(static_cast<size_t>(c.size));
        if (mkv::readAt(r, blockBuffer_.data(), h) != h) return handleShortRead();
        uint64_t number = 0;
        size_t vintLength = 0;
        if (!mkv::parseBlockTrackNumber(blockBuffer_.data(), h, number, vintLength) ||
            number != static_cast<uint64_t>(trackNo)) {
            mkv::moveTo(r, c.end());
            resumePosition = mkv::readerPosition(r);
            continue;
        }
        const BlockResult result = readBlockAt(static_cast<size_t>(c.size), c.id == mkv::kBlock, frame);
        if (result != BlockResult::NoFrame) return result == BlockResult::Frame;
    }
}

std::vector<std::vector<uint8_t>> MatroskaReader::firstPackets(const std::u16string& address, int index, int count) {
    std::vector<std::vector<uint8_t>> out;
    auto second = std::make_unique<MatroskaReader>();
    second->close();
    second->path = address;
    second->source = openByteReader(address, nullptr);
    if (!second->source || !second->source->source || !second->parseHeader(index, false)) return out;
    std::vector<uint8_t> frame;
    while (count <= 0 || static_cast<int>(out.size()) < count) {
        if (!second->readNextBlock(frame)) break;
        out.push_back(frame);
    }
    return out;
}
