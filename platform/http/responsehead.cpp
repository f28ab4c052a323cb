// Response heads as the layer reads them, line by line (status line, fields,
// folded lines, the blank line that ends them), and what a header query
// answers from one.
#include "platform/http.h"

#include <algorithm>

#include "platform/http/common.h"

namespace platform::http {

// Builds a ResponseHead one line at a time and then answers queries from it. A status line starts
// the head afresh, and the lines after it extend the raw text and, where they hold a field, the
// header list. Lines must arrive without their CRLF, because readHeadLine appends one itself.
// headText gives its answers as text, and headerNumber turns such text into a 32-bit number.
bool isStatusLine(std::string_view line) { return line.substr(0, 5) == "HTTP/" || line.substr(0, 4) == "ICY "; }

HeadLine readHeadLine(ResponseHead& head, std::string_view line) {
    if (isStatusLine(line)) {
        // The reset comes before the checks, so nothing of an earlier head survives, even when the
        // new status line is refused.
        head = ResponseHead{};
        const size_t sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        // "HTTP/1.1 200 OK" leaves "200 OK" here, giving status 200 and reason "OK"; "2000" is
        // refused. A line without a space leaves rest empty and fails too, so sp is valid below.
        if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
            (rest.size() > 3 && rest[3] != ' '))
            return HeadLine::Invalid;
        head.version = std::string(line.substr(0, sp));
        head.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
        head.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
        head.raw = std::string(line) + "\r\n";
        return HeadLine::Status;
    }
    if (head.status == 0) return HeadLine::Invalid;
    // Added before the line is sorted, so raw also keeps folded lines as received, lines without a
    // colon and the closing blank line.
    head.raw += std::string(line) + "\r\n";
    if (line.empty()) return HeadLine::End;
    if ((line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
        head.headers.back().value += " " + std::string(trimBlanks(line));
        return HeadLine::Field;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadLine::Field;
    Header h{std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))};
    if (equalsNoCase(h.name, "Transfer-Encoding") && h.value.find("chunked") != std::string::npos)
        head.chunked = true;
    head.headers.push_back(std::move(h));
    return HeadLine::Field;
}

// On false, out is left as it was.
bool headText(const ResponseHead& r, HeaderQuery level, std::u16string_view name, std::string& out) {
    auto byName = [&](std::string_view n) {
        const Header* h = findHeader(r.headers, n);
        if (h == nullptr) return false;
        out = h->value;
        return true;
    };
    switch (level) {
        case HeaderQuery::StatusCode: out = std::to_string(r.status); return true;
        case HeaderQuery::StatusText: out = r.reason; return true;
        case HeaderQuery::Version: out = r.version; return true;
        case HeaderQuery::Location: return byName("Location");
        case HeaderQuery::ContentLength: return byName("Content-Length");
        case HeaderQuery::ContentType: return byName("Content-Type");
        case HeaderQuery::LastModified: return byName("Last-Modified");
        case HeaderQuery::Date: return byName("Date");
        case HeaderQuery::RawHeadersCrlf: out = r.raw; return true;
        case HeaderQuery::Custom: {
            std::string n;
            for (char16_t c : name) {
                // Refused, since narrowing such a character could turn it into a different name.
                if (c > 0x7F) return false;
                n.push_back(static_cast<char>(c));
            }
            return byName(n);
        }
    }
    return false;
}

bool headerNumber(std::string_view text, uint32_t& value) {
    const std::string_view t = trimBlanks(text);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps the next multiplication far below the 64-bit limit:
        // 4294967295 passes, 4294967296 does not.
        if (v > 0xFFFFFFFFu) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace platform::http
