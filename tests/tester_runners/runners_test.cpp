// The worker runners against the real quilvar-nogui on loopback TLS (and,
// where a case needs answers the service would not give, against the fake
// payment server speaking the same framing in its place). The tester trusts
// the service's own server.cert and the fake's certificate, nothing else.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaType>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "jstdlib/tlsgen.h"
#include "runner_rig.h"

using namespace runner_test;
using nlohmann::json;

// Reaches the status runner's private reading of yes/no texts.
class StatusRunnerTest {
  public:
    // A private member opens up to a friend class alone, and the friend is matched by its exact
    // type. Inside the unnamed namespace below, a class of this name would be a different type.
    static bool isTrue(const QString &t) { return StatusRunner::isTrue(t); }
};

namespace {

std::string s(const QString &q) {
    return q.toStdString();
}

// The servers that the whole suite shares. Members are destroyed in reverse order, so the home
// goes last, after the service that was started on it and after the fake.
struct Rig {
    e2e::Home h;
    e2e::Service service;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;
    // Paths of two PEM files, one that verifies both servers and one that verifies neither, and
    // the reason start() gave up.
    std::string trust, untrusted, error;

    // Brings the parts up in the order they need each other. The fake comes first, because its
    // port goes into the ini, and the ini must be written before the service starts. On false,
    // error says which step failed.
    bool start() {
        sim::FakePellox::Options o;
        // Gives the fake a second listener for jadmin requests. Its record marks those "admin" and
        // the ones on the ordinary port "main", which is how the tests tell the two paths apart.
        o.admin_port = true;
        pellox = std::make_unique<sim::FakePellox>(o);
        if (!pellox->ok()) {
            error = "fake payment server: " + pellox->error();
            return false;
        }
        port = e2e::free_port();
        h.make_conf();
        e2e::write_file(h.ini(),
                        "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                            "\n[quilvar]\nport=" + std::to_string(port) + "\n",
                        0600);
        // A started process may not accept connections yet. Without the wait, the first test could
        // meet a closed port and read that as a failure of the runner.
        if (!service.start(h, {}) || !service.wait_listening(port)) {
            error = "service did not start: " + service.err();
            return false;
        }
        // One CA file holding both certificates the tester is to trust.
        trust = h.root + "/trust.pem";
        // Tests switch between the service and the fake without touching the trust file, so one
        // file has to verify both.
        e2e::write_file(
            trust, e2e::read_file(h.conf + "/server.cert") + e2e::read_file(pellox->cert_file()));
        // A valid identity that no server here presents. Trusting it alone leaves a readable trust
        // file in which the service's certificate is missing.
        sim::TlsIdentity other;
        if (!sim::make_tls_identity(h.root, "other", &other)) {
            error = "no second identity";
            return false;
        }
        untrusted = other.cert_file;
        return true;
    }
};

// One Rig serves all tests, so the fake's record of requests is shared too. Tests that count
// requests take the size before a run and compare against that, not against zero.
class Runners : public ::testing::Test {
  protected:
    static inline Rig *rig = nullptr;
    static void SetUpTestSuite() {
        ensureApp();
        rig = new Rig();
        if (!rig->start())
            fprintf(stderr, "%s\n", rig->error.c_str());
    }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(rig->service.pid > 0) << rig->error;
        // The trust variable belongs to the process and the rules to the shared fake, so a change
        // made by one test would carry over into the next if both were not set again here.
        trustOnly(rig->trust);
        rig->pellox->set_rules(json::object());
    }
    // An empty name removes the variable altogether, which is a different case from a variable
    // naming a file that can't be read. Call it before starting a runner that should see the
    // change.
    static void trustOnly(const std::string &file) {
        if (file.empty())
            unsetenv(tester::kTrustFileVariable);
        else
            setenv(tester::kTrustFileVariable, file.c_str(), 1);
    }
    static quint16 quilvar() { return rig->port; }
    // The fake in Quilvar's place, for answers the service would not give.
    static quint16 standIn() { return rig->pellox->port(); }
    // Complete settings for the fake's admin listener. Tests blank a field, or give the fake
    // another password for this user, to get the failing cases.
    static Jadmin jadmin(const char *level = "TRAN") {
        return {"jadmin", "jpw", "127.0.0.1", rig->pellox->admin_port(), level};
    }
    // Copies the fake's record in the order of arrival, from both listeners when none is named. An
    // index into the unfiltered copy also fits request_key_orders(), but an index into a filtered
    // one need not.
    static std::vector<json> requests(const char *listener = nullptr) {
        std::vector<json> out;
        for (auto &r : rig->pellox->requests())
            if (!listener || r["listener"] == listener)
                out.push_back(r);
        return out;
    }
};

