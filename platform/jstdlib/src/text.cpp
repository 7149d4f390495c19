// Text helpers. Everything here is ASCII-only on purpose: keys, hex and
// amounts on the wire are ASCII, and locale-dependent functions (tolower,
// isspace) would make results depend on the process locale.
#include "jstdlib/text.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "jstdlib/wipe.h"

namespace {

// Converts between text and bytes, amounts or tables (hexadecimal, Base64, decimals, CSV) and
// compares, trims, splits, wraps and pads strings. The helpers in the unnamed namespace map or
// classify one character at a time, and the public functions loop over them, so nothing depends on
// earlier calls. The parsers build their result in local variables and hand it over as the last
// step, so a false return leaves the caller's output as it was. J_str_wrap differs: it clears its
// list at the start.
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The inverse of kB64: 'A' gives 0, 'a' 26 and '0' 52. '=' gives -1 like any foreign character, so
// the decoder has to deal with padding before it calls this.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string J_hex_encode(const unsigned char *data, size_t len, bool lower_case) {
    const char *digits = lower_case ? kHexLower : kHexUpper;
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; i++) {
        // High nibble first: the byte 0xAF gives digits 10 and 15, written "AF".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

int J_hex_digit(char c) {
    return hex_value(c);
}

bool J_hex_decode(std::string_view hex, std::vector<unsigned char> *out) {
    // Digits come in pairs, so an odd count is refused. Empty text passes and yields an empty
    // vector.
    if (hex.size() % 2 != 0)
        return false;
    std::vector<unsigned char> bytes;
    // The full size is reserved up front so that push_back does not reallocate; a regrown vector
    // would leave copies of the decoded bytes in freed memory, out of reach of the wipe below.
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            // What was decoded so far may be card data or key material.
            if (!bytes.empty())
                J_wipe(bytes.data(), bytes.size());
            return false;
        }
        // '4' and 'F' give 4 << 4 | 15, which is 0x4F.
        bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    // A null out makes this a pure validity check. Otherwise the old content is wiped first,
    // because the move assignment gives up that buffer without clearing it.
    if (out) {
        if (!out->empty())
            J_wipe(out->data(), out->size());
        *out = std::move(bytes);
    }
    return true;
}

std::string J_base64_encode(const unsigned char *data, size_t len, size_t line) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes make 2 groups, so 8 characters.
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes form one 24-bit number that is read back as four 6-bit indexes. "Man" is
        // 0x4D616E, which splits into 19, 22, 5 and 46, written "TWFu".
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    // A single leftover byte fills two characters, the second padded with zero bits: 0x4D gives 19
    // and 16, so "TQ==".
    if (len - i == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.append("==");
    } else if (len - i == 2) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back('=');
    }
    if (line > 0 && out.size() > line) {
        std::string broken;
        broken.reserve(out.size() + out.size() / line);
        for (size_t at = 0; at < out.size(); at += line) {
            if (at)
                broken.push_back('\n');
            broken.append(out, at, line);
        }
        out.swap(broken);
    }
    return out;
}

bool J_base64_decode(std::string_view text, std::vector<unsigned char> *out) {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int have = 0;  // sextets in acc
    int pad = 0;   // '=' seen; only more '=' and line breaks may follow
    for (char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // Padding only completes a group of 2 or 3 sextets.
            if (have + pad < 2)
                return false;
            // "TQ==" reaches 2 sextets plus 2 pads and passes; one more '=' makes 5 and is
            // refused. After a complete group have is 0 again, so "TWFu=" already fails the test
            // above.
            pad++;
            if (have + pad > 4)
                return false;
            continue;
        }
        if (pad)
            return false;
        int v = b64_value(c);
        if (v < 0)
            return false;
        // acc holds at most 24 bits, since it is reset after each fourth sextet.
        acc = acc << 6 | uint32_t(v);
        if (++have == 4) {
            bytes.push_back(static_cast<unsigned char>(acc >> 16));
            bytes.push_back(static_cast<unsigned char>(acc >> 8));
            bytes.push_back(static_cast<unsigned char>(acc));
            acc = 0;
            have = 0;
        }
    }
    // A partial group must be padded to four characters exactly.
    if (have != 0) {
        if (have + pad != 4)
            return false;
        // Two sextets are 12 bits, of which the low 4 are filler; three are 18 bits with 2 of
        // filler. The shifts drop the filler without looking at it.
        if (have == 2) {
            bytes.push_back(static_cast<unsigned char>(acc >> 4));
        } else if (have == 3) {
            bytes.push_back(static_cast<unsigned char>(acc >> 10));
            bytes.push_back(static_cast<unsigned char>(acc >> 2));
        } else {
            return false;
        }
    }
    if (out)
        *out = std::move(bytes);
    return true;
}

