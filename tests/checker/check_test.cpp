// The ordered check run against a real plugin process speaking JSON-RPC.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "checkrun.h"
#include "testutil.h"

namespace {

using checkrun::Json;

// The two lines that close a passing run, in this order. They are compared as whole strings, so a
// change of wording in the tool has to be made here too.
const char* const kPassed = "Balíček prošel kontrolou / Package passed validation";
const char* const kHint = "[i] Zkouška přehrání / Playback check: zorv_plugin_check <složka> --prehrat \"hledaný text\"";

// Builds the expected request by hand, with the top-level keys in the ascending order that
// writeRequest produces. params is pasted in as raw text, so its keys must be sorted and free of
// spaces as well. req(2, "shutdown", "{}") gives
// {"id":2,"jsonrpc":"2.0","method":"shutdown","params":{}}, without a line feed.
std::string req(int id, const char* method, const std::string& params) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params +
           "}";
}
// Carries no id because it is a notification: no answer belongs to it and it uses up no number in
// the sequence of requests.
std::string release(const char* session) {
    return std::string("{\"jsonrpc\":\"2.0\",\"method\":\"release\",\"params\":{\"sessionId\":\"") + session + "\"}}";
}
// "<data>" is compared literally, as is "<ms>" further down, so the recorded lines must hold these
// marks where a value differs from run to run.
const std::string kHello =
    req(1, "hello", R"({"dataDirectory":"<data>","hostVersion":"0.7.88","locale":"cs-CZ","supportedVersions":[1]})");

// Pins the complete conversation of a passing run, both what the plugin receives and what the user
// sees. A new request in the tool shifts the ids of all requests after it, so the list below has
// to be renumbered from that point.
TEST(CheckRun, FullCapabilityPluginGoldenTranscript) {
    const checkrun::Result r = checkrun::run(checkrun::fullManifest(), checkrun::fullScenario());
    // Eighteen lines: fifteen requests numbered without a gap and three releases between them. The
    // second prepare belongs to the video check. Session s1 is released on both sides of the
    // refresh that names it, and s2 after that refresh.
    const std::vector<std::string> sent = {
        kHello,
        req(2, "configure", R"({"values":{}})"),
        req(3, "settingsStatus", "{}"),
        req(4, "action", R"({"actionId":"zorv-plugin-check","input":{}})"),
        req(5, "search", R"({"filters":{"hd":false},"limit":1,"query":"zorv-plugin-check","sourceId":"main"})"),
        req(6, "browse", R"({"limit":20,"reference":null})"),
        req(7, "browse", R"({"fromMs":"<ms>","limit":200,"reference":"st:1","toMs":"<ms>"})"),
        req(8, "describe", R"({"reference":"pr:1"})"),
        req(9, "browse", R"({"limit":20,"reference":"g:1"})"),
        req(10, "itemAction", R"({"actionId":"fav","reference":"st:1"})"),
        req(11, "describe", R"({"reference":"st:1"})"),
        req(12, "prepare", R"({"mode":"url","reference":"st:1","wantVideo":true})"),
        req(13, "prepare", R"({"mode":"url","reference":"st:1","wantVideo":true})"),
        release("s1"),
        req(14, "refresh", R"({"mode":"url","positionMs":null,"reference":"st:1","sessionId":"s1","wantVideo":true})"),
        release("s1"),
        release("s2"),
        req(15, "shutdown", "{}"),
    };
    // One "[OK]" line for the manifest and one for each of the fifteen requests; the releases
    // print nothing. The "[i]" lines follow the search and the first browse and count the items
    // that have a description.
    const std::vector<std::string> console = {
        "[OK] manifest (cache: none)",
        "[OK] hello",
        "[OK] configure",
        "[OK] settingsStatus",
        "[OK] action",
        "[OK] search",
        "[i] search: description má 1 z 1 položek / 1 of 1 items have a description",
        "[OK] browse",
        "[i] browse: description má 1 z 2 položek / 1 of 2 items have a description",
        "[OK] browse",
        "[OK] describe",
        "[OK] browse",
        "[OK] itemAction",
        "[OK] describe",
        "[OK] prepare",
        "[OK] prepare",
        "[OK] refresh",
        "[OK] shutdown",
        kPassed,
        kHint,
    };
    EXPECT_EQ(r.sent, sent);
    EXPECT_EQ(r.console, console);
    EXPECT_EQ(r.exitCode, 0);
    // The temporary data folder must be gone once the run is over.
    EXPECT_FALSE(r.dataFolderLeft);
}

