// quilvar-nogui's payment-server link end to end: the real binary, the fake
// payment server over TLS (checked against the fake's CA unless a case is
// about the levels), and both POS framings. What the fake logs of each
// request is the evidence of what the service sent.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "e2e_pos/tls_pipe.h"
#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"

using namespace e2e;
using nlohmann::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

const char *kVersion = "8.4.2 BUILD 52130 (linux armhf)";
const char *kCsv = "batchnum,status,total\r\n7,open,\"1,234.50\"\r\n8,closed,0.00\r\n";
const char *kNasty = "line1\r\nline2\x01\x1b[31m end";

const char *name(Framing f) {
    return f == Framing::Stx ? "stx" : "xml";
}

// A CA directory holding the fake's certificate under its hashed name, as
// OpenSSL looks certificates up there.
bool make_ca_dir(const std::string &dir, const std::string &cert_file) {
    mkdir(dir.c_str(), 0755);
    FILE *f = fopen(cert_file.c_str(), "r");
    if (!f)
        return false;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x)
        return false;
    char hashed[32];
    snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(x));
    X509_free(x);
    write_file(dir + hashed, read_file(cert_file));
    return true;
}

struct Running {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;
    std::string error;

    // pellox_section: extra [pellox] keys; {cadir} stands for a CA directory
    // that trusts the fake.
    bool start(const json &rules, std::string pellox_section,
               const std::string &quilvar_section = "") {
        sim::FakePellox::Options o;
        o.rules = rules;
        pellox = std::make_unique<sim::FakePellox>(o);
        if (!pellox->ok()) {
            error = "fake payment server: " + pellox->error();
            return false;
        }
        std::string cadir = h.root + "/ca";
        if (!make_ca_dir(cadir, pellox->cert_file())) {
            error = "no CA directory";
            return false;
        }
        for (size_t at; (at = pellox_section.find("{cadir}")) != std::string::npos;)
            pellox_section.replace(at, 7, cadir);
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) + "\n" +
                       pellox_section + "[quilvar]\nport=" + std::to_string(port) + "\n" +
                       quilvar_section,
                   0600);
        if (!s.start(h, {}) || !s.wait_listening(port)) {
            error = "service did not start: " + s.err();
            return false;
        }
        return true;
    }

    sim::pos::Reply send(Framing f, const Pairs &pairs, const std::string &id = "t-1") {
        sim::pos::Options o;
        o.port = port;
        o.insecure = true;
        o.timeout_ms = 40000;
        sim::pos::Reply r;
        std::string err;
        EXPECT_TRUE(sim::pos::send(o, f, id, pairs, &r, &err)) << err;
        EXPECT_EQ(r.identifier, id);
        return r;
    }

    // What the fake received from this user, oldest first.
    std::vector<json> seen(const std::string &user) const { return pellox->params_of(user); }
};

// The name of a request as the fake's log shows it.
std::string request_name(const json &p) {
    std::string a = p.value("action", "");
    if (a == "admin") {
        std::string sub = p.value("admin", "");
        return sub == "merchinfo" ? p.value("merchinfo", "") : sub;
    }
    return a;
}

std::vector<std::string> names(const std::vector<json> &reqs) {
    std::vector<std::string> out;
    for (auto &r : reqs) out.push_back(request_name(r));
    return out;
}

Pairs user(const std::string &u) {
    return {{"username", u}, {"password", "secret"}};
}

