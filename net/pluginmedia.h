#pragma once
// Media prepared by a plugin, known to the media stack under a virtual address
// on the placeholder base URL, and the process-wide registry that maps virtual
// addresses back to the live media. Also the small address predicates that the
// network clients apply to plugin addresses. Everything here may be called from
// any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.h"

// Every virtual address begins with this text, compared byte for byte. The host
// lies in the reserved ".invalid" domain, so it can never be resolved or reached.
inline constexpr std::string_view kPlaceholderBaseUrl = "https://zorv-plugin-media.invalid/";

namespace net {

struct PluginMedia {
    // Does not register the medium. Without a given local file, a usable
    // "file:" URL gives one.
    PluginMedia(std::string url, std::string transport, const std::string& pluginId, int32_t tag,
                std::function<void()> onClose, std::shared_ptr<const std::u16string> localFile = nullptr);
    // Removes the registry entry, then runs onClose.
    ~PluginMedia();
    PluginMedia(const PluginMedia&) = delete;
    PluginMedia& operator=(const PluginMedia&) = delete;

    std::string url;        // as the plugin gave it
    std::string transport;  // "http", "hls" or "radio"
    std::string label;      // "plugin " + the plugin id
    int32_t tag = 0;
    std::shared_ptr<const std::u16string> localFile;  // empty unless url is a usable "file:" URL
    std::string virtualUrl;
    std::vector<std::pair<std::string, std::string>> headers;  // sent with every request for this medium
    std::function<void()> onClose;
};

}  // namespace net

// One per process: virtual address -> the live medium. It never owns a medium.
class PluginMediaRegistry {
public:
    // Registers the medium under its virtual address, replacing an older entry.
    static void add(const std::shared_ptr<net::PluginMedia>& media);
    // The live medium registered under exactly that address, or empty.
    static std::shared_ptr<net::PluginMedia> find(const std::string& virtualAddress);
};

// The local path of a "file:" URL, or empty.
std::u16string localPathFromFileUrl(const std::string& url);
// A plain http(s) address without a backslash, or a usable "file:" URL.
bool isUrlOrFile(const std::string& address);
// The next address of a redirect, or empty.
std::string resolveRedirect(const std::string& requestUrl, const std::string& location);
// 301, 302, 303, 307 and 308.
bool isRedirectStatus(uint32_t status);
// "plugin <id>" (or "plugin [?]") for a virtual or "zorv-plugin://" address.
std::string pluginMediaLabel(std::string_view address);