// Shows that the declared capabilities decide which requests go out. The manifest and the plugin's
// hello are changed together, because a capability declared in the manifest but absent from hello
// ends the run.
TEST(CheckRun, GatingByCapabilities) {
    // No optional capability: hello and shutdown only.
    Json bare = checkrun::fullManifest();
    bare["capabilities"] = Json::array();
    bare.erase("itemActions");
    Json bareScenario = checkrun::fullScenario();
    bareScenario["hello"]["result"]["capabilities"] = Json::array();
    // The manifest keeps its declared search source, yet the run passes: a source absent from
    // hello matters only when search is declared.
    bareScenario["hello"]["result"]["searchSourceIds"] = Json::array();
    checkrun::Result r = checkrun::run(bare, bareScenario);
    // Ids count the requests really sent, so shutdown takes 2 here instead of the 15 of the full
    // run.
    EXPECT_EQ(r.sent, (std::vector<std::string>{kHello, req(2, "shutdown", "{}")}));
    EXPECT_EQ(r.console, (std::vector<std::string>{"[OK] manifest (cache: none)", "[OK] hello", "[OK] shutdown",
                                                   kPassed, kHint}));
    EXPECT_EQ(r.exitCode, 0);

    // Search only, one playable station with a description.
    Json search = bare;
    // A braced list with one string becomes a JSON array, here ["search"].
    search["capabilities"] = {"search"};
    Json searchScenario = bareScenario;
    searchScenario["hello"]["result"]["capabilities"] = {"search"};
    searchScenario["hello"]["result"]["searchSourceIds"] = {"main"};
    r = checkrun::run(search, searchScenario);
    EXPECT_EQ(r.console,
              (std::vector<std::string>{"[OK] manifest (cache: none)", "[OK] hello", "[OK] search",
                                        "[i] search: description má 1 z 1 položek / 1 of 1 items have a description",
                                        "[OK] shutdown", kPassed, kHint}));
    // Stops the test before the index below could reach past the end. Three lines means that the
    // item found is neither described nor prepared, since those capabilities are not declared.
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_EQ(r.sent[1], req(2, "search", R"({"filters":{"hd":false},"limit":1,"query":"zorv-plugin-check","sourceId":"main"})"));

    // Nothing picked: describe, prepare and refresh carry the placeholder and
    // accept -32602; no "wantVideo" without an item.
    Json placeholder = checkrun::fullScenario();
    // The search page and the first browse page both have to be empty; an item left in either
    // could be picked and would take the place of the placeholder.
    placeholder["search"]["result"]["items"] = Json::array();
    placeholder["browse"][0]["result"]["items"] = Json::array();
    // The same code in answer to configure is a finding, as PlaceholderRejectionWhereNotAllowed
    // shows; it is accepted here because the reference sent was made up by the tool.
    const Json rejected = {{"error", {{"code", -32602}, {"message", "unknown"}}}};
    placeholder["describe"] = rejected;
    placeholder["prepare"] = rejected;
    placeholder["refresh"] = rejected;
    r = checkrun::run(checkrun::fullManifest(), placeholder);
    // On failure this prints the last console line, which names the step that ended the run.
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    // Exit code 0 alone would not show that the rejection was noticed, so the exact note on the
    // prepare line is looked for.
    bool sawPlaceholder = false;
    for (const std::string& line : r.console)
        if (line == "[OK] prepare (-32602, zástupná reference odmítnuta / placeholder reference rejected)")
            sawPlaceholder = true;
    EXPECT_TRUE(sawPlaceholder);
    // The loop proves nothing if no prepare was sent; the check of sawPlaceholder before it rules
    // that out.
    for (const std::string& line : r.sent) {
        if (line.find("\"method\":\"prepare\"") != std::string::npos) {
            EXPECT_NE(line.find("\"wantVideo\":false"), std::string::npos) << line;
        }
    }
}

