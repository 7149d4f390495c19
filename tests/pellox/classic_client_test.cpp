// The classic polled interface, and the fake server's built-in answers that
// the service and the tester rely on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fake_pellox.h"
#include "pellox.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Owns one connection handle for the length of a test. The constructor only configures it and
// leaves J_Connect to the test, since some tests expect the connect to fail. Its EXPECT checks
// record a failed step but do not stop the test. The destructor releases conn, so an object must
// not be copied, or the same handle would be destroyed twice.
struct Classic {
    J_CONN conn = nullptr;
    // Port 0 stands for the fake's main port. A test passes fake.admin_port() to reach the
    // administrative listener instead.
    Classic(const sim::FakePellox &fake, const std::string &ca_file, bool blocking,
            uint16_t port = 0) {
        J_InitEngine_ex(2);
        J_InitConn(&conn);
        EXPECT_NE(J_SetSSL(&conn, "127.0.0.1", port ? port : fake.port()), 0);
        EXPECT_NE(J_SetSSLTrust(&conn, ca_file.c_str(), nullptr), 0);
        EXPECT_NE(J_SetBlocking(&conn, blocking ? 1 : 0), 0);
    }
    ~Classic() { J_DestroyConn(&conn); }

    // The tester's polled wait; 0 on a lost connection.
    int exchange(const Params &params) {
        int id = J_TransNew(&conn);
        EXPECT_NE(id, 0);
        for (const auto &[k, v] : params) J_TransKeyVal(&conn, id, k.c_str(), v.c_str());
        EXPECT_NE(J_TransSend(&conn, id), 0) << J_ConnectionError(&conn);
        // Two things end the wait early: the transaction leaves the pending state, or J_Monitor_ex
        // returns something other than 1 for a lost link. The limit of 1000 rounds keeps a silent
        // server from hanging the test.
        for (int i = 0; i < 1000 && J_CheckStatus(&conn, id) == J_TRANS_PENDING; i++)
            if (J_Monitor_ex(&conn, 10000) != 1)
                break;
        // The id comes back whether the exchange was answered, failed or ran out of rounds, so the
        // caller has to look at J_CheckStatus or at the answer. The transaction is not deleted
        // here, which keeps its response readable.
        return id;
    }
    // Turns a null answer into "(none)", because a std::string must not be built from a null
    // pointer. A missing key then shows up as a readable mismatch in the test output.
    std::string param(int id, const char *key) {
        const char *v = J_ResponseParam(&conn, id, key);
        return v ? v : "(none)";
    }
};

// nlohmann::json reads a braced list as an object when each element is a pair starting with a
// string, and as an array otherwise. So users is an object keyed by login, while cardparams and
// batches are arrays of objects. The extra braces around batch 12 keep batches a list, to which a
// later test appends. The tests compare answers with these values, so a change here has to be made
// there too.
const nlohmann::json kRules = {
    {"users",
     {{"merchant:sub",
       {{"password", "pw"},
        {"trantypes", "sale|return"},
        {"admintypes", "bt"},
        {"obscure", "1"}}}}},
    {"refuse_verbiage", "Bad login"},
    {"cardparams",
     {{{"cardtype", "VISA"},
       {"auth_merchid", "123456789"},
       {"auth_proc", "tsys"},
       {"indcode", "r"},
       {"emv", "CONTACT|CONTACTLESS"}},
      {{"cardtype", "INTERAC"},
       {"auth_merchid", "77"},
       {"auth_proc", "moneris"},
       {"indcode", ""},
       {"emv", ""}}}},
    {"termparams",
     {{"merch_name", "Corner Shop"}, {"merch_addr1", "1 Main St"}, {"e2ekeys", "yes"}}},
    {"cardtype", {{"cardtype", "MCDEBIT"}, {"zarvo_code", "INT_SUCCESS"}}},
    {"batches",
     {{{"batchnum", "12"},
       {"sub", "0"},
       {"status", "open"},
       {"totaltransnum", "3"},
       {"totaltransamount", "30.00"}}}},
};