TEST_F(Runners, MapsCrossThreadsAsTheRegisteredType) {
    // A queued signal between threads copies its arguments through Qt's meta-type system, so the
    // map has to be known there by name and as the same type as the Map alias.
    EXPECT_TRUE(QMetaType::fromName("QMap<QString, QString>").isValid());
    EXPECT_EQ(QMetaType::fromName("QMap<QString, QString>"), QMetaType::fromType<Map>());
    const QMetaObject &mo = TransRunner::staticMetaObject;
    // indexOfSignal compares normalized signatures, hence no space after the commas here, and
    // returns -1 for an unknown one. The overloads of finished are looked up one by one because
    // they share a name.
    EXPECT_GE(
        mo.indexOfSignal("finished(QMap<QString,QString>,QMap<QString,QString>,QString,QString)"),
        0);
    EXPECT_GE(mo.indexOfSignal("finished(QString,QString)"), 0);
    EXPECT_GE(mo.indexOfSignal("finished()"), 0);
    EXPECT_GE(mo.indexOfSignal("badJadmin(QString)"), 0);
    EXPECT_GE(StatusRunner::staticMetaObject.indexOfSignal("updateStatus(QString,bool)"), 0);
}

TEST_F(Runners, PingIsAnsweredAsAMapWithLowerCasedKeys) {
    Map request{{"b_action", "ping"}};
    TransReport rep = runTrans(request, quilvar());
    // The result comes first and the bare finished last, so a receiver can treat finished as the
    // end of the run.
    EXPECT_EQ(rep.order, (std::vector<std::string>{"map", "finished"}));
    EXPECT_EQ(rep.request, request);
    EXPECT_EQ(s(rep.response.value("b_errorcode")), "SUCCESS");
    EXPECT_EQ(s(rep.response.value("verbiage")), "PONG");
    for (const QString &k : rep.response.keys()) EXPECT_EQ(k, k.toLower());
    EXPECT_TRUE(rep.pellog.isEmpty());
    EXPECT_TRUE(rep.ljdlog.isEmpty());
    // No jadmin credentials: the payment server hears nothing of us.
    EXPECT_TRUE(requests("admin").empty());
}

TEST_F(Runners, DeviceListArrivesAsText) {
    TransReport rep = runTrans({{"b_action", "seriallist"}}, quilvar());
    // An answer that is a table has no keys to put in a map, so it takes the text path and keeps
    // its CSV header line.
    EXPECT_EQ(rep.order, (std::vector<std::string>{"text", "finished"}));
    EXPECT_TRUE(rep.text.startsWith("port,desc")) << s(rep.text);
}

TEST_F(Runners, ServerIsVerifiedAndNeverTakenOnTrust) {
    // A certificate not in the trust file; and no trust file at all, which
    // leaves the system's store, where the service's own certificate is not.
    for (const std::string &trust : {rig->untrusted, std::string()}) {
        SCOPED_TRACE(trust.empty() ? "system store" : "other certificate");
        trustOnly(trust);
        TransReport rep = runTrans({{"b_action", "ping"}}, quilvar());
        EXPECT_EQ(rep.order, (std::vector<std::string>{"text", "finished"}));
        // A failed connection is reported through the same text signal as a CSV answer. The
        // "Error: " at the start is what tells them apart.
        EXPECT_TRUE(rep.text.startsWith("Error: Connection failed: ")) << s(rep.text);
    }
    // A trust file that cannot be read is no way around the check either.
    trustOnly(rig->h.root + "/missing.pem");
    EXPECT_TRUE(
        runTrans({{"b_action", "ping"}}, quilvar()).text.startsWith("Error: Connection failed: "));
    // Nothing listening.
    trustOnly(rig->trust);
    // The port was free a moment ago and nothing is started on it, so the connection itself fails
    // before any certificate is looked at.
    uint16_t closed = e2e::free_port();
    TransReport rep = runTrans({{"b_action", "ping"}}, closed);
    EXPECT_TRUE(rep.text.startsWith("Error: Connection failed: ")) << s(rep.text);
}