// One way for a plugin to misbehave, and the console line that must end the run because of it.
struct FindingCase {
    // Becomes part of the gtest name, so it must be unique and made of ASCII letters and digits.
    const char* name;    // test name
    const char* method;  // scenario entry to replace
    // Takes the place of the whole entry, so nothing of the full scenario's answer for this method
    // remains.
    Json action;
    std::string lastLine;
    // Set for the two cases that wait for a time limit to run out; the other rows leave it out and
    // get false.
    bool fakeClock = false;
};

// The rows cover broken framing, wrong or surplus response ids, an early exit, a bad handshake,
// answers of the wrong form and missed time limits. To add one, name the method whose entry is
// replaced and give the full last line, in both languages.
std::vector<FindingCase> findingCases() {
    // 1008 has no row in ErrorKindTable, so classifyError gives -32000 although "notFound" is a
    // known kind. Compare the 1003 answer further down, which carries the same kind and is
    // accepted.
    const Json error1008 = {{"error", {{"code", 1008}, {"message", "x"}, {"data", {{"kind", "notFound"}}}}}};
    // A single junk line is already a finding here, whereas RpcLineReader passes over ninety-nine.
    // The oversized line has 1,100,000 bytes against a limit of 1,048,576. "NothingShown" is a
    // correctly formed page whose one item has a type that is not displayed, so the fault lies in
    // its content and not in its form.
    return {
        {"JunkBeforeTheAnswer", "hello", {{"before", "debug output"}},
         "[CHYBA / FAIL] hello: Neplatný nebo příliš dlouhý rámec / Invalid or oversized frame"},
        {"OversizedLine", "hello", {{"raw", std::string(1100000, 'x')}},
         "[CHYBA / FAIL] hello: Neplatný nebo příliš dlouhý rámec / Invalid or oversized frame"},
        {"AnswerWrittenTwice", "hello", {{"twice", true}},
         "[CHYBA / FAIL] hello: Nadbytečná odpověď nebo jiné id / Unexpected response or response id"},
        {"WrongId", "configure", {{"id", 99}, {"result", Json::object()}},
         "[CHYBA / FAIL] configure: Nadbytečná odpověď nebo jiné id / Unexpected response or response id"},
        {"ExitBeforeAnswering", "search", {{"exit", 3}},
         "[CHYBA / FAIL] search: Proces skončil před odpovědí / Process exited before replying"},
        {"HelloVersion2", "hello",
         {{"result", {{"version", 2}, {"capabilities", Json::array()}, {"searchSourceIds", Json::array()}}}},
         "[CHYBA / FAIL] hello: Neplatná odpověď pro protokol v1 / Invalid v1 handshake"},
        {"HelloError", "hello", {{"error", {{"code", -32601}, {"message", "no"}}}},
         "[CHYBA / FAIL] hello: Neplatná odpověď pro protokol v1 / Invalid v1 handshake"},
        {"DeclaredCapabilityMissingInHello", "hello",
         {{"result", {{"version", 1}, {"searchSourceIds", {"main"}},
                      {"capabilities", {"search", "browse", "describe", "prepare", "refresh", "itemActions"}}}}},
         "[CHYBA / FAIL] settings: Deklarovanou schopnost nelze ověřit po hello / Declared capability unavailable "
         "after hello"},
        {"SearchSourceMissingInHello", "hello",
         {{"result", {{"version", 1}, {"searchSourceIds", Json::array()},
                      {"capabilities",
                       {"settings", "search", "browse", "describe", "prepare", "refresh", "itemActions"}}}}},
         "[CHYBA / FAIL] searchSources: V hello chybí deklarovaný zdroj / Declared search source absent from hello"},
        {"ApplicationCode1008", "search", error1008,
         "[CHYBA / FAIL] search: Odpověď neodpovídá deklarované metodě / Response does not conform to declared method"},
        {"PlaceholderRejectionWhereNotAllowed", "configure", {{"error", {{"code", -32602}, {"message", "x"}}}},
         "[CHYBA / FAIL] configure: Odpověď neodpovídá deklarované metodě / Response does not conform to declared "
         "method"},
        {"PageWithoutNextPageToken", "search", {{"result", {{"items", Json::array()}}}},
         "[CHYBA / FAIL] search: Odpověď neodpovídá deklarované metodě / Response does not conform to declared method"},
        {"NothingShown", "search",
         {{"result", {{"nextPageToken", nullptr}, {"items", {{{"reference", "v:1"}, {"type", "video"}}}}}}},
         "[CHYBA / FAIL] search: Zorv by z výsledku nezobrazil ani jednu položku (zobrazuje jen typy station a "
         "program a skupiny s browseMode children) / Zorv would show none of the result items (it shows only "
         "station and program types and groups with browseMode children)"},
        {"ShutdownWithAResult", "shutdown", {{"result", {{"ok", true}}}},
         "[CHYBA / FAIL] shutdown: Chybí prázdný výsledek / Expected an empty result object"},
        {"HangPastTheDeadline", "hello", {{"hang", true}},
         "[CHYBA / FAIL] hello: Lhůta odpovědi vypršela / Response deadline exceeded", true},

        {"ShutdownThatDoesNotExit", "shutdown", {{"result", Json::object()}, {"lingerMs", 3000}},
         "[CHYBA / FAIL] shutdown: Proces neskončil ve lhůtě / Process did not exit in time", true},
    };
}

