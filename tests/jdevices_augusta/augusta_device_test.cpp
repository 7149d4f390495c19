// The Augusta's device flows against the fake reader on the HID stand-in:
// open (with an orphaned transaction, and on another reader), reboot and the
// open after it, date and time, the stripe swipe.
#include <cstdlib>
#include <ctime>

#include "augusta_rig.h"

using namespace augtest;

namespace {

std::vector<std::string> prefixes(const std::vector<std::string> &commands, size_t n) {
    std::vector<std::string> out;
    for (const std::string &c : commands) out.push_back(c.substr(0, n));
    return out;
}

ngapeer::MsrRecord card() {
    ngapeer::MsrRecord r;
    r.track_len[1] = 37;
    r.masked_status = 0x02 | 0x80;
    r.enc_status = 0x02 | 0x80;
    r.serial = "AUG0000001";  // the reader's own, as the open found it
    return r;
}

// Starts an operation through its slot at a time of the test's choosing,
// as the library's call does with the current time.
int set_datetime_at(JD_dev_t *dev, int64_t when, Done *d) {
    int rc = JD_op_start(dev, JD_SLOT_SET_DATETIME, "Set datetime", "ts: %lld", (long long)when);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    rc = dev->ops.set_datetime(dev, when);
    if (rc == JD_RESULT_SUCCESS)
        JD_op_run(dev, Done::cb, d);
    return rc;
}

struct FixedZone {
    std::string old;
    bool had = false;
    explicit FixedZone(const char *tz) {
        if (const char *o = getenv("TZ")) {
            old = o;
            had = true;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FixedZone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

std::string bcd_local(time_t t) {
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char b[16];
    strftime(b, sizeof b, "%y%m%d%H%M%S", &tmv);
    return b;
}

}  // namespace

TEST(AugustaOpen, ReadsTheReaderAndItsLoadIdentifier) {
    Rig rig;
    ASSERT_NE(rig.dev, nullptr);
    Done d = rig.open();
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    EXPECT_EQ(prefixes(rig.fake->commands(), 2),
              (std::vector<std::string>{"78", "78", "78", "78", "72", "72", "72"}));
    EXPECT_EQ(rig.fake->count("724606"), 0u) << "no transaction was open: nothing to cancel";

    Done info;
    ASSERT_EQ(JD_dev_info(rig.dev, Done::cb, &info), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(info));
    EXPECT_EQ(info.kv("device_fwver"), "2.1.4");
    EXPECT_EQ(info.kv("device_kernver"), "1.10.037");
    EXPECT_EQ(info.kv("device_model"), "IDMR-AB93133");
    EXPECT_EQ(info.kv("serialnum"), "AUG0000001");
    Done loadid;
    ASSERT_EQ(JD_dev_get_loadidentifier(rig.dev, Done::cb, &loadid), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(loadid));
    EXPECT_EQ(loadid.result, JD_RESULT_SUCCESS);
    EXPECT_TRUE(loadid.kvs.count("loadid")) << "an empty load identifier: no terminal data";
    EXPECT_EQ(loadid.kv("loadid"), "");
}

// A reader whose model number reads as its serial number answers two
// requests in a row with the same bytes: the second answer looks like a
// copy of the first, and the request's resend must still earn it.
TEST(AugustaOpen, TheSameAnswerToTwoRequestsIsTakenAfterAResend) {
    fakeaug::Options o;
    o.model = o.serial;
    Rig rig(o);
    ASSERT_NE(rig.dev, nullptr);
    Done d = rig.open();
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    EXPECT_EQ(rig.fake->count("784620"), 2u) << "the model request went out once more";
    Done info;
    ASSERT_EQ(JD_dev_info(rig.dev, Done::cb, &info), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(info));
    EXPECT_EQ(info.kv("device_model"), o.serial);
    EXPECT_EQ(info.kv("serialnum"), o.serial);
    EXPECT_EQ(info.kv("device_kernver"), "1.10.037") << "every later answer is its own";
}

TEST(AugustaOpen, AnOrphanedTransactionIsCancelledFirst) {
    fakeaug::Options o;
    o.orphaned = true;
    Rig rig(o, 0x3920);
    ASSERT_NE(rig.dev, nullptr);
    Done d = rig.open();
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    std::vector<std::string> c = rig.fake->commands();
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(c[0], "784602");
    EXPECT_EQ(c[1], "724606") << "the cancel comes before anything else";
    EXPECT_EQ(c[2], "724620000000") << "and the bezel goes dark";
    EXPECT_EQ(c[3], "7831");
    EXPECT_EQ(rig.fake->phase(), fakeaug::Phase::Idle);
    Done info;
    ASSERT_EQ(JD_dev_info(rig.dev, Done::cb, &info), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(info));
    EXPECT_EQ(info.kv("device_fwver"), "2.1.4");
}

TEST(AugustaOpen, RebootReopensWithoutStrayRequests) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    size_t before = rig.fake->count("72460201");
    Done r;
    ASSERT_EQ(JD_dev_reboot(rig.dev, Done::cb, &r), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(r));
    EXPECT_EQ(r.result, JD_RESULT_SUCCESS) << r.kv("error");
    EXPECT_EQ(rig.fake->count("784649"), 1u);
    // The open after the reboot ends with the load identifier; once its
    // answer is in, nothing more goes to the idle reader.
    rig.pump_for(1200);
    EXPECT_EQ(rig.fake->count("72460201"), before + 1);
    EXPECT_EQ(rig.fake->commands().back(), "72460201");
}

TEST(AugustaDateTime, SetsLocalTimeAndRefusesTheSModel) {
    FixedZone zone("XYZ-05:30");
    {
        Rig rig;
        ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
        time_t t0 = time(nullptr);
        Done d;
        ASSERT_EQ(JD_dev_set_datetime(rig.dev, Done::cb, &d), JD_RESULT_SUCCESS);
        ASSERT_TRUE(rig.wait(d));
        time_t t1 = time(nullptr);
        EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
        std::string got = rig.fake->clock_bcd();
        EXPECT_TRUE(got == bcd_local(t0) || got == bcd_local(t1)) << got;

        struct Row {
            const char *when;  // local time
            JD_result_t result;
            const char *clock, *error;
        };
        const Row rows[] = {
            {"2024-03-05 10:20:30", JD_RESULT_SUCCESS, "240305102030", ""},
            {"2014-06-01 00:00:00", JD_RESULT_INVALIDUSE, "240305102030",
             "timestamp year is out of range: 2014"},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.when);
            struct tm tmv {};
            ASSERT_TRUE(strptime(row.when, "%Y-%m-%d %H:%M:%S", &tmv));
            tmv.tm_isdst = -1;
            Done at;
            ASSERT_EQ(set_datetime_at(rig.dev, mktime(&tmv), &at), JD_RESULT_SUCCESS);
            ASSERT_TRUE(rig.wait(at));
            EXPECT_EQ(at.result, row.result);
            EXPECT_EQ(at.kv("error"), row.error);
            EXPECT_EQ(rig.fake->clock_bcd(), row.clock);
        }
    }
    fakeaug::Options s;
    s.s_model = true;
    Rig rig(s);
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    size_t sent = rig.fake->commands().size();
    Done d;
    EXPECT_EQ(JD_dev_set_datetime(rig.dev, Done::cb, &d), JD_RESULT_FUNCNOTSUPPORTED);
    rig.pump_for(100);
    EXPECT_EQ(rig.fake->commands().size(), sent) << "nothing reaches an S model";
    EXPECT_EQ(d.calls, 0);
}

TEST(AugustaOpen, AnotherReaderOnTheSameObjectIsASwap) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done c;
    ASSERT_EQ(JD_close(rig.dev, Done::cb, &c), 1);
    ASSERT_TRUE(rig.wait(c));
    // The same stand-in answers with another serial number from now on.
    rig.fake.reset();
    J_io_hid_test_clear();
    fakeaug::Options other;
    other.serial = "AUG0000002";
    rig.fake = fakeaug::FakeAugusta::create(0x3820, other);
    free(rig.dev->address);
    rig.dev->address = strdup("AUG0000002");
    Done d = rig.open();
    EXPECT_EQ(d.result, JD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(d.kv("error"), "Device swapped!");
    EXPECT_EQ(d.kv("serialnum_previous"), "AUG0000001");
    EXPECT_EQ(d.kv("serialnum"), "AUG0000002");
}

TEST(AugustaSwipe, StripeOnlyReadsTheBufferAndGivesTheEncryptedCard) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done d;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 1000, JD_IDTECH_IF_MSR, 10000,
                                   Done::cb, Done::status, &d),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.pump([&] { return rig.fake->armed(); }));
    rig.pump_for(700);  // a poll or two with no card
    const ngapeer::MsrRecord rec = card();
    rig.fake->swipe(rec);
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    EXPECT_EQ(d.kv("e_trackdata"),
              rec.masked_track(1) + "|" + ngapeer::hex(rec.encrypted_track(1)));
    EXPECT_EQ(d.kv("e_id"), "Drovelle|" + ngapeer::hex(rec.key_serial()));
    EXPECT_TRUE(rig.fake->stripe_enabled());
    EXPECT_FALSE(rig.fake->armed());
    EXPECT_GE(rig.fake->count("7346510130"), 2u);
    EXPECT_EQ(rig.fake->count("7346500132"), 0u) << "a read swipe needs no disarm";
    EXPECT_EQ(rig.fake->count("724605"), 0u) << "no chip transaction for a stripe-only sale";
}

