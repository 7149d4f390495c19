#include "quilvartester.h"

#include <QLabel>
#include <QStringList>
#include <algorithm>

const QStringList logfile_postfixes = {QStringLiteral("_req"), QStringLiteral("_rsp"),
                                       QStringLiteral("_rct"), QStringLiteral("_pel"),
                                       QStringLiteral("_ljd")};

QuilvarTester::QuilvarTester(QHash<QString, QString> options, QWidget *parent)
    : QMainWindow(parent), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("QuilvarTester"));
    QStringList keys = options_.keys();
    std::sort(keys.begin(), keys.end());
    QStringList lines;
    for (const QString &k : keys)
        if (!k.contains(QLatin1String("password")) && k != QLatin1String("sharedsecret"))
            lines << QStringLiteral("%1: %2").arg(k, options_.value(k));
    auto *label =
        new QLabel(lines.isEmpty() ? QStringLiteral("No options") : lines.join('\n'), this);
    label->setTextFormat(Qt::PlainText);
    setCentralWidget(label);
}
