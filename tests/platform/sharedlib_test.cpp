/*
 * Loads one library that exists and one that does not, then checks that a failed bind nulls the
 * caller's pointer and that the error text names what was missing.
 */
#include "platform/sharedlib.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

using Strlen = size_t(const char*);

TEST(SharedLibrary, BindsTheFunctionsOfALibraryItFinds) {
    platform::SharedLibrary libc("libc.so.6");
    ASSERT_TRUE(libc.loaded()) << libc.error();
    Strlen* length = nullptr;
    ASSERT_TRUE(libc.bind(length, "strlen"));
    EXPECT_EQ(length("abc"), 3u);

    // Starts non-null, so the null seen afterwards must have been written by the failed bind.
    Strlen* missing = &std::strlen;
    EXPECT_FALSE(libc.bind(missing, "zorv_no_such_function"));
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(libc.error().find("zorv_no_such_function"), std::string::npos) << libc.error();
}

TEST(SharedLibrary, ALibraryThatIsMissingSaysWhyAndBindsNothing) {
    platform::SharedLibrary none("libzorv-no-such-library.so.0");
    EXPECT_FALSE(none.loaded());
    EXPECT_NE(none.error().find("libzorv-no-such-library.so.0"), std::string::npos) << none.error();
    Strlen* length = &std::strlen;
    EXPECT_FALSE(none.bind(length, "strlen"));
    EXPECT_EQ(length, nullptr);
}

}  // namespace
