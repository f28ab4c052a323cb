/*
 * Routes a media address to the code that opens it, judging by its prefix after an installed test
 * opener has had the first chance. The wide and UTF-8 entry points share the work: the wide one
 * passes http addresses to the UTF-8 one, which passes back whatever it does not recognise, and
 * since each handles what it is given the two cannot loop. Network sources are wrapped in
 * CancellableByteSource, which enters itself in a process-wide set. cancelMediaInput stops that
 * set and leaves a flag that refuses later network opens until resumeMediaInput clears it.
 */
#include "net/opener.h"

#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/immortal.h"
#include "core/text.h"
#include "net/hls/hlsopen.h"
#include "net/http/asynchttp.h"
#include "net/http/httprequest.h"
#include "net/pluginmedia.h"
#include "platform/localfile.h"

namespace {

struct CutOutRegistry {
    std::mutex lock;
    std::map<std::u16string, CutOut> entries;
};

CutOutRegistry& cutOuts() { return immortal<CutOutRegistry>(); }

struct TestOpenerSlot {
    std::mutex lock;
    std::shared_ptr<const TestByteSourceOpener> opener;
};

TestOpenerSlot& testOpenerSlot() { return immortal<TestOpenerSlot>(); }

// The installed test opener's answer for the address, if it claims it.
bool openedByTestOpener(const std::string& address, std::unique_ptr<io::ByteSource>& out) {
    // The shared pointer is copied under the lock and called outside it, so the opener may itself
    // open addresses, and replacing it meanwhile does not destroy the function being run.
    std::shared_ptr<const TestByteSourceOpener> opener;
    {
        TestOpenerSlot& slot = testOpenerSlot();
        std::lock_guard<std::mutex> guard(slot.lock);
        opener = slot.opener;
    }
    return opener && (*opener)(address, out);
}

void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// A text shorter than the prefix compares unequal and does not throw: "zorv" does not start with
// "zorvzip:".
bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool isHttpAddress(const std::string& address) { return isHttpUrl(utf8ToWide(address.substr(0, 8))); }

// The network sources that are open, so that cancelMediaInput can stop them.
struct NetworkSources {
    std::mutex lock;
    bool cancelled = false;
    std::set<CancellableByteSource*> open;
};
NetworkSources& networkSources() { return immortal<NetworkSources>(); }

constexpr const char* kCancelledText = "zastaveno";

std::unique_ptr<io::ByteSource> cancellable(std::unique_ptr<io::ByteSource> source) {
    // A failed open stays empty and is not wrapped, as the wrapper calls its inner source without
    // checking it.
    if (!source) return nullptr;
    return std::make_unique<CancellableByteSource>(std::move(source));
}

// The network branches: the HLS client and the HTTP client.
std::unique_ptr<io::ByteSource> openHlsBranch(const std::string& address, std::string* error,
                                              const std::shared_ptr<net::PluginMedia>& medium) {
    // Spares the open when input is already cancelled. A cancel that comes after this check is
    // caught by the wrapper's constructor.
    if (mediaInputCancelled()) {
        setError(error, kCancelledText);
        return nullptr;
    }
    return cancellable(openHls(address, error, medium));
}

std::unique_ptr<io::ByteSource> openHttpBranch(const std::string& url, std::string* error,
                                               const std::shared_ptr<net::PluginMedia>& medium) {
    if (mediaInputCancelled()) {
        setError(error, kCancelledText);
        return nullptr;
    }
    return cancellable(net::openHttpSource(url, error, medium));
}

// The path as the file system takes it: UTF-8, without a long-path prefix
// (which never occurs in a real path here).
std::unique_ptr<io::ByteSource> openLocalFile(const std::u16string& path, int* err) {
    platform::UniqueFd fd = platform::openRegularForReading(platform::systemPath(path), err);
    if (!fd) return nullptr;
    platform::FileInfo info;
    if (!platform::statFd(fd.get(), info, err) || info.size < 0) return nullptr;
    return makeFileByteSource(std::move(fd), info.size, path);
}

std::unique_ptr<io::ByteSource> openCutOut(const std::u16string& address, std::string* error) {
    // Copied out so that the file system calls below run without holding the registry lock.
    CutOut cut;
    {
        CutOutRegistry& r = cutOuts();
        std::lock_guard<std::mutex> guard(r.lock);
        const auto it = r.entries.find(address);
        if (it == r.entries.end()) {
            setError(error, "vyrez souboru jiz neni registrovan");
            return nullptr;
        }
        cut = it->second;
    }
    platform::FileInfo now;
    // The recorded window is only valid for the very file that was registered, so a different size
    // or write time refuses the open.
    if (!platform::statPath(platform::systemPath(cut.zipPath), true, now) || static_cast<uint64_t>(now.size) != cut.fileSize ||
        now.lastWriteTicks != cut.lastWrite) {
        setError(error, "soubor se od registrace vyrezu zmenil");
        return nullptr;
    }
    std::unique_ptr<io::ByteSource> archive = openFileByteSource(cut.zipPath);
    // The size is compared again on the opened file, because the path may have come to name
    // another file after the check above.
    if (!archive || static_cast<uint64_t>(archive->size()) != cut.fileSize) {
        setError(error, "soubor s vyrezem nelze otevrit");
        return nullptr;
    }
    return makeFileRangeByteSource(std::move(archive), cut);
}

}  // namespace

std::unique_ptr<io::ByteSource> openFileByteSource(const std::u16string& path) {
    int err = 0;
    return openLocalFile(path, &err);
}

