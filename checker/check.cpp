/*
 * Drives one plugin process through a whole protocol session and reports how it answers. run()
 * starts the process in a temporary profile, performs the hello handshake, works through the
 * settings, search, browse, item action and media steps, and ends with shutdown. Each step sends
 * its requests through request(), which judges the answer that call() has fetched over the process
 * pipes. Search and browse must run before the steps that need an item, because those take their
 * references from what was found. The first failed expectation is thrown as a Finding and ends the
 * run, while warnings are only printed.
 */
#include "checker/check.h"

#include <algorithm>
#include <set>

#include "checker/console.h"
#include "checker/finding.h"
#include "checker/programme_time.h"
#include "checker/stats.h"
#include "checker/tempdirs.h"
#include "core/text.h"
#include "plugins/items.h"
#include "plugins/results.h"
#include "platform/clock.h"

namespace {

// Sent for describe, prepare and refresh when no search or browse offered an
// item: a reference no real plugin knows, which it may reject with -32602.
const char* const kPlaceholderReference = "cz.zorv.plugin-check.placeholder-reference";
// The query sent when the caller gave no search text. Such a run is also not expected to play
// anything, see runMediaSteps().
const char* const kDefaultQuery = "zorv-plugin-check";
// The longest single wait of the polling loops, which look at the process and their deadline again
// after it.
constexpr int64_t kPollMs = 5;
// In seconds, unlike the two constants beside it; run() multiplies it by 1000.
constexpr int64_t kHelloSeconds = 15;
// One budget for both the shutdown reply and the exit of the process.
constexpr int64_t kShutdownMs = 2000;

// The operations whose capabilities run() compares with the hello answer. One left out here would
// lose that check unless another entry shares its capability.
constexpr plugins::Operation kOperations[] = {
    plugins::Operation::search,    plugins::Operation::browse,    plugins::Operation::describe,
    plugins::Operation::prepare,   plugins::Operation::refresh,   plugins::Operation::configure,
    plugins::Operation::action,    plugins::Operation::settingsStatus, plugins::Operation::itemAction,
};

// Nanoseconds with the resolution of a millisecond clock: 1234 ms gives 1234000000.
int64_t nowNs() { return platform::monotonicMs() * 1000000; }

}  // namespace

// Launches nothing yet. If the temporary profile could not be made, dataFolder_ is empty, and
// run() reports that as a Finding.
Check::Check(const plugins::Package& package, std::optional<std::string> searchText)
    : package_(package),
      searchText_(std::move(searchText)),
      dataFolder_(createTempProfile()),
      process_(std::make_unique<plugins::PluginProcess>()) {}

// Also cleans up after a Finding has left run() early with the plugin still running, so it cannot
// assume that runShutdown() was reached.
Check::~Check() {
    process_->stop();
    const int64_t end = platform::monotonicMs() + 2000;
    // Waits for the job as well as the process, since children of the plugin can outlive it and
    // still use the data folder. The wait is bounded to 2 s, so a stuck child cannot hang the
    // checker.
    while ((process_->isRunning() || !process_->jobIsEmpty()) && platform::monotonicMs() < end)
        process_->waitForExit(kPollMs);
    // The plugin is gone, or at least abandoned, before its data folder goes.
    process_.reset();
    // An empty path means that no profile was created, so there is nothing to remove.
    if (!dataFolder_.empty()) removeTree(dataFolder_);
}

// Answers from the hello reply and not from the manifest, so it is of use only once run() has
// filled hello_.
bool Check::hasCapability(const std::string& name) const { return hello_.capabilities.count(name) > 0; }

