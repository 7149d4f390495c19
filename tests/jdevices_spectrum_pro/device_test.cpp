// Open, device information, capabilities, a swapped reader, display
// string, reboot and the coalesced answers, through the library's calls
// against the fake Spectrum Pro reader, over serial and over USB HID.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "jdevices/jd_device.h"
#include "jdevices/jd_ops.h"
#include "jstdlib/event.h"
#include "jstdlib/kvs.h"
#include "sp_rig.h"
#include "spectrum_pro/spectrum_pro_internal.h"
#include "spectrum_pro_fake.h"

using namespace sptest;

namespace {

// The full request sequence of an open with a paired PIN pad, in order. Tests compare it as a
// whole, so one resent, missing or reordered request fails them. Changing the driver's open
// sequence means changing this list and the insert position in OpenDumpsTheLogsOfAFullPinPad.
const std::vector<std::string> kOpenPaired = {"724620",   "764621", "72460802", "764623",
                                              "72460201", "764625", "724620",   "754609",
                                              "784601",   "784620", "784602",   "724620"};

TEST(SpectrumProDevice, OpensOverSerialAndHidWithItsIdentity) {
    // Both lines must give the same request sequence and the same results; the transport may not
    // show through to the caller.
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        spfake::Config c;
        c.serial = "SP424242";
        c.loadid = "C0FFEE";
        Rig r(l, c);
        ASSERT_NE(r.dev, nullptr);
        Outcome o = r.open();
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(r.commands(), kOpenPaired) << "every request answered once, none resent";
        Outcome info = r.info();
        EXPECT_EQ(info.result, JD_RESULT_SUCCESS);
        EXPECT_EQ(info.get("device_model"), "Spectrum Pro");
        EXPECT_EQ(info.get("serialnum"), "SP424242");
        EXPECT_EQ(info.get("pinpad_status"), "connected and paired");
        EXPECT_EQ(info.get("loadid"), "C0FFEE");
        // The load identifier has a call of its own besides the device information, and both must
        // report the value the reader was configured with.
        Outcome id =
            r.run([&](JD_done_cb cb, void *d) { return JD_dev_get_loadidentifier(r.dev, cb, d); });
        EXPECT_EQ(id.get("loadid"), "C0FFEE");
        // Opening switches passthrough on to talk to the PIN pad, so it has to be off again here,
        // while the session stays up until the close.
        EXPECT_FALSE(r.reader->state().passthrough);
        EXPECT_TRUE(r.reader->state().session);
        EXPECT_EQ(r.close().result, JD_RESULT_SUCCESS);
        EXPECT_FALSE(r.reader->state().session) << "close ends the session";
    }
}

TEST(SpectrumProDevice, CapabilitiesAndApprovalListsFollowThePinPad) {
    struct Row {
        spfake::Pinpad pinpad;
        uint64_t caps;
        const char *status;
        bool two_loas;
    };
    // The capability word follows the PIN pad's state: pairing adds 0x40 to the word of a
    // connected one, and the absent case lacks all the bits that the PIN pad brings.
    const Row rows[] = {
        {spfake::Pinpad::Absent, 0x28000, "not connected", false},
        {spfake::Pinpad::Connected, 0x2F600, "connected, but not paired", true},
        {spfake::Pinpad::Paired, 0x2F640, "connected and paired", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status);
        spfake::Config c;
        c.pinpad = row.pinpad;
        Rig r(Line::Serial, c);
        ASSERT_NE(r.dev, nullptr);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        EXPECT_EQ(JD_dev_capabilities(r.dev), row.caps);
        EXPECT_EQ(r.info().get("pinpad_status"), row.status);
        Outcome loa = r.run([&](JD_done_cb cb, void *d) { return JD_dev_loas(r.dev, cb, d); });
        // The entry must be in the list exactly when a PIN pad is attached, paired or not, so the
        // search result is compared with the flag instead of merely being expected.
        EXPECT_EQ(loa.get("loa").find("3C,25,") != std::string::npos, row.two_loas);
        if (row.pinpad == spfake::Pinpad::Absent) {
            // Six requests are half of what an open with a paired PIN pad sends.
            EXPECT_EQ(r.commands().size(), 6u) << "no PIN pad step without a PIN pad";
        }
    }
}

