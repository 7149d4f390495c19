// The payment machines against the fake terminal's card: the chip card
// request and what it carries, chip and track reads, continue with its
// online PIN and its online/complete rules, complete with issuer scripts
// and the host's decision, the swipe, the TransArmor card data, card
// removal, and a cancel in the middle of a card read.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "jdevices/jd_icc.h"
#include "jtlv/tlv.h"
#include "xpi_rig.h"

namespace {

using namespace xpitest;

// Rig for the chip tests. It passes true as make()'s third argument; the swipe tests leave that
// out and their payment start goes out as S20 instead of C30. The helpers run one payment step
// each on the same device, so a test calls start(), then cont(), then complete(), and the device
// carries the transaction from one to the next.
struct Chip : Rig {
    // A constructor cannot return a result and gtest's ASSERT macros do not work in one, so a
    // failed open is recorded with ADD_FAILURE and the test body still runs.
    explicit Chip(const std::string &encryption = "NOE") {
        if (!make({}, {}, true))
            return;
        // The encryption type goes into the fake terminal's state before open(), so whatever the
        // device asks while opening already gets this value.
        term->with_state([&](fakexpi::State &s) { s.encryption = encryption; });
        if (open().result != JD_RESULT_SUCCESS)
            ADD_FAILURE() << "terminal did not open";
    }
    // The -1 is the card wait and leaves it at the driver's default. Tests that need a short wait
    // call JD_dev_payment_start themselves with milliseconds in that place.
    Outcome start(int trantype, uint64_t amount, unsigned interfaces = 7) {
        return run([&](JD_done_cb cb, void *d) {
            return JD_dev_payment_start(dev, trantype, amount, interfaces, -1, cb, nullptr, d);
        });
    }
    // Needs a start() that succeeded on this same object. The debit flag matters for refunds: it
    // decides whether a refund goes online and needs a complete.
    Outcome cont(uint64_t amount, bool debit) {
        return run([&](JD_done_cb cb, void *d) {
            return JD_dev_payment_continue(dev, amount, debit, cb, nullptr, d);
        });
    }
    Outcome complete(const char *host) {
        return run([&](JD_done_cb cb, void *d) {
            return JD_dev_payment_complete(dev, host, cb, nullptr, d);
        });
    }
};

std::string tag_of(const std::string &tlv, const char *tag) {
    J_tlv_set_t *set = J_tlv_parse_tlv(tlv.c_str(), nullptr, 0);
    const char *v = set ? J_tlv_tag_get_data_raw(set, tag) : nullptr;
    std::string out = v ? v : "<none>";
    J_kvs_destroy(set);
    return out;
}

// The loop variable is unsigned char on purpose: a byte such as 0xC1 must shift down to 12 and
// pick 'C'. As a signed char it would be negative and index before the table.
std::string hex(const std::string &b) {
    static const char *d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST(XpiCardRequest, Items) {
    struct tm at = {};
    // struct tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. The
    // expected date item is therefore 261203, and the time item 090507.
    at.tm_year = 126;  // 2026
    at.tm_mon = 11;
    at.tm_mday = 3;
    at.tm_hour = 9;
    at.tm_min = 5;
    at.tm_sec = 7;
    struct Case {
        int trantype;
        uint64_t amount;
        int language;
        // The request is a run of ten C1 items, each written as tag, length and value. For the
        // first case C103261203 is the date, C103090507 the time, C10131 the character '1' for
        // English, and C10204D2 the amount 1234 as binary 0x04D2. French and Spanish give 32 and
        // 33. A refund puts 20 in the fifth and the tenth item where the others have 00. With a
        // zero amount a purchase sends 7B, while a balance request sends an empty item, C100.
        std::string want;
    } cases[] = {
        {JD_TRANTYPE_PURCHASE, 1234, JD_LANG_ENGLISH,
         "C10100C10101C103261203C103090507C10100C10131C100C10204D2C100C10100"},
        {JD_TRANTYPE_PURCHASE, 0, JD_LANG_FRENCH,
         "C10100C10101C103261203C103090507C10100C10132C100C1017BC100C10100"},
        {JD_TRANTYPE_REFUND, 0x100, JD_LANG_SPANISH,
         "C10100C10101C103261203C103090507C10120C10133C100C102"
         "0100C100C10120"},
        {JD_TRANTYPE_BALANCE, 0, JD_LANG_ENGLISH,
         "C10100C10101C103261203C103090507C10100C10131C100C100C100C10100"},
    };
    for (const Case &c : cases) {
        std::string items;
        ASSERT_TRUE(JD_xpi_card_request(c.trantype, c.amount, c.language, at, &items));
        EXPECT_EQ(hex(items), c.want) << c.trantype << " " << c.amount;
    }
    // With no transaction type there is no request to build, and the function reports that by
    // returning false.
    std::string none;
    EXPECT_FALSE(JD_xpi_card_request(JD_TRANTYPE_NONE, 100, 0, at, &none));
}

// Follows one plain start from both ends: what the caller gets back from the card, and which
// commands and request items reached the terminal.
TEST(XpiChip, StartReadsTheCardAndTheTerminalGotTheRequest) {
    // A zone far from UTC, so a date written in UTC would show.
    setenv("TZ", "Pacific/Kiritimati", 1);
    // tzset makes the C library take up the new TZ value; localtime_r alone is not required to
    // look at it again. The zone belongs to the whole process, so it also holds for tests that run
    // later in the same process.
    tzset();
    Chip r;
    // The mark is taken after the constructor has opened the device, so commands(m) and sent(m)
    // leave out the traffic of the open.
    size_t m = r.mark();
    time_t before = time(nullptr);
    Outcome o = r.start(JD_TRANTYPE_PURCHASE, 0);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    // A chip read leaves the payment unfinished: needcontinue tells the caller that a continue has
    // to follow.
    EXPECT_EQ(o.get("needcontinue"), "yes");
    EXPECT_EQ(o.get("goonline"), "yes");
    EXPECT_EQ(tag_of(o.get("icc"), "5A"), "4761739001010010");
    EXPECT_EQ(tag_of(o.get("icc"), "C2"), "<none>");
    EXPECT_FALSE(o.has("language"));
    EXPECT_FALSE(o.has("rfid"));
    // The order counts: two screen or state commands and the D30 prompt go out before C30, the
    // request that waits for the card. sent(m)[2] below relies on D30 being third.
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S00211", "S01", "D30", "C30"}));
    EXPECT_EQ(shown(r.sent(m)[2]), "D30|1|0PURCHASE|0|0INSERT SWIPE|0TAP");
    // The items come in the order that XpiCardRequest.Items spells out, counted from 0: 2 is the
    // date, 3 the time, 4 the transaction type byte and 7 the amount.
    std::vector<std::string> items = r.term->state().c30_items;
    ASSERT_EQ(items.size(), 10u);
    // The local date as BCD (the request was made between these two times).
    auto bcd_date = [](time_t t) {
        struct tm l;
        localtime_r(&t, &l);
        // Packs two decimal digits into one byte: 26 becomes 2 << 4 | 6, which is 0x26. The second
        // % 10 keeps the high digit within four bits.
        auto b = [](int v) { return (char)(((v / 10) % 10) << 4 | (v % 10)); };
        return std::string{b(l.tm_year % 100), b(l.tm_mon + 1), b(l.tm_mday)};
    };
    EXPECT_TRUE(items[2] == bcd_date(before) || items[2] == bcd_date(time(nullptr)))
        << hex(items[2]);
    // Just the length is checked for the time, since the seconds may move on between the request
    // and this line.
    EXPECT_EQ(items[3].size(), 3u);
    EXPECT_EQ(items[7], "\x7B");  // a zero purchase goes as 123
    // Built with a count because the literal "\0" alone would turn into an empty string and never
    // match the one zero byte.
    EXPECT_EQ(items[4], std::string(1, '\0'));
}

// What the card reports about itself must reach the caller as plain fields, and the language must
// also become the device's current one.
TEST(XpiChip, LanguageAndContactlessFromTheCard) {
    Chip r;
    r.term->with_state([](fakexpi::State &s) {
        // Three items: 5A with 4761, 9F39 with 07 and C2 with 02. The 07 in 9F39 is what yields
        // rfid, and the 02 in C2 yields FR. The count 11 covers 4 + 4 + 3 bytes.
        s.chip_tlv = std::string("\x5A\x02\x47\x61\x9F\x39\x01\x07\xC2\x01\x02", 11);
    });
    Outcome o = r.start(JD_TRANTYPE_PURCHASE, 500);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("language"), "FR");
    EXPECT_EQ(o.get("rfid"), "yes");
    EXPECT_EQ(r.dev->current_language, JD_LANG_FRENCH);
}

// Feeds hand-made C31 replies to a start and checks result, error text and track data for each.
// One Chip serves the whole table, so a failed start must leave the device fit for the next one.
TEST(XpiChip, CardRequestAnswers) {
    const std::string t1 = "%B4761739001010010^TEST/CARD^2912?", t2 = ";4761739001010010=2912?";
    // Wraps a track as a C2 item whose text ends in a NUL, and the NUL is part of the length. The
    // second track has 23 characters, so its length byte is 24 (0x18). The length is a single
    // byte, which is enough for these short tracks.
    auto item = [](const std::string &text) {
        return std::string(1, '\xC2') + (char)(text.size() + 1) + text + '\0';
    };
    struct Case {
        const char *name;
        // The two digits after C31 select the reading: 00 is followed by chip data and 21 by track
        // items. In "bad tlv" tag 5A claims 9 bytes and has one. In "short" the count says 0x0010,
        // 16 bytes, and a single byte follows. In "no track" both C2 items have length zero, so
        // there is nothing to use.
        std::string reply;
        JD_result_t result;
        std::string error, trackdata;
    } cases[] = {
        {"track", fakexpi::Terminal::counted("C31", "21", item(t1) + item(t2)), JD_RESULT_SUCCESS,
         "", t2 + t1},
        {"bad tlv", fakexpi::Terminal::counted("C31", "00", "\x5A\x09\x47"), JD_RESULT_BADREAD,
         "Failed to parse icc data", ""},
        {"short", std::string("C3100\x00\x10\x5A", 8), JD_RESULT_BADREAD,
         "Failed to parse icc data", ""},
        {"no track", fakexpi::Terminal::counted("C31", "21", std::string("\xC2\x00\xC2\x00", 4)),
         JD_RESULT_BADREAD, "Failed to parse trackdata", ""},
        {"declined", fakexpi::Terminal::counted("C31", "91", ""), JD_RESULT_CARDDECLINE,
         "Declined by card", ""},
        {"removed", fakexpi::Terminal::counted("C31", "23", ""), JD_RESULT_CARDREMOVED,
         "Card removed", ""},
    };
    Chip r;
    for (const Case &c : cases) {
        r.script("C30", {says(c.reply)});
        Outcome o = r.start(JD_TRANTYPE_PURCHASE, 100);
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.get("error"), c.error) << c.name;
        EXPECT_EQ(o.get("trackdata"), c.trackdata) << c.name;
        // Not even the successful track read asks for a continue: needcontinue belongs to chip
        // data.
        EXPECT_FALSE(o.has("needcontinue")) << c.name;
    }
    // Here the terminal ends the exchange with EOT instead of sending a reply, and the device must
    // report that as a cancel, not as a device error.
    r.term->arm(fault(fakexpi::FaultKind::Eot, "C30"));
    Outcome eot = r.start(JD_TRANTYPE_PURCHASE, 100);
    EXPECT_EQ(eot.result, JD_RESULT_CANCEL);
}

