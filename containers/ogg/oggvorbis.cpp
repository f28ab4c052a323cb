/*
 * Wraps libvorbisfile, which does the page handling, decoding and seeking itself, reading through
 * C stream callbacks. Opening takes the format from the first link, and that format is then fixed:
 * both the length sum and the read loop stop at a link that differs, so the reported length and
 * the delivered frames follow the same rule. Reads turn libvorbisfile's separate channel planes
 * into interleaved samples, reorder them and advance cursor_.
 */
#include "containers/ogg/oggvorbis.h"

#include <algorithm>
#include <mutex>

#include "containers/common/widefile.h"
#include "mediainfo/sniff.h"

bool isOggExtension(const std::string& address) { return matchesExtension(address, {".ogg", ".oga"}); }

namespace {

// libvorbisfile reads the local file through these; they never throw.
size_t fileRead(void* destination, size_t size, size_t count, void* user) {
    if (size == 0 || count == 0) return 0;
    return std::fread(destination, size, count, static_cast<std::FILE*>(user));
}

// libvorbisfile expects the fseek convention, 0 for success and -1 for failure; a failing seek at
// open makes it treat the input as unseekable.
int fileSeekCallback(void* user, ogg_int64_t offset, int origin) {
    return fileSeek(static_cast<std::FILE*>(user), offset, origin) ? 0 : -1;
}

long fileTellCallback(void* user) { return static_cast<long>(fileTell(static_cast<std::FILE*>(user))); }

// The file stays the reader's: ov_clear does not close it.
const ov_callbacks kFileCallbacks = {fileRead, fileSeekCallback, nullptr, fileTellCallback};

}  // namespace

OggVorbisReader::OggVorbisReader() = default;

OggVorbisReader::~OggVorbisReader() { close(); }

// ov_clear must come before input_.reset, while the stream behind the callbacks is still open. The
// callback table has no close function, so input_ alone closes the file.
void OggVorbisReader::close() {
    unpublish();
    std::lock_guard<std::mutex> lock(mutex());
    if (fileOpen_) ov_clear(&file_);
    fileOpen_ = false;
    input_.reset();
    channels_ = sampleRate_ = 0;
    length_ = cursor_ = 0;
    setCursor(0);
}

bool OggVorbisReader::open(const std::u16string& path) {
    close();
    if (openSteps(path)) return true;
    close();
    return false;
}

bool OggVorbisReader::openSteps(const std::u16string& path) {
    input_.reset(openWideFile(path, u"rb"));
    if (!input_) return false;
    if (ov_open_callbacks(input_.get(), &file_, nullptr, 0, kFileCallbacks) != 0) return false;
    // Set only after success, because a failed ov_open_callbacks has already cleared file_ and
    // close must not clear it again.
    fileOpen_ = true;
    const vorbis_info* info = ov_info(&file_, -1);
    if (info == nullptr || info->channels <= 0 || info->rate <= 0 || info->rate > INT32_MAX) return false;
    channels_ = info->channels;
    sampleRate_ = static_cast<int32_t>(info->rate);
    waveOrder_ = WaveOrder(channels_);
    length_ = playableLength();
    cursor_ = 0;
    setFormat(static_cast<uint32_t>(channels_), static_cast<uint32_t>(sampleRate_));
    setCursor(0);
    setLengthOrUnknown(length_);
    return publish(*this);
}

// Adds up links until the format changes: two stereo links of 48000 frames followed by a mono link
// give 96000. A result of 0 means unknown and also covers a link whose own length cannot be told.
uint64_t OggVorbisReader::playableLength() {
    if (ov_pcm_total(&file_, -1) < 1) return 0;  // not seekable, or unknown
    uint64_t total = 0;
    for (long link = 0; link < ov_streams(&file_); ++link) {
        const vorbis_info* info = ov_info(&file_, static_cast<int>(link));
        if (info == nullptr || info->channels != channels_ || info->rate != sampleRate_) break;
        const ogg_int64_t frames = ov_pcm_total(&file_, static_cast<int>(link));
        if (frames < 0) return 0;
        total += static_cast<uint64_t>(frames);
    }
    return total;
}

// May take many decoder calls, since ov_read_float often returns fewer frames than asked. Frames
// gathered before an error or a format change still count as success; the end is reported only
// when a call yields none.
ma_result OggVorbisReader::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (!fileOpen_ || channels_ == 0) return containers::kInvalidOperation;
    const auto ch = static_cast<size_t>(channels_);
    int errors = 0;
    while (framesRead < frameCount) {
        float** planes = nullptr;
        int link = -1;
        const int want = static_cast<int>(std::min<uint64_t>(frameCount - framesRead, kReadChunk));
        const long got = ov_read_float(&file_, &planes, want, &link);
        if (got == OV_HOLE || got == OV_EBADLINK) {
            // Errors in a row are limited so that a damaged file cannot hold the loop: 64 are
            // passed over, the 65th ends this read, and good frames start the count again.
            if (++errors > kMaxErrorsInARow) break;
            continue;
        }
        if (got < 1) break;
        errors = 0;
        const vorbis_info* info = ov_info(&file_, link);
        // Checked before copying, because a link with other channels would not fit the interleaved
        // layout of out.
        if (info == nullptr || info->channels != channels_ || info->rate != sampleRate_) break;
        float* dst = out + framesRead * ch;
        for (long f = 0; f < got; ++f)
            for (size_t c = 0; c < ch; ++c) dst[static_cast<size_t>(f) * ch + c] = planes[c][f];
        waveOrder_.apply(dst, static_cast<size_t>(got));
        framesRead += static_cast<uint64_t>(got);
    }
    cursor_ += framesRead;
    setCursor(cursor_);
    return framesRead > 0 ? containers::kSuccess : containers::kAtEnd;
}

// The range check comes first, as a larger value would turn negative in the signed offset. On
// failure cursor_ stays as it was.
ma_result OggVorbisReader::seekToFrame(uint64_t frame) {
    if (!fileOpen_) return containers::kInvalidOperation;
    if (frame > static_cast<uint64_t>(INT64_MAX) || ov_pcm_seek(&file_, static_cast<ogg_int64_t>(frame)) != 0)
        return containers::kError;
    cursor_ = frame;
    setCursor(cursor_);
    return containers::kSuccess;
}
