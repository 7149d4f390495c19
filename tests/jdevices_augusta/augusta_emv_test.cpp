// The Augusta's EMV flows against the fake reader: the chip transaction
// with its bezel LED, the reader's display messages, the cancel and the
// wait for the card, EMV load, and the card-status poll.
#include "augusta_rig.h"

using namespace augtest;

namespace {

using Card = fakeaug::Script::Card;

// Only the card is chosen here; the other script fields, such as step_ms, continue_code and
// led_off_naks, keep their defaults until a test changes them before set_script.
fakeaug::Script script(Card c) {
    fakeaug::Script s;
    s.card = c;
    return s;
}

// A card swiped in place of the chip: track 2 with its masked and
// encrypted forms.
fakeaug::Script swipe_script() {
    fakeaug::Script s = script(Card::Swipe);
    // Index 1 is track 2, as the tracks are counted from zero; the tests ask for the same index in
    // masked_track(1) and encrypted_track(1).
    s.swipe.track_len[1] = 37;
    s.swipe.masked_status = 0x02 | 0x80;
    s.swipe.enc_status = 0x02 | 0x80;
    // This is the serial number the reader itself reports when it is opened with default options.
    s.swipe.serial = "AUG0000001";
    return s;
}

const char kRid[] = "A000000003";
const char kRid2[] = "A000000004";
const char kRid3[] = "A000000025";  // AIDs, no keys
// Forty hex digits, so 20 bytes, the length of a SHA-1 digest. The digits are a plain run and all
// three keys share them, so they are no real digest of any key.
const std::string kHash = "0123456789ABCDEF0123456789ABCDEF01234567";

// Owns the load data from its creation to JD_load_destroy. The tests declare it before the Rig
// that gets the bare pointer, so the Rig is torn down first. It must not be copied: both copies
// would destroy the same data.
struct Load {
    JD_loaddata_t *ld = JD_load_create();
    Load() {
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOA_ID, "3C", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMTYPE, "22", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E0D0C8", 0);
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_ADDLTERMCAPS, "6000F0A001", 0);
        // The load puts this value on the reader as terminal item 9F4E, and the load identifier
        // call reads it back from there.
        JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "A1B2", 0);
        // Three applications with one field each, which is enough for each to get a record on the
        // reader. The third has no key under its first five bytes, so its record must not depend
        // on a key being there.
        JD_load_set_emvfield(ld, "A0000000031010", JD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", 0);
        JD_load_set_emvfield(ld, "A0000000041010", JD_LOAD_FIELD_AID_VERSION, "0002", 0);
        JD_load_set_emvfield(ld, "A00000002501", JD_LOAD_FIELD_AID_VERSION, "0001", 0);
        // Two keys share one RID and differ by index, so a record filed under the RID alone would
        // overwrite its neighbour. The first modulus has five hex digits, an odd count, so the
        // load also meets a value that is not whole bytes.
        JD_load_add_capk(ld, kRid, "92", "ABCDE", "010001", kHash.c_str());
        JD_load_add_capk(ld, kRid, "94", "C0FFEE", "03", kHash.c_str());
        JD_load_add_capk(ld, kRid2, "F1", "C0FFEE", "03", kHash.c_str());
    }
    ~Load() { JD_load_destroy(ld); }
};

// Begins a chip purchase that the card takes online. The reader announces
// no EMV capability, so the library's call keeps chip interfaces from the
// begin slot; the service never reaches it. The slot is started here as the
// call would start it.
void begin_chip(Rig &rig, Done *d) {
    // Runs in the order the library's call would: claim the slot, let the driver set up the
    // operation, attach the callbacks, then run it to its end. The asserts leave only this helper
    // when they fail, so the callers still check the result in d.
    JD_dev_t *dev = rig.dev;
    ASSERT_EQ(JD_op_start(dev, JD_SLOT_PAYMENT_BEGIN, "payment begin", "chip"), JD_RESULT_SUCCESS);
    ASSERT_EQ(dev->ops.payment_begin(dev, JD_TRANTYPE_PURCHASE, 2500,
                                     JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT),
              JD_RESULT_SUCCESS);
    // JD_op_run takes only the completion callback, so the status callback is set by hand, and
    // before the run, so that a status raised early still reaches d.
    dev->status_cb = Done::status;
    dev->status_cb_data = d;
    JD_op_run(dev, Done::cb, d);
    ASSERT_TRUE(rig.wait(*d));
}

