// The CSV reader of payment-server tables (getperms, cardparams, batch
// lists): any text either fails or gives rows whose cells all came from the
// input, and reading its own well-formed rewrite gives the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jstdlib/text.h"

namespace {
void check(bool ok) {
    if (!ok)
        std::abort();
}

std::string quoted(const std::string &cell) {
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string line(const std::vector<std::string> &cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + quoted(cells[i]);
    return out + "\r\n";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    J_csv csv;
    if (!J_csv_parse(text, &csv))
        return 0;
    size_t cells = csv.columns.size();
    for (const auto &r : csv.rows) cells += r.size();
    check(cells <= size + 1);
    for (size_t row = 0; row < csv.rows.size(); ++row)
        for (const auto &c : csv.columns) (void)J_csv_cell(csv, row, c);
    // Every table row written back in full quotes reads back the same.
    std::string again = line(csv.columns);
    for (const auto &r : csv.rows) again += line(r);
    J_csv back;
    check(J_csv_parse(again, &back));
    check(back.columns == csv.columns && back.rows == csv.rows);
    return 0;
}