// Pins the two decisions a continue makes for its caller, whether to go online and whether a
// complete must follow, and checks that the icc data joins the tags gathered over the steps.
TEST(XpiChip, ContinueOnlineAndCompleteRules) {
    struct Case {
        const char *name;
        int trantype;
        bool debit, cless;
        // A purchase goes online either way, but a contactless one needs no complete. A refund
        // does neither unless it is debit, and then it does both, like a chip purchase.
        bool goonline, needcomplete;
    } cases[] = {
        {"purchase", JD_TRANTYPE_PURCHASE, false, false, true, true},
        {"contactless purchase", JD_TRANTYPE_PURCHASE, false, true, true, false},
        {"refund", JD_TRANTYPE_REFUND, false, false, false, false},
        {"debit refund", JD_TRANTYPE_REFUND, true, false, true, true},
    };
    Chip r;
    for (const Case &c : cases) {
        r.term->with_state([&](fakexpi::State &s) {
            // The two cards differ in the last byte alone: 9F39 is 07 for the contactless one and
            // 05 for the chip. The counts of 8 give the full length of each item list.
            s.chip_tlv = c.cless ? std::string("\x5A\x02\x47\x61\x9F\x39\x01\x07", 8)
                                 : std::string("\x5A\x02\x47\x61\x9F\x39\x01\x05", 8);
        });
        ASSERT_EQ(r.start(c.trantype, 1000).result, JD_RESULT_SUCCESS) << c.name;
        Outcome o = r.cont(1000, c.debit);
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << c.name << ": " << o.get("error");
        // The presence of the field is the answer here, so the tests use has() and do not compare
        // a value.
        EXPECT_EQ(o.has("goonline"), c.goonline) << c.name;
        EXPECT_EQ(o.has("needcomplete"), c.needcomplete) << c.name;
        // The terminal state holds no online PIN in this test, so the pin field must be missing,
        // also for debit.
        EXPECT_FALSE(o.has("pin")) << c.name;
        // The card's tags of the start, then of the continue, then what C36 read.
        EXPECT_EQ(tag_of(o.get("icc"), "5A"), "4761") << c.name;
        EXPECT_EQ(tag_of(o.get("icc"), "9F26"), "A1B2C3D4E5F60708") << c.name;
        EXPECT_EQ(tag_of(o.get("icc"), "9F37"), "12345678") << c.name;
        EXPECT_EQ(tag_of(o.get("icc"), "E2"), "<none>") << c.name;
    }
}

