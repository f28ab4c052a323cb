// The FLV reader's tag walks: the read window, the quick scan with the script
// duration and the AAC configuration, the audio index and its extension, and
// the backward walk over PreviousTagSize fields.
#include <algorithm>
#include <cstring>

#include "containers/flv/flvdemuxer.h"
#include "core/cursor.h"

namespace {

// The backward walks: a PreviousTagSize covers an 11-byte header and up to
// 0x2000000 bytes of data.
constexpr uint32_t kMinPreviousTagSize = 11;
constexpr uint32_t kMaxPreviousTagSize = 0x200000B;
// Bounds the number of tags visited. lastAudioTime passes an unlimited byte budget, so in a long
// file without audio near the end this is what stops the walk.
constexpr int kMaxBackwardSteps = 300000;
constexpr int kLastTimeAudioTags = 16;
// Takes effect only once lastAudioTime has found an audio tag; until then the walk goes on past
// this distance.
constexpr int64_t kLastTimeWalkBytes = 0x200000;

bool isTagType(uint8_t type) { return type == kFlvTagAudio || type == kFlvTagVideo || type == kFlvTagScript; }

}  // namespace

// Small reads are copied out of one window that is refilled on a miss; longer ones go straight to
// the destination and drop the window. False means the range was not fully read, and a long read
// may then have written part of it.
bool FlvDemuxer::readAt(int64_t offset, void* destination, int64_t length, bool backward) {
    // Comparing with fileSize_ - offset keeps offset + length from overflowing, and an offset past
    // the end fails even for length 0.
    if (!reader_ || !reader_->source || offset < 0 || length < 0 || length > fileSize_ - offset) return false;
    auto* out = static_cast<uint8_t*>(destination);
    io::ByteSource& source = *reader_->source;
    if (length > kWindowedReadMax) {
        windowStart_ = -1;
        int64_t got = 0;
        while (got < length) {
            // The source may return fewer bytes than asked, so the loop goes on until the range is
            // full or a read gives 0.
            const uint64_t n = source.read(static_cast<uint64_t>(offset + got), out + got, static_cast<uint64_t>(length - got));
            if (n == 0) break;
            got += static_cast<int64_t>(n);
        }
        reader_->position = static_cast<uint64_t>(offset + got);
        return got == length;
    }
    const bool held = windowStart_ >= 0 && offset >= windowStart_ && offset + length <= windowStart_ + windowValid_;
    if (!held) {
        if (window_.empty()) window_.resize(static_cast<size_t>(kWindowBytes));
        // A backward window ends where the requested range ends, so the next reads at lower
        // offsets find their bytes already held. A forward window starts at the offset.
        const int64_t start = backward ? std::max<int64_t>(offset + length - kWindowBytes, 0) : offset;
        const int64_t want = std::min(kWindowBytes, fileSize_ - start);
        int64_t got = 0;
        while (got < want) {
            const uint64_t n = source.read(static_cast<uint64_t>(start + got), window_.data() + got,
                                           static_cast<uint64_t>(want - got));
            if (n == 0) break;
            got += static_cast<int64_t>(n);
        }
        reader_->position = static_cast<uint64_t>(start + got);
        windowStart_ = start;
        windowValid_ = got;
        // A short fill still leaves a valid, smaller window; only a request reaching past it
        // fails.
        if (offset + length > windowStart_ + windowValid_) return false;
    }
    std::memcpy(out, window_.data() + (offset - windowStart_), static_cast<size_t>(length));
    return true;
}

// Succeeds only when the header and the whole data lie within the file. The tag is filled before
// that last check, so its contents must not be used after false.
bool FlvDemuxer::tagAt(int64_t pos, Tag& tag, bool backward) {
    uint8_t header[kFlvTagHeaderBytes];
    if (pos < 0 || !readAt(pos, header, kFlvTagHeaderBytes, backward)) return false;
    if (!parseFlvTagHeader(header, sizeof header, tag.header)) return false;
    tag.start = pos;
    return tag.dataOffset() + tag.header.dataSize <= fileSize_;
}

// The stored offset is that of the data, not of the header; landFromIndex relies on this when it
// steps back by the header size.
void FlvDemuxer::addToIndex(const Tag& tag) {
    index_.push_back({tag.dataOffset(), tag.header.dataSize, tag.header.timestamp});
    lastIndexedMs_ = tag.header.timestamp;
}

