// Linked only into quilvar-nogui-faults-augusta: the HID stand-in lives
// inside one process, so the fake Augusta and the fault link in front of it
// run inside the service, started before main when QV_TEST_FAULTS_AUGUSTA
// names a directory. The test talks to them through files there:
//   card       "swipe1" or "swipe2": that card is swiped at each arm
//              request; anything else: no card;
//   rules.go   rules for the link, one a line (taken, then removed);
//   heal       the link heals (taken, then removed);
//   state      written here: "fired N", "longest N" (the most copies of one
//              host frame in a row), "idle N" (ms since the last frame);
//   transcript the link's last lines.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fake_augusta.h"
#include "faultlink.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_atomic(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << text;
    }
    rename(tmp.c_str(), path.c_str());
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct InProcess {
    std::unique_ptr<faultlink::Link> link;
    std::unique_ptr<fakeaug::FakeAugusta> fake;
    std::string dir;
    std::atomic<bool> stop{false};
    std::thread worker;

    InProcess() {
        const char *d = getenv("QV_TEST_FAULTS_AUGUSTA");
        if (!d || !*d)
            return;
        dir = d;
        const char *s = getenv("QV_TEST_FAULTS_SEED");
        uint64_t seed = s ? strtoull(s, nullptr, 10) : 1;
        ngapeer::set_hid_plug([this, seed](const ngapeer::HidIdentity &id, int fd) {
            link = faultlink::Link::hid(fd, id.path, id.vendor, id.product, id.serial, id.maker,
                                        id.product_name, id.report_size, faultlink::Framing::Nga,
                                        seed);
        });
        fake = fakeaug::FakeAugusta::create();
        if (!fake || !link)
            return;
        worker = std::thread([this] { run(); });
    }
    ~InProcess() {
        stop = true;
        if (worker.joinable())
            worker.join();
    }

    static ngapeer::MsrRecord card(int which) {
        ngapeer::MsrRecord r;
        r.track_len[1] = 37;
        r.masked_status = 0x02 | 0x80;
        r.enc_status = 0x02 | 0x80;
        r.serial = "AUG0000001";
        r.ksn = ngapeer::unhex(which == 2 ? "FFFF9876543210E00002" : "FFFF9876543210E00001");
        return r;
    }

    void run() {
        size_t armed_seen = 0;
        int64_t wrote = 0;
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string rules = read_all(dir + "/rules.go");
            if (!rules.empty()) {
                unlink((dir + "/rules.go").c_str());
                std::istringstream in(rules);
                std::string line, why;
                while (std::getline(in, line)) {
                    faultlink::Rule r;
                    if (faultlink::rule_from_text(line, &r, &why))
                        link->add(r);
                }
            }
            if (access((dir + "/heal").c_str(), F_OK) == 0) {
                unlink((dir + "/heal").c_str());
                link->heal();
            }
            // Each arm request the reader takes (also one that leaves it
            // armed already, after a disarm was lost) is a card wait.
            size_t arms = fake->count("7346500130");
            if (arms > armed_seen) {
                armed_seen = arms;
                std::string c = read_all(dir + "/card");
                if (c.rfind("swipe", 0) == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    fake->swipe(card(c == "swipe2" ? 2 : 1));
                }
            }
            int64_t now = now_ms();
            if (now - wrote < 100)
                continue;
            wrote = now;
            std::vector<faultlink::Frame> f = link->frames();
            int64_t idle = f.empty() ? now : now - f.back().at_ms;
            write_atomic(dir + "/state",
                         "fired " + std::to_string(link->fired_count()) + "\nlongest " +
                             std::to_string(link->longest_run(faultlink::Side::Host)) + "\nidle " +
                             std::to_string(idle) + "\n");
            std::vector<std::string> t = link->transcript();
            std::string text;
            for (size_t i = t.size() > 200 ? t.size() - 200 : 0; i < t.size(); ++i)
                text += t[i] + "\n";
            write_atomic(dir + "/transcript", text);
        }
    }
};

InProcess g_fake;

}  // namespace
