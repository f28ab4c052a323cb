// Package loading and pinning over small package trees made in a temporary folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/text.h"
#include "platform/startup.h"
#include "plugins/package.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// Builds real package folders on disk, changes them in one respect and checks whether loading
// gives a valid package with pinned descriptors or a particular error text, compared word for
// word. A table row changes a fresh valid tree and then names the folder to load, so rows do not
// affect one another. The texts also show which stage refused: folder chain, manifest file, tree
// walk or program path. Separate tests cover the handle limit, mounts, folder creation and the
// name order. Tests that need special rights or a high open-file limit skip themselves when these
// are lacking.
const char* const kFolder = "Balíček není dostupná místní složka bez odkazů.";
const char* const kManifestFile = "Chybí čitelný manifest plugin.json.";
const char* const kTree = "Balíček obsahuje nepovolený odkaz, kolizi nebo nečitelnou položku.";
const char* const kProgram = "Program z manifestu nemá stejnou cestu jako položka v balíčku.";

// The program goes into the JSON text as it is, so a backslash must arrive already escaped for
// JSON. The C++ literal "bin\\\\plugin.exe" puts two backslashes in the text and the parser makes
// them one.
std::string manifestText(const std::string& program = "plugin.exe") {
    return R"({"id":"cz.example.test","name":"Test","version":"1.0","protocolVersions":[1],"command":[")" + program +
           R"("],"capabilities":[]})";
}

// A valid package folder "pkg" inside a temporary folder.
struct PackageTree {
    // Must stay declared before dir, whose initialiser reads its path; members are initialised in
    // order of declaration.
    testutil::TempDir tmp{"pkg"};
    std::string dir = tmp.path() + "/pkg";
    PackageTree() {
        fs::create_directory(dir);
        testutil::writeFile(dir + "/plugin.json", manifestText());
        testutil::writeFile(dir + "/plugin.exe", "#!/bin/sh\n");
    }
    // Joins plain bytes without checking or normalising, so names such as "\xFF" or "a\\b" reach
    // the file system unchanged.
    std::string at(const std::string& relative) const { return dir + "/" + relative; }
};

plugins::Package load(const std::string& path) { return plugins::loadPackage(utf8ToWide(path)); }

// The ASSERT macros return only from this helper, not from the test that called it.
void makeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so at least one zero byte of the cleared array is left to end the path; the
    // copy below writes no terminator.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the file that bind made, so the tree walk still finds
    // the socket.
    close(fd);
}

// A character device of the kind of /dev/tty; where devices cannot be made
// (no privilege) a FIFO stands in, which is refused by the same test of kind.
void makeDevice(const std::string& path) {
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(5, 0)) != 0) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
}

// Three levels give "d/d/d", without a leading separator, ready to be appended to the package
// path.
std::string nested(int levels) {
    std::string rel;
    for (int i = 0; i < levels; ++i) rel += (i ? "/d" : "d");
    return rel;
}

TEST(Package, ValidPackagePinsTheProgram) {
    PackageTree t;
    const plugins::Package p = load(t.dir);
    // Stops here on failure, since the checks below would only add noise for a package that did
    // not load.
    ASSERT_TRUE(p.valid()) << p.error;
    EXPECT_EQ(p.status, plugins::kPackageValid);
    EXPECT_TRUE(p.error.empty());
    EXPECT_EQ(p.folder, utf8ToWide(t.dir));
    EXPECT_EQ(p.programPath(), t.at("plugin.exe"));
    EXPECT_EQ(p.manifest.id, "cz.example.test");
    ASSERT_GE(p.programFd(), 0);
    // The link under /proc/self/fd names the file a descriptor really has open. This proves that
    // the pinned descriptor is the program itself, not just some valid number.
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(p.programFd())), fs::path(t.at("plugin.exe")));
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(p.folderFd())), fs::path(t.dir));
    // Every level of the chain, the manifest twice (read, then walked) and the program.
    size_t levels = 0;
    // Iterating an absolute path gives "/" first, which is not counted. For /tmp/x/pkg that leaves
    // 3 levels, so 6 pinned descriptors are expected.
    for (const auto& part : fs::path(t.dir)) levels += part != "/";
    EXPECT_EQ(p.pinned.size(), levels + 3);
    for (const auto& fd : p.pinned) EXPECT_TRUE(fd.valid());
}