TEST(XpiChip, OnlinePinComesOutOfTheContinue) {
    Chip r;
    // A PIN block holding bytes that look like the PIN marker.
    const std::string ksn = "FFFF9876543210E00003", block = "9FA005A1B2C3D4E5";
    // The PIN item's content is the key serial number, a field separator and the block. The
    // continue has to split it at the separator into ksn and pin.
    r.term->with_state([&](fakexpi::State &s) { s.online_pin = ksn + FS + block; });
    ASSERT_EQ(r.start(JD_TRANTYPE_PURCHASE, 2000).result, JD_RESULT_SUCCESS);
    Outcome o = r.cont(2000, true);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("ksn"), ksn);
    EXPECT_EQ(o.get("pin"), block);
    EXPECT_EQ(tag_of(o.get("icc"), "9F26"), "A1B2C3D4E5F60708");

    // The marker's bytes inside another tag's value are that tag's data:
    // the PIN item is found by its place among the items.
    r.term->with_state([](fakexpi::State &s) {
        // Two items: 9F10 with the five bytes 9FA0050102, and 95 with one zero byte. A search for
        // the bytes 9FA005 would stop inside 9F10 and cut the data there. The count 11 is needed
        // because the last byte is a NUL, which a plain literal conversion would drop.
        s.continue_tlv = std::string("\x9F\x10\x05\x9F\xA0\x05\x01\x02\x95\x01\x00", 11);
    });
    ASSERT_EQ(r.start(JD_TRANTYPE_PURCHASE, 2000).result, JD_RESULT_SUCCESS);
    // online_pin is still set from the first half, so the real PIN item comes along with these
    // tags and must give the same ksn and block as before.
    Outcome walked = r.cont(2000, true);
    ASSERT_EQ(walked.result, JD_RESULT_SUCCESS) << walked.get("error");
    EXPECT_EQ(tag_of(walked.get("icc"), "9F10"), "9FA0050102");
    EXPECT_EQ(tag_of(walked.get("icc"), "95"), "00");
    EXPECT_EQ(walked.get("ksn"), ksn);
    EXPECT_EQ(walked.get("pin"), block);
}

