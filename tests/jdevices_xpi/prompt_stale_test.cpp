// A frame the device read after a prompt operation was started but before
// its first step ran (a late answer of an earlier prompt, read while the
// loop was busy) is no answer to the prompt: each prompt takes only what
// the terminal answers to its own request.
#include <functional>

#include "xpi/xpi_internal.h"
#include "xpi_rig.h"

namespace {

using namespace xpitest;

// The bytes of one terminal frame arrive the way a read delivers them:
// appended to the device's input and recorded, before the operation's
// first step runs (the start is queued on the loop, the read came first).
void read_in(JD_dev_t *dev, const std::string &payload) {
    std::string f = fakexpi::Terminal::frame(payload);
    J_parser_append(dev->read_parser, f.data(), f.size());
    JD_messaging_record_message(dev);
}

TEST(XpiPromptStale, FrameReadBeforeThePromptIsNotItsAnswer) {
    const std::string ksn(20, 'K'), block = "0123456789ABCDEF";
    const std::string old_pin = "710" + std::string(20, 'O') + "FEDCBA9876543210";
    struct Case {
        const char *command;
        std::string stale, answer;
        std::function<int(JD_dev_t *, JD_done_cb, void *)> start;
        std::string key, value;
    } cases[] = {
        // A PIN block of an earlier entry would be taken as this one's.
        {"Z62", old_pin, "710" + ksn + block,
         [](JD_dev_t *d, JD_done_cb cb, void *o) {
             return JD_dev_pin(d, "4761739001010010", JD_PIN_TYPE_DUKPT, cb, o);
         },
         "pin", block},
        // An earlier "no" would answer a question the cardholder says yes to.
        {"S11", "00002", "00000",
         [](JD_dev_t *d, JD_done_cb cb, void *o) { return JD_dev_confirm(d, "OK?", cb, o); },
         "confirmed", "yes"},
        {"S13", "12", "11",
         [](JD_dev_t *d, JD_done_cb cb, void *o) { return JD_dev_cardclass(d, 31, cb, o); },
         "cardclass", "2"},
    };
    Rig r;
    ASSERT_TRUE(r.make());
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        r.script(c.command, {says(c.answer)});
        size_t m = r.mark();
        Outcome o = r.run([&](JD_done_cb cb, void *d) {
            int rc = c.start(r.dev, cb, d);
            if (rc == 1)
                read_in(r.dev, c.stale);
            return rc;
        });
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        EXPECT_EQ(o.get(c.key), c.value);
        EXPECT_EQ(r.commands(m), std::vector<std::string>{c.command});
    }
}

}  // namespace