TEST(Package, FolderArgumentForms) {
    PackageTree t;
    // The working directory belongs to the whole process, so it is saved here and restored below
    // for the tests that follow.
    const fs::path before = fs::current_path();
    fs::current_path(t.tmp.path());
    // No folder x is made, so "x/../pkg" can load only if the ".." is resolved in the text and not
    // by the file system. Each form must report the same clean absolute folder.
    const std::vector<std::string> forms = {"pkg", "./pkg", "pkg/", "x/../pkg", t.tmp.path() + "//pkg/.", t.dir + "/"};
    for (const std::string& form : forms) {
        const plugins::Package p = load(form);
        EXPECT_TRUE(p.valid()) << form << ": " << p.error;
        EXPECT_EQ(p.folder, utf8ToWide(t.dir)) << form;
    }
    // From the root, the path without its first slash is a relative path to the same folder.
    fs::current_path("/");
    const std::string fromRoot = t.dir.substr(1);
    EXPECT_TRUE(load(fromRoot).valid()) << fromRoot;
    fs::current_path(before);
    EXPECT_EQ(load("").error, "Nelze určit místní cestu balíčku.");
    // Two leading separators name a network path, even where the local folder exists.
    EXPECT_EQ(load("/" + t.dir).error, kFolder);
}

// Rows may leave out the last member; the default makes the runner load the package folder itself.
struct TreeCase {
    const char* what;
    std::function<void(PackageTree&)> make;
    const char* error;  // nullptr: valid
    std::function<std::string(PackageTree&)> folder = nullptr;  // the folder to load, t.dir when unset
};

void runTreeCases(const std::vector<TreeCase>& cases) {
    for (const TreeCase& c : cases) {
        PackageTree t;
        c.make(t);
        // The folder is asked for after the change was made, because some rows load a link or a
        // renamed folder that exists only from then on.
        const plugins::Package p = load(c.folder ? c.folder(t) : t.dir);
        // A refused package must also offer no program: the path stays empty and the descriptor is
        // -1, so a caller that overlooks the error has nothing to start.
        if (c.error) {
            EXPECT_FALSE(p.valid()) << c.what;
            EXPECT_EQ(p.error, c.error) << c.what;
            EXPECT_TRUE(p.program.empty()) << c.what;
            EXPECT_EQ(p.programFd(), -1) << c.what;
        } else {
            EXPECT_TRUE(p.valid()) << c.what << ": " << p.error;
        }
    }
}

TEST(Package, FolderChain) {
    runTreeCases({
        {"missing folder", [](PackageTree&) {}, kFolder, [](PackageTree& t) { return t.at("none"); }},
        {"folder is a file", [](PackageTree&) {}, kFolder, [](PackageTree& t) { return t.at("plugin.exe"); }},
        {"folder is a link", [](PackageTree& t) { fs::create_directory_symlink(t.dir, t.tmp.file("link")); }, kFolder,
         [](PackageTree& t) { return t.tmp.file("link"); }},
        {"link in the chain",
         [](PackageTree& t) {
             // The package folder itself stays a real one and only its parent "via" is a link, so
             // this row fails only if levels above the package are checked too.
             fs::create_directory(t.tmp.file("real"));
             fs::rename(t.dir, t.tmp.file("real/pkg"));
             fs::create_directory_symlink(t.tmp.file("real"), t.tmp.file("via"));
         },
         kFolder, [](PackageTree& t) { return t.tmp.file("via/pkg"); }},
        {"unsafe level", [](PackageTree& t) { fs::rename(t.dir, t.tmp.file("pkg.")); }, kFolder,
         [](PackageTree& t) { return t.tmp.file("pkg."); }},
        {"level with a backslash", [](PackageTree& t) { fs::rename(t.dir, t.tmp.file("a\\pkg")); }, kFolder,
         [](PackageTree& t) { return t.tmp.file("a\\pkg"); }},
    });
    // This check takes an already normalised absolute path: ".." and a trailing slash are refused
    // here, although load() accepts such forms. The root alone may end in a slash.
    EXPECT_FALSE(plugins::isLocalDrivePath(u"//server/share"));
    EXPECT_FALSE(plugins::isLocalDrivePath(u"relative"));
    EXPECT_FALSE(plugins::isLocalDrivePath(u"/a/../b"));
    EXPECT_FALSE(plugins::isLocalDrivePath(u"/a/"));
    EXPECT_FALSE(plugins::isLocalDrivePath(std::u16string(u"/a") + char16_t(0xD800)));
    EXPECT_TRUE(plugins::isLocalDrivePath(u"/"));
    EXPECT_TRUE(plugins::isLocalDrivePath(u"/tmp"));
}