// Hands out a fresh copy of kRules each time, so a test can add users, batches or rules to its own
// options without changing what the other tests see.
sim::FakePellox::Options opts() {
    sim::FakePellox::Options o;
    o.rules = kRules;
    o.admin_port = true;
    return o;
}

const Params kLogin = {{"username", "merchant:sub"}, {"password", "pw"}};

// Puts the login in front and leaves the caller's pairs at the end: {action=chkpwd} becomes
// username, password, action. The failure message in the first test relies on this when it prints
// request.back() to name the case.
Params with_login(Params p) {
    p.insert(p.begin(), kLogin.begin(), kLogin.end());
    return p;
}

TEST(ClassicClient, KeyValueAnswersOfTheFakeServer) {
    sim::FakePellox fake(opts());
    ASSERT_TRUE(fake.ok()) << fake.error();
    Classic c(fake, fake.cert_file(), true);
    ASSERT_NE(J_Connect(&c.conn), 0) << J_ConnectionError(&c.conn);
    struct Case {
        Params request;
        // Only the keys listed here are compared, so further keys in an answer go unnoticed. The
        // unknown action, for instance, is checked for DENY but not for its wording.
        std::map<std::string, std::string> want;
    };
    // The expected values trace back to kRules: "Bad login" is refuse_verbiage, the shop data is
    // termparams, and MCDEBIT comes from the cardtype entry. Batch 12 is listed there, so settling
    // it gives AUTH; batch 9 is not, so forcing it gives DENY. The cases run in this order over
    // one connection.
    const Case cases[] = {
        {with_login({{"action", "chkpwd"}}), {{"code", "AUTH"}}},
        {{{"username", "merchant:sub"}, {"password", "nope"}, {"action", "chkpwd"}},
         {{"code", "DENY"}, {"verbiage", "Bad login"}}},
        {with_login({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}}),
         {{"code", "AUTH"},
          {"merch_name", "Corner Shop"},
          {"merch_addr1", "1 Main St"},
          {"e2ekeys", "yes"}}},
        {with_login({{"action", "cardtype"}, {"ttid", "55"}}),
         {{"code", "AUTH"}, {"cardtype", "MCDEBIT"}}},
        {with_login({{"action", "settle"}, {"batch", "12"}, {"sub", "0"}}), {{"code", "AUTH"}}},
        {with_login({{"action", "admin"}, {"admin", "forcesettle"}, {"batch", "9"}, {"sub", "0"}}),
         {{"code", "DENY"}, {"verbiage", "Batch not found"}}},
        {with_login({{"action", "nosuchthing"}}), {{"code", "DENY"}}},
    };
    for (const auto &cs : cases) {
        int id = c.exchange(cs.request);
        // A refusal is still a finished transaction: the DENY cases have to reach J_TRANS_DONE as
        // well. A failed or pending one has no answer to compare, so the test stops here.
        ASSERT_EQ(J_CheckStatus(&c.conn, id), J_TRANS_DONE);
        EXPECT_FALSE(J_IsCommaDelimited(&c.conn, id));
        for (const auto &[k, v] : cs.want)
            EXPECT_EQ(c.param(id, k.c_str()), v) << cs.request.back().second << " " << k;
        J_DeleteTrans(&c.conn, id);
    }
}

