// A server's response head read line by line as the HTTP layer reads it
// (interim 1xx heads skipped), then every header the media sources ask for:
// status, lengths, Content-Range, dates, the radio's icy-metaint.
#include "fuzz/fuzz.h"
#include "net/http/httprequest.h"
#include "platform/http.h"

namespace {

namespace h = platform::http;

// Header bytes widen to UTF-16 one to one, as the layer hands them out.
std::u16string widen(const std::string& bytes) {
    std::u16string out;
    // The loop variable must be unsigned: where char is signed, the byte 0xE1 would widen to
    // 0xFFE1 instead of 0x00E1.
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

// All queries share one text buffer, so a value is parsed only directly after the headText call
// that returned true for it.
void askHeaders(const h::ResponseHead& head) {
    std::string text;
    uint32_t number = 0;
    for (h::HeaderQuery q : {h::HeaderQuery::StatusCode, h::HeaderQuery::StatusText, h::HeaderQuery::Version,
                             h::HeaderQuery::Location, h::HeaderQuery::ContentType, h::HeaderQuery::RawHeadersCrlf})
        h::headText(head, q, u"", text);
    if (h::headText(head, h::HeaderQuery::ContentLength, u"", text)) h::headerNumber(text, number);
    if (h::headText(head, h::HeaderQuery::Custom, u"icy-metaint", text)) h::headerNumber(text, number);
    for (h::HeaderQuery q : {h::HeaderQuery::LastModified, h::HeaderQuery::Date})
        if (h::headText(head, q, u"", text)) (void)net::httpDateToFileTime(widen(text));
    // With "bytes 100-199/1000" the check sees 100 <= 199 and 199 < 1000. A total of -1 lifts the
    // upper bound, leaving only the order of first and last to check.
    if (h::headText(head, h::HeaderQuery::Custom, u"Content-Range", text)) {
        uint64_t first = 0, last = 0;
        int64_t total = -1;
        if (net::parseContentRange(widen(text), first, last, total))
            fuzz::require(first <= last && (total == -1 || static_cast<int64_t>(last) < total),
                          "a usable range lies inside the resource");
    }
}

}  // namespace

// Lines go into one head until readHeadLine reports its end; whatever follows a final head is
// ignored. An invalid line ends the run before any header is asked for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    h::ResponseHead head;
    while (!in.empty()) {
        // Input::line() removes only the line feed, so the carriage return of a CRLF ending is
        // stripped here; lines ending in a bare line feed work too.
        std::string line = in.line();
        while (!line.empty() && line.back() == '\r') line.pop_back();
        const h::HeadLine kind = h::readHeadLine(head, line);
        if (kind == h::HeadLine::Invalid) return 0;
        if (kind != h::HeadLine::End) continue;
        // The head is replaced after an interim response, so that none of its fields mix with
        // those of the response that follows.
        if (head.status >= 100 && head.status < 200) {
            head = h::ResponseHead{};
            continue;
        }
        break;
    }
    // The input may run out before the head ends; a head cut short is still asked as long as it
    // has a status.
    if (head.status != 0) askHeaders(head);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("partial",
              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n"
              "Accept-Ranges: bytes\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nETag: \"abc\"\r\n\r\n");
    seeds.add("interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
                         "Transfer-Encoding: chunked\r\nX-Folded: a\r\n\tb\r\n\r\n");
    // The letter d is written as \x64 because a hex escape takes every hex digit that follows:
    // "\xE1d" would be read as one oversized character.
    seeds.add("radio", "ICY 200 OK\r\nicy-metaint: 16000\r\nicy-name: R\xE1\x64io\r\nContent-Type: audio/aacp\r\n\r\n");
    seeds.add("redirect", "HTTP/1.0 302 Found\nLocation: /next?a=1\nDate: Sun Nov  6 08:49:37 1994\n\n");
    // 4294967295 is the largest value a uint32_t holds, here with spaces around it.
    seeds.add("unknown-total", "HTTP/1.1 206 x\r\nContent-Range: bytes 0-0/*\r\nContent-Length:  4294967295 \r\n\r\n");
}
