// The fault table of the XPI terminal: a swiped sale through the shipped
// service, with the fault link between the service and the fake terminal.
#include "fake_xpi.h"
#include "faults_rig.h"

namespace faults {
namespace {

class XpiRig : public Rig {
  public:
    bool start_fake() override {
        term = fakexpi::Terminal::pty();
        return term != nullptr;
    }
    std::string fake_path() const override { return term->device_path(); }
    faultlink::Framing framing() const override { return faultlink::Framing::Stx; }
    std::string devicetype() const override { return "verifone_vx"; }
    std::string ini_extra() const override { return "cardwait=6\n"; }
    void card(int which) override {
        term->with_state([&](fakexpi::State &st) {
            st.answers["S20"].clear();
            const std::string pan = which == 2 ? kPan2 : kPan;
            st.track1 = "%B" + pan + "^TEST/CARD^29121011000?";
            st.track2 = ";" + pan + "=29121011000?";
            // No card: the swipe prompt stays up, also for every copy of
            // the request a NAK makes the service send again.
            fakexpi::Answer a;
            a.hold = true;
            for (int i = 0; !which && i < 100; ++i) st.answers["S20"].push_back(a);
        });
    }
    std::unique_ptr<fakexpi::Terminal> term;
};

class XpiFaults : public ::testing::TestWithParam<Case> {};

TEST_P(XpiFaults, SaleEndsInTimeAndTheNextIsApproved) {
    XpiRig rig;
    run_case(rig, GetParam(), 58);
}

// The driver's timers the rows meet: a display (S14) and the swipe (S20)
// have 150 s for their answer, whatever the service's cardwait; the link
// answers silence with a NAK after 1 s, three times, and then waits out the
// step's own timer. A silent terminal so holds the step it went silent in
// for 150 s: those rows take that long.
constexpr int kStep = 150000;

std::vector<Case> table() {
    Rule stale = rule(Side::Device, "E01", Fault::Replay);
    stale.replay = "00;";  // the swipe answer of the sale before
    return {
        row("Clean", kSale, {}).passes(),
        row("SilentAfterCardRead", within(kStep), {rule(Side::Device, "00;", Fault::Silence)}),
        row("SilentAtSecondPleaseWait", within(kStep),
            {rule(Side::Host, "S14PLEASE WAIT", Fault::Silence, 0, 2)}),
        // The POS has its answer; the display's ACK is lost, the link's
        // three NAKs go unanswered, and the display holds the terminal for
        // its own timer before the next sale can have it.
        row("SilentAtApproved", kSale, {rule(Side::Host, "S14APPROVED", Fault::Silence)})
            .busy(within(kStep)),
        row("SilentAtReset", kSale, {rule(Side::Host, "S00211", Fault::Silence)}),
        row("FloodOfFramesInCardWait", within(kStep), {flood("S20", Fault::FloodFrames, 12000)})
            .no_card()
            .fails(),
        row("FloodOfNaksInCardWait", within(kStep), {flood("S20", Fault::FloodNaks, 12000)})
            .no_card()
            .fails(),
        row("StaleCardReplyBeforeArming", kSale, {stale}).another_card(),
        row("DoubledInfoReplyAtOpen", kSale, {rule(Side::Device, "mx915", Fault::Double)}).passes(),
        row("DoubledEncryptionReplyAtOpen", kSale, {rule(Side::Device, "E01", Fault::Double)})
            .passes(),
        row("HangUpAfterCardRead", kSale, {rule(Side::Device, "00;", Fault::HangUp, 1000)}),
        row("NakStorm", within(kStep), {rule(Side::Host, "S20", Fault::NakStorm)})
            .copies(4)
            .fails(),
    };
}

INSTANTIATE_TEST_SUITE_P(Table, XpiFaults, ::testing::ValuesIn(table()), CaseName());

}  // namespace
}  // namespace faults