TEST(ClassicClient, CsvAnswersParseIntoCells) {
    sim::FakePellox fake(opts());
    ASSERT_TRUE(fake.ok()) << fake.error();
    Classic c(fake, fake.cert_file(), true);
    ASSERT_NE(J_Connect(&c.conn), 0) << J_ConnectionError(&c.conn);

    // Each CSV answer is parsed before its rows and cells are read. Cells are addressed by column
    // name and a row number from 0, and the header line is not counted, so one set of permissions
    // makes one row.
    int perms = c.exchange(with_login({{"action", "admin"}, {"admin", "getperms"}}));
    ASSERT_TRUE(J_IsCommaDelimited(&c.conn, perms));
    ASSERT_TRUE(J_ParseCommaDelimited(&c.conn, perms));
    EXPECT_EQ(J_NumRows(&c.conn, perms), 1);
    EXPECT_STREQ(J_GetCell(&c.conn, perms, "trantypes", 0), "sale|return");
    EXPECT_STREQ(J_GetCell(&c.conn, perms, "admintypes", 0), "bt");
    EXPECT_STREQ(J_GetCell(&c.conn, perms, "obscure", 0), "1");
    // A cell that does not exist reads as null: row 1 lies past the only row, 0, and no column is
    // called nosuch.
    EXPECT_EQ(J_GetCell(&c.conn, perms, "trantypes", 1), nullptr);
    EXPECT_EQ(J_GetCell(&c.conn, perms, "nosuch", 0), nullptr);

    int cards = c.exchange(
        with_login({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}}));
    ASSERT_TRUE(J_ParseCommaDelimited(&c.conn, cards));
    // One row for each cardparams entry, in the order kRules lists them: VISA is row 0 and INTERAC
    // row 1.
    ASSERT_EQ(J_NumRows(&c.conn, cards), 2);
    EXPECT_STREQ(J_GetCell(&c.conn, cards, "cardtype", 1), "INTERAC");
    EXPECT_STREQ(J_GetCell(&c.conn, cards, "auth_merchid", 0), "123456789");
    EXPECT_STREQ(J_GetCell(&c.conn, cards, "emv", 0), "CONTACT|CONTACTLESS");
    EXPECT_STREQ(J_GetCell(&c.conn, cards, "indcode", 1), "");

    // The extra b_action pair does not change the answer, which is still the batch listing. The
    // last test of these asks for the same listing without it.
    int bt =
        c.exchange(with_login({{"b_action", "passthrough"}, {"action", "admin"}, {"admin", "bt"}}));
    ASSERT_TRUE(J_ParseCommaDelimited(&c.conn, bt));
    EXPECT_STREQ(J_GetCell(&c.conn, bt, "batchnum", 0), "12");
    EXPECT_STREQ(J_GetCell(&c.conn, bt, "totaltransamount", 0), "30.00");
    EXPECT_EQ(J_ResponseKeys(&c.conn, bt, nullptr), nullptr);  // CSV has no keys
}

