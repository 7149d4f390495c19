// The event interface against the fake payment server over real TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fake_pellox.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"
#include "jstdlib/tlsgen.h"
#include "pellox.h"

namespace {

// One callback as the tests see it later. trans is null for events of the link itself and set for
// events of a request. The pointer is only borrowed and dangles once the request is deleted,
// whereas tag is a copy and stays readable.
struct Event {
    int type;
    LP_trans_t *trans;
    std::string tag;  // the request's "tag" user data, when it has one
};

// Holds one event loop, connection and TLS context for each test. A test calls open() and send(),
// then pumps the loop with run_until(); on_event runs inside that loop and records what happened
// in events, replies, raw and types, which the test then checks. Nothing is recorded unless the
// loop is being run.
class EventClient : public ::testing::Test {
  protected:
    void SetUp() override { loop_ = J_event_create(); }

    // The connection goes first because it was made on the loop and given the context. A test that
    // destroys either one itself must set the member to null, or it would be destroyed a second
    // time here.
    void TearDown() override {
        if (conn_)
            LP_conn_destroy(conn_);
        if (ctx_)
            J_tls_ctx_destroy(ctx_);
        J_event_destroy(loop_);
    }

    // A connection that trusts exactly the given certificate file.
    void open(const sim::FakePellox &fake, const std::string &ca_file) {
        conn_ = LP_conn_init(loop_, on_event, "127.0.0.1", fake.port());
        ASSERT_NE(conn_, nullptr);
        std::string err;
        ctx_ = J_tls_clientctx_create(true, ca_file.c_str(), nullptr, &err);
        ASSERT_NE(ctx_, nullptr) << err;
        ASSERT_NE(LP_conn_set_tls_clientctx(conn_, ctx_), 0);
        // on_event is static and gets no pointer to the test, so it finds it through current. This
        // has to be set before the loop runs, and a test that builds its connection by hand sets
        // it itself.
        current = this;
    }

    // The request keeps only the pointer to the tag, so the string must live until the last event
    // of the request has been handled. No connect is needed beforehand: sending opens the link
    // when there is none. The caller deletes the returned request.
    LP_trans_t *send(std::map<std::string, std::string> params, std::string *tag_storage) {
        LP_trans_t *t = LP_trans_new(conn_);
        EXPECT_NE(t, nullptr);
        LP_trans_set_userdata(t, tag_storage);
        for (const auto &[k, v] : params)
            EXPECT_NE(LP_trans_set_param(t, k.c_str(), v.c_str()), 0) << k;
        EXPECT_NE(LP_trans_send(t), 0);
        return t;
    }

    // Runs the loop until pred holds or 10 s pass.
    template <typename Pred>
    bool run_until(Pred pred, int64_t limit_ms = 10000) {
        // The monotonic clock keeps the limit right if the system time is changed. The loop runs
        // in short slices so that pred is asked often.
        const int64_t until = J_time_ms_monotonic() + limit_ms;
        while (!pred() && J_time_ms_monotonic() < until) J_event_loop(loop_, 20);
        // Asked once more after the loop, so an event that came in during the last slice still
        // counts.
        return pred();
    }
    // Runs the full time whatever happens. The tests use it after the expected events to give an
    // unwanted extra one the chance to show up.
    void run_for(int64_t ms) {
        const int64_t until = J_time_ms_monotonic() + ms;
        while (J_time_ms_monotonic() < until) J_event_loop(loop_, 20);
    }

    // Counts the events that belong to a request. Each request should end in exactly one, so this
    // equals the number of finished requests.
    size_t finals() const {
        size_t n = 0;
        for (const auto &e : events) n += e.trans != nullptr;
        return n;
    }
    size_t count(int type) const {
        size_t n = 0;
        for (const auto &e : events) n += e.type == type;
        return n;
    }

    static void on_event(LP_conn_t *, void *reserved, int type, LP_trans_t *t) {
        EXPECT_EQ(reserved, nullptr);
        Event e{type, t, ""};
        if (t && LP_trans_get_userdata(t))
            e.tag = *static_cast<std::string *>(LP_trans_get_userdata(t));
        current->events.push_back(e);
        // The reply is copied here, while the request surely exists, so a test can compare it
        // after deleting the request. The copies are filed by tag, which is why requests open
        // together need different tags.
        if (t && type == LP_EVENT_RESPONSE) {
            current->replies[e.tag] =
                LP_trans_response_param(t, "n") ? LP_trans_response_param(t, "n") : "";
            current->types[e.tag] = LP_trans_response_type(t);
            current->raw[e.tag] = LP_trans_response_raw(t) ? LP_trans_response_raw(t) : "";
        }
    }

