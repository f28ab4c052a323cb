#pragma once
// The media stack's log of one test: a fresh LOCALAPPDATA under the build
// tree, the log started there for the capture's lifetime, and its text.
//
//     testutil::LogCapture log;
//     ...
//     EXPECT_THAT(log.text(), HasSubstr("neprehravam: "));
#include <string>

#include "testutil.h"

namespace testutil {

class LogCapture {
public:
    LogCapture();   // sets LOCALAPPDATA and starts the log
    ~LogCapture();  // stops the log and unsets LOCALAPPDATA
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything the log holds so far.
    std::string text() const;
    // How often the text occurs in it.
    size_t count(const std::string& needle) const;

private:
    TempDir dir_{"log"};
};

}  // namespace testutil
