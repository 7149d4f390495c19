// Linked only into quilvar-nogui-augusta, the service's test build for the
// Augusta: the HID stand-in lives inside one process, so the fake Augusta
// runs inside the service, started before main when QV_TEST_AUGUSTA names a
// directory. The test steers the cardholder through the file "card" there
// ("swipe": a card is swiped each time the reader is armed; "stale swipe":
// the same, the first poll after the arming answered behind six old
// reports; anything else: no
// card) and reads what the reader was sent from the file "commands".
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fake_augusta.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct InProcess {
    std::unique_ptr<fakeaug::FakeAugusta> fake;
    std::string dir;
    std::atomic<bool> stop{false};
    std::thread cardholder;

    InProcess() {
        const char *d = getenv("QV_TEST_AUGUSTA");
        if (!d || !*d)
            return;
        dir = d;
        fake = fakeaug::FakeAugusta::create();
        if (!fake)
            return;
        cardholder = std::thread([this] { run(); });
    }
    ~InProcess() {
        stop = true;
        if (cardholder.joinable())
            cardholder.join();
    }
    void run() {
        size_t written = 0;
        bool was_armed = false;
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bool armed = fake->armed();
            std::string card = read_all(dir + "/card");
            bool stale = card.rfind("stale swipe", 0) == 0;
            if (armed && !was_armed && (stale || card.rfind("swipe", 0) == 0)) {
                // The first poll after the arming is answered with six old
                // reports in front of its own answer.
                if (stale)
                    fake->peer().queue_answer(
                        {std::string("\x06") + "AUG0000001", std::string("\x15\x85\x00", 3),
                         std::string("\x06"), std::string("\x15\x85\x00", 3),
                         std::string("\x06") + "IDMR-AB93133", std::string("\x06"),
                         std::string("\x15\x85\x00", 3)});
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ngapeer::MsrRecord r;
                r.track_len[1] = 37;
                r.masked_status = 0x02 | 0x80;
                r.enc_status = 0x02 | 0x80;
                r.serial = "AUG0000001";
                fake->swipe(r);
            }
            was_armed = armed;
            std::vector<std::string> c = fake->commands();
            if (c.size() != written) {
                std::ofstream out(dir + "/commands", std::ios::app);
                for (; written < c.size(); ++written) out << c[written] << "\n";
            }
        }
    }
};

InProcess g_fake;

}  // namespace
