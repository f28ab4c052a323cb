// The text an address is logged under: secrets in the user information, the
// fragment and sensitive query values become "...", plugin media their label.
// Redacting twice changes nothing more.
#include "fuzz/fuzz.h"
#include "net/pluginmedia.h"
#include "net/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string address(fuzz::view(data, size));
    const std::string once = redactUrlForLog(address);
    fuzz::require(redactUrlForLog(once) == once, "a redacted address stays as it is");
    (void)isSensitiveQueryKey(address);
    (void)pluginMediaLabel(address);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("query", "https://h/p?a=1&access_token=abc&Sig=x&user_key=k&b");
    seeds.add("userinfo", "http://user:pass@h:8080/x?y=1#access_token=z");
    seeds.add("plugin", "https://zorv-plugin-media.invalid/7/cz.a.b/media.m3u8?token=t");
    seeds.add("plugin-scheme", "zorv-plugin://cz.a.b/x");
    seeds.add("no-scheme", "a@b/c?pwd=1");
    seeds.add("signed", "https://s3/x?X-Amz-Signature=aa&X-Amz-Credential=bb&hdnts=cc");
}
