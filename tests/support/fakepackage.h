#pragma once
// A minimal plugin package around the fake plugin (tests/programs/fake_plugin):
// a folder holding "plugin.json" and a copy of the program named "plugin.exe".
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

struct FakePackageOptions {
    std::vector<std::string> arguments;  // the manifest's "command" after "plugin.exe": the fake's steps
    std::string programText;             // when set, plugin.exe holds this text instead of the fake plugin
    bool executable = true;              // mode 0755, else 0644
};

// Makes the package in dir/name and answers its folder.
std::string makeFakePackage(const TempDir& dir, const FakePackageOptions& options,
                            const std::string& name = "package");

}  // namespace testutil