TEST(AugustaSwipe, ACancelledSwipeDisarmsOnlyWhenArmed) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done d;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 1000, JD_IDTECH_IF_MSR, -1,
                                   Done::cb, Done::status, &d),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.pump([&] { return rig.fake->count("7346510130") >= 1; }));
    EXPECT_EQ(JD_cancel(rig.dev), 1);
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_CANCEL);
    // The last poll's answer was still on its way: it is not taken for the
    // disarm's, nor anything after it for the answer before.
    size_t disarms = rig.fake->count("7346500132");
    EXPECT_EQ(disarms, 1u);
    EXPECT_FALSE(rig.fake->armed());
    rig.pump_for(300);
    Done c;
    ASSERT_EQ(JD_close(rig.dev, Done::cb, &c), 1);
    ASSERT_TRUE(rig.wait(c));
    Done reopen = rig.open();
    EXPECT_EQ(reopen.result, JD_RESULT_SUCCESS) << reopen.kv("error");

    // Cancelled before the arm was acknowledged: nothing to disarm.
    Done early;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 1000, JD_IDTECH_IF_MSR, -1,
                                   Done::cb, Done::status, &early),
              JD_RESULT_SUCCESS);
    EXPECT_EQ(JD_cancel(rig.dev), 1);
    ASSERT_TRUE(rig.wait(early));
    EXPECT_EQ(early.result, JD_RESULT_CANCEL);
    rig.pump_for(100);
    EXPECT_EQ(rig.fake->count("7346500132"), disarms);
}

