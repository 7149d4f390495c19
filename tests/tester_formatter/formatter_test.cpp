// Money, alignment, wrapping, status lines, listings and the default
// receipt layout.
#include <gtest/gtest.h>

#include "receipt_util.h"

using receipt_test::expectLines;
using receipt_test::lines;
using receipt_test::map;

namespace {

// Converts to UTF-8 std::string, so that a failed comparison prints readable text.
std::string s(const QString &q) {
    return q.toStdString();
}

TEST(FormatterMoney, EachItemReadsAsAmountOrCountsZero) {
    // in is the amount as it arrives and out the text on the receipt. Text that can't be read as
    // an amount counts as zero instead of raising an error, so "$0.00" alone doesn't tell a bad
    // amount from a true zero. The limit applies to the value and not to the number of digits:
    // twenty digits with leading zeros still read as $1.00.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"12.5", "$12.50"},
        {"0.05", "$0.05"},
        {".5", "$0.50"},
        {"3.", "$3.00"},
        {" 7 ", "$7.00"},
        {"07.10", "$7.10"},
        {".", "$0.00"},
        {"", "$0.00"},
        // Not money: separators, signs, three decimals, letters, two points,
        // digits of other scripts.
        {"1,000.00", "$0.00"},
        {"-5.00", "$0.00"},
        {"12.345", "$0.00"},
        {"abc", "$0.00"},
        {"1.2.3", "$0.00"},
        {"$5", "$0.00"},
        {"1 000", "$0.00"},
        {"\u0663", "$0.00"},
        // A signed 32-bit count of cents: the largest one reads, one more
        // does not (rather than wrapping round).
        {"21474836.47", "$21474836.47"},
        {"21474836.48", "$0.00"},
        {"00000000000000000001.00", "$1.00"},
        {"99999999999999999999", "$0.00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(s(Formatter::formatReceiptMoney(QString::fromUtf8(c.in))), c.out) << c.in;
}

TEST(FormatterMoney, ListsAddUp) {
    // In cents this is 1250 + 5 + 50 + 300 = 1605.
    EXPECT_EQ(s(Formatter::formatReceiptMoney(QStringList{"12.5", "0.05", ".5", "3."})), "$16.05");
    // An unreadable item adds nothing, but the rest of the list still counts.
    EXPECT_EQ(s(Formatter::formatReceiptMoney(QStringList{"1,000.00", "2"})), "$2.00");
    EXPECT_EQ(s(Formatter::formatReceiptMoney(QStringList{})), "$0.00");
    // Items at the 32-bit limit still add up without overflow.
    EXPECT_EQ(s(Formatter::formatReceiptMoney(QStringList{"21474836.47", "21474836.47"})),
              "$42949672.94");
}

TEST(FormatterAlign, CentreRightAndLeftRightKeepTo25Columns) {
    // Centring puts the same number of spaces on both sides and drops an odd one. Eight letters
    // leave 17 columns, so 8 go on each side and the line is 24 wide; nine letters leave 16 and
    // fill all 25.
    EXPECT_EQ(s(Formatter::formatReceiptCenter("APPROVED")), "        APPROVED        ");
    EXPECT_EQ(Formatter::formatReceiptCenter("APPROVED").size(), 24);
    EXPECT_EQ(Formatter::formatReceiptCenter("123456789").size(), 25);
    // Outer spaces are trimmed before centring; otherwise they would count as text and change the
    // padding.
    EXPECT_EQ(s(Formatter::formatReceiptCenter("  DECLINED  ")), "        DECLINED        ");
    QString full(25, 'x');
    EXPECT_EQ(Formatter::formatReceiptCenter(full), full);
    // Text over 25 columns is wrapped first and each line is centred by itself. The first line has
    // 24 letters and gets no padding, as the one spare column can't be split; ISSUER gets 9 spaces
    // on each side.
    EXPECT_EQ(s(Formatter::formatReceiptCenter("CARDHOLDER WILL PAY CARD ISSUER")),
              "CARDHOLDER WILL PAY CARD\n         ISSUER         ");
    EXPECT_EQ(s(Formatter::formatReceiptRight("abc")), std::string(22, ' ') + "abc");
    // A word longer than the line is cut at 25, and the remaining 5 letters are right-aligned
    // below it.
    EXPECT_EQ(s(Formatter::formatReceiptRight(QString(30, 'y'))),
              std::string(25, 'y') + "\n" + std::string(20, ' ') + "yyyyy");

    // The space between left and right is whatever brings the line to 25 columns. "Time:" has 5
    // letters and its value 17, which leaves 3 spaces. "Card:" and 20 digits need exactly 25, so
    // they touch. "Order #:" and its value would need 28, so they go on two lines, padded with 17
    // and 5 spaces.
    struct Case {
        QString left, right;
        std::string out;
    } cases[] = {
        {"Time:", "01/01/70 00:00:00", "Time:   01/01/70 00:00:00"},
        {"Auth: 123456", "Batch: 12", "Auth: 123456    Batch: 12"},
        // A label ending in a colon may touch a value that fills the line.
        {"Card:", QString(20, '4'), "Card:" + std::string(20, '4')},
        // Any other left text keeps one space.
        {"0123456789", "abcdefghijklmn", "0123456789 abcdefghijklmn"},
        {" MID: 0000 ", " Lane: 1 ", "MID: 0000         Lane: 1"},
        // Too long: label and value wrapped, each line right-aligned.
        {"Order #:", "12345678901234567890",
         std::string(17, ' ') + "Order #:\n" + std::string(5, ' ') + "12345678901234567890"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(s(Formatter::formatReceiptLeftRight(c.left, c.right)), c.out) << s(c.left);
}

TEST(FormatterWrap, LinesBreakAtSpacesAndLongWordsAreCut) {
    // Has only single spaces between words, which the comparison at the end of this test relies
    // on.
    const QString comment =
        "the terminal asked for the PIN twice and then showed an error before approving";
    // indent is the number of spaces before each line, and width is meant for indent and text
    // together.
    struct Case {
        QString text;
        int indent, width;
        std::string out;
    } cases[] = {
        {"one line", 4, 60, "    one line"},
        {QString(33, 'w'), 0, 25, std::string(25, 'w') + "\n" + std::string(8, 'w')},
        {"first\r\n\nsecond", 0, 25, "first\n\nsecond"},
        // Runs of spaces survive; an empty paragraph is an empty line.
        {"a  b", 0, 25, "a  b"},
        {"", 0, 25, ""},
        // Width 0 counts as 10; an indent not below the width is dropped,
        // and the line width is never below 10.
        {"aaaa bbbb cccc", 0, 0, "aaaa bbbb\ncccc"},
        {"aaaa bbbb cccc", 12, 12, "aaaa bbbb\ncccc"},
        {"aaaa bbbb cccc", 5, 12, "     aaaa bbbb\n     cccc"},
        {"aaaa bbbb cccc", -3, 10, "aaaa bbbb\ncccc"},
    };
    // With indent 5 and width 12 only 7 columns would remain for text, so the minimum of 10
    // applies: "aaaa bbbb" fits, and the line comes to 14 columns, wider than asked. With indent
    // 12 and width 12 the indent is dropped and the text gets all 12 columns, still too few for
    // the 14 of the whole text. A negative indent counts as none.
    for (const Case &c : cases)
        EXPECT_EQ(s(Formatter::formatWrapLine(c.text, c.indent, c.width)), c.out) << s(c.text);

    QStringList wrapped = lines(Formatter::formatWrapLine(comment, 10, 40));
    // Without a second line the loop below would say nothing about how wrapped lines are indented.
    ASSERT_GT(wrapped.size(), 1);
    for (const QString &l : wrapped) {
        // Every line, not just the first, has exactly ten spaces in front, so a space at a break
        // must not be carried over to the next line.
        EXPECT_TRUE(l.startsWith(QString(10, ' ')) && l[10] != ' ') << s(l);
        EXPECT_LE(l.size(), 40) << s(l);
    }
    // simplified() reduces each run of white space to one space, which removes the indents. What
    // remains must equal the input, so no word was lost, cut or moved.
    EXPECT_EQ(wrapped.join(' ').simplified(), comment);
}

TEST(FormatterStatus, NameLeaderAndStatusFillTheWidth) {
    QString line = Formatter::formatTestStatus("abcdef", 2, 72);
    EXPECT_EQ(line.size(), 72);
    // The status takes 10 columns, and a space stands on either side of the dots: 6 + 1 + 54 + 1 +
    // 10 = 72.
    EXPECT_EQ(s(line), "abcdef " + std::string(54, '.') + " " + "   Passed ");
    // A name too long for the line leaves no dots, but neither the name nor the status is cut, so
    // this line is 82 columns wide instead of 72.
    EXPECT_EQ(s(Formatter::formatTestStatus(QString(70, 'n'), 3, 72)),
              std::string(70, 'n') + "  ***Failed ");
    EXPECT_EQ(s(Formatter::formatTestStatus("t", 0, 20)),
              "t ....... "
              "  *Not Run");
    EXPECT_EQ(s(Formatter::formatTestStatus("t", 1, 20)),
              "t ....... "
              " **Unknown");
    // A status number without a text, such as 9, adds nothing, and the dots take up its room: 1 +
    // 1 + 11 + 1 = 14.
    EXPECT_EQ(s(Formatter::formatTestStatus("t", 9, 14)), "t ........... ");
}

TEST(FormatterKVS, EqualsSignsLineUp) {
    // Keys are padded to the longest one, here the 8 letters of b_action. The output is in key
    // order, not in the order given, and has no line break after the last pair.
    EXPECT_EQ(s(Formatter::formatKVS(map({{"b_action", "txnrequest"}, {"amount", "1.00"}}))),
              "amount   = 1.00\nb_action = txnrequest");
    EXPECT_EQ(s(Formatter::formatKVS({})), "");
}

TEST(FormatterHtml, MarkupInTextIsShownAsTyped) {
    // Angle brackets, ampersands and double quotes become entities, so a browser shows them as
    // text. The line break stays as it is because pre keeps it.
    EXPECT_EQ(s(Formatter::formatPreHtml("<b>bold</b> & \"co\"\n<script>x</script>")),
              "<pre>&lt;b&gt;bold&lt;/b&gt; &amp; &quot;co&quot;\n"
              "&lt;script&gt;x&lt;/script&gt;</pre>");
}

TEST(FormatterTime, HostTimeIsReadFromItsDigits) {
    // The twelve digits are month, day, year, hour, minute and second, two each. Month 13, hour
    // 24, ten digits or a letter give an empty text. timestamp counts seconds from the start of
    // 1970: 86461 is one day and 61 seconds, hence 01/02/70 00:01:01. A timestamp that isn't a
    // number counts as 0.
    struct Case {
        KeyValues response;
        std::string out;
    } cases[] = {
        {map({{"rcpt_host_ts", "123199235959"}}), "12/31/99 23:59:59"},
        // 29 February of a year 00: a leap year as 2000, not as 1900.
        {map({{"rcpt_host_ts", "022900120000"}}), "02/29/00 12:00:00"},
        {map({{"rcpt_host_ts", "022901120000"}}), ""},
        {map({{"rcpt_host_ts", "133199235959"}}), ""},
        {map({{"rcpt_host_ts", "123199245959"}}), ""},
        {map({{"rcpt_host_ts", "1231992359"}}), ""},
        {map({{"rcpt_host_ts", "12319923595x"}}), ""},
        // The host time wins over the timestamp.
        {map({{"rcpt_host_ts", "010224101010"}, {"timestamp", "0"}}), "01/02/24 10:10:10"},
        {map({{"timestamp", "0"}}), "01/01/70 00:00:00"},
        {map({{"timestamp", "86461"}}), "01/02/70 00:01:01"},
        {map({{"timestamp", "soon"}}), "01/01/70 00:00:00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(s(Formatter::receiptTime(c.response)), c.out) << s(c.response.first());
    // With neither field there is no fixed time to compare, so only the length of "MM/DD/YY
    // hh:mm:ss" is checked. This differs from a malformed host time, which gives an empty text.
    EXPECT_EQ(Formatter::receiptTime({}).size(), 17);
}

TEST(ReceiptDefault, EmptyRequestAndResponseGiveTheBareCopy) {
    // The fixed timestamp makes the time line predictable; everything else on this receipt is a
    // default. A response without an approval code counts as declined.
    KeyValues r = map({{"timestamp", "0"}});
    QStringList merchant = {
        "  UNKNOWN MERCHANT NAME  ",
        "     UNKNOWN ADDRESS     ",
        "     UNKNOWN PHONE #     ",
        "",
        "MID: 0000         Lane: 1",
        "Time:   01/01/70 00:00:00",
        "",
        "        DECLINED        ",
        "",
        "",
        " IMPORTANT - RETAIN THIS ",
        "  COPY FOR YOUR RECORDS  ",
        "",
        "      MERCHANT COPY      ",
    };
    EXPECT_EQ(Formatter::formatReceiptDefault({}, r, false), merchant.join('\n'));
    QStringList customer = merchant;
    // The two copies differ only in their last line here. Changing customer leaves merchant as it
    // was, because a QStringList detaches its shared data when it is modified.
    customer.last() = "      CUSTOMER COPY      ";
    EXPECT_EQ(Formatter::formatReceiptDefault({}, r, true), customer.join('\n'));
    // Merchant copy first, customer second.
    EXPECT_EQ(Formatter::formatReceipt({}, r),
              merchant.join('\n') + "\n\n------\n\n" + customer.join('\n'));
}

// A sale with every optional line, and values long enough to need wrapping.
KeyValues fullRequest() {
    // Several amounts are left without cents or a leading zero, so the expected "$2.00" and
    // "$0.65" also show that they are formatted and not copied.
    return map({{"action", "sale"},
                {"amount", "12.50"},
                {"examount", "2"},
                {"tax", ".65"},
                {"cashbackamount", "20"},
                {"ordernum", "ORDER-000000000000000000042"},
                {"custref", "PO 7"},
                {"laneid", "3"}});
}

// Goes with fullRequest. The values are chosen to reach many branches at once: PINSIG prints the
// PIN line along with the signature lines. In rcpt_custom commas separate the items; "Ref:9" has
// one colon and becomes a label and value, while "one piece only" and "a:b:c" are printed as they
// stand.
KeyValues fullResponse() {
    return map(
        {{"merch_name", "The Extremely Long Named Corner Shop and Bakery"},
         {"merch_addr1", "1 Main St"},
         {"merch_addr2", "Suite 4"},
         {"merch_phone", "555-0100"},
         {"merch_url", "https://shop.example/receipts/42"},
         {"cardtype", "INTERAC"},
         {"rcpt_entry_mode", "C"},
         {"rcpt_acct_type", "checking"},
         {"account", "************1234"},
         {"rcpt_host_ts", "123199235959"},
         {"ttid", "1001"},
         {"rcpt_issuer_resp_code", "00"},
         {"rcpt_resp_code", "001"},
         {"code", "AUTH"},
         {"auth", "A01001"},
         {"batch", "77"},
         {"stan", "123456"},
         {"rcpt_custom",
          "Ref:9,,one piece only,a:b:c,Very long custom label:vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
         {"b_tip", "1.00"},
         {"b_cashback", "20.00"},
         {"rcpt_emv_cvm", "PINSIG"},
         {"printdata", "Thank you for shopping with us, please come again soon"},
         {"b_need_signature", "YES"},
         {"cardholdername", "A VERY LONG CARDHOLDER NAME HERE"},
         {"rcpt_emv_name", "INTERAC DEBIT WITH A LONG APPLICATION LABEL"},
         {"rcpt_emv_aid", "A0000002771010"},
         {"rcpt_emv_tvr", "0000008000"},
         {"rcpt_emv_tsi", "E800"},
         {"rcpt_emv_actype", "TC"},
         {"rcpt_emv_ac", "1234567890ABCDEF1234567890ABCDEF"}});
}

TEST(ReceiptDefault, NoLineOfAnyCopyIsWiderThanTheReceipt) {
    KeyValues q = fullRequest(), r = fullResponse();
    KeyValues longValues = r;
    // Adds 40 letters to each value, so each is longer than a line and must wrap or be cut. It
    // also spoils the values that are compared with known words, such as AUTH, so these receipts
    // take other branches as well. r is a separate copy and stays as it was.
    for (auto it = longValues.begin(); it != longValues.end(); ++it) it.value() += QString(40, 'Z');
    // Four responses and two copies give eight receipts: ordinary values, overlong ones, no values
    // at all, and a captured signature with its own lines.
    for (const KeyValues &resp :
         {r, longValues, KeyValues(), map({{"b_flowflags", "sigcaptured"}})})
        for (bool customer : {false, true})
            for (const QString &l : lines(Formatter::formatReceiptDefault(q, resp, customer)))
                EXPECT_LE(l.size(), 25) << s(l);
}

TEST(ReceiptDefault, FullSaleCarriesEveryLineInOrder) {
    QString merchant = Formatter::formatReceiptDefault(fullRequest(), fullResponse(), false);
    // Only selected lines are listed; wrapped names and other text may stand between them.
    // RespCode joins the issuer's code and the response code with a slash. AMOUNT equals 12.50 +
    // 1.00 from b_tip + 20.00 cash back = 33.50: the tax is not added, and the TIP line shows the
    // 2 from examount.
    QStringList want = {
        "          SALE          ",
        "MID: 0000         Lane: 3",
        "INTERAC                 C",
        "Acct Type:       CHEQUING",
        "Card:    ************1234",
        "Time:   12/31/99 23:59:59",
        "PO #:                PO 7",
        "TTID:                1001",
        "RespCode:          00/001",
        "Auth: A01001    Batch: 77",
        "STAN:              123456",
        "Ref:                    9",
        "one piece only",
        "a:b:c",
        "TIP:                $2.00",
        "TAX:                $0.65",
        "CASHBACK:          $20.00",
        "AMOUNT:            $33.50",
        "     VERIFIED BY PIN     ",
        "        APPROVED        ",
        "SIGNATURE",
        "X________________________",
        "CARDHOLDER WILL PAY CARD",
        "AID A0000002771010",
        "TVR 0000008000",
        "TSI E800",
        "      MERCHANT COPY      ",
    };
    QStringList got = lines(merchant);
    qsizetype at = 0;
    for (const QString &w : want) {
        // Each search starts after the previous match, so a line that stands too early counts as
        // missing. After a miss, at stays where it is, so one missing line doesn't make the
        // following ones fail too.
        qsizetype found = got.indexOf(w, at);
        EXPECT_GE(found, 0) << "missing or out of order: '" << s(w) << "'\n" << s(merchant);
        if (found >= 0)
            at = found + 1;
    }
    EXPECT_FALSE(merchant.contains("DECLINED"));
    EXPECT_FALSE(merchant.contains("BALANCE"));

    QString customer = Formatter::formatReceiptDefault(fullRequest(), fullResponse(), true);
    // The response asks for a signature, but the signature lines belong on the merchant's copy
    // only.
    EXPECT_FALSE(customer.contains("SIGNATURE"));
    EXPECT_TRUE(customer.endsWith("      CUSTOMER COPY      "));
}

TEST(ReceiptDefault, OutcomeAndNotesFollowTheResponse) {
    struct Case {
        // A case names only the fields that matter to it, and the rest take their defaults. Codes
        // are matched without regard to case: "auth" approves like "AUTH", and "SigCaptured" is
        // found among flags separated by a bar. With no order number or TTID in the response, the
        // request's ptrannum and ttid are printed.
        KeyValues q, r;
        // True asks for the customer copy. The same balance or captured signature appears on one
        // copy and not on the other, so some responses are listed twice with only this changed.
        bool customer;
        // The absent texts matter as much as the present ones. A PIN that was bypassed or refused
        // must not print as verified, even though rcpt_emv_cvm says "pin", and an auth value
        // without an approval prints no Auth line.
        std::vector<std::string> present, absent;
    } cases[] = {
        // Partial approval: the authorised amount, then both outcome lines.
        {map({{"amount", "12.50"}}),
         map({{"code", "auth"}, {"authamount", "10.00"}}),
         false,
         {"AMOUNT:            $10.00", "  TRANSACTION PARTIALLY  ", "        APPROVED        "},
         {"DECLINED"}},
        {{},
         map({{"code", "DENY"}, {"phard_code", "CALL"}}),
         false,
         {"        DECLINED        ", "       CALL ISSUER       "},
         {"APPROVED"}},
        {{}, map({{"code", "call"}}), false, {"       CALL ISSUER       "}, {}},
        {{},
         map({{"b_errorcode", "EMV_CARD_REMOVED"}, {"rcpt_entry_mode", "F"}}),
         false,
         {"      CARD REMOVED      ", "    CHIP CARD SWIPED    "},
         {"VERIFIED BY PIN"}},
        {{},
         map({{"rcpt_emv_cvm", "pin"}, {"phard_code", "bad_pin"}, {"rcpt_emv_pinbypass", "TRUE"}}),
         false,
         {"      PIN BYPASSED      "},
         {"VERIFIED BY PIN"}},
        // The balance: customer copy only, for balance actions and credit or gift cards.
        {map({{"action", "BalanceInq"}}),
         map({{"balance", "5.5"}}),
         true,
         {"BALANCE:            $5.50"},
         {}},
        {{},
         map({{"balance", "5.5"}, {"b_cardclass", "GIFT"}}),
         true,
         {"BALANCE:            $5.50"},
         {}},
        {{}, map({{"balance", "5.5"}, {"b_cardclass", "GIFT"}}), false, {}, {"BALANCE:"}},
        {{}, map({{"balance", "5.5"}, {"b_cardclass", "debit"}}), true, {}, {"BALANCE:"}},
        // Electronic signature on the merchant copy only.
        {{},
         map({{"b_flowflags", "tip|SigCaptured"}}),
         false,
         {"   SIGNATURE CAPTURED   ", "     ELECTRONICALLY     "},
         {}},
        {{}, map({{"b_flowflags", "tip|SigCaptured"}}), true, {}, {"SIGNATURE CAPTURED"}},
        // Only the batch, and an authorisation of a declined request is no authorisation.
        {{}, map({{"batch", "9"}, {"auth", "X1"}}), false, {"Batch:                  9"}, {"Auth"}},
        // Authorisation and batch too long for one line.
        {{},
         map({{"code", "AUTH"}, {"auth", "AUTH123456"}, {"batch", "BATCH1234"}}),
         false,
         {"Auth:          AUTH123456", "Batch:          BATCH1234"},
         {}},
        // Interac account type words.
        {{},
         map({{"cardtype", "interac"}, {"rcpt_entry_mode", "T"}, {"rcpt_acct_type", "checking"}}),
         false,
         {"Acct Type:  FLASH DEFAULT"},
         {}},
        {{},
         map({{"cardtype", "interac"}, {"rcpt_acct_type", "Checking"}}),
         false,
         {"Acct Type:       CHECKING"},
         {}},
        {{}, map({{"cardtype", "interac"}}), false, {"Acct Type:        UNKNOWN"}, {}},
        {map({{"ptrannum", "P5"}, {"ttid", "Q1"}}),
         {},
         false,
         {"Order #:               P5", "TTID:                  Q1"},
         {}},
    };
    // Authorisation and batch share a line only when they fit: "Auth: AUTH123456" and "Batch:
    // BATCH1234" have 16 letters each, 32 together, so that case expects two lines. In the partial
    // approval, 10.00 of the 12.50 asked for was authorised, and AMOUNT shows the 10.00.
    for (const Case &c : cases)
        expectLines(Formatter::formatReceiptDefault(c.q, c.r, c.customer), {c.present, c.absent});
}

}  // namespace
