#pragma once
// The text under which an address may be written into the log: scheme, host,
// path and parameter names stay readable, secrets become "...", and plugin
// media appear only by their label. Pure; any thread.
#include <string>

// The address with its user information, fragment and the values of sensitive
// query keys replaced by "..."; a virtual or "zorv-plugin://" address becomes
// "plugin <id>". Text that is not an address (no "scheme://" at its start, such
// as a local path) keeps its '@' and '#': only a password before an '@' in its
// first path element and the values of sensitive query keys are masked.
std::string redactUrlForLog(const std::string& address);
// The value of this query key must not be logged (compared in lower case).
bool isSensitiveQueryKey(std::string key);
