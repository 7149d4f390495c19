// Receipt and report texts from arbitrary requests and responses: the first
// two bytes choose an indent and a width for the wrapper, the rest is
// key=value lines, those before a line "--" the request, the others the
// response. Checks what every caller relies on: money always reads back as
// "$<digits>.<two digits>", wrapped lines keep to their width, and no line
// of a default receipt is wider than the receipt.
#include <QRegularExpression>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const int indent = int(int8_t(data[0]));
    const int width = int(int8_t(data[1]));
    QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    KeyValues request, response;
    KeyValues *into = &request;
    QStringList values;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line == QLatin1String("--")) {
            into = &response;
            continue;
        }
        qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        into->insert(line.left(eq), line.mid(eq + 1));
        values << line.mid(eq + 1);
    }

    static const QRegularExpression money(QStringLiteral("^\\$[0-9]+\\.[0-9]{2}$"));
    for (const QString &v : values)
        if (!money.match(Formatter::formatReceiptMoney(v)).hasMatch())
            abort();
    if (!money.match(Formatter::formatReceiptMoney(values)).hasMatch())
        abort();

    // The wrapper's rules for a width and an indent out of range.
    int w = width <= 0 ? 10 : width;
    int in = indent < 0 || indent >= w ? 0 : indent;
    int lineWidth = std::max(w - in, 10);
    for (const QString &l : Formatter::formatWrapLine(text, indent, width).split(QLatin1Char('\n')))
        if (l.size() > in + lineWidth)
            abort();
    for (const QString &l : Formatter::formatReceiptLeftRight(values.value(0), values.value(1))
                                .split(QLatin1Char('\n')))
        if (l.size() > Formatter::kReceiptWidth)
            abort();

    response.remove(QStringLiteral("merch_proc"));  // the default layout
    for (bool customer : {false, true})
        for (const QString &l :
             Formatter::formatReceiptDefault(request, response, customer).split(QLatin1Char('\n')))
            if (l.size() > Formatter::kReceiptWidth)
                abort();
    response.insert(QStringLiteral("merch_proc"), QStringLiteral("spdh"));
    (void)Formatter::formatReceipt(request, response);
    (void)Formatter::formatKVS(response);
    (void)Formatter::formatTestStatus(values.value(0), width, indent + 100);
    (void)Formatter::formatPreHtml(text);
    return 0;
}