// Needs a tag with data. A tag whose first bytes can't be read is not indexed, while a failed read
// of the configuration still leaves the tag in the index.
void FlvDemuxer::scanAudioTag(const Tag& tag) {
    uint8_t head[2] = {};
    const int64_t headBytes = std::min<int64_t>(tag.header.dataSize, 2);
    if (!readAt(tag.dataOffset(), head, headBytes, false)) return;
    const int32_t format = head[0] >> 4;
    // 0 doubles as "none seen yet", so a tag of format 0 does not settle the format.
    if (firstSoundFormat_ == 0 && format != 0) firstSoundFormat_ = format;
    // An AudioSpecificConfig follows packet type 0 (bounded by the tag, which lies within the file).
    if (format == kFlvSoundAac && aacConfig_.empty() && tag.header.dataSize > 2 && head[1] == 0) {
        // The two leading bytes are not part of the configuration: a tag of 4 bytes gives a
        // configuration of 2.
        std::vector<uint8_t> config(tag.header.dataSize - 2);
        if (readAt(tag.dataOffset() + 2, config.data(), static_cast<int64_t>(config.size()), false))
            aacConfig_ = std::move(config);
    }
    addToIndex(tag);
}

void FlvDemuxer::scanScriptTag(const Tag& tag) {
    const uint32_t size = tag.header.dataSize;
    // The first accepted duration stays. A script tag that gave 0 lets a later one try again.
    if (duration_ > 0 || size < kScriptMinBytes || size > kScriptMaxBytes) return;
    std::vector<uint8_t> data(size);
    if (readAt(tag.dataOffset(), data.data(), size, false)) duration_ = flvScriptDuration(data.data(), data.size());
}

// Starts over from the file header and walks tags forward. Quick mode stops as soon as the format
// is known; a full scan goes on to the end or the entry limit. True means at least one audio tag
// was indexed.
bool FlvDemuxer::scanTags(bool quick) {
    index_.clear();
    aacConfig_.clear();
    duration_ = 0;
    firstSoundFormat_ = 0;
    windowStart_ = -1;
    uint8_t header[kFlvFileHeaderBytes];
    uint32_t dataOffset = 0;
    if (fileSize_ <= static_cast<int64_t>(kFlvFileHeaderBytes) || !readAt(0, header, sizeof header, false) ||
        !parseFlvFileHeader(header, sizeof header, dataOffset))
        return false;
    // The 4 bytes skipped are the PreviousTagSize field ahead of the first tag: a data offset of 9
    // puts that tag at 13.
    firstTagOffset_ = decodePosition_ = scanPosition_ = static_cast<int64_t>(dataOffset) + 4;
    lastIndexedMs_ = 0;
    indexComplete_ = false;

    bool ranOut = false;
    while (index_.size() < kMaxIndexEntries) {
        Tag tag;
        if (scanPosition_ + static_cast<int64_t>(kFlvTagHeaderBytes) > fileSize_) {
            ranOut = true;
            break;
        }
        // A tag that can't be read leaves scanPosition_ on it and ranOut false, so the index is
        // not marked complete here; extendIndexTo tries the same position again.
        if (!tagAt(scanPosition_, tag)) break;
        if (tag.header.type == kFlvTagScript) {
            scanScriptTag(tag);
        } else if (tag.header.type == kFlvTagAudio && tag.header.dataSize > 0) {
            scanAudioTag(tag);
        }
        scanPosition_ = tag.next();
        // For AAC one audio tag is not enough: the walk continues until the configuration has been
        // found too.
        if (quick && !index_.empty() && (firstSoundFormat_ != kFlvSoundAac || !aacConfig_.empty())) break;
    }
    if (ranOut && !quick) indexComplete_ = true;
    return !index_.empty();
}

// Continues from where scanTags or the previous call stopped. The first audio tag later than
// targetMs is indexed as well, and a tag that can't be read closes the index for good.
void FlvDemuxer::extendIndexTo(uint32_t targetMs) {
    if (indexComplete_ || index_.size() >= kMaxIndexEntries) return;
    while (index_.size() < kMaxIndexEntries) {
        Tag tag;
        if (!tagAt(scanPosition_, tag)) {
            indexComplete_ = true;
            return;
        }
        scanPosition_ = tag.next();
        if (tag.header.type != kFlvTagAudio || tag.header.dataSize == 0) continue;
        addToIndex(tag);
        if (tag.header.timestamp > targetMs) return;
    }
}