TEST(SpectrumProDevice, ReopenAgainstAnotherReaderIsASwap) {
    Rig r(Line::Serial);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    ASSERT_EQ(r.close().result, JD_RESULT_SUCCESS);
    // The serial number changes while the device is closed. The same device object is then opened
    // again, because it is the one that remembers SP000001 from the first open.
    r.reader->set_serial("SP999999");
    Outcome o = r.open();
    // A swap is a result of its own, not a success, and it reports both serial numbers so that the
    // caller can tell which reader went and which came.
    EXPECT_EQ(o.result, JD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.get("serialnum_previous"), "SP000001");
    EXPECT_EQ(o.get("serialnum"), "SP999999");
}

TEST(SpectrumProDevice, DisplayStringShowsFourLinesAndEmptyClears) {
    Rig r(Line::Hid);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    // Five lines of text: the fifth is dropped.
    Outcome o = r.display("LINE ONE IS HERE     LINE TWO LINE THREE LINE FOUR LINE FIVE");
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    spfake::Reader::State s = r.reader->state();
    // The run of blanks after HERE disappears at the line break. "LINE TWO LINE THREE" is 19
    // characters, and one more word would not fit. The text fills three rows, so the fourth is
    // sent as a single blank.
    EXPECT_EQ(s.screen, (std::array<std::string, 4>{"LINE ONE IS HERE", "LINE TWO LINE THREE",
                                                    "LINE FOUR LINE FIVE", " "}))
        << "a line wraps at a blank; an unused line goes as a blank";
    EXPECT_FALSE(s.passthrough);

    // No two neighbouring words fit on one row: AAAA, a blank and the Bs already make 22
    // characters. The five words therefore need five rows, the Ds land on the fourth and last one,
    // and the Es are lost without an error.
    Outcome five = r.display(
        "AAAA BBBBBBBBBBBBBBBBB CCCCCCCCCCCCCCCCCCC DDDDDDDDDDDDDDDDDDD "
        "EEEEEEEEEEEEEEEEEEEE");
    ASSERT_EQ(five.result, JD_RESULT_SUCCESS);
    s = r.reader->state();
    EXPECT_EQ(s.screen[3], "DDDDDDDDDDDDDDDDDDD");
    EXPECT_FALSE(s.passthrough);

    // The count taken here lets commands(before) return only what the next call sends.
    size_t before = r.commands().size();
    ASSERT_EQ(r.display("").result, JD_RESULT_SUCCESS);
    // Switching passthrough on and switching it off both show as 724620, so the pair encloses a
    // single clear request. Which way the last one went is seen from the reader's state below.
    EXPECT_EQ(r.commands(before), (std::vector<std::string>{"724620", "8A4601", "724620"}));
    // A cleared screen has empty rows, unlike the single blank that display leaves on an unused
    // row.
    EXPECT_EQ(r.reader->state().screen, (std::array<std::string, 4>{}));
    EXPECT_FALSE(r.reader->state().passthrough);
}

TEST(SpectrumProDevice, DisplayStringWithoutPinPadFailsWithPassthroughOff) {
    spfake::Config c;
    c.pinpad = spfake::Pinpad::Absent;
    Rig r(Line::Serial, c);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    Outcome o = r.display("HELLO");
    // Any failure will do; the point is that passthrough does not stay on after it.
    EXPECT_NE(o.result, JD_RESULT_SUCCESS);
    EXPECT_FALSE(r.reader->state().passthrough);
}