TEST(Package, ManifestFile) {
    // A manifest that is not a plain file with a single link, or is too large, gives the general
    // file error. One that could be read but has bad content gives the JSON or field message
    // instead.
    runTreeCases({
        {"missing", [](PackageTree& t) { fs::remove(t.at("plugin.json")); }, kManifestFile},
        {"a folder", [](PackageTree& t) { fs::remove(t.at("plugin.json")); fs::create_directory(t.at("plugin.json")); }, kManifestFile},
        {"a link",
         [](PackageTree& t) {
             // The link leads to a good manifest, so the refusal is due to the link and not to the
             // content.
             fs::rename(t.at("plugin.json"), t.tmp.file("m.json"));
             fs::create_symlink(t.tmp.file("m.json"), t.at("plugin.json"));
         },
         kManifestFile},
        {"hard-linked", [](PackageTree& t) { fs::create_hard_link(t.at("plugin.json"), t.tmp.file("second")); }, kManifestFile},
        {"a FIFO", [](PackageTree& t) { fs::remove(t.at("plugin.json")); ASSERT_EQ(mkfifo(t.at("plugin.json").c_str(), 0600), 0); }, kManifestFile},
        {"1,048,577 bytes",
         [](PackageTree& t) {
             // Spaces after the closing brace are legal JSON whitespace, so the text stays valid
             // and only its size changes. 0x100001 is one byte over the limit.
             const std::string m = manifestText();
             testutil::writeFile(t.at("plugin.json"), m + std::string(0x100001 - m.size(), ' '));
         },
         kManifestFile},
        {"1,048,576 bytes",
         [](PackageTree& t) {
             // Exactly 0x100000 bytes, the largest manifest that is accepted.
             const std::string m = manifestText();
             testutil::writeFile(t.at("plugin.json"), m + std::string(0x100000 - m.size(), ' '));
         },
         nullptr},
        {"empty", [](PackageTree& t) { testutil::writeFile(t.at("plugin.json"), ""); }, "Neplatný nebo nejednoznačný JSON manifestu."},
        {"field error", [](PackageTree& t) { testutil::writeFile(t.at("plugin.json"), R"({"id":"x"})"); },
         "Neplatné nebo chybějící pole manifestu: id"},
    });
}

TEST(Package, EntriesOfTheTree) {
    // Links are refused wherever they point, even to a file of the same package. For hard links
    // the second name may lie outside the tree, so looking for duplicates inside it would not be
    // enough. The bytes ED A0 80 are a surrogate written as UTF-8, which the encoding forbids.
    // Depth is counted below the package folder: 64 levels pass and 65 do not.
    runTreeCases({
        {"link to a file", [](PackageTree& t) { fs::create_symlink("plugin.exe", t.at("l")); }, kTree},
        {"dangling link", [](PackageTree& t) { fs::create_symlink("nowhere", t.at("l")); }, kTree},
        {"link to a folder deeper", [](PackageTree& t) { fs::create_directories(t.at("a/b")); fs::create_directory_symlink("/", t.at("a/b/root")); }, kTree},
        {"FIFO", [](PackageTree& t) { ASSERT_EQ(mkfifo(t.at("pipe").c_str(), 0600), 0); }, kTree},
        {"socket", [](PackageTree& t) { makeSocket(t.at("s")); }, kTree},
        // A terminal-like device would be touched by an open; it is refused before one.
        {"device", [](PackageTree& t) { makeDevice(t.at("tty")); }, kTree},
        {"second hard link", [](PackageTree& t) { fs::create_hard_link(t.at("plugin.exe"), t.tmp.file("copy")); }, kTree},
        {"hard links inside", [](PackageTree& t) { testutil::writeFile(t.at("a"), "x"); fs::create_hard_link(t.at("a"), t.at("b")); }, kTree},
        {"device name", [](PackageTree& t) { testutil::writeFile(t.at("nul.txt"), ""); }, kTree},
        {"trailing dot", [](PackageTree& t) { testutil::writeFile(t.at("bad."), ""); }, kTree},
        {"ill-formed UTF-8", [](PackageTree& t) { testutil::writeFile(t.at("\xFF"), ""); }, kTree},
        {"encoded surrogate", [](PackageTree& t) { testutil::writeFile(t.at("\xED\xA0\x80"), ""); }, kTree},
        {"backslash in a name", [](PackageTree& t) { testutil::writeFile(t.at("a\\b"), ""); }, kTree},
        {"case collision", [](PackageTree& t) { testutil::writeFile(t.at("a.txt"), ""); testutil::writeFile(t.at("A.TXT"), ""); }, kTree},
        {"case collision beyond ASCII", [](PackageTree& t) { testutil::writeFile(t.at("\xC3\xA9"), ""); testutil::writeFile(t.at("\xC3\x89"), ""); }, kTree},
        {"case collision of folder and file", [](PackageTree& t) { fs::create_directory(t.at("Plugin.EXE")); }, kTree},
        {"same name in two folders",
         [](PackageTree& t) {
             // Names collide only within one folder, so x/a.txt and y/A.TXT can live side by side.
             fs::create_directories(t.at("x"));
             fs::create_directories(t.at("y"));
             testutil::writeFile(t.at("x/a.txt"), "");
             testutil::writeFile(t.at("y/A.TXT"), "");
         },
         nullptr},
        {"64 levels", [](PackageTree& t) { fs::create_directories(t.at(nested(64))); }, nullptr},
        {"65 levels", [](PackageTree& t) { fs::create_directories(t.at(nested(65))); }, kTree},
    });
}

