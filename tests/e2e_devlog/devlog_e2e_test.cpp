// Device logs through the shipped service: with quilvar/ljddebug naming a
// directory (not there yet, parents neither), a sale of each terminal
// family (RBA, TCPX, XPI, Spectrum Pro, Augusta; chip too where the family
// takes chip sales through the service, and an RBA debit sale with its PIN) leaves a log file per device
// session there that shows the exchange (operations, states, frames) and
// holds none of the card's data: not the account number, not the tracks'
// rest after it or the cardholder's name, not the values of the card's own
// tags (56, 57, 5A, 9F6B), no PIN block, and no encrypted card data; with "true" the same
// goes to the service's standard output. Each is looked for
// as text, as upper- and lower-case hex, and inside the bytes every hex
// dump of the log shows (a frame's bytes split over dump lines, or written
// in binary, would pass a plain text search).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_rba/rba_e2e_rig.h"
#include "e2e_spectrum_pro/sp_e2e_rig.h"
#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "fake_rba_pay.h"
#include "fake_rba_prompts.h"
#include "fake_tcpx.h"
#include "fake_xpi.h"
#include "nga_peer.h"
#include "pos_client.h"
#include "spectrum_pro_fake.h"

#ifndef QV_AUGUSTA_SERVICE_BINARY
#error QV_AUGUSTA_SERVICE_BINARY must name the service build with the fake Augusta
#endif

using nlohmann::json;
using sim::pos::Framing;
using sim::pos::get;
using sim::pos::Pairs;