// Confirmation: the key pressed on the PIN pad is the answer; the screen is
// cleared, listening stopped and passthrough off after every end.
TEST(SpectrumProDevice, ConfirmAnswersAsTheKeyPressed) {
    struct Row {
        const char *key;
        JD_result_t result;
        const char *confirmed;
    };
    // The key literals are split after \x06 because F, E, C and B are hex digits: written in one
    // piece, "\x06F1" would be read as one long escape instead of a control byte followed by the
    // key name.
    const Row rows[] = {
        {"\x06"
         "F1",
         JD_RESULT_SUCCESS, "yes"},
        {"\x06"
         "E",
         JD_RESULT_SUCCESS, "yes"},
        {"\x06"
         "F3",
         JD_RESULT_SUCCESS, "no"},
        {"\x06"
         "C",
         JD_RESULT_CANCEL, ""},
        {"\x06"
         "B",
         JD_RESULT_CANCEL, ""},
    };
    // One device serves all five rows, so each confirmation also has to start properly from
    // whatever the one before it left behind, including a cancel.
    Rig r(Line::Serial);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    for (const Row &row : rows) {
        // Skips the control byte so that the trace shows only the key name.
        SCOPED_TRACE(row.key + 1);
        // The key is handed to the fake before the confirmation starts, so no second thread is
        // needed to press it at the right moment.
        r.reader->press_key(row.key);
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            return JD_dev_confirm(r.dev, "TOTAL $12.34 IS THAT OK WITH YOU MY FRIEND? REALLY?", cb,
                                  d);
        });
        EXPECT_EQ(o.result, row.result) << o.get("error");
        // The cancel rows expect no "confirmed" value, which the rig's get() reports as an empty
        // string.
        EXPECT_EQ(o.get("confirmed"), row.confirmed);
        spfake::Reader::State s = r.reader->state();
        // shown keeps the prompt as it was displayed, while screen is what stands there now.
        // "TOTAL $12.34 IS THAT" would be exactly 20 characters and still breaks before THAT, so a
        // wrapped row holds at most 19. The prompt gets three rows, and the fourth is taken by the
        // key legend.
        EXPECT_EQ(s.shown, (std::array<std::string, 4>{"TOTAL $12.34 IS", "THAT OK WITH YOU MY",
                                                       "FRIEND? REALLY?", "F1-YES         NO-F3"}));
        EXPECT_EQ(s.screen, (std::array<std::string, 4>{})) << "cleared after the answer";
        EXPECT_FALSE(s.passthrough);
        EXPECT_FALSE(s.listening);
    }
    // One beep for each of the five confirmations, whether it was answered or canceled.
    EXPECT_EQ(r.reader->state().beeps, 5);
}

// The PIN pad's own listening timeout is no answer: the confirmation pauses,
// listens again and takes the key pressed then.
TEST(SpectrumProDevice, ConfirmListensAgainAfterThePinPadTimedOut) {
    Rig r(Line::Hid);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    // The timeout report ends in a zero byte, so the length is passed explicitly. It is queued
    // ahead of the key, so the first listening ends in the timeout and only the second meets F3.
    r.reader->press_key(std::string("\x15\x81\x00", 3));
    r.reader->press_key(
        "\x06"
        "F3");
    size_t before = r.commands().size();
    Outcome o = r.run([&](JD_done_cb cb, void *d) { return JD_dev_confirm(r.dev, "OK?", cb, d); });
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(o.get("confirmed"), "no");
    std::vector<std::string> sent = r.commands(before);
    // 75460B is the request to listen. Twice means exactly one repeat: once for the start and once
    // after the timeout.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "75460B"), 2) << "listened twice";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "754609"), 0)
        << "the PIN pad stopped listening by itself after the key: nothing to stop";
    EXPECT_FALSE(r.reader->state().passthrough);
}