TEST(XpiChip, CompleteSendsScriptsThenTheHostsDecision) {
    struct Case {
        const char *name, *host;
        size_t scripts;
        // The decision sent with C34 follows tag 8A, whose value is the response code in hex
        // ASCII: 3030 is "00" and gives 0, 5A33 is "Z3" and gives 3, other codes such as 3035
        // ("05") give 1. Host data without an 8A also gives 1, but an empty string gives 3.
        int decision;
    } cases[] = {
        {"approved with two scripts", "8A02303071058603001122720586030011AA", 2, 0},
        {"approved", "8A023030", 0, 0},
        {"declined", "8A023035", 0, 1},
        {"no host data", "", 0, 3},
        {"host unreachable", "8A025A33", 0, 3},
        {"host unreachable, lower-case hex", "8a025a33", 0, 3},
        // Only "00" approves on the card, which was given the whole amount.
        {"partial approval", "8A023130", 0, 1},
        {"VIP approval", "8A023131", 0, 1},
        {"Y3", "8A025933", 0, 1},
        // The code is tag 8A's value, not bytes that look like one inside
        // the issuer's data.
        {"approved, Z3's bytes inside 91", "8A023030910A8A025A33000000000000", 0, 0},
        {"declined, Z3's bytes inside 91", "910A8A025A330000000000008A023035", 0, 1},
        {"no 8A, Z3's bytes inside 91", "910A8A025A33000000000000", 0, 1},
    };
    for (const Case &c : cases) {
        // A new rig for each case, so the scripts and the decision recorded by the fake terminal
        // cannot come from an earlier row.
        Chip r;
        ASSERT_EQ(r.start(JD_TRANTYPE_PURCHASE, 1000).result, JD_RESULT_SUCCESS);
        ASSERT_EQ(r.cont(1000, false).result, JD_RESULT_SUCCESS);
        size_t m = r.mark();
        Outcome o = r.complete(c.host);
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << c.name << ": " << o.get("error");
        EXPECT_EQ(r.term->state().scripts.size(), c.scripts) << c.name;
        EXPECT_EQ(r.term->state().c34_decision, c.decision) << c.name;
        // One C25 for each issuer script, then C34, then S002. The scripts have to be with the
        // card before it is asked for its final decision.
        std::vector<std::string> want(c.scripts, "C25");
        want.push_back("C34");
        want.push_back("S002");
        EXPECT_EQ(r.commands(m), want) << c.name;
        EXPECT_EQ(tag_of(o.get("icc"), "9F27"), "40") << c.name;
        // The stored card tags must be gone after a successful complete as well, or the next
        // payment would start with this card's data.
        EXPECT_FALSE(r.dev->params->has(JD_XPI_KEY_EMV_TAGS)) << c.name;
        // EXPECT lets the test go on after a wrong count, so the size is checked again before
        // indexing.
        if (c.scripts == 2 && r.term->state().scripts.size() == 2) {
            // Scripts keep the host's order: template 71 first, then 72. Each command starts with
            // the template's tag and ends with the length and value from the host, here 05 and
            // 8603001122.
            EXPECT_EQ(r.term->state().scripts[0], "710010058603001122");
            EXPECT_EQ(r.term->state().scripts[1], "7200100586030011AA");
        }
    }
}

// The card is told the host's response code and its authentication data
// together: tag 91 must not push 8A out of the E1 item.
TEST(XpiChip, CompleteHandsTheCardTags8AAnd91Whole) {
    using Tags = std::map<std::string, std::string>;
    struct Case {
        const char *name, *host;
        // The tags the fake terminal found in the C34 command, keyed by tag name. A map makes the
        // comparison independent of their order, so the row with 91 before 8A needs no special
        // care. The 9F02 around them must not be handed on.
        Tags want;
        int decision;
    } cases[] = {
        {"8A only", "8A023030", {{"8A", "3030"}}, 0},
        {"91 only", "910A0102030405060708090A", {{"91", "0102030405060708090A"}}, 1},
        {"both",
         "8A023030910A0102030405060708090A",
         {{"8A", "3030"}, {"91", "0102030405060708090A"}},
         0},
        {"both, 91 first, other tags around",
         "9F02060000000010009108A1B2C3D4E5F601028A023035",
         {{"8A", "3035"}, {"91", "A1B2C3D4E5F60102"}},
         1},
        {"neither", "9F0206000000001000", {}, 1},
    };
    for (const Case &c : cases) {
        Chip r;
        ASSERT_EQ(r.start(JD_TRANTYPE_PURCHASE, 1000).result, JD_RESULT_SUCCESS);
        ASSERT_EQ(r.cont(1000, false).result, JD_RESULT_SUCCESS);
        Outcome o = r.complete(c.host);
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << c.name << ": " << o.get("error");
        // A copy of the state, so the three checks below look at the same moment.
        fakexpi::State s = r.term->state();
        EXPECT_EQ(s.c34_host_tags, c.want) << c.name;
        EXPECT_EQ(s.c34_decision, c.decision) << c.name;
        // front() on an empty vector would be undefined, but gtest evaluates the streamed message
        // only when the check fails, and then the vector has an entry.
        EXPECT_TRUE(s.c34_problems.empty()) << c.name << ": " << s.c34_problems.front();
    }
}

// A cancel while the card request is open must end the operation once the device has tidied up,
// and must leave nothing of the transaction behind.
TEST(XpiChip, CancelDuringTheCardRequestForgetsTheTransaction) {
    Chip r;
    // holds() keeps the terminal from answering C30, and the state's held field then names the
    // command. Waiting for that field proves the request is open before the cancel is sent.
    r.script("C30", {holds()});
    Outcome o;
    // Called directly and not through run(), because the test has to act while the operation is
    // still pending. The 1 means the start was accepted; the result comes later through outcome_cb
    // into o.
    ASSERT_EQ(
        JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 100, 7, -1, outcome_cb, nullptr, &o), 1);
    ASSERT_TRUE(r.until([&] { return r.term->state().held == "C30"; }));
    // Marked after C30 has gone out, so the one S002 expected below is what the cancel itself
    // sent.
    size_t m = r.mark();
    JD_cancel(r.dev);
    ASSERT_TRUE(r.until([&] { return o.count > 0; }));
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);
    EXPECT_EQ(r.commands(m), std::vector<std::string>{"S002"});
    EXPECT_FALSE(r.dev->params->has(JD_XPI_KEY_EMV_TAGS));
    // The hold was used up by the first request, so this start gets the normal card answer. It
    // shows that the device is ready for use again.
    Outcome again = r.start(JD_TRANTYPE_PURCHASE, 100);
    EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.get("error");
}