void begin_online(Rig &rig, Done *d) {
    // The script goes in before the start is sent, so the reader already knows which card it will
    // meet.
    rig.fake->set_script(script(Card::Chip));
    begin_chip(rig, d);
}

}  // namespace

// The begin operation covers both the start and the continue, so it ends with only the complete
// still owed, and the LED must stay lit across the gap between the two operations.
TEST(AugustaChip, StartContinueCompleteWithTheBezelLit) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done begin;
    begin_online(rig, &begin);
    EXPECT_EQ(begin.result, JD_RESULT_SUCCESS) << begin.kv("error");
    EXPECT_EQ(begin.kv("needcontinue"), "") << "taken by the begin flow";
    EXPECT_EQ(begin.kv("needcomplete"), "yes");
    EXPECT_EQ(begin.kv("e_id"), "Drovelle|FFFF9876543210E00001");
    EXPECT_NE(begin.kv("e_trackdata"), "");
    EXPECT_EQ(rig.fake->led(), "on");
    EXPECT_EQ(rig.fake->count("72460502"), 1u);

    Done done;
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", Done::cb, Done::status, &done),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(done));
    EXPECT_EQ(done.result, JD_RESULT_SUCCESS) << done.kv("error");
    // The whole history is compared, not just the last state, so a blink in between would fail the
    // test as surely as an LED left on.
    EXPECT_EQ(rig.fake->led_history(), (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(rig.fake->phase(), fakeaug::Phase::Idle);
    // The transaction is over: its steps are refused now.
    Done again;
    // The refusal is the return value of the call itself, so there is no operation to wait for.
    EXPECT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", Done::cb, Done::status, &again),
              JD_RESULT_CANNOTRUN);
    EXPECT_EQ(JD_dev_payment_start_cancel(rig.dev, Done::cb, &again), JD_RESULT_CANNOTRUN);
}

TEST(AugustaChip, BeginWithASwipedCardEndsAtTheStart) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    fakeaug::Script s = swipe_script();
    // Kept in a variable because the expected track data is worked out below from the same swipe
    // record.
    rig.fake->set_script(s);
    Done d;
    begin_chip(rig, &d);
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    EXPECT_EQ(d.kv("e_trackdata"),
              s.swipe.masked_track(1) + "|" + ngapeer::hex(s.swipe.encrypted_track(1)));
    EXPECT_EQ(d.kv("needcontinue"), "");
    EXPECT_EQ(rig.fake->count("72460502"), 0u) << "no continue after a swipe";
    Done again;
    // The swipe already gave the card data and left no transaction open, so a continue has nothing
    // to act on and is refused at the call.
    EXPECT_EQ(JD_dev_payment_continue(rig.dev, 100, 0, Done::cb, Done::status, &again),
              JD_RESULT_CANNOTRUN)
        << "the swipe ended the transaction";
}