TEST(SpectrumProDevice, ConfirmIsRefusedWithoutPinPadOrPrompt) {
    spfake::Config c;
    c.pinpad = spfake::Pinpad::Absent;
    Rig r(Line::Serial, c);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    Outcome o;
    // A refusal is the direct return value of the call, so these calls do not go through run(),
    // which waits for a callback.
    EXPECT_EQ(JD_dev_confirm(r.dev, "OK?", outcome_cb, &o), JD_RESULT_FUNCNOTSUPPORTED);
    // This reader has no PIN pad either, yet the empty prompt gives a different code: the prompt
    // is judged before the PIN pad.
    EXPECT_EQ(JD_dev_confirm(r.dev, "", outcome_cb, &o), JD_RESULT_INVALIDUSE);
}

TEST(SpectrumProDevice, RebootGoesAwayAndComesBackUsable) {
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        Rig r(l);
        ASSERT_NE(r.dev, nullptr);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        size_t before = r.commands().size();
        // The rig waits up to 30 seconds, because the operation ends only after the reader has
        // gone away and come back.
        Outcome o =
            r.run([&](JD_done_cb cb, void *d) { return JD_dev_reboot(r.dev, cb, d); }, 30000);
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        std::vector<std::string> got = r.commands(before);
        // The order matters: passthrough on, four rows of message, the PIN pad's reboot,
        // passthrough off, and only then the reader's own reboot. Rebooting the reader first would
        // cut the way to the PIN pad.
        const std::vector<std::string> want = {"724620", "8A4626", "8A4626", "8A4626",
                                               "8A4626", "784649", "724620", "76462E"};
        // Only the head and the tail of the sequence are fixed. What is sent between them, while
        // the reader is away, is left open, so the length has just a lower bound.
        ASSERT_GE(got.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(want.size())), want);
        // After the reader came back: passthrough off, then the reader status.
        EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
                  (std::vector<std::string>{"724620", "764625"}));
        spfake::Reader::State s = r.reader->state();
        EXPECT_EQ(s.reboots, 1);
        EXPECT_EQ(s.pinpad_reboots, 1);
        EXPECT_EQ(s.screen[0], "") << "the PIN pad restarted after showing the message";
        // The fake notes line events among the requests, marked with a "#": over HID the device is
        // plugged in again, while over serial it merely starts answering again.
        std::vector<std::string> t = r.reader->transcript();
        EXPECT_NE(std::find(t.begin(), t.end(), l == Line::Hid ? "# replugged" : "# back"),
                  t.end());
        // A display needs passthrough and the PIN pad, so its success shows that the whole path
        // works again, not just that the line is open.
        EXPECT_EQ(r.display("AFTER REBOOT").result, JD_RESULT_SUCCESS);
        EXPECT_EQ(r.reader->state().screen[0], "AFTER REBOOT");
    }
}

// Every reboot takes the reader away, not only the first of a device's life.
TEST(SpectrumProDevice, EachRebootGoesAwayAgain) {
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        Rig r(l);
        ASSERT_NE(r.dev, nullptr);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        const char *gone = l == Line::Hid ? "# unplugged" : "# silent";
        const char *back = l == Line::Hid ? "# replugged" : "# back";
        for (int n = 1; n <= 2; ++n) {
            SCOPED_TRACE(n);
            Outcome o =
                r.run([&](JD_done_cb cb, void *d) { return JD_dev_reboot(r.dev, cb, d); }, 30000);
            ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
            // The return is awaited before the counts are taken, so the next round cannot start
            // while the reader is still away.
            ASSERT_TRUE(r.until([&] {
                std::vector<std::string> t = r.reader->transcript();
                return std::count(t.begin(), t.end(), back) >= n;
            }));
            std::vector<std::string> t = r.reader->transcript();
            // An exact count: after the second round there must be two departures. One would mean
            // that the second reboot was reported as done without the reader ever leaving.
            EXPECT_EQ(std::count(t.begin(), t.end(), gone), n);
            EXPECT_EQ(r.reader->state().reboots, n);
        }
        EXPECT_EQ(r.display("AFTER REBOOTS").result, JD_RESULT_SUCCESS);
    }
}

