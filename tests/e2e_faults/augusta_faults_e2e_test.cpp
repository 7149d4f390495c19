// The fault table of the Augusta reader (USB HID): a swiped sale through the
// service's Augusta test build, with the fault link between the service's
// HID stand-in and the fake reader, both inside the service's process.
#include <sys/stat.h>

#include <sstream>

#include "faults_rig.h"

namespace faults {
namespace {

class AugustaRig : public Rig {
  public:
    bool start_fake() override {
        dir = h.root + "/augusta";
        mkdir(dir.c_str(), 0700);
        card(0);
        return true;
    }
    bool start_link(uint64_t seed) override {
        setenv("QV_TEST_FAULTS_AUGUSTA", dir.c_str(), 1);
        setenv("QV_TEST_FAULTS_SEED", std::to_string(seed).c_str(), 1);
        return true;
    }
    std::string fake_path() const override { return ""; }
    faultlink::Framing framing() const override { return faultlink::Framing::Nga; }
    std::string devicetype() const override { return "idtech_augusta"; }
    std::string device() const override { return "usb:AUG0000001"; }
    std::string ini_extra() const override { return "cardwait=6\n"; }
    void card(int which) override {
        e2e::write_file(dir + "/card", which ? "swipe" + std::to_string(which) : "none", 0600);
    }
    std::string card_marker(int which) const override {
        return which == 2 ? "FFFF9876543210E00002" : "FFFF9876543210E00001";
    }

    void arm(const std::vector<Rule> &rules) override {
        std::string text;
        for (const Rule &r : rules) text += faultlink::rule_to_text(r) + "\n";
        e2e::write_file(dir + "/rules.new", text, 0600);
        rename((dir + "/rules.new").c_str(), (dir + "/rules.go").c_str());
        until([&] { return access((dir + "/rules.go").c_str(), F_OK) != 0; }, 5000);
    }
    void heal() override {
        e2e::write_file(dir + "/heal", "", 0600);
        until([&] { return access((dir + "/heal").c_str(), F_OK) != 0; }, 5000);
    }
    int64_t state(const std::string &key) const {
        std::istringstream in(e2e::read_file(dir + "/state"));
        std::string k;
        int64_t v = 0;
        while (in >> k >> v)
            if (k == key)
                return v;
        return -1;
    }
    size_t fired() const override { return (size_t)std::max<int64_t>(0, state("fired")); }
    size_t longest_host_run() const override {
        return (size_t)std::max<int64_t>(0, state("longest"));
    }
    std::vector<std::string> transcript() const override {
        std::vector<std::string> out;
        std::istringstream in(e2e::read_file(dir + "/transcript"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    bool quiet(int ms) const override {
        return until([&] { return state("idle") >= ms; }, 20000);
    }
    std::string dir;
};

class AugustaFaults : public ::testing::TestWithParam<Case> {};

TEST_P(AugustaFaults, SaleEndsInTimeAndTheNextIsApproved) {
    AugustaRig rig;
    run_case(rig, GetParam(), 58);
}

const std::string kArm("\x73\x46\x50\x01\x30", 5);   // arm for swipe
const std::string kPoll("\x73\x46\x51\x01\x30", 5);  // read stripe data
const std::string kCard(";***");                     // the stripe record's masked track
// The reader's own display message, a clear screen: a frame a reader sends
// unasked at any time.
const std::string kDisplay("\x49\x72\x01\x01\x00\x10", 6);

// The driver's timers the rows meet: a request has 2 s for its answer
// after three resends 500 ms apart; the card wait is the service's
// cardwait of 6 s, polled every 500 ms, three unanswered polls end it.
constexpr int kRequest = 2000, kCardWait = 6000;

std::vector<Case> table() {
    Rule stale = rule(Side::Host, kArm, Fault::Replay);
    stale.replay = "";  // the reader's last six answers, in front of the arm
    stale.count = 6;
    stale.before = true;
    return {
        row("Clean", kSale, {}).passes(),
        row("SilentAfterCardRead", kSale, {rule(Side::Device, kCard, Fault::Silence)}),
        row("SilentAtArm", within(kRequest), {rule(Side::Host, kArm, Fault::Silence)}).fails(),
        row("SilentAtPoll", within(kCardWait), {rule(Side::Host, kPoll, Fault::Silence)}).fails(),
        row("FloodOfFramesInCardWait", within(kCardWait),
            {flood(kPoll, Fault::FloodFrames, 12000, kDisplay)})
            .no_card()
            .fails(),
        row("FloodOfNaksInCardWait", within(kCardWait), {flood(kPoll, Fault::FloodNaks, 12000)})
            .no_card()
            .fails(),
        row("StaleReportsBeforeArming", within(kCardWait), {stale}).another_card().passes(),
        // The copy must not be taken for the answer to the next request.
        row("DoubledFrameAtOpen", kSale, {rule(Side::Device, "ID TECH Augusta", Fault::Double)})
            .passes(),
        row("HangUpAfterCardRead", kSale, {rule(Side::Device, kCard, Fault::HangUp, 1000)}),
        row("NakStorm", within(kCardWait), {rule(Side::Host, kPoll, Fault::NakStorm)})
            .copies(4)
            .fails(),
    };
}

INSTANTIATE_TEST_SUITE_P(Table, AugustaFaults, ::testing::ValuesIn(table()), CaseName());

}  // namespace
}  // namespace faults