Pairs with(Pairs a, const Pairs &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kCardParamsRs =
    "cardtype,auth_merchid,auth_proc,indcode,emv\nVISA,123456789,tsys,rs,\nMC,987654321,tsys,rs,\n";

json main_rules() {
    json faults = json::object();
    json rules = json::array();
    for (const char *fr : {"stx", "xml"}) {
        std::string s = fr;
        faults["shop:permsdeny-" + s] = {{"getperms", "deny"}};
        faults["shop:badcsv-" + s] = {{"getperms", "badcsv"}};
        faults["shop:noobscure-" + s] = {{"getperms", "noobscure"}};
        faults["shop:nocsv-" + s] = {{"getperms", "auth_nocsv"}};
        faults["shop:cardrows-" + s] = {{"cardparams", "norows"}};
        faults["shop:permsclose-" + s] = {{"getperms", "close"}};
        faults["shop:silent-" + s] = {{"chkpwd", "silent"}};
        faults["shop:bare-" + s] = {{"chkpwd", "deny_bare"}};
        faults["shop:held-" + s] = {{"settle", "delay:1.5"}};
        faults["shop:cancel-" + s] = {{"settle", "delay:1.5"}};
        rules.push_back({{"match",
                          {{"username", "shop:keyed-" + s},
                           {"admin", "merchinfo"},
                           {"merchinfo", "cardparams"}}},
                         {"csv", kCardParamsRs}});
    }
    rules.push_back({{"match", {{"username", "shop:badpw*"}, {"action", "chkpwd"}}},
                     {"reply", {{"code", "DENY"}, {"verbiage", "bad pw"}}}});
    rules.push_back({{"match", {{"action", "settle"}}},
                     {"reply", {{"code", "AUTH"}, {"verbiage", "Batch settled"}, {"batch", "7"}}}});
    rules.push_back({{"match", {{"action", "bt"}}}, {"csv", kCsv}});
    rules.push_back(
        {{"match", {{"action", "nasty"}}}, {"reply", {{"code", "DENY"}, {"verbiage", kNasty}}}});
    return {{"faults", faults}, {"rules", rules}};
}

class PelloxLink : public ::testing::Test {
  protected:
    static inline Running *svc = nullptr;
    static void SetUpTestSuite() {
        svc = new Running();
        if (!svc->start(main_rules(), "ssl_cert_validate=full\nssl_cadir={cadir}\n"))
            fprintf(stderr, "%s\n", svc->error.c_str());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(svc->s.pid > 0) << svc->error; }
};

TEST_F(PelloxLink, PassthroughSendsTheServiceKeysAndReturnsTheServersAnswer) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = std::string("shop:settle-") + name(f);
        auto r = svc->send(f, with({{"b_action", "passthrough"},
                                    {"action", "settle"},
                                    {"batch", "7"},
                                    {"b_id", std::string("s-") + name(f)}},
                                   user(u)));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(get(r, "code"), "AUTH");
        EXPECT_EQ(get(r, "verbiage"), "Batch settled");
        EXPECT_EQ(get(r, "batch"), "7");

        // No password check for a settle: one request, with the service's keys.
        auto seen = svc->seen(u);
        ASSERT_EQ(seen.size(), 1u);
        const json &p = seen[0];
        EXPECT_EQ(p.value("action", ""), "settle");
        EXPECT_EQ(p.value("password", ""), "****");
        EXPECT_EQ(p.value("timeout", ""), "30");
        EXPECT_EQ(p.value("batch", ""), "7");
        EXPECT_EQ(p.value("b_version", ""), kVersion);
        std::string group = p.value("b_groupid", "");
        EXPECT_FALSE(group.empty());
        EXPECT_EQ(group.find_first_not_of("0123456789"), std::string::npos) << group;
        EXPECT_FALSE(p.contains("b_action")) << "the service's own keys stay at home";
        EXPECT_FALSE(p.contains("b_id"));

        // A CSV answer comes back as it was.
        r = svc->send(f, with({{"b_action", "passthrough"}, {"action", "bt"}}, user(u)));
        EXPECT_TRUE(r.is_csv);
        EXPECT_EQ(r.csv, kCsv);
    }
}

TEST_F(PelloxLink, PassthroughSaleChecksThePasswordAndCachesMerchantInformation) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = std::string("shop:cache-") + name(f);
        Pairs sale =
            with({{"b_action", "passthrough"}, {"action", "sale"}, {"amount", "5.00"}}, user(u));
        auto r = svc->send(f, sale);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(get(r, "verbiage"), "APPROVED");
        EXPECT_EQ(names(svc->seen(u)), (std::vector<std::string>{"chkpwd", "getperms", "cardparams",
                                                                 "termparams", "sale"}));
        r = svc->send(f, sale);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(names(svc->seen(u)),
                  (std::vector<std::string>{"chkpwd", "getperms", "cardparams", "termparams",
                                            "sale", "chkpwd", "sale"}));
    }
}