TEST(ClassicClient, NonBlockingExchangeWithResponseKeysAndLogBuffer) {
    sim::FakePellox fake(opts());
    ASSERT_TRUE(fake.ok()) << fake.error();
    // The administrative port, polled as the tester does.
    Classic c(fake, fake.cert_file(), false, fake.admin_port());
    // On a non-blocking connection a nonzero result says only that the connect has started.
    // exchange() then sends at once, and its polling sees both the connect and the request
    // through.
    ASSERT_NE(J_Connect(&c.conn), 0) << J_ConnectionError(&c.conn);
    int start = c.exchange(with_login({{"action", "setlogging"},
                                       {"setlogging", "buffer"},
                                       {"buffer_size", "20971520"},
                                       {"debug", "WARN|INFO"}}));
    ASSERT_EQ(J_CheckStatus(&c.conn, start), J_TRANS_DONE);
    EXPECT_EQ(c.param(start, "code"), "AUTH");
    // Only one buffer can exist at a time. The requests here follow its life: created, refused a
    // second time, fetched, and gone.
    int again = c.exchange(with_login({{"action", "setlogging"}, {"setlogging", "buffer"}}));
    EXPECT_EQ(c.param(again, "verbiage"), "A buffer already exists");
    int pull = c.exchange(with_login({{"action", "setlogging"}, {"setlogging", "getbuffer"}}));
    EXPECT_EQ(c.param(pull, "code"), "AUTH");
    EXPECT_NE(c.param(pull, "buffer").find("WARN|INFO"), std::string::npos);
    // Fetching the buffer also removed it, so a second fetch finds none.
    int none = c.exchange(with_login({{"action", "setlogging"}, {"setlogging", "getbuffer"}}));
    EXPECT_EQ(c.param(none, "verbiage"), "No current buffer");

    int count = 0;
    // The array belongs to the caller and goes back through J_FreeResponseKeys with the same
    // count. The older transaction can still be read after a later exchange because it was not
    // deleted. Its keys come in the order of the answer, not sorted: code before buffer.
    char **keys = J_ResponseKeys(&c.conn, pull, &count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(keys[0], "code");
    EXPECT_STREQ(keys[1], "buffer");
    J_FreeResponseKeys(keys, count);
    EXPECT_EQ(fake.requests().back()["listener"], "admin");
}

TEST(ClassicClient, UntrustedCertificateFailsTheConnect) {
    sim::FakePellox fake(opts());
    ASSERT_TRUE(fake.ok()) << fake.error();
    sim::TlsIdentity other;
    // The client will trust this second certificate, which the fake server does not present, so
    // the TLS handshake has to fail.
    ASSERT_TRUE(sim::make_tls_identity(fake.dir(), "other", &other));

    Classic blocking(fake, other.cert_file, true);
    // A blocking connect finishes the handshake before it returns, so the refusal is already in
    // its result.
    EXPECT_EQ(J_Connect(&blocking.conn), 0);
    EXPECT_STRNE(J_ConnectionError(&blocking.conn), "");

    // Non-blocking: the connect starts, and the failure shows in the poll.
    Classic polled(fake, other.cert_file, false);
    ASSERT_NE(J_Connect(&polled.conn), 0);
    int id = J_TransNew(&polled.conn);
    J_TransKeyVal(&polled.conn, id, "action", "chkpwd");
    // The send is accepted while the connect is still under way; the transaction fails later,
    // together with the link.
    ASSERT_NE(J_TransSend(&polled.conn, id), 0);
    int alive = 1;
    for (int i = 0; i < 1000 && alive == 1 && J_CheckStatus(&polled.conn, id) == J_TRANS_PENDING;
         i++)
        alive = J_Monitor_ex(&polled.conn, 10000);
    EXPECT_EQ(J_CheckStatus(&polled.conn, id), J_TRANS_FAILED);
    EXPECT_EQ(J_Monitor(&polled.conn), 0);
    EXPECT_STRNE(J_ConnectionError(&polled.conn), "");
    // Neither connection got past the handshake, so the request queued on the polled one must
    // never have reached the server.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(ClassicClient, LostConnectionShowsInMonitorAndStatus) {
    sim::FakePellox::Options o = opts();
    // On this request the server closes the link instead of answering. The rule goes into the
    // test's own copy of the options.
    o.rules["rules"] = {{{"match", {{"action", "drop"}}}, {"close", true}}};
    sim::FakePellox fake(o);
    ASSERT_TRUE(fake.ok()) << fake.error();
    Classic c(fake, fake.cert_file(), false);
    ASSERT_NE(J_Connect(&c.conn), 0);
    int id = c.exchange({{"action", "drop"}});
    EXPECT_EQ(J_CheckStatus(&c.conn, id), J_TRANS_FAILED);
    EXPECT_EQ(J_Monitor(&c.conn), 0);
    EXPECT_EQ(J_ResponseParam(&c.conn, id, "code"), nullptr);
    EXPECT_STRNE(J_ConnectionError(&c.conn), "");
    // An id that was not handed out is told apart from a transaction that failed.
    EXPECT_EQ(J_CheckStatus(&c.conn, 99), J_TRANS_UNKNOWN);
}

}  // namespace