TEST(Package, ProgramPath) {
    // Returns a change that captures the two pointers by value. This works because string literals
    // outlive the table; a pointer into a temporary string would dangle by the time the row runs.
    const auto program = [](const char* command, const char* file) {
        return [=](PackageTree& t) {
            // With the default program gone, only the file made below can match the command.
            fs::remove(t.at("plugin.exe"));
            testutil::writeFile(t.at("plugin.json"), manifestText(command));
            // On Linux a backslash is an ordinary character, so for "bin\\plugin.exe" the parent
            // is the package folder itself, and creating an existing folder does nothing.
            fs::create_directories(fs::path(t.at(file)).parent_path());
            testutil::writeFile(t.at(file), "");
        };
    };
    // Backslashes in the manifest count as separators, but the case must match exactly:
    // bin/Plugin.exe is not taken for bin/plugin.exe. A folder with the right name does not serve
    // as a program either.
    runTreeCases({
        {"in a subfolder", program("bin/plugin.exe", "bin/plugin.exe"), nullptr},
        {"written with backslashes", program("bin\\\\plugin.exe", "bin/plugin.exe"), nullptr},
        {"case differs", program("bin/plugin.exe", "bin/Plugin.exe"), kProgram},
        {"a folder of that name", [](PackageTree& t) { fs::remove(t.at("plugin.exe")); fs::create_directory(t.at("plugin.exe")); }, kProgram},
        // A name holding '\' can never pass for the path with a folder.
        {"a name holding the path", program("bin/plugin.exe", "bin\\plugin.exe"), kTree},
    });
    PackageTree t;
    // Builds the change and applies it at once, to check which file is pinned as well as the
    // verdict.
    program("bin/plugin.exe", "bin/plugin.exe")(t);
    const plugins::Package p = load(t.dir);
    ASSERT_TRUE(p.valid()) << p.error;
    EXPECT_EQ(p.programPath(), t.at("bin/plugin.exe"));
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(p.programFd())), fs::path(t.at("bin/plugin.exe")));
}

// The manifest is read before the tree is walked, so a tree error leaves its fields usable, for
// example to show the id. When the manifest itself is refused, the id stays empty.
TEST(Package, ManifestKeptWhenOnlyTheTreeFails) {
    PackageTree t;
    testutil::writeFile(t.at("bad."), "");
    const plugins::Package p = load(t.dir);
    EXPECT_EQ(p.error, kTree);
    EXPECT_EQ(p.manifest.id, "cz.example.test");
    PackageTree u;
    testutil::writeFile(u.at("plugin.json"), "{}");
    EXPECT_TRUE(load(u.dir).manifest.id.empty());
}

