#include "checker/entry.h"

#include <exception>
#include <stdexcept>
#include <optional>
#include <string>

#include "checker/check.h"
#include "checker/console.h"
#include "checker/finding.h"
#include "checker/tempdirs.h"
#include "core/log.h"
#include "platform/tree.h"
#include "core/text.h"
#include "plugins/package.h"

const char* const kUsageLines[3] = {
    "Použití / Usage: zorv_plugin_check <složka balíčku / package directory> [--prehrat [\"hledaný text\"]]",
    "  --prehrat: najde položku, nechá plugin připravit médium a Zorv ho zkusí přehrát",
    "             finds an item, prepares media and Zorv tries to play it",
};

namespace {

struct CommandLine {
    std::u16string packageDir;
    bool play = false;
    std::optional<std::string> searchText;  // present only in playback mode
};

std::optional<CommandLine> parseCommandLine(int argc, char16_t* argv[]) {
    if (argc < 2 || argc > 4) return std::nullopt;
    CommandLine cl;
    cl.packageDir = argv[1];
    if (argc >= 3) {
        if (std::u16string(argv[2]) != u"--prehrat") return std::nullopt;
        cl.play = true;
        cl.searchText = argc == 4 ? wideToUtf8(argv[3]) : std::string("zorv-plugin-check");
    }
    return cl;
}

void printFailure(const char* topic, const char* cz, const char* en) {
    consolePrintf("[CHYBA / FAIL] %s: %s / %s", topic, cz, en);
}

// Loads the package and runs the checks; a failed check throws a Finding.
// Returns false when the package failed validation (its line is printed).
bool runChecks(const CommandLine& cl) {
    const plugins::Package package = plugins::loadPackage(cl.packageDir);
    if (package.status == plugins::kPackageFailed) {
        consolePrintf("[CHYBA / FAIL] manifest: %s / Package validation failed", package.error.c_str());
        return false;
    }
    if (!package.manifest.protocolVersions.count(1))
        throw Finding{"protocolVersions", "Balíček nenabízí verzi 1", "Package does not offer v1"};
    consolePrintf("[OK] manifest (cache: %s)", plugins::cacheModeName(package.manifest.cache));
    {
        // The session ends the plugin and removes its data folder when it goes,
        // before the package it refers to.
        Check check(package, cl.searchText);
        check.run();
    }
    return true;
}

// Stops the log on every way out of the entry once it was started.
struct LogGuard {
    bool started = false;
    ~LogGuard() {
        if (started) logStop();
    }
};

// The throw-away folder of this run, named by LOCALAPPDATA, so that the media
// stack's log of the playback check lies in a folder of its own.
std::string& playbackProfile() {
    static std::string path;
    return path;
}

bool preparePlaybackProfile() {
    const std::u16string dir = makeTestTempDir("zorv_plugin_check", true);
    if (dir.empty() || !platform::setEnv("LOCALAPPDATA", wideToUtf8(dir))) return false;
    playbackProfile() = wideToUtf8(dir);
    return true;
}

}  // namespace

int wmain(int argc, char16_t* argv[]) {
    const std::optional<CommandLine> cl = parseCommandLine(argc, argv);
    if (!cl) {
        for (const char* line : kUsageLines) consoleLine(line);
        return 2;
    }
    LogGuard log;
    if (cl->play) {
        if (!preparePlaybackProfile()) {
            printFailure("profile", "Dočasný profil se nepodařilo založit", "Cannot create temporary profile");
            return 1;
        }
        logStart("zorv_plugin_check 0.7.88");
        log.started = true;
    }
    try {
        if (!runChecks(*cl)) return 1;
    } catch (const Finding& f) {
        printFailure(f.topic, f.cz, f.en);
        return 1;
    } catch (const std::exception&) {
        printFailure("check", "Kontrola selhala", "Validation failed");
        return 1;
    }
    consoleLine("Balíček prošel kontrolou / Package passed validation");
    if (!cl->play)
        consoleLine("[i] Zkouška přehrání / Playback check: zorv_plugin_check <složka> --prehrat \"hledaný text\"");
    return 0;
}