struct Refusal {
    const char *name;
    std::string user;  // framing name appended
    Pairs request;
    const char *errorcode;
    std::string verbiage;
};

void check_refusals(Running *svc, const std::vector<Refusal> &table) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        for (const auto &c : table) {
            SCOPED_TRACE(std::string(name(f)) + ": " + c.name);
            auto r = svc->send(f, with(c.request, user(c.user + "-" + name(f))));
            EXPECT_EQ(get(r, "b_errorcode"), c.errorcode);
            EXPECT_EQ(get(r, "verbiage"), c.verbiage);
            EXPECT_EQ(get(r, "code"), "DENY");
        }
    }
}

TEST_F(PelloxLink, VerificationRefusesWithTheExactCodeAndText) {
    const Pairs sale = {{"b_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}};
    check_refusals(
        svc, {
                 {"password refused with a text", "shop:badpw", sale, "PELLOX_ERROR", "bad pw"},
                 {"password refused without one", "shop:bare", sale, "PELLOX_ERROR",
                  "Could not validate user"},
                 {"food amount over the amount", "shop:food",
                  with(sale, {{"b_foodamount", "12.50"}}), "INVALID_PARAM",
                  "Invalid parameter: food amount ($12.50) cannot be greater than amount ($10.00)"},
                 {"keyed entry in an industry without it", "shop:keyed",
                  with(sale, {{"b_flags", "key|cvv"}}), "INVALID_USE",
                  "keyed entry cannot be used for this industry"},
                 {"empty obscure flag", "shop:noobscure", sale, "PELLOX_ERROR",
                  "Only subusers with the obscure sensitive data flag set are allowed"},
                 {"getperms refused", "shop:permsdeny", sale, "PELLOX_ERROR",
                  "getperms failed: getperms refused"},
                 {"getperms CSV broken", "shop:badcsv", sale, "PELLOX_ERROR",
                  "Invalid getperms response"},
                 {"getperms without CSV", "shop:nocsv", sale, "PELLOX_ERROR",
                  "Did not get getparams CSV data"},
                 {"cardparams without rows", "shop:cardrows", sale, "PELLOX_ERROR",
                  "Invalid cardparams response"},
                 {"connection closed on getperms", "shop:permsclose", sale, "PELLOX_ERROR",
                  "getperms failed: Connection closed by server"},
                 {"amount not money", "shop:amount",
                  with({{"b_action", "txnrequest"}, {"action", "sale"}}, {{"amount", "1.2.3"}}),
                  "INVALID_PARAM", "Invalid parameter: amount is not a monetary format"},
                 {"action the user may not run",
                  "shop:perm",
                  {{"b_action", "txnrequest"}, {"action", "ebtfssale"}, {"amount", "1.00"}},
                  "INVALID_PARAM",
                  "User does not have permission for action 'ebtfssale'"},
                 {"unknown card class", "shop:class", with(sale, {{"b_cardclass", "platinum"}}),
                  "INVALID_PARAM", "Invalid card class: platinum"},
                 {"txnstart without b_id",
                  "shop:start",
                  {{"b_action", "txnstart"}, {"action", "sale"}},
                  "INVALID_USE",
                  "Transaction id required for txnstart"},
                 {"POS timeout not a number",
                  "shop:timeout",
                  {{"b_action", "passthrough"}, {"action", "settle"}, {"timeout", "30s"}},
                  "INVALID_PARAM",
                  "Invalid parameter: timeout is not a number"},
                 {"deviceprint without text",
                  "shop:print",
                  {{"b_action", "deviceprint"}},
                  "MISSING_PARAM",
                  "Missing parameter: b_text"},
                 {"deviceupload without data",
                  "shop:upload",
                  {{"b_action", "deviceupload"}, {"b_filename", "a.txt"}},
                  "MISSING_PARAM",
                  "Missing parameter: b_b64data"},
             });
}

// Empty data is an empty file: verification goes on to the terminal check
// (which wants a terminal named). Over XML an element without text is no key
// at all, so the empty value comes as an empty CDATA section.
TEST_F(PelloxLink, DeviceUploadWithEmptyDataGoesOnToTheTerminal) {
    auto r =
        svc->send(Framing::Stx,
                  with({{"b_action", "deviceupload"}, {"b_b64data", ""}, {"b_filename", "a.txt"}},
                       user("shop:upload-empty")));
    const std::string kTerminalCheck =
        "Missing parameter: b_device and b_devicetype must be specified for this b_action";
    EXPECT_EQ(get(r, "b_errorcode"), "MISSING_PARAM");
    EXPECT_EQ(get(r, "verbiage"), kTerminalCheck);

    TlsPipe p;
    ASSERT_TRUE(p.open(svc->port));
    std::string body =
        "<PelloxTrans><Trans identifier=\"u1\"><b_action>deviceupload</b_action>"
        "<b_b64data><![CDATA[]]></b_b64data><b_filename>a.txt</b_filename>"
        "<username>shop:upload-empty</username><password>secret</password></Trans></PelloxTrans>";
    ASSERT_TRUE(p.send("POST / HTTP/1.1\r\nHost: q\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(p.wait_text("</PelloxResp>")) << p.got();
    EXPECT_NE(p.got().find(kTerminalCheck), std::string::npos) << p.got();
}

TEST_F(PelloxLink, DuplicateIdWhileTheFirstRunsIsRefusedAndTheFirstStillEnds) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = std::string("shop:held-") + name(f);
        std::string id = std::string("dup-") + name(f);
        sim::pos::Reply first;
        std::thread t([&] {
            first = svc->send(
                f, with({{"b_action", "passthrough"}, {"action", "settle"}, {"b_id", id}}, user(u)),
                "first");
        });
        // The first is held at the fake once it has been logged there.
        for (int i = 0; i < 2000 && svc->seen(u).empty(); ++i) usleep(10000);
        auto r = svc->send(
            f, with({{"b_action", "passthrough"}, {"action", "settle"}, {"b_id", id}}, user(u)),
            "second");
        t.join();
        EXPECT_EQ(get(r, "b_errorcode"), "PENDING_TRAN");
        EXPECT_EQ(get(r, "verbiage"), "Transaction id already exists");
        EXPECT_EQ(get(first, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(svc->seen(u).size(), 1u) << "the refused one never reached the server";
    }
}

// A passthrough at the server cannot be called back: the server acts on it
// (a settle, a void) whatever the POS says next. The cancel is refused and the
// POS gets the server's answer, once.
TEST_F(PelloxLink, CancelOfAPassthroughAtTheServerIsRefusedAndTheAnswerComes) {
    std::string u = "shop:cancel-stx";
    TlsPipe held;
    ASSERT_TRUE(held.open(svc->port));
    ASSERT_TRUE(held.send(stx_frame("p1",
                                    "b_action=passthrough\r\naction=settle\r\nb_id=c1\r\n"
                                    "username=" +
                                        u + "\r\npassword=secret\r\n")));
    for (int i = 0; i < 2000 && svc->seen(u).empty(); ++i) usleep(10000);
    ASSERT_EQ(svc->seen(u).size(), 1u);
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        auto r = svc->send(f, with({{"b_action", "cancel"}, {"b_id", "c1"}}, user(u)));
        EXPECT_EQ(get(r, "b_errorcode"), "INVALID_USE");
        EXPECT_EQ(get(r, "verbiage"), "Not eligible for cancellation");
        r = svc->send(f, with({{"b_action", "status"}, {"b_id", "c1"}}, user(u)));
        EXPECT_EQ(get(r, "b_cancelable"), "no");
    }
    auto replies = held.wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, "p1");
    EXPECT_EQ(replies[0].get("b_errorcode"), "SUCCESS");
    EXPECT_EQ(replies[0].get("verbiage"), "Batch settled");
    EXPECT_EQ(replies[0].get("batch"), "7");
    held.read_some(2000);
    EXPECT_EQ(held.replies().size(), 1u) << held.got();

    // The same over XML: the cancel comes over STX.
    u = "shop:cancel-xml";
    TlsPipe xml;
    ASSERT_TRUE(xml.open(svc->port));
    std::string body =
        "<PelloxTrans><Trans identifier=\"x1\"><b_action>passthrough</b_action>"
        "<action>settle</action><b_id>c2</b_id><username>" +
        u + "</username><password>secret</password></Trans></PelloxTrans>";
    ASSERT_TRUE(xml.send("POST / HTTP/1.1\r\nHost: q\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    for (int i = 0; i < 2000 && svc->seen(u).empty(); ++i) usleep(10000);
    auto r = svc->send(Framing::Stx, with({{"b_action", "cancel"}, {"b_id", "c2"}}, user(u)));
    EXPECT_EQ(get(r, "verbiage"), "Not eligible for cancellation");
    ASSERT_TRUE(xml.wait_text("</PelloxResp>")) << xml.got();
    xml.read_some(2000);
    const std::string &got = xml.got();
    EXPECT_NE(got.find("Batch settled"), std::string::npos) << got;
    EXPECT_EQ(got.find("Transaction canceled"), std::string::npos) << got;
    EXPECT_EQ(got.find("<PelloxResp>"), got.rfind("<PelloxResp>")) << "one reply only: " << got;
}

TEST_F(PelloxLink, ServerTextWithLineBreaksAndControlBytesCannotBreakTheFraming) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        auto r = svc->send(f, with({{"b_action", "passthrough"}, {"action", "nasty"}},
                                   user(std::string("shop:nasty-") + name(f))));
        EXPECT_EQ(get(r, "b_errorcode"), "PELLOX_ERROR");
        EXPECT_EQ(get(r, "code"), "DENY");
        std::string v = get(r, "verbiage");
        EXPECT_NE(v.find("line1"), std::string::npos) << v;
        EXPECT_NE(v.find("line2"), std::string::npos) << v;
        EXPECT_NE(v.find("end"), std::string::npos) << v;
        // Still one well-formed reply that the next request can follow.
        r = svc->send(f, {{"b_action", "ping"}}, "after");
        EXPECT_EQ(get(r, "verbiage"), "PONG");
    }
}

TEST_F(PelloxLink, HugePosTimeoutIsCappedNotWrapped) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        std::string u = std::string("shop:bigtimeout-") + name(f);
        // A sale, so the request gets a timer: one that wrapped to 0 ms would
        // time the request out before the answer.
        auto r = svc->send(f, with({{"b_action", "passthrough"},
                                    {"action", "sale"},
                                    {"amount", "1.00"},
                                    {"timeout", "18446744073709551615"}},
                                   user(u)));
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
        EXPECT_EQ(get(r, "verbiage"), "APPROVED");
    }
}