// A chip start that a swipe ends expects no card in the bezel: its LED goes
// out with the swipe. When the reader refuses that, the swipe still stands
// and the close puts the LED out.
TEST(AugustaChip, ASwipeEndingTheStartPutsTheBezelOutOrTheCloseDoes) {
    // The second row gives the reader 100 refusals, more than the sale's attempts use up, so the
    // LED is still on when the sale ends.
    struct Row {
        const char *name;
        int led_off_naks;
        const char *after_sale;
    } rows[] = {
        {"the LED goes out with the swipe", 0, "off"},
        {"the reader refuses the LED off", 100, "on"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
        fakeaug::Script s = swipe_script();
        s.led_off_naks = row.led_off_naks;
        rig.fake->set_script(s);
        Done d;
        begin_chip(rig, &d);
        EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
        EXPECT_EQ(d.kv("e_trackdata"),
                  s.swipe.masked_track(1) + "|" + ngapeer::hex(s.swipe.encrypted_track(1)));
        // A refused LED command must not leave its error on a sale that succeeded.
        EXPECT_EQ(d.kv("error"), "");
        EXPECT_EQ(rig.fake->led(), row.after_sale);
        // Ends the refusals before the close; with them still in force the LED off sent by the
        // close would be refused as well.
        s.led_off_naks = 0;
        rig.fake->set_script(s);
        Done c;
        ASSERT_EQ(JD_close(rig.dev, Done::cb, &c), 1);
        ASSERT_TRUE(rig.wait(c));
        EXPECT_EQ(c.result, JD_RESULT_SUCCESS) << c.kv("error");
        EXPECT_EQ(rig.fake->led(), "off") << "after the close";
        EXPECT_EQ(rig.fake->count("724606"), 0u) << "no transaction to cancel";
    }
}

TEST(AugustaChip, UseChipReaderFailsOnlyWhenTheStripeIsAllowed) {
    {
        // With the stripe allowed, the reader's message to use the chip means that a chip card was
        // swiped, and the operation ends with an error of its own instead of waiting on.
        Rig rig;
        ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
        rig.fake->set_script(script(Card::UseChipReader));
        Done swiped;
        ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 100,
                                       JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT, -1, Done::cb,
                                       Done::status, &swiped),
                  JD_RESULT_SUCCESS);
        ASSERT_TRUE(rig.wait(swiped));
        EXPECT_EQ(swiped.result, JD_RESULT_CHIPCARDSWIPED);
        EXPECT_EQ(swiped.kv("error"),
                  "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode");
    }
    // Chip only: the message is shown and the reader waits on for the card.
    Rig chip;
    ASSERT_EQ(chip.open().result, JD_RESULT_SUCCESS);
    chip.fake->set_script(script(Card::UseChipReader));
    Done waiting;
    ASSERT_EQ(JD_dev_payment_start(chip.dev, JD_TRANTYPE_PURCHASE, 100, JD_IDTECH_IF_CONTACT, -1,
                                   Done::cb, Done::status, &waiting),
              JD_RESULT_SUCCESS);
    // Waits for the start request to go out, then gives the display message 400 ms to arrive. No
    // completion by then shows that the message did not end the operation.
    ASSERT_TRUE(chip.pump([&] { return chip.fake->count("72460501") == 1; }));
    chip.pump_for(400);
    EXPECT_EQ(waiting.calls, 0);
    EXPECT_EQ(JD_cancel(chip.dev), 1);
    ASSERT_TRUE(chip.wait(waiting));
    EXPECT_EQ(waiting.result, JD_RESULT_CANCEL);
    // Here the reader was still in its transaction, so the cancel has to reach it, and just once.
    EXPECT_EQ(chip.fake->count("724606"), 1u);
}

TEST(AugustaChip, CancelDuringStartCancelsAndWaitsForTheCard) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    rig.fake->set_script(script(Card::None));
    Done d;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 100,
                                   JD_IDTECH_IF_MSR | JD_IDTECH_IF_CONTACT, -1, Done::cb,
                                   Done::status, &d),
              JD_RESULT_SUCCESS);
    // The cancel must fall while the reader is waiting for a card, so the test waits for that
    // phase and not merely for the start request.
    ASSERT_TRUE(rig.pump([&] { return rig.fake->phase() == fakeaug::Phase::WaitingForCard; }));
    rig.pump_for(100);
    rig.fake->insert_card();  // seated as the cashier cancels
    EXPECT_EQ(JD_cancel(rig.dev), 1);
    // The clean-up cancels on the reader, lets it settle, then blinks the
    // bezel until the card is out.
    ASSERT_TRUE(rig.pump([&] { return rig.fake->led() == "blink"; }));
    // By the first blink the reader's transaction must already be cancelled: the wait for the card
    // comes after the cancel, never before it.
    EXPECT_EQ(rig.fake->count("724606"), 1u);
    EXPECT_EQ(rig.fake->phase(), fakeaug::Phase::Idle);
    EXPECT_EQ(d.calls, 0) << "the operation waits for the card";
    // The card comes out only after the checks above, since its removal is what lets the operation
    // finish.
    rig.fake->remove_card();
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_CANCEL);
    // At least two status requests are needed: one that finds the card seated and a later one that
    // finds it gone.
    EXPECT_GE(rig.fake->count("724624"), 2u);
    EXPECT_EQ(rig.fake->led(), "off");
    ASSERT_FALSE(d.statuses.empty());
    EXPECT_EQ(d.statuses.front(), JD_EMVSTATUS_REMOVECARD) << "told before the wait for the card";
}

