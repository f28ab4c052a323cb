/*
 * Checks how a plugin medium gets its virtual address and local file, how the registry maps such
 * an address back to the living medium, and how the helper functions judge URLs, redirects and
 * labels. A medium takes a new counter value and builds its address when it is constructed, but is
 * not found until add(). The registry holds no ownership: releasing the last pointer runs the
 * close callback and ends the entry. The counter is shared by the media of the whole process, so
 * the tests read it out of an address instead of expecting fixed numbers.
 */
#include "net/pluginmedia.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/text.h"

namespace {

std::string base() { return std::string(kPlaceholderBaseUrl); }

// The counter in a virtual address (the first path segment after the base).
long counterOf(const std::string& virtualUrl) { return std::stol(virtualUrl.substr(base().size())); }

// The lower-case transport "hls" adds ".m3u8", and a local file adds its own extension after that
// with its letter case kept, so a.MP3 over hls ends in ".m3u8.MP3". A dot in a folder name, a
// leading dot and ".." give no extension, and a colon ends it: a.flac:stream yields ".flac".
TEST(PluginMedia, VirtualAddresses) {
    const struct {
        std::string url, transport, suffix;
    } cases[] = {
        {"https://cdn/a.mp3", "http", "/demo.radio/media"},
        {"https://cdn/list.m3u8", "hls", "/demo.radio/media.m3u8"},
        {"https://cdn/list.m3u8", "HLS", "/demo.radio/media"},
        {"file:///music/a.mp3", "http", "/demo.radio/media.mp3"},
        {"file:///music/a.MP3", "hls", "/demo.radio/media.m3u8.MP3"},
        {"file:///music/noext", "http", "/demo.radio/media"},
        {"file:///music/.hidden", "http", "/demo.radio/media"},
        {"file:///music/.hidden.ogg", "http", "/demo.radio/media.ogg"},
        {"file:///music/a.b/c", "http", "/demo.radio/media"},
        {"file:///music/a.flac:stream", "http", "/demo.radio/media.flac"},
        {"file:///music/..", "http", "/demo.radio/media"},
    };
    for (const auto& c : cases) {
        net::PluginMedia m(c.url, c.transport, "demo.radio", 0, nullptr);
        // The expected text is rebuilt from the parsed number, which also proves that the counter
        // is plain decimal directly after the base: a leading zero would not survive the round
        // trip.
        EXPECT_EQ(m.virtualUrl, base() + std::to_string(counterOf(m.virtualUrl)) + c.suffix) << c.url;
        EXPECT_EQ(m.label, "plugin demo.radio");
    }
}

TEST(PluginMedia, CounterNeverReusedAndLocalFile) {
    long first = 0;
    {
        // The inner scope destroys a before b is made, so a counter that recycled freed values
        // would give b the same number.
        net::PluginMedia a("https://cdn/a", "http", "demo.radio", 3, nullptr);
        first = counterOf(a.virtualUrl);
        EXPECT_EQ(a.tag, 3);
        EXPECT_FALSE(a.localFile);
    }
    net::PluginMedia b("file:///tmp/x%20y.mp3", "radio", "demo.radio", 0, nullptr);
    // Exactly one more holds as long as nothing else constructs a medium between the two.
    EXPECT_EQ(counterOf(b.virtualUrl), first + 1);
    ASSERT_TRUE(b.localFile);
    EXPECT_EQ(*b.localFile, u"/tmp/x y.mp3");

    // A local file given by the creator wins over the URL.
    net::PluginMedia c("https://cdn/a", "http", "demo.radio", 0, nullptr,
                       std::make_shared<const std::u16string>(u"/m/given.opus"));
    EXPECT_EQ(*c.localFile, u"/m/given.opus");
    // The last 11 characters are "/media.opus": the extension follows the given file, not the URL,
    // which has none.
    EXPECT_EQ(c.virtualUrl.substr(c.virtualUrl.size() - 11), "/media.opus");
}

TEST(PluginMediaRegistry, FindAddReplaceAndRelease) {
    int closed = 0;
    // The callback counts into closed by reference, so closed has to be declared first to outlive
    // the medium.
    auto media = std::make_shared<net::PluginMedia>("https://cdn/a", "http", "demo.radio", 0, [&] { ++closed; });
    const std::string address = media->virtualUrl;
    EXPECT_EQ(PluginMediaRegistry::find(address), nullptr);  // constructing does not register
    PluginMediaRegistry::add(media);
    EXPECT_EQ(PluginMediaRegistry::find(address), media);
    // Lookup compares the exact text: neither other letter case nor one extra character finds the
    // medium.
    EXPECT_EQ(PluginMediaRegistry::find(asciiLowerCopy(address).replace(0, 5, "HTTPS")), nullptr);
    EXPECT_EQ(PluginMediaRegistry::find(address + "x"), nullptr);

    // Registering again under the same address replaces the entry.
    auto other = std::make_shared<net::PluginMedia>("https://cdn/b", "http", "demo.radio", 0, nullptr);
    // Constructed media get different addresses, so the clash is made by hand.
    other->virtualUrl = address;
    PluginMediaRegistry::add(other);
    EXPECT_EQ(PluginMediaRegistry::find(address), other);
    // Makes media the current entry again, so that its release below is the one that has to clear
    // the address. other is still alive then, but having been replaced it does not come back.
    PluginMediaRegistry::add(media);

    media.reset();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(PluginMediaRegistry::find(address), nullptr);
    other->virtualUrl = "unused";  // its destruction must not touch the gone entry again
}

TEST(PluginMediaRegistry, ManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            // Each medium dies at the end of its pass, so removals run against the adds and
            // lookups of other threads. If two living media shared an address, a lookup could
            // return another thread's medium.
            for (int i = 0; i < 200; ++i) {
                auto m = std::make_shared<net::PluginMedia>("https://cdn/a", "http", "demo.radio", 0, nullptr);
                PluginMediaRegistry::add(m);
                EXPECT_EQ(PluginMediaRegistry::find(m->virtualUrl), m);
            }
        });
    for (auto& th : threads) th.join();
}

