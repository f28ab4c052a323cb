// HTTP dates (IMF-fixdate, RFC 850 and asctime forms) as file-time ticks.
#include "platform/http.h"

#include <string>
#include <vector>

#include "platform/http/common.h"

namespace platform::http {

namespace {

// Returns 1 to 12, or 0 when the text is no month name. The parser below uses the 0 both to refuse
// a date and to tell the asctime layout from others.
int monthOf(std::string_view m) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    if (m.size() != 3) return 0;
    for (int i = 0; i < 12; ++i)
        if (equalsNoCase(m, names[i])) return i + 1;
    return 0;
}

// Takes digits only, so signs and blanks fail. The limit of four digits keeps the value at 9999 or
// less, far from overflow. After a false return v may hold a partial value.
bool readNumber(std::string_view s, int& v) {
    if (s.empty() || s.size() > 4) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

bool readClock(std::string_view s, int& h, int& mi, int& se) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    return readNumber(s.substr(0, 2), h) && readNumber(s.substr(3, 2), mi) && readNumber(s.substr(6, 2), se) &&
           h < 24 && mi < 60 && se < 61;
}

// Counts days from 1 January 1970. The year is taken to start in March, which puts the leap day
// last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
// 719468 gives 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

uint64_t httpDateToFileTime(std::u16string_view text) {
    std::string s;
    for (char16_t c : text) {
        if (c > 0x7F) return 0;
        // Turning hyphens into blanks splits "06-Nov-94" into three tokens, so the RFC 850 form
        // yields six tokens just like IMF-fixdate and shares its branch.
        s.push_back((c == u',' || c == u'-') ? ' ' : static_cast<char>(c));
    }
    std::vector<std::string_view> tok;
    std::string_view v(s);
    while (!v.empty()) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        size_t e = 0;
        while (e < v.size() && v[e] != ' ' && v[e] != '\t') ++e;
        if (e > 0) tok.push_back(v.substr(0, e));
        v.remove_prefix(e);
    }
    int day = 0, month = 0, year = 0, h = 0, mi = 0, se = 0;
    if (tok.size() == 5 && monthOf(tok[1]) != 0) {  // asctime: Sun Nov  6 08:49:37 1994, always UTC
        month = monthOf(tok[1]);
        if (!readNumber(tok[2], day) || !readClock(tok[3], h, mi, se) || !readNumber(tok[4], year) ||
            tok[4].size() != 4)
            return 0;
    } else if (tok.size() == 6) {  // Sun, 06 Nov 1994 08:49:37 GMT or Sunday, 06-Nov-94 08:49:37 GMT
        month = monthOf(tok[2]);
        if (month == 0 || !readNumber(tok[1], day) || !readNumber(tok[3], year) || !readClock(tok[4], h, mi, se))
            return 0;
        // A two-digit year below 50 belongs to this century: 49 gives 2049, 94 gives 1994.
        if (tok[3].size() == 2) year += year < 50 ? 2000 : 1900;
        else if (tok[3].size() != 4) return 0;
        // These forms name their zone, and it must be GMT (or UTC); nothing may follow it.
        if (!equalsNoCase(tok[5], "GMT") && !equalsNoCase(tok[5], "UTC")) return 0;
    } else {
        return 0;
    }
    // Both branches leave month between 1 and 12, so the index stays in range.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || day > monthDays[month - 1] || year < 1601) return 0;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se;
    // Moves the origin from 1970 to 1601, the start of file time. The Unix epoch itself comes out
    // as 116444736000000000 ticks of 100 ns.
    const int64_t since1601 = secs + 11644473600LL;
    if (since1601 < 0) return 0;
    return static_cast<uint64_t>(since1601) * 10000000ULL;
}

}  // namespace platform::http