// A cancel while the reboot message shows: nothing is rebooted and
// passthrough is switched off again.
TEST(SpectrumProDevice, RebootCancelledDuringItsMessageLeavesPassthroughOff) {
    Rig r(Line::Serial);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    Outcome o;
    // The call returns 1 when the operation has started. It is called directly instead of through
    // run(), because the test has to act while it is still going on.
    ASSERT_EQ(JD_dev_reboot(r.dev, outcome_cb, &o), 1);
    // Every line acknowledged: the reboot waits with the message up.
    ASSERT_TRUE(r.until([&] {
        // The state is recognised by its description text, so rewording it in the driver makes
        // this wait run out. With sm null there is no text to compare, hence the guard.
        const char *at = r.dev->sm ? J_state_machine_active_state_descr(r.dev->sm) : nullptr;
        return at && std::string(at) == "Requesting pinpad reboot";
    }));
    EXPECT_EQ(r.reader->state().screen[0], "REBOOTING");
    // The cancel must arrive in this state: the message is up, but the request that reboots the
    // PIN pad has not gone out. That is why both reboot counters stay at 0 below.
    EXPECT_EQ(JD_cancel(r.dev), 1);
    ASSERT_TRUE(r.until([&] { return o.count > 0; }));
    EXPECT_EQ(o.result, JD_RESULT_CANCEL);
    // The callback may come before the clean-up request has been answered, so the state is polled
    // for up to 5 seconds instead of being read once.
    EXPECT_TRUE(r.until([&] { return !r.reader->state().passthrough; }, 5000));
    spfake::Reader::State s = r.reader->state();
    EXPECT_EQ(s.pinpad_reboots, 0);
    EXPECT_EQ(s.reboots, 0);
    Outcome after = r.display("STILL HERE");
    EXPECT_EQ(after.result, JD_RESULT_SUCCESS) << after.get("error");
    EXPECT_EQ(r.reader->state().screen[0], "STILL HERE");
    // Checked after another operation has run, to show that the canceled reboot does not report a
    // second time.
    EXPECT_EQ(o.count, 1);
}

TEST(SpectrumProDevice, RebootWithoutPinPadOnlyRebootsTheReader) {
    spfake::Config c;
    c.pinpad = spfake::Pinpad::Absent;
    Rig r(Line::Serial, c);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    size_t before = r.commands().size();
    Outcome o = r.run([&](JD_done_cb cb, void *d) { return JD_dev_reboot(r.dev, cb, d); }, 30000);
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    // The very first request is the reader's reboot: without a PIN pad there is no passthrough and
    // no message to show.
    EXPECT_EQ(r.commands(before).front(), "76462E");
}

// A display message and the final answer in one write: each flow still
// ends on that answer, without waiting for a resend.
TEST(SpectrumProDevice, CoalescedDisplayMessageAndAnswer) {
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        Rig r(l);
        ASSERT_NE(r.dev, nullptr);
        // The options take effect before the open, so each of its requests meets a display message
        // and its answer arriving together. A driver that dropped the rest of a read after the
        // first message would lose the answer and have to resend.
        spfake::Options o;
        o.answer_delay_ms = 30;
        o.coalesce = true;
        o.display_before = true;
        r.reader->set_options(o);
        Outcome open = r.open();
        ASSERT_EQ(open.result, JD_RESULT_SUCCESS) << open.get("error");
        EXPECT_EQ(r.commands(), kOpenPaired) << "nothing was resent";
        EXPECT_EQ(r.info().get("serialnum"), "SP000001");
        size_t before = r.commands().size();
        ASSERT_EQ(r.display("COALESCED").result, JD_RESULT_SUCCESS);
        // Even a short text sends all four rows, so the sequence has the same length for any text
        // that is not empty.
        EXPECT_EQ(r.commands(before), (std::vector<std::string>{"724620", "8A4626", "8A4626",
                                                                "8A4626", "8A4626", "724620"}));
    }
}

