#pragma once
// The answers to "prepare" and "refresh": prepared media with an audio and/or
// video locator (address, transport, request headers), and the headers in the
// form the media stack takes them. Nothing here throws for any JSON value.
#include <string>
#include <utility>
#include <vector>

#include "plugins/json.h"

namespace plugins {

// Prepared media and each of its locators are JSON objects as the plugin sent them.
using PreparedMedia = Json;
using MediaLocator = Json;

constexpr size_t kMaxMediaUrl = 32767;
constexpr size_t kMaxMediaHeaders = 64;
constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxHeaderValue = 8192;

bool checkPreparedMedia(const PreparedMedia& result);

// One header of a locator: a token name that the transport does not manage
// itself, and a value without line breaks or other control bytes (tab allowed),
// so no header can add a line of its own to a request.
bool isAllowedHeader(const std::string& name, const Json& value);

// (name, value) of every string member of the locator's "headers" object, in
// the object's order (ascending bytes of the name); empty without "headers".
std::vector<std::pair<std::string, std::string>> mediaHeaders(const MediaLocator& locator);

}  // namespace plugins
