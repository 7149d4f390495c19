// Receipt and report texts. Widths count characters (UTF-16 units, as
// QString does); no aligned line of a default receipt is wider than 25.
#include "formatter.h"

#include <QDate>
#include <QDateTime>
#include <limits>

namespace {

// Indexed by the test status, 0 to 3. Each text is ten characters long, so the dotted leaders of a
// report end in the same column.
const char *const kStatusTexts[] = {"  *Not Run", " **Unknown", "   Passed ", "***Failed "};

bool ieq(const QString &a, const char *b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The default stands in only for an absent key; a key that is present with an empty value yields
// that empty value. Keys are matched exactly, so the maps must carry them in lower case as written
// here.
QString value(const KeyValues &m, const char *key, const QString &dflt = QString()) {
    auto it = m.constFind(QLatin1String(key));
    return it == m.constEnd() ? dflt : it.value();
}

// Presence alone counts, so a key with an empty value is held and still gets its line on a
// receipt.
bool holds(const KeyValues &m, const char *key) {
    return m.contains(QLatin1String(key));
}

// True for the empty string as well. readMoney relies on that to accept ".5" and "5."; other
// callers must check the length themselves.
bool isAsciiDigits(const QString &s) {
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// Money in cents as "<units>.<cents>", a minus in front when negative.
QString centsText(qint64 cents) {
    // The sign is taken apart from the digits because the units alone can lose it: -5 cents has 0
    // units and must read "-0.05".
    QString sign = cents < 0 ? QStringLiteral("-") : QString();
    // Adding one before negating keeps the most negative 64-bit value from overflowing; the one is
    // added back after the cast. For -5 this is 4 + 1 = 5.
    quint64 abs = cents < 0 ? quint64(-(cents + 1)) + 1 : quint64(cents);
    return sign + QString::number(abs / 100) + QLatin1Char('.') +
           QString::number(abs % 100).rightJustified(2, QLatin1Char('0'));
}

// Lines of a receipt copy, joined at the end.
class Lines {
  public:
    void add(const QString &text) { lines_ << text; }
    void blank() { lines_ << QString(); }
    QString text() const { return lines_.join(QLatin1Char('\n')); }

  private:
    QStringList lines_;
};

}  // namespace

// Joins name, dots and status text into a line of the given width. A status outside 0 to 3 has no
// text, and the dots take up its room.
QString Formatter::formatTestStatus(const QString &name, int status, int width) {
    QString text = status >= 0 && status < 4 ? QLatin1String(kStatusTexts[status]) : QString();
    // The 2 is for the spaces on either side of the dots. With a width of 40, "Sale" and a
    // ten-character status leave 40 - 16 = 24 dots; a name too long for the width gets none and
    // the line runs over.
    int points = width - (int(name.size()) + int(text.size()) + 2);
    return name + QLatin1Char(' ') + QString(points > 0 ? points : 0, QLatin1Char('.')) +
           QLatin1Char(' ') + text;
}

// Reads an unsigned decimal amount into cents. The result is zeroed before any check, so a false
// return leaves 0, which callers that ignore the return value count on.
bool Formatter::readMoney(const QString &amount, qint64 *cents) {
    *cents = 0;
    QString t = amount.trimmed();
    if (t.isEmpty())
        return false;
    // Only the first point splits the text; a second one ends up in the fraction and fails the
    // digit check, as a sign does in either part.
    qsizetype point = t.indexOf(QLatin1Char('.'));
    QString whole = point < 0 ? t : t.left(point);
    QString frac = point < 0 ? QString() : t.mid(point + 1);
    // Digits (ASCII only: QRegularExpression's \d would take any script's),
    // at most one point, at most two digits after it.
    if (!isAsciiDigits(whole) || !isAsciiDigits(frac) || frac.size() > 2)
        return false;
    // Amounts are a signed 32-bit count of cents: a longer number does not
    // read as money rather than wrapping round.
    constexpr qint64 kMax = std::numeric_limits<qint32>::max();
    while (whole.size() > 1 && whole.startsWith(QLatin1Char('0'))) whole.remove(0, 1);
    // The largest accepted amount has far fewer digits, so ten are plenty, and the limit keeps
    // both the conversion and the multiplication by 100 within 64 bits. Leading zeros are stripped
    // first so that they do not count.
    if (whole.size() > 10)
        return false;
    qint64 units = whole.isEmpty() ? 0 : whole.toLongLong();
    // A single digit after the point means tens of cents: "1.5" gives 5 * 10 = 50 and so 150 in
    // total, while "1.05" gives 105.
    qint64 c = frac.isEmpty() ? 0 : frac.toLongLong() * (frac.size() == 1 ? 10 : 1);
    qint64 total = units * 100 + c;
    // The limit applies to the total, cents included, so 21474836.47 is the largest amount that
    // reads.
    if (total > kMax)
        return false;
    *cents = total;
    return true;
}

// Adds the amounts up in whole cents, so no rounding creeps in: "10.00" and "1.5" give 1000 + 150,
// shown as "$11.50". An empty list gives "$0.00".
QString Formatter::formatReceiptMoney(const QStringList &amounts) {
    qint64 sum = 0;
    for (const QString &a : amounts) {
        qint64 cents;
        // The return value may be ignored because a failed read sets cents to 0; an amount that
        // does not read adds nothing to the sum.
        readMoney(a, &cents);
        sum += cents;  // at most 2^31 per item: no list we make overflows 64 bits
    }
    return QLatin1Char('$') + centsText(sum);
}

// Goes through the list form so that a single amount is normalised the same way: "5" becomes
// "$5.00".
QString Formatter::formatReceiptMoney(const QString &amount) {
    return formatReceiptMoney(QStringList{amount});
}

// Takes two passes: the first finds the longest key, the second pads every key to that length so
// the equals signs line up. An empty map gives an empty text.
QString Formatter::formatKVS(const KeyValues &kvs) {
    qsizetype longest = 0;
    for (auto it = kvs.cbegin(); it != kvs.cend(); ++it)
        longest = std::max(longest, it.key().size());
    QStringList lines;
    for (auto it = kvs.cbegin(); it != kvs.cend(); ++it)
        lines << it.key().leftJustified(longest, QLatin1Char(' ')) + QStringLiteral(" = ") +
                     it.value();
    return lines.join(QLatin1Char('\n'));
}

// Wraps each paragraph greedily, breaking at spaces and cutting words that are longer than a line.
// The optional formatter aligns each finished line before the indent goes in front of it.
QString Formatter::formatWrapLine(const QString &text, int indent, int width,
                                  LineFormatter lineFormatter) {
    if (width <= 0)
        width = 10;
    if (indent < 0 || indent >= width)
        indent = 0;
    // At least ten characters of text go on a line whatever the indent, so the result can exceed
    // the width: width 12 with indent 5 gives 5 + 10 = 15.
    const int w = std::max(width - indent, 10);
    const QString pad(indent, QLatin1Char(' '));

    QString all = text;
    // Makes CR LF line ends behave like plain LF; a stray CR would otherwise count as a character
    // of the line.
    all.remove(QLatin1Char('\r'));
    QStringList out;
    for (const QString &paragraph : all.split(QLatin1Char('\n'))) {
        // Split at single spaces, empty words kept, so runs of spaces survive.
        QStringList words = paragraph.split(QLatin1Char(' '));
        QStringList line;
        int s = 0;
        // The size is read again on each pass because cutting a long word inserts its rest into
        // the list.
        for (qsizetype i = 0; i < words.size(); ++i) {
            bool cut = false;
            // A word this long never fits behind another, so it always starts a line. Its first w
            // characters fill that line and the rest becomes the next word, cut again if it is
            // still too long.
            if (words[i].size() > w) {
                words.insert(i + 1, words[i].mid(w));
                words[i].truncate(w);
                cut = true;
            }
            // Taken only after the insertion above, which may move the list's storage and leave an
            // earlier reference dangling.
            const QString &word = words[i];
            line << word;
            bool last = i == words.size() - 1;
            // Counts the word and the space after it, so s plus the next word's length is the
            // length of the joined line. With w = 25, a word of 10 gives 11, and a next word of 14
            // just fits.
            s += int(word.size()) + 1;
            if (!last && !cut && s + words[i + 1].size() <= w)
                continue;
            QString joined = line.join(QLatin1Char(' '));
            // An empty line stays truly empty: neither the indent nor the formatter's padding is
            // applied to it.
            if (joined.isEmpty())
                out << QString();
            else
                out << pad + (lineFormatter ? lineFormatter(joined) : joined);
            line.clear();
            s = 0;
        }
    }
    return out.join(QLatin1Char('\n'));
}

// Pads both sides equally, so an odd remainder leaves the line one short: at width 25, "DECLINED"
// gets 8 spaces on each side and comes to 24.
QString Formatter::formatReceiptCenter(const QString &text) {
    QString t = text.trimmed();
    if (t.size() == kReceiptWidth)
        return t;
    // Passes itself as the line formatter. The wrapped pieces are no longer than the width, so the
    // inner calls pad them and do not wrap again.
    if (t.size() > kReceiptWidth)
        return formatWrapLine(t, 0, kReceiptWidth, formatReceiptCenter);
    QString side((kReceiptWidth - t.size()) / 2, QLatin1Char(' '));
    return side + t + side;
}

// Unlike the centred and right-aligned forms this does not trim, so leading spaces in the text
// survive.
QString Formatter::formatReceiptLeft(const QString &text) {
    return formatWrapLine(text, 0, kReceiptWidth);
}

// Pads on the left up to the full width; longer text is wrapped and each piece comes back here to
// be padded.
QString Formatter::formatReceiptRight(const QString &text) {
    QString t = text.trimmed();
    if (t.size() == kReceiptWidth)
        return t;
    if (t.size() > kReceiptWidth)
        return formatWrapLine(t, 0, kReceiptWidth, formatReceiptRight);
    return QString(kReceiptWidth - t.size(), QLatin1Char(' ')) + t;
}

// Puts both texts on one line of exactly the receipt width when they fit. At width 25, "MID: 0000"
// and "Lane: 1" have 9 + 7 = 16 characters and get 9 spaces between them.
QString Formatter::formatReceiptLeftRight(const QString &left, const QString &right) {
    QString l = left.trimmed(), r = right.trimmed();
    qsizetype n = l.size() + r.size();
    // A label ending in a colon may touch its value; any other left text
    // keeps at least one space before the right text.
    qsizetype fits = l.endsWith(QLatin1Char(':')) ? kReceiptWidth : kReceiptWidth - 1;
    if (n < fits)
        return l + QString(kReceiptWidth - n, QLatin1Char(' ')) + r;
    // The tightest fit: at width 25 a label with a colon touches its value at 25 characters, while
    // other text gets its single space at 24.
    if (n == fits)
        return fits == kReceiptWidth ? l + r : l + QLatin1Char(' ') + r;
    // Too long for one line: the texts are joined and wrapped, and every resulting line is
    // right-aligned, the label's included.
    return formatWrapLine(l + QLatin1Char(' ') + r, 0, kReceiptWidth, formatReceiptRight);
}

// Prefers the host's own time, then the response's epoch seconds converted to local time, then the
// current clock. A malformed host time gives an empty text and does not fall through to the other
// sources.
QString Formatter::receiptTime(const KeyValues &response) {
    static const char *const kFormat = "MM/dd/yy hh:mm:ss";
    if (holds(response, "rcpt_host_ts")) {
        // MMddyyHHmmss, read from its digits: QDate would take a two-digit
        // year as 19yy, and the text is shown as the host wrote it anyway.
        QString ts = value(response, "rcpt_host_ts");
        if (ts.size() != 12 || !isAsciiDigits(ts))
            return QString();
        // The length and digit checks have already passed, so each two-character slice converts
        // without failing.
        auto part = [&](int at) { return ts.mid(at, 2).toInt(); };
        int mon = part(0), day = part(2), yy = part(4), hh = part(6), mm = part(8), ss = part(10);
        // The century matters only for leap years here: "0229" with year 24 is a valid date, with
        // year 23 it is not and the time is left empty.
        if (!QDate::isValid(2000 + yy, mon, day) || hh > 23 || mm > 59 || ss > 59)
            return QString();
        return QStringLiteral("%1/%2/%3 %4:%5:%6")
            .arg(ts.mid(0, 2), ts.mid(2, 2), ts.mid(4, 2), ts.mid(6, 2), ts.mid(8, 2),
                 ts.mid(10, 2));
    }
    QDateTime when;
    if (holds(response, "timestamp")) {
        bool ok = false;
        qint64 secs = value(response, "timestamp").trimmed().toLongLong(&ok);
        when = QDateTime::fromSecsSinceEpoch(ok ? secs : 0).toLocalTime();
    } else {
        when = QDateTime::currentDateTime();
    }
    return when.isValid() ? when.toString(QLatin1String(kFormat)) : QString();
}

// Builds one copy from top to bottom out of the request q and the response r. Lines whose keys are
// absent are mostly left out; name, first address line and phone print a placeholder instead, so
// the heading keeps its shape.
QString Formatter::formatReceiptDefault(const KeyValues &q, const KeyValues &r, bool customerCopy) {
    Lines out;
    auto centred = [&](const QString &t) { out.add(formatReceiptCenter(t)); };
    auto leftRight = [&](const QString &a, const QString &b) {
        out.add(formatReceiptLeftRight(a, b));
    };
    auto wrapped = [&](const QString &t) { out.add(formatReceiptLeft(t)); };
    auto centredIfHeld = [&](const char *key) {
        if (holds(r, key))
            centred(value(r, key));
    };

    // Heading.
    centred(value(r, "merch_name", QStringLiteral("UNKNOWN MERCHANT NAME")));
    centred(value(r, "merch_addr1", QStringLiteral("UNKNOWN ADDRESS")));
    centredIfHeld("merch_addr2");
    centredIfHeld("merch_addr3");
    centred(value(r, "merch_phone", QStringLiteral("UNKNOWN PHONE #")));
    centredIfHeld("merch_email");
    centredIfHeld("merch_url");
    out.blank();
    if (holds(q, "action")) {
        centred(value(q, "action").toUpper());
        out.blank();
    }

    // Details.
    leftRight(QStringLiteral("MID: ") + value(r, "merch_id", QStringLiteral("0000")),
              QStringLiteral("Lane: ") + value(q, "laneid", QStringLiteral("1")));
    // One of the two is enough; the absent one is an empty text and the other keeps its side of
    // the line.
    if (holds(r, "cardtype") || holds(r, "rcpt_entry_mode"))
        leftRight(value(r, "cardtype"), value(r, "rcpt_entry_mode"));
    // The account type line is for this card type only. Entry mode "t" decides before the account
    // type is looked at, and "checking" is printed in its Canadian spelling.
    if (ieq(value(r, "cardtype"), "interac")) {
        QString type;
        if (ieq(value(r, "rcpt_entry_mode"), "t"))
            type = QStringLiteral("FLASH DEFAULT");
        else if (value(r, "rcpt_acct_type") == QLatin1String("checking"))
            type = QStringLiteral("CHEQUING");
        else
            type = value(r, "rcpt_acct_type", QStringLiteral("unknown")).toUpper();
        leftRight(QStringLiteral("Acct Type:"), type);
    }
    if (holds(r, "account"))
        leftRight(QStringLiteral("Card:"), value(r, "account"));
    leftRight(QStringLiteral("Time:"), receiptTime(r));
    if (holds(q, "ordernum") || holds(q, "ptrannum"))
        leftRight(QStringLiteral("Order #:"),
                  holds(q, "ordernum") ? value(q, "ordernum") : value(q, "ptrannum"));
    if (holds(q, "custref"))
        leftRight(QStringLiteral("PO #:"), value(q, "custref"));
    // The response's number wins over the one sent in the request.
    if (holds(q, "ttid") || holds(r, "ttid"))
        leftRight(QStringLiteral("TTID:"), holds(r, "ttid") ? value(r, "ttid") : value(q, "ttid"));
    if (holds(r, "rcpt_issuer_resp_code") || holds(r, "rcpt_resp_code")) {
        // The slash appears only between two codes, so a single code prints bare.
        QString both = holds(r, "rcpt_issuer_resp_code") && holds(r, "rcpt_resp_code")
                           ? QStringLiteral("/")
                           : QString();
        leftRight(QStringLiteral("RespCode:"),
                  value(r, "rcpt_issuer_resp_code") + both + value(r, "rcpt_resp_code"));
    }
    // Only the code "auth" counts as approval; any other code, or none, is treated as declined
    // below. The authorisation number is shown for approvals only.
    const bool approved = ieq(value(r, "code"), "auth");
    QString auth = approved && holds(r, "auth") ? value(r, "auth") : QString();
    QString batch = value(r, "batch");
    if (!auth.isEmpty() && !batch.isEmpty()) {
        QString a = QStringLiteral("Auth: %1").arg(auth),
                b = QStringLiteral("Batch: %1").arg(batch);
        // Strictly less than the width leaves room for a space. At width 25, "Auth: 123456" and
        // "Batch: 1" (12 + 8) share a line; with "Batch: 123456" the sum is 25 and each gets its
        // own.
        if (a.size() + b.size() < kReceiptWidth) {
            leftRight(a, b);
        } else {
            leftRight(QStringLiteral("Auth:"), auth);
            leftRight(QStringLiteral("Batch:"), batch);
        }
    } else if (!auth.isEmpty()) {
        leftRight(QStringLiteral("Auth:"), auth);
    } else if (!batch.isEmpty()) {
        leftRight(QStringLiteral("Batch:"), batch);
    }
    if (holds(r, "stan"))
        leftRight(QStringLiteral("STAN:"), value(r, "stan"));
    // Comma-separated pieces, each ideally "label:value". "Ref:123,Thanks" gives a line with
    // "Ref:" on the left and 123 on the right, then "Thanks" as plain text. A piece with more than
    // one value is wrapped whole, and one made of colons alone is dropped.
    if (holds(r, "rcpt_custom")) {
        for (const QString &piece :
             value(r, "rcpt_custom").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            QStringList parts = piece.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            if (parts.size() == 2)
                leftRight(parts[0] + QLatin1Char(':'), parts[1]);
            else if (!parts.isEmpty())
                wrapped(piece);
        }
    }
    out.blank();

    // Amounts.
    bool amounts = false;
    // Also records that an amount was printed, so the section's closing blank line is added only
    // when there is something to close.
    auto money = [&](const char *label, const QStringList &items) {
        leftRight(QLatin1String(label), formatReceiptMoney(items));
        amounts = true;
    };
    if (holds(q, "examount") || holds(r, "b_tip"))
        money("TIP:", {holds(q, "examount") ? value(q, "examount") : value(r, "b_tip")});
    if (holds(q, "tax"))
        money("TAX:", {value(q, "tax")});
    if (holds(q, "cashbackamount") || holds(r, "b_cashback"))
        money("CASHBACK:",
              {holds(q, "cashbackamount") ? value(q, "cashbackamount") : value(r, "b_cashback")});
    // The authorised amount replaces the requested one when present, and the response's tip and
    // cashback are added on top: 10.00 with a tip of 2.00 prints $12.00.
    if (holds(r, "authamount") || holds(q, "amount")) {
        QStringList items{holds(r, "authamount") ? value(r, "authamount") : value(q, "amount")};
        if (holds(r, "b_tip"))
            items << value(r, "b_tip");
        if (holds(r, "b_cashback"))
            items << value(r, "b_cashback");
        money("AMOUNT:", items);
    }
    QString action = value(q, "action"), cardclass = value(r, "b_cardclass");
    // The balance goes on the customer's copy only, and only for balance inquiries or for credit
    // and gift cards.
    if (customerCopy && holds(r, "balance") &&
        (ieq(action, "balanceinq") || ieq(action, "ebtcbbalance") || ieq(action, "ebtfsbalance") ||
         ieq(cardclass, "credit") || ieq(cardclass, "gift")))
        leftRight(QStringLiteral("BALANCE:"), formatReceiptMoney(value(r, "balance")));
    if (amounts)
        out.blank();

    // Card and EMV notes.
    QString error = value(r, "b_errorcode"), cvm = value(r, "rcpt_emv_cvm");
    // Both PIN methods count, with or without a signature; a response of "bad_pin" suppresses the
    // note below.
    bool pinCvm = ieq(cvm, "pin") || ieq(cvm, "pinsig");
    bool bypass = ieq(value(r, "rcpt_emv_pinbypass"), "true");
    bool swiped = ieq(value(r, "rcpt_entry_mode"), "f");
    if (ieq(error, "emv_card_removed"))
        centred(QStringLiteral("CARD REMOVED"));
    if (ieq(error, "emv_card_deny"))
        centred(QStringLiteral("DECLINED BY CARD"));
    if (pinCvm && !ieq(value(r, "phard_code"), "bad_pin"))
        centred(QStringLiteral("VERIFIED BY PIN"));
    if (bypass)
        centred(QStringLiteral("PIN BYPASSED"));
    if (swiped)
        centred(QStringLiteral("CHIP CARD SWIPED"));
    if (ieq(error, "emv_card_removed") || ieq(error, "emv_card_deny") || pinCvm || bypass || swiped)
        out.blank();

    // Outcome.
    if (!approved) {
        centred(QStringLiteral("DECLINED"));
        // Either code field may carry the request to call, so both are tested.
        if (ieq(value(r, "code"), "call") || ieq(value(r, "phard_code"), "call"))
            centred(QStringLiteral("CALL ISSUER"));
    } else {
        // The mere presence of an authorised amount marks the approval as partial; its value is
        // not compared with the requested amount.
        if (holds(r, "authamount"))
            centred(QStringLiteral("TRANSACTION PARTIALLY"));
        centred(QStringLiteral("APPROVED"));
    }
    out.blank();
    if (holds(r, "printdata")) {
        centred(value(r, "printdata"));
        out.blank();
    }

    // Signature area, on the merchant's copy.
    if (!customerCopy) {
        if (ieq(value(r, "b_need_signature"), "yes")) {
            out.add(QStringLiteral("SIGNATURE"));
            out.blank();
            // The X takes one column, so the underscores fill the rest of the receipt width.
            out.add(QLatin1Char('X') + QString(kReceiptWidth - 1, QLatin1Char('_')));
            centredIfHeld("cardholdername");
            out.blank();
            // The sentence is broken by hand because it is wider than a receipt line; each part is
            // centred by itself.
            for (const char *t : {"CARDHOLDER WILL PAY CARD", "ISSUER ABOVE AMOUNT",
                                  "PURSUANT TO CARDHOLDER", "AGREEMENT"})
                centred(QLatin1String(t));
            out.blank();
        } else if (value(r, "b_flowflags").toUpper().contains(QLatin1String("SIGCAPTURED"))) {
            out.blank();
            centred(QStringLiteral("SIGNATURE CAPTURED"));
            centred(QStringLiteral("ELECTRONICALLY"));
            out.blank();
        }
    }

    // EMV data.
    if (holds(r, "rcpt_emv_name"))
        wrapped(value(r, "rcpt_emv_name"));
    if (holds(r, "rcpt_emv_aid"))
        wrapped(QStringLiteral("AID ") + value(r, "rcpt_emv_aid"));
    if (holds(r, "rcpt_emv_tvr"))
        wrapped(QStringLiteral("TVR ") + value(r, "rcpt_emv_tvr"));
    if (holds(r, "rcpt_emv_tsi"))
        wrapped(QStringLiteral("TSI ") + value(r, "rcpt_emv_tsi"));
    // Printed only when both are present, since the first serves as the label of the second.
    if (holds(r, "rcpt_emv_actype") && holds(r, "rcpt_emv_ac"))
        wrapped(value(r, "rcpt_emv_actype") + QLatin1Char(' ') + value(r, "rcpt_emv_ac"));
    out.blank();

    centred(QStringLiteral("IMPORTANT - RETAIN THIS"));
    centred(QStringLiteral("COPY FOR YOUR RECORDS"));
    out.blank();
    centred(customerCopy ? QStringLiteral("CUSTOMER COPY") : QStringLiteral("MERCHANT COPY"));
    return out.text();
}

// Fills fixed line templates, and values go in without being wrapped or fitted to the receipt
// width. The copy flag has the opposite sense to the one of formatReceiptDefault: true means the
// merchant's copy.
QString Formatter::formatReceiptMoneris(const KeyValues &q, const KeyValues &r, bool merchantCopy) {
    Lines out;
    auto upperIfHeld = [&](const char *key) {
        if (holds(r, key))
            out.add(value(r, key).toUpper());
    };
    const bool approved = ieq(value(r, "code"), "auth");

    // Values put into the templates.
    QString type = value(q, "action", QStringLiteral("UNKNOWN")).toUpper();
    if (ieq(type, "sale") || ieq(type, "preauth"))
        type = QStringLiteral("PURCHASE");
    else if (ieq(type, "return"))
        type = QStringLiteral("REFUND");
    QString card = value(r, "cardtype", QStringLiteral("UNKNOWN")).toUpper();
    // Short card codes become full names; any other card type is printed as received, in upper
    // case.
    if (ieq(card, "mc"))
        card = QStringLiteral("MASTERCARD");
    else if (ieq(card, "disc"))
        card = QStringLiteral("DISCOVER");
    else if (ieq(card, "amex"))
        card = QStringLiteral("AMERICAN EXPRESS");
    QString entryMode = value(r, "rcpt_entry_mode", QStringLiteral("S"));
    QString acctType;
    if (ieq(card, "interac")) {
        acctType = value(r, "rcpt_acct_type").toUpper();
        if (ieq(acctType, "checking"))
            acctType = QStringLiteral("CHEQUING");
        // Tested last so that it overrides whatever account type the response gave.
        if (ieq(entryMode, "T"))
            acctType = QStringLiteral("FLASH DEFAULT");
    }
    // Works on a copy, because the test above needs the unmapped mode. The chain matters too: "r"
    // becomes "T" and must not then be taken for the original "t", which becomes "H".
    QString entry = entryMode.toUpper();
    if (ieq(entry, "t"))
        entry = QStringLiteral("H");
    else if (ieq(entry, "r"))
        entry = QStringLiteral("T");
    // Keeps what follows the last colon: "Ref:123" gives "123", and a text without a colon is kept
    // whole.
    QString reference =
        value(r, "rcpt_custom", QStringLiteral("N/A")).split(QLatin1Char(':')).last();
    QString respCode = value(r, "rcpt_resp_code"), issuerCode = value(r, "rcpt_issuer_resp_code");
    // These two codes get a note of their own further down, so both codes are blanked and the
    // result line shows only its text.
    const bool cardNote = respCode == QLatin1String("990") || respCode == QLatin1String("991");
    if (cardNote)
        respCode = issuerCode = QString();
    // The first match wins: approval, then cancellation, then a refusal by the issuer; anything
    // else counts as not completed. The cancellation code is compared with its exact case, unlike
    // the other tests.
    QString result;
    if (approved)
        result = QStringLiteral("APPROVED - THANK YOU");
    else if (value(r, "b_errorcode") == QLatin1String("CANCELED"))
        result = QStringLiteral("TRANSACTION CANCELLED");
    else if (ieq(value(r, "issuer_decline"), "yes"))
        result = QStringLiteral("TRANSACTION NOT APPROVED");
    else
        result = QStringLiteral("TRANSACTION NOT COMPLETED");

    out.add(value(r, "merch_name", QStringLiteral("UNKNOWN MERCHANT NAME")).toUpper());
    out.add(value(r, "merch_addr1", QStringLiteral("UNKNOWN ADDRESS")).toUpper());
    upperIfHeld("merch_addr2");
    upperIfHeld("merch_addr3");
    out.blank();
    out.add(QStringLiteral("TYPE:   %1").arg(type));
    out.blank();
    out.add(QStringLiteral("ACCT:   %1 %2").arg(card, acctType));
    // The amount is printed exactly as the request gave it, without passing through readMoney.
    if (holds(q, "amount"))
        out.add(QStringLiteral("AMOUNT             $    %1").arg(value(q, "amount")));
    if (approved && holds(r, "authamount"))
        out.add(QStringLiteral("PARTIALLY APPROVED $    %1").arg(value(r, "authamount")));
    // The remainder is computed in cents: 50.00 requested and 30.00 authorised leave 20.00. An
    // amount that does not read counts as 0.
    if (holds(q, "amount") && holds(r, "authamount")) {
        qint64 amount, authorised;
        readMoney(value(q, "amount"), &amount);
        readMoney(value(r, "authamount"), &authorised);
        out.add(QStringLiteral("AMOUNT DUE         $    %1").arg(centsText(amount - authorised)));
    }
    if (holds(q, "amount"))
        out.add(QStringLiteral("TOTAL              $    %1").arg(value(q, "amount")));
    if (merchantCopy && holds(r, "balance"))
        out.add(QStringLiteral("ACCT BALANCE       $    %1").arg(value(r, "balance")));
    out.blank();
    if (holds(r, "account"))
        out.add(QStringLiteral("CARD NUMBER:      %1").arg(value(r, "account")));
    out.add(QStringLiteral("DATE/TIME:        %1").arg(receiptTime(r)));
    out.add(QStringLiteral("REFERENCE #:      %1 %2").arg(reference, entry));
    if (approved && holds(r, "auth"))
        out.add(QStringLiteral("AUTH #:           %1").arg(value(r, "auth")));
    if (holds(r, "rcpt_emv_name"))
        out.add(value(r, "rcpt_emv_name"));
    upperIfHeld("rcpt_emv_aid");
    if (holds(r, "rcpt_emv_tvr") || holds(r, "rcpt_emv_tsi"))
        out.add(value(r, "rcpt_emv_tvr").toUpper() + value(r, "rcpt_emv_tsi"));
    out.blank();
    if (holds(r, "rcpt_resp_code")) {
        // Read again from the response because respCode has been emptied for exactly these two
        // codes.
        QString code = value(r, "rcpt_resp_code");
        if (code == QLatin1String("990"))
            out.add(QStringLiteral("DECLINED BY CARD - 990"));
        else if (code == QLatin1String("991"))
            out.add(QStringLiteral("CARD REMOVED - 991"));
        out.blank();
    }
    QString cvm = value(r, "rcpt_emv_cvm");
    if (approved && (ieq(cvm, "pin") || ieq(cvm, "pinsig")) &&
        !ieq(value(r, "phard_code"), "bad_pin"))
        out.add(QStringLiteral("VERIFIED BY PIN"));
    if (ieq(value(r, "rcpt_emv_pinbypass"), "true"))
        out.add(QStringLiteral("PIN BYPASSED"));
    if (approved && entry == QLatin1String("F"))
        out.add(QStringLiteral("CHIP CARD SWIPED"));
    if (holds(r, "authamount"))
        out.add(QStringLiteral("TRANSACTION PARTIALLY APPROVED"));
    out.blank();
    // The order number comes first, then the request's ptrannum, then the response's ttid; without
    // any of them the line and its blank are left out.
    if (holds(q, "ordernum") || holds(q, "ptrannum") || holds(r, "ttid")) {
        QString invoice = holds(q, "ordernum")   ? value(q, "ordernum")
                          : holds(q, "ptrannum") ? value(q, "ptrannum")
                                                 : value(r, "ttid");
        out.add(QStringLiteral("INVOICE NUMBER      %1").arg(invoice.toUpper()));
        out.blank();
    }
    out.add(QStringLiteral("       %1 %2 %3").arg(issuerCode, result, respCode));
    out.blank();
    if (!merchantCopy && ieq(value(r, "b_need_signature"), "yes")) {
        out.add(QStringLiteral("SIGNATURE"));
        out.blank();
        out.blank();
        out.blank();
        // As wide as the longer line of the sentence below, which has 39 characters.
        out.add(QString(39, QLatin1Char('_')));
        out.add(QStringLiteral("CARDHOLDER WILL PAY CARD ISSUER ABOVE"));
        out.add(QStringLiteral("AMOUNT PURSUANT TO CARDHOLDER AGREEMENT"));
        out.blank();
    }
    out.add(QStringLiteral("*IMPORTANT - RETAIN THIS COPY FOR YOUR RECORDS"));
    out.add(merchantCopy ? QStringLiteral("             MERCHANT COPY")
                         : QStringLiteral("             CUSTOMER COPY"));
    return out.text();
}

// Returns both copies in one text. The processor "spdh", in any case, selects the Moneris layout;
// any other or none gets the default one.
QString Formatter::formatReceipt(const KeyValues &request, const KeyValues &response) {
    const QString separator = QStringLiteral("\n\n------\n\n");
    // False gives the customer's copy here, so it comes first; in the default layout below the
    // same value gives the merchant's copy first.
    if (holds(response, "merch_proc") && ieq(value(response, "merch_proc"), "spdh"))
        return formatReceiptMoneris(request, response, false) + separator +
               formatReceiptMoneris(request, response, true);
    return formatReceiptDefault(request, response, false) + separator +
           formatReceiptDefault(request, response, true);
}

// Escaping keeps characters such as < and & in the values from being read as markup, and the pre
// element preserves the runs of spaces the alignment is made of.
QString Formatter::formatPreHtml(const QString &text) {
    return QStringLiteral("<pre>%1</pre>").arg(text.toHtmlEscaped());
}