TEST(SpectrumProDevice, OpenDumpsTheLogsOfAFullPinPad) {
    Rig r(Line::Serial);
    ASSERT_NE(r.dev, nullptr);
    // Must be set before the open, since it is the stop-listening request during the open that the
    // PIN pad refuses.
    r.reader->set_logs_full(true);
    Outcome o = r.open();
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    std::vector<std::string> got = r.commands();
    // The refused stop is element 7, so inserting at position 8 puts the dump and the repeated
    // stop straight after it: 724620, 754609, 785201, 754609, 784601. The rest of the open then
    // goes on as usual.
    std::vector<std::string> want = kOpenPaired;
    // stop listening NAKed "logs full", the dump, the second stop.
    want.insert(want.begin() + 8, {"785201", "754609"});
    EXPECT_EQ(got, want);
    // The dump has to have emptied the logs as well, or the next open would be refused in the same
    // way.
    EXPECT_FALSE(r.reader->state().logs_full);
}

// A silent reader: the operation ends as a timeout after the resends, and
// the next operation still works once the reader answers again.
TEST(SpectrumProDevice, SilenceTimesOutAndTheNextOperationWorks) {
    Rig r(Line::Serial);
    ASSERT_NE(r.dev, nullptr);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    spfake::Options o;
    o.answer_delay_ms = 30;
    // The number of display-row requests left unanswered. It must cover the first one and its
    // resends, so that the operation times out, yet be used up when HELLO is shown, because the
    // options are not reset in between.
    o.silence["8A4626"] = 4;
    r.reader->set_options(o);
    Outcome shown = r.display("NOBODY HOME");
    EXPECT_EQ(shown.result, JD_RESULT_TIMEOUT);
    EXPECT_TRUE(r.until([&] { return !r.reader->state().passthrough; }, 5000))
        << "passthrough switched off after the timeout";
    // Succeeds only if the timed-out operation has left nothing behind that blocks the device or
    // mixes up its answers.
    Outcome again = r.display("HELLO");
    EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.get("error");
    EXPECT_EQ(r.reader->state().screen[0], "HELLO");
}

// The transaction line: type name and amount, wrapped for the PIN pad.
TEST(SpectrumProScreen, TransactionTypeAndAmountLines) {
    struct Row {
        uint64_t type, amount;
        size_t count;
        std::vector<std::string> lines;
    };
    // Amounts are in cents, so 5 gives $0.05. An amount of 0 is left out, but the blank after the
    // type name stays. "REFUND $1234567890.12" would be 21 characters and is split into two rows.
    // With neither type nor amount there are no lines at all.
    const Row rows[] = {
        {JD_TRANTYPE_PURCHASE, 1234, 1, {"PURCHASE $12.34"}},
        {JD_TRANTYPE_PURCHASE, 0, 1, {"PURCHASE "}},
        {0, 5, 1, {"$0.05"}},
        {0, 0, 0, {}},
        {JD_TRANTYPE_REFUND, 123456789012, 2, {"REFUND", "$1234567890.12"}},
        // Too wide for the money writer: the name alone.
        {JD_TRANTYPE_PURCHASE, 100000000000000, 1, {"PURCHASE "}},
    };
    JD_init();
    J_event_t *loop = J_event_create();
    // The device is created but not opened, so no fake reader is needed; the lines are built in
    // its parameters.
    JD_dev_t *dev =
        JD_create(loop, JD_CONN_SERIAL, JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "/dev/null", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    // A device that was never opened may have no parameters yet, and the calls below write into
    // them.
    if (!dev->params)
        dev->params = new JD_params_t;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.amount);
        JD_spectrum_pro_clear_state(dev, true);
        // An old text in the fourth row, which no case fills. It must be gone afterwards, or it
        // would show up in the lines collected below.
        dev->params->insert_str(JD_SP_KEY_LINE1 + 3, "stale");
        dev->params->insert_uint(JD_SP_KEY_TRANTYPE, r.type);
        dev->params->insert_uint(JD_SP_KEY_AMOUNT, r.amount);
        EXPECT_EQ(JD_spectrum_pro_display_trantype_amount(dev), r.count);
        std::vector<std::string> got;
        // Unset rows are skipped, so the result is the list of rows in use, to be compared with
        // the expected lines.
        for (uint64_t k = JD_SP_KEY_LINE1; k < JD_SP_KEY_LINE1 + 4; ++k)
            if (const char *v = dev->params->get_str(k))
                got.push_back(v);
        EXPECT_EQ(got, r.lines);
    }
    // The device was created on this loop, so it is destroyed before the loop.
    JD_destroy(dev, nullptr, nullptr);
    J_event_destroy(loop);
    JD_deinit();
}