// gtest finds this through the argument's namespace, so it has to stay beside FindingCase; without
// it a failure would print the raw bytes of the struct.
void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

class CheckFinding : public ::testing::TestWithParam<FindingCase> {};

// Changes one entry of a scenario that otherwise passes, so the finding can be put down to that
// entry alone.
TEST_P(CheckFinding, EndsTheRunWithItsLine) {
    const FindingCase& c = GetParam();
    Json scenario = checkrun::fullScenario();
    scenario[c.method] = c.action;
    checkrun::Options options;
    options.fakeClock = c.fakeClock;
    const checkrun::Result r = checkrun::run(checkrun::fullManifest(), scenario, options);
    // back() on an empty vector is undefined, hence ASSERT, which leaves the test, and not EXPECT.
    ASSERT_FALSE(r.console.empty());
    // Comparing the last line also shows that the run stopped at the finding: neither a further
    // step nor the closing lines of a passing run may follow it.
    EXPECT_EQ(r.console.back(), c.lastLine);
    EXPECT_EQ(r.exitCode, 1);
    // The data folder has to be removed on the failing paths too, including those where the plugin
    // hangs or will not exit.
    EXPECT_FALSE(r.dataFolderLeft);
}

// The last argument names each test after its row instead of its index, giving
// Scenarios/CheckFinding.EndsTheRunWithItsLine/WrongId, so reordering the table does not rename
// tests.
INSTANTIATE_TEST_SUITE_P(Scenarios, CheckFinding, ::testing::ValuesIn(findingCases()),
                         [](const ::testing::TestParamInfo<FindingCase>& info) { return std::string(info.param.name); });

