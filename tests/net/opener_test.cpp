/*
 * Opens addresses of several kinds and checks which source comes back and what lands in the error
 * text: plain paths, plugin media, cut-outs of a file and forms that are refused. The fixture
 * gives each test a temporary folder with a 16-byte file, and its open() sets the error to a
 * marker first, so a refusal that writes no text can be told from one that does. Plugin media and
 * cut-outs have to be registered before their address is opened, and a medium must also stay owned
 * by the test meanwhile.
 */
#include "net/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/text.h"
#include "net/pluginmedia.h"
#include "platform/localfile.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kUntouched = "untouched";

std::string readAll(io::ByteSource& s) {
    // The buffer takes the size the source reports, and one read from offset 0 then trims it to
    // the bytes that came, so a short read shows up as a shorter string in the comparison.
    std::string out(static_cast<size_t>(s.size()), '\0');
    out.resize(s.read(0, out.data(), out.size()));
    return out;
}

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override { testutil::writeFile(file, "0123456789abcdef"); }

    // Opens through the wide entry point; the error starts as kUntouched.
    std::unique_ptr<io::ByteSource> open(const std::string& address) {
        error = kUntouched;
        return openByteSource(utf8ToWide(address), &error);
    }
    // The caller has to keep the returned pointer: the registry does not keep the medium alive,
    // and its address goes dead with the last owner.
    std::shared_ptr<net::PluginMedia> registered(const std::string& url, const std::string& transport) {
        auto m = std::make_shared<net::PluginMedia>(url, transport, "demo.radio", 0, nullptr);
        PluginMediaRegistry::add(m);
        return m;
    }

    testutil::TempDir dir{"opener"};
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string file = dir.file("a b.bin");
    std::string error;
};

TEST_F(OpenerTest, LocalFiles) {
    auto s = open(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(error, kUntouched);
    EXPECT_EQ(readAll(*s), "0123456789abcdef");
    EXPECT_EQ(s->describe(), file);

    // "ONEPLAY://" in capitals is no service address: it is a local path.
    EXPECT_FALSE(open("ONEPLAY://x"));
    EXPECT_EQ(error, "nejde otevrit soubor: " + platform::errorText(ENOENT));

    // The table holds path strings alone, so the FIFO can be made after it but must exist before
    // the loop. The explicit length 3 keeps the NUL inside the last path; without it the string
    // would end at "a".
    const struct {
        std::string path;
        int err;
    } refused[] = {
        {dir.file("missing"), ENOENT},
        {dir.path(), EISDIR},
        {dir.file("fifo"), ENXIO},  // refused at once, never waiting for a writer
        {std::string("a\0b", 3), EINVAL},
    };
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const auto& c : refused) {
        EXPECT_FALSE(open(c.path)) << c.path;
        EXPECT_EQ(error, "nejde otevrit soubor: " + platform::errorText(c.err)) << c.path;
    }
    EXPECT_FALSE(openFileByteSource(utf8ToWide(dir.file("missing"))));
    ASSERT_TRUE(openFileByteSource(u"\\\\?\\" + utf8ToWide(file)));

    // A long path written with two leading separators gets the UNC long-path
    // form; the file layer undoes it and still finds the file.
    std::string deep = dir.path();
    while (deep.size() < 250) deep += "/" + std::string(40, 'd');
    // A path that starts below 250 characters ends at 250 to 290, as each pass of the loop adds
    // 41, while each added folder name stays at 40.
    fs::create_directories(deep);
    testutil::writeFile(deep + "/long.bin", "xyz");
    const std::u16string longForm = toLongPath(utf8ToWide("/" + deep + "/long.bin"));
    // rfind with position 0 tries the start of the string alone, so a result of 0 means the prefix
    // is there.
    ASSERT_EQ(longForm.rfind(u"\\\\?\\UNC\\", 0), 0u);
    auto longSource = openFileByteSource(longForm);
    ASSERT_TRUE(longSource);
    EXPECT_EQ(readAll(*longSource), "xyz");
}