// The one slow case: the product's own 5 s for a defaulted chkpwd, both
// framings at once.
TEST_F(PelloxLink, SilentPasswordCheckEndsInTransactionTimeout) {
    // A request first, so the link is up and the timer has no 20 s for connecting.
    svc->send(Framing::Stx, {{"b_action", "passthrough"},
                             {"action", "settle"},
                             {"username", "shop:warm"},
                             {"password", "x"}});
    sim::pos::Reply r[2];
    std::thread t[2];
    for (int i = 0; i < 2; ++i) {
        Framing f = i ? Framing::Xml : Framing::Stx;
        t[i] = std::thread([&, i, f] {
            r[i] = svc->send(
                f, with({{"b_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"}},
                        user(std::string("shop:silent-") + name(f))));
        });
    }
    for (auto &x : t) x.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(get(r[i], "b_errorcode"), "PELLOX_ERROR");
        EXPECT_EQ(get(r[i], "verbiage"), "Transaction timeout");
    }
}

// A configuration change moves the link to the new server: the next request
// goes there, over the TLS settings rebuilt from the file.
TEST(PelloxServerChange, ModifyconfigMovesTheLinkToTheNewServer) {
    json rules = {{"rules", json::array({{{"match", {{"action", "settle"}}},
                                          {"reply", {{"code", "AUTH"}}}}})}};
    Running svc;
    ASSERT_TRUE(svc.start(rules, "ssl_cert_validate=full\nssl_cadir={cadir}\n", "sharedsecret=s\n"))
        << svc.error;
    sim::FakePellox::Options o;
    o.rules = rules;
    o.cert_file = svc.pellox->cert_file();  // the same identity: trusted as well
    o.key_file = svc.pellox->dir() + "/server.key";
    sim::FakePellox other(o);
    ASSERT_TRUE(other.ok()) << other.error();
    Pairs settle = {{"b_action", "passthrough"},
                    {"action", "settle"},
                    {"b_sharedsecret", "s"},
                    {"username", "shop:move"},
                    {"password", "pw"}};
    EXPECT_EQ(get(svc.send(Framing::Stx, settle), "b_errorcode"), "SUCCESS");
    auto r = svc.send(Framing::Xml, {{"b_action", "modifyconfig"},
                                     {"b_sharedsecret", "s"},
                                     {"pellox.port", std::to_string(other.port())}});
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(r, "verbiage"), "Configuration modified");
    EXPECT_EQ(get(svc.send(Framing::Stx, settle), "b_errorcode"), "SUCCESS");
    EXPECT_EQ(svc.seen("shop:move").size(), 1u) << "the first server got only the first";
    size_t there = 0;
    for (auto &q : other.requests()) there += q["params"].value("username", "") == "shop:move";
    EXPECT_EQ(there, 1u);
}

