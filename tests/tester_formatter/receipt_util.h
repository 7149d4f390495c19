#pragma once
// Shared by the receipt tests: the local time zone is UTC for the whole
// program (set before Qt reads it), and helpers to look at receipt lines.
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "formatter.h"

namespace receipt_test {

inline const bool kUtc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

inline KeyValues map(std::initializer_list<std::pair<const char *, const char *>> kvs) {
    KeyValues m;
    for (auto &[k, v] : kvs) m.insert(QString::fromUtf8(k), QString::fromUtf8(v));
    return m;
}

inline QStringList lines(const QString &text) {
    return text.split(QLatin1Char('\n'));
}

}  // namespace receipt_test
