/*
 * Opens local files for reading only and wraps the C stream calls so that a null stream counts as
 * an ordinary failure.
 */
#include "containers/common/widefile.h"

#include "core/text.h"
#include "platform/localfile.h"

std::FILE* openWideFile(const std::u16string& path, const std::u16string& mode) {
    if (path.empty()) return nullptr;
    if (mode != u"rb" && mode != u"r") return nullptr;
    const std::u16string& name = path.size() < 240 ? path : toLongPath(path);
    return platform::openStreamForReading(platform::systemPath(name));
}

bool fileSeek(std::FILE* file, int64_t offset, int origin) {
    return file != nullptr && std::fseek(file, static_cast<long>(offset), origin) == 0;
}

int64_t fileTell(std::FILE* file) {
    if (file == nullptr) return -1;
    const long position = std::ftell(file);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t fileSizeOf(std::FILE* file) {
    if (!fileSeek(file, 0, SEEK_END)) return -1;
    // A failed fileTell passes its -1 on as the size, after the rewind. The position the stream
    // had before the call is lost.
    const int64_t size = fileTell(file);
    if (!fileSeek(file, 0, SEEK_SET)) return -1;
    return size;
}
