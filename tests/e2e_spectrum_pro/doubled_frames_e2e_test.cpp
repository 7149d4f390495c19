// A swiped sale through the shipped quilvar-nogui, over real TLS, with the
// fault link between the service and the fake Spectrum Pro doubling every
// frame the reader sends: each answer, key report and card record comes
// twice. The sale is approved once in both POS framings, the server sees
// one sale with the card, and the reader is left at rest for the next.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "faultlink.h"
#include "sp_e2e_rig.h"

using namespace spe2e;

namespace {

const char kPan[] = "4761739001010010";

nlohmann::json server() {
    return {{"rules",
             {{{"match", {{"action", "sale"}}},
               {"reply",
                {{"code", "AUTH"},
                 {"ttid", "9001"},
                 {"auth", "C9001"},
                 {"rcpt_resp_code", "00"},
                 {"rcpt_auth", "C9001"},
                 {"account", kPan}}}}}},
            {"cardparams",
             {{{"cardtype", "VISA"},
               {"auth_merchid", "123456789"},
               {"auth_proc", "tsys"},
               {"indcode", "r"},
               {"emv", ""}}}}};
}

// The rig with the link in the reader's line: the service opens the link's
// host side as its serial port.
struct DoubledRig : Rig {
    std::unique_ptr<faultlink::Link> link;
    bool start() {
        sim::FakePellox::Options po;
        po.rules = server();
        if (!start_pellox(po))
            return false;
        spfake::Config c;
        c.serial = "SPE2E0002";
        reader = spfake::Reader::pty(c);
        if (!reader)
            return false;
        spfake::Options o;
        o.answer_delay_ms = 30;
        reader->set_options(o);
        link = faultlink::Link::pty(reader->slave_path(), faultlink::Framing::Nga, 7);
        // The device log, for a failure to show what the reader and the
        // driver said.
        return link && start_service("ljddebug=" + h.root + "/logs/devices\n");
    }
    // Every frame from the reader from now on, up to n of them, goes on twice.
    void double_all(int n) {
        for (int i = 1; i <= n; ++i) {
            faultlink::Rule r;
            r.from = faultlink::Side::Device;
            r.nth = i;
            r.fault = faultlink::Fault::Double;
            r.ms = 15;
            link->add(r);
        }
    }
    Pairs sale(const std::string &u) const {
        Pairs p = request(u, "txnrequest", {{"action", "sale"}, {"amount", "10.00"}});
        for (auto &kv : p)
            if (kv.first == "b_device")
                kv.second = "SER:" + link->host_path();
        return p;
    }
};

class SpectrumProDoubledE2E : public e2e::SharedRig<DoubledRig> {
  protected:
    std::string user(const char *what) { return next_user("shop:spd-", what); }
};

TEST_F(SpectrumProDoubledE2E, SaleIsApprovedOnceWithEveryReaderFrameDoubled) {
    ASSERT_GT(rig()->s.pid, 0) << rig()->s.err();
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        rig()->link->heal();
        rig()->double_all(2000);
        size_t doubled_before = rig()->link->fired_count();
        std::string u = user("sale");
        rig()->reader->present_card(spfake::Card::Stripe);
        sim::pos::Reply r = rig()->ask(rig()->sale(u), f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
        EXPECT_EQ(get(r, "account"), "XXXXXXXXXXXX0010") << r.raw;
        EXPECT_TRUE(r.after.empty()) << "one answer: " << r.after;
        EXPECT_GT(rig()->link->fired_count(), doubled_before + 10) << "the reader's frames doubled";
        if (HasFailure()) {
            std::vector<std::pair<std::string, std::string>> logs;
            e2e::files_under(rig()->h.root + "/logs/devices", &logs);
            std::string events;
            for (const std::string &e : rig()->reader->transcript())
                if (e.rfind("# ", 0) == 0)
                    events += e + "\n";
            ADD_FAILURE() << "reader:\n" << events;
            // The operations and what went wrong in them.
            for (const auto &[path, text] : logs) {
                std::string lines;
                std::istringstream in(text);
                for (std::string l; std::getline(in, l);)
                    if (l.find("OP START") != std::string::npos ||
                        l.find("OP DONE RESULT") != std::string::npos ||
                        l.find("error message") != std::string::npos ||
                        l.find("Dropping") != std::string::npos ||
                        (l.find("State: ") != std::string::npos &&
                         l.find(": WAIT") == std::string::npos) ||
                        l.find("card seated") != std::string::npos)
                        lines += l + "\n";
                ADD_FAILURE() << path << ":\n" << lines;
            }
        }
        auto sales = rig()->pellox->params_of(u, "sale");
        ASSERT_EQ(sales.size(), 1u) << "one sale reaches the server";
        EXPECT_EQ(sales[0].value("amount", ""), "10.00");
        // The reader is at rest once the session has closed it.
        EXPECT_TRUE(e2e::until(
            [&] {
                spfake::Reader::State s = rig()->reader->state();
                return !s.passthrough && !s.listening && s.beeper;
            },
            20000))
            << testing::PrintToString(rig()->reader->commands());
    }
}

}  // namespace