// Sends one request and blocks until the reply with its id arrives. Only one request is
// outstanding at a time, so any other message that arrives meanwhile is a Finding. deadlineMs is a
// point on the platform::monotonicMs() clock, not a duration. A reply that carries an error is
// returned like any other, and judging it is left to the caller.
plugins::Rpc Check::call(const char* method, plugins::Json params, int64_t deadlineMs) {
    const uint64_t id = static_cast<uint64_t>(++requestCounter_);
    if (!process_->sendLine(plugins::writeRequest(method, params, id)))
        throw Finding{method, "Požadavek se nepodařilo zařadit", "Cannot enqueue request"};
    std::string carried;  // output read after the process ended, still to be looked at
    bool ended = false;   // the process has ended and its output is being read on
    // Each pass moves queued writes on before it reads, as the request may not have left in full
    // yet. A false result leads to the write failure after the loop.
    while (process_->pumpWrites()) {
        std::string chunk;
        // The swap leaves carried empty, so output read after the exit is fed to the reader once.
        chunk.swap(carried);
        if (!process_->readStdout(chunk))
            throw Finding{method, "Čtení z procesu selhalo", "Cannot read from the process"};
        std::optional<plugins::Rpc> reply;
        bool unexpected = false;
        // One chunk can hold several messages. If two of them carry the awaited id, the first
        // becomes the reply and the second counts as unexpected.
        const bool fed = reader_.feed(chunk, [&](plugins::Rpc rpc) {
            if (rpc.id == id && !reply) {
                reply = std::move(rpc);
            } else {
                unexpected = true;
            }
        });
        // Tested before the reply is returned, so a correct answer does not make up for a broken
        // line in the same chunk.
        if (!fed || reader_.invalidLines() > 0)
            throw Finding{method, "Neplatný nebo příliš dlouhý rámec", "Invalid or oversized frame"};
        if (unexpected) throw Finding{method, "Nadbytečná odpověď nebo jiné id", "Unexpected response or response id"};
        if (reply) return std::move(*reply);
        // Emptied on every pass, because a plugin that fills its stderr pipe would block on it and
        // never get to its answer.
        process_->drainStderr();
        // Once the process has ended, its output is still looked at while it keeps
        // coming (a child of the plugin may hold the pipe), but only until the
        // deadline; the first look after the exit comes before the deadline test.
        const bool running = !ended && process_->isRunning();
        if ((running || ended) && platform::monotonicMs() >= deadlineMs)
            throw Finding{method, "Lhůta odpovědi vypršela", "Response deadline exceeded"};
        // Between two looks: at most 5 ms, ended early by output, the exit or
        // room for a queued write.
        process_->waitForActivity(kPollMs);
        if (!running) {
            // An answer written just before the plugin ended still counts: look at
            // what its output holds before calling the exit a failure.
            ended = true;
            // Output found here goes back to the top of the loop through carried and meets the
            // same checks as any other. An empty read means that no answer was left behind.
            if (process_->readStdout(carried) && !carried.empty()) continue;
            throw Finding{method, "Proces skončil před odpovědí", "Process exited before replying"};
        }
    }
    throw Finding{method, "Zápis do procesu selhal", "Cannot write to the process"};
}

// Sends one operation with its own time limit and decides whether the answer is acceptable. Some
// error answers pass too, so a caller must look at error before it reads result. allowPlaceholder
// is for requests whose reference may be the placeholder; stats may be null when nothing is to be
// counted.
plugins::Rpc Check::request(plugins::Operation op, plugins::Json params, bool allowPlaceholder, ResultStats* stats) {
    const plugins::MethodInfo info = plugins::methodInfo(op);
    const char* method = info.method;
    plugins::Rpc answer = call(method, std::move(params), platform::monotonicMs() + info.seconds * 1000);
    // Runs before the result is matched against the operation, so collectResultStats() can be
    // given a result that does not conform.
    if (stats != nullptr && answer.error == 0) collectResultStats(*this, answer.result, *stats);
    // Application errors 1001 to 1009 are a valid way to answer, so they pass for real references
    // too. An error of 1010 would go on to the Finding below.
    if (answer.error >= 1001 && answer.error <= 1009) {
        consolePrintf("[OK] %s (%u, aplikační chyba / application error)", method,
                      static_cast<unsigned>(answer.error));
        return answer;
    }
    // With a real reference the same -32602 falls through and fails the check.
    if (allowPlaceholder && answer.error == -32602) {
        consolePrintf("[OK] %s (-32602, zástupná reference odmítnuta / placeholder reference rejected)", method);
        return answer;
    }
    // Has to come before the conformity test: a hidden item type earns a warning and an early
    // return, and its result is not matched any further.
    if (op == plugins::Operation::describe && answer.error == 0 && plugins::isHiddenItem(answer.result)) {
        const std::string type = consoleSafe(answer.result["type"].get<std::string>());
        consolePrintf(
            "[VAROVÁNÍ / WARNING] describe: typ `%s`, Zorv zobrazuje jen `station` a `program` - popis vybrané "
            "položky v okně se neukáže / type `%s`; Zorv shows only `station` and `program`, the selected item's "
            "description will not appear",
            type.c_str(), type.c_str());
        return answer;
    }
    // Any error still present here is one that none of the cases above accepted.
    if (answer.error != 0 || !plugins::resultMatchesOperation(op, answer.result))
        throw Finding{method, "Odpověď neodpovídá deklarované metodě", "Response does not conform to declared method"};
    consolePrintf("[OK] %s", method);
    if (op == plugins::Operation::describe) {
        // Unreadable times only add a warning; the describe has already been reported as passed.
        const size_t unreadable = countUnreadableTimes(answer.result);
        if (unreadable > 0)
            consolePrintf(
                "[VAROVÁNÍ / WARNING] %s: %zu hodnot startsAt/endsAt Zorv nepřečte, pořad bude bez času; piš RFC "
                "3339 v UTC, např. 2026-12-07T18:00:00Z / %zu startsAt/endsAt values Zorv cannot read, the show will "
                "have no time; use RFC 3339 in UTC, e.g. 2026-12-07T18:00:00Z",
                "describe", unreadable, unreadable);
    }
    return answer;
}