namespace {

const std::string kPan = "4761739001010010";

bool until(const std::function<bool()> &pred, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string hex(const std::string &bytes, bool upper) {
    const char *d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string bin(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool is_hex_pair(const std::string &t) {
    return t.size() == 2 && isxdigit((unsigned char)t[0]) && isxdigit((unsigned char)t[1]);
}

// The bytes each hex dump in a log shows, one string per dump. A dump line
// is an offset of four hex digits, then up to 16 bytes as hex pairs (a
// masked byte as "**", taken as '*'); offset 0000 starts a new dump.
std::vector<std::string> dumped_bytes(const std::string &log) {
    std::vector<std::string> dumps;
    std::istringstream lines(log);
    std::string line;
    bool in_dump = false;
    while (std::getline(lines, line)) {
        // A dump's first line follows its entry's prefix.
        size_t prefix = line.find("]: ");
        if (prefix != std::string::npos && line.find(" [Dev 0x") < prefix)
            line = line.substr(prefix + 3);
        std::istringstream words(line);
        std::string offset, w;
        words >> offset;
        if (offset.size() != 4 || !isxdigit((unsigned char)offset[0]) ||
            !isxdigit((unsigned char)offset[3]) || line.empty() ||
            !isspace((unsigned char)line[0])) {
            in_dump = false;
            continue;
        }
        if (offset == "0000" || !in_dump)
            dumps.emplace_back();
        in_dump = true;
        for (int n = 0; n < 16 && words >> w; ++n) {
            if (w == "**")
                dumps.back() += '*';
            else if (is_hex_pair(w))
                dumps.back() += (char)std::stoi(w, nullptr, 16);
            else
                break;
        }
    }
    return dumps;
}

// The contactless track 2 (9F6B) and track 1 equivalent (56) that the fakes'
// chip cards are given besides their own tags, as hex.
const std::string k9F6B = kPan + "D25122011000000000000F";
const std::string k56 = hex("B" + kPan + "^TEST/CARD^2512201", true);
std::string tlv_hex(const std::string &tag, const std::string &value_hex) {
    return tag + hex(std::string(1, (char)(value_hex.size() / 2)), true) + value_hex;
}
const std::string kMoreCardTags = tlv_hex("9F6B", k9F6B) + tlv_hex("56", k56);

// What a family's sales must leave in the device logs, and must not.
struct Evidence {
    // The card's data: a name for the failure message, and its bytes.
    std::vector<std::pair<std::string, std::string>> secrets;
    // Texts every sale's log shows: operations and frames of the exchange.
    std::vector<std::string> shown;
};

// The card data the fakes' swiped and chip cards carry, as text or bytes.
void add_card(Evidence *ev, const std::string &track2_rest, const std::string &name,
              const std::vector<std::string> &tag_values_hex) {
    ev->secrets.push_back({"account number", kPan});
    ev->secrets.push_back({"account number (binary)", bin(kPan)});
    if (!track2_rest.empty())
        ev->secrets.push_back({"track 2 after the account", track2_rest});
    if (!name.empty())
        ev->secrets.push_back({"cardholder name", name});
    for (const std::string &v : tag_values_hex)
        ev->secrets.push_back({"card tag value " + v, bin(v)});
    ev->secrets.push_back({"card tag 9F6B", bin(k9F6B)});
    ev->secrets.push_back({"card tag 56", bin(k56)});
}

constexpr size_t kPiece = 12;

// One device log's text: it shows the exchange, every entry with its
// device prefix, and holds no secret in any form.
void check_log_text(const std::string &text, const Evidence &ev) {
    EXPECT_NE(text.find(" [Dev 0x"), std::string::npos);
    EXPECT_NE(text.find("OP START"), std::string::npos);
    EXPECT_NE(text.find("State: "), std::string::npos);
    std::vector<std::string> dumps = dumped_bytes(text);
    for (const auto &[what, bytes] : ev.secrets) {
        for (const std::string &form : {bytes, hex(bytes, true), hex(bytes, false)}) {
            EXPECT_EQ(text.find(form), std::string::npos) << what << " as " << form;
            // A long secret may be split over frames or reports: any piece
            // of 12 bytes counts that is its own (not a run of zeros that
            // any frame may hold).
            for (size_t at = 0; at == 0 || at + kPiece <= form.size(); ++at) {
                std::string piece = form.substr(at, kPiece);
                if (piece.size() == kPiece && std::set<char>(piece.begin(), piece.end()).size() < 6)
                    continue;
                for (const std::string &d : dumps)
                    EXPECT_EQ(d.find(piece), std::string::npos)
                        << what << " inside a dumped frame: " << hex(d, true);
            }
        }
    }
    for (const std::string &s : ev.shown) EXPECT_NE(text.find(s), std::string::npos) << s;
}

// The log files in dir: at least `sessions` of them, each named from the
// device, for its owner only, each checked as above (what every sale shows
// is looked for in all of them together).
void check_logs(const std::string &dir, const Evidence &ev, size_t sessions,
                const std::string &name_part) {
    std::vector<std::pair<std::string, std::string>> files;
    e2e::files_under(dir, &files);
    ASSERT_GE(files.size(), sessions) << "one log per device session in " << dir;
    Evidence each = ev;
    each.shown.clear();
    std::string all;
    for (const auto &[path, text] : files) {
        SCOPED_TRACE(path);
        std::string base = path.substr(path.rfind('/') + 1);
        EXPECT_NE(base.find(name_part), std::string::npos);
        EXPECT_EQ(base.substr(base.size() - 4), ".log");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << "a device log is for its owner only";
        check_log_text(text, each);
        all += text;
    }
    for (const std::string &s : ev.shown) EXPECT_NE(all.find(s), std::string::npos) << s;
}

std::string ljddebug_line(const e2e::Home &h, std::string *dir) {
    *dir = h.root + "/logs/devices";
    return "ljddebug=" + *dir + "\n";
}

json approval() {
    return {{"match", {{"action", "sale"}}},
            {"reply",
             {{"code", "AUTH"},
              {"ttid", "9001"},
              {"auth", "C9001"},
              {"rcpt_resp_code", "00"},
              {"rcpt_auth", "C9001"},
              {"icc", "8A023030910A0102030405060708090A"},
              {"account", kPan}}}};
}

// The server's answers; with_debit adds a debit card type (then a swiped
// sale without b_cardclass would ask the cardholder which one).
json server(const char *emv, bool with_debit = false) {
    json params = {{{"cardtype", "VISA"},
                    {"auth_merchid", "123456789"},
                    {"auth_proc", "tsys"},
                    {"indcode", "r"},
                    {"emv", emv}}};
    if (with_debit)
        params.push_back({{"cardtype", "VISADEBIT"},
                          {"auth_merchid", "123456789"},
                          {"auth_proc", "tsys"},
                          {"indcode", "r"},
                          {"emv", ""}});
    return {{"rules", json::array({approval()})}, {"cardparams", params}};
}

void expect_approved(const sim::pos::Reply &r) {
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
    EXPECT_EQ(get(r, "code"), "AUTH") << r.raw;
}

// The INI file of a rig that starts its service itself.
void write_ini(const e2e::Home &h, uint16_t pellox_port, uint16_t port, const std::string &extra) {
    h.make_conf();
    e2e::write_file(h.ini(),
                    "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox_port) +
                        "\n[quilvar]\nport=" + std::to_string(port) + "\n" + extra,
                    0600);
}

sim::pos::Reply ask(uint16_t port, Framing f, const Pairs &request) {
    sim::pos::Options o;
    o.port = port;
    o.insecure = true;
    o.timeout_ms = 90000;
    sim::pos::Reply r;
    for (int i = 0; i < 200; ++i) {
        std::string err;
        EXPECT_TRUE(sim::pos::send(o, f, "s-1", request, &r, &err)) << err;
        if (get(r, "b_errorcode") != "DEVICE_INUSE")
            break;
        usleep(50000);
    }
    return r;
}

Pairs sale(const std::string &user, const std::string &device, const std::string &type) {
    return {{"b_action", "txnrequest"}, {"action", "sale"},     {"amount", "10.00"},
            {"b_device", device},       {"b_devicetype", type}, {"b_id", user},
            {"username", user},         {"password", "pw"},     {"b_flags", "notip"}};
}

// --- RBA: a swiped, a chip and a debit sale ---------------------------------------

const char kRbaPinBlock[] = "7A3C19E0B2D45F86";
const char kRbaKsn[] = "0102030405E000000007";

void rba_sales() {
    rbae2e::Rig rig;
    std::string dir;
    rig.quilvar_ini = ljddebug_line(rig.h, &dir);
    ASSERT_TRUE(rig.start(
        rbae2e::Wire::Serial,
        [](fakerba::Terminal &t) {
            fakerba::install_payment(t);
            t.with_state(
                [](fakerba::State &st) { st.profiles.at("visa_chip").emv_tlv += kMoreCardTags; });
            // The cardholder signs when the swiped sale asks.
            fakerba::install_prompts(t);
            // The debit sale's PIN entry answers its PIN block and KSN.
            fakerba::with_prompts(t, [](fakerba::PromptScript &p) {
                p.strokes = {{{100, 100}, {200, 150}}};
                p.pin = std::string("0") + kRbaPinBlock + kRbaKsn;
            });
        },
        server("contact|contactless")))
        << rig.s.err();
    fakerba::State st = rig.term->state();
    for (const char *card : {"visa_swipe", "visa_chip"}) {
        SCOPED_TRACE(card);
        rbae2e::Dealer d(*rig.term, {card});
        expect_approved(
            rig.ask(sale(std::string("shop:") + card, rig.device, "ingenico_rba"), Framing::Stx));
    }
    {
        SCOPED_TRACE("debit");
        rig.pellox->set_rules(server("contact|contactless", true));
        rbae2e::Dealer d(*rig.term, {"visa_swipe"});
        Pairs debit = sale("shop:debit", rig.device, "ingenico_rba");
        debit.push_back({"b_cardclass", "debit"});
        expect_approved(rig.ask(debit, Framing::Xml));
        EXPECT_GE(rig.term->received_count("31."), 1) << "the PIN was asked";
    }
    rig.idle();
    const fakerba::CardProfile &chip = st.profiles.at("visa_chip");
    Evidence ev;
    std::string t2 = chip.track2, t1 = chip.track1;
    add_card(&ev, t2.substr(t2.find('=')),
             t1.substr(t1.find('^') + 1, t1.rfind('^') - t1.find('^') - 1),
             {"4761739001010010D25122011000000000000F", "4761739001010010"});
    ev.secrets.push_back({"PIN block", kRbaPinBlock});
    ev.secrets.push_back({"PIN block and KSN", std::string(kRbaPinBlock) + kRbaKsn});
    ev.shown = {"OP START", "23.", "33.02", "31."};
    rig.s.ended(false);
    check_logs(dir, ev, 3, "ingenico_rba");
}

// --- TCPX: a swiped and a chip sale ------------------------------------------------

std::string be16(size_t v) {
    return std::string{(char)(v >> 8), (char)(v & 0xFF)};
}
std::string vtlv(int tag, const std::string &value) {
    return be16((size_t)tag) + be16(value.size()) + value;
}

const std::string kTcpxTrack2 = kPan + "=25122011143878089";
const std::string kTcpxTrack1 = "B" + kPan + "^VISA TEST/CARD^2512201114387808900000";
const std::string kTcpx57 = kPan + "D2512201114387808F";

// VEGA's side of an approved chip sale with the card's tags at the call-back.
std::vector<faketcpx::VegaStep> tcpx_chip_script() {
    using faketcpx::VegaPacket;
    std::string e = "VISA CREDIT\nA0000000031010";
    std::string list = std::string(1, (char)e.size()) + e;
    std::string tags = vtlv(0x5A, bin(kPan)) + vtlv(0x5F24, bin("251231")) +
                       vtlv(0x57, bin(kTcpx57)) + vtlv(0x9F26, bin("0102030405060708")) +
                       vtlv(0x9F27, bin("80")) + vtlv(0x82, bin("1980")) +
                       vtlv(0x9F02, bin("000000001000")) + vtlv(0x84, bin("A0000000031010")) +
                       vtlv(0x9F6B, bin(k9F6B)) + vtlv(0x56, bin(k56));
    return {
        {2, -1, {VegaPacket{3, 0xFF, list, 0}}},
        {3, -1, {VegaPacket{7, 0xFF, "VISA CREDIT", 0}}},
        {7, 1, {VegaPacket{6, 0xFF, "", 0}}},
        {6, -1, {VegaPacket{18, 3, tags, 0}}},
        {18, 1, {VegaPacket{14, 0xFF, "", 0}}},
        {14, -1, {VegaPacket{17, 2, vtlv(0x9F27, bin("40")), 0}}},
    };
}

// With ljddebug "true" the same goes to the console (the service's standard
// output) instead.
void tcpx_sales_to(bool console) {
    e2e::Home h;
    e2e::Service s;
    std::string dir;
    std::string extra = console ? "ljddebug=true\n" : ljddebug_line(h, &dir);
    sim::FakePellox::Options o;
    o.rules = server("contact");
    sim::FakePellox pellox(o);
    std::unique_ptr<faketcpx::Terminal> term = faketcpx::Terminal::pty();
    ASSERT_TRUE(pellox.ok() && term);
    term->with_state([](faketcpx::State &st) {
        st.model = "iPP320";
        st.serial = "123456 000000AB";
        st.remove_after_ms = 300;
    });
    uint16_t port = e2e::free_port();
    write_ini(h, pellox.port(), port, extra);
    ASSERT_TRUE(s.start(h, {}) && s.wait_listening(port)) << s.err();
    std::string device = "SER:" + term->device_path();
    term->card_event(faketcpx::cards::swipe(kTcpxTrack2, kTcpxTrack1));
    expect_approved(ask(port, Framing::Stx, sale("shop:swipe", device, "ingenico_tcpx")));
    term->script_transaction(tcpx_chip_script());
    term->card_event(faketcpx::cards::insert());
    expect_approved(ask(port, Framing::Xml, sale("shop:chip", device, "ingenico_tcpx")));
    until([&] { return !term->state().card_in_reader; });
    s.ended(false);
    Evidence ev;
    add_card(&ev, kTcpxTrack2.substr(kPan.size()), "VISA TEST/CARD", {kTcpx57});
    // The swipe's tracks as the wire carries them, in the six-bit armour,
    // at each of the three places a byte can fall in a group of three.
    std::string block = faketcpx::cards::msr_block(kTcpxTrack2, kTcpxTrack1);
    for (size_t shift = 0; shift < 3; ++shift)
        ev.secrets.push_back(
            {"armoured tracks (shift " + std::to_string(shift) + ")",
             faketcpx::Terminal::armour(std::string(shift, '\0') + block).substr(shift ? 4 : 0)});
    ev.shown = {"OP START", "58.A040", "CONVERTED FROM P1.6"};
    if (console)
        check_log_text(s.out(), ev);
    else
        check_logs(dir, ev, 2, "ingenico_tcpx");
}

void tcpx_sales() {
    tcpx_sales_to(false);
}
void tcpx_sales_to_console() {
    tcpx_sales_to(true);
}

// --- XPI: a swiped sale, then a chip sale on the loaded terminal ----------------------

void xpi_sales() {
    e2e::Home h;
    e2e::Service s;
    std::string dir;
    std::string extra = ljddebug_line(h, &dir);
    sim::FakePellox::Options o;
    o.rules = server("");
    sim::FakePellox pellox(o);
    std::unique_ptr<fakexpi::Terminal> term = fakexpi::Terminal::pty();
    ASSERT_TRUE(pellox.ok() && term);
    uint16_t port = e2e::free_port();
    write_ini(h, pellox.port(), port, extra);
    ASSERT_TRUE(s.start(h, {}) && s.wait_listening(port)) << s.err();
    std::string device = "SER:" + term->device_path();
    expect_approved(ask(port, Framing::Stx, sale("shop:swipe", device, "verifone_vx")));
    pellox.set_rules(server("contact"));
    term->with_state([](fakexpi::State &st) {
        st.chip_tlv =
            bin("4F07A00000000310105A084761739001010010"
                "57134761739001010010D29121011000000000000F5F24032912319F390105C20101" +
                kMoreCardTags);
    });
    Pairs load = sale("shop:load", device, "verifone_vx");
    load[0].second = "deviceload";
    EXPECT_EQ(get(ask(port, Framing::Stx, load), "b_errorcode"), "SUCCESS");
    expect_approved(ask(port, Framing::Xml, sale("shop:chip", device, "verifone_vx")));
    EXPECT_GE(term->received_count("C30"), 1) << "the second sale was a chip sale";
    s.ended(false);
    fakexpi::State st = term->state();
    Evidence ev;
    add_card(&ev, st.track2.substr(st.track2.find('=')), "TEST/CARD",
             {"4761739001010010D29121011000000000000F"});
    ev.shown = {"OP START", "S20", "C30"};
    check_logs(dir, ev, 3, "verifone_vx");
}

// --- Spectrum Pro: a swiped sale -----------------------------------------------------

void spectrum_pro_sales() {
    spe2e::Rig rig;
    std::string dir;
    std::string extra = ljddebug_line(rig.h, &dir);
    sim::FakePellox::Options po;
    po.rules = server("");
    ASSERT_TRUE(rig.start(po, "SPE2E0001", extra)) << rig.s.err();
    rig.reader->present_card(spfake::Card::Stripe);
    expect_approved(
        rig.ask(rig.request("shop:swipe", "txnrequest", {{"action", "sale"}, {"amount", "10.00"}}),
                Framing::Stx));
    rig.s.ended(false);
    // The reader's stripe record: masked tracks (the name in them), then
    // the encrypted tracks, as the fake builds it.
    ngapeer::MsrRecord r;
    r.track_len[0] = unsigned(strlen("%B4761********0010^TEST/CARDHOLDER^2512*****************?"));
    r.track_len[1] = unsigned(strlen(";4761********0010=2512***************?"));
    r.masked_status = 0x03 | 0x80;
    r.enc_status = 0x03 | 0x18 | 0x80;
    Evidence ev;
    add_card(&ev, "=25121011000012345678", "TEST/CARDHOLDER", {});
    ev.secrets.push_back({"encrypted track 1", r.encrypted_track(0)});
    ev.secrets.push_back({"encrypted track 2", r.encrypted_track(1)});
    ev.shown = {"OP START"};
    check_logs(dir, ev, 1, "idtech_spectrum_pro");
}

// --- Augusta: a swiped sale (the reader lives inside the service's test build) --------

void augusta_sales() {
    e2e::Home h;
    unlink(h.binary.c_str());
    ASSERT_EQ(symlink(QV_AUGUSTA_SERVICE_BINARY, h.binary.c_str()), 0);
    e2e::Service s;
    std::string dir;
    std::string extra = ljddebug_line(h, &dir);
    sim::FakePellox::Options o;
    o.rules = server("");
    sim::FakePellox pellox(o);
    ASSERT_TRUE(pellox.ok());
    std::string fake_dir = h.root + "/augusta";
    mkdir(fake_dir.c_str(), 0700);
    e2e::write_file(fake_dir + "/card", "swipe", 0600);
    setenv("QV_TEST_AUGUSTA", fake_dir.c_str(), 1);
    uint16_t port = e2e::free_port();
    write_ini(h, pellox.port(), port, extra);
    bool up = s.start(h, {}) && s.wait_listening(port);
    unsetenv("QV_TEST_AUGUSTA");
    ASSERT_TRUE(up) << s.err();
    expect_approved(
        ask(port, Framing::Stx, sale("shop:swipe", "usb:AUG0000001", "idtech_augusta")));
    s.ended(false);
    // The card the fake inside the service swipes.
    ngapeer::MsrRecord r;
    r.track_len[1] = 37;
    r.masked_status = 0x02 | 0x80;
    r.enc_status = 0x02 | 0x80;
    Evidence ev;
    ev.secrets.push_back({"encrypted track 2", r.encrypted_track(1)});
    ev.shown = {"OP START"};
    check_logs(dir, ev, 1, "idtech_augusta");
}

struct Family {
    const char *name;
    void (*sales)();
};

const Family kFamilies[] = {
    {"Rba", rba_sales},
    {"Tcpx", tcpx_sales},
    {"TcpxToTheConsole", tcpx_sales_to_console},
    {"Xpi", xpi_sales},
    {"SpectrumPro", spectrum_pro_sales},
    {"Augusta", augusta_sales},
};

void PrintTo(const Family &f, std::ostream *os) {
    *os << f.name;
}

class DeviceLogE2E : public ::testing::TestWithParam<Family> {};

TEST_P(DeviceLogE2E, SaleWritesASessionLogThatShowsTheExchangeAndNoCardData) {
    GetParam().sales();
}

INSTANTIATE_TEST_SUITE_P(Families, DeviceLogE2E, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