// An error reply of eight bytes (name, code, ETX, LRC) is the whole answer:
// each ends the operation with its own result straight away (the card
// timeout is the default 150 s, far past the wait here), and the chip step
// that failed forgets the transaction and clears the screen.
TEST(XpiChip, ShortErrorRepliesEndAtOnceAndForgetTheTransaction) {
    struct Case {
        // A reply is the name C31 and a two-digit code. A code the driver has no text for, like
        // 99, becomes a device error that quotes the number, so it is not lost to the caller.
        const char *reply;
        JD_result_t result;
        const char *text;
    } cases[] = {
        {"C3123", JD_RESULT_CARDREMOVED, "Card removed"},
        {"C3101", JD_RESULT_DEVICE_ERROR, "Invalid command code"},
        {"C3106", JD_RESULT_TIMEOUT, "Timeout"},
        {"C3108", JD_RESULT_CANCEL, "Canceled"},
        {"C3122", JD_RESULT_FAILURE_ICC, "ICC failure"},
        {"C3124", JD_RESULT_CARDAPPBLOCKED, "Card blocked"},
        {"C3126", JD_RESULT_BADREAD, "Bad read"},
        {"C3131", JD_RESULT_FAILURE_CLESS, "Contactless failure"},
        {"C3191", JD_RESULT_CARDDECLINE, "Declined by card"},
        {"C3199", JD_RESULT_DEVICE_ERROR, "Unknown response code (99)"},
    };
    Chip r;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        r.script("C30", {says(c.reply)});
        size_t m = r.mark();
        Outcome o = r.start(JD_TRANTYPE_PURCHASE, 1000);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.get("error"), c.text);
        // The list also holds the commands that led up to C30, so just the last one is compared:
        // S002 is the cleanup.
        std::vector<std::string> sent = r.commands(m);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), "S002");
        // These three keys are the transaction's memory on the device: a leftover would let a
        // later step run on a card that is no longer there.
        for (uint64_t key : {JD_XPI_KEY_EMV_CLESS, JD_XPI_KEY_EMV_TAGS, JD_XPI_KEY_TRANTYPE})
            EXPECT_FALSE(r.dev->params->has(key)) << "key " << key;
    }
}

// Continue and complete that fail by themselves run the same cleanup.
TEST(XpiChip, ContinueAndCompleteFailuresForgetTheTransaction) {
    struct Case {
        const char *name;
        std::function<void(Chip &)> arm;
        // Tells which step is expected to fail: false for the continue, true for the complete. The
        // loop uses it to decide whether the continue must succeed first.
        bool at_complete;
        JD_result_t result;
        const char *text;
    };
    const Case cases[] = {
        {"C33 code 22", [](Chip &r) { r.script("C32", {says("C3322")}); }, false,
         JD_RESULT_FAILURE_ICC, "ICC failure"},
        {"C33 card removed, with a length",
         [](Chip &r) { r.script("C32", {says(std::string("C3323\0\0", 7))}); }, false,
         JD_RESULT_CARDREMOVED, "Card removed"},
        {"C2501",
         [](Chip &r) {
             fakexpi::Fault f = fault(fakexpi::FaultKind::Reply, "C25");
             f.payload = "C2501";
             r.term->arm(f);
         },
         true, JD_RESULT_DEVICE_ERROR, "Failed to load issuer script"},
        {"C34 code 23",
         [](Chip &r) {
             fakexpi::Fault f = fault(fakexpi::FaultKind::Reply, "C34");
             f.payload = "C3423";
             r.term->arm(f);
         },
         true, JD_RESULT_CARDREMOVED, "Card removed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Chip r;
        // Armed before the start. A start sends neither C32, C25 nor C34, so the prepared reply
        // waits for its own step.
        c.arm(r);
        ASSERT_EQ(r.start(JD_TRANTYPE_PURCHASE, 1000).result, JD_RESULT_SUCCESS);
        size_t m = r.mark();
        Outcome o = r.cont(1000, false);
        if (c.at_complete) {
            ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
            // The mark moves forward so that the commands checked below belong to the step that
            // failed.
            m = r.mark();
            // The host data carries a 71 script after the 8A. Without it no C25 would be sent and
            // the C2501 row would never meet its failure.
            o = r.complete("8A02303071058603001122");
        }
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.get("error"), c.text);
        std::vector<std::string> sent = r.commands(m);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), "S002");
        // One key more than in the test for start: the host's data is stored for the complete, and
        // it has to go with the rest.
        for (uint64_t key :
             {JD_XPI_KEY_EMV_CLESS, JD_XPI_KEY_EMV_TAGS, JD_XPI_KEY_TRANTYPE, JD_XPI_KEY_HOST_TLV})
            EXPECT_FALSE(r.dev->params->has(key)) << "key " << key;
    }
}

TEST(XpiChip, NoCardInTimeEndsWithTimeoutAndForgetsTheTransaction) {
    Chip r;
    r.script("C30", {holds()});
    size_t m = r.mark();
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        // 300 is the card wait in milliseconds. The terminal holds C30, so nothing but this timer
        // can end the operation.
        return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 100, 7, 300, cb, nullptr, d);
    });
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT);
    std::vector<std::string> sent = r.commands(m);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "S002");
    EXPECT_FALSE(r.dev->params->has(JD_XPI_KEY_EMV_TAGS));
}

// The same payment start on a rig without chip data: it becomes one S20 swipe request, and a
// cancel of it has its own command sequence.
TEST(XpiSwipe, TrackDataAndCancel) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    size_t m = r.mark();
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234, 7, -1, cb, nullptr, d);
    });
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    fakexpi::State s = r.term->state();
    EXPECT_EQ(o.get("trackdata"), s.track1 + s.track2);
    EXPECT_EQ(r.commands(m), std::vector<std::string>{"S20"});  // no EMV data loaded: no chip
    // The amount goes out as decimal text after the separator, unlike the chip request, which
    // carries it in binary.
    EXPECT_EQ(shown(r.sent(m)[0]), "S20000|1234");

    r.script("S20", {holds()});
    Outcome c;
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 0, 1, -1, outcome_cb, nullptr, &c),
              1);
    ASSERT_TRUE(r.until([&] { return r.term->state().held == "S20"; }));
    m = r.mark();
    JD_cancel(r.dev);
    ASSERT_TRUE(r.until([&] { return c.count > 0; }));
    EXPECT_EQ(c.result, JD_RESULT_CANCEL);
    // A cancelled swipe is ended with S00200 and followed by S01 for the idle screen. The
    // cancelled chip request ends with S002 instead.
    EXPECT_EQ(r.commands(m), (std::vector<std::string>{"S00200", "S01"}));
}

