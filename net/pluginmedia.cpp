/*
 * Gives each plugin medium a virtual address of its own and finds the medium again from that
 * address. The constructor builds the address from a process-wide counter, add() stores a weak
 * reference under it, and find() turns that into a shared one while the medium still lives. The
 * destructor removes the entry, so no separate call is needed. The remaining functions check and
 * resolve addresses and derive a label from them.
 */
#include "net/pluginmedia.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/immortal.h"
#include "core/text.h"
#include "platform/fileurl.h"
#include "plugins/manifest.h"

namespace {

constexpr size_t kMaxFileUrlBytes = 32767;

struct Registry {
    std::mutex lock;
    // Weak, so that registration does not keep a medium alive and its onClose still runs when the
    // last user lets go.
    std::map<std::string, std::weak_ptr<net::PluginMedia>> entries;
    std::atomic<int64_t> counter{0};
};

Registry& registry() { return immortal<Registry>(); }

// The extension of the path's file name: from its last '.' to its end, where a
// '.' that is the name's first character does not count; the name ends before
// a ':' (an alternate data stream on the player's platform).
std::u16string extensionOf(const std::u16string& path) {
    // "dir/clip.mp4:x" gives ".mp4", "a.tar.gz" gives ".gz" and ".hidden" gives nothing.
    const size_t slash = path.find_last_of(u"/\\");
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find(u':'));
    if (name == u"." || name == u"..") return {};
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot == 0) return {};
    return name.substr(dot);
}

}  // namespace

namespace net {

PluginMedia::PluginMedia(std::string url_, std::string transport_, const std::string& pluginId, int32_t tag_,
                         std::function<void()> onClose_, std::shared_ptr<const std::u16string> localFile_)
    : url(std::move(url_)), transport(std::move(transport_)), label("plugin " + pluginId), tag(tag_),
      onClose(std::move(onClose_)) {
    if (localFile_) {
        localFile = std::move(localFile_);
    } else {
        // Reads the member url; the parameter url_ has already been moved from.
        std::u16string path = localPathFromFileUrl(url);
        if (!path.empty()) localFile = std::make_shared<const std::u16string>(std::move(path));
    }
    // The number keeps addresses distinct even for one plugin. The first medium of plugin "demo"
    // over "http" with a local file "a.mp4" ends in "1/demo/media.mp4" after the base.
    const int64_t n = registry().counter.fetch_add(1) + 1;
    virtualUrl = std::string(kPlaceholderBaseUrl) + std::to_string(n) + "/" + pluginId +
                 (transport == "hls" ? "/media.m3u8" : "/media");
    if (localFile) virtualUrl += wideToUtf8(extensionOf(*localFile));
}

PluginMedia::~PluginMedia() {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Erases by the current virtualUrl, which therefore must not change after add().
        r.entries.erase(virtualUrl);
    }
    // Runs after the lock is released, so the callback may use the registry; by then the address
    // no longer resolves.
    if (onClose) onClose();
}

}  // namespace net

void PluginMediaRegistry::add(const std::shared_ptr<net::PluginMedia>& media) {
    if (!media) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries[media->virtualUrl] = media;
}

std::shared_ptr<net::PluginMedia> PluginMediaRegistry::find(const std::string& virtualAddress) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.entries.find(virtualAddress);
    // lock() also gives an empty pointer for a medium whose last owner is gone but whose
    // destructor has not yet erased the entry.
    return it == r.entries.end() ? nullptr : it->second.lock();
}

std::u16string localPathFromFileUrl(const std::string& url) {
    if (url.size() <= 4 || url.size() > kMaxFileUrlBytes) return {};
    if (toLowerAscii(url.substr(0, 5)) != "file:") return {};
    for (char c : url) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return {};
    }
    return utf8ToWide(platform::pathFromFileUrl(url));
}

bool isUrlOrFile(const std::string& address) {
    return (isValidHttpUrl(address) && address.find('\\') == std::string::npos) ||
           !localPathFromFileUrl(address).empty();
}

std::string resolveRedirect(const std::string& requestUrl, const std::string& location) {
    if (location.empty()) return {};
    // A relative location is resolved against the request's address first, and the check applies
    // to the result.
    std::string next = resolveUrl(requestUrl, location);
    return isValidHttpUrl(next) ? next : std::string();
}

bool isRedirectStatus(uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string pluginMediaLabel(std::string_view address) {
    std::string_view rest = address;
    if (address.substr(0, kPlaceholderBaseUrl.size()) == kPlaceholderBaseUrl) {
        rest = address.substr(kPlaceholderBaseUrl.size());
        const size_t slash = rest.find('/');
        // Drops the counter: "7/demo/media" becomes "demo/media", from which the id "demo" is cut
        // below.
        if (slash != std::string_view::npos) rest = rest.substr(slash + 1);
    } else if (address.substr(0, 14) == "zorv-plugin://") {
        rest = address.substr(14);
    }
    const std::string_view id = rest.substr(0, rest.find('/'));
    // The id is shown only if it is valid, so arbitrary address text does not end up in the label.
    return plugins::isValidPluginId(id) ? "plugin " + std::string(id) : std::string("plugin [?]");
}
