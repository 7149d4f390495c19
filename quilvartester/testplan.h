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
    // A quick-sale finish in a run: the action of the start it finishes,
    // for its example receipt (the finish's own request has none).
    QString startAction;
};

// "Not Run", "Unknown", "Pass", "Fail".
QString testPlanStatusToString(testplan_test_status_t status);
// Ignoring case: "pass", "fail", "not run" or empty; anything else unknown.
testplan_test_status_t testPlanStatusFromString(const QString &text);

// The stem of a test's files in the log directory (its result file and its
// log files), one to one with the name, so no two tests share files. '/',
// backslash, '%' and control characters are written as %XX ("." and ".."
// as %2E); a name as plain as a file name is its own stem. One still too
// long for the file system is cut and marked with '~' and a digest of the
// whole name (a plain name that ends the same way has its '~' written as
// %7E). No name reaches a file outside the directory. The test keeps its
// name on screen and in the report.
QString testPlanFileStem(const QString &name);

// The stem an older tester gave the name where it differs from today's and
// no other name has it today: a name holding '%' but none of the other
// escaped characters was its own stem then ("Tip 15%"). Empty otherwise,
// also when today's stem of another name reads the same ("Visa%2FMC swipe"
// is the stem of "Visa/MC swipe"), as those files cannot be told apart.
QString testPlanOldFileStem(const QString &name);
