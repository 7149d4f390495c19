// The fake RBA terminal's card slot and EMV scripts (see fake_rba_pay.h).
#include "fake_rba_pay.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "fake_rba_setup.h"

namespace fakerba {

namespace {

const std::string F(1, FS);

// A contact Visa card's ICC data as the terminal gathers it (real tag
// formats): AID, application label, track 2 equivalent, PAN, expiry,
// name, cryptogram, its data, counters, TVR, amounts, country and
// currency, dates, unpredictable number, CVM results, terminal data.
const char kVisaChipTlv[] =
    "4F07A0000000031010500B564953412043524544495457134761739001010010D25122011000000000000F5A"
    "0847617390010100105F24032512315F20145649534120544553542F43415244484F4C4445525F3401018202"
    "20008407A0000000031010950500800080009A032512199C01009F02060000000010009F0306000000000000"
    "9F0607A00000000310109F090200969F100706010A03A000009F1A0208409F1E0831323334353637389F2608"
    "C2A5F3E1D4B697A89F2701809F3303E0F8C89F34031E03009F3501229F360200019F3704A1B2C3D45F2A0208"
    "409F4104000000015F280208409F0702FF00";
const char kVisaClessTlv[] =
    "4F07A000000003101057124761739001010010D25122011000000000005A0847617390010100105F24032512"
    "3182020000950500000000009A032512199C01009F02060000000010009F2608A1B2C3D4E5F607189F270180"
    "9F360200029F3704DEADBEEF9F6E04207000009F6604B6004000";

const char kTrack1[] = "B4761739001010010^VISA TEST/CARDHOLDER^25122011000000000000000";
const char kTrack2[] = "4761739001010010=25122011000000000000";

// A "33.01" EMV status answer stopped at a step: the card-inserted letter
// ten characters after "33.", the step letter after the 32 characters that
// follow the status.
std::string pad(char step) {
    return card_status(true) + std::string(26, '0') + step;
}

std::map<std::string, std::vector<std::string>> default_scripts() {
    std::map<std::string, std::vector<std::string>> s;
    // Contact purchase: card data at the amount, stop at H for the
    // continue, online request after the amount, approval and removal.
    s["contact"] = {
        "33.00.0000\n33.00.00\n" + pad('F'),
        "33.09.0000" + F + "R" + F + "T9F02\n33.02.0000" + F + "{TAGS}\n" + pad('H'),
        "33.09.0000" + F + "R" + F + F + "36000\n33.09.00",
        "04.1\n04.0",
        "13.\n33.03.0000" + F + "{TAGS}",
        "33.04.0000\n33.05.0000" + F + "D1003:01:aA" + F + "T8A:02:h3030" + F +
            "T9F27:01:h40\n09.000000O",
    };
    // The card declines after the host approved it.
    s["contact_decline"] = s["contact"];
    s["contact_decline"].back() =
        "33.04.0000\n33.05.0000" + F + "D1003:01:aD" + F + "T9F27:01:h00\n09.000000O";
    // The card declines offline before the host is asked.
    s["offline_decline"] = {
        s["contact"][0],
        s["contact"][1],
        s["contact"][2],
        "04.1\n33.05.0000" + F + "D1003:01:aD" + F + "T9F27:01:h00",
    };
    // A zero amount: after the online request the card stops at U, the
    // quick remove ends it, the card declines as not authorized.
    s["zero"] = {
        s["contact"][0],
        s["contact"][1],
        s["contact"][2],
        "04.1\n04.0",
        "13.\n33.03.0000" + F + "{TAGS}",
        "33.04.0000\n" + pad('U'),
        "33.09.0000" + F + "J\n33.05.0000" + F + "D1003:01:aD\n09.000000O",
    };
    // A refund: the driver stops the card's processing at H ("A"), the
    // terminal hands the data over for the online refund and completes.
    s["refund_abort"] = {
        s["contact"][0],
        s["contact"][1],
        "33.09.0000" + F + "A" + F + F + "36000\n33.03.0000" + F + "{TAGS}",
        "33.04.0000\n33.05.0000" + F + "D1003:01:aC" + F + "T9F27:01:h00" + F +
            "T95:05:h0000000000\n09.000000O",
    };
    // Contactless EMV: card data and the online request come with the tap;
    // the completion's first answer ends it.
    s["cless"] = {
        "*\n33.02.0000" + F + "{TAGS}\n33.03.0000" + F + "{TAGS}",
        "33.04.0000\n33.05.0000" + F + "D1003:01:aA" + F + "T8A:02:h3030",
    };
    return s;
}

CardProfile profile(const std::string &entry, const std::string &tlv = "",
                    const std::string &script = "") {
    CardProfile p;
    p.track1 = kTrack1;
    p.track2 = kTrack2;
    p.emv_tlv = tlv;
    p.extra["entry"] = entry;
    if (!script.empty())
        p.extra["script"] = script;
    return p;
}

void default_profiles(State &s) {
    auto add = [&](const std::string &name, CardProfile p) {
        if (!s.profiles.count(name))
            s.profiles[name] = std::move(p);
    };
    add("visa_swipe", profile("swipe"));
    CardProfile ta = profile("swipe_enc");
    ta.track1 = "B476173******0010^VISA TEST/CARDHOLDER^2512?";
    ta.track2 = "476173******0010=2512?";
    ta.extra["block"] = "3F8A77C0D1E2:0:TAKEY0001";
    add("visa_swipe_ta", ta);
    add("visa_chip", profile("chip", kVisaChipTlv, "contact"));
    add("visa_chipfail", profile("chipfail"));
    add("visa_cless", profile("cless", kVisaClessTlv, "cless"));
    CardProfile msd = profile("msd");
    msd.extra["9F6E"] = "20700000";
    add("visa_msd", msd);
    for (auto &[name, lines] : default_scripts())
        if (!s.emv_scripts.count(name))
            s.emv_scripts[name] = lines;
}

struct Model;
std::mutex g_models_mu;
std::map<Terminal *, std::shared_ptr<Model>> g_models;

struct Model {
    std::mutex mu;
    bool card_wait = false;
    std::string presented;  // the card the cardholder holds ready
    std::string request_id = "23";
    std::string modes = "MCS";  // entry modes of the card request
    std::string script;
    size_t step = 0;
};

std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find('\n', start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

std::string fill(const std::string &payload, const std::string &tlv) {
    std::string out = payload;
    size_t at = out.find("{TAGS}");
    if (at != std::string::npos)
        out.replace(at, 6, rba_tags_of(tlv));
    return out;
}

// The payloads of the script step a host message releases (the model's
// lock held). `host` empty: the steps due at once ("*").
std::vector<std::string> play(Model &m, const State &s, const std::string &host) {
    std::vector<std::string> out;
    auto it = s.emv_scripts.find(m.script);
    if (m.script.empty() || it == s.emv_scripts.end())
        return out;
    const CardProfile *card = nullptr;
    auto pit = s.profiles.find(s.card);
    if (pit != s.profiles.end())
        card = &pit->second;
    while (m.step < it->second.size()) {
        std::vector<std::string> lines = split_lines(it->second[m.step]);
        const std::string &trigger = lines[0];
        bool due = host.empty() ? trigger == "*" : host.compare(0, trigger.size(), trigger) == 0;
        if (!due)
            break;
        m.step++;
        for (size_t i = 1; i < lines.size(); i++)
            out.push_back(fill(lines[i], card ? card->emv_tlv : ""));
        if (!host.empty())
            break;
    }
    return out;
}

// The entry-mode letter a card is read through: "M" stripe, "S" chip,
// "C" contactless.
char mode_of(const std::string &entry) {
    if (entry == "chip" || entry == "chipfail")
        return 'S';
    if (entry == "cless" || entry == "msd")
        return 'C';
    return 'M';
}

// The card's answer to the card request, and the script it starts. A card
// the request does not read (a chip card when the chip reader is not
// enabled) gets no answer: the terminal goes on waiting.
std::vector<std::string> card_answer(Model &m, State &s) {
    std::vector<std::string> out;
    auto it = s.profiles.find(s.card);
    if (it == s.profiles.end())
        return out;
    const CardProfile &p = it->second;
    std::string entry = p.extra.count("entry") ? p.extra.at("entry") : "swipe";
    if (m.modes.find(mode_of(entry)) == std::string::npos)
        return out;
    std::string head = m.request_id + ".";
    if (entry == "swipe")
        out.push_back(head + "0M" + p.track1 + F + p.track2);
    else if (entry == "swipe_enc")
        out.push_back(head + "0M" + p.track1 + F + p.track2 + F + p.extra.at("block"));
    else if (entry == "chip")
        out.push_back(head + "0S");
    else if (entry == "chipfail")
        out.push_back(head + "1S");
    else if (entry == "cless")
        out.push_back(head + "0E");
    else if (entry == "msd") {
        out.push_back(head + "0C" + p.track1 + F + p.track2);
        s.variables[606] = p.extra.count("9F6E") ? p.extra.at("9F6E") : "";
    }
    m.card_wait = false;
    m.script = p.extra.count("script") ? p.extra.at("script") : "";
    m.step = 0;
    for (std::string &x : play(m, s, "")) out.push_back(x);
    return out;
}

// Only a chip card stays in the slot; a swiped or tapped one is presented
// and gone.
bool chip_in_slot(const State &s) {
    auto it = s.profiles.find(s.card);
    if (it == s.profiles.end())
        return false;
    auto e = it->second.extra.find("entry");
    return e != it->second.extra.end() && (e->second == "chip" || e->second == "chipfail");
}

}  // namespace

std::string rba_tags_of(const std::string &hex) {
    std::string out;
    size_t i = 0;
    auto byte = [&](size_t at) { return std::stoi(hex.substr(at, 2), nullptr, 16); };
    while (i + 4 <= hex.size()) {
        size_t start = i;
        int first = byte(i);
        i += 2;
        if ((first & 0x1F) == 0x1F) {
            while (i + 2 <= hex.size() && (byte(i) & 0x80)) i += 2;
            i += 2;
        }
        std::string tag = hex.substr(start, i - start);
        if (i + 2 > hex.size())
            break;
        size_t len = (size_t)byte(i);
        i += 2;
        if (len & 0x80) {
            size_t n = len & 0x7F;
            len = 0;
            for (size_t k = 0; k < n && i + 2 <= hex.size(); k++, i += 2)
                len = len * 256 + (size_t)byte(i);
        }
        if (i + len * 2 > hex.size())
            break;
        char l[8];
        snprintf(l, sizeof l, "%02zX", len);
        if (!out.empty())
            out += F;
        out += "T" + tag + ":" + l + ":h" + hex.substr(i, len * 2);
        i += len * 2;
    }
    return out;
}

void install_payment(Terminal &t) {
    auto m = std::make_shared<Model>();
    t.with_state([](State &s) { default_profiles(s); });
    Terminal::Handler h = [m](Terminal &term, int id, const std::string &payload) {
        std::vector<std::string> out;
        term.with_state([&](State &s) {
            std::lock_guard<std::mutex> lock(m->mu);
            if (id == 23 || id == 87) {
                m->card_wait = true;
                m->request_id = payload.substr(0, 2);
                // The last field holds the entry modes.
                size_t at = payload.rfind(F);
                m->modes = at == std::string::npos ? "MCS" : payload.substr(at + 1);
                if (s.card.empty() && !m->presented.empty())
                    s.card = std::exchange(m->presented, "");
                if (!s.card.empty())
                    out = card_answer(*m, s);
                return;
            }
            out = play(*m, s, payload);
            if (!out.empty())
                return;
            if ((id == 15 && payload == "15.6") || (id == 0 && payload == "00.00")) {
                // The EMV transaction is canceled: the terminal asks for
                // the card and reports it taken out.
                m->script.clear();
                out.push_back(id == 0 ? payload : "09.000000O");
                if (id == 0)
                    out.push_back("09.000000O");
                return;
            }
            if (id == 33 && payload.compare(0, 5, "33.01") == 0)
                out.push_back(card_status(chip_in_slot(s)));
            else if (id == 33 && payload.compare(0, 12, "33.09.0000" + F + "T") == 0)
                out.push_back("33.09.00");  // tags set
            else if (id == 33 && payload.compare(0, 5, "33.08") == 0)
                out.push_back("33.08.0000");  // contactless configuration chosen
            else if (id == 4)
                out.push_back("04.0");
            else if (id == 0)
                out.push_back(payload);  // the reset's answer, as built in
        });
        for (const std::string &p : out) {
            if (p.compare(0, 10, "09.000000O") == 0)
                term.with_state([](State &s) { s.card.clear(); });
            term.reply(p);
        }
    };
    for (int id : {0, 4, 13, 15, 23, 33, 87}) t.set_handler(id, h);
    std::lock_guard<std::mutex> lock(g_models_mu);
    g_models[&t] = m;
}

void insert_card(Terminal &t, const std::string &card) {
    std::shared_ptr<Model> m;
    {
        std::lock_guard<std::mutex> lock(g_models_mu);
        m = g_models[&t];
    }
    std::vector<std::string> out;
    t.with_state([&](State &s) {
        s.card = card;
        if (!m)
            return;
        std::lock_guard<std::mutex> lock(m->mu);
        if (m->card_wait)
            out = card_answer(*m, s);
    });
    for (const std::string &p : out) t.send_unsolicited(p);
}

void present_card(Terminal &t, const std::string &card) {
    std::shared_ptr<Model> m;
    {
        std::lock_guard<std::mutex> lock(g_models_mu);
        m = g_models[&t];
    }
    if (!m)
        return;
    std::vector<std::string> out;
    t.with_state([&](State &s) {
        std::lock_guard<std::mutex> lock(m->mu);
        if (!m->card_wait) {
            m->presented = card;
            return;
        }
        s.card = card;
        out = card_answer(*m, s);
    });
    for (const std::string &p : out) t.send_unsolicited(p);
}

void remove_card(Terminal &t) {
    t.with_state([](State &s) { s.card.clear(); });
    t.send_unsolicited("09.000000O");
}

void ask_represent(Terminal &t) {
    t.send_unsolicited("09.000000R");
}

}  // namespace fakerba
