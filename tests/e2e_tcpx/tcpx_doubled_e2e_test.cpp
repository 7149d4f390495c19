// Sales through the shipped quilvar-nogui on a fake TCPX terminal that
// sends every frame twice (as one that resends after an ACK it lost), in
// both POS framings: a swiped sale and a chip sale are approved, and
// the card's removal ends the chip sale.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support/pos_rig.h"
#include "fake_tcpx.h"

using nlohmann::json;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;
namespace cards = faketcpx::cards;
using faketcpx::VegaPacket;
using faketcpx::VegaStep;

namespace {

const std::string kPan = "4761739001010010";
// The account comes from kPan here, in track 1, in the chip's tags and in the server's reply, so
// they change together.
const std::string kTrack2 = kPan + "=25122011143878089";
const std::string kTrack1 = "B" + kPan + "^VISA TEST/CARD^2512201114387808900000";

// High byte first: 0x5F24 becomes 5F 24 and a length of 8 becomes 00 08. Bits above the low
// sixteen are lost.
std::string be16(size_t v) {
    return std::string{(char)(v >> 8), (char)(v & 0xFF)};
}
// Two hex digits make one byte, so the sixteen digits of kPan become eight bytes. An odd last
// digit is dropped.
std::string bin(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
// Tag and length take two bytes each, even for a short tag: 0x82 with 1980 becomes 00 82 00 02 19
// 80.
std::string vtlv(int tag, const std::string &value) {
    return be16((size_t)tag) + be16(value.size()) + value;
}

// One application, confirmed, the amount, the call-back, GO ONLINE, and
// the stop that approves.
std::vector<VegaStep> chip_script() {
    std::string e = std::string("VISA CREDIT\nA0000000031010");
    // The length prefix is a single byte, so the entry must stay below 256 bytes; here 11 + 1 + 14
    // = 26, or 0x1A.
    std::string list = std::string(1, (char)e.size()) + e;
    std::string tags = vtlv(0x5A, bin(kPan)) + vtlv(0x5F24, bin("251231")) +
                       vtlv(0x9F26, bin("0102030405060708")) + vtlv(0x9F27, bin("80")) +
                       vtlv(0x82, bin("1980")) + vtlv(0x9F02, bin("000000001000")) +
                       vtlv(0x84, bin("A0000000031010"));
    // A step's first number is the service code of the host packet it answers, and its VegaPacket
    // opens with the code sent back. Each answer but the last names the next step's code (2, 3, 7,
    // 6, 18, 14, then 17), so reordering breaks the chain.
    return {
        {2, -1, {VegaPacket{3, 0xFF, list, 0}}},
        {3, -1, {VegaPacket{7, 0xFF, "VISA CREDIT", 0}}},
        {7, 1, {VegaPacket{6, 0xFF, "", 0}}},
        {6, -1, {VegaPacket{18, 3, tags, 0}}},
        {18, 1, {VegaPacket{14, 0xFF, "", 0}}},
        {14, -1, {VegaPacket{17, 2, vtlv(0x9F27, bin("40")), 0}}},
    };
}

// The rule matches on the action alone, so one rule serves swiped and chip sales. Its icc holds
// tag 8A, length 2 and the ASCII digits "00", in step with rcpt_resp_code.
json server() {
    json approval = {{"match", {{"action", "sale"}}},
                     {"reply",
                      {{"code", "AUTH"},
                       {"ttid", "9001"},
                       {"auth", "C9001"},
                       {"rcpt_resp_code", "00"},
                       {"icc", "8A023030"},
                       {"account", kPan}}}};
    return {{"rules", {approval}},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", "contact"}}}}};
}

struct Rig : e2e::PosRig {
    std::unique_ptr<faketcpx::Terminal> term;
    std::string device;

    // The service starts last, once the server and terminal exist and the doubling is set, so that
    // even its first exchange with the terminal is doubled. False means that one of the three did
    // not come up.
    bool start() {
        sim::FakePellox::Options o;
        o.rules = server();
        bool up = start_pellox(o);
        faketcpx::Terminal::Options to;
        to.jitter_ms = 5;
        term = faketcpx::Terminal::pty(to);
        if (!up || !term)
            return false;
        term->with_state([](faketcpx::State &st) {
            st.model = "iPP320";
            st.serial = "123456 000000AB";
            st.remove_after_ms = 300;
            st.double_frames_ms = 0;  // every frame twice, from the open on
        });
        device = "SER:" + term->device_path();
        return start_service();
    }
    // The user is also the request id, and the test looks up server requests by it, so each sale
    // needs a user of its own for the counts to hold. The amount must agree with tag 9F02 in
    // chip_script.
    Pairs sale(const std::string &user) const {
        return {{"b_action", "txnrequest"},
                {"action", "sale"},
                {"amount", "10.00"},
                {"b_device", device},
                {"b_devicetype", "ingenico_tcpx"},
                {"b_id", user},
                {"username", user},
                {"password", "pw"}};
    }
};

TEST(TcpxDoubledE2E, SalesAreApprovedWithEveryTerminalFrameDoubled) {
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(e2e::name(f));
        std::string user = std::string("shop:doubled-swipe-") + e2e::name(f);
        rig.term->card_event(cards::swipe(kTrack2, kTrack1));
        sim::pos::Reply r = rig.ask(rig.sale(user), f, 90000);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << get(r, "b_errortext");
        EXPECT_EQ(get(r, "code"), "AUTH");
        // Exactly one request: a repeated card frame must not become a second authorization.
        EXPECT_EQ(rig.pellox->params_of(user, "sale").size(), 1u);

        user = std::string("shop:doubled-chip-") + e2e::name(f);
        rig.term->script_transaction(chip_script());
        rig.term->card_event(cards::insert());
        r = rig.ask(rig.sale(user), f, 90000);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << get(r, "b_errortext");
        EXPECT_EQ(get(r, "code"), "AUTH");
        EXPECT_EQ(rig.pellox->params_of(user, "sale").size(), 1u);
        EXPECT_TRUE(rig.pellox->params_of(user, "reversal").empty());
        // Nothing left over shows that the chip sale ran through the whole script, not just to an
        // early approval.
        EXPECT_EQ(rig.term->transaction_steps_left(), 0u);
        // The rig is shared by both framings, so the reader has to be empty before the next
        // round's swipe.
        EXPECT_TRUE(e2e::until([&] { return !rig.term->state().card_in_reader; }, 20000));
    }
}

}  // namespace
