/*
 * Builds a plugin folder for a test to load: it writes the manifest, puts either the built
 * fake_plugin or the caller's text beside it as plugin.exe, and sets the file mode last.
 */
#include "fakepackage.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "plugins/json.h"

namespace testutil {

std::string makeFakePackage(const TempDir& dir, const FakePackageOptions& options, const std::string& name) {
    namespace fs = std::filesystem;
    const std::string folder = dir.file(name);
    fs::create_directories(folder);
    plugins::Json command = plugins::Json::array({"plugin.exe"});
    for (const std::string& a : options.arguments) command.push_back(a);
    const plugins::Json manifest = {{"id", "cz.example.fake"},     {"name", "Fake"},
                                    {"version", "1.0"},            {"protocolVersions", {1}},
                                    {"command", command},          {"capabilities", plugins::Json::array()}};
    writeFile(folder + "/plugin.json", manifest.dump());
    const std::string program = folder + "/plugin.exe";
    if (options.programText.empty()) {
        fs::copy_file(testProgram("fake_plugin"), program, fs::copy_options::overwrite_existing);
    } else {
        writeFile(program, options.programText);
    }
    // Set for both branches, so that the mode follows the option and not the permission bits that
    // copy_file brings along from the built program.
    if (::chmod(program.c_str(), options.executable ? 0755 : 0644) != 0) throw std::runtime_error("chmod");
    return folder;
}

}  // namespace testutil