// A swipe whose reader falls silent ends with DEVICE_ERROR with the reader
// taken to be still armed, and its clean-up disarms it: an armed reader
// would keep a swipe made between sales for the next sale's poll.
TEST(AugustaSwipe, ASwipeEndedBySilentPollsDisarms) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done d;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 1000, JD_IDTECH_IF_MSR, 60000,
                                   Done::cb, Done::status, &d),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.pump([&] { return rig.fake->armed(); }));
    ngapeer::Peer::Options quiet = rig.fake->peer().options();
    quiet.silent = true;
    rig.fake->peer().set_options(quiet);
    auto disarms = [&] {
        size_t n = 0;
        for (const std::string &r : rig.fake->peer().requests())
            n += ngapeer::hex(r).rfind("7346500132", 0) == 0;
        return n;
    };
    ASSERT_TRUE(rig.pump([&] { return disarms() > 0 || d.calls > 0; }, 30000));
    quiet.silent = false;  // the reader is back for the disarm's resend
    rig.fake->peer().set_options(quiet);
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(d.kv("error"), "get msr data failed: no response from device");
    EXPECT_GE(disarms(), 1u);
    EXPECT_FALSE(rig.fake->armed());
}

// Frames that answer no stripe read (acknowledgements of other requests,
// late or replayed, and display messages) are neither the card nor a
// reason to end the swipe: a flood of them leaves the card wait to its own
// timer, and the ones replayed at arming do not cost the real swipe.
TEST(AugustaSwipe, FramesThatAnswerNoReadAreNotTakenForTheCard) {
    const std::vector<std::string> stale = {
        std::string("\x06") + "AUG0000001",
        std::string("\x06") + "ID TECH Augusta EMV USB-HID V2.1.4",
        std::string("\x15\x85\x00", 3),
        std::string("\x06"),
        std::string("\x15\x85\x00", 3),
        fakeaug::FakeAugusta::display_message(3, {3})};
    {
        Rig rig;
        ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
        Done d;
        ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 1000, JD_IDTECH_IF_MSR, 3000,
                                       Done::cb, Done::status, &d),
                  JD_RESULT_SUCCESS);
        ASSERT_TRUE(rig.pump([&] { return rig.fake->armed(); }));
        // The flood goes on until the swipe ends, or long past its timer.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (d.calls == 0 && std::chrono::steady_clock::now() < give_up) {
            rig.fake->peer().send_frames({stale[0], stale[3], stale[5]});
            rig.pump_for(20);
        }
        ASSERT_EQ(d.calls, 1) << "the card wait outlived its timer under the flood";
        EXPECT_EQ(d.result, JD_RESULT_TIMEOUT) << d.kv("error");
        rig.pump_for(3500);  // the reader drops its arm; nothing more is owed
    }
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    Done d;
    ASSERT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 1000, JD_IDTECH_IF_MSR, 10000,
                                   Done::cb, Done::status, &d),
              JD_RESULT_SUCCESS);
    // The reports come between the first poll and its own answer.
    std::vector<std::string> first_poll = stale;
    first_poll.push_back(std::string("\x15\x85\x00", 3));
    ASSERT_TRUE(rig.pump([&] { return rig.fake->count("7346500130") > 0; }));
    rig.fake->peer().queue_answer(first_poll);
    rig.pump_for(300);
    const ngapeer::MsrRecord rec = card();
    rig.fake->swipe(rec);
    ASSERT_TRUE(rig.wait(d));
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    EXPECT_EQ(d.kv("e_trackdata"),
              rec.masked_track(1) + "|" + ngapeer::hex(rec.encrypted_track(1)));
}