// Sent without an id, so there is no reply to wait for. A line still queued on return is written
// by the pumping of the next call(); in a full run the shutdown request follows the last release.
void Check::notify(const char* method, plugins::Json params) {
    if (!process_->sendLine(plugins::writeRequest(method, params, std::nullopt)))
        throw Finding{method, "Oznámení se nepodařilo zařadit", "Cannot send notification"};
}

// Runs the session in its fixed order. A Finding from any step skips the rest, including the
// shutdown request, and leaves stopping the process to the destructor.
void Check::run() {
    if (dataFolder_.empty())
        throw Finding{"profile", "Dočasný profil se nepodařilo založit", "Cannot create temporary profile"};
    int64_t startNs = nowNs();
    if (!process_->start(package_, dataFolder_, startNs))
        throw Finding{"start", "Proces se nepodařilo spustit v jobu", "Cannot start process in a job"};
    const plugins::Json helloParams = {{"supportedVersions", {1}},
                                       {"hostVersion", "0.7.88"},
                                       {"locale", "cs-CZ"},
                                       {"dataDirectory", wideToUtf8(dataFolder_)}};
    // The deadline counts from startNs and not from the sending of hello. With startNs at
    // 5000000000 it is 5000 + 15 * 1000 = 20000 ms.
    const plugins::Rpc answer = call("hello", helloParams, startNs / 1000000 + kHelloSeconds * 1000);
    const plugins::Manifest& manifest = package_.manifest;
    if (answer.error == 0) hello_ = plugins::readHello(answer.result, manifest);
    if (answer.error != 0 || !hello_.ok)
        throw Finding{"hello", "Neplatná odpověď pro protokol v1", "Invalid v1 handshake"};
    for (plugins::Operation op : kOperations) {
        const plugins::MethodInfo info = plugins::methodInfo(op);
        // Checks one direction only: what the manifest declares must be available after hello. A
        // capability found only in hello is not reported here.
        if (manifest.capabilities.count(info.capability) > 0 && !hasCapability(info.capability))
            throw Finding{info.capability, "Deklarovanou schopnost nelze ověřit po hello",
                          "Declared capability unavailable after hello"};
    }
    // The two must be equal, so any difference between the source ids fails, not just a missing
    // one.
    if (manifest.capabilities.count("search") > 0 && hello_.searchSourceIds != manifest.searchSourceIds)
        throw Finding{"searchSources", "V hello chybí deklarovaný zdroj", "Declared search source absent from hello"};
    consolePrintf("[OK] %s", "hello");

    // Starts out with the placeholder, which runSearch() and runBrowse() can replace with a real
    // item. If neither does, runMediaSteps() sends the placeholder and tolerates its rejection.
    ItemPick pick;
    pick.reference = kPlaceholderReference;
    runSettings();
    runSearch(pick);
    runBrowse(pick);
    runGroupBrowse();
    runItemActions();
    runMediaSteps(pick);
    runShutdown();
}

// Sends empty values and an action id made up for the check. A plugin may turn these down with an
// application error, but -32602 fails, as no placeholder is allowed for here.
void Check::runSettings() {
    if (!hasCapability("settings")) return;
    request(plugins::Operation::configure, {{"values", plugins::Json::object()}}, false, nullptr);
    request(plugins::Operation::settingsStatus, plugins::Json::object(), false, nullptr);
    request(plugins::Operation::action, {{"actionId", "zorv-plugin-check"}, {"input", plugins::Json::object()}},
            false, nullptr);
}

