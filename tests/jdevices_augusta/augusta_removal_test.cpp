// The wait for the card to be taken out, on the simulated clock: a card
// that stays in, or a reader that stops answering the status polls, must
// not keep the wait going past the removal's overall limit.
#include "augusta_rig.h"
#include "jdevices/jd_strings.h"
#include "sweep_support/sim_sweep.h"

using namespace augtest;

namespace {

constexpr char kLedOff[] = "7246200000";  // the bezel-off request's start (hex)
constexpr char kStatus[] = "724624";

// The removal's overall limit and what may come after it: the bezel put out
// after its delay, with the answer time of that request and its settle; a
// chip step's clean-up tries the bezel twice more on a silent reader.
constexpr int64_t kRemovalMs = 150000;
constexpr int64_t kBezelOffMs = 500 + 2000 + 300;
// Before the limit starts: the first status poll's answer time (and, in a
// chip step, the cancel that comes before the removal).
constexpr int64_t kBeforeMs = 2000 + 6400 + 4000 + 2300;

// The fake reader and a device object on the simulated clock; the loop
// first, so that the reader joins its clock.
struct SimRig {
    sweep::SimTime clock;
    J_event_t *loop = nullptr;
    std::unique_ptr<fakeaug::FakeAugusta> fake;
    JD_dev_t *dev = nullptr;

    SimRig() {
        JD_init();
        loop = J_event_create();
        fakeaug::Options o;
        fake = fakeaug::FakeAugusta::create(0x3820, o);
        if (fake)
            dev = JD_create(loop, JD_CONN_HID, JD_DEV_TYPE_IDTECH_AUGUSTA, o.serial.c_str(),
                            nullptr, 0);
    }
    ~SimRig() {
        if (dev)
            JD_destroy(dev, nullptr, nullptr);
        J_event_destroy(loop);
        fake.reset();
        J_io_hid_test_clear();
        JD_deinit();
    }
    bool until(const std::function<bool()> &pred, int64_t ms) {
        return sweep::until(loop, pred, ms);
    }
};

enum class Reader { KeepsAnswering, FallsSilent };
struct Case {
    const char *what;
    bool chip_step;  // the removal is a cancelled chip start's clean-up
    Reader reader;
    JD_result_t result;
};

}  // namespace

// The card is never taken out: the wait ends at the removal's limit with
// TIMEOUT (a cancelled chip step keeps its CANCEL), and the bezel is put
// out. A reader that stops answering once the bezel blinks ends the same
// way; the bezel-off request still goes out.
TEST(AugustaRemoveCard, ACardLeftInOrASilentReaderEndsAtTheRemovalLimit) {
    const Case cases[] = {
        {"card left in", false, Reader::KeepsAnswering, JD_RESULT_TIMEOUT},
        {"reader silent from the blink on", false, Reader::FallsSilent, JD_RESULT_TIMEOUT},
        {"chip start cancelled, card left in", true, Reader::KeepsAnswering, JD_RESULT_CANCEL},
        {"chip start cancelled, reader silent from the blink on", true, Reader::FallsSilent,
         JD_RESULT_CANCEL},
    };
    JD_init();  // the library's own loop stays on the real clock
    for (const Case &c : cases)
        [&] {
            SCOPED_TRACE(c.what);
            SimRig rig;
            ASSERT_TRUE(rig.clock.ok());
            ASSERT_NE(rig.dev, nullptr);
            Done opened;
            char err[128] = "";
            ASSERT_EQ(JD_open(rig.dev, Done::cb, &opened, err, sizeof err), 1) << err;
            ASSERT_TRUE(rig.until([&] { return opened.calls > 0; }, 30000));
            ASSERT_EQ(opened.result, JD_RESULT_SUCCESS) << opened.kv("error");

            Done d;
            if (c.chip_step) {
                fakeaug::Script s;
                s.card = fakeaug::Script::Card::None;
                rig.fake->set_script(s);
                rig.fake->insert_card();
                ASSERT_EQ(
                    JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 100, JD_IDTECH_IF_CONTACT,
                                         -1, Done::cb, Done::status, &d),
                    JD_RESULT_SUCCESS);
                ASSERT_TRUE(rig.until([&] { return rig.fake->count("724605") > 0; }, 10000));
                JD_cancel(rig.dev);
            } else {
                rig.fake->insert_card();
                ASSERT_EQ(JD_dev_remove_card(rig.dev, Done::cb, &d), JD_RESULT_SUCCESS);
            }
            ASSERT_TRUE(
                rig.until([&] { return rig.fake->led() == "blink" || d.calls > 0; }, 30000));
            ASSERT_EQ(d.calls, 0) << "ended before the bezel blinked: "
                                  << JD_result_to_str(d.result) << " " << d.kv("error");
            const int64_t blinked = sweep::now_ms();
            if (c.reader == Reader::FallsSilent) {
                ngapeer::Peer::Options quiet = rig.fake->peer().options();
                quiet.silent = true;
                rig.fake->peer().set_options(quiet);
            }
            const size_t polls_before = rig.fake->peer().request_count();
            const bool ended = rig.until([&] { return d.calls > 0; },
                                         kBeforeMs + kRemovalMs + 3 * kBezelOffMs + 10000);
            const int64_t took = sweep::now_ms() - blinked;
            ASSERT_TRUE(ended) << "still waiting for the card " << took << " ms after the blink";
            EXPECT_LE(took, kRemovalMs + (c.chip_step ? 3 : 1) * kBezelOffMs)
                << "ended after the removal's limit";
            EXPECT_EQ(d.result, c.result) << d.kv("error");
            rig.until([] { return false; }, 300);
            EXPECT_EQ(d.calls, 1);

            // It kept asking for the card on the way, and put the bezel out.
            std::vector<std::string> asked = rig.fake->peer().requests();
            size_t polls = 0;
            bool led_off = false;
            for (size_t i = polls_before; i < asked.size(); ++i) {
                const std::string hex = ngapeer::hex(asked[i]);
                polls += hex == kStatus;
                led_off = led_off || hex.rfind(kLedOff, 0) == 0;
            }
            EXPECT_GT(polls, 10u);
            EXPECT_TRUE(led_off) << "no bezel-off request after the removal";
            if (c.reader == Reader::KeepsAnswering) {
                EXPECT_EQ(rig.fake->led(), "off");
            }
            EXPECT_FALSE(JD_augusta_in_emv(rig.dev));
        }();
    JD_deinit();
}