TEST(PluginMediaPredicates, LocalPathFromFileUrl) {
    const struct {
        std::string url;
        std::u16string path;
    } cases[] = {
        {"file:///music/a.mp3", u"/music/a.mp3"},
        {"FILE:///music/a.mp3", u"/music/a.mp3"},
        {"file://localhost/music/a.mp3", u"/music/a.mp3"},
        {"file://LocalHost/m", u"/m"},
        {"file:/music/a.mp3", u"/music/a.mp3"},
        {"file:///m/%C5%BEluv%C3%A1.flac", u"/m/\u017Eluv\u00E1.flac"},
        {"file:///m/100%", u"/m/100%"},
        {"file:///C:/music/a.mp3", u"/C:/music/a.mp3"},
        {"file://server/share/a.mp3", u""},  // another machine: refused
        {"file://evil.example/etc/passwd", u""},
        {"file:relative/a.mp3", u""},
        {"file:", u""},
        {"file://", u""},
        {"file:///m/a%00b", u""},
        {"file:///m/a%0Ab", u""},
        {"file:///m/%FF", u""},
        {"file:///m/a\tb", u""},
        {"https://h/a", u""},
        {"file:///" + std::string(32767 - 8, 'a'), u"/" + std::u16string(32767 - 8, u'a')},
        {"file:///" + std::string(32768 - 8, 'a'), u""},
    };
    for (const auto& c : cases) EXPECT_EQ(localPathFromFileUrl(c.url), c.path) << c.url.substr(0, 60);
}

TEST(PluginMediaPredicates, UrlOrFileRedirectsAndStatuses) {
    EXPECT_FALSE(isUrlOrFile("https://h/a\\b"));
    EXPECT_TRUE(isUrlOrFile("https://h/a/b"));
    EXPECT_TRUE(isUrlOrFile("file:///C:/music/a.mp3"));
    EXPECT_FALSE(isUrlOrFile("ftp://h/a"));
    EXPECT_FALSE(isUrlOrFile("file://server/a"));

    EXPECT_EQ(resolveRedirect("https://h/a/b", ""), "");
    // A relative target replaces the last segment, so /a/b and c give /a/c; an absolute http
    // target may change host and scheme.
    EXPECT_EQ(resolveRedirect("https://h/a/b", "c"), "https://h/a/c");
    EXPECT_EQ(resolveRedirect("https://h/a/b", "http://o/x"), "http://o/x");
    // An empty result stands for no usable target, and a redirect from the web to a local file
    // gets it too.
    EXPECT_EQ(resolveRedirect("https://h/a/b", "file:///etc/passwd"), "");

    for (uint32_t s : {301u, 302u, 303u, 307u, 308u}) EXPECT_TRUE(isRedirectStatus(s)) << s;
    for (uint32_t s : {200u, 300u, 304u, 305u, 306u, 309u}) EXPECT_FALSE(isRedirectStatus(s)) << s;
}

// The plugin name is the segment after the counter, the one after the plugin scheme, or the start
// of a bare name. A name with capitals, a missing name and the scheme in capitals all end in
// "[?]", so the text that was turned down is not repeated in the label.
TEST(PluginMediaPredicates, Labels) {
    const struct {
        std::string address, label;
    } cases[] = {
        {base() + "3/demo.radio/media", "plugin demo.radio"},
        {base() + "3/demo.radio", "plugin demo.radio"},
        {"zorv-plugin://demo.radio/x", "plugin demo.radio"},
        {base() + "3/Demo.Radio/media", "plugin [?]"},
        {base() + "3/con.radio/media", "plugin [?]"},
        {base() + "3", "plugin [?]"},
        {"ZORV-PLUGIN://demo.radio/x", "plugin [?]"},
        {"demo.radio/x", "plugin demo.radio"},
    };
    for (const auto& c : cases) EXPECT_EQ(pluginMediaLabel(c.address), c.label) << c.address;
}

}  // namespace
