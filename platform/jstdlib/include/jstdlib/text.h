#pragma once
// Text helpers: hexadecimal, Base64, ASCII case, trimming, splitting, CSV
// tables, and fixed-point decimal amounts (hundredths).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "0A1B..." (upper case unless lower is true).
std::string J_hex_encode(const unsigned char *data, size_t len, bool lower = false);
// Accepts either case; false (and out unchanged) on odd length or a non-hex digit.
bool J_hex_decode(std::string_view hex, std::vector<unsigned char> *out);
// The value of one hex digit of either case, or -1.
int J_hex_digit(char c);

// line > 0: a line break ("\n") after every `line` characters but the last.
std::string J_base64_encode(const unsigned char *data, size_t len, size_t line = 0);
// Ignores line breaks; false on any other character outside the alphabet or bad padding.
bool J_base64_decode(std::string_view text, std::vector<unsigned char> *out);

bool J_str_ieq(std::string_view a, std::string_view b);
int J_str_icmp(std::string_view a, std::string_view b);
std::string J_str_lower(std::string_view s);
std::string J_str_upper(std::string_view s);
// Without leading and trailing blanks (space, tab, CR, LF).
std::string_view J_str_trim(std::string_view s);
// Every piece between separators, empty ones included ("a||b" -> a, "", b).
std::vector<std::string> J_str_split(std::string_view s, char sep);

// Breaks text into at most max_lines lines of at most width characters for
// a small screen: a line ends at its last blank that fits (never its first
// character), else hard at width (every line hard when hard_break); blanks
// at a break are dropped. Text left after the last line is dropped, or
// fails the call (false, *lines emptied) when fail_on_overflow is set.
bool J_str_wrap(std::string_view text, size_t max_lines, size_t width, bool hard_break,
                bool fail_on_overflow, std::vector<std::string> *lines);

// Fits text into exactly width characters for a fixed screen field. The
// mode's bits: J_JUSTIFY_LEFT pads after the text, J_JUSTIFY_RIGHT before
// it (both: centred, an odd blank after), neither leaves a shorter text
// unpadded; J_JUSTIFY_TRIM drops the text's own leading and trailing blanks
// first; a text longer than width keeps its start, or its end with
// J_JUSTIFY_KEEP_END.
enum : unsigned {
    J_JUSTIFY_RIGHT = 0x1,
    J_JUSTIFY_LEFT = 0x2,
    J_JUSTIFY_CENTRE = J_JUSTIFY_LEFT | J_JUSTIFY_RIGHT,
    J_JUSTIFY_TRIM = 0x4,
    J_JUSTIFY_KEEP_END = 0x8,
};
std::string J_str_justify(std::string_view text, size_t width, unsigned mode, char fill = ' ');

// CSV text: a header row, then data rows; cells split at commas, a cell in
// double quotes may hold commas, line breaks and doubled quotes; CR LF or LF
// line ends; blank lines are skipped. False when a quote is never closed or
// there is no line at all.
struct J_csv {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};
bool J_csv_parse(std::string_view text, J_csv *out);
// The cell of a data row (from 0) under the column named exactly so; NULL
// when the row, the column or the cell is not there.
const std::string *J_csv_cell(const J_csv &csv, size_t row, std::string_view column);

// Formats an error text into the caller's buffer (cut to fit); nothing
// without a buffer.
void J_set_error(char *err, size_t errlen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Decimal amounts as a count of hundredths. Parse accepts "12", "12.3",
// "12.34", "-1.50"; false on anything else or on overflow. Format gives
// "12.34" ("-1.50" for negatives).
bool J_decimal_parse(std::string_view text, int64_t *hundredths);
std::string J_decimal_format(int64_t hundredths);