// Queries each source for one page and, if that page names a next one, for a second. Both pages
// count into the same statistics.
void Check::runSearch(ItemPick& pick) {
    if (!hasCapability("search") || hello_.searchSourceIds.empty()) return;
    for (const std::string& source : hello_.searchSourceIds) {
        // A limit of 1 gives a source with more than one hit a reason to return a nextPageToken,
        // which brings the paging below into play.
        plugins::Json params = {{"sourceId", source}, {"query", searchText_ ? *searchText_ : kDefaultQuery},
                                {"limit", 1}};
        plugins::Json filters = plugins::Json::object();
        for (const plugins::Json& filter : plugins::filtersForSource(package_.manifest.document, source)) {
            // Filters with a role are left out of the request; the others are sent with their
            // default value.
            if (filter.contains("role")) continue;
            filters[filter["id"].get<std::string>()] = plugins::filterDefault(filter);
        }
        if (!filters.empty()) params["filters"] = filters;
        ResultStats stats;
        plugins::Rpc page = request(plugins::Operation::search, params, false, &stats);
        keepFirstPlayableItem(pick, page);
        // An application error also gets through request(), so the result is looked into only
        // after this test.
        if (page.error == 0 && page.result.is_object()) {
            const auto token = page.result.find("nextPageToken");
            if (token != page.result.end() && token->is_string()) {
                // The second request repeats the source, query, limit and filters and adds only
                // the token. A token in its answer is not followed, so a source that keeps
                // offering pages cannot keep the check going.
                params["pageToken"] = *token;
                keepFirstPlayableItem(pick, request(plugins::Operation::search, params, false, &stats));
            }
        }
        printResultStats("search", stats);
    }
}

// Walks from the root to the programme of the first station and on to the description of its first
// show. A catalogue without a station, or a programme without shows, ends the walk without a
// Finding.
void Check::runBrowse(ItemPick& pick) {
    if (!hasCapability("browse")) return;
    ResultStats stats;
    // A null reference asks for the root of the catalogue.
    const plugins::Rpc root =
        request(plugins::Operation::browse, {{"reference", nullptr}, {"limit", 20}}, false, &stats);
    keepFirstPlayableItem(pick, root);
    printResultStats("browse", stats);
    if (root.error != 0 || !root.result.is_object()) return;
    std::string station;
    // With error at 0 the result has already passed resultMatchesOperation() in request(), so
    // items is indexed directly.
    for (const plugins::Json& item : root.result["items"]) {
        if (item.value("type", "") == "station" && item["reference"].is_string()) {
            station = item["reference"].get<std::string>();
            break;
        }
    }
    if (station.empty()) return;
    ResultStats programme;
    const plugins::Rpc shows = request(plugins::Operation::browse, programmeBrowseParams(station), false, &programme);
    printResultStats("browse (TV program a archiv)", programme);
    if (!hasCapability("describe") || shows.error != 0 || !shows.result.is_object()) return;
    const plugins::Json& items = shows.result["items"];
    // Only the first show is looked at. If it already carries a description, there is no need to
    // ask describe for it.
    if (items.empty() || items[0].contains("description")) return;
    request(plugins::Operation::describe, {{"reference", items[0]["reference"]}}, false, nullptr);
}

// Opens a group that the plugin returned earlier. A plugin can offer groups from search alone, and
// without browse they could not be opened, which is a Finding and not a skipped step.
void Check::runGroupBrowse() {
    if (groupReference.empty()) return;
    if (!hasCapability("browse"))
        throw Finding{"browse (skupina)", "Plugin vrací skupiny (browseMode children), ale neumí browse - Zorv je neotevře",
                      "Plugin returns groups (browseMode children) but has no browse capability; Zorv cannot open them"};
    ResultStats stats;
    request(plugins::Operation::browse, {{"reference", groupReference}, {"limit", 20}}, false, &stats);
    printResultStats("browse (skupina)", stats);
}