// A card answer that comes between operations (a cancelled sale's card,
// late) answers nothing: the next card request takes only what the
// terminal answers to it.
TEST(XpiSwipe, AnswerArrivingBetweenOperationsIsNotTaken) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    // Looks exactly like a good swipe answer: code 00 and fields divided by separators. Its card
    // number differs from the fake terminal's own tracks, so taking it by mistake would show in
    // the trackdata check.
    const std::string stale = std::string("00;5413330089020011=2512?") + FS +
                              "%B5413330089020011^OLD^2512?" + FS + "x" + FS + "0";
    // Counts the stale frames sent so far. The transcript keeps growing over both rounds, so the
    // second round has to find two of them.
    int stales = 0;
    for (const char *when : {"between operations", "after a cancel"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "after a cancel") {
            r.script("S20", {holds()});
            Outcome c;
            ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 0, 1, -1, outcome_cb,
                                           nullptr, &c),
                      1);
            ASSERT_TRUE(r.until([&] { return r.term->state().held == "S20"; }));
            JD_cancel(r.dev);
            ASSERT_TRUE(r.until([&] { return c.count > 0; }));
        }
        r.term->send_frame(stale);
        stales++;
        // The device took it in (its ACK for that frame came back) before
        // the next sale; an ACK still on its way for an earlier frame does
        // not count.
        auto taken_in = [&] {
            int seen = 0;
            bool acked = false;
            for (const fakexpi::TranscriptEntry &e : r.term->transcript()) {
                if (!e.from_host && e.kind == fakexpi::TranscriptEntry::Frame &&
                    e.payload == stale && !e.resend) {
                    seen++;
                    acked = false;
                } else if (e.from_host && e.kind == fakexpi::TranscriptEntry::Ack) {
                    acked = true;
                }
            }
            return seen == stales && acked;
        };
        ASSERT_TRUE(r.until(taken_in));
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 500, 1, -1, cb, nullptr, d);
        });
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        fakexpi::State s = r.term->state();
        EXPECT_EQ(o.get("trackdata"), s.track1 + s.track2);
    }
}

// Removing the card is one I02 request. The exact count also shows that the device does not ask
// repeatedly while it waits.
TEST(XpiRemoveCard, WaitsForTheCardToGo) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    Outcome o = r.run([&](JD_done_cb cb, void *d) { return JD_dev_remove_card(r.dev, cb, d); });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(r.term->received_count("I02"), 1);
}

// The TransArmor payload kinds and the payloads that must be refused.
TEST(XpiTransArmor, Payloads) {
    using P = std::vector<std::pair<std::string, std::string>>;
    // The kind follows from the tags that hold data: DF9051 gives 1, DF9052 gives 2, DF9053 gives
    // 3 and DF9020 gives 4. When both tracks are filled, track 2 wins; an empty DF9052 falls back
    // to track 1. An account goes into its own field and leaves encrypted empty.
    struct Case {
        const char *name;
        // Layout: a four-byte format, 02000000 in the raw rows, a two-byte length, high byte
        // first, then items with three-byte tags. The refused rows break this one by one: an item
        // claims 16 bytes with 2 left, the total claims 64 with 5 there, and the length byte 85
        // announces five length bytes with one present. The strings need explicit counts because
        // of their zero bytes.
        std::string payload;
        JD_result_t result;
        std::string error;
        int kind;
        std::string encrypted, account;
    } cases[] = {
        {"track 1", fakexpi::Terminal::transarmor_payload(P{{"DF9051", "T1ENC"}, {"DF9052", ""}}),
         JD_RESULT_SUCCESS, "", 1, "T1ENC", ""},
        {"track 2",
         fakexpi::Terminal::transarmor_payload(P{{"DF9051", "T1ENC"}, {"DF9052", "T2ENC"}}),
         JD_RESULT_SUCCESS, "", 2, "T2ENC", ""},
        {"account",
         fakexpi::Terminal::transarmor_payload(P{{"DF9053", "PANENC"}, {"DF9003", "2912"}}),
         JD_RESULT_SUCCESS, "", 3, "", "PANENC"},
        {"chip", fakexpi::Terminal::transarmor_payload(P{{"DF9020", std::string(200, 'C')}}),
         JD_RESULT_SUCCESS, "", 4, std::string(200, 'C'), ""},
        {"bad header", fakexpi::Terminal::transarmor_payload(P{{"DF9051", "X"}}, 0x01000000),
         JD_RESULT_DEVICE_ERROR, "Unsupported Encrypted TLV format (16777216)", 0, "", ""},
        {"zero length", std::string("\x02\x00\x00\x00\x00\x00", 6), JD_RESULT_DEVICE_ERROR,
         "No encrypted payload", 0, "", ""},
        {"item longer than the payload",
         std::string("\x02\x00\x00\x00\x00\x06\xDF\x90\x51\x10XY", 12), JD_RESULT_DEVICE_ERROR,
         "Could not decode encrypted payload", 0, "", ""},
        {"length longer than what came",
         std::string("\x02\x00\x00\x00\x00\x40\xDF\x90\x51\x01X", 11), JD_RESULT_DEVICE_ERROR,
         "Could not decode encrypted payload", 0, "", ""},
        {"long length bytes", std::string("\x02\x00\x00\x00\x00\x05\xDF\x90\x51\x85\x01", 11),
         JD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload", 0, "", ""},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> bytes(c.payload.begin(), c.payload.end());
        JD_xpi_transarmor ta;
        JD_xpi_outcome o = JD_xpi_parse_transarmor_payload(bytes, &ta);
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.text, c.error) << c.name;
        // The parsed fields have a meaning only after success, so a refused payload is judged by
        // its result and text alone.
        if (o.ok()) {
            EXPECT_EQ(ta.kind, c.kind) << c.name;
            EXPECT_EQ(ta.encrypted, c.encrypted) << c.name;
            EXPECT_EQ(ta.encrypted_account, c.account) << c.name;
        }
    }
}