namespace {

// Pumps until the non-blocking connect has an outcome; its state then.
int settle_connect(J_CONN *conn) {
    // If the state never leaves J_CONN_CONNECTING, the loop gives up after 1000 rounds and returns
    // that state. The caller's comparison with UP or DOWN then fails instead of the test hanging.
    for (int i = 0; i < 1000 && J_ConnectionState(conn) == J_CONN_CONNECTING; i++)
        J_Monitor_ex(conn, 10000);
    return J_ConnectionState(conn);
}

TEST(ClassicClient, ConnectionStateTellsAFailedConnectFromAnEstablishedOne) {
    sim::FakePellox fake(opts());
    ASSERT_TRUE(fake.ok()) << fake.error();
    sim::TlsIdentity other;
    ASSERT_TRUE(sim::make_tls_identity(fake.dir(), "other", &other));

    Classic trusted(fake, fake.cert_file(), false);
    EXPECT_EQ(J_ConnectionState(&trusted.conn), J_CONN_DOWN);
    ASSERT_NE(J_Connect(&trusted.conn), 0);
    EXPECT_EQ(settle_connect(&trusted.conn), J_CONN_UP);

    Classic untrusted(fake, other.cert_file, false);
    ASSERT_NE(J_Connect(&untrusted.conn), 0);
    // DOWN is also the state before any connect, as the trusted connection shows above, so the
    // error text is checked along with it.
    EXPECT_EQ(settle_connect(&untrusted.conn), J_CONN_DOWN);
    EXPECT_STRNE(J_ConnectionError(&untrusted.conn), "");

    // No connection at all reads as down.
    J_CONN null_conn = nullptr;
    EXPECT_EQ(J_ConnectionState(&null_conn), J_CONN_DOWN);
}

}  // namespace

