/*
 * Fetches a playlist with GET, follows redirects itself for plugin media, and parses the body of a
 * 2xx answer. Failures on the way are returned as text in result.error, with the status and final
 * address kept where an answer came.
 */
#include "net/hls/playlistfetch.h"

#include "net/http/httprequest.h"
#include "net/pluginmedia.h"

namespace {

void keepAnswer(PlaylistFetchResult& result, const net::HttpFetchResponse& response, const std::string& url) {
    result.status = response.status;
    result.finalUrl = response.finalUrl.empty() ? url : response.finalUrl;
}

}  // namespace

PlaylistFetchResult fetchPlaylist(const std::string& url, int32_t timeoutMs, bool pluginMedia,
                                  const net::HeaderList& headers) {
    PlaylistFetchResult result;
    net::HttpFetchRequest request;
    request.method = "GET";
    request.url = url;
    if (pluginMedia) request.headers = headers;
    request.timeoutMs = timeoutMs;
    request.maxBytes = kPlaylistFetchCap;
    request.pluginHeaders = pluginMedia;

    net::HttpFetchResponse response;
    bool fetched = net::fetchHttp(request, response);
    // Allows up to six requests, each given the full timeoutMs, so the call may last longer than
    // that. A redirect left over after the fifth, or one without a usable Location, ends below as
    // an error such as "HTTP 302".
    for (int redirects = 0; pluginMedia && fetched && isRedirectStatus(static_cast<uint32_t>(response.status)) &&
                            redirects < kPlaylistRedirects;
         ++redirects) {
        // Resolved against the address just asked, not the first one, so a relative Location works
        // at every hop.
        const std::string next = resolveRedirect(request.url, net::responseHeader(response, "Location"));
        if (next.empty()) break;
        request.url = next;
        fetched = net::fetchHttp(request, response);
    }
    if (!fetched || response.status == 0) {
        result.error = response.error.empty() ? "dotaz selhal" : response.error;
        // A body over the size cap still came with an answer: its status is kept,
        // so the open does not count the address as one that failed to start.
        if (response.overCap) keepAnswer(result, response, request.url);
        return result;
    }
    keepAnswer(result, response, request.url);
    if (response.status < 200 || response.status > 299) {
        result.error = "HTTP " + std::to_string(response.status);
        return result;
    }
    // Relative addresses in a playlist refer to the playlist's own location, hence the address
    // after redirects.
    result.playlist = parsePlaylist(response.body, result.finalUrl);
    if (!result.playlist.ok) result.error = pluginMedia ? "neplatny seznam segmentu" : result.playlist.error;
    return result;
}

int32_t hlsRetryDelayMs(uint32_t failures) { return net::retryDelayMs(failures); }