// Tries each declared action once, on an item of a type it applies to. typeMap pairs item types
// with references, so this has to follow the steps that list items.
void Check::runItemActions() {
    if (!hasCapability("itemActions")) return;
    const plugins::Json& document = package_.manifest.document;
    const auto declarations = document.find("itemActions");
    if (declarations == document.end() || !declarations->is_array()) return;
    for (const plugins::Json& declaration : *declarations) {
        std::string reference;
        const auto types = declaration.find("types");
        for (const auto& [type, ref] : typeMap) {
            // A declaration without types accepts the first entry. With types of just "station", a
            // "program" entry is passed over and the reference of the station is used.
            if (types == declaration.end() || std::find(types->begin(), types->end(), type) != types->end()) {
                reference = ref;
                break;
            }
        }
        const std::string id = declaration["id"].get<std::string>();
        // Having no item of a fitting type says nothing about the plugin, so it is noted and the
        // next declaration is tried.
        if (reference.empty()) {
            consolePrintf("[i] itemAction `%s`: hledání ani katalog nevrátily položku jejího typu, nezkoušela se / no "
                          "item of its type was returned, not tried",
                          id.c_str());
            continue;
        }
        ResultStats stats;
        request(plugins::Operation::itemAction, {{"actionId", id}, {"reference", reference}}, false, &stats);
        printResultStats("itemAction", stats);
    }
}

// Takes one reference through describe, prepare and refresh, and releases the sessions that
// prepare and refresh open. When the user gave a search text, the prepared media must also play.
void Check::runMediaSteps(const ItemPick& pick) {
    // An item that does not mention hasVideo counts as having video; only an explicit false turns
    // the request off. The placeholder is sent with wantVideo false.
    const bool wantVideo = pick.found && pick.item.value("hasVideo", true) == true;
    const bool allowPlaceholder = !pick.found;
    const std::string& reference = pick.reference;
    if (hasCapability("describe"))
        request(plugins::Operation::describe, {{"reference", reference}}, allowPlaceholder, nullptr);
    if (hasCapability("prepare")) {
        const plugins::Rpc prepared = request(
            plugins::Operation::prepare, {{"reference", reference}, {"mode", "url"}, {"wantVideo", wantVideo}},
            allowPlaceholder, nullptr);
        // Kept for the refresh and release below. After an application error there is no session,
        // and sessionId_ is not touched.
        if (prepared.error == 0) sessionId_ = prepared.result["sessionId"].get<std::string>();
        if (searchText_) {
            // request() lets an application error pass, but with a search text it means that there
            // is nothing to play, so here it becomes a Finding.
            if (prepared.error != 0)
                throw Finding{"prehrani", "Plugin pro hledaný text nevrátil médium; zkus jiný text",
                              "Plugin returned no media for the search text; try another text"};
            play(prepared.result);
        }
        // Opens and releases its own sessions, so sessionId_ still names the one from the prepare
        // above.
        checkVideoPrepare();
    } else if (searchText_) {
        throw Finding{"prehrani", "Plugin neumí prepare, není co přehrát", "Plugin has no prepare capability"};
    }
    if (hasCapability("refresh")) {
        plugins::Json params = {
            {"reference", reference}, {"positionMs", nullptr}, {"mode", "url"}, {"wantVideo", wantVideo}};
        if (!sessionId_.empty()) params["sessionId"] = sessionId_;
        const plugins::Rpc refreshed = request(plugins::Operation::refresh, params, allowPlaceholder, nullptr);
        // Released only after the refresh has been answered, since the refresh request names this
        // session. If prepare gave A and refresh gives B, A is released here and B at the end.
        if (!sessionId_.empty()) notify("release", {{"sessionId", sessionId_}});
        // Cleared when the refresh failed, so that the final release does not repeat the one just
        // sent.
        sessionId_ = refreshed.error == 0 ? refreshed.result["sessionId"].get<std::string>() : std::string();
    }
    if (!sessionId_.empty()) notify("release", {{"sessionId", sessionId_}});
}

// The reply and the exit share one deadline: a plugin that takes 1500 ms to answer has 500 ms left
// to end.
void Check::runShutdown() {
    const int64_t deadline = platform::monotonicMs() + kShutdownMs;
    const plugins::Rpc answer = call("shutdown", plugins::Json::object(), deadline);
    // The result has to be an object and empty; null or an object with members fails.
    if (answer.error != 0 || !answer.result.is_object() || !answer.result.empty())
        throw Finding{"shutdown", "Chybí prázdný výsledek", "Expected an empty result object"};
    while (process_->isRunning() && platform::monotonicMs() < deadline) process_->waitForExit(kPollMs);
    if (process_->isRunning()) throw Finding{"shutdown", "Proces neskončil ve lhůtě", "Process did not exit in time"};
    process_->stop();
    consolePrintf("[OK] %s", "shutdown");
}

