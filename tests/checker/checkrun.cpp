/*
 * Runs the checker's wmain inside the test process on a package folder built from a manifest and a
 * scenario, and gathers the outcome in a Result. run() writes both to a temporary folder,
 * optionally drives a fake clock from a second thread, captures stdout around the call, then reads
 * the transcript and looks for leftover folders. The two JSON builders supply a matching pair that
 * a test can alter first, and the playback helpers build on them. Since run() changes TMPDIR and
 * redirects stdout for the whole process, runs must not overlap.
 */
#include "checkrun.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "checker/entry.h"
#include "core/text.h"
#include "media.h"
#include "platform/clock.h"

namespace checkrun {

namespace fs = std::filesystem;

// The command has exactly one element, which is the condition for run() to append the scenario and
// transcript paths.
Json fullManifest() {
    return Json::parse(R"({
      "id": "cz.test.fake", "name": "Fake", "version": "1", "protocolVersions": [1],
      "command": ["plugin.exe"],
      "capabilities": ["settings", "search", "browse", "describe", "prepare", "refresh", "itemActions"],
      "searchSources": [{"id": "main", "name": "Main", "types": ["station"]}],
      "searchFilters": [{"id": "hd", "type": "boolean", "label": "HD"},
                        {"id": "withvideo", "type": "boolean", "label": "V", "role": "addWithVideo"}],
      "settings": [{"key": "login", "type": "action", "label": "Login"}],
      "itemActions": [{"id": "fav", "label": "Fav", "types": ["station"]}]
    })");
}

// The hello answer repeats the source id and capabilities of fullManifest(), so a change to either
// there usually needs one here too.
Json fullScenario() {
    return Json::parse(R"({
      "hello": {"result": {"version": 1, "searchSourceIds": ["main"],
                "capabilities": ["settings", "search", "browse", "describe", "prepare", "refresh", "itemActions"]}},
      "configure": {"result": {}},
      "settingsStatus": {"result": {"signedIn": false, "status": "idle"}},
      "action": {"result": {"status": "complete"}},
      "search": {"result": {"nextPageToken": null, "items": [
          {"reference": "st:1", "type": "station", "title": "One", "description": "first"}]}},
      "browse": [
        {"result": {"nextPageToken": null, "items": [
          {"reference": "st:1", "type": "station", "title": "One", "description": "first"},
          {"reference": "g:1", "type": "folder", "browseMode": "children", "title": "Group"}]}},
        {"result": {"nextPageToken": null, "items": [
          {"reference": "pr:1", "type": "program", "title": "Show", "startsAt": "2026-12-07T18:00:00Z"}]}},
        {"result": {"nextPageToken": null, "items": [{"reference": "st:2", "type": "station", "title": "Two"}]}}],
      "itemAction": {"result": {"nextPageToken": null, "items": [
          {"reference": "st:3", "type": "station", "title": "Three"}]}},
      "describe": [
        {"result": {"reference": "pr:1", "type": "program", "title": "Show", "description": "about"}},
        {"result": {"reference": "st:1", "type": "station", "title": "One", "description": "first"}}],
      "prepare": {"result": {"sessionId": "s1", "startMs": 0, "live": false,
          "audio": {"kind": "url", "url": "https://media.invalid/a.mp3", "transport": "http"}}},
      "refresh": {"result": {"sessionId": "s2", "startMs": 0, "live": false,
          "audio": {"kind": "url", "url": "https://media.invalid/a.mp3", "transport": "http"}}},
      "shutdown": {"result": {}}
    })");
}

namespace {

// Text that is not a JSON object with an object "params" comes back unchanged. Everything else is
// dumped again, compact and with keys sorted, so params {"toMs":5,"fromMs":1} end as
// {"fromMs":"<ms>","toMs":"<ms>"}.
std::string normalise(const std::string& line) {
    Json v = Json::parse(line, nullptr, false);
    if (!v.is_object() || !v.contains("params") || !v["params"].is_object()) return line;
    Json& p = v["params"];
    if (v.value("method", "") == "hello" && p.contains("dataDirectory")) p["dataDirectory"] = "<data>";
    for (const char* key : {"fromMs", "toMs"}) {
        if (p.contains(key)) {
            // The type has to be checked before the placeholder overwrites the value; a failure is
            // recorded and the run goes on.
            EXPECT_TRUE(p[key].is_number_integer()) << line;
            p[key] = "<ms>";
        }
    }
    return v.dump();
}

}  // namespace

