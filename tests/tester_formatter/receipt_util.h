#pragma once
// Shared by the receipt tests: the local time zone is UTC for the whole
// program (set before Qt reads it), and helpers to look at receipt lines.
#include <gtest/gtest.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

// One case of a receipt table: lines that must be on it as they are, and
// texts that must be nowhere on it.
struct Expect {
    std::vector<std::string> present, absent;
};

inline void expectLines(const QString &text, const Expect &e) {
    QStringList got = lines(text);
    for (const std::string &p : e.present)
        EXPECT_TRUE(got.contains(QString::fromStdString(p))) << "'" << p << "' missing in\n"
                                                             << text.toStdString();
    for (const std::string &a : e.absent)
        EXPECT_FALSE(text.contains(QString::fromStdString(a))) << "'" << a << "' in\n"
                                                               << text.toStdString();
}

}  // namespace receipt_test
