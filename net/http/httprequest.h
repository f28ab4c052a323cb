#pragma once
// One HTTP request of a byte source evaluated into a record, the probe that
// chooses between the range source, the stream source and a refusal, and the
// retry ladder both sources share.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/bytesource.h"
#include "net/http/asynchttp.h"

namespace net {

struct HttpResponseInfo {
    bool ok = false;         // a 2xx answer; its request stays in the slot with the body unread
    bool permanent = false;  // asking again will not help
    std::string error;
    int32_t status = 0;
    std::string location;    // redirect target (plugin media, 301/302/303/307/308)
    uint64_t rangeStart = 0;
    int64_t rangeEnd = -1;   // just after the body's last byte; -1 unknown
    int64_t total = -1;      // length of the whole resource; -1 unknown
    bool hasContentRange = false;
    bool acceptsByteRanges = false;
    bool radioLike = false;
    std::u16string validator;
};

// The http(s) address (or plugin medium, taken over) as a byte source, or null
// with the error text assigned.
std::unique_ptr<io::ByteSource> openHttpSource(const std::string& address, std::string* error,
                                               std::shared_ptr<PluginMedia> media);

bool parseContentRange(const std::u16string& text, uint64_t& first, uint64_t& last, int64_t& total);
bool parseDecimalAt(const std::u16string& text, size_t& position, uint64_t& value);
std::u16string responseValidator(AsyncHttp& request);
uint64_t httpDateToFileTime(const std::u16string& date);

// Wait before the next attempt after that many failures in a row.
int retryDelayMs(uint32_t failures);
// Attempts in a row after which a source gives up.
inline constexpr uint32_t kRetryGiveUp = 8;
// "spojeni se nepodarilo obnovit (<n> pokusu za sebou)"
std::string giveUpText(uint32_t failures);
// Announces the wait and spends it on cv (lock held), ending early when stopped.
void waitRetryDelay(uint32_t failures, const std::string& displayName, std::condition_variable& cv,
                    std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stopped);

// "<step> selhal (chyba <n>)"
std::string stepFailure(const char* step, uint32_t error);
// Sends a GET without a body, receives the answer and reads its status; the
// name of the step that failed, or none.
const char* sendForStatus(AsyncHttp& request, uint32_t& status);

}  // namespace net