bool J_str_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Orders like a dictionary with ASCII case folded: the first differing character decides, and a
// text that is a prefix of the other comes first, so "ab" against "ABC" gives -1.
int J_str_icmp(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        // Compared as unsigned so that bytes from 0x80 up sort after ASCII whether or not plain
        // char is signed.
        unsigned char x = static_cast<unsigned char>(lower(a[i]));
        unsigned char y = static_cast<unsigned char>(lower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string J_str_lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = lower(c);
    return out;
}

std::string J_str_upper(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = upper(c);
    return out;
}

// The result is a view into the caller's characters, so it must not outlive them. For all-blank
// text b reaches e, the second loop does not run and the view is empty.
std::string_view J_str_trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) b++;
    while (e > b && blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Empty parts are kept, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and empty
// text gives one empty part.
std::vector<std::string> J_str_split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Accepts an optional '-', at least one digit, then optionally a point with one or two digits:
// "12.5" gives 1250. Refused are "+1", ".5", "1." and "1.234".
bool J_decimal_parse(std::string_view text, int64_t *hundredths) {
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        i++;
    }
    // Accumulate the magnitude as unsigned so that the most negative amount
    // still parses; the limit differs by one between the two signs.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t whole = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        unsigned d = unsigned(text[i] - '0');
        // The bound is rearranged so that the test itself cannot overflow. For positive amounts
        // limit/100 is 92233720368547758: with whole at 9223372036854775 a next digit of 8 still
        // passes and 9 does not.
        if (whole > (limit / 100 - d) / 10)
            return false;  // whole*10+d must stay <= limit/100
        whole = whole * 10 + d;
    }
    if (digits == 0)
        return false;
    uint64_t cents = 0;
    if (i < text.size()) {
        if (text[i] != '.')
            return false;
        i++;
        size_t frac = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, frac++) {
            if (frac == 2)
                return false;
            cents = cents * 10 + unsigned(text[i] - '0');
        }
        if (frac == 0 || i != text.size())
            return false;
        // A single fraction digit means tenths, so the 5 of "12.5" becomes 50.
        if (frac == 1)
            cents *= 10;
    }
    uint64_t magnitude = whole * 100;
    // whole * 100 is within the limit by now, but the cents may still exceed it.
    // 92233720368547758.07 is the largest positive amount; .08 fits only with a minus sign.
    if (magnitude > limit - cents)
        return false;
    magnitude += cents;
    // The negation is done on the unsigned value, because a magnitude of 2^63 has no positive
    // int64_t to negate.
    if (hundredths) {
        *hundredths = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    }
    return true;
}