TEST(CheckRun, OutputThatKeepsComingAfterTheExitEndsAtTheDeadline) {
    // The plugin ends while another process (here the test) holds its output
    // pipe and writes on without a line feed: the output is polled every 5 ms as
    // before and the deadline ends the wait. The bytes go in between two ticks
    // of the fake clock, so every poll after the exit finds some.
    testutil::TempDir tmp("handover");
    // The plugin's process id is read from this file; the tick function needs it to find the
    // plugin's output pipe.
    const std::string pidFile = tmp.file("pid");
    Json scenario = checkrun::fullScenario();
    scenario["configure"] = {{"handOutput", pidFile}};
    // Stays -1 until the pipe is open, which tells the two phases of the tick function apart.
    int pipe = -1;
    size_t written = 0;
    checkrun::Options options;
    options.fakeClock = true;
    options.fakeStepMs = 1;
    options.tickUs = 100;
    // Captures by reference, so pipe, written and pidFile have to live until run() returns. The
    // first ticks find no process id and return; one tick opens the pipe, and each later tick
    // tries a single write.
    options.onTick = [&] {
        if (pipe < 0) {
            const std::string pid = testutil::readFile(pidFile);
            if (pid.empty()) return;
            // Opening the entry under /proc gives the test its own write end, so the pipe does not
            // reach end of file when the plugin exits. The entry is there only while the plugin
            // lives, so this must happen before its exit. O_NONBLOCK keeps a full pipe from
            // blocking the tick, and O_CLOEXEC keeps the descriptor out of programs started later.
            pipe = ::open(("/proc/" + pid + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            std::remove(pidFile.c_str());
        } else if (::write(pipe, "xxxxxxxxxxxxxxxx", 16) == 16) {
            // Sixteen bytes go into a pipe whole or not at all. A full pipe or a closed reader
            // makes write return -1, and nothing is added.
            written += 16;
        }
    };
    // Writes after the tool has closed its end fail instead of raising SIGPIPE.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const checkrun::Result r = checkrun::run(checkrun::fullManifest(), scenario, options);
    // The handler is process-wide, so it is put back before other tests run.
    std::signal(SIGPIPE, previous);
    // Closed only after the run; an earlier close would let the tool see end of file and the wait
    // would end for another reason.
    if (pipe >= 0) ::close(pipe);
    ASSERT_FALSE(r.console.empty());
    // The deadline must be named here, not the plugin's exit, although the plugin is gone by then.
    EXPECT_EQ(r.console.back(), "[CHYBA / FAIL] configure: Lhůta odpovědi vypršela / Response deadline exceeded");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.dataFolderLeft);
    // Zero would mean that the pipe was never taken over and the test had shown nothing.
    EXPECT_GT(written, 0u);
    // With no line feed the bytes form one growing line. 65,536 writes of 16 bytes would bring it
    // to the limit of 1,048,576, where the frame finding could come in ahead of the deadline.
    EXPECT_LT(written, 1048576u);
}

// The counterpart of CheckFinding: unusual answers that must leave the exit code at 0.
TEST(CheckRun, AnswersThatPassWithoutFailing) {
    // An answer written just before the plugin exits is still read.
    Json scenario = checkrun::fullScenario();
    scenario["shutdown"] = {{"result", Json::object()}, {"exitAfter", true}};
    // A late hello is accepted as long as it comes within the deadline.
    scenario["hello"]["delayMs"] = 50;
    checkrun::Result r = checkrun::run(checkrun::fullManifest(), scenario);
    EXPECT_EQ(r.exitCode, 0) << r.console.back();

    // An application error with its kind is an accepted answer.
    scenario = checkrun::fullScenario();
    // Passes because code and kind stand in the same row of ErrorKindTable.
    scenario["search"] = {{"error", {{"code", 1003}, {"message", "none"}, {"data", {{"kind", "notFound"}}}}}};
    r = checkrun::run(checkrun::fullManifest(), scenario);
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    // Index 5 follows manifest, hello, configure, settingsStatus and action. at() throws if the
    // run ended sooner, where [] would read past the end.
    EXPECT_EQ(r.console.at(5), "[OK] search (1003, aplikační chyba / application error)");

    // A describe answer the player would hide only warns.
    scenario = checkrun::fullScenario();
    scenario["describe"] = {{"result", {{"reference", "x"}, {"type", "video"}}}};
    r = checkrun::run(checkrun::fullManifest(), scenario);
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    // Counts lines that start with the warning; the rest of the line is left open.
    int warnings = 0;
    for (const std::string& line : r.console)
        if (line.rfind("[VAROVÁNÍ / WARNING] describe: typ `video`", 0) == 0) ++warnings;
    // The full run sends describe twice, for pr:1 and for st:1, and this one answer serves both.
    EXPECT_EQ(warnings, 2);
}

}  // namespace

