// The process entry: prepares the process, converts the arguments from UTF-8 to
// UTF-16 and hands them to wmain.
#include <string>
#include <vector>

#include "checker/entry.h"
#include "core/text.h"
#include "platform/startup.h"

int main(int argc, char* argv[]) {
    platform::initProcess();
    std::vector<std::u16string> wide;
    wide.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) wide.push_back(utf8ToWide(argv[i]));
    std::vector<char16_t*> pointers;
    for (std::u16string& w : wide) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
