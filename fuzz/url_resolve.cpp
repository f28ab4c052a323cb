// References found in network data resolved against the address of their
// document (first line: the base, second: the reference), and the other
// readers of addresses that a plugin or a server hands over: the split into
// parts for a request, "file:" URLs, the extension test.
#include "core/text.h"
#include "core/url.h"
#include "fuzz/fuzz.h"
#include "net/pluginmedia.h"
#include "platform/fileurl.h"
#include "platform/http.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::string base = in.line();
    const std::string reference = in.rest();
    const std::string resolved = resolveUrl(base, reference);
    if (!resolved.empty())
        fuzz::require(isValidHttpUrl(resolved) && resolved.size() <= 2000, "a resolved address is plain and short");
    const std::string redirect = resolveRedirect(base, reference);
    if (!redirect.empty()) fuzz::require(isValidHttpUrl(redirect), "a redirect target is a plain address");
    platform::http::UrlParts parts;
    platform::http::crackUrl(platform::utf8ToUtf16(resolved.empty() ? reference : resolved), {}, parts);
    (void)platform::pathFromFileUrl(reference);
    (void)isUrlOrFile(reference);
    (void)hasExtension(reference, ".m3u8");
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("relative", "http://h/a/b/c.m3u8?x=1\nseg/1.ts");
    seeds.add("dots", "https://h:8443/a/b/\n../../c/./d.ts?q#f");
    seeds.add("absolute-path", "http://h/a/b\n/root.ts");
    seeds.add("network-path", "https://h/a\n//other.example:81/x");
    seeds.add("absolute", "http://h/\nHTTPS://User:Pw@Example.COM/%7Ex?a=b");
    seeds.add("query-only", "http://h/a/b?c\n?d=e");
    seeds.add("ipv6", "http://[::1]:8080/a/\nb");
    seeds.add("file", "http://h/\nfile:///tmp/a%20b.mp3");
    seeds.add("utf8", "http://h/\n/\xC5\xBE\xC3\xA1.ts");
    seeds.add("other-scheme", "http://h/\njavascript:alert(1)");
}
