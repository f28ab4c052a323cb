#pragma once
// Runs the tool's entry in this process against a package around the JSON-RPC
// stand-in plugin (tests/programs/rpc_plugin), and collects what it printed,
// what the plugin was sent and whether anything was left behind.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace checkrun {

using Json = nlohmann::json;

// A manifest that declares every capability, one search source "main", one
// boolean filter, one filter with a role, one action setting and one item action.
Json fullManifest();
// The answers of an honest plugin for fullManifest().
Json fullScenario();

struct Result {
    int exitCode = -1;
    std::vector<std::string> console;  // lines printed
    std::vector<std::string> sent;     // lines the plugin received, normalised (see below)
    bool dataFolderLeft = false;       // a "zorv-plugin-check-" folder survived
    int64_t fakeElapsedMs = 0;         // on the fake clock: the time the run took there
};

struct Options {
    std::vector<std::string> extraArgs;  // after the package folder, e.g. "--prehrat"
    bool fakeClock = false;              // run on the fake clock (deadline scenarios)
    // On the fake clock: how far each tick moves the time, how long a tick
    // takes in real time, and what the ticker does right after each tick.
    int64_t fakeStepMs = 10;
    int64_t tickUs = 1000;
    std::function<void()> onTick;
};

// In "sent", the hello's "dataDirectory" becomes "<data>" and the programme
// browse's "fromMs"/"toMs" become "<ms>" (after checking they are integers).
Result run(const Json& manifest, const Json& scenario, const Options& options = {});

// A "--prehrat" run of an honest plugin whose "prepare" answers with this
// audio locator.
Result playAudio(const Json& audio);
// Expects the run's "[OK] prehrani" line to report stereo at the rate, 5 s,
// and a peak within 0.1 dB of the first 5 s of the reference PCM (stereo at
// that rate), with exit code 0.
void expectPlaybackLevel(const Result& r, const std::vector<float>& reference, unsigned sampleRate = 48000);

}  // namespace checkrun
