#pragma once
// One test of an open test plan, copied by value between the window's
// tests-by-row table, the run queue and the report.
#include <QMap>
#include <QString>
#include <QtGlobal>

enum testplan_test_status_t {
    TESTPLAN_NOT_RUN = 0,
    TESTPLAN_UNKNOWN = 1,
    TESTPLAN_PASS = 2,
    TESTPLAN_FAIL = 3,
};

struct testplan_test_t {
    QMap<QString, QString> request;
    QString name;
    QString b_action;
    QString action;
    QString amount;
    QString notes;
    QString outcome;
    QString comments;
    testplan_test_status_t status = TESTPLAN_NOT_RUN;
    qint64 lastRun = 0;  // seconds since 1970-01-01 UTC, 0 = never
    int row = -1;
};

// "Not Run", "Unknown", "Pass", "Fail".
QString testPlanStatusToString(testplan_test_status_t status);
// Ignoring case: "pass", "fail", "not run" or empty; anything else unknown.
testplan_test_status_t testPlanStatusFromString(const QString &text);

// The stem of a test's files in the log directory (its result file and its
// log files). A name that can stand as a file name is its own stem. One
// that cannot ("Visa/MC swipe", "..", a name too long for the file system)
// has '/', backslash, '%' and control characters written as %XX ("." and
// ".." as %2E), and one still too long is cut and marked with a digest of
// the whole name: no name reaches a file outside the directory, and such
// names do not share files. The test keeps its name on screen and in the
// report.
QString testPlanFileStem(const QString &name);
