// The command line of the tool, run as a real process.
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

namespace {

// Compared with the whole output, so any change of wording or spacing in the tool's usage text has
// to be repeated here.
const char* const kUsage =
    "Použití / Usage: zorv_plugin_check <složka balíčku / package directory> [--prehrat [\"hledaný text\"]]\n"
    "  --prehrat: najde položku, nechá plugin připravit médium a Zorv ho zkusí přehrát\n"
    "             finds an item, prepares media and Zorv tries to play it\n";

// The switch must match exactly, including its case, and an empty second argument counts as wrong
// too. Exit code 2 sets these apart from a failed package, which gives 1.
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
        // The tool's path comes first, so the empty case runs it with no arguments.
        std::vector<std::string> argv = {testutil::toolPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        const testutil::RunResult r = testutil::runProgram(argv);
        EXPECT_EQ(r.exitCode, 2) << args.size();
        EXPECT_EQ(r.out, kUsage) << args.size();
    }
}

}  // namespace

namespace {

// Both cases share one temporary folder and differ only in the variable that keeps the log folder.
TEST(Entry, PlaybackModeKeepsItsLogInAThrowAwayFolder) {
    testutil::TempDir tmp("entry");
    const std::string missing = tmp.file("no-such-package");
    const struct {
        // An empty string adds just a blank to the shell command, so env gets no extra assignment.
        const char* keep;
        bool kept;
    } cases[] = {{"", false}, {"ZORV_TEST_NECHAT=1", true}};
    for (const auto& c : cases) {
        // The two variables are removed so that values from the test's own environment cannot
        // reach the tool.
        const testutil::RunResult r = testutil::runShell("env -u ZORV_TEST_PID -u LOCALAPPDATA " + std::string(c.keep) +
                                                         " TMPDIR=" + tmp.path() + " " + testutil::toolPath() + " " +
                                                         missing + " --prehrat");
        // Code 1, not 2: the command line is accepted and the run fails on the package.
        EXPECT_EQ(r.exitCode, 1);
        const std::vector<std::string> lines = testutil::splitLines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("[CHYBA / FAIL] manifest: ", 0), 0u) << r.out;
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("zorv_test_zorv_plugin_check_", 0) != 0) continue;
            found = true;
            const std::string log = testutil::readFile(entry.path().string() + "/Zorv/zorv.log");
            // The start and end lines together show that the log is complete even when the run
            // fails.
            EXPECT_NE(log.find("===== start: zorv_plugin_check 0.7.88 | "), std::string::npos) << log;
            EXPECT_NE(log.find("===== konec ====="), std::string::npos) << log;
            // Clears the kept folder so that a later case in the same place cannot find it.
            std::filesystem::remove_all(entry.path());
        }
        EXPECT_EQ(found, c.kept);
    }
}

}  // namespace