// For a refund the start alone is enough. The continue call succeeds, but the reader gets a cancel
// in place of the continue request, and the caller sees success and not a cancelled result.
TEST(AugustaChip, ContinueForARefundCancelsInstead) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    rig.fake->set_script(script(Card::Chip));
    Done start;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_REFUND, 100, JD_IDTECH_IF_CONTACT, -1,
                                   Done::cb, Done::status, &start),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(start));
    ASSERT_EQ(start.result, JD_RESULT_SUCCESS) << start.kv("error");
    Done cont;
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 100, 0, Done::cb, Done::status, &cont),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(cont));
    EXPECT_EQ(cont.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.fake->count("72460502"), 0u);
    EXPECT_EQ(rig.fake->count("724606"), 1u);
}

TEST(AugustaLoad, TablesOnTheReaderEqualTheLoadData) {
    Load l;
    Rig rig(fakeaug::Options(), 0x3820, l.ld);
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done d;
    ASSERT_EQ(JD_dev_load(rig.dev, 1, Done::cb, &d), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(d));
    ASSERT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");

    // The map is sorted by key, so the expected lists below are in ascending order whatever order
    // the load sends them in. A key is the RID followed by the index: A000000003 and 92 give
    // A00000000392.
    std::map<std::string, std::string> capks = rig.fake->capks();
    std::vector<std::string> keys;
    for (const auto &[key, record] : capks) {
        keys.push_back(key);
        // The last four hex digits are the last two bytes, which must be zero in every key record.
        EXPECT_EQ(record.substr(record.size() - 4), "0000") << key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"A00000000392", "A00000000394", "A000000004F1"}));
    // The three-byte modulus has to stand whole in the record with zero bytes directly after it.
    EXPECT_NE(capks["A00000000394"].find("C0FFEE0000"), std::string::npos);
    std::vector<std::string> aids;
    for (const auto &[aid, record] : rig.fake->aids()) aids.push_back(aid);
    EXPECT_EQ(aids, (std::vector<std::string>{"A0000000031010", "A0000000041010", "A00000002501"}));
    EXPECT_EQ(rig.fake->major_config(), "33");
    EXPECT_EQ(rig.fake->terminal_item("9F4E"), "A1B2");
    EXPECT_EQ(rig.fake->terminal_item("9F33"), "E0D0C8");
    Done loadid;
    // Read once in the same open as the load, and again below after a close and a new open, so
    // both the value kept after loading and the one fetched from the reader are covered.
    ASSERT_EQ(JD_dev_get_loadidentifier(rig.dev, Done::cb, &loadid), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(loadid));
    EXPECT_EQ(loadid.kv("loadid"), "A1B2");

    // A reader that already holds the tables: the next open reads the
    // load identifier back from it.
    Done c;
    ASSERT_EQ(JD_close(rig.dev, Done::cb, &c), 1);
    ASSERT_TRUE(rig.wait(c));
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done again;
    ASSERT_EQ(JD_dev_get_loadidentifier(rig.dev, Done::cb, &again), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(again));
    EXPECT_EQ(again.kv("loadid"), "A1B2");
}

TEST(AugustaLoad, RefusedWhileAChipTransactionIsOpen) {
    // The load data is supplied so that a refusal cannot come from having nothing to load.
    Load l;
    Rig rig(fakeaug::Options(), 0x3820, l.ld);
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done begin;
    // Leaves the transaction open on purpose: the begin has ended, but the complete it asks for is
    // never sent.
    begin_online(rig, &begin);
    ASSERT_EQ(begin.result, JD_RESULT_SUCCESS);
    Done d;
    EXPECT_EQ(JD_dev_load(rig.dev, 1, Done::cb, &d), JD_RESULT_CANNOTRUN);
    EXPECT_EQ(rig.fake->count("724604"), 0u);
    Done t;
    EXPECT_EQ(JD_dev_set_datetime(rig.dev, Done::cb, &t), JD_RESULT_CANNOTRUN);
}