// ---------------------------------------------------------------------------
// TLS verification levels: each its own service, since the link reads them
// at start.

struct Level {
    const char *name;
    std::string pellox_section;
    const char *errorcode;
    std::string verbiage;  // empty: any
    bool reaches_server;
};

TEST(PelloxTls, VerificationLevelsAndClientCertificate) {
    const Level levels[] = {
        {"full against the fake's CA", "ssl_cert_validate=full\nssl_cadir={cadir}\n", "SUCCESS",
         "Batch settled", true},
        {"full against the system store", "ssl_cert_validate=FULL\n", "PELLOX_ERROR", "", false},
        {"cert level, any name", "ssl_cert_validate=cert\nssl_cadir={cadir}\n", "SUCCESS",
         "Batch settled", true},
        {"client certificate without its key",
         "ssl_cert_validate=full\nssl_cadir={cadir}\nssl_auth_cert=/etc/hostname\n", "PELLOX_ERROR",
         "Failed to create Pellox connection: Possible misconfiguration", false},
        {"no validation (the default)", "", "SUCCESS", "Batch settled", true},
    };
    json rules = {
        {"rules", json::array({{{"match", {{"action", "settle"}}},
                                {"reply", {{"code", "AUTH"}, {"verbiage", "Batch settled"}}}}})}};
    for (const auto &l : levels) {
        SCOPED_TRACE(l.name);
        Running svc;
        ASSERT_TRUE(svc.start(rules, l.pellox_section)) << svc.error;
        for (Framing f : {Framing::Stx, Framing::Xml}) {
            SCOPED_TRACE(name(f));
            auto r = svc.send(f, {{"b_action", "passthrough"},
                                  {"action", "settle"},
                                  {"username", "shop:tls"},
                                  {"password", "pw"}});
            EXPECT_EQ(get(r, "b_errorcode"), l.errorcode);
            if (!l.verbiage.empty()) {
                EXPECT_EQ(get(r, "verbiage"), l.verbiage);
            }
        }
        EXPECT_EQ(!svc.seen("shop:tls").empty(), l.reaches_server);
        bool warned = svc.s.err().find("ssl_cert_validate is not set") != std::string::npos;
        EXPECT_EQ(warned, l.pellox_section.find("validate") == std::string::npos) << svc.s.err();
    }
}

}  // namespace
