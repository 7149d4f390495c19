/*
 * Parses CSV text in one pass over its characters and looks cells up by column name. The parser
 * collects a field, moves it into a row and the row into a list, whose first entry then becomes
 * the header. Rows may differ in length, and cell() covers the short ones.
 */
#include "plancsv.h"

namespace tester {

namespace {

// When two headers match, the leftmost one wins; -1 means none.
int columnOf(const QStringList &header, const QString &name) {
    for (int i = 0; i < header.size(); i++)
        if (header[i].trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

}  // namespace

QString PlanCsv::cell(int row, const QString &name) const {
    int col = columnOf(header, name);
    if (col < 0 || row < 0 || row >= rows.size() || col >= rows[row].size())
        return QString();
    return rows[row][col];
}

bool PlanCsv::hasColumn(const QString &name) const {
    return columnOf(header, name) >= 0;
}

// For the lines a,b and 1,"x,y" the header is [a, b] and the single row is [1, "x,y"], since a
// comma inside quotes is plain text.
std::optional<PlanCsv> parsePlanCsv(const QString &text) {
    QList<QStringList> all;
    QStringList row;
    QString field;
    // rowHasData tells a started row from the nothing after a final line end.
    bool quoted = false, afterQuote = false, rowHasData = false;
    auto endField = [&] {
        row << field;
        field.clear();
        afterQuote = false;
    };
    auto endRow = [&] {
        endField();
        all << row;
        row.clear();
        rowHasData = false;
    };
    for (qsizetype i = 0; i < text.size(); i++) {
        QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    // "a""b" gives a"b: the first quote of the pair is kept and the second
                    // skipped.
                    field += c;
                    i++;
                } else {
                    quoted = false;
                    afterQuote = true;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == QLatin1Char(',')) {
            endField();
            rowHasData = true;
        } else if (c == QLatin1Char('\n')) {
            endRow();
        } else if (c == QLatin1Char('\r')) {
            // The LF that follows will end the row; ending it here too would add an empty row. A
            // CR on its own does end it.
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
                continue;
            endRow();
        } else if (c == QLatin1Char('"') && field.trimmed().isEmpty() && !afterQuote) {
            // Drops blanks typed before the opening quote. A quote after other text, as in ab"c,
            // is an ordinary character.
            field.clear();
            quoted = true;
            rowHasData = true;
        } else if (afterQuote) {
            // Blanks between the closing quote and the next comma are dropped; anything else
            // refuses the whole text.
            if (!c.isSpace())
                return std::nullopt;
        } else {
            field += c;
            rowHasData = true;
        }
    }
    if (quoted)
        return std::nullopt;
    // Takes in a last row without a line end. A blank line in the middle still counts as a row
    // with one empty field.
    if (rowHasData || !field.isEmpty() || !row.isEmpty())
        endRow();
    if (all.isEmpty())
        return std::nullopt;
    PlanCsv csv;
    csv.header = all.takeFirst();
    csv.rows = all;
    return csv;
}

}  // namespace tester