TEST(AugustaRemoveCard, AFailedStatusPollThenAGoodOneLeavesNoError) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    rig.fake->insert_card();
    // Gives the first status request a failure for its answer. The length is passed because the
    // last byte is zero; without it the string would stop after two bytes.
    rig.fake->peer().queue_answer({std::string("\x15\x6A\x00", 3)});
    Done d;
    ASSERT_EQ(JD_dev_remove_card(rig.dev, Done::cb, &d), JD_RESULT_SUCCESS);
    // A blinking LED shows that a later poll succeeded and found the card, so the failed one did
    // not end the operation.
    ASSERT_TRUE(rig.pump([&] { return rig.fake->led() == "blink"; }));
    rig.fake->remove_card();
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    EXPECT_EQ(d.kv("error"), "");
    EXPECT_EQ(rig.fake->led(), "off");

    // No card seated: done after the first answer, no blinking.
    size_t blinks = rig.fake->count("7246200201F4");
    Done none;
    ASSERT_EQ(JD_dev_remove_card(rig.dev, Done::cb, &none), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(none));
    EXPECT_EQ(none.result, JD_RESULT_SUCCESS);
    // The first half has already blinked the LED, so the count is compared with the one saved
    // before this call, not with zero.
    EXPECT_EQ(rig.fake->count("7246200201F4"), blinks);
}

TEST(AugustaDisplayMessage, FrameOfTheReadersOwnMessages) {
    // The reader is never opened here: the frames go straight to the parsing function, which needs
    // the device only to record a result and an error.
    Rig rig;
    ASSERT_NE(rig.dev, nullptr);
    struct Row {
        const char *name;
        std::string bytes;
        int mode;
        const char *error;
        size_t lines;
    };
    const std::string use_chip = fakeaug::FakeAugusta::display_message(3, {14});
    // After the three leading bytes come a two-byte length, low byte first, and that many bytes of
    // message. In 497201010010 the length is 1 and one byte follows; in 497201020010 it is 2 but
    // only one byte follows, so the frame is rejected. The cut timeout row has a correct length of
    // 3 and fails only further in, on its fields.
    const Row rows[] = {
        {"clear screen, no fields read", ngapeer::unhex("497201010010"), JD_IDTECH_DISPLAY_CLEAR,
         "", 0},
        {"length that does not match", ngapeer::unhex("497201020010"), JD_AUG_BAD_OUTPUT_MESSAGE,
         "f: length of output message is inconsistent", 0},
        {"a message with one coded line", use_chip, JD_IDTECH_DISPLAY_MESSAGE, "", 1},
        {"timeout field cut",
         ngapeer::unhex("4972010300"
                        "03"
                        "0500"),
         JD_AUG_BAD_OUTPUT_MESSAGE, "f: output message is missing keypad entry timeout field", 0},
        {"unknown mode",
         ngapeer::unhex("49720101"
                        "0007"),
         JD_AUG_BAD_OUTPUT_MESSAGE, "f: unrecognized message display code 0x07", 0},
        {"not a display message", ngapeer::unhex("0600"), JD_AUG_NOT_OUTPUT_MESSAGE, "", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // One device serves all the rows, so the result and the error text are reset each time;
        // otherwise the error of a bad row would show up in the next good one.
        rig.dev->result = JD_RESULT_SUCCESS;
        if (rig.dev->kvs)
            J_kvs_remove(rig.dev->kvs, "error");
        else
            rig.dev->kvs = J_kvs_create(0);
        J_parser_t *p = J_parser_create();
        J_parser_append(p, r.bytes.data(), r.bytes.size());
        // Both lists start with leftovers, so a parse that only appended would be caught: the
        // clear screen row expects no lines and would find one.
        std::vector<uint64_t> tags{99};
        std::vector<std::string> lines{"stale"};
        EXPECT_EQ(JD_augusta_check_for_output_message(p, rig.dev, "f", &tags, &lines), r.mode);
        const char *e = J_kvs_get(rig.dev->kvs, "error");
        EXPECT_STREQ(e ? e : "", r.error);
        // The lines are checked only when a message was recognised; for a bad frame or another
        // kind of frame the test makes no demand on them.
        if (r.mode != JD_AUG_BAD_OUTPUT_MESSAGE && r.mode != JD_AUG_NOT_OUTPUT_MESSAGE) {
            EXPECT_EQ(lines.size(), r.lines);
        }
        // A failed size check does not stop the test, so the list is tested for being empty before
        // its last line is read.
        if (r.lines && !lines.empty()) {
            EXPECT_EQ(lines.back(), "USE CHIP READER");
        }
        J_parser_destroy(p);
    }
}

// A continue the card declines leaves the reader's transaction as a
// cancelled one does: cancelled on the reader, in-EMV cleared, the bezel
// out once the card is taken, and the next chip start goes through.
TEST(AugustaChip, ADeclinedContinueCancelsOnTheReaderAndTheNextStartWorks) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    fakeaug::Script s = script(Card::Chip);
    // Makes the reader answer the continue with a decline, while the start before it still
    // succeeds.
    s.continue_code = 0x0001;
    rig.fake->set_script(s);
    Done start;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 100, JD_IDTECH_IF_CONTACT, -1,
                                   Done::cb, Done::status, &start),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(start));
    ASSERT_EQ(start.result, JD_RESULT_SUCCESS) << start.kv("error");
    Done cont;
    ASSERT_EQ(JD_dev_payment_continue(rig.dev, 100, 0, Done::cb, Done::status, &cont),
              JD_RESULT_SUCCESS);
    // Also stops when the operation ends, so a clean-up that never blinks fails on the checks
    // below without first using up the whole wait.
    ASSERT_TRUE(rig.pump([&] { return rig.fake->led() == "blink" || cont.calls > 0; }));
    rig.fake->remove_card();
    ASSERT_TRUE(rig.wait(cont));
    EXPECT_EQ(cont.result, JD_RESULT_CARDDECLINE);
    EXPECT_EQ(cont.kv("error"), "emv continue - declined by card");
    EXPECT_EQ(rig.fake->count("724606"), 1u);
    EXPECT_EQ(rig.fake->phase(), fakeaug::Phase::Idle);
    EXPECT_EQ(rig.fake->led(), "off");
    EXPECT_FALSE(JD_augusta_in_emv(rig.dev));

    // Replaces the declining script, so the second start meets an ordinary chip card.
    rig.fake->set_script(script(Card::Chip));
    Done again;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 100, JD_IDTECH_IF_CONTACT, -1,
                                   Done::cb, Done::status, &again),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(again));
    EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.kv("error");
    // A plain start stops before the continue and asks the caller for it, unlike the begin
    // operation, which takes that step itself.
    EXPECT_EQ(again.kv("needcontinue"), "yes");
}