namespace {

// One set of answers to the video check's prepares, with the verdict expected on the console.
struct VideoCase {
    const char* name;
    Json videoAnswers;       // the answers of the video check's prepares, in order
    bool candidateHasVideo;  // the search item carries "hasVideo": true
    std::vector<std::string> lines;  // printed right after the video check's "[OK] prepare" lines
    int exitCode;
};

// Builds a prepare answer. A null URL leaves that track out, and audioTransport is then unused
// when it is the audio that is missing. The video track is labelled "hls" whatever its URL looks
// like.
Json media(const char* audioTransport, const char* audioUrl, const char* videoUrl) {
    Json result = {{"sessionId", "v1"}, {"startMs", 0}, {"live", false}};
    if (audioUrl != nullptr) result["audio"] = {{"kind", "url"}, {"url", audioUrl}, {"transport", audioTransport}};
    if (videoUrl != nullptr) result["video"] = {{"kind", "url"}, {"url", videoUrl}, {"transport", "hls"}};
    return {{"result", result}};
}

// 1004 and "unsupported" are a matching pair, so this counts as a proper application error and not
// as a malformed answer.
const Json kAppError = {{"error", {{"code", 1004}, {"message", "no"}, {"data", {{"kind", "unsupported"}}}}}};
// Follows a verdict that found a playable video track, in the cases OneMuxedUrl and
// VideoTrackOnly.
const char* const kNotDecoded =
    "[i] Obraz se nedekóduje: zkus položku přidat do playlistu a sleduj okno s obrazem / video is not decoded here: "
    "add the item to a playlist and watch the video window";

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class VideoPrepare : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoPrepare, JudgesHowThePlayerWouldShowVideo) {
    const VideoCase& c = GetParam();
    Json scenario = checkrun::fullScenario();
    // Marks the first search item, the one the video check is expected to try. When the flag is
    // off the item stays as the full scenario has it.
    if (c.candidateHasVideo) scenario["search"]["result"]["items"][0]["hasVideo"] = true;
    // Answers are used up in order: the scenario's own answer goes first, to the ordinary prepare,
    // and those of the case serve the video check. The copy has to be taken before the entry is
    // overwritten below.
    Json prepares = Json::array({scenario["prepare"]});
    for (const Json& answer : c.videoAnswers) prepares.push_back(answer);
    scenario["prepare"] = prepares;
    const checkrun::Result r = checkrun::run(checkrun::fullManifest(), scenario);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.console.back();
    // The lines after the last "[OK] prepare" of the video check.
    size_t at = 0;
    // Ends just past the last plain "[OK] prepare" line. Lines containing "obraz" are skipped
    // because they are the verdict under test. With the console of the full run the plain lines
    // are at 14 and 15, so at becomes 16.
    for (size_t i = 0; i < r.console.size(); ++i)
        if (r.console[i].rfind("[OK] prepare", 0) == 0 && r.console[i].find("obraz") == std::string::npos) at = i + 1;
    std::vector<std::string> after;
    // Takes no more lines than the case lists, so what follows them is not compared. If the
    // console ends early the vector is shorter and the comparison fails.
    for (size_t i = at; i < r.console.size() && after.size() < c.lines.size(); ++i) after.push_back(r.console[i]);
    EXPECT_EQ(after, c.lines);
}