// With this encryption the clear fields trackdata and account must be absent, and the e_ fields
// take their place, for a swipe as well as for a keyed card.
TEST(XpiTransArmor, SwipeAndKeyedGiveOnlyEncryptedData) {
    Rig r;
    ASSERT_TRUE(r.make());
    // Set before open(), as the Chip rig does with its encryption type.
    r.term->with_state([](fakexpi::State &s) { s.encryption = "TRA"; });
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    Outcome o = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1000, 1, -1, cb, nullptr, d);
    });
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_FALSE(o.has("trackdata"));
    std::string t2 = r.term->state().track2;
    // The value joins two parts with a bar: the track 2 text the terminal reports and the
    // encrypted data from the payload.
    EXPECT_EQ(o.get("e_trackdata"), t2 + "|ENCRYPTEDTRACK2DATA0001");
    EXPECT_EQ(o.get("e_id"), "TransArmor|KEY0001");
    // The expiry is given with the month first. Track data has the year first, so the two digit
    // pairs change places on the way.
    EXPECT_EQ(o.get("expdate"), "1229");
    EXPECT_EQ(o.get("cardholdername"), "TEST/CARD");

    r.term->with_state([](fakexpi::State &s) {
        // Replaces the payload for the requests that follow, without a new open. It has just an
        // account item, which is what the keyed entry has to pick up.
        s.transarmor = fakexpi::Terminal::transarmor_payload({{"DF9053", "PANENC"}});
    });
    Outcome k =
        r.run([&](JD_done_cb cb, void *d) { return JD_dev_keyed(r.dev, 1, 1000, 0, cb, d); });
    ASSERT_EQ(k.result, JD_RESULT_SUCCESS) << k.get("error");
    EXPECT_FALSE(k.has("account"));
    EXPECT_EQ(k.get("e_account"), "4761739001010010|PANENC");

    // Four bytes, just the format field with the value 0x01000000, or 16777216. The format is
    // judged before any length is read, so the text names the format and does not complain about
    // missing data.
    r.term->with_state(
        [](fakexpi::State &s) { s.transarmor = std::string("\x01\x00\x00\x00", 4); });
    Outcome bad =
        r.run([&](JD_done_cb cb, void *d) { return JD_dev_keyed(r.dev, 1, 1000, 0, cb, d); });
    EXPECT_EQ(bad.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(bad.get("error"), "Unsupported Encrypted TLV format (16777216)");
}

}  // namespace

// A reply with a success code and nothing after it (eight bytes: name,
// code, ETX, LRC) is the whole answer: it fails as data that does not
// parse, at once, instead of being read as counted data whose length is
// its ETX and LRC (which swallowed the next frames and ran into the step's
// timer).
TEST(XpiChip, EightByteSuccessRepliesFailAsUnparsableData) {
    struct Case {
        const char *name;
        std::function<void(Chip &)> arm;
        int step;  // 0 start, 1 continue, 2 complete
        const char *text;
    };
    // Returns a function that arms a fixed reply to cmd. [=] copies the two pointers, not the
    // text, which works because the callers pass string literals that live as long as the program.
    auto reply = [](const char *cmd, const char *payload) {
        return [=](Chip &r) {
            fakexpi::Fault f = fault(fakexpi::FaultKind::Reply, cmd);
            f.payload = payload;
            r.term->arm(f);
        };
    };
    const Case cases[] = {
        {"C3121", [](Chip &r) { r.script("C30", {says("C3121")}); }, 0,
         "Failed to parse trackdata"},
        {"C3100", [](Chip &r) { r.script("C30", {says("C3100")}); }, 0, "Failed to parse icc data"},
        {"C3600", reply("C36", "C3600"), 1, "Failed to parse icc data"},
        {"C3400", reply("C34", "C3400"), 2, "Failed to parse icc data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Chip r;
        c.arm(r);
        // A card wait of 4 s: the old reading ended in its timer.
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1000, 7, 4000, cb, nullptr, d);
        });
        // Steps build on each other: a row for step 2 needs a good start and a good continue
        // first, and o then holds the outcome of the last step run.
        if (c.step > 0) {
            ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
            o = r.cont(1000, false);
        }
        if (c.step > 1) {
            ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
            // No script in this host data, so C34 follows directly and its bare reply is what the
            // step fails on.
            o = r.complete("8A023030");
        }
        EXPECT_EQ(o.result, JD_RESULT_BADREAD);
        // The code decides the text even when no data follows: 21 promises a track, so it fails as
        // trackdata, and 00 promises tags, so it fails as icc data.
        EXPECT_EQ(o.get("error"), c.text);
        EXPECT_FALSE(r.dev->params->has(JD_XPI_KEY_EMV_TAGS));
    }
}

