// The replay program of a fuzz target, built with the test suite:
//   <program> --seeds <folder>   writes the target's seeds into the folder (made anew)
//   <program> <file or folder>...  feeds every file (the files of a folder, in
//                                  name order) to the target once
// Replaying prints how many inputs ran and fails when there were none, so a
// corpus that was never made cannot pass as clean.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

int writeSeeds(const fs::path& folder) {
    fuzz::Seeds seeds;
    zorvFuzzSeeds(seeds);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : seeds.items()) testutil::writeFile((folder / name).string(), bytes);
    return seeds.items().empty() ? 1 : 0;
}

void collect(const fs::path& path, std::vector<fs::path>& files) {
    if (fs::is_directory(path)) {
        std::vector<fs::path> inside;
        for (const fs::directory_entry& e : fs::directory_iterator(path))
            if (e.is_regular_file()) inside.push_back(e.path());
        std::sort(inside.begin(), inside.end());
        files.insert(files.end(), inside.begin(), inside.end());
    } else if (fs::is_regular_file(path)) {
        files.push_back(path);
    }
}

int replay(const std::vector<fs::path>& paths) {
    std::vector<fs::path> files;
    for (const fs::path& p : paths) collect(p, files);
    for (const fs::path& file : files) {
        const std::string bytes = testutil::readFile(file.string());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return files.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "--seeds") return writeSeeds(argv[2]);
        return replay(std::vector<fs::path>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