// Three cases fail the run: radio transport with video, different URLs, and a refusal that
// disappears without video. The radio case also has different URLs, yet its line names the
// transport, so that is judged first. RefusedOnlyWithVideo needs two answers because the tool asks
// again without video. The last two cases send the same audio-only answer: it brings a warning
// when the item claims "hasVideo", and otherwise the run goes straight on to refresh.
INSTANTIATE_TEST_SUITE_P(
    Variants, VideoPrepare,
    ::testing::Values(
        VideoCase{"OneMuxedUrl", {media("hls", "https://m.invalid/a.m3u8", "https://m.invalid/a.m3u8")}, false,
                  {"[OK] prepare (obraz / video): zvuk i obraz z jedné adresy / one muxed URL", kNotDecoded, "[OK] refresh"},
                  0},
        VideoCase{"RadioCannotCarryVideo", {media("radio", "https://m.invalid/r", "https://m.invalid/v.m3u8")}, false,
                  {"[CHYBA / FAIL] prepare (obraz): Transport radio nemůže nést obraz, Zorv takové médium odmítne; pro "
                   "obraz použij hls nebo http / The radio transport cannot carry video and Zorv rejects such media; "
                   "use hls or http for video"},
                  1},
        VideoCase{"DifferentUrls", {media("http", "https://m.invalid/a.mp3", "https://m.invalid/v.m3u8")}, false,
                  {"[CHYBA / FAIL] prepare (obraz): Zvuk a obraz mají různé adresy; Zorv bere obraz z adresy zvukové "
                   "stopy, zvuk zahraje a obraz se neukáže - vrať společný kontejner (MP4 přes http, MPEG-TS, HLS se "
                   "segmenty MPEG-TS) / Audio and video have different URLs; Zorv reads video from the audio track "
                   "URL, so audio plays and video is not shown - return one muxed container (MP4 over http, MPEG-TS, "
                   "HLS with MPEG-TS segments)"},
                  1},
        VideoCase{"VideoTrackOnly", {media("http", nullptr, "https://m.invalid/v.mp4")}, false,
                  {"[VAROVÁNÍ / WARNING] prepare (obraz / video): jen obrazová stopa, Zorv ji přehraje bez zvuku / "
                   "video track only, Zorv plays it without sound",
                   kNotDecoded},
                  0},
        VideoCase{"RefusedOnlyWithVideo", {kAppError, media("http", "https://m.invalid/a.mp3", nullptr)}, false,
                  {"[CHYBA / FAIL] prepare (obraz): Plugin odmítl prepare s wantVideo:true, bez obrazu médium vrátil; "
                   "Zorv obraz žádá u položky s hasVideo i bez něj a položku by nepřehrál / Plugin rejects prepare "
                   "with wantVideo:true but returns media without it; Zorv asks for video for items with or without "
                   "hasVideo and the item would not play"},
                  1},
        VideoCase{"RefusedBothWays", {kAppError, kAppError}, false,
                  {"[i] prepare (obraz / video): aplikační chyba i bez obrazu, obraz neověřen / application error also "
                   "without video, video not checked"},
                  0},
        VideoCase{"ReportsVideoButGivesNone", {media("http", "https://m.invalid/a.mp3", nullptr)}, true,
                  {"[VAROVÁNÍ / WARNING] prepare (obraz / video): položka hlásí hasVideo, ale wantVideo nevrátil "
                   "obrazovou stopu / item reports hasVideo but wantVideo returned no video track"},
                  0},
        VideoCase{"NoVideoAndNoClaim", {media("http", "https://m.invalid/a.mp3", nullptr)}, false, {"[OK] refresh"},
                  0}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// With "hasVideo" false on all items there is no candidate, and the extra prepare must not be
// sent.
TEST(VideoPrepare, NoCandidateSendsNothing) {
    Json scenario = checkrun::fullScenario();
    // The pointers lead into scenario itself, so the loop edits what the plugin will answer. All
    // five pages are covered, because one item left without the false could still serve as a
    // candidate.
    for (Json* page : {&scenario["search"]["result"], &scenario["browse"][0]["result"], &scenario["browse"][1]["result"],
                       &scenario["browse"][2]["result"], &scenario["itemAction"]["result"]}) {
        for (Json& item : (*page)["items"]) item["hasVideo"] = false;
    }
    const checkrun::Result r = checkrun::run(checkrun::fullManifest(), scenario);
    // Having nothing to try the video check on is not a finding.
    EXPECT_EQ(r.exitCode, 0);
    int prepares = 0;
    // The comparison yields 0 or 1, so the sum is the number of prepare requests.
    for (const std::string& line : r.sent) prepares += line.find("\"method\":\"prepare\"") != std::string::npos;
    // The one left is the ordinary prepare; the full run sends two.
    EXPECT_EQ(prepares, 1);
}

}  // namespace