// Payment begin has no timeout argument: its card wait is the driver's
// default, on a fresh device object too (where it had no timer at all),
// and not the last payment start's.
TEST(XpiChip, PaymentBeginWaitsForTheCardWithTheDefaultTimeout) {
    Chip r;
    r.script("C30", {holds()});
    Outcome o;
    ASSERT_EQ(JD_dev_payment_begin(r.dev, JD_TRANTYPE_PURCHASE, 100, 7, outcome_cb, nullptr, &o),
              1);
    ASSERT_TRUE(r.until([&] { return r.term->state().held == "C30"; }));
    // Waits for either sign, the timer running or the operation over, so a begin that ends early
    // does not use up the whole wait. The count check below then tells the two apart.
    ASSERT_TRUE(r.until([&] {
        return J_event_timer_get_status(r.dev->timeout_timer) == J_TIMER_RUNNING || o.count > 0;
    }));
    EXPECT_EQ(o.count, 0);
    // The cancel is needed to finish the test too: o lives on this stack, and the callback must
    // have written to it before the function returns.
    JD_cancel(r.dev);
    ASSERT_TRUE(r.until([&] { return o.count > 0; }));
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);

    // A start with a short card wait, then a begin: the begin's wait is its own.
    r.script("C30", {holds()});
    // Runs into its 300 ms wait on purpose, so that a short timeout has been used on this device
    // just before the next begin.
    Outcome s = r.run([&](JD_done_cb cb, void *d) {
        return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 100, 7, 300, cb, nullptr, d);
    });
    ASSERT_EQ(s.result, JD_RESULT_TIMEOUT);
    r.script("C30", {holds()});
    Outcome b;
    ASSERT_EQ(JD_dev_payment_begin(r.dev, JD_TRANTYPE_PURCHASE, 100, 7, outcome_cb, nullptr, &b),
              1);
    ASSERT_TRUE(r.until([&] { return r.term->state().held == "C30"; }));
    // Well past the 300 ms of the start before it: still waiting.
    r.until([&] { return b.count > 0; }, 1500);
    // The result of the wait above is ignored because it is expected to run out: 1500 ms is five
    // times the earlier card wait, so an inherited timeout would have fired by now.
    EXPECT_EQ(b.count, 0) << "ended with " << b.result << " " << b.get("error");
    JD_cancel(r.dev);
    ASSERT_TRUE(r.until([&] { return b.count > 0; }));
    EXPECT_EQ(b.result, JD_RESULT_CANCEL);
}

// The card answer of a cancelled swipe may come before the ACK of the
// cancel: the cleanup takes it as the terminal's answer, does not wait for
// another, and brings the idle screen back.
TEST(XpiSwipe, CancelAnsweredBeforeItsAckStillShowsIdle) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    r.script("S20", {holds()});
    Outcome c;
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 0, 1, -1, outcome_cb, nullptr, &c),
              1);
    ASSERT_TRUE(r.until([&] { return r.term->state().held == "S20"; }));
    // The terminal takes the cancel in silence, then answers the swipe and
    // only after that acknowledges the cancel.
    r.term->arm(fault(fakexpi::FaultKind::NoAck, "S00200"));
    // Marked before the cancel, so the S01 counted at the end can only be from its cleanup.
    size_t m = r.mark();
    JD_cancel(r.dev);
    ASSERT_TRUE(r.until([&] { return r.term->received_count("S00200") > 0; }));
    // The count is read before the answer frame goes out. A rise after that means the device has
    // acknowledged the frame, which fixes the order this test is about: answer first, ACK of the
    // cancel second.
    int acks = r.term->acks_received();
    r.term->send_frame("03");
    ASSERT_TRUE(r.until([&] { return r.term->acks_received() > acks || c.count > 0; }));
    // 0x06 is the ASCII ACK character, sent raw without a frame around it. It is the
    // acknowledgement for S00200 that NoAck held back.
    r.term->send_raw("\x06");
    ASSERT_TRUE(r.until([&] { return c.count > 0; }));
    EXPECT_EQ(c.result, JD_RESULT_CANCEL);
    std::vector<std::string> cmds = r.commands(m);
    // Exactly one S01: none would leave the swipe prompt on the screen, and two would mean that
    // the cleanup ran twice.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "S01"), 1) << testing::PrintToString(cmds);
}

// Another command's reply that comes during a swipe (a coded reply, late)
// answers nothing: the swipe takes the terminal's own answer after it. The
// terminal's own answers that fail end the swipe with nothing more sent.
TEST(XpiSwipe, ReplyToAnotherRequestIsPassedOver) {
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    // These begin with a command name and then a code or data, while a swipe answer begins
    // directly with its two-digit code. That difference is what lets the device pass them over.
    for (const char *other : {"E01NOE", "D3000", "C3100"}) {
        SCOPED_TRACE(other);
        r.script("S20", {holds()});
        Outcome o;
        size_t m = r.mark();
        ASSERT_EQ(
            JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 0, 1, -1, outcome_cb, nullptr, &o),
            1);
        ASSERT_TRUE(r.until([&] { return r.term->state().held == "S20"; }));
        r.term->send_frame(other);
        // Sent right behind the foreign reply, with no pause, so the device must drop one frame
        // and still take the next.
        r.term->send_frame(std::string("00T1") + FS + "T2" + FS + "x" + FS + "0");
        ASSERT_TRUE(r.until([&] { return o.count > 0; }));
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        // The reply's second field comes first in trackdata: fields T1 and T2 give "T2T1".
        EXPECT_EQ(o.get("trackdata"), "T2T1");
        EXPECT_EQ(r.commands(m), std::vector<std::string>{"S20"});
    }
    for (const char *own : {"01", "77"}) {
        SCOPED_TRACE(own);
        r.script("S20", {says(own)});
        size_t m = r.mark();
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            return JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 0, 1, -1, cb, nullptr, d);
        });
        // Which failure it is stays open here; the point is that both a listed code and an odd one
        // such as 77 end the swipe.
        EXPECT_NE(o.result, JD_RESULT_SUCCESS);
        // Runs the loop for another 100 ms after the callback, so a command sent late would still
        // be in the list checked below.
        harness::pump_for(r.loop, 100);
        EXPECT_EQ(r.commands(m), std::vector<std::string>{"S20"});
    }
}
