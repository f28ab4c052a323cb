/*
 * Checks the creation, registration, ageing and removal of temp folders, and the process id text
 * that goes into their names. The fixture points TMPDIR at a fresh folder, so the functions under
 * test and the direct file system checks look at the same place. The handler that runs at exit can
 * only be seen from outside, so a separate probe program is started for it and its folder
 * inspected afterwards.
 */
#include "checker/tempdirs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/text.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Every test gets its own temp folder through TMPDIR.
class TempDirs : public ::testing::Test {
protected:
    void SetUp() override { setenv("TMPDIR", tmp.path().c_str(), 1); }
    void TearDown() override { unsetenv("TMPDIR"); }
    void makeAged(const std::string& name, int hours) {
        const std::string p = tmp.file(name);
        fs::create_directory(p);
        // The stream is a temporary and closes at the end of this statement. Adding an entry
        // renews the folder's modification time, so the file must be written before the time is
        // set back.
        std::ofstream(p + "/f") << "x";
        const time_t t = std::time(nullptr) - hours * 3600;
        // The first element is the access time, the second the modification time.
        const timespec times[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    testutil::TempDir tmp{"tempdirs"};
};

TEST_F(TempDirs, ProfileFolderIsNewPrivateAndNamedByGuid) {
    const std::string p = wideToUtf8(createTempProfile());
    ASSERT_FALSE(p.empty());
    const std::string name = fs::path(p).filename().string();
    // 38 is 32 hex digits, four hyphens and two braces.
    ASSERT_EQ(name.size(), std::string("zorv-plugin-check-").size() + 38);
    EXPECT_EQ(name.rfind("zorv-plugin-check-{", 0), 0u);
    EXPECT_EQ(name.back(), '}');
    // The prefix has 18 characters, so guid starts with the brace and every position is one higher
    // than in a bare GUID: the first hyphen is at 9, not 8.
    const std::string guid = name.substr(18);
    for (size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(guid[i], '-');
    EXPECT_EQ(guid[15], '4');  // version 4
    for (char c : guid) EXPECT_FALSE(c >= 'a' && c <= 'f') << guid;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(createTempProfile(), utf8ToWide(p));
}

TEST_F(TempDirs, TestFolderNameAndRegistration) {
    const std::string pid = cachedTestPid();
    const std::u16string a = makeTestTempDir("zorv_plugin_check", true);
    const std::u16string b = makeTestTempDir("zorv_plugin_check", true);
    // A second call with the same name returns the folder that already exists, and it must be
    // registered only once.
    EXPECT_EQ(a, b);
    EXPECT_EQ(wideToUtf8(a), tmp.file("zorv_test_zorv_plugin_check_" + pid));
    int count = 0;
    for (const std::u16string& d : registeredTestDirsSnapshot()) count += d == a ? 1 : 0;
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(fs::is_directory(wideToUtf8(a)));
}

TEST_F(TempDirs, AFolderOfTheNameThatIsNotOursIsRefused) {
    const std::string target = tmp.file("elsewhere");
    fs::create_directory(target);
    // The name is taken beforehand by a link to a real directory, so a check that followed links
    // would wrongly accept it.
    fs::create_directory_symlink(target, tmp.file("zorv_test_linked_" + cachedTestPid()));
    EXPECT_TRUE(makeTestTempDir("linked", false).empty());
    testutil::writeFile(tmp.file("zorv_test_file_" + cachedTestPid()), "x");
    EXPECT_TRUE(makeTestTempDir("file", false).empty());
}

TEST_F(TempDirs, SweepRemovesOnlyStaleFoldersOfOtherRuns) {
    makeAged("zorv_test_tool_111", 49);
    makeAged("zorv_test_tool_222", 47);
    makeAged("zorv_test_tool_33a", 49);
    makeAged("zorv_test_tool_" + cachedTestPid(), 49);
    makeAged("zorv_test_other_444", 49);
    makeAged("zorv_test_tool_", 49);
    // The limit is 48 hours, so of the folders aged 49 hours only 111 goes: 33a is not all digits,
    // one carries this run's own id, one belongs to another name and one has no id.
    sweepStaleTestDirs(tmp.path(), "tool", 48 * 3600);
    EXPECT_FALSE(fs::exists(tmp.file("zorv_test_tool_111")));
    EXPECT_TRUE(fs::exists(tmp.file("zorv_test_tool_222")));
    EXPECT_TRUE(fs::exists(tmp.file("zorv_test_tool_33a")));
    EXPECT_TRUE(fs::exists(tmp.file("zorv_test_tool_" + cachedTestPid())));
    EXPECT_TRUE(fs::exists(tmp.file("zorv_test_other_444")));
    EXPECT_TRUE(fs::exists(tmp.file("zorv_test_tool_")));
}

TEST_F(TempDirs, RemoveTreeRemovesLinksButNeverTheirTargets) {
    const std::string outside = tmp.file("outside");
    fs::create_directories(outside + "/sub");
    testutil::writeFile(outside + "/keep.txt", "keep");
    const std::string tree = tmp.file("tree");
    fs::create_directories(tree + "/a/b/c");
    testutil::writeFile(tree + "/a/b/c/file", "x");
    fs::create_directory_symlink(outside, tree + "/a/dirlink");
    fs::create_symlink(outside + "/keep.txt", tree + "/filelink");
    // Opening a FIFO for reading can block until a writer comes, so removal must not depend on
    // opening it.
    mkfifo((tree + "/a/fifo").c_str(), 0600);
    removeTree(utf8ToWide(tree));
    // symlink_status does not follow links, so even a link left dangling would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(testutil::readFile(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(outside + "/sub"));
    // A link given as the root is removed as a link too.
    fs::create_directory_symlink(outside, tmp.file("rootlink"));
    removeTree(utf8ToWide(tmp.file("rootlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("rootlink"))));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    removeTree(utf8ToWide(tmp.file("does-not-exist")));
}

TEST_F(TempDirs, ExitHandlerRemovesTheFolderUnlessKept) {
    const struct {
        const char* env;
        bool kept;
    } cases[] = {{"", false}, {"ZORV_TEST_NECHAT=1", true}, {"ZORV_TEST_NECHAT=", true}};
    // The folder is kept as soon as the variable exists, even with an empty value.
    for (const auto& c : cases) {
        const testutil::RunResult r = testutil::runShell(std::string("env -u ZORV_TEST_PID ") + c.env + " TMPDIR=" +
                                                         tmp.path() + " " + testutil::testProgram("tempdir_probe"));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string dir = testutil::splitLines(r.out).at(0);
        EXPECT_EQ(fs::exists(dir + "/zorv.log"), c.kept) << c.env;
        // Clears what a kept run left behind; where the handler has already removed the folder,
        // this is a call on a missing path.
        removeTree(utf8ToWide(dir));
    }
}

TEST(TestPid, EnvironmentValueOrOwnProcessId) {
    const struct {
        const char* value;
        // Ten digits are accepted and kept as written, leading zero included; eleven digits, a
        // letter or an empty value lead to the process's own id.
        bool used;
    } cases[] = {{"4711", true}, {"12345678901", false}, {"12a4", false}, {"", false}, {"0123456789", true}};
    for (const auto& c : cases) {
        setenv("ZORV_TEST_PID", c.value, 1);
        const std::string pid = testPidText();
        if (c.used) {
            EXPECT_EQ(pid, c.value);
        } else {
            EXPECT_EQ(pid, std::to_string(getpid())) << c.value;
            // The own id is also written back to the environment, where child processes inherit
            // it.
            EXPECT_STREQ(getenv("ZORV_TEST_PID"), pid.c_str());
        }
    }
    unsetenv("ZORV_TEST_PID");
}

}  // namespace
