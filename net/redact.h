#pragma once
// The text under which an address may be written into the log: scheme, host,
// path and parameter names stay readable, secrets become "...", and plugin
// media appear only by their label. Pure; any thread.
#include <string>

// The address with its user information, fragment and the values of sensitive
// query keys replaced by "..."; a virtual or "zorv-plugin://" address becomes
// "plugin <id>".
std::string redactUrlForLog(const std::string& address);
// The value of this query key must not be logged (compared in lower case).
bool isSensitiveQueryKey(std::string key);
