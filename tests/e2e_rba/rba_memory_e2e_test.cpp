// What a swiped sale leaves in the service's memory: once the sale is over,
// a look at every readable page of the running service (as a core dump
// would take them) finds neither the account number nor the tracks, though
// they crossed the terminal link, the payment-server link (the server sends
// the full account back) and TLS both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_rba/rba_e2e_rig.h"
#include "fake_rba_prompts.h"

using namespace e2e;
using namespace rbae2e;
using nlohmann::json;
using sim::pos::Framing;

namespace {

struct Secret {
    const char *name;  // what a failure says (never the secret itself)
    std::string value;
};

// Where each secret was found in the memory of process pid: "name @ mapping".
std::vector<std::string> find_in_memory(pid_t pid, const std::vector<Secret> &secrets) {
    std::vector<std::string> found;
    FILE *maps = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (!maps || mem < 0) {
        found.push_back("<cannot read the service's memory>");
        if (maps)
            fclose(maps);
        if (mem >= 0)
            close(mem);
        return found;
    }
    char line[512];
    std::vector<char> buf;
    while (fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &from, &to, perms) != 3 || perms[0] != 'r')
            continue;
        if (strstr(line, "[vvar]") || strstr(line, "[vsyscall]"))
            continue;
        // The sanitizers' shadow maps terabytes the service never wrote.
        if (to - from > (1ul << 32))
            continue;
        // In pieces that overlap by a secret's length, so none is missed at a seam.
        const size_t piece = 16u << 20, overlap = 64;
        bool hit[8] = {};
        for (unsigned long at = from; at < to; at += piece) {
            buf.resize(std::min<unsigned long>(piece + overlap, to - at));
            ssize_t n = pread(mem, buf.data(), buf.size(), off_t(at));
            if (n <= 0)
                break;
            std::string_view region(buf.data(), size_t(n));
            for (size_t i = 0; i < secrets.size() && i < 8; i++)
                if (!hit[i] && region.find(secrets[i].value) != std::string_view::npos) {
                    hit[i] = true;
                    found.push_back(std::string(secrets[i].name) + " @ " + line);
                }
        }
    }
    fclose(maps);
    close(mem);
    return found;
}

TEST(RbaMemoryE2E, NoCardDataIsLeftInTheServiceAfterASale) {
    Rig rig;
    ASSERT_TRUE(rig.start(Wire::Tcp,
                          [](fakerba::Terminal &t) {
                              fakerba::install_payment(t);
                              fakerba::install_prompts(t);
                              fakerba::with_prompts(t, [](fakerba::PromptScript &p) {
                                  p.strokes = {{{100, 100}, {200, 150}, {300, 120}}};
                              });
                          },
                          {{"rules",
                            {{{"match", {{"action", "sale"}}},
                              {"reply",
                               {{"code", "AUTH"},
                                {"ttid", "9001"},
                                {"auth", "C9001"},
                                {"verbiage", std::string("APPROVED ") + kPan},
                                {"account", kPan}}}}}}}))
        << rig.s.err();
    sim::pos::Reply r;
    {
        Dealer d(*rig.term, {"visa_swipe"});
        r = rig.ask({{"b_action", "txnrequest"},
                     {"action", "sale"},
                     {"amount", "10.00"},
                     {"b_device", rig.device},
                     {"b_devicetype", "ingenico_rba"},
                     {"b_id", "mem-1"},
                     {"username", "shop:mem"},
                     {"password", "secret"}},
                    Framing::Stx);
    }
    ASSERT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    ASSERT_FALSE(rig.seen("shop:mem", "sale").empty());
    ASSERT_TRUE(rig.idle());
    sleep(2);  // the session closes the terminal after the reply
    for (const std::string &where :
         find_in_memory(rig.s.pid, {{"account number", kPan}, {"track 2", kTrack2}}))
        ADD_FAILURE() << where;
}

}  // namespace