// Each tag is followed by a field holding its full size, so position always sits just after such a
// field. With a field of 111 the tag starts 115 bytes before position and must declare 100 bytes
// of data. The budget is tested before a step, so the last tag may exceed it.
template <class OnTag>
void FlvDemuxer::walkBackward(int64_t budget, OnTag&& onTag) {
    int64_t position = fileSize_;
    int64_t walked = 0;
    for (int step = 0; step < kMaxBackwardSteps && walked <= budget; ++step) {
        uint8_t field[4];
        if (position - 4 < firstTagOffset_ || !readAt(position - 4, field, 4, true)) return;
        ByteCursor cur(field, 4);
        uint32_t previous = 0;
        cur.be32(previous);
        if (previous < kMinPreviousTagSize || previous > kMaxPreviousTagSize) return;
        const int64_t start = position - 4 - previous;
        Tag tag;
        if (start < firstTagOffset_ || !tagAt(start, tag, true)) return;
        // The size in front of the tag and the one behind it must agree; a mismatch ends the walk,
        // since the earlier positions would be derived from a wrong start.
        if (tag.header.dataSize + kFlvTagHeaderBytes != previous || !isTagType(tag.header.type)) return;
        walked += previous + 4;
        position = start;
        if (!onTag(tag, walked)) return;
    }
}

bool FlvDemuxer::lastAudioTime(uint32_t& maxMs) {
    maxMs = 0;
    int found = 0;
    walkBackward(INT64_MAX, [&](const Tag& tag, int64_t walked) {
        if (tag.header.type == kFlvTagAudio && tag.header.dataSize > 0) {
            // Takes the largest time among the visited tags, as the last one in the file need not
            // carry it.
            maxMs = std::max(maxMs, tag.header.timestamp);
            ++found;
        }
        return found < kLastTimeAudioTags && !(found > 0 && walked > kLastTimeWalkBytes);
    });
    return found > 0;
}

bool FlvDemuxer::PreRoll::reached(int stepped, int64_t bytes) const {
    return stepped >= tags && bytes >= reservoirBytes;
}

// Bytes count only after the required number of tags: with tags = 2 the first two steps add none
// and the third adds its size.
void FlvDemuxer::PreRoll::step(int& stepped, int64_t& bytes, uint32_t tagBytes) const {
    if (stepped >= tags) bytes += tagBytes;
    ++stepped;
}

// Going back from the end, the first audio tag not later than targetMs is the landing, and the
// tags before it serve as pre-roll. If the walk ends early, start keeps the earliest tag reached
// and the result is still true.
bool FlvDemuxer::findLandingBackward(uint32_t targetMs, const PreRoll& preRoll, int64_t& start) {
    bool found = false;
    int stepped = 0;
    int64_t bytes = 0;
    walkBackward(fileSize_ / 2, [&](const Tag& tag, int64_t) {
        if (tag.header.type != kFlvTagAudio || tag.header.dataSize == 0) return true;
        // The time test applies only until the landing is found; pre-roll tags are taken whatever
        // their time.
        if (!found && tag.header.timestamp > targetMs) return true;
        if (found) preRoll.step(stepped, bytes, tag.header.dataSize);
        found = true;
        start = tag.start;
        return !preRoll.reached(stepped, bytes);
    });
    return found;
}

int64_t FlvDemuxer::landFromIndex(uint32_t targetMs, const PreRoll& preRoll) const {
    if (index_.empty()) return firstTagOffset_;
    size_t landing = 0;
    // Stops at the first later entry: with times 0, 23, 46 and target 30, landing is 1. If even
    // the first entry is later, it stays 0.
    for (size_t i = 0; i < index_.size() && index_[i].timestamp <= targetMs; ++i) landing = i;
    int stepped = 0;
    int64_t bytes = 0;
    while (landing > 0 && !preRoll.reached(stepped, bytes)) preRoll.step(stepped, bytes, index_[--landing].size);
    return index_[landing].offset - static_cast<int64_t>(kFlvTagHeaderBytes);
}
