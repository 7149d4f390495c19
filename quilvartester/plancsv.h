#pragma once
// A test plan's CSV text: a header row of column names, then data rows;
// fields separated by commas, quoted with double quotes (a doubled quote
// inside stands for one), rows ended by LF or CR LF.
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tester {

struct PlanCsv {
    QStringList header;
    QList<QStringList> rows;

    // The cell under the column whose trimmed name equals name ignoring
    // case; empty when there is no such column or cell.
    QString cell(int row, const QString &name) const;
    bool hasColumn(const QString &name) const;
};

// Nothing when the text does not parse (a quote never closed, text after a
// closing quote, no header row).
std::optional<PlanCsv> parsePlanCsv(const QString &text);

}  // namespace tester
