// The Moneris receipt layout: fixed templates, values in fixed columns.
#include <gtest/gtest.h>

#include "receipt_util.h"

using receipt_test::expectLines;
using receipt_test::lines;
using receipt_test::map;

namespace {

// Checks one partial approval three ways: the exact customer copy, both copies joined by
// formatReceipt, and the same response turned into a decline. The request asks for 12.50 and the
// response authorises 10.00, so the amount due is 12.50 - 10.00 = 2.50, while the total stays at
// the requested 12.50.
TEST(ReceiptMoneris, PartialApprovalShowsWhatIsStillDue) {
    KeyValues q = map({{"action", "sale"}, {"amount", "12.50"}});
    // Timestamp 0 is the Unix epoch. receipt_util.h sets TZ to UTC before the tests run, so the
    // date line reads 01/01/70 00:00:00 whatever the machine's own zone is.
    KeyValues r = map(
        {{"merch_proc", "SPDH"}, {"code", "AUTH"}, {"authamount", "10.00"}, {"timestamp", "0"}});
    // One entry per receipt line, with empty strings as blank lines. Spaces count, including the
    // trailing one after ACCT: UNKNOWN. The UNKNOWN and N/A texts are what the layout prints for
    // values that neither map supplies.
    QStringList customer = {
        "UNKNOWN MERCHANT NAME",
        "UNKNOWN ADDRESS",
        "",
        "TYPE:   PURCHASE",
        "",
        "ACCT:   UNKNOWN ",
        "AMOUNT             $    12.50",
        "PARTIALLY APPROVED $    10.00",
        "AMOUNT DUE         $    2.50",
        "TOTAL              $    12.50",
        "",
        "DATE/TIME:        01/01/70 00:00:00",
        "REFERENCE #:      N/A S",
        "",
        "TRANSACTION PARTIALLY APPROVED",
        "",
        "        APPROVED - THANK YOU ",
        "",
        "*IMPORTANT - RETAIN THIS COPY FOR YOUR RECORDS",
        "             CUSTOMER COPY",
    };
    // The last argument picks the copy: false for the customer's, true for the merchant's. join
    // puts newlines only between entries, so the receipt must not end with one.
    EXPECT_EQ(Formatter::formatReceiptMoneris(q, r, false), customer.join('\n'));
    QStringList merchant = customer;
    // Writing through last() detaches this list from customer, with which it shares its data until
    // then, so customer keeps its own last line. The two copies may differ in nothing else.
    merchant.last() = "             MERCHANT COPY";
    // formatReceipt picks the layout by merch_proc: customer copy first here.
    EXPECT_EQ(Formatter::formatReceipt(q, r),
              customer.join('\n') + "\n\n------\n\n" + merchant.join('\n'));

    // A declining code: no partial line, but what depends on authamount stays.
    r["code"] = "DENY";
    // Splitting first makes each contains below compare whole lines, leading and trailing spaces
    // included, instead of searching for a substring.
    QStringList declined = lines(Formatter::formatReceiptMoneris(q, r, false));
    EXPECT_FALSE(declined.contains("PARTIALLY APPROVED $    10.00"));
    EXPECT_TRUE(declined.contains("AMOUNT DUE         $    2.50"));
    EXPECT_TRUE(declined.contains("TRANSACTION PARTIALLY APPROVED"));
    EXPECT_TRUE(declined.contains("        TRANSACTION NOT COMPLETED "));
}

// Runs small request and response pairs through the layout. Each row names just the lines its
// values decide, so a change elsewhere on the receipt does not break it.
TEST(ReceiptMoneris, LinesFollowTheResponse) {
    // Rows are filled by position, so a new or moved field means changing the rows too. An empty
    // map in a row means that side supplies no values at all.
    struct Case {
        KeyValues q, r;
        bool merchant;
        // The two lists are matched differently: a present entry must equal a whole line, an
        // absent one must not occur anywhere in the text. So AUTH #: alone rules out that line
        // whatever code would follow it.
        std::vector<std::string> present, absent;
    } cases[] = {
        {map({{"action", "return"}}),
         map({{"cardtype", "Mc"}}),
         false,
         {"TYPE:   REFUND", "ACCT:   MASTERCARD "},
         {}},
        {map({{"action", "preauth"}}),
         map({{"cardtype", "visa"}}),
         false,
         {"TYPE:   PURCHASE", "ACCT:   VISA "},
         {}},
        {map({{"action", "void"}}),
         map({{"cardtype", "AMEX"}}),
         false,
         {"TYPE:   VOID", "ACCT:   AMERICAN EXPRESS "},
         {}},
        {{}, map({{"cardtype", "disc"}}), false, {"TYPE:   UNKNOWN", "ACCT:   DISCOVER "}, {}},
        // Interac: account type, and a tapped card (entry t) reads FLASH DEFAULT and H.
        {{},
         map({{"cardtype", "interac"}, {"rcpt_entry_mode", "t"}, {"rcpt_acct_type", "savings"}}),
         false,
         {"ACCT:   INTERAC FLASH DEFAULT", "REFERENCE #:      N/A H"},
         {}},
        {{},
         map({{"cardtype", "Interac"}, {"rcpt_acct_type", "Checking"}}),
         false,
         {"ACCT:   INTERAC CHEQUING", "REFERENCE #:      N/A S"},
         {}},
        {{},
         map({{"rcpt_custom", "REF:123"}, {"rcpt_entry_mode", "r"}}),
         false,
         {"REFERENCE #:      123 T"},
         {}},
        {{}, map({{"rcpt_custom", "a:b:"}}), false, {"REFERENCE #:       S"}, {}},
        // Chip card swiped needs an approval and entry code F.
        {{},
         map({{"code", "auth"}, {"rcpt_entry_mode", "f"}, {"auth", "A7"}}),
         false,
         {"CHIP CARD SWIPED", "AUTH #:           A7"},
         {}},
        {{},
         map({{"rcpt_entry_mode", "f"}, {"auth", "A7"}}),
         false,
         {},
         {"CHIP CARD SWIPED", "AUTH #:"}},
        // Result texts: CANCELED compares with case.
        {{}, map({{"b_errorcode", "CANCELED"}}), false, {"        TRANSACTION CANCELLED "}, {}},
        {{},
         map({{"b_errorcode", "canceled"}, {"issuer_decline", "YES"}}),
         false,
         {"        TRANSACTION NOT APPROVED "},
         {"CANCELLED"}},
        // Card decline codes: their own line, and no codes on the result line
        // (a fixed time, so no digits of the clock pass for the codes).
        {{},
         map({{"rcpt_resp_code", "990"}, {"rcpt_issuer_resp_code", "05"}, {"timestamp", "0"}}),
         false,
         {"DECLINED BY CARD - 990", "        TRANSACTION NOT COMPLETED "},
         {"05"}},
        {{}, map({{"rcpt_resp_code", "991"}}), false, {"CARD REMOVED - 991"}, {}},
        {{},
         map({{"rcpt_resp_code", "05"}, {"rcpt_issuer_resp_code", "51"}}),
         false,
         {"       51 TRANSACTION NOT COMPLETED 05"},
         {"DECLINED BY"}},
        {{},
         map({{"code", "AUTH"}, {"rcpt_emv_cvm", "PIN"}, {"rcpt_emv_pinbypass", "true"}}),
         false,
         {"VERIFIED BY PIN", "PIN BYPASSED"},
         {}},
        {{},
         map({{"code", "AUTH"}, {"rcpt_emv_cvm", "pinsig"}, {"phard_code", "BAD_PIN"}}),
         false,
         {},
         {"VERIFIED BY PIN"}},
        {{},
         map({{"rcpt_emv_name", "Visa Credit"},
              {"rcpt_emv_aid", "a0000000031010"},
              {"rcpt_emv_tvr", "00000080ab"},
              {"rcpt_emv_tsi", "e800"}}),
         false,
         {"Visa Credit", "A0000000031010", "00000080ABe800"},
         {}},
        {map({{"ptrannum", "p9"}}), map({{"ttid", "t1"}}), false, {"INVOICE NUMBER      P9"}, {}},
        // More authorised than asked: the difference keeps its sign.
        {map({{"amount", "5.00"}}),
         map({{"authamount", "10.00"}}),
         false,
         {"AMOUNT DUE         $    -5.00"},
         {}},
        // An amount that does not read as money counts 0 in the difference only.
        {map({{"amount", "1,000.00"}}),
         map({{"authamount", "2.50"}}),
         false,
         {"AMOUNT             $    1,000.00", "AMOUNT DUE         $    -2.50"},
         {}},
        {{}, map({{"ttid", "t1"}}), false, {"INVOICE NUMBER      T1"}, {}},
        // The balance on the merchant copy; the signature area on the customer copy.
        {{},
         map({{"balance", "4.00"}, {"b_need_signature", "yes"}}),
         true,
         {"ACCT BALANCE       $    4.00", "             MERCHANT COPY"},
         {"SIGNATURE"}},
        {{},
         map({{"balance", "4.00"}, {"b_need_signature", "yes"}}),
         false,
         {"SIGNATURE", std::string(39, '_'), "CARDHOLDER WILL PAY CARD ISSUER ABOVE",
          "AMOUNT PURSUANT TO CARDHOLDER AGREEMENT", "             CUSTOMER COPY"},
         {"ACCT BALANCE"}},
    };
    // Both lists have the same type, so swapping them would still compile; present must come
    // first. The checks inside do not stop the test: a failing row prints its receipt and the
    // later rows still run.
    for (const Case &c : cases)
        expectLines(Formatter::formatReceiptMoneris(c.q, c.r, c.merchant), {c.present, c.absent});
}

TEST(ReceiptMoneris, OnlySpdhSelectsTheLayout) {
    KeyValues r = map({{"timestamp", "0"}});
    // The spaces after COPY tell the layouts apart: the Moneris merchant line ends right at COPY,
    // so it cannot satisfy this check.
    EXPECT_TRUE(Formatter::formatReceipt({}, r).contains("      MERCHANT COPY      "));
    r["merch_proc"] = "tsys";
    EXPECT_TRUE(Formatter::formatReceipt({}, r).contains("      MERCHANT COPY      "));
    // Mixed case here and SPDH in the first test both select the layout, so the comparison ignores
    // case.
    r["merch_proc"] = "Spdh";
    // The customer copy comes first and no merchant name is given, so the text opens with the
    // placeholder. The newline in the check pins it as the complete first line.
    EXPECT_TRUE(Formatter::formatReceipt({}, r).startsWith("UNKNOWN MERCHANT NAME\n"));
}

}  // namespace
