#include "media.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "refdecode.h"
#include "testutil.h"

namespace testutil {
namespace {

RunResult ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

}  // namespace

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

std::string damagedFlacFixture(FlacDamage damage) {
    namespace fs = std::filesystem;
    const std::string source = mediaFixture(
        "damage-source.flac", "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=48000:d=3' -c:a flac");
    const bool zeros = damage == FlacDamage::zeroedStretch;
    const fs::path target = fs::path(source).parent_path() / (zeros ? "damaged-zeros.flac" : "damaged-scattered.flac");
    std::error_code ec;
    if (fs::exists(target, ec)) return target.string();
    std::string bytes = readFile(source);
    const size_t n = bytes.size();
    constexpr size_t kKeep = 8192;
    if (zeros) {
        bytes.replace(n / 4, kKeep, kKeep, '\0');
    } else {
        uint64_t x = 3;
        auto next = [&x] { return x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu; };
        for (int i = 0; i < 300; ++i) {
            const size_t at = kKeep + next() % (n - kKeep);
            bytes[at] = static_cast<char>((next() >> 16) & 0xFF);
        }
    }
    // Written under a private name and renamed, as the fixtures are.
    const fs::path temp = target.parent_path() / (".part-" + std::to_string(getpid()) + "-" + target.filename().string());
    writeFile(temp.string(), bytes);
    fs::rename(temp, target);
    return target.string();
}

std::vector<std::string> mediaPackets(const std::string& path) {
    const RunResult r = ffmpeg({"-i", path, "-map", "0:a:0", "-c", "copy", "-f", "framecrc", "-"});
    if (r.exitCode != 0) throw std::runtime_error("ffmpeg cannot split " + path + ": " + r.err);
    // Lines "stream, dts, pts, duration, size, checksum"; '#' lines are comments.
    std::vector<size_t> sizes;
    size_t total = 0;
    for (const std::string& line : splitLines(r.out)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && std::getline(fields, field, ','); ++i) {
        }
        sizes.push_back(std::stoul(field));
        total += sizes.back();
    }
    const std::string bytes = readFile(path);
    if (total > bytes.size() || sizes.empty()) throw std::runtime_error("packets do not fit " + path);
    std::vector<std::string> packets;
    size_t at = bytes.size() - total;
    for (size_t n : sizes) {
        packets.push_back(bytes.substr(at, n));
        at += n;
    }
    return packets;
}

std::vector<float> ffmpegDecodeFloat(const std::string& path) { return referenceDecode(path); }

double peakDbfs(const std::vector<float>& interleaved, size_t from, size_t to) {
    float peak = 0;
    for (size_t i = from; i < std::min(to, interleaved.size()); ++i) peak = std::max(peak, std::fabs(interleaved[i]));
    return 20.0 * std::log10(peak);
}

}  // namespace testutil
