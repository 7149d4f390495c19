#pragma once
// What the end-to-end tests on the fake RBA terminal share: the shipped
// quilvar-nogui in a temporary HOME, the fake payment server and the fake
// RBA terminal (over TCP or over a pseudo-terminal as a serial port), the
// POS side of a request, a cardholder who presents cards on request, and
// the files a HOME holds, to be searched for card data.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support/pos_rig.h"
#include "fake_rba.h"
#include "fake_rba_pay.h"
#include "fake_rba_setup.h"

namespace rbae2e {

// The fake cards' account and track 2 (see fake_rba_pay.cpp).
inline constexpr const char *kPan = "4761739001010010";
inline constexpr const char *kTrack2 = "4761739001010010=2512";

enum class Wire { Tcp, Serial };

using e2e::name;
inline std::string wire_name(Wire w) {
    return w == Wire::Tcp ? "Tcp" : "Serial";
}

using sim::pos::get;
using sim::pos::has_key;

using e2e::until;

using e2e::files_under;

// The service with its two fakes. The terminal answers the open and set-up
// flows and reports itself as an iSC250, RBA 23, serial 12345678 unless
// `prepare` (run before the service starts) changes it.
struct Rig : e2e::PosRig {
    std::unique_ptr<fakerba::Terminal> term;
    std::string device;
    // More lines for the INI file's [quilvar] section, set before start().
    std::string quilvar_ini;

    bool start(Wire w, const std::function<void(fakerba::Terminal &)> &prepare = {},
               const nlohmann::json &rules = nlohmann::json::object()) {
        sim::FakePellox::Options o;
        o.rules = rules;
        bool up = start_pellox(o);
        term = w == Wire::Tcp ? fakerba::Terminal::tcp() : fakerba::Terminal::pty();
        if (!up || !term)
            return false;
        fakerba::install_setup_handlers(*term);
        term->with_state([](fakerba::State &st) {
            st.model = "iSC250";
            st.version = "2300";
            st.serial = "12345678";
        });
        if (prepare)
            prepare(*term);
        device = w == Wire::Tcp ? "IP:" + term->address() : "SER:" + term->device_path();
        return start_service(quilvar_ini);
    }
    // The requests the payment server got from user with this action.
    std::vector<nlohmann::json> seen(const std::string &user, const std::string &action) const {
        return pellox->params_of(user, action);
    }
    // The card slot is empty: the sale's card was taken back out.
    bool idle() const {
        return until([&] { return term->state().card.empty(); });
    }
};

// Ends the service and fails for each of `secrets` found in a file it left
// in its HOME (the copied binaries aside).
inline void expect_home_holds_none_of(Rig &rig, const std::vector<std::string> &secrets) {
    rig.s.ended(false);
    std::vector<std::pair<std::string, std::string>> files;
    files_under(rig.h.root, &files);
    for (auto &[path, text] : files) {
        if (path.find("/bin/") != std::string::npos)
            continue;
        for (const std::string &secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
    }
}

// The end of a suite that keeps one rig per wire: each rig that was made is
// checked for secrets left in its HOME, then destroyed.
template <class R>
void end_suite_rigs(std::initializer_list<R **> rigs, const std::vector<std::string> &secrets) {
    for (R **rig : rigs) {
        if (!*rig)
            continue;
        expect_home_holds_none_of(**rig, secrets);
        delete *rig;
        *rig = nullptr;
    }
}

// Presents one card per card request ("23.") the terminal receives from now
// on, taking each but the last out again; stops when destroyed.
class Dealer {
  public:
    Dealer(fakerba::Terminal &t, std::vector<std::string> cards) : t_(t) {
        int before = t.received_count("23.");
        th_ = std::thread([this, before, cards] {
            for (size_t i = 0; i < cards.size(); ++i) {
                if (!until([&] { return stop_ || t_.received_count("23.") > before + (int)i; },
                           120000) ||
                    stop_)
                    return;
                int polls = t_.received_count("33.01");
                fakerba::insert_card(t_, cards[i]);
                if (i + 1 == cards.size())
                    return;
                // Taken out once the terminal is asked for it (or asks
                // for the next card).
                until(
                    [&] {
                        return stop_ || t_.received_count("33.01") > polls ||
                               t_.received_count("23.") > before + (int)i + 1;
                    },
                    120000);
                fakerba::remove_card(t_);
            }
        });
    }
    ~Dealer() {
        stop_ = true;
        th_.join();
        // A swiped or tapped card does not stay in the slot.
        t_.with_state([](fakerba::State &s) {
            auto it = s.profiles.find(s.card);
            if (it != s.profiles.end() && it->second.extra["entry"] != "chip" &&
                it->second.extra["entry"] != "chipfail")
                s.card.clear();
        });
    }
    Dealer(const Dealer &) = delete;
    Dealer &operator=(const Dealer &) = delete;

  private:
    fakerba::Terminal &t_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

}  // namespace rbae2e
