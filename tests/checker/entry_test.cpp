// The command line of the tool, run as a real process.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

const char* const kUsage =
    "Použití / Usage: zorv_plugin_check <složka balíčku / package directory> [--prehrat [\"hledaný text\"]]\n"
    "  --prehrat: najde položku, nechá plugin připravit médium a Zorv ho zkusí přehrát\n"
    "             finds an item, prepares media and Zorv tries to play it\n";

TEST(Entry, WrongCommandLinesPrintUsageAndExit2) {
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"pkg", "--prehrat", "text", "extra"},
        {"pkg", "--PREHRAT"},
        {"pkg", "--prehrat=x"},
        {"pkg", "-p"},
        {"pkg", ""},
    };
    for (const auto& args : lines) {
        std::vector<std::string> argv = {testutil::toolPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        const testutil::RunResult r = testutil::runProgram(argv);
        EXPECT_EQ(r.exitCode, 2) << args.size();
        EXPECT_EQ(r.out, kUsage) << args.size();
    }
}

}  // namespace