// Secure-entry prompts: seven named rows, one blob per language, nothing
// past either end.
TEST(SpectrumProScreen, PromptTableBounds) {
    EXPECT_STREQ(JD_spectrum_pro_prompt_to_string(0), "INVOICE NUMBER");
    EXPECT_STREQ(JD_spectrum_pro_prompt_to_string(6), "ZIP CODE");
    // Rows 0 to 6 exist; the first index past them gives null, which lets callers detect the end.
    EXPECT_EQ(JD_spectrum_pro_prompt_to_string(7), nullptr);
    for (int lang : {JD_LANG_ENGLISH, JD_LANG_SPANISH, JD_LANG_FRENCH}) {
        // Asserted first, because strlen on a null pointer would crash the test.
        ASSERT_NE(JD_spectrum_pro_prompt_to_enchex(6, lang), nullptr);
        EXPECT_EQ(strlen(JD_spectrum_pro_prompt_to_enchex(6, lang)), 512u);
    }
    EXPECT_EQ(JD_spectrum_pro_prompt_to_enchex(7, JD_LANG_ENGLISH), nullptr);
    // Row 0 is valid, so here the null comes from the language index alone.
    EXPECT_EQ(JD_spectrum_pro_prompt_to_enchex(0, 3), nullptr);
}

}  // namespace

