// The shipped quilvar-nogui asking the cardholder on the fake Spectrum
// Pro's PIN pad, in both POS framings: numeric input typed on the PIN pad
// reaches the POS as typed.
#include <gtest/gtest.h>

#include <string>

#include "sp_e2e_rig.h"
#include "spectrum_pro_fake.h"

using namespace spe2e;

namespace {

TEST_F(SpectrumProE2E, InputAnswersWhatWasTypedOnThePinPad) {
    struct Case {
        const char *type, *typed;
        unsigned most, fewest;
    } cases[] = {
        {"zip", "12345", 9, 5},
        {"phonenum", "5551234567", 10, 1},
    };
    for (const Case &c : cases) {
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            SCOPED_TRACE(std::string(c.type) + " " + name(f));
            spfake::Options o;
            o.answer_delay_ms = 30;
            o.input.digits = c.typed;
            rig()->reader->set_options(o);
            sim::pos::Reply r =
                rig()->ask(rig()->request(user("input"), "reqinput", {{"b_inputtype", c.type}}), f);
            EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
            EXPECT_EQ(get(r, "b_input"), c.typed) << r.raw;
            spfake::Reader::State s = rig()->reader->state();
            ASSERT_FALSE(s.input_requests.empty());
            EXPECT_EQ(s.input_requests.back().most, c.most);
            EXPECT_EQ(s.input_requests.back().fewest, c.fewest);
            EXPECT_FALSE(s.passthrough);
        }
    }
}

}  // namespace