// An untrusted server or a trust file that cannot be read is said in
// words a person can act on, in lines that need no scrolling: what was not
// accepted, what the tester trusts and where to put the certificate.
TEST_F(Runners, CertificateFailuresSayWhatToTrust) {
    // Each entry of said must occur somewhere in the message. The order and the words between them
    // are left open.
    struct Case {
        std::string trust;
        std::vector<std::string> said;
    } cases[] = {
        {rig->untrusted,
         {"was not accepted (self-signed certificate)", "QUILVARTESTER_CAFILE", rig->untrusted,
          "server.cert"}},
        {"",
         {"was not accepted (self-signed certificate)", "QUILVARTESTER_CAFILE is not set",
          "system's certificate store", "server.cert"}},
        {rig->h.root + "/missing.pem",
         {"QUILVARTESTER_CAFILE", rig->h.root + "/missing.pem",
          "could not be read (No such file or directory)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trust);
        trustOnly(c.trust);
        std::string text = s(runTrans({{"b_action", "ping"}}, quilvar()).text);
        // rfind with position 0 can match at the start and nowhere else, so this is a test for a
        // prefix.
        EXPECT_EQ(text.rfind("Error: Connection failed: ", 0), 0u) << text;
        // Read as one text: the lines break at spaces.
        std::string joined = text;
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        for (const std::string &part : c.said)
            EXPECT_NE(joined.find(part), std::string::npos) << part << " in:\n" << text;
        // OpenSSL's raw error strings contain "error:" and, for some, "lib(0)"; neither may reach
        // the person. The search is case-sensitive, so the message's own "Error: " does not trip
        // it.
        EXPECT_EQ(text.find("error:"), std::string::npos) << text;
        EXPECT_EQ(text.find("lib(0)"), std::string::npos) << text;
        for (const QString &line : QString::fromStdString(text).split('\n'))
            EXPECT_LE(line.size(), 72) << s(line);
    }
}

// Trust in a certificate and a match of its name are separate checks. Here the first would pass,
// so a refusal shows that the second is made.
TEST_F(Runners, TrustedCertificateForAnotherNameIsRefused) {
    // A server whose certificate the tester trusts, but made out to
    // another host than the one it is reached at.
    J_tls_key_t *key = J_tls_rsa_generate_key(2048);
    ASSERT_NE(key, nullptr);
    J_tls_x509_t *cert = J_tls_x509_new(key);
    ASSERT_TRUE(cert && J_tls_x509_set_cn(cert, "elsewhere.example") == 0 &&
                J_tls_x509_add_san_dns(cert, "elsewhere.example") == 0 &&
                J_tls_x509_selfsign(cert, 86400) == 0);
    sim::FakePellox::Options o;
    o.cert_file = rig->h.root + "/elsewhere.cert";
    o.key_file = rig->h.root + "/elsewhere.key";
    e2e::write_file(o.cert_file, J_tls_x509_pem(cert));
    e2e::write_file(o.key_file, J_tls_key_pem(key), 0600);
    J_tls_x509_destroy(cert);
    J_tls_key_destroy(key);
    sim::FakePellox elsewhere(o);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    // The self-signed certificate is its own trust anchor, which leaves the host name as the one
    // thing wrong with it.
    trustOnly(o.cert_file);
    TransReport rep = runTrans({{"b_action", "ping"}}, elsewhere.port());
    EXPECT_TRUE(rep.text.startsWith("Error: Connection failed: ")) << s(rep.text);
    // The refusal has to come before the request is sent, or the other host would already have
    // read it.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Runners, ResponseKeysAreLowerCasedAndTheDeviceLogTravelsApart) {
    // The reply's keys are in mixed case and include B_LJDLOG. The expected map below has
    // lower-case keys and lacks that entry, whose text is found in ljdlog instead.
    rig->pellox->set_rules({{"rules",
                             {{{"match", {{"b_action", "txnrequest"}}},
                               {"reply",
                                {{"B_ErrorCode", "SUCCESS"},
                                 {"Verbiage", "APPROVED"},
                                 {"B_LJDLOG", "device said hello"}}}}}}});
    Map request{{"b_action", "txnrequest"}, {"amount", "1.00"}, {"AAA", "first"}};
    size_t before = requests("main").size();
    TransReport rep = runTrans(request, standIn());
    EXPECT_EQ(rep.order, (std::vector<std::string>{"map", "finished"}));
    EXPECT_EQ(rep.response, (Map{{"b_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}}));
    EXPECT_EQ(s(rep.ljdlog), "device said hello");
    // The request went out in ascending key order.
    auto got = requests("main");
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back()["params"],
              (json{{"aaa", "first"}, {"amount", "1.00"}, {"b_action", "txnrequest"}}));
    // A json object compares without regard to the order of its keys, so the order on the wire
    // needs this check of its own. The request was written b_action, amount, AAA, but a QMap
    // iterates sorted by key.
    EXPECT_EQ(rig->pellox->request_key_orders().back(),
              (std::vector<std::string>{"aaa", "amount", "b_action"}));
}

// The one open batch that the settle requests of the next two tests name by batch 7 and sub 0.
const json kBatches = {{{"batchnum", "7"}, {"sub", "0"}, {"status", "open"}}};

// Follows one transaction over both paths: buffering is started on the admin listener, the settle
// passes through the service to the main one, then the buffer is fetched from the admin listener.
TEST_F(Runners, JadminBuffersBeforeAndPullsAfterTheRequest) {
    rig->pellox->set_rules({{"admin_users", {{"jadmin", "jpw"}}}, {"batches", kBatches}});
    Map request{{"b_action", "passthrough"}, {"action", "settle"},  {"batch", "7"}, {"sub", "0"},
                {"username", "shop:one"},    {"password", "secret"}};
    size_t before = requests().size();
    TransReport rep = runTrans(request, quilvar(), jadmin("TRAN"));
    EXPECT_EQ(rep.order, (std::vector<std::string>{"map", "finished"}));
    EXPECT_TRUE(rep.badJadmin.empty());
    EXPECT_EQ(s(rep.response.value("b_errorcode")), "SUCCESS");

    auto all = requests();
    // Three new requests: the start of buffering, the settle and the pull. They are read by
    // position, so this must hold before the indexing below.
    ASSERT_EQ(all.size(), before + 3);
    const json &buffer = all[before], &settle = all[before + 1], &pull = all[before + 2];
    EXPECT_EQ(buffer["listener"], "admin");
    // The fake's record shows **** for a password, so this proves that one was sent but not which.
    // The debug value is the level from the jadmin settings, and 20971520 is 20 * 1024 * 1024.
    EXPECT_EQ(buffer["params"], (json{{"username", "jadmin"},
                                      {"password", "****"},
                                      {"action", "setlogging"},
                                      {"setlogging", "buffer"},
                                      {"buffer_size", "20971520"},
                                      {"debug", "TRAN"}}));
    // These keys go out in a fixed order that is not alphabetical, unlike those of a request taken
    // from a Map.
    EXPECT_EQ(rig->pellox->request_key_orders()[before],
              (std::vector<std::string>{"username", "password", "action", "setlogging",
                                        "buffer_size", "debug"}));
    EXPECT_EQ(settle["listener"], "main");
    EXPECT_EQ(settle["params"].value("action", ""), "settle");
    EXPECT_EQ(pull["listener"], "admin");
    EXPECT_EQ(pull["params"].value("setlogging", ""), "getbuffer");
    // The log the tester keeps is the buffer the server handed over.
    std::string want =
        "INIT buffering at level TRAN\nTRAN main request id=" + settle.value("id", "") +
        " action=settle\nTRAN admin request id=" + pull.value("id", "") + " action=setlogging";
    EXPECT_EQ(s(rep.pellog), want);

    // Each connect and each wait said, as it began, what for and how long
    // at most.
    auto admin = QStringLiteral("127.0.0.1:%1").arg(rig->pellox->admin_port());
    auto main = QStringLiteral("127.0.0.1:%1").arg(quilvar());
    auto connecting = [](const QString &peer) {
        return QStringLiteral("Connecting to %1 \u2026 up to 15 s").arg(peer);
    };
    // Three exchanges with two notices each. The pull connects to the admin listener anew. A
    // connect may take 15 s, a jadmin answer 30 s and the transaction's answer 600 s.
    EXPECT_EQ(
        rep.waits,
        (std::vector<QString>{
            connecting(admin),
            QStringLiteral("Waiting for %1 to answer setlogging \u2026 up to 30 s").arg(admin),
            connecting(main),
            QStringLiteral("Waiting for %1 to answer passthrough \u2026 up to 600 s").arg(main),
            connecting(admin),
            QStringLiteral("Waiting for %1 to answer setlogging \u2026 up to 30 s").arg(admin),
        }));
}

TEST_F(Runners, RefusedBufferingForgetsJadminButTheResultStillArrives) {
    // The fake knows the user under another password than the "jpw" that jadmin() sends, so it
    // refuses the request to start buffering.
    rig->pellox->set_rules(
        {{"admin_users", {{"jadmin", "another password"}}}, {"batches", kBatches}});
    size_t before = requests().size();
    TransReport rep = runTrans({{"b_action", "passthrough"},
                                {"action", "settle"},
                                {"batch", "7"},
                                {"sub", "0"},
                                {"username", "shop:two"},
                                {"password", "secret"}},
                               quilvar(), jadmin());
    // Failed logging is reported ahead of the result and does not replace it, since the
    // transaction is still carried out.
    EXPECT_EQ(rep.order, (std::vector<std::string>{"badJadmin", "map", "finished"}));
    ASSERT_EQ(rep.badJadmin.size(), 1u);
    EXPECT_EQ(s(rep.badJadmin[0]), "Pellox log buffering could not be started");
    EXPECT_EQ(s(rep.response.value("b_errorcode")), "SUCCESS");
    EXPECT_TRUE(rep.pellog.isEmpty());
    // No pull after a refused start: the credentials were forgotten.
    auto all = requests();
    // Two new requests, the refused start and the settle. A third would be a pull with credentials
    // already known to be bad.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before + 1]["listener"], "main");
}

TEST_F(Runners, JadminAnswersOfEveryKind) {
    // Builds one rule for the fake, where what is "buffer" for the start or "getbuffer" for the
    // pull. A string answer is sent as CSV, anything else as keys and values.
    auto reply = [](const char *what, json answer) {
        json rule = {{"match", {{"action", "setlogging"}, {"setlogging", what}}}};
        if (answer.is_string())
            rule["csv"] = answer;
        else
            rule["reply"] = answer;
        return rule;
    };
    const json ok = {{"code", "AUTH"}, {"buffer", "the log"}};
    // bad holds the beginnings of the expected badJadmin texts. adminRequests is 2 when the pull
    // was tried and 1 when the start had already failed. The cases accept "auth" and "a BUFFER
    // already exists" as success, so letter case does not matter in them.
    struct Case {
        const char *name;
        json rules;
        std::vector<std::string> bad;
        std::string pellog;
        size_t adminRequests;
    } cases[] = {
        {"a running buffer is no failure",
         {reply("buffer", {{"code", "DENY"}, {"verbiage", "a BUFFER already exists"}}),
          reply("getbuffer", ok)},
         {},
         "the log",
         2},
        {"nothing buffered is a log of its own",
         {reply("buffer", {{"code", "auth"}}),
          reply("getbuffer", {{"code", "DENY"}, {"verbiage", "No Current Buffer"}})},
         {},
         "No Current Buffer",
         2},
        {"CSV to the buffer request",
         {reply("buffer", "a,b\n1,2\n")},
         {"Unexpected CSV data returned"},
         "",
         1},
        {"CSV to the pull",
         {reply("buffer", {{"code", "AUTH"}}), reply("getbuffer", "a,b\n1,2\n")},
         {"Unexpected CSV data returned"},
         "",
         2},
        {"refused pull",
         {reply("buffer", {{"code", "AUTH"}}),
          reply("getbuffer", {{"code", "DENY"}, {"verbiage", "Gone"}})},
         {"DENY\nGone"},
         "",
         2},
        {"pull lost",
         {reply("buffer", {{"code", "AUTH"}}),
          {{"match", {{"setlogging", "getbuffer"}}}, {"close", true}}},
         {"Error: Unexpected disconnect: "},
         "",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json rules = c.rules;
        // The transaction itself gets a good answer in each case, so whatever differs comes from
        // the jadmin exchanges.
        rules.push_back(
            {{"match", {{"b_action", "version"}}}, {"reply", {{"b_errorcode", "SUCCESS"}}}});
        rig->pellox->set_rules({{"rules", rules}});
        size_t before = requests("admin").size();
        TransReport rep = runTrans({{"b_action", "version"}}, standIn(), jadmin());
        EXPECT_EQ(s(rep.response.value("b_errorcode")), "SUCCESS");
        // Has to be fatal, because the loop below indexes badJadmin by the size of c.bad.
        ASSERT_EQ(rep.badJadmin.size(), c.bad.size());
        // Compares beginnings, as the text for a lost connection goes on after the part given in
        // the case.
        for (size_t i = 0; i < c.bad.size(); i++)
            EXPECT_EQ(s(rep.badJadmin[i]).rfind(c.bad[i], 0), 0u) << s(rep.badJadmin[i]);
        EXPECT_EQ(s(rep.pellog), c.pellog);
        EXPECT_EQ(requests("admin").size() - before, c.adminRequests);
    }
}

TEST_F(Runners, IncompleteJadminSettingsSendNothingToTheServer) {
    // Four equal settings, one per pass. The counter n picks which one is blanked: user, password,
    // port, then level.
    for (Jadmin j : {jadmin(), jadmin(), jadmin(), jadmin()}) {
        static int n = 0;
        switch (n++) {
            case 0:
                j.user.clear();
                break;
            case 1:
                j.password.clear();
                break;
            case 2:
                j.port = 0;
                break;
            default:
                j.level.clear();
                break;
        }
        size_t before = requests("admin").size();
        TransReport rep = runTrans({{"b_action", "ping"}}, quilvar(), j);
        EXPECT_EQ(s(rep.response.value("verbiage")), "PONG");
        // Incomplete settings mean that no log is wanted, which is not an error: there is no admin
        // request and no complaint, and the ping is answered as usual.
        EXPECT_TRUE(rep.badJadmin.empty());
        EXPECT_EQ(requests("admin").size(), before);
    }
}

// Runs a status poller; stop() is asked on the worker's thread, at the
// first status it emits, through a queued call as the window's stop comes.
struct Poll {
    std::vector<std::pair<QString, bool>> statuses;  // as the GUI thread got them
    // Counted in a slot that runs on the worker's thread, whereas statuses is filled on the thread
    // that pumps events.
    std::atomic<int> emitted{0};
    bool threadDone = false;
};

// Returns once the worker's thread is done. The stop comes from stopAtFirst, from stopWhen turning
// true, or from nobody, in which case the poll has to end by itself.
void runStatus(Poll *p, const QString &id, quint16 port, bool stopAtFirst,
               const std::function<bool()> &stopWhen = {}, const QString &secret = {}) {
    ensureApp();
    auto *r = new StatusRunner("shop:poll", "secret", id, "127.0.0.1", port, secret);
    // With the application object as receiver and a queued connection, the lambda runs on the
    // pumping thread, so statuses needs no lock.
    QObject::connect(
        r, &StatusRunner::updateStatus, QCoreApplication::instance(),
        [p](QString text, bool cancelable) { p->statuses.emplace_back(text, cancelable); },
        Qt::QueuedConnection);
    if (stopAtFirst)
        QObject::connect(
            r, &StatusRunner::updateStatus, r,
            [p, r](QString, bool) {
                if (p->emitted++ == 0)
                    QMetaObject::invokeMethod(r, &StatusRunner::stopStatus, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    // Both connections are in place before the thread starts; otherwise its first status could be
    // missed.
    startOnThread(r, &p->threadDone);
    if (stopWhen) {
        pumpUntil(stopWhen);
        QMetaObject::invokeMethod(r, &StatusRunner::stopStatus, Qt::QueuedConnection);
    }
    pumpUntil([p] { return p->threadDone; });
    // The thread's end may be noticed while a status is still queued for this thread. One more
    // round of events delivers it before the caller counts.
    QCoreApplication::processEvents();
}

TEST_F(Runners, StatusOfAnUnknownTransactionIsWorkingAndPollingStopsAtOnce) {
    Poll p;
    runStatus(&p, "no-such-id", quilvar(), true);
    ASSERT_TRUE(p.threadDone);
    // The stop came in while the poller paused after its first answer: it
    // sent no further poll.
    ASSERT_EQ(p.statuses.size(), 1u);
    EXPECT_EQ(s(p.statuses[0].first), "WORKING...");
    EXPECT_FALSE(p.statuses[0].second);
}

TEST_F(Runners, StopReachesAPollWaitingForItsAnswer) {
    // The fake records the poll and stays silent, so the poller is held in its wait for the
    // answer.
    rig->pellox->set_rules(
        {{"rules", {{{"match", {{"b_action", "status"}}}, {"noanswer", true}}}}});
    size_t before = requests("main").size();
    Poll p;
    // No status will ever come to trigger a stop, so the recorded request is the sign that the
    // poller is now waiting. A stop sent earlier could arrive before the poll went out.
    runStatus(
        &p, "id-1", standIn(), false, [&] { return requests("main").size() > before; }, "s3cret");
    EXPECT_TRUE(p.threadDone);
    EXPECT_TRUE(p.statuses.empty());
    auto got = requests("main");
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back()["params"], (json{{"username", "shop:poll"},
                                          {"password", "****"},
                                          {"b_id", "id-1"},
                                          {"b_action", "status"},
                                          {"b_sharedsecret", "s3cret"}}));
    EXPECT_EQ(
        rig->pellox->request_key_orders().back(),
        (std::vector<std::string>{"username", "password", "b_id", "b_action", "b_sharedsecret"}));
}

TEST_F(Runners, StatusTextJoinsWhatTheAnswerHolds) {
    // The text is made of b_status, verbiage and b_represent, joined by " - " with missing ones
    // left out: PIN, Enter PIN and PIN entry give "PIN - Enter PIN - PIN entry". Without a
    // b_errorcode of SUCCESS, in any case of letters, it is WORKING... and not cancelable,
    // whatever else the answer holds.
    struct Case {
        json reply;
        std::string text;
        bool cancelable;
    } cases[] = {
        {{{"b_errorcode", "success"}, {"b_status", "CARD"}, {"verbiage", "Insert card"}},
         "CARD - Insert card",
         false},
        {{{"b_errorcode", "SUCCESS"},
          {"b_status", "PIN"},
          {"verbiage", "Enter PIN"},
          {"b_represent", "PIN entry"},
          {"b_cancelable", "YES"}},
         "PIN - Enter PIN - PIN entry",
         true},
        {{{"b_errorcode", "SUCCESS"}, {"b_represent", "Waiting"}, {"b_cancelable", "0"}},
         "Waiting",
         false},
        {{{"b_errorcode", "UID_NOT_FOUND"}, {"b_status", "CARD"}, {"b_cancelable", "yes"}},
         "WORKING...",
         false},
        {{{"b_status", "CARD"}}, "WORKING...", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        rig->pellox->set_rules(
            {{"rules", {{{"match", {{"b_action", "status"}}}, {"reply", c.reply}}}}});
        Poll p;
        runStatus(&p, "id-2", standIn(), true);
        ASSERT_EQ(p.statuses.size(), 1u);
        EXPECT_EQ(s(p.statuses[0].first), c.text);
        EXPECT_EQ(p.statuses[0].second, c.cancelable);
    }
}

TEST_F(Runners, CancelableReadsYesWordsInAnyCase) {
    for (const char *yes : {"yes", "Y", "TRUE", "t", "1"})
        EXPECT_TRUE(StatusRunnerTest::isTrue(yes)) << yes;
    // The whole text has to match: " yes" is not trimmed and "yess" does not count for its
    // beginning. An empty text, as a missing key would give, means no.
    for (const char *no : {"", "0", "no", "false", "yess", " yes"})
        EXPECT_FALSE(StatusRunnerTest::isTrue(no)) << no;
}

TEST_F(Runners, CancelSendsItsKeysAndMissingSettingsSendNothing) {
    rig->pellox->set_rules(
        {{"rules",
          {{{"match", {{"b_action", "cancel"}}}, {"reply", {{"b_errorcode", "SUCCESS"}}}}}}});
    struct Case {
        QString user, id, secret;
        quint16 port;
        json sent;  // null: nothing sent
    } cases[] = {
        {"shop:c",
         "id-9",
         "",
         1,
         {{"username", "shop:c"}, {"password", "****"}, {"b_id", "id-9"}, {"b_action", "cancel"}}},
        {"shop:c",
         "id-9",
         "pss",
         1,
         {{"username", "shop:c"},
          {"password", "****"},
          {"b_id", "id-9"},
          {"b_action", "cancel"},
          {"b_sharedsecret", "pss"}}},
        {"shop:c", "", "", 1, nullptr},
        {"", "id-9", "", 1, nullptr},
        {"shop:c", "id-9", "", 0, nullptr},
    };
    for (const Case &c : cases) {
        size_t before = requests("main").size();
        bool done = false;
        auto *r =
            new CancelRunner(c.user, "pw", c.id, "127.0.0.1", c.port ? standIn() : 0, c.secret);
        // The runner has to finish even when it sends nothing; otherwise the wait below would not
        // see done.
        startOnThread(r, &done);
        pumpUntil([&] { return done; });
        auto got = requests("main");
        if (c.sent.is_null()) {
            EXPECT_EQ(got.size(), before);
        } else {
            ASSERT_EQ(got.size(), before + 1);
            EXPECT_EQ(got.back()["params"], c.sent);
        }
    }
}

}  // namespace

namespace {

// Covers the two places where a peer can fall silent, during the TLS handshake and after the
// request, for all three kinds of runner.
TEST_F(Runners, SilentPeersFailEveryExchangeWithinItsLimit) {
    MutePeer mute;
    ASSERT_NE(mute.port, 0);
    // The stand-in finishes the handshake and never answers.
    rig->pellox->set_rules({{"rules", {{{"match", json::object()}, {"noanswer", true}}}}});
    // The limit under test is short; the other one leaves a loaded machine
    // all the time it needs.
    struct Case {
        const char *name;
        // The texts name the peer and the limit that ran out, so 2000 ms must read "within 2 s".
        // Had the 60000 ms limit ended the run, the text would differ.
        quint16 port;
        int connectMs, replyMs;
        std::string text;
    } cases[] = {
        {"handshake never done", mute.port, 2000, 60000,
         "Error: Connection failed: 127.0.0.1:" + std::to_string(mute.port) +
             " did not complete the TLS connection within 2 s"},
        {"no answer", standIn(), 60000, 2000,
         "Error: No answer from 127.0.0.1:" + std::to_string(standIn()) + " within 2 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the runners below start, as they are to work under these limits.
        Limits limits(c.connectMs, c.replyMs);
        TransReport rep = runTrans({{"b_action", "ping"}}, c.port);
        ASSERT_TRUE(rep.threadDone);
        EXPECT_EQ(rep.order, (std::vector<std::string>{"text", "finished"}));
        EXPECT_EQ(s(rep.text), c.text);
        // The status poll and the cancel end by themselves too.
        Poll p;
        // Nothing asks this poll to stop, so its thread ends only if the time limit ends it. A
        // poll that fails this way emits no status.
        runStatus(&p, "id-3", c.port, false);
        EXPECT_TRUE(p.threadDone);
        EXPECT_TRUE(p.statuses.empty());
        bool done = false;
        startOnThread(new CancelRunner("shop:c", "pw", "id-3", "127.0.0.1", c.port, ""), &done);
        EXPECT_TRUE(pumpUntil([&] { return done; }));
    }
}

}  // namespace
