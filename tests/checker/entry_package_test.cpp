// The program entry up to the manifest line, run as a real process on package
// folders made in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;

std::string manifest(const std::string& extra) {
    return R"({"id":"cz.example.test","name":"Test","version":"1.0","command":["plugin.exe"],"capabilities":[])" +
           extra + "}";
}

testutil::RunResult runTool(const std::string& folder) { return testutil::runProgram({testutil::toolPath(), folder}); }

TEST(EntryPackage, ManifestLineAndFailures) {
    struct Case {
        const char* extra;       // more members of the manifest
        const char* firstLine;   // the line the run starts with
        bool passesManifest;     // whether the manifest line is followed by the next step
    };
    const std::vector<Case> cases = {
        {R"(,"protocolVersions":[1])", "[OK] manifest (cache: none)", true},
        {R"(,"protocolVersions":[2,1],"cache":"session")", "[OK] manifest (cache: session)", true},
        {R"(,"protocolVersions":[1],"cache":"persistent")", "[OK] manifest (cache: persistent)", true},
        {R"(,"protocolVersions":[2])", "[CHYBA / FAIL] protocolVersions: Balíček nenabízí verzi 1 / Package does not offer v1", false},
        {R"(,"protocolVersions":[1],"cache":"Session")",
         "[CHYBA / FAIL] manifest: Neplatné nebo chybějící pole manifestu: cache / Package validation failed", false},
        {R"(,"protocolVersions":[1],"id":"x.y")",
         "[CHYBA / FAIL] manifest: Neplatný nebo nejednoznačný JSON manifestu. / Package validation failed", false},
    };
    for (const Case& c : cases) {
        testutil::TempDir tmp("entry");
        testutil::writeFile(tmp.file("plugin.json"), manifest(c.extra));
        testutil::writeFile(tmp.file("plugin.exe"), "");
        const testutil::RunResult r = runTool(tmp.path());
        const std::vector<std::string> lines = testutil::splitLines(r.out);
        ASSERT_FALSE(lines.empty()) << c.extra;
        EXPECT_EQ(lines[0], c.firstLine) << c.extra;
        // The empty program cannot start: the run fails right after the manifest line.
        EXPECT_EQ(lines.size(), c.passesManifest ? 2u : 1u) << r.out;
        if (c.passesManifest) {
            EXPECT_EQ(lines[1], "[CHYBA / FAIL] start: Proces se nepodařilo spustit v jobu / Cannot start process in a job");
        }
        EXPECT_EQ(r.exitCode, 1) << c.extra;
    }
}

TEST(EntryPackage, PackageFailureLines) {
    testutil::TempDir tmp("entry");
    const testutil::RunResult missing = runTool(tmp.file("none"));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "[CHYBA / FAIL] manifest: Balíček není dostupná místní složka bez odkazů. / Package validation failed\n");
    const testutil::RunResult noManifest = runTool(tmp.path());
    EXPECT_EQ(noManifest.out, "[CHYBA / FAIL] manifest: Chybí čitelný manifest plugin.json. / Package validation failed\n");
    // A relative folder cannot be made absolute from a current folder that no longer exists.
    const testutil::RunResult gone = testutil::runShell("mkdir \"" + tmp.file("cwd") + "\" && cd \"" + tmp.file("cwd") +
                                                        "\" && rmdir \"" + tmp.file("cwd") + "\" && exec \"" +
                                                        testutil::toolPath() + "\" pkg");
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.out, "[CHYBA / FAIL] manifest: Nelze určit místní cestu balíčku. / Package validation failed\n");
}

TEST(EntryPackage, FifoInsidePackageDoesNotBlock) {
    testutil::TempDir tmp("entry");
    testutil::writeFile(tmp.file("plugin.json"), manifest(R"(,"protocolVersions":[1])"));
    testutil::writeFile(tmp.file("plugin.exe"), "");
    ASSERT_EQ(testutil::runShell("mkfifo \"" + tmp.file("zz") + "\"").exitCode, 0);
    // timeout ends the tool with 124 if opening the FIFO blocked.
    const testutil::RunResult r = testutil::runProgram({"/usr/bin/timeout", "20", testutil::toolPath(), tmp.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "[CHYBA / FAIL] manifest: Balíček obsahuje nepovolený odkaz, kolizi nebo nečitelnou položku. / Package "
              "validation failed\n");
}

}  // namespace
