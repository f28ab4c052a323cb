#pragma once
// The checker's session with one plugin: it owns the plugin process and the
// reader of its answers, sends one request at a time, looks for the answer
// whenever the plugin writes or ends (at least every 5 ms), and runs the
// ordered checks. A failed check throws a Finding.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "plugins/json.h"
#include "plugins/methods.h"
#include "plugins/package.h"
#include "plugins/process.h"
#include "plugins/protocol.h"

struct ResultStats;
struct DecodeMeasure;

// The item used for describe, prepare and refresh.
struct ItemPick {
    bool found = false;
    std::string reference;
    plugins::Json item;
};

class Check {
public:
    Check(const plugins::Package& package, std::optional<std::string> searchText);
    ~Check();
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;

    // The whole ordered check sequence from "hello" to "shutdown".
    void run();

    // One request with its deadline on the monotonic clock (milliseconds).
    plugins::Rpc call(const char* method, plugins::Json params, int64_t deadlineMs);
    // One request of the method table, judged against its operation.
    plugins::Rpc request(plugins::Operation op, plugins::Json params, bool allowPlaceholder, ResultStats* stats);
    // One notification (no id); it goes out with the writes of the next call.
    void notify(const char* method, plugins::Json params);

    void checkVideoPrepare();
    void play(const plugins::Json& prepared);

    // What the catalogue results taught the session (filled by the statistics).
    std::string videoCandidate;
    bool videoCandidateReportsVideo = false;
    std::string groupReference;
    std::map<std::string, std::string> typeMap;

private:
    bool hasCapability(const std::string& name) const;
    // Opens the radio stream on the address and measures 3 s of it, paced,
    // stopping at the deadline in any case.
    bool playRadio(const std::string& address, int64_t deadlineMs, DecodeMeasure& measure);
    void runSettings();
    void runSearch(ItemPick& pick);
    void runBrowse(ItemPick& pick);
    void runGroupBrowse();
    void runItemActions();
    void runMediaSteps(const ItemPick& pick);
    void runShutdown();

    const plugins::Package& package_;
    std::optional<std::string> searchText_;
    std::u16string dataFolder_;
    std::unique_ptr<plugins::PluginProcess> process_;
    plugins::RpcLineReader reader_;
    int64_t requestCounter_ = 0;
    plugins::HelloResult hello_;
    std::string sessionId_;
};
