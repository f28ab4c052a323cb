// Makes this process's test folder, writes a file into it, prints its path and
// exits, so a test can watch what the exit handler does with it.
#include <cstdio>
#include <fstream>

#include "checker/tempdirs.h"
#include "core/text.h"

int main() {
    const std::string dir = wideToUtf8(makeTestTempDir("probe", true));
    if (dir.empty()) return 1;
    std::ofstream(dir + "/zorv.log") << "x\n";
    std::printf("%s\n", dir.c_str());
    return 0;
}
