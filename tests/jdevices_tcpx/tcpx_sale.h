/*
 * Supplies sale tests with card data, scripted VEGA answers, counts of what the host sent, and
 * starters that record the result in an Outcome. Pay starts a sale on an existing Rig and returns
 * at once; Chip is itself a Rig and waits for the end of its sale. Chip::begin installs no VEGA
 * script, so a test gives the terminal its steps, such as those of start_steps, beforehand.
 * Statuses from both gather in the shared g_statuses.
 */
#pragma once
// What the card-entry and chip tests share: the test card, the sale and
// chip set-ups against the fake TCPX terminal, and VEGA packet helpers.
//
// Track data and card tags never go into a failure message: comparisons
// of them report only that they differ.
#include <algorithm>
#include <string>
#include <vector>

#include "jdevices/jd_device.h"
#include "jdevices/jd_ops.h"
#include "tcpx_rig.h"

namespace tcpxsale {

using faketcpx::CardReply;
using faketcpx::State;
using faketcpx::Terminal;
using faketcpx::VegaPacket;
using faketcpx::VegaStep;
using tcpxrig::Outcome;
using tcpxrig::Rig;
namespace cards = faketcpx::cards;

// GTEST_SKIP returns from the enclosing function, so use this in the test body itself; in a helper
// it would leave only the helper.
#define NEED_TERM(r)                                              \
    do {                                                          \
        if (!(r).term || !(r).dev) {                              \
            GTEST_SKIP() << "no pseudo-terminal on this machine"; \
        }                                                         \
    } while (0)

// Both tracks are kept without their sentinels: trackdata is compared as "%" + kTrack1 + "?;" +
// kTrack2 + "?".
inline const std::string kTrack2 = "4761739001010010=25122011143878089";
inline const std::string kTrack1 = "B4761739001010010^VISA TEST/CARD^2512201114387808900000";

inline std::vector<int> g_statuses;
inline void status_cb(JD_emvstatus_t s, void *, JD_dev_t *) {
    // Only appends. Chip::begin clears the list first, but Pay::start does not.
    g_statuses.push_back((int)s);
}

// The F0 commands the host sent, as "cmd/sub".
inline std::vector<std::string> card_commands(Terminal &t) {
    std::vector<std::string> out;
    for (const std::string &f : t.received()) {
        if (f.rfind("F0.", 0) != 0)
            continue;
        std::string d = Terminal::dearmour(f.substr(3));
        // The command is byte 2 and the sub-command byte 5, hence the minimum of six bytes. Values
        // 7 and 18 there give "7/18"; the unsigned cast keeps bytes from 0x80 up from printing as
        // negative.
        if (d.size() >= 6)
            out.push_back(std::to_string((unsigned char)d[2]) + "/" +
                          std::to_string((unsigned char)d[5]));
    }
    return out;
}

inline std::string be16(size_t v) {
    return std::string{(char)(v >> 8), (char)(v & 0xFF)};
}
// A VEGA TLV: two-byte tag, two-byte length (both big-endian), value.
inline std::string vtlv(int tag, const std::string &value) {
    // Tag 0x82 with value 19 80 becomes 00 82 00 02 19 80; one-byte tags still take two bytes.
    return be16((size_t)tag) + be16(value.size()) + value;
}
inline std::string bin(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
inline std::string aid_entry(const std::string &label, const std::string &aid) {
    std::string e = label + "\n" + aid;
    // The leading byte counts label, newline and AID: INTERAC with its 14-character AID gives 7 +
    // 1 + 14 = 22. An entry must stay within 255 bytes.
    return std::string(1, (char)e.size()) + e;
}
inline int count_host(Terminal &t, int scode, int reason = -1) {
    int n = 0;
    for (const faketcpx::HostPacket &h : t.host_packets())
        if (h.type == 4 && h.scode == scode && (reason < 0 || h.reason == reason))
            n++;
    return n;
}

struct Pay {
    Outcome o;
    bool start(Rig &r, unsigned interfaces, int64_t timeout_ms = -1, uint64_t amount = 1234,
               int type = JD_TRANTYPE_PURCHASE) {
        // True means only that the sale was accepted. The driver keeps a pointer to o, so this Pay
        // must outlive the operation.
        return JD_dev_payment_start(r.dev, type, amount, interfaces, timeout_ms,
                                    tcpxrig::outcome_cb, status_cb, &o) == 1;
    }
};

inline void set_model(Rig &r, const char *model) {
    J_kvs_set(r.td()->info, "device_model", model);
}

// --- the chip transaction --------------------------------------------------------------

// START -> two applications -> CONFIRM -> GET_AMOUNT -> CALL_BACK.
inline std::vector<VegaStep> start_steps(const std::string &callback_tags) {
    std::string list =
        aid_entry("VISA CREDIT", "A0000000031010") + aid_entry("INTERAC", "A0000002771010");
    // Each answer's code is the one the next step waits for: 2 brings 3, 3 brings 7, 7 brings 6,
    // and 6 brings 18. To go on past the call-back, append a step for 18.
    return {
        {2, -1, {VegaPacket{3, 0xFF, list, 0}}},
        {3, -1, {VegaPacket{7, 0xFF, "INTERAC", 0}}},
        {7, 1, {VegaPacket{6, 0xFF, "", 0}}},
        {6, -1, {VegaPacket{18, 3, callback_tags, 0}}},
    };
}

struct Chip : Rig {
    using Rig::Rig;
    Outcome start;
    bool begin(uint64_t amount = 0, int menu_pick = 2) {
        if (!term || !dev)
            return false;
        if (open() != JD_RESULT_SUCCESS)
            return false;
        // Rig::open leaves out the driver's open flow, so the model is set by hand.
        set_model(*this, "iPP320");
        term->with_state([&](State &s) {
            // The default pick of 2 gives "002", the second entry of start_steps' list, which
            // matches the INTERAC its next step confirms. The prefix suits single digits only.
            s.menu = {"00" + std::to_string(menu_pick)};
            s.remove_after_ms = 150;
        });
        term->card_event(cards::insert('0', true));
        g_statuses.clear();
        // True means the sale was accepted and has ended, not that it succeeded; check
        // start.result for that.
        return JD_dev_payment_start(dev, JD_TRANTYPE_PURCHASE, amount,
                                    JD_INTERFACE_MSR | JD_INTERFACE_CONTACT, -1,
                                    tcpxrig::outcome_cb, status_cb, &start) == 1 &&
               wait(start);
    }
};

// Tag 5A carries the same card number as the tracks.
inline const std::string kCallbackTags = vtlv(0x5A, bin("4761739001010010")) +
                                         vtlv(0x9F26, bin("0102030405060708")) +
                                         vtlv(0x82, bin("1980"));

}  // namespace tcpxsale