TEST(Package, AtMost16384Handles) {
    // Called before the limit is read, so the check below sees the value in force after this call.
    platform::initProcess();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The 64 on top leave room for descriptors the process holds besides the pinned ones.
    if (limit.rlim_cur < 16384 + 64) GTEST_SKIP() << "open-file limit " << limit.rlim_cur;
    PackageTree t;
    size_t levels = 0;
    for (const auto& part : fs::path(t.dir)) levels += part != "/";
    // The chain, the manifest read, then plugin.json and plugin.exe of the walk.
    const size_t files = plugins::kMaxPinnedHandles - levels - 3;
    fs::create_directory(t.at("f"));
    // Starts at 1 because the folder "f" takes a handle too. With 3 path levels, files is 16384 -
    // 3 - 3 = 16378: the folder and 16377 files.
    for (size_t i = 1; i < files; ++i) testutil::writeFile(t.at("f/" + std::to_string(i)), "");
    {
        // The block ends this package before the next load; the limit demanded above, 16448, has
        // room for one package of this size but not for two.
        const plugins::Package p = load(t.dir);
        EXPECT_TRUE(p.valid()) << p.error;
        EXPECT_EQ(p.pinned.size(), plugins::kMaxPinnedHandles);
    }
    // One more file would need handle 16385, and the load then fails as a tree error.
    testutil::writeFile(t.at("f/0"), "");
    EXPECT_EQ(load(t.dir).error, kTree);
}

TEST(Package, MountRootInsideTheTreeIsRefused) {
    PackageTree t;
    fs::create_directory(t.at("m"));
    // Lies beside the package in the same temporary folder, so both sides of the mount normally
    // have the same device number and comparing those would not reveal it.
    fs::create_directory(t.tmp.file("other"));
    // Tries whether a private mount namespace can be made at all, which usually takes privileges.
    const testutil::RunResult probe = testutil::runShell("unshare -m true");
    if (probe.exitCode != 0) GTEST_SKIP() << "no mount namespace";
    // The mount exists only in the namespace of this shell, where the test process cannot see it,
    // so the command-line tool does the loading there. Through exec it takes the shell's place and
    // its exit code comes back directly.
    const testutil::RunResult r = testutil::runShell("unshare -m sh -c 'mount --bind \"" + t.tmp.file("other") + "\" \"" +
                                                     t.at("m") + "\" && exec \"" + testutil::toolPath() + "\" \"" +
                                                     t.dir + "\"'");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, std::string("[CHYBA / FAIL] manifest: ") + kTree + " / Package validation failed\n");
}

TEST(Package, EnsureLocalFolder) {
    testutil::TempDir tmp("ensure");
    EXPECT_TRUE(plugins::ensureLocalFolder(utf8ToWide(tmp.file("a/b/c"))));
    EXPECT_TRUE(fs::is_directory(tmp.file("a/b/c")));
    // A folder that already exists counts as success, so the call can be repeated.
    EXPECT_TRUE(plugins::ensureLocalFolder(utf8ToWide(tmp.file("a/b/c"))));
    testutil::writeFile(tmp.file("file"), "");
    EXPECT_FALSE(plugins::ensureLocalFolder(utf8ToWide(tmp.file("file/x"))));
    fs::create_directory_symlink(tmp.file("a"), tmp.file("link"));
    // The level behind the link must be refused before anything is created; the next line looks at
    // the real location to prove it.
    EXPECT_FALSE(plugins::ensureLocalFolder(utf8ToWide(tmp.file("link/new"))));
    EXPECT_FALSE(fs::exists(tmp.file("a/new")));
    EXPECT_FALSE(plugins::ensureLocalFolder(u"//server/share/x"));
}

TEST(Package, CaseInsensitiveOrder) {
    const plugins::OrdinalIgnoreCaseLess less;
    // False in both directions means the two names are equivalent, which is how an ordered
    // container using this comparison would detect a collision.
    EXPECT_FALSE(less(u"a.txt", u"A.TXT"));
    EXPECT_FALSE(less(u"A.TXT", u"a.txt"));
    EXPECT_TRUE(less(u"a", u"b"));
    EXPECT_TRUE(less(u"B", u"c"));
    // Case is ignored before length decides: by raw code units "ab" would come after "ABC", since
    // a is 0x61 and A is 0x41.
    EXPECT_TRUE(less(u"ab", u"ABC"));
    // The same equivalence must hold beyond ASCII, here for é and É.
    EXPECT_FALSE(less(u"\u00E9", u"\u00C9"));
    EXPECT_FALSE(less(u"\u00C9", u"\u00E9"));
}

}  // namespace