// Asks for the video candidate with wantVideo set and checks that sound and picture come in a form
// Zorv can play together. Nothing is decoded; only the prepare answer is examined.
void Check::checkVideoPrepare() {
    if (videoCandidate.empty()) return;
    const plugins::Json params = {{"reference", videoCandidate}, {"mode", "url"}, {"wantVideo", true}};
    const plugins::Rpc withVideo = request(plugins::Operation::prepare, params, false, nullptr);
    // Only application errors get here, as request() throws on the others. Asking again without
    // video tells a plugin that refuses video from one that cannot deliver the item at all.
    if (withVideo.error != 0) {
        plugins::Json without = params;
        without["wantVideo"] = false;
        const plugins::Rpc plain = request(plugins::Operation::prepare, without, false, nullptr);
        if (plain.error == 0) {
            // Released before the throw, which would otherwise skip it.
            notify("release", {{"sessionId", plain.result["sessionId"]}});
            throw Finding{"prepare (obraz)",
                          "Plugin odmítl prepare s wantVideo:true, bez obrazu médium vrátil; Zorv obraz žádá u položky "
                          "s hasVideo i bez něj a položku by nepřehrál",
                          "Plugin rejects prepare with wantVideo:true but returns media without it; Zorv asks for video "
                          "for items with or without hasVideo and the item would not play"};
        }
        consoleLine("[i] prepare (obraz / video): aplikační chyba i bez obrazu, obraz neověřen / application error "
                    "also without video, video not checked");
        return;
    }
    const plugins::Json& result = withVideo.result;
    // The session can go at once, because the checks below read only the answer already received.
    notify("release", {{"sessionId", result["sessionId"]}});
    // A missing track becomes a null value, which the is_object() tests below treat as no track.
    const plugins::Json audio = result.value("audio", plugins::Json());
    const plugins::Json video = result.value("video", plugins::Json());
    if (video.is_object()) {
        // With both tracks present the audio one decides, because Zorv reads the picture from the
        // address of the audio track.
        const plugins::Json& carrier = audio.is_object() ? audio : video;
        if (carrier.value("transport", "") == "radio")
            throw Finding{"prepare (obraz)",
                          "Transport radio nemůže nést obraz, Zorv takové médium odmítne; pro obraz použij hls nebo "
                          "http",
                          "The radio transport cannot carry video and Zorv rejects such media; use hls or http for "
                          "video"};
        if (audio.is_object()) {
            if (audio["url"] != video["url"])
                throw Finding{"prepare (obraz)",
                              "Zvuk a obraz mají různé adresy; Zorv bere obraz z adresy zvukové stopy, zvuk zahraje a "
                              "obraz se neukáže - vrať společný kontejner (MP4 přes http, MPEG-TS, HLS se segmenty "
                              "MPEG-TS)",
                              "Audio and video have different URLs; Zorv reads video from the audio track URL, so "
                              "audio plays and video is not shown - return one muxed container (MP4 over http, "
                              "MPEG-TS, HLS with MPEG-TS segments)"};
            consoleLine("[OK] prepare (obraz / video): zvuk i obraz z jedné adresy / one muxed URL");
        } else {
            // Video without an audio track still plays, only silently, so it is a warning and not
            // a Finding.
            consoleLine("[VAROVÁNÍ / WARNING] prepare (obraz / video): jen obrazová stopa, Zorv ji přehraje bez zvuku "
                        "/ video track only, Zorv plays it without sound");
        }
        consoleLine("[i] Obraz se nedekóduje: zkus položku přidat do playlistu a sleduj okno s obrazem / video is not "
                    "decoded here: add the item to a playlist and watch the video window");
    } else if (videoCandidateReportsVideo) {
        // A missing video track matters only if the item itself claimed to have video; otherwise
        // nothing is printed.
        consoleLine("[VAROVÁNÍ / WARNING] prepare (obraz / video): položka hlásí hasVideo, ale wantVideo nevrátil "
                    "obrazovou stopu / item reports hasVideo but wantVideo returned no video track");
    }
}
