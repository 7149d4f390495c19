// The fault table of the TCPX terminal: a swiped sale through the shipped
// service, with the fault link between the service and the fake terminal.
#include "fake_tcpx.h"
#include "faults_rig.h"

namespace faults {
namespace {

std::string track2(const char *pan) {
    return std::string(pan) + "=25122011143878089";
}
std::string track1(const char *pan) {
    return "B" + std::string(pan) + "^VISA TEST/CARD^2512201114387808900000";
}

class TcpxRig : public Rig {
  public:
    bool start_fake() override {
        term = faketcpx::Terminal::pty();
        if (!term)
            return false;
        term->with_state([](faketcpx::State &st) {
            st.model = "iPP320";
            st.serial = "123456 000000AB";
            st.remove_after_ms = 300;
        });
        return true;
    }
    std::string fake_path() const override { return term->device_path(); }
    faultlink::Framing framing() const override { return faultlink::Framing::Stx; }
    std::string devicetype() const override { return "ingenico_tcpx"; }
    std::string ini_extra() const override { return "cardwait=6\n"; }
    void card(int which) override {
        term->with_state([](faketcpx::State &st) { st.cards.clear(); });
        const char *pan = which == 2 ? kPan2 : kPan;
        if (which)
            term->card_event(faketcpx::cards::swipe(track2(pan), track1(pan)));
    }
    std::unique_ptr<faketcpx::Terminal> term;
};

class TcpxFaults : public ::testing::TestWithParam<Case> {};

TEST_P(TcpxFaults, SaleEndsInTimeAndTheNextIsApproved) {
    TcpxRig rig;
    run_case(rig, GetParam(), 58);
}

Rule replay_card(const std::string &cue) {
    Rule r = rule(Side::Device, cue, Fault::Replay);
    r.replay = "F0.@E";  // the swipe reply of the sale before
    r.count = 1;
    return r;
}

// The driver's timers the rows meet: a display or a cancel of the card
// wait has 5 s for its answer, the wait for the card's removal 90 s (and
// its cancel 5 s), the card wait the service's cardwait of 6 s.
constexpr int kStep = 5000, kCardWait = 6000, kRemoval = 90000;

std::vector<Case> table() {
    return {
        row("Clean", kSale, {}).passes(),
        // The cancels of the prompt and of the insert wait go unanswered.
        row("SilentAfterCardRead", within(2 * kStep), {rule(Side::Device, "F0.", Fault::Silence)})
            .fails(),
        // The three "PLEASE WAIT" displays go unanswered.
        row("SilentAtPleaseWait", within(3 * kStep),
            {rule(Side::Host, "58.0040PLEASE WAIT", Fault::Silence)}),
        row("SilentAtApproved", kSale, {rule(Side::Host, "58.0040APPROVED", Fault::Silence)}),
        row("SilentAtSessionClose", kSale, {rule(Side::Host, "F1.", Fault::Silence, 0, 2)}),
        // The POS has its answer; the terminal is taken until the removal
        // wait ends.
        row("SilentAtCardRemoval", kSale, {rule(Side::Host, "F0.@@PG@@@L", Fault::Silence)})
            .busy(within(kRemoval + kStep)),
        row("FloodOfFramesInCardWait", within(kCardWait),
            {flood("58.A040", Fault::FloodFrames, 12000)})
            .no_card()
            .fails(),
        row("FloodOfNaksInCardWait", within(kCardWait), {flood("58.A040", Fault::FloodNaks, 12000)})
            .no_card()
            .fails(),
        row("StaleCardReplyBeforeArming", kSale, {replay_card("F1.")}).another_card(),
        row("DoubledSerialReplyAtOpen", kSale, {rule(Side::Device, "51.0", Fault::Double)})
            .passes(),
        row("DoubledInfoReplyAtOpen", kSale, {rule(Side::Device, "5D.0", Fault::Double)}).passes(),
        row("HangUpAfterCardRead", kSale, {rule(Side::Device, "F0.", Fault::HangUp, 1000)}),
        row("HangUpAtPleaseWait", kSale,
            {rule(Side::Host, "58.0040PLEASE WAIT", Fault::HangUp, 1000)}),
        row("NakStorm", within(kCardWait), {rule(Side::Host, "58.A040", Fault::NakStorm)})
            .copies(4)
            .fails()
            .skipped("TCPX: the framed link sends a refused frame again on every NAK, "
                     "uncounted; only the operation's timer ends the storm"),
    };
}

INSTANTIATE_TEST_SUITE_P(Table, TcpxFaults, ::testing::ValuesIn(table()), CaseName());

}  // namespace
}  // namespace faults
