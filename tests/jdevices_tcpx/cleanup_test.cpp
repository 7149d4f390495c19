// What a failed operation leaves behind on the terminal is undone before
// it ends, as a cancelled one's is: the reader waits and the prompt of a
// card entry, VEGA's open transaction, and the failure reported is the
// one the failing step set.
#include <algorithm>
#include <string>
#include <vector>

#include "tcpx_sale.h"

using namespace tcpxsale;

namespace {

TEST(TcpxFailureCleanup, AFailedCardEntryDisarmsTheWaitsItLeft) {
    struct Row {
        const char *what;
        const char *model;
        char key;        // a key on the prompt, else 0
        CardReply card;  // used when key is 0
        JD_result_t result;
        const char *error;
        int hybrid_cancels, insert_cancels;
    } rows[] = {
        {"cancel key, attended", "iPP320", 'E', {}, JD_RESULT_CANCEL, "Canceled", 0, 1},
        {"cancel key, unattended", "iUP250", 'D', {}, JD_RESULT_CANCEL, "Canceled", 1, 0},
        {"unreadable swipe", "iPP320", 0, cards::swipe(kTrack2, kTrack1, false, 1),
         JD_RESULT_BADREAD, "swipe failed: parity error", 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Rig r;
        NEED_TERM(r);
        ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
        set_model(r, row.model);
        if (row.key)
            r.term->with_state([&](State &s) { s.keys = {row.key}; });
        else
            r.term->card_event(row.card);
        Pay p;
        ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
        ASSERT_TRUE(r.wait(p.o));
        EXPECT_EQ(p.o.result, row.result) << r.dump();
        EXPECT_EQ(p.o.get("error"), row.error);
        // Undone before the end was reported.
        EXPECT_EQ(r.term->received_count("50"), 1) << r.dump();
        std::vector<int> c = r.term->state().cancelled_waits;
        EXPECT_EQ(std::count(c.begin(), c.end(), 5), row.hybrid_cancels) << r.dump();
        EXPECT_EQ(std::count(c.begin(), c.end(), 7), row.insert_cancels) << r.dump();
        // No wait is left to take the next card for the dead sale.
        r.term->card_event(cards::swipe(kTrack2, "", std::string(row.model) == "iUP250"));
        Pay again;
        ASSERT_TRUE(again.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
        ASSERT_TRUE(r.wait(again.o));
        EXPECT_EQ(again.o.result, JD_RESULT_SUCCESS) << again.o.get("error") << r.dump();
    }
}

TEST(TcpxFailureCleanup, TheFailureStandsWhenTheTerminalIgnoresTheUndoing) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    r.term->card_event(cards::swipe(kTrack2, kTrack1, false, 2));
    r.term->arm(faketcpx::Fault{faketcpx::FaultKind::Silence, "50", 1});
    Pay p;
    ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT));
    ASSERT_TRUE(r.wait(p.o, 30000));
    EXPECT_EQ(p.o.count, 1);
    EXPECT_EQ(p.o.result, JD_RESULT_BADREAD) << r.dump();
    EXPECT_EQ(p.o.get("error"), "swipe failed: LRC error");
}

// A terminal that answers nothing still gets every cancel: one that goes
// unanswered does not keep the others from being sent.
TEST(TcpxFailureCleanup, ASilentTerminalStillGetsEachCancel) {
    Rig r;
    NEED_TERM(r);
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    Pay p;
    ASSERT_TRUE(p.start(r, JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, 300));
    ASSERT_TRUE(r.until([&] { return r.term->received_count("58.A040") == 1; }));
    r.term->arm(faketcpx::Fault{faketcpx::FaultKind::Silence, "*", -1});
    ASSERT_TRUE(r.wait(p.o, 30000));
    EXPECT_EQ(p.o.result, JD_RESULT_TIMEOUT);
    EXPECT_EQ(r.term->received_count("50"), 1) << r.dump();
    std::vector<std::string> cmds = card_commands(*r.term);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "7/18"), 1) << r.dump();
}

TEST(TcpxFailureCleanup, ACardholderWhoCancelsTheApplicationMenuStopsVega) {
    Chip r;
    NEED_TERM(r);
    r.term->script_transaction(start_steps(kCallbackTags));
    ASSERT_EQ(r.open(), JD_RESULT_SUCCESS);
    set_model(r, "iPP320");
    r.term->with_state([](State &s) {
        s.menu = {"3"};  // the cardholder's cancel key on the menu
        s.remove_after_ms = 150;
    });
    r.term->card_event(cards::insert('0', true));
    ASSERT_EQ(JD_dev_payment_start(r.dev, JD_TRANTYPE_PURCHASE, 1234,
                                   JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, -1, tcpxrig::outcome_cb,
                                   status_cb, &r.start),
              1);
    ASSERT_TRUE(r.wait(r.start, 30000));
    EXPECT_EQ(r.start.count, 1);
    EXPECT_EQ(r.start.result, JD_RESULT_CANCEL);
    EXPECT_EQ(r.start.get("error"), "canceled");
    EXPECT_EQ(count_host(*r.term, 17, 0), 1) << "VEGA's transaction stopped" << r.dump();
    EXPECT_FALSE(JD_tcpx_in_emv(r.dev));
    std::vector<std::string> cmds = card_commands(*r.term);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "7/12"), 1) << "the card's removal awaited";
    // The menu was answered: no input left to cancel beyond the prompt's.
    EXPECT_EQ(r.term->received_count("50"), 1) << r.dump();
}

}  // namespace