Result run(const Json& manifest, const Json& scenario, const Options& options) {
    testutil::TempDir tmp("check");
    const std::string pkg = tmp.file("package");
    fs::create_directory(pkg);
    const std::string scenarioPath = tmp.file("scenario.json");
    const std::string transcriptPath = tmp.file("transcript.txt");
    testutil::writeFile(scenarioPath, scenario.dump());
    Json m = manifest;
    // A command of any other shape reaches the tool exactly as the test wrote it, without the two
    // paths.
    if (m.contains("command") && m["command"].is_array() && m["command"].size() == 1) {
        m["command"].push_back(scenarioPath);
        m["command"].push_back(transcriptPath);
    }
    testutil::writeFile(pkg + "/plugin.json", m.dump(2));
    fs::copy_file(testutil::testProgram("rpc_plugin"), pkg + "/plugin.exe");
    chmod((pkg + "/plugin.exe").c_str(), 0755);

    // A temporary root of its own means that a folder found there afterwards comes from this run.
    // TMPDIR is set before the ticker starts, because changing the environment is not safe beside
    // other threads.
    const std::string tmpRoot = tmp.file("tmp");
    fs::create_directory(tmpRoot);
    setenv("TMPDIR", tmpRoot.c_str(), 1);
    std::vector<std::u16string> args = {u"zorv_plugin_check", utf8ToWide(pkg)};
    for (const std::string& a : options.extraArgs) args.push_back(utf8ToWide(a));
    std::vector<char16_t*> argv;
    // The pointers refer to the strings in args, so args must not grow from here on. The closing
    // null is not counted in argc: with one extra argument argc is 3 and argv[3] is null.
    for (std::u16string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Result r;
    {
        // On the fake clock time runs (by default) ten times faster than real
        // time, so the plugin still gets real time to answer while deadlines
        // pass quickly.
        std::unique_ptr<platform::FakeClock> clock;
        std::atomic<bool> ticking{true};
        std::thread ticker;
        if (options.fakeClock) {
            clock = std::make_unique<platform::FakeClock>(1000000, false);
            ticker = std::thread([&] {
                while (ticking) {
                    std::this_thread::sleep_for(std::chrono::microseconds(options.tickUs));
                    // With the default step the ticker alone needs 12000 ticks, so at least 12 s
                    // of real time, to pass a 120 s deadline.
                    clock->advance(options.fakeStepMs);
                    // The callback runs on the ticker thread, so state it shares with the test
                    // needs synchronising.
                    if (options.onTick) options.onTick();
                }
            });
        }
        testing::internal::CaptureStdout();
        const int64_t fakeStart = clock ? clock->now() : 0;
        r.exitCode = wmain(static_cast<int>(args.size()), argv.data());
        if (clock) r.fakeElapsedMs = clock->now() - fakeStart;
        r.console = testutil::splitLines(testing::internal::GetCapturedStdout());
        // The flag must be cleared before the join, or the loop would never end. The join must
        // come before the block closes, because the ticker still uses the clock that is destroyed
        // there.
        ticking = false;
        if (ticker.joinable()) ticker.join();
    }
    unsetenv("TMPDIR");
    for (const std::string& line : testutil::splitLines(testutil::readFile(transcriptPath)))
        r.sent.push_back(normalise(line));
    // Looks at the top level of the root only; rfind from position 0 is a prefix test.
    for (const auto& entry : fs::directory_iterator(tmpRoot))
        if (entry.path().filename().string().rfind("zorv-plugin-check-", 0) == 0) r.dataFolderLeft = true;
    return r;
}

// Replaces the whole prepare answer, not just its audio part, and passes the switch without a
// search text.
Result playAudio(const Json& audio) {
    Json scenario = fullScenario();
    scenario["prepare"] = {{"result", {{"sessionId", "s1"}, {"startMs", 0}, {"live", false}, {"audio", audio}}}};
    Options options;
    options.extraArgs = {"--prehrat"};
    return run(fullManifest(), scenario, options);
}

// The ASSERT checks leave only this helper, so the calling test continues after a failure.
void expectPlaybackLevel(const Result& r, const std::vector<float>& reference, unsigned sampleRate) {
    // If several lines match, the last one is used.
    std::string ok;
    for (const std::string& line : r.console)
        if (line.rfind("[OK] prehrani: ", 0) == 0) ok = line;
    ASSERT_FALSE(ok.empty()) << r.console.back();
    unsigned rate = 0, channels = 0;
    double seconds = 0, level = 0;
    // sscanf returns the number of values it stored, so 4 means that all four numbers were read.
    ASSERT_EQ(std::sscanf(ok.c_str(), "[OK] prehrani: %u Hz, %u kan., %lf s, spicka %lf dBFS", &rate, &channels,
                          &seconds, &level),
              4)
        << ok;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(rate, sampleRate);
    EXPECT_EQ(channels, 2u);
    EXPECT_NEAR(seconds, 5.0, 0.1);
    // The range counts interleaved samples: at 48000 Hz it is 5 * 48000 * 2 = 480000.
    EXPECT_NEAR(level, testutil::peakDbfs(reference, 0, 5 * size_t{sampleRate} * 2), 0.1);
}

}  // namespace checkrun