std::unique_ptr<io::ByteSource> openByteSource(const std::u16string& address, std::string* error) {
    const std::string utf8 = wideToUtf8(address);
    // Claiming the address is enough: an empty source is returned as it is, as a failed open. An
    // address that the opener declines is offered again when the other entry point takes over.
    if (std::unique_ptr<io::ByteSource> source; openedByTestOpener(utf8, source)) return source;
    // Refused without an error text, although isStreamAddress answers true for this prefix.
    if (startsWith(utf8, "oneplay://")) return nullptr;
    if (startsWith(utf8, "zorv-plugin://")) {
        setError(error, "zdrojovy plugin nema otevrenou relaci");
        return nullptr;
    }
    // Looked up by the original wide address, the key that registerCutOut stored.
    if (startsWith(utf8, "zorvzip:")) return openCutOut(address, error);
    if (isHttpAddress(utf8)) return openByteSourceUtf8(utf8, error);
    int err = 0;
    std::unique_ptr<io::ByteSource> file = openLocalFile(address, &err);
    if (!file) setError(error, "nejde otevrit soubor: " + platform::errorText(err));
    return file;
}

std::unique_ptr<io::ByteSource> openByteSourceUtf8(const std::string& address, std::string* error) {
    if (std::unique_ptr<io::ByteSource> source; openedByTestOpener(address, source)) return source;
    if (startsWith(address, "zorv-plugin://")) {
        setError(error, "zdrojovy plugin nema otevrenou relaci");
        return nullptr;
    }
    // Must come before the general http check, since the placeholder base is itself an https
    // address. The base alone, with nothing after it, is not looked up.
    if (address.size() > kPlaceholderBaseUrl.size() && startsWith(address, kPlaceholderBaseUrl)) {
        // Holding the shared pointer keeps the medium, and so its registry entry, alive for the
        // length of the open.
        const std::shared_ptr<net::PluginMedia> medium = PluginMediaRegistry::find(address);
        if (!medium) {
            setError(error, "relace zdrojoveho pluginu skoncila");
            return nullptr;
        }
        // A local file wins over whatever transport the plugin named.
        if (medium->localFile) return openFileByteSource(*medium->localFile);
        if (medium->transport == "radio") {
            setError(error, "zivy tok pluginu vyzaduje prehravac radia");
            return nullptr;
        }
        // The HLS client gets the virtual address together with the medium, while the HTTP branch
        // below gets the medium's real URL.
        if (medium->transport == "hls") return openHlsBranch(address, error, medium);
        return openHttpBranch(medium->url, error, medium);
    }
    if (startsWith(address, "oneplay://")) return nullptr;
    if (isHttpAddress(address)) {
        if (looksLikeHlsUrl(address)) return openHlsBranch(address, error, nullptr);
        return openHttpBranch(address, error, nullptr);
    }
    return openByteSource(utf8ToWide(address), error);
}

std::unique_ptr<ByteReader> openByteReader(const std::u16string& address, std::string* error) {
    std::unique_ptr<io::ByteSource> source = openByteSource(address, error);
    if (!source) return nullptr;
    auto reader = std::make_unique<ByteReader>();
    reader->source = std::move(source);
    return reader;
}

bool isStreamAddress(const std::string& address) {
    return startsWith(address, "oneplay://") || isHttpAddress(address);
}

void registerCutOut(const std::u16string& address, const CutOut& cutOut) {
    CutOutRegistry& r = cutOuts();
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries[address] = cutOut;
}

void setTestByteSourceOpener(TestByteSourceOpener opener) {
    TestOpenerSlot& slot = testOpenerSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    // An empty function is stored as a null pointer, which openedByTestOpener takes as no opener.
    slot.opener = opener ? std::make_shared<const TestByteSourceOpener>(std::move(opener)) : nullptr;
}

CancellableByteSource::CancellableByteSource(std::unique_ptr<io::ByteSource> inner) : inner_(std::move(inner)) {
    // The source enters the set before the flag is read, both under one lock. That lock is also
    // held while inner sources are stopped, so their stop() must not create or destroy a
    // CancellableByteSource, which would lock it again.
    NetworkSources& sources = networkSources();
    std::lock_guard<std::mutex> guard(sources.lock);
    sources.open.insert(this);
    // Opened while the input was being cancelled: stopped like the others.
    if (sources.cancelled) inner_->stop();
}

CancellableByteSource::~CancellableByteSource() {
    // Runs before inner_ is destroyed, so a cancel on another thread either finishes its stop()
    // first or no longer finds this source.
    NetworkSources& sources = networkSources();
    std::lock_guard<std::mutex> guard(sources.lock);
    sources.open.erase(this);
}

void cancelMediaInput() {
    {
        NetworkSources& sources = networkSources();
        std::lock_guard<std::mutex> guard(sources.lock);
        // Set before the sources are stopped, under the lock that new wrappers need, so none slips
        // in between unstopped.
        sources.cancelled = true;
        for (CancellableByteSource* source : sources.open) source->stop();
    }
    // Also ends the requests of opens that have not produced a source yet and so are not in the
    // set.
    net::cancelAllHttpRequests();
}

void resumeMediaInput() {
    {
        NetworkSources& sources = networkSources();
        std::lock_guard<std::mutex> guard(sources.lock);
        sources.cancelled = false;
    }
    net::allowHttpRequests();
}

bool mediaInputCancelled() {
    NetworkSources& sources = networkSources();
    std::lock_guard<std::mutex> guard(sources.lock);
    return sources.cancelled;
}
