#pragma once
// Fixed-width texts of the tester: test status lines, money, key/value
// listings, wrapped and aligned lines, and the example receipt in its two
// layouts (the default 25-column one and the Moneris one). Every operation is
// a pure function of its arguments, apart from reading the clock when a
// response carries no time, so any thread may call them.
#include <QMap>
#include <QString>
#include <QStringList>

using KeyValues = QMap<QString, QString>;

class Formatter {
  public:
    // Width of the example receipt.
    static constexpr int kReceiptWidth = 25;

    // Applied to each wrapped line (before the indent goes in front).
    using LineFormatter = QString (*)(const QString &line);

    // Name, a leader of points and one of the four status texts, in width
    // columns (longer when the name leaves no room for points).
    static QString formatTestStatus(const QString &name, int status, int width);

    // Sum of amount texts as "$<units>.<cents>"; a text that does not read
    // as an amount counts 0.
    static QString formatReceiptMoney(const QStringList &amounts);
    static QString formatReceiptMoney(const QString &amount);
    // One amount text in cents; false (and *cents 0) when it does not read.
    static bool readMoney(const QString &amount, qint64 *cents);

    // key, padding to the longest key, " = ", value; one line per key.
    static QString formatKVS(const KeyValues &kvs);

    static QString formatWrapLine(const QString &text, int indent, int width,
                                  LineFormatter lineFormatter = nullptr);

    static QString formatReceiptCenter(const QString &text);
    static QString formatReceiptLeft(const QString &text);
    static QString formatReceiptRight(const QString &text);
    static QString formatReceiptLeftRight(const QString &left, const QString &right);

    // One copy in the default layout: customerCopy true for the customer's.
    static QString formatReceiptDefault(const KeyValues &request, const KeyValues &response,
                                        bool customerCopy);
    // One copy in the Moneris layout: merchantCopy true for the merchant's.
    static QString formatReceiptMoneris(const KeyValues &request, const KeyValues &response,
                                        bool merchantCopy);
    // Both copies of the layout the response selects.
    static QString formatReceipt(const KeyValues &request, const KeyValues &response);

    // The transaction time of a response: its host time when it has one,
    // else its timestamp (seconds since 1970) in local time, else now.
    static QString receiptTime(const KeyValues &response);

    // Text for an HTML view, shown as typed: "<pre>" + escaped text + "</pre>".
    // Result, receipt and report texts hold what peers and users wrote; put
    // unescaped into HTML, a comment holding markup would be rendered.
    static QString formatPreHtml(const QString &text);
};