// An operation cut short while the reader still works on a request: its
// late answer must not be taken for the next request's, which would shift
// every answer after it by one.
TEST(SpectrumProDevice, LateAnswerOfACancelledOperationIsNotTakenByTheNextOne) {
    enum class Op { Open, Display };
    struct Case {
        Line line;
        Op op;
        const char *command;  // the request whose answer comes late
        int late_ms;          // within the reader's time for the answer
    };
    // The cases cover both lines and requests at different depths of an open and a display. Each
    // delay is far above the usual 30 ms, so there is time to cancel while the answer is still
    // outstanding.
    const Case cases[] = {
        {Line::Serial, Op::Open, "764621", 150},    {Line::Hid, Op::Open, "72460802", 600},
        {Line::Serial, Op::Open, "764625", 400},    {Line::Hid, Op::Open, "764623", 1200},
        {Line::Serial, Op::Display, "8A4626", 300}, {Line::Hid, Op::Display, "8A4626", 900},
        {Line::Serial, Op::Display, "724620", 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(name(c.line)) + " " + c.command);
        Rig r(c.line);
        ASSERT_NE(r.dev, nullptr);
        if (c.op == Op::Display) {
            // A display needs an open device, whereas the Open cases cancel the first open itself.
            ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        }
        auto sent = [&] {
            std::vector<std::string> cmds = r.reader->commands();
            return std::count(cmds.begin(), cmds.end(), std::string(c.command));
        };
        // The open has already sent some of these requests, 724620 for instance, so a new one is
        // recognised by the count rising above this value.
        const auto before = sent();
        spfake::Options o;
        o.answer_delay_ms = 30;
        // Only the chosen request is slow. The ones before it are answered in 30 ms, so the
        // operation quickly reaches the point where it is to be cut.
        o.delay[c.command] = c.late_ms;
        r.reader->set_options(o);
        Outcome cut;
        char err[128] = "";
        const int rc = c.op == Op::Open
                           ? JD_open(r.dev, outcome_cb, &cut, err, sizeof err)
                           : JD_dev_display_string(r.dev, "CUT SHORT", outcome_cb, &cut);
        ASSERT_EQ(rc, 1) << err;
        // The request must have reached the reader before the cancel; otherwise no late answer
        // would be on its way and the case would test nothing.
        ASSERT_TRUE(r.until([&] { return sent() > before; }));
        EXPECT_EQ(JD_cancel(r.dev), 1);
        ASSERT_TRUE(r.until([&] { return cut.count > 0; }));
        EXPECT_EQ(cut.result, JD_RESULT_CANCEL);
        // Lifts the delay for the operations that follow, which may send the same request again.
        o.delay.clear();
        r.reader->set_options(o);

        if (c.op == Op::Open) {
            Outcome again = r.open();
            EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.get("error");
            Outcome info = r.info();
            EXPECT_EQ(info.result, JD_RESULT_SUCCESS);
            // The fields come from different requests, so they are checked one by one: an answer
            // shifted by one would put a wrong value into a field even if the open reported
            // success.
            EXPECT_EQ(info.get("serialnum"), r.reader->serial());
            EXPECT_EQ(info.get("device_model"), "Spectrum Pro");
            EXPECT_EQ(info.get("loadid"), r.reader->state().loadid);
            EXPECT_EQ(info.get("pinpad_status"), "connected and paired");
        }
        // Two texts in a row, because a shift might only become visible on the second: the first
        // could still end on an answer meant for the canceled operation.
        for (const char *text : {"AFTER THE CANCEL", "AND ONE MORE"}) {
            Outcome shown = r.display(text);
            EXPECT_EQ(shown.result, JD_RESULT_SUCCESS) << shown.get("error");
            EXPECT_EQ(r.reader->state().screen[0], text);
        }
        EXPECT_TRUE(r.until([&] { return !r.reader->state().passthrough; }, 5000));
    }
}

// A key typed on the PIN pad just as passthrough is switched on or off is
// no acknowledgement of it: the driver waits for the real one.
TEST(SpectrumProDevice, KeyPressAheadOfThePassthroughAnswerIsNoAnswer) {
    // The last entry lacks its zero byte, which a plain C string cannot carry past its end. It
    // serves only as a marker and is replaced by the full three bytes in the loop.
    const char *const reports[] = {
        "\x06"
        "E",
        "\x06"
        "F1",
        "\x06WFP", "\x15\x81"};
    for (Line line : {Line::Serial, Line::Hid}) {
        Rig r(line);
        ASSERT_NE(r.dev, nullptr);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        for (const char *report : reports) {
            // The timeout report carries a zero byte.
            std::string bytes = report[0] == '\x15' ? std::string("\x15\x81\x00", 3) : report;
            SCOPED_TRACE(std::string(name(line)) + " " + ngapeer::hex(bytes));
            spfake::Options o;
            o.answer_delay_ms = 30;
            // The fake sends the report ahead of its answer to 724620. A display sends that
            // request at its start and at its end, so both switching on and switching off are
            // covered.
            o.key_before["724620"] = bytes;
            r.reader->set_options(o);
            r.capture_log();
            Outcome shown = r.display("KEYS AROUND");
            EXPECT_EQ(shown.result, JD_RESULT_SUCCESS) << shown.get("error");
            // The key report was not judged as the acknowledgement.
            EXPECT_EQ(r.log_text().find("malformed message header"), std::string::npos)
                << r.log_text();
            EXPECT_EQ(r.reader->state().screen[0], "KEYS AROUND");
            EXPECT_FALSE(r.reader->state().passthrough);
        }
    }
}