// Cuts text into at most max_lines rows of at most width characters. Text left over is dropped, or
// makes the call fail when fail_on_overflow is set. lines must not be null.
bool J_str_wrap(std::string_view text, size_t max_lines, size_t width, bool hard_break,
                bool fail_on_overflow, std::vector<std::string> *lines) {
    lines->clear();
    // With no room per row the loop would only add empty rows, so the answer is settled here.
    if (width == 0)
        return text.empty() || !fail_on_overflow;
    std::string_view rest = text;
    while (!rest.empty() && lines->size() < max_lines) {
        if (rest.size() <= width) {
            lines->emplace_back(rest);
            rest = {};
            break;
        }
        size_t cut = width;
        if (!hard_break) {
            // Breaks at the last space among the first width characters: "hello world" at width 8
            // gives "hello" and "world". A word longer than the row is cut at width. A space at
            // position 0 is ignored, since cutting there would add an empty row.
            size_t sp = rest.substr(0, width).rfind(' ');
            if (sp != std::string_view::npos && sp != 0)
                cut = sp;
        }
        std::string_view piece = rest.substr(0, cut);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        lines->emplace_back(piece);
        rest.remove_prefix(cut);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    if (!rest.empty() && fail_on_overflow) {
        // Cleared so that a failed call does not leave part of the text behind.
        lines->clear();
        return false;
    }
    return true;
}

std::string J_str_justify(std::string_view text, size_t width, unsigned mode, char fill) {
    if (mode & J_JUSTIFY_TRIM)
        text = J_str_trim(text);
    if (text.size() > width)
        text =
            (mode & J_JUSTIFY_KEEP_END) ? text.substr(text.size() - width) : text.substr(0, width);
    // The text was cut to width above, so this cannot wrap below zero.
    size_t blanks = width - text.size();
    size_t before = 0;
    // J_JUSTIFY_CENTRE doubles as the mask for the alignment bits. If they match none of the three
    // cases, the text is returned without padding.
    switch (mode & J_JUSTIFY_CENTRE) {
        case J_JUSTIFY_RIGHT:
            before = blanks;
            break;
        case J_JUSTIFY_CENTRE:
            // An odd blank goes to the right: 5 blanks split into 2 before and 3 after.
            before = blanks / 2;
            break;
        case J_JUSTIFY_LEFT:
            break;
        default:
            blanks = 0;
            break;
    }
    std::string out(before, fill);
    out.append(text);
    out.append(blanks - before, fill);
    return out;
}

std::string J_decimal_format(int64_t hundredths) {
    // Converted to unsigned before negating, so the most negative amount has a magnitude too.
    uint64_t magnitude = hundredths < 0 ? 0 - uint64_t(hundredths) : uint64_t(hundredths);
    std::string whole = std::to_string(magnitude / 100);
    unsigned cents = unsigned(magnitude % 100);
    std::string out;
    // The sign comes from the input, not from the whole part: -5 has a whole part of 0 and must
    // still print as "-0.05".
    if (hundredths < 0)
        out.push_back('-');
    out += whole;
    out.push_back('.');
    out.push_back(char('0' + cents / 10));
    out.push_back(char('0' + cents % 10));
    return out;
}

void J_set_error(char *err, size_t errlen, const char *fmt, ...) {
    if (!err || errlen == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// Reads character by character into cell, row and lines; the first record becomes the column
// names. Blank lines are skipped.
bool J_csv_parse(std::string_view text, J_csv *out) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> row;
    std::string cell;
    // any records that the current line has begun, even if cell is empty. It lets a line holding
    // just "" count as a row with one empty cell, and "a," as two cells.
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                // A doubled quote inside quotes stands for one, and the extra step of i skips its
                // second half. Commas and line breaks in quotes are plain content.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell.push_back('"');
                    i++;
                } else {
                    quoted = false;
                }
            } else {
                cell.push_back(c);
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(cell));
            // A moved-from string has no guaranteed content, so it is cleared before reuse.
            cell.clear();
            any = true;
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                i++;
            if (any || !cell.empty()) {
                row.push_back(std::move(cell));
                lines.push_back(std::move(row));
            }
            row.clear();
            cell.clear();
            any = false;
        } else {
            cell.push_back(c);
            any = true;
        }
    }
    if (quoted)
        return false;
    // The last record may end without a line break.
    if (any || !cell.empty()) {
        row.push_back(std::move(cell));
        lines.push_back(std::move(row));
    }
    if (lines.empty())
        return false;
    out->columns = std::move(lines[0]);
    // Rows keep the cell count they came with, which may differ from the header's; J_csv_cell
    // checks for that.
    out->rows.assign(std::make_move_iterator(lines.begin() + 1),
                     std::make_move_iterator(lines.end()));
    return true;
}

// The column name must match exactly, case included, and the first match wins. The pointer refers
// into csv, so it is valid only while that row is unchanged. A row too short for the column gives
// null, as an unknown column does.
const std::string *J_csv_cell(const J_csv &csv, size_t row, std::string_view column) {
    if (row >= csv.rows.size())
        return nullptr;
    for (size_t i = 0; i < csv.columns.size(); i++)
        if (csv.columns[i] == column)
            return i < csv.rows[row].size() ? &csv.rows[row][i] : nullptr;
    return nullptr;
}
