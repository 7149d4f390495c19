// A terminal that sends every frame twice (a resend after an ACK it lost,
// or a line that doubles): the copies are passed over, never judged as the
// answer to what the driver asks next, in this operation or the next.
#include <algorithm>
#include <string>
#include <vector>

#include "tcpx_sale.h"

using namespace tcpxsale;

namespace {

TEST(TcpxDoubledFrames, ASwipedSaleAChipSaleAndTheirDisplaysSucceed) {
    for (int gap : {0, 40}) {
        SCOPED_TRACE("copy after " + std::to_string(gap) + " ms");
        Chip r;
        NEED_TERM(r);
        r.term->with_state([&](State &s) { s.double_frames_ms = gap; });
        harness::Done opened = r.open_full();
        ASSERT_EQ(opened.last(), JD_RESULT_SUCCESS) << r.dump();

        r.term->card_event(cards::swipe(kTrack2, kTrack1));
        Pay p;
        ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
        ASSERT_TRUE(r.wait(p.o));
        EXPECT_EQ(p.o.result, JD_RESULT_SUCCESS) << p.o.get("error") << r.dump();
        EXPECT_TRUE(p.o.get("trackdata") == "%" + kTrack1 + "?;" + kTrack2 + "?")
            << "trackdata differs";

        Outcome shown;
        ASSERT_EQ(JD_dev_display_string(r.dev, "APPROVED", tcpxrig::outcome_cb, &shown), 1);
        ASSERT_TRUE(r.wait(shown));
        EXPECT_EQ(shown.result, JD_RESULT_SUCCESS) << shown.get("error") << r.dump();

        // A chip sale to its end and the card's removal.
        std::vector<VegaStep> steps = start_steps(kCallbackTags);
        steps.push_back({18, 1, {VegaPacket{14, 0xFF, "", 0}}});
        steps.push_back({14, 1, {VegaPacket{17, 2, vtlv(0x9F27, bin("40")), 0}}});
        r.term->script_transaction(steps);
        r.term->with_state([](State &s) {
            s.menu = {"001"};
            s.remove_after_ms = 150;
        });
        r.term->card_event(cards::insert('0', true));
        ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234,
                                       JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, -1,
                                       tcpxrig::outcome_cb, status_cb, &r.start),
                  1);
        ASSERT_TRUE(r.wait(r.start));
        ASSERT_EQ(r.start.result, JD_RESULT_SUCCESS) << r.start.get("error") << r.dump();
        Outcome cont;
        ASSERT_EQ(JD_dev_payment_continue(r.dev, 1234, 0, tcpxrig::outcome_cb, status_cb, &cont),
                  1);
        ASSERT_TRUE(r.wait(cont));
        ASSERT_EQ(cont.result, JD_RESULT_SUCCESS) << cont.get("error") << r.dump();
        Outcome done;
        ASSERT_EQ(JD_dev_payment_complete(r.dev, "8A023030", tcpxrig::outcome_cb, status_cb, &done),
                  1);
        ASSERT_TRUE(r.wait(done));
        EXPECT_EQ(done.result, JD_RESULT_SUCCESS) << done.get("error") << r.dump();
        Outcome removed;
        ASSERT_EQ(JD_dev_remove_card(r.dev, tcpxrig::outcome_cb, &removed), 1);
        ASSERT_TRUE(r.wait(removed));
        EXPECT_EQ(removed.result, JD_RESULT_SUCCESS) << removed.get("error") << r.dump();
        Outcome again;
        ASSERT_EQ(JD_dev_display_string(r.dev, "THANK YOU", tcpxrig::outcome_cb, &again), 1);
        ASSERT_TRUE(r.wait(again));
        EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.get("error") << r.dump();
    }
}

// The removal wait ends on the card's own report only: a copy of the
// reader's insert report (status 0, the real status after it) that comes
// while the cleanup of a failed chip sale waits for the card is no "card
// out".
TEST(TcpxDoubledFrames, ACopyOfTheInsertReportIsNoCardOut) {
    Chip r;
    NEED_TERM(r);
    r.term->script_transaction(start_steps(kCallbackTags));
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    r.term->with_state([](State &s) {
        s.menu = {"3"};  // the cardholder cancels the application menu
        s.remove_after_ms = -1;
    });
    CardReply report = cards::insert('0', true);
    r.term->card_event(report);
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234,
                                   JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, -1, tcpxrig::outcome_cb,
                                   status_cb, &r.start),
              1);
    auto removal_asked = [&] {
        std::vector<std::string> c = card_commands(*r.term);
        return std::count(c.begin(), c.end(), "7/12") == 1;
    };
    ASSERT_TRUE(r.until(removal_asked, 20000)) << r.dump();
    r.term->send_unasked(Terminal::card_payload(report.command, report.status, report.data), 20);
    // The prompt and the first beep come while the card is still in.
    ASSERT_TRUE(
        r.until([&] { return r.term->received_count("5B") >= 1 || r.start.count > 0; }, 20000));
    EXPECT_EQ(r.start.count, 0) << "the copy was taken for the card's removal" << r.dump();
    r.term->remove_card();
    ASSERT_TRUE(r.wait(r.start, 20000)) << r.dump();
    EXPECT_EQ(r.start.count, 1);
    EXPECT_EQ(r.start.result, JD_RESULT_CANCEL) << r.start.get("error");
}

// A copy of a display's answer that comes while card entry waits is no
// answer to the entry prompt (whose answer carries a key).
TEST(TcpxDoubledFrames, ACopyOfADisplaysAnswerIsNoPromptAnswer) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    Outcome shown;
    ASSERT_EQ(JD_dev_display_string(r.dev, "HELLO", tcpxrig::outcome_cb, &shown), 1);
    ASSERT_TRUE(r.wait(shown));
    ASSERT_EQ(shown.result, JD_RESULT_SUCCESS);
    CardReply swipe = cards::swipe(kTrack2, kTrack1);
    swipe.after_ms = 200;
    r.term->card_event(swipe);
    Pay p;
    ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
    ASSERT_TRUE(r.until([&] { return r.term->received_count("58.A040") == 1; }));
    r.term->send_unasked("58.0", 0);
    ASSERT_TRUE(r.wait(p.o));
    EXPECT_EQ(p.o.result, JD_RESULT_SUCCESS) << p.o.get("error") << r.dump();
}

}  // namespace