TEST_F(OpenerTest, RefusedForms) {
    // The oneplay case fails without a text; the other three each get their own. The zorvzip case
    // names a file that exists, so it is the missing registration that refuses it.
    const struct {
        std::string address, error;
    } cases[] = {
        {"oneplay://channel/1", kUntouched},
        {"zorv-plugin://demo.radio/x", "zdrojovy plugin nema otevrenou relaci"},
        {"zorvzip:" + file + "|inner.mp3", "vyrez souboru jiz neni registrovan"},
        {std::string(kPlaceholderBaseUrl) + "999999/demo.radio/media", "relace zdrojoveho pluginu skoncila"},
    };
    // Each address goes through the wide and the UTF-8 entry point. The text is reset in between,
    // or the message of the first call would satisfy the check on the second.
    for (const auto& c : cases) {
        EXPECT_FALSE(open(c.address)) << c.address;
        EXPECT_EQ(error, c.error) << c.address;
        error = kUntouched;
        EXPECT_FALSE(openByteSourceUtf8(c.address, &error)) << c.address;
        EXPECT_EQ(error, c.error) << c.address;
    }
    // Without an error text to fill.
    EXPECT_FALSE(openByteSource(u"zorv-plugin://x", nullptr));
    EXPECT_FALSE(openByteSourceUtf8("zorvzip:x", nullptr));

    std::string readerError = kUntouched;
    EXPECT_EQ(openByteReader(u"zorv-plugin://x", &readerError), nullptr);
    EXPECT_EQ(readerError, "zdrojovy plugin nema otevrenou relaci");
}

TEST_F(OpenerTest, PluginMedia) {
    // A medium with a local file opens that file, whatever its transport.
    for (const char* transport : {"http", "hls", "radio"}) {
        auto m = registered("file://" + file, transport);
        auto s = open(m->virtualUrl);
        ASSERT_TRUE(s) << transport;
        EXPECT_EQ(readAll(*s), "0123456789abcdef");
        EXPECT_EQ(error, kUntouched);
    }
    // A radio medium without a local file needs the radio player.
    auto radio = registered("https://cdn/live", "radio");
    EXPECT_FALSE(open(radio->virtualUrl));
    EXPECT_EQ(error, "zivy tok pluginu vyzaduje prehravac radia");

    // A local file that cannot be opened leaves the text as it was.
    auto gone = registered("file://" + dir.file("gone.mp3"), "http");
    EXPECT_FALSE(open(gone->virtualUrl));
    EXPECT_EQ(error, kUntouched);

    // Once the medium is released its address is dead.
    const std::string address = radio->virtualUrl;
    radio.reset();
    EXPECT_FALSE(open(address));
    EXPECT_EQ(error, "relace zdrojoveho pluginu skoncila");
}

TEST_F(OpenerTest, CutOuts) {
    testutil::writeFile(file, "HEADER--inner-media-bytes--TRAILER");
    platform::FileInfo info;
    ASSERT_TRUE(platform::statPath(file, true, info));
    // Offset 8 skips "HEADER--", and 19 is a length, not an end: 17 bytes of "inner-media-bytes"
    // plus two dashes. The file's size (34) and write time go along so that opening can tell
    // whether the file is still the one that was registered.
    const CutOut cut{utf8ToWide(file), 8, 19, static_cast<uint64_t>(info.size), info.lastWriteTicks};
    const std::u16string address = u"zorvzip:" + utf8ToWide(file) + u"|inner.mp3";
    registerCutOut(address, cut);
    error = kUntouched;
    auto s = openByteSource(address, &error);
    ASSERT_TRUE(s);
    EXPECT_EQ(readAll(*s), "inner-media-bytes--");
    EXPECT_EQ(s->describe(), "file media range");

    CutOut stale = cut;
    // The registration is altered instead of the file, so the outcome does not hang on the
    // resolution of file times. Registering under the same address replaces the earlier cut-out,
    // and one tick of difference is enough to refuse it.
    stale.lastWrite -= 1;
    registerCutOut(address, stale);
    EXPECT_FALSE(openByteSource(address, &error));
    EXPECT_EQ(error, "soubor se od registrace vyrezu zmenil");

    // Starting again from the good cut-out leaves the size as the sole difference: 35 recorded
    // against 34 on disk.
    stale = cut;
    stale.fileSize += 1;
    registerCutOut(address, stale);
    EXPECT_FALSE(openByteSource(address, &error));
    EXPECT_EQ(error, "soubor se od registrace vyrezu zmenil");
}

TEST_F(OpenerTest, ReaderAndStreamAddresses) {
    std::string e = kUntouched;
    auto reader = openByteReader(utf8ToWide(file), &e);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->position, 0u);
    EXPECT_EQ(reader->source->size(), 16);

    // The test for http and https ignores letter case and needs both slashes, while oneplay counts
    // in lower case alone. Cut-out and plugin addresses are not streams here, although they look
    // like URLs.
    const struct {
        std::string address;
        bool stream;
    } cases[] = {
        {"oneplay://x", true}, {"ONEPLAY://x", false}, {"http://h/a", true},    {"HTTPS://h/a", true},
        {"HtTp://h", true},    {"http:/h", false},     {"zorvzip:x", false},    {"zorv-plugin://x", false},
        {"/music/a.mp3", false}, {"", false},          {"ftp://h/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isStreamAddress(c.address), c.stream) << c.address;
}

}  // namespace
