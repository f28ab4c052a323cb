#pragma once
// The strict JSON reader for every JSON text that comes from outside the program
// (the manifest and each line of the plugin).
#include <nlohmann/json.hpp>
#include <string>

namespace plugins {

using Json = nlohmann::json;

constexpr size_t kMaxJsonText = 0x100000;  // 1,048,576 bytes
constexpr int kMaxJsonDepth = 32;

// The parsed value, or the discarded value when the text is too large, nested
// deeper than 32 levels, names a key twice within one object, or is not one
// strict JSON text (syntax error, comment, trailing text, invalid UTF-8, empty).
// Never throws for bad input.
Json CtiJson(const std::string& text);

}  // namespace plugins
