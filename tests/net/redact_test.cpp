#include "net/redact.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "net/pluginmedia.h"
#include "testutil.h"

namespace {

TEST(RedactUrlForLog, Table) {
    const std::string base(kPlaceholderBaseUrl);
    const struct {
        std::string address, expected;
    } cases[] = {
        // User information, the user name included.
        {"https://user:pw@h/p", "https://...@h/p"},
        {"https://user:@h/p", "https://...@h/p"},
        {"https://user:p@ss@h/p", "https://...@h/p"},
        {"https://TOKEN123@h/p", "https://...@h/p"},
        {"https://h:8080/p", "https://h:8080/p"},
        {"https://@h/p", "https://@h/p"},
        {"https://h/p@x", "https://h/p@x"},
        {"https://h/p?mail=a@b", "https://h/p?mail=a@b"},
        // Query values of sensitive keys.
        {"https://h/p?a=1&Token=x&b", "https://h/p?a=1&Token=...&b"},
        {"https://h/p?AccessToken=x", "https://h/p?AccessToken=..."},
        {"https://h/p?monkey=x", "https://h/p?monkey=..."},
        {"https://h/p?ip=1&deviceId=z&id=1", "https://h/p?ip=...&deviceId=...&id=1"},
        {"https://h/p?a=1&&b=2", "https://h/p?a=1&&b=2"},
        {"https://h/p?", "https://h/p?"},
        {"https://h/p?=x", "https://h/p?=x"},
        {"https://h/p?token", "https://h/p?token"},
        {"https://h/p?api_key=k=v", "https://h/p?api_key=..."},
        {"https://h/p?x-emby-token=1&PlaySessionId=2", "https://h/p?x-emby-token=...&PlaySessionId=..."},
        // Signed URLs.
        {"https://b.s3.amazonaws.com/o?X-Amz-Credential=AK%2F1&X-Amz-Signature=abc&X-Amz-Security-Token=t&X-Amz-Date=d",
         "https://b.s3.amazonaws.com/o?X-Amz-Credential=...&X-Amz-Signature=...&X-Amz-Security-Token=...&X-Amz-Date=d"},
        {"https://cdn/v.m3u8?hdnts=exp~acl~hmac=ff&Signature=s&Key-Pair-Id=K",
         "https://cdn/v.m3u8?hdnts=...&Signature=...&Key-Pair-Id=K"},
        {"https://a.blob/c?sv=1&sig=xyz&hmac=1", "https://a.blob/c?sv=1&sig=...&hmac=..."},
        {"https://h/p?auth=a&key=b&secret=c&sessionKey=d", "https://h/p?auth=...&key=...&secret=...&sessionKey=..."},
        // The fragment never shows, even when it carries no query.
        {"https://h/p?a=1#token=x", "https://h/p?a=1#..."},
        {"https://h/p#access_token=x&b=2", "https://h/p#..."},
        {"https://h/p#", "https://h/p#"},
        // Nothing to hide.
        {"https://h/p/a.mp4", "https://h/p/a.mp4"},
        {"not an address", "not an address"},
        {"", ""},
        // Text that is not an address (a local path, a relative reference) keeps
        // its '@' and '#'; only a password and sensitive query values are masked.
        {"/music/#1 hits/a.mp3", "/music/#1 hits/a.mp3"},
        {"me@home.mp3", "me@home.mp3"},
        {"/music/me@home.mp3", "/music/me@home.mp3"},
        {"/music/http://x/a.mp3", "/music/http://x/a.mp3"},
        {"1http://me@h/a", "1http://me@h/a"},
        {"user:pw@host/a.ts", "user:...@host/a.ts"},
        {"seg.ts?token=abc&n=1#frag", "seg.ts?token=...&n=1#frag"},
        // Plugin addresses show only their label.
        {base + "7/demo.radio/media?token=x", "plugin demo.radio"},
        {base + "7/BAD/media", "plugin [?]"},
        {"zorv-plugin://demo.radio/item/1", "plugin demo.radio"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrlForLog(c.address), c.expected) << c.address;
}

TEST(RedactUrlForLog, SensitiveKeys) {
    for (const char* key : {"api_key", "APIKEY", "api-key", "token", "access_token", "auth_token", "refresh_token",
                            "ticket", "auth", "authorization", "password", "pass", "pwd", "key", "secret", "sig",
                            "signature", "x-emby-token", "x-mediabrowser-token", "mediabrowsertoken", "ip",
                            "playsessionid", "deviceid", "mytoken", "userpassword", "clientsecret", "x-amz-signature"})
        EXPECT_TRUE(isSensitiveQueryKey(key)) << key;
    for (const char* key : {"id", "", "oken", "tokens", "keys", "type", "x-amz-date", "sv"})
        EXPECT_FALSE(isSensitiveQueryKey(key)) << key;
}

TEST(RedactUrlForLog, NoTokenOfASignedUrlReachesTheLog) {
    testutil::TempDir dir("redact");
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    const std::string secrets[] = {"S3CRETSIG", "AKIDCRED", "SESSTOKEN", "USERTOKEN", "FRAGTOKEN", "PWDVALUE"};
    const std::string url = "https://USERTOKEN:PWDVALUE@bucket.example/o.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                            "&X-Amz-Credential=AKIDCRED&X-Amz-Security-Token=SESSTOKEN&X-Amz-Signature=S3CRETSIG"
                            "#access_token=FRAGTOKEN";
    logStart("t");
    logLine("http: otevirani %s", redactUrlForLog(url).c_str());
    logStop();
    const std::string text = testutil::readFile(dir.file("Zorv/zorv.log"));
    EXPECT_NE(text.find("bucket.example/o.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256"), std::string::npos);
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
    unsetenv("LOCALAPPDATA");
}

}  // namespace