namespace {

// The administrative side the tester pulls the server's log from, and the
// batch answers of its settlement.
TEST(ClassicClient, AdminLogBufferKeepsRequestedLevelsWithoutSecretsWithinItsSize) {
    sim::FakePellox::Options o = opts();
    // Log requests in this test use this separate login. In the earlier buffer test, which sets no
    // admin_users, the merchant login was accepted for them.
    o.rules["admin_users"] = {{"jadmin", "jpw"}};
    // A second batch that differs in being closed. It should be missing from the listing and
    // refused when settled.
    o.rules["batches"].push_back({{"batchnum", "13"},
                                  {"sub", "0"},
                                  {"status", "closed"},
                                  {"totaltransnum", "1"},
                                  {"totaltransamount", "1.00"}});
    sim::FakePellox fake(o);
    ASSERT_TRUE(fake.ok()) << fake.error();
    // Two links are open at once: admin controls and fetches the log, while main produces the
    // traffic that is logged.
    Classic admin(fake, fake.cert_file(), true, fake.admin_port());
    Classic main(fake, fake.cert_file(), true);
    ASSERT_NE(J_Connect(&admin.conn), 0) << J_ConnectionError(&admin.conn);
    ASSERT_NE(J_Connect(&main.conn), 0) << J_ConnectionError(&main.conn);
    const Params jadmin = {{"username", "jadmin"}, {"password", "jpw"}, {"action", "setlogging"}};
    // Appends to the three jadmin pairs, so their positions stay fixed: username 0, password 1,
    // action 2.
    auto logging = [&](Params extra) {
        Params p = jadmin;
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    };

    // Wrong administrative credentials: refused, with a reason.
    Params wrong = logging({{"setlogging", "buffer"}, {"buffer_size", "100"}, {"debug", "TRAN"}});
    // Index 1 is the password pair, so only the password is wrong in this request.
    wrong[1].second = "nope";
    int denied = admin.exchange(wrong);
    EXPECT_EQ(admin.param(denied, "code"), "DENY");
    EXPECT_EQ(admin.param(denied, "verbiage"), "Invalid jadmin credentials");

    // The level names may be in either case: tran_detail still yields TRAN_DETAIL entries, while
    // the first line of the log repeats the levels as they were written.
    int start = admin.exchange(logging(
        {{"setlogging", "buffer"}, {"buffer_size", "4096"}, {"debug", "TRAN|tran_detail"}}));
    ASSERT_EQ(admin.param(start, "code"), "AUTH");
    // Carries a card number and a password, so the log has something to leave out. The amount has
    // to appear, which shows that the request was logged at all.
    main.exchange(
        with_login({{"action", "sale"}, {"account", "4111111111111111"}, {"amount", "1.00"}}));
    int pull = admin.exchange(logging({{"setlogging", "getbuffer"}}));
    ASSERT_EQ(admin.param(pull, "code"), "AUTH");
    std::string log = admin.param(pull, "buffer");
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(log.rfind("INIT buffering at level TRAN|tran_detail", 0), 0u) << log;
    EXPECT_NE(log.find("TRAN main request id="), std::string::npos) << log;
    EXPECT_NE(log.find("TRAN_DETAIL "), std::string::npos) << log;
    EXPECT_NE(log.find("amount=1.00"), std::string::npos) << log;
    EXPECT_EQ(log.find("CONN"), std::string::npos) << "a level not asked for";
    EXPECT_EQ(log.find("TRACE_OUT"), std::string::npos) << "a level not asked for";
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << "card data in the log";
    // The equals sign makes this match a logged password value rather than any text that happens
    // to contain pw.
    EXPECT_EQ(log.find("=pw"), std::string::npos) << "a password in the log";
    EXPECT_EQ(log.find("jpw"), std::string::npos) << "a password in the log";

    // A small buffer stops growing at its size.
    start = admin.exchange(
        logging({{"setlogging", "buffer"}, {"buffer_size", "120"}, {"debug", "TRAN|TRAN_DETAIL"}}));
    ASSERT_EQ(admin.param(start, "code"), "AUTH");
    // These requests overfill the buffer. The opening line takes 40 characters and each "TRAN main
    // request id=" another 21, so five of them make 40 + 105 = 145, above 120 even before the
    // details.
    for (int i = 0; i < 5; i++) main.exchange(with_login({{"action", "chkpwd"}}));
    pull = admin.exchange(logging({{"setlogging", "getbuffer"}}));
    log = admin.param(pull, "buffer");
    EXPECT_LE(log.size(), 120u);
    EXPECT_NE(log.find("TRAN main request"), std::string::npos) << log;

    // Batches: only open ones are listed and can be settled.
    int bt = main.exchange(with_login({{"action", "admin"}, {"admin", "bt"}}));
    ASSERT_TRUE(J_ParseCommaDelimited(&main.conn, bt));
    // The rules hold two batches, but 13 is closed and is left out.
    ASSERT_EQ(J_NumRows(&main.conn, bt), 1);
    EXPECT_STREQ(J_GetCell(&main.conn, bt, "batchnum", 0), "12");
    // The rows run in order on one server. Batch 12 can still be force settled after it was
    // settled, so settling does not remove it. The last row shows that a batch is found by number
    // and sub together: 12 exists with sub 0 but not with sub 1.
    struct Case {
        Params params;
        const char *code, *verbiage;
    } cases[] = {
        {{{"action", "settle"}, {"batch", "12"}, {"sub", "0"}}, "AUTH", "Batch settled"},
        {{{"action", "admin"}, {"admin", "forcesettle"}, {"batch", "12"}, {"sub", "0"}},
         "AUTH",
         "Batch force settled"},
        {{{"action", "settle"}, {"batch", "13"}, {"sub", "0"}}, "DENY", "Batch not found"},
        {{{"action", "settle"}, {"batch", "99"}, {"sub", "0"}}, "DENY", "Batch not found"},
        {{{"action", "admin"}, {"admin", "forcesettle"}, {"batch", "12"}, {"sub", "1"}},
         "DENY",
         "Batch not found"},
    };
    for (const Case &c : cases) {
        int id = main.exchange(with_login(c.params));
        // param() returns a std::string, so the comparison with the C string goes by content and
        // not by pointer.
        EXPECT_EQ(main.param(id, "code"), c.code)
            << c.params[0].second << " " << c.params.back().second;
        EXPECT_EQ(main.param(id, "verbiage"), c.verbiage);
    }
}

}  // namespace