  public:
    // One pointer is enough because the tests in a process run one after another.
    static EventClient *current;
    J_event_t *loop_ = nullptr;
    LP_conn_t *conn_ = nullptr;
    J_tls_ctx_t *ctx_ = nullptr;
    std::vector<Event> events;
    std::map<std::string, std::string> replies, raw;
    std::map<std::string, int> types;
};
EventClient *EventClient::current = nullptr;

// Takes the whole settings object of the fake server, in which "rules" is just one key. That
// explains the doubled word at the callers.
sim::FakePellox::Options with_rules(nlohmann::json rules) {
    sim::FakePellox::Options o;
    o.rules = std::move(rules);
    return o;
}

// Builds a rule that answers the request with this seq and repeats the seq as n, so a test can
// tell whether a reply reached the right request. The keys of extra are merged on top:
// reply_rule("1", {wait_for ...}) has match, reply and wait_for.
nlohmann::json reply_rule(const std::string &seq, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json r = {{"match", {{"seq", seq}}}, {"reply", {{"code", "AUTH"}, {"n", seq}}}};
    r.update(extra);
    return r;
}

TEST_F(EventClient, ConnectsAndReportsConnected) {
    sim::FakePellox fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    ASSERT_NE(LP_conn_connect(conn_), 0);
    ASSERT_TRUE(run_until([&] { return count(LP_EVENT_CONNECTED) == 1; }));
    EXPECT_EQ(LP_conn_status(conn_), LP_STATUS_CONNECTED);
    EXPECT_EQ(events.front().trans, nullptr);
}

TEST_F(EventClient, RequestsInFlightAreAnsweredOutOfOrderEachOnce) {
    // "1" is held until "3" arrives; "2" and "3" are answered at once.
    sim::FakePellox fake(with_rules(
        {{"rules",
          {reply_rule("1", {{"wait_for", {{"seq", "3"}}}}), reply_rule("2"), reply_rule("3")}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string tags[3] = {"1", "2", "3"};
    // 1 and 2 go before the link is up: queued, then both go out.
    send({{"action", "passthrough"}, {"seq", "1"}}, &tags[0]);
    send({{"action", "passthrough"}, {"seq", "2"}}, &tags[1]);
    // Only 2 can be answered at this point, since 1 is held for a request that has not been sent
    // yet.
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    EXPECT_EQ(events.back().tag, "2");  // answered while 1 is still open
    send({{"action", "passthrough"}, {"seq", "3"}}, &tags[2]);
    ASSERT_TRUE(run_until([&] { return finals() == 3; }));
    // A request answered twice would show only after the third final event, so the loop runs on
    // before the count is checked again.
    run_for(200);
    ASSERT_EQ(finals(), 3u);
    for (const auto &e : events) {
        if (e.trans) {
            EXPECT_EQ(e.type, LP_EVENT_RESPONSE);
        }
    }
    for (const auto &tag : tags) {
        EXPECT_EQ(replies[tag], tag);  // each reply reached its own request
        EXPECT_EQ(types[tag], LP_RESPONSE_KVS);
    }
    for (const auto &e : events) {
        if (e.trans)
            LP_trans_delete(e.trans);
    }
}

TEST_F(EventClient, CsvAndKeyValueRepliesAreToldApart) {
    sim::FakePellox fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string perms = "perms", pwd = "pwd";
    // Both requests are open at the same time and may be answered in either order, so the checks
    // go by tag and not by position in events.
    LP_trans_t *a = send(
        {{"action", "admin"}, {"admin", "getperms"}, {"username", "u"}, {"password", "p"}}, &perms);
    LP_trans_t *b = send({{"action", "chkpwd"}, {"username", "u"}, {"password", "p"}}, &pwd);
    ASSERT_TRUE(run_until([&] { return finals() == 2; }));
    EXPECT_EQ(types["perms"], LP_RESPONSE_CSV);
    EXPECT_EQ(raw["perms"].rfind("trantypes,admintypes,obscure\n", 0), 0u) << raw["perms"];
    EXPECT_EQ(types["pwd"], LP_RESPONSE_KVS);
    // The texts stay valid until the request is deleted.
    EXPECT_STREQ(LP_trans_response_param(b, "CODE"), "AUTH");
    // The lookup above asks for CODE in capitals, although the classic interface lists the key as
    // code, so finding a key does not depend on its case.
    EXPECT_EQ(J_kvs_count(LP_trans_response_dict(b)), 2u);
    LP_trans_delete(a);
    LP_trans_delete(b);
}

TEST_F(EventClient, ValuesWithLineBreaksAndQuotesArriveWholeAndPasswordsAreNotRecorded) {
    sim::FakePellox fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string tag = "x";
    // A line break, quotes, and a break followed by blanks at the very end are all characters that
    // a line-based key=value format could cut or misread.
    const std::string tricky = "line one\r\nline \"two\"\n  ";
    LP_trans_t *t = send(
        {{"action", "chkpwd"}, {"username", "u"}, {"password", "s3cret"}, {"note", tricky}}, &tag);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["params"]["note"], tricky);
    // The fake server masks the password in its record, so a test cannot check a password value
    // through requests().
    EXPECT_EQ(reqs[0]["params"]["password"], "****");
    EXPECT_EQ(LP_trans_set_param(t, "late", "x"), 0);  // sent requests are not changed
    LP_trans_delete(t);

    // This request is never sent. Each bad pair has to be refused when it is set: a key containing
    // the equals sign that separates key from value, a value with a control character, and an
    // empty key.
    LP_trans_t *bad = LP_trans_new(conn_);
    EXPECT_EQ(LP_trans_set_param(bad, "a=b", "v"), 0);
    // The literal is split on purpose: written in one piece, \x03e would be read as a single hex
    // escape, because e is a hex digit too.
    EXPECT_EQ(LP_trans_set_param(bad, "k",
                                 "has\x03"
                                 "etx"),
              0);
    EXPECT_EQ(LP_trans_set_param(bad, "", "v"), 0);
    LP_trans_delete(bad);
}

// Blanks at the ends of a value are part of it (a password may end in
// one), both ways: the reader trims the blanks of a value that is not quoted.
TEST_F(EventClient, ValuesWithBlanksAtTheEndsArriveWhole) {
    sim::FakePellox fake(with_rules(
        {{"rules",
          {{{"match", {{"seq", "b"}}}, {"reply", {{"code", "AUTH"}, {"n", "  both ends  "}}}}}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string tag = "b";
    // The password has blanks at its ends as well, but it is masked in the record, so note and
    // tail are the values that can be checked. Between them they cover a blank in front, a tab and
    // a blank behind.
    LP_trans_t *t =
        send({{"seq", "b"}, {"password", " pw "}, {"note", "  lead"}, {"tail", "tail\t "}}, &tag);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["params"]["note"], "  lead");
    EXPECT_EQ(reqs[0]["params"]["tail"], "tail\t ");
    EXPECT_EQ(replies["b"], "  both ends  ");
    LP_trans_delete(t);
}

// A reply of several MiB (a CSV listing) arrives in many reads and is
// handed over whole.
TEST_F(EventClient, MultiMegabyteReplyArrivesWhole) {
    // Each row starts with the length of the text before it, so the first row begins with 10, the
    // size of the header line. No two rows are alike, and a lost or swapped piece would make the
    // comparison fail. The loop stops at the first row that reaches 6 MiB.
    std::string csv = "col1,col2\n";
    while (csv.size() < (6u << 20))
        csv += std::to_string(csv.size()) + ",abcdefghijklmnopqrstuvwxyz0123456789\n";
    sim::FakePellox fake(with_rules({{"rules", {{{"match", {{"seq", "big"}}}, {"csv", csv}}}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string tag = "big";
    LP_trans_t *t = send({{"seq", "big"}}, &tag);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    EXPECT_EQ(events.back().type, LP_EVENT_RESPONSE);
    EXPECT_EQ(types["big"], LP_RESPONSE_CSV);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
    // text.
    EXPECT_TRUE(raw["big"] == csv) << raw["big"].size() << " of " << csv.size();
    LP_trans_delete(t);
}

// A key/value reply holding more keys than any answer of the server may is
// refused as malformed: its request fails with a reason of its own, and the
// link goes on. One at the limit is taken.
TEST_F(EventClient, ReplyWithTooManyKeysFailsItsRequestAndTheLinkGoesOn) {
    // The code line is the first key and the loop adds the rest: body(3) gives code, k1 and k2. So
    // body(8192) holds exactly 8192 keys, the largest number accepted.
    auto body = [](size_t keys) {
        std::string b = "code=AUTH\n";
        for (size_t i = 1; i < keys; i++) b += "k" + std::to_string(i) + "=1\n";
        return b;
    };
    // The "csv" setting sends a text as it stands. As these lines have the form key=value, the
    // client still reads them as a key/value reply, which the count of 8192 further down confirms.
    sim::FakePellox fake(with_rules({{"rules",
                                      {{{"match", {{"seq", "many"}}}, {"csv", body(2000000)}},
                                       {{"match", {{"seq", "limit"}}}, {"csv", body(8192)}},
                                       reply_rule("after")}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string many = "many", limit = "limit", after = "after";
    LP_trans_t *t1 = send({{"seq", "many"}}, &many);
    // Two million keys take a while to arrive and be counted on a loaded
    // machine or under a sanitizer; the wait ends as soon as they have.
    ASSERT_TRUE(run_until([&] { return finals() == 1; }, 60000));
    EXPECT_EQ(events.back().type, LP_EVENT_TRANS_FAILED);
    EXPECT_STREQ(LP_trans_error(t1), "Malformed reply from server: more than 8192 keys");
    EXPECT_EQ(LP_trans_response_dict(t1), nullptr);
    // Sent only after the first request has failed, so these two show that the same link is still
    // usable.
    LP_trans_t *t2 = send({{"seq", "limit"}}, &limit);
    LP_trans_t *t3 = send({{"seq", "after"}}, &after);
    ASSERT_TRUE(run_until([&] { return finals() == 3; }));
    // The refused reply is not among these: only limit and after count as responses.
    EXPECT_EQ(count(LP_EVENT_RESPONSE), 2u);
    EXPECT_EQ(J_kvs_count(LP_trans_response_dict(t2)), 8192u);
    EXPECT_EQ(LP_trans_error(t2), nullptr);
    EXPECT_EQ(replies["after"], "after");
    EXPECT_EQ(count(LP_EVENT_DISCONNECTED), 0u);
    for (LP_trans_t *t : {t1, t2, t3}) LP_trans_delete(t);
}

TEST_F(EventClient, DeletedRequestGetsNoEventAndTheLinkGoesOn) {
    sim::FakePellox fake(with_rules({{"rules",
                                      {{{"match", {{"seq", "silent"}}}, {"noanswer", true}},
                                       reply_rule("late", {{"wait_for", {{"seq", "2"}}}}),
                                       reply_rule("2")}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string s = "silent", l = "late", two = "2";
    LP_trans_t *silent = send({{"seq", "silent"}}, &s);
    LP_trans_t *late = send({{"seq", "late"}}, &l);
    // Waits until the server has both requests. Deleted any earlier, they might not have been
    // sent, and there would be no late reply to drop.
    ASSERT_TRUE(run_until([&] { return fake.requests().size() == 2; }));
    // The caller gives up on both; the late one's reply then arrives and is dropped.
    LP_trans_delete(silent);
    LP_trans_delete(late);
    // This request also releases the held reply to late, which then arrives for a request that no
    // longer exists.
    send({{"seq", "2"}}, &two);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    run_for(300);
    // One event in all, for request 2. An event for silent or late would raise the count during
    // the extra wait.
    ASSERT_EQ(finals(), 1u);
    EXPECT_EQ(replies["2"], "2");
    LP_trans_delete(events.back().trans);
}

// A request's identifier is the one the server sees it under, and a
// connection made anew does not start them over: the identifier is what
// names a request whose answer never came, so it must name only that one.
TEST_F(EventClient, RequestIdentifiersAreTheWiresAndNeverRepeatOnANewConnection) {
    sim::FakePellox fake(with_rules({{"rules", {reply_rule("1"), reply_rule("2")}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::vector<std::string> ids;
    for (const char *seq : {"1", "2"}) {
        SCOPED_TRACE(seq);
        // Second round: the old connection and its context are destroyed by hand, in that order,
        // before open() overwrites the members.
        if (conn_) {
            LP_conn_destroy(conn_);
            J_tls_ctx_destroy(ctx_);
            conn_ = nullptr;
            ctx_ = nullptr;
        }
        open(fake, fake.cert_file());
        std::string tag = seq;
        LP_trans_t *t = send({{"seq", seq}}, &tag);
        ids.push_back(LP_trans_id(t));
        // The server is the same in both rounds and keeps its record, so it holds one request
        // after the first round and two after the second.
        ASSERT_TRUE(run_until([&] { return fake.requests().size() == ids.size(); }));
        EXPECT_EQ(fake.requests().back().value("id", ""), ids.back());
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0], "");
}

TEST_F(EventClient, DroppedConnectionEndsEveryOpenRequestOnceThenReconnects) {
    // The star matches any ending, so one rule leaves hang1, hang2 and hang3 without an answer.
    // The drop request then makes the server close the link while they are still open.
    sim::FakePellox fake(with_rules({{"rules",
                                      {{{"match", {{"seq", "hang*"}}}, {"noanswer", true}},
                                       {{"match", {{"seq", "drop"}}}, {"close", true}},
                                       reply_rule("after")}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    std::string tags[] = {"hang1", "hang2", "hang3", "drop"};
    for (auto &tag : tags) send({{"seq", tag}}, &tag);
    // Four requests end but the link is lost only once, so a single disconnect event is expected.
    ASSERT_TRUE(run_until([&] { return finals() == 4 && count(LP_EVENT_DISCONNECTED) == 1; }));
    run_for(300);
    EXPECT_EQ(finals(), 4u);
    std::map<std::string, int> per;
    for (const auto &e : events) {
        if (!e.trans)
            continue;
        EXPECT_EQ(e.type, LP_EVENT_TRANS_FAILED) << e.tag;
        per[e.tag]++;
        LP_trans_delete(e.trans);
    }
    // Four final events spread over four different tags leave exactly one for each request.
    EXPECT_EQ(per.size(), 4u);
    EXPECT_EQ(LP_conn_status(conn_), LP_STATUS_DISCONNECTED);
    EXPECT_STRNE(LP_conn_error(conn_), "");

    // The next request opens a new link by itself.
    events.clear();
    std::string after = "after";
    send({{"seq", "after"}}, &after);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    EXPECT_EQ(events.back().type, LP_EVENT_RESPONSE);
    EXPECT_EQ(replies["after"], "after");
    LP_trans_delete(events.back().trans);
}

TEST_F(EventClient, UntrustedServerCertificateIsRefused) {
    sim::FakePellox fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    sim::TlsIdentity other;
    ASSERT_TRUE(sim::make_tls_identity(fake.dir(), "other", &other));
    open(fake, other.cert_file);  // trusts a different certificate
    std::string tag = "t";
    send({{"action", "chkpwd"}}, &tag);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    // NOTSENT says the request never left the client, and the server's empty record agrees. A
    // request that was sent and then lost its link ends as TRANS_FAILED instead, as in the test of
    // the dropped connection.
    EXPECT_EQ(events.back().type, LP_EVENT_TRANS_NOTSENT);
    EXPECT_EQ(count(LP_EVENT_CONN_ERROR), 1u);
    EXPECT_EQ(count(LP_EVENT_CONNECTED), 0u);
    EXPECT_STRNE(LP_conn_error(conn_), "");
    EXPECT_TRUE(fake.requests().empty());
    LP_trans_delete(events.back().trans);
}

// A certificate the client trusts, but made out to another name: the link
// must still be refused, or anyone holding some trusted certificate could
// stand in for the payment server.
TEST_F(EventClient, TrustedCertificateForAnotherNameIsRefused) {
    // mkdtemp writes the final name into this array, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pellox-name-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    J_tls_key_t *key = J_tls_rsa_generate_key(2048);
    ASSERT_NE(key, nullptr);
    J_tls_x509_t *cert = J_tls_x509_new(key);
    ASSERT_NE(cert, nullptr);
    // These certificate calls return 0 on success, the reverse of the LP_ calls in this file,
    // where 0 means failure. Neither the name nor the address set here matches the loopback
    // address that open() connects to.
    ASSERT_EQ(J_tls_x509_set_cn(cert, "elsewhere.example"), 0);
    ASSERT_EQ(J_tls_x509_add_san_dns(cert, "elsewhere.example"), 0);
    ASSERT_EQ(J_tls_x509_add_san_ip(cert, "192.0.2.7"), 0);
    ASSERT_EQ(J_tls_x509_selfsign(cert, 3600), 0);
    // Both are copied out as text first, so the certificate and key objects can be destroyed
    // before the files are written.
    std::string key_pem = J_tls_key_pem(key), cert_pem = J_tls_x509_pem(cert);
    J_tls_x509_destroy(cert);
    J_tls_key_destroy(key);
    sim::FakePellox::Options o;
    o.cert_file = dir + "/elsewhere.cert";
    o.key_file = dir + "/elsewhere.key";
    // The files must exist before the fake server is built with these options.
    for (const auto &[path, text] :
         {std::pair{o.cert_file, cert_pem}, std::pair{o.key_file, key_pem}}) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    {
        sim::FakePellox fake(o);
        ASSERT_TRUE(fake.ok()) << fake.error();
        // The client trusts this very certificate, so the name is the only thing left that can
        // make the check fail.
        open(fake, o.cert_file);
        std::string tag = "t";
        send({{"action", "chkpwd"}}, &tag);
        ASSERT_TRUE(run_until([&] { return finals() == 1; }));
        EXPECT_EQ(events.back().type, LP_EVENT_TRANS_NOTSENT);
        EXPECT_EQ(count(LP_EVENT_CONNECTED), 0u);
        EXPECT_TRUE(fake.requests().empty());
        LP_trans_delete(events.back().trans);
    }
    // The directory has to be empty before rmdir can remove it. The fake server has already gone
    // at the end of the block above.
    std::remove(o.cert_file.c_str());
    std::remove(o.key_file.c_str());
    rmdir(dir.c_str());
}

// The caller destroys its context right after handing it over: every later
// link still uses it (checking the server), and a replacement handed over and
// destroyed the same way takes the links made after it.
TEST_F(EventClient, ContextDestroyedAfterHandingOverServesEveryLaterLink) {
    sim::FakePellox fake(with_rules(
        {{"rules",
          {{{"match", {{"seq", "drop"}}}, {"close", true}}, reply_rule("a"), reply_rule("b")}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    J_tls_ctx_destroy(ctx_);
    // Set to null so that TearDown does not destroy the context again.
    ctx_ = nullptr;
    std::string a = "a", drop = "drop", b = "b", c = "c";
    send({{"seq", "a"}}, &a);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    EXPECT_EQ(replies["a"], "a");
    send({{"seq", "drop"}}, &drop);
    ASSERT_TRUE(run_until([&] { return finals() == 2 && count(LP_EVENT_DISCONNECTED) == 1; }));
    send({{"seq", "b"}}, &b);  // a new link, made with the kept context
    ASSERT_TRUE(run_until([&] { return finals() == 3; }));
    EXPECT_EQ(events.back().type, LP_EVENT_RESPONSE);
    EXPECT_EQ(replies["b"], "b");
    // Two links were made: the first one, and the one that request b opened after the drop.
    EXPECT_EQ(count(LP_EVENT_CONNECTED), 2u);

    // A context trusting some other certificate replaces it.
    sim::TlsIdentity other;
    ASSERT_TRUE(sim::make_tls_identity(fake.dir(), "other", &other));
    std::string err;
    J_tls_ctx_t *ctx2 = J_tls_clientctx_create(true, other.cert_file.c_str(), nullptr, &err);
    ASSERT_NE(ctx2, nullptr) << err;
    ASSERT_NE(LP_conn_set_tls_clientctx(conn_, ctx2), 0);
    J_tls_ctx_destroy(ctx2);
    // The open link was checked when it was made and would go on serving requests. Closing it
    // makes request c open a new one, which is checked against the new context.
    LP_conn_disconnect(conn_);
    send({{"seq", "c"}}, &c);
    ASSERT_TRUE(run_until([&] { return finals() == 4; }));
    EXPECT_EQ(events.back().type, LP_EVENT_TRANS_NOTSENT);
    EXPECT_EQ(count(LP_EVENT_CONN_ERROR), 1u);
    // The three are a, drop and b. Request c never reached the server.
    EXPECT_EQ(fake.requests().size(), 3u);
    for (const auto &e : events) {
        if (e.trans)
            LP_trans_delete(e.trans);
    }
}

// With no context of the caller's the server is checked against the
// system's trust store, which does not know the fake server's self-signed
// certificate; only a context handed over that does not verify lets it
// through unchecked.
TEST_F(EventClient, ServerIsCheckedUnlessTheCallerHandsOverANonVerifyingContext) {
    sim::FakePellox fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    // outcome is the event type that must end the single request of the case.
    struct Case {
        const char *name;
        bool hand_over_unverified;
        int outcome;
    };
    for (Case k : {Case{"no context", false, LP_EVENT_TRANS_NOTSENT},
                   Case{"non-verifying context", true, LP_EVENT_RESPONSE}}) {
        SCOPED_TRACE(k.name);
        // Both cases share one fixture, so the events of the first must go or finals() would start
        // at 1.
        events.clear();
        // Built by hand because open() hands over a context that verifies, which would hide the
        // behaviour without one.
        conn_ = LP_conn_init(loop_, on_event, "127.0.0.1", fake.port());
        ASSERT_NE(conn_, nullptr);
        current = this;
        if (k.hand_over_unverified) {
            std::string err;
            J_tls_ctx_t *ctx = J_tls_clientctx_create(false, nullptr, nullptr, &err);
            ASSERT_NE(ctx, nullptr) << err;
            ASSERT_NE(LP_conn_set_tls_clientctx(conn_, ctx), 0);
            J_tls_ctx_destroy(ctx);
        }
        // The server and its record outlive the first case, so the check is on growth: from 0 to 0
        // in the first case and from 0 to 1 in the second.
        const size_t before = fake.requests().size();
        std::string tag = "t";
        send({{"action", "chkpwd"}}, &tag);
        ASSERT_TRUE(run_until([&] { return finals() == 1; }));
        EXPECT_EQ(events.back().type, k.outcome);
        if (k.outcome == LP_EVENT_TRANS_NOTSENT) {
            EXPECT_EQ(count(LP_EVENT_CONN_ERROR), 1u);
            // Looks only for the stem, so both verify and verification in the error text would
            // match.
            EXPECT_NE(std::string(LP_conn_error(conn_)).find("verif"), std::string::npos)
                << LP_conn_error(conn_);
            EXPECT_EQ(fake.requests().size(), before);
        } else {
            EXPECT_EQ(fake.requests().size(), before + 1);
        }
        LP_trans_delete(events.back().trans);
        LP_conn_destroy(conn_);
        // The next round makes a new connection, and after the last round TearDown must find
        // nothing to destroy.
        conn_ = nullptr;
    }
}

TEST_F(EventClient, IdleLinkIsClosedAndReopenedOnTheNextRequest) {
    sim::FakePellox fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    open(fake, fake.cert_file());
    // The wait for the disconnect below gives up after 10 s, so the timeout has to stay well under
    // that.
    LP_conn_set_idle_timeout(conn_, 1);
    int created = 0;
    LP_conn_set_iocreate_callback(
        conn_,
        [](void *, J_io_t *io, void *data) {
            EXPECT_NE(io, nullptr);
            ++*static_cast<int *>(data);
        },
        &created);
    std::string a = "a", b = "b";
    LP_trans_t *t = send({{"action", "chkpwd"}}, &a);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    LP_trans_delete(t);
    // Nothing is sent and no request is open here, so the idle timeout is what closes the link.
    ASSERT_TRUE(run_until([&] { return count(LP_EVENT_DISCONNECTED) == 1; }));
    t = send({{"action", "chkpwd"}}, &b);
    ASSERT_TRUE(run_until([&] { return finals() == 2; }));
    EXPECT_EQ(events.back().type, LP_EVENT_RESPONSE);
    EXPECT_EQ(created, 2);  // every link the library makes is shown to the caller
    LP_trans_delete(t);
}

TEST_F(EventClient, ChangedServerTakesTheNextRequest) {
    sim::FakePellox first, second;
    ASSERT_TRUE(first.ok() && second.ok()) << first.error() << second.error();
    open(first, first.cert_file());
    std::string a = "a", b = "b";
    LP_trans_t *t = send({{"action", "chkpwd"}}, &a);
    ASSERT_TRUE(run_until([&] { return finals() == 1; }));
    LP_trans_delete(t);
    // The second server has its own certificate: trust it instead.
    std::string err;
    J_tls_ctx_t *ctx2 = J_tls_clientctx_create(true, second.cert_file().c_str(), nullptr, &err);
    ASSERT_NE(ctx2, nullptr) << err;
    // The new trust is in place before the switch, because the second server's certificate would
    // be refused under the first context.
    LP_conn_set_tls_clientctx(conn_, ctx2);
    J_tls_ctx_destroy(ctx_);
    // From here the fixture owns the new context, and TearDown destroys it once.
    ctx_ = ctx2;
    ASSERT_NE(LP_conn_change_server(conn_, "127.0.0.1", second.port()), 0);
    t = send({{"action", "chkpwd"}}, &b);
    ASSERT_TRUE(run_until([&] { return finals() == 2; }));
    EXPECT_EQ(events.back().type, LP_EVENT_RESPONSE);
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    LP_trans_delete(t);
}

// Inside the first failure event the caller gives up on the other requests
// (whose failure events are already due) and sends a new one: the deleted
// ones are never heard of again, the new one opens a link and is answered.
TEST_F(EventClient, CallbackMayDeleteDueRequestsAndSendANewOne) {
    sim::FakePellox fake(with_rules({{"rules",
                                      {{{"match", {{"seq", "hang*"}}}, {"noanswer", true}},
                                       {{"match", {{"seq", "drop"}}}, {"close", true}},
                                       reply_rule("after")}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    // The callback has to be a plain function, so its lambda cannot capture locals and works on
    // statics. They keep their contents between runs in one process, which is why they are cleared
    // before use.
    static std::vector<LP_trans_t *> open_requests;
    static std::vector<std::pair<int, std::string>> seen;
    static std::string after_tag = "after";
    open_requests.clear();
    seen.clear();
    conn_ = LP_conn_init(
        loop_,
        [](LP_conn_t *c, void *, int type, LP_trans_t *t) {
            if (!t)
                return;
            seen.emplace_back(type, *static_cast<std::string *>(LP_trans_get_userdata(t)));
            // The request being reported leaves the list first. Otherwise the loop below would
            // delete it, and the call at the end of the callback would delete it a second time.
            std::erase(open_requests, t);
            if (type == LP_EVENT_TRANS_FAILED) {
                for (LP_trans_t *other : open_requests) LP_trans_delete(other);
                open_requests.clear();
                LP_trans_t *n = LP_trans_new(c);
                LP_trans_set_userdata(n, &after_tag);
                LP_trans_set_param(n, "seq", "after");
                EXPECT_NE(LP_trans_send(n), 0);
            }
            // A request may be deleted inside its own final event. Its type and tag were already
            // copied into seen.
            LP_trans_delete(t);
        },
        "127.0.0.1", fake.port());
    std::string err;
    ctx_ = J_tls_clientctx_create(true, fake.cert_file().c_str(), nullptr, &err);
    ASSERT_NE(ctx_, nullptr) << err;
    LP_conn_set_tls_clientctx(conn_, ctx_);
    std::string tags[] = {"hang1", "hang2", "hang3", "drop"};
    for (auto &tag : tags) {
        LP_trans_t *t = LP_trans_new(conn_);
        LP_trans_set_userdata(t, &tag);
        LP_trans_set_param(t, "seq", tag.c_str());
        ASSERT_NE(LP_trans_send(t), 0);
        open_requests.push_back(t);
    }
    // Two events in all: the first failure and the answer to the new request. If the deleted ones
    // were still reported, three more failures would follow and the count would be 5.
    ASSERT_TRUE(run_until([&] { return seen.size() == 2; }));
    run_for(300);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, LP_EVENT_TRANS_FAILED);
    EXPECT_EQ(seen[1], (std::pair<int, std::string>{LP_EVENT_RESPONSE, "after"}));
}

TEST_F(EventClient, CallbackMayDestroyTheConnection) {
    sim::FakePellox fake(with_rules({{"rules",
                                      {{{"match", {{"seq", "hang"}}}, {"noanswer", true}},
                                       {{"match", {{"seq", "drop"}}}, {"close", true}}}}}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    conn_ = LP_conn_init(
        loop_,
        [](LP_conn_t *c, void *, int type, LP_trans_t *) {
            if (type == LP_EVENT_TRANS_FAILED) {
                // Recorded before the destroy, since the loop below waits on events. The request
                // pointer is left out because the test does not use it after its connection is
                // gone.
                current->events.push_back({type, nullptr, ""});
                LP_conn_destroy(c);  // with more events still due
                // Keeps TearDown from destroying the connection again.
                current->conn_ = nullptr;
            }
        },
        "127.0.0.1", fake.port());
    std::string err;
    ctx_ = J_tls_clientctx_create(true, fake.cert_file().c_str(), nullptr, &err);
    LP_conn_set_tls_clientctx(conn_, ctx_);
    current = this;
    for (int i = 0; i < 3; i++) {
        LP_trans_t *t = LP_trans_new(conn_);
        // Two requests stay unanswered and the third makes the server close the link, so three
        // failures fall due together.
        LP_trans_set_param(t, "seq", i == 2 ? "drop" : "hang");
        LP_trans_send(t);
    }
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    run_for(200);
    // Three were due, but the first one destroyed the connection, so the other two must not be
    // delivered.
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
