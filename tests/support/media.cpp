#include "media.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "testutil.h"

namespace testutil {

std::string mediaFixture(const std::string& name, const std::string& ffmpegArgs) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(ZORV_BINARY_DIR) / "fixtures";
    const fs::path target = dir / name;
    std::error_code ec;
    if (fs::exists(target, ec)) return target.string();
    fs::create_directories(dir);
    // The private name keeps the extension, so ffmpeg picks the same format.
    const fs::path temp = dir / (".part-" + std::to_string(getpid()) + "-" + name);
    const RunResult r = runShell("ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs +
                                 " '" + temp.string() + "'");
    if (r.exitCode != 0 || !fs::exists(temp, ec)) {
        fs::remove(temp, ec);
        throw std::runtime_error("ffmpeg failed for " + name + ": " + r.err);
    }
    fs::rename(temp, target);
    return target.string();
}

}  // namespace testutil