// A malformed display message while the reader completes is recorded and
// the wait goes on: the completion is taken, the bezel put out, the
// operation ends with the message's fault, and no cancel follows.
TEST(AugustaChip, AMalformedDisplayMessageInCompleteIsTheResultNotTheEnd) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    fakeaug::Script s = script(Card::Chip);
    // Slows the reader's steps to 700 ms, so that its completion is still outstanding when the bad
    // message is sent about 200 ms after the request.
    s.step_ms = 700;
    rig.fake->set_script(s);
    Done begin;
    begin_chip(rig, &begin);
    ASSERT_EQ(begin.result, JD_RESULT_SUCCESS) << begin.kv("error");
    Done done;
    ASSERT_EQ(JD_dev_payment_complete(rig.dev, "8A023030", Done::cb, Done::status, &done),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.pump([&] { return rig.fake->count("72460503") == 1; }));
    rig.pump_for(200);  // past the acknowledgement
    // The same fault as in the display message table: the length says 2 and one byte follows. The
    // size of 6 is given because the frame holds a zero byte.
    rig.fake->peer().send_frames({std::string("\x49\x72\x01\x02\x00\x10", 6)});
    ASSERT_TRUE(rig.wait(done));
    EXPECT_EQ(done.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(done.kv("error"), "emv complete response: length of output message is inconsistent");
    EXPECT_EQ(rig.fake->led(), "off");
    // The reader did complete the transaction, so despite the error there is nothing left on it to
    // cancel.
    EXPECT_EQ(rig.fake->count("724606"), 0u);
    EXPECT_EQ(rig.fake->phase(), fakeaug::Phase::Idle);
    EXPECT_FALSE(JD_augusta_in_emv(rig.dev));
}
