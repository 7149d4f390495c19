// The fault table of the Spectrum Pro reader (with its PIN pad, on a serial
// line): a swiped sale through the shipped service, with the fault link
// between the service and the fake reader.
#include "faults_rig.h"
#include "spectrum_pro_fake.h"

namespace faults {
namespace {

std::string masked(const char *pan) {
    std::string p = pan;
    return p.substr(0, 4) + "********" + p.substr(12);
}

class SpectrumProRig : public Rig {
  public:
    bool start_fake() override {
        reader = spfake::Reader::pty();
        if (!reader)
            return false;
        spfake::Options o;
        o.answer_delay_ms = 30;
        reader->set_options(o);
        return true;
    }
    std::string fake_path() const override { return reader->slave_path(); }
    faultlink::Framing framing() const override { return faultlink::Framing::Nga; }
    std::string devicetype() const override { return "idtech_spectrum_pro"; }
    std::string ini_extra() const override { return "cardwait=6\n"; }
    void card(int which) override {
        const char *pan = which == 2 ? kPan2 : kPan;
        reader->set_card_tracks("%B" + masked(pan) + "^TEST/CARDHOLDER^2512*****************?",
                                ";" + masked(pan) + "=2512***************?");
        if (which)
            reader->present_card(spfake::Card::Stripe);
    }
    void after_sale() override {
        if (reader->state().card_seated)
            reader->pull_card();
    }
    std::string card_marker(int which) const override { return masked(which == 2 ? kPan2 : kPan); }
    std::unique_ptr<spfake::Reader> reader;
};

class SpectrumProFaults : public ::testing::TestWithParam<Case> {};

TEST_P(SpectrumProFaults, SaleEndsInTimeAndTheNextIsApproved) {
    SpectrumProRig rig;
    run_case(rig, GetParam(), 58);
}

const std::string kPoll("\x76\x46\x25", 3);    // card status
const std::string kListen("\x75\x46\x0B", 3);  // the PIN pad's keys
const std::string kClear("\x76\x46\x30", 3);   // card data (clear, then read)

// The driver's timers the rows meet: a request has 2 s for its answer
// after three resends; the card wait is the service's cardwait of 6 s and
// ends after three unanswered status polls; the service's displays after
// the card read (three "PLEASE WAIT" and their PIN pad passthrough steps)
// are some eight requests.
constexpr int kRequest = 2000, kCardWait = 6000;

std::vector<Case> table() {
    Rule stale = rule(Side::Host, kListen, Fault::Replay);
    stale.replay = "%B";  // the card data of the sale before
    return {
        row("Clean", kSale, {}).passes(),
        row("SilentAfterCardRead", within(8 * kRequest),
            {rule(Side::Device, "%B", Fault::Silence)}),
        row("SilentAtCardStatusPoll", within(kCardWait),
            {rule(Side::Host, kPoll, Fault::Silence, 0, 2)})
            .fails(),
        row("SilentAtCardDataClear", within(kCardWait + kRequest),
            {rule(Side::Host, kClear, Fault::Silence)})
            .fails(),
        row("SilentAtPleaseWait", within(8 * kRequest),
            {rule(Side::Host, "PLEASE WAIT", Fault::Silence)}),
        row("SilentAtApproved", kSale, {rule(Side::Host, "APPROVED", Fault::Silence)}),
        row("FloodOfFramesInCardWait", within(kCardWait),
            {flood(kListen, Fault::FloodFrames, 12000)})
            .no_card()
            .fails(),
        row("FloodOfNaksInCardWait", within(kCardWait), {flood(kListen, Fault::FloodNaks, 12000)})
            .no_card()
            .fails(),
        row("StaleCardDataBeforeArming", kSale, {stale}).another_card(),
        row("DoubledFrameAtOpen", kSale,
            {rule(Side::Device, std::string("\x67\x46\x21", 3), Fault::Double)})
            .passes(),
        row("HangUpAfterCardRead", kSale, {rule(Side::Device, "%B", Fault::HangUp, 1000)}),
        row("NakStorm", within(kCardWait), {rule(Side::Host, kListen, Fault::NakStorm)})
            .copies(4)
            .fails(),
    };
}

INSTANTIATE_TEST_SUITE_P(Table, SpectrumProFaults, ::testing::ValuesIn(table()), CaseName());

}  // namespace
}  // namespace faults
