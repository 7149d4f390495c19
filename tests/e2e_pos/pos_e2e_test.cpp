// quilvar-nogui end to end over real TLS, against the fake payment server:
// the cheap actions in both framings, dispatch refusals, how the byte stream
// may be split, many connections at once, and a client sending garbage.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "e2e_support/service_harness.h"
#include "fake_pellox.h"
#include "pos_client.h"
#include "tls_pipe.h"

using namespace e2e;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

// One service together with the payment server it talks to, the port it listens on and the home
// directory holding its configuration. C++ destroys members in reverse order, so the fake server
// goes first, then the service, and the home it was started from last; keep the declarations in
// this order.
struct Running {
    Home h;
    Service s;
    std::unique_ptr<sim::FakePellox> pellox;
    uint16_t port = 0;
    // Set where start() returns false, and printed by the fixtures and assertions as the reason.
    std::string error;

    // The order matters: the fake server must exist first because its port is written into the
    // ini, and the ini must be complete before the service reads it. quilvar_section is appended
    // right after the port line, so its settings land in [quilvar]; each needs its own newline, as
    // in "sharedsecret=Open Sesame\n".
    bool start(const std::string &quilvar_section) {
        pellox = std::make_unique<sim::FakePellox>();
        if (!pellox->ok()) {
            error = "fake payment server: " + pellox->error();
            return false;
        }
        // Chosen before the service runs, so a port other than 0 says just that the fake server
        // came up. Whether the service itself runs has to be read from s.pid.
        port = free_port();
        h.make_conf();
        write_file(h.ini(),
                   "[pellox]\nhost=127.0.0.1\nport=" + std::to_string(pellox->port()) +
                       "\n[quilvar]\nport=" + std::to_string(port) + "\n" + quilvar_section,
                   0600);
        // Waiting for the listener lets callers connect as soon as start() returns. If the launch
        // itself fails, the wait is skipped and the service's error output is kept.
        if (!s.start(h, {}) || !s.wait_listening(port)) {
            error = "service did not start: " + s.err();
            return false;
        }
        return true;
    }
};

// One row of a table: a request and the reply fields it must draw. There is no field for the
// reply's code, since check_table derives that from errorcode.
struct Expect {
    const char *name;
    Pairs request;
    const char *errorcode;
    std::string verbiage;
};

// Runs the whole table in STX framing, then again in XML, so both must give the same fields. A
// request that gets no reply ends the helper at once and leaves the later rows unsent, while a
// wrong field is recorded and the next row still runs.
void check_table(uint16_t port, const std::vector<Expect> &table) {
    for (Framing framing : {Framing::Stx, Framing::Xml}) {
        for (const auto &e : table) {
            // Rows share one set of assertions, so a failure could not be placed without the
            // framing and the row's name.
            SCOPED_TRACE(std::string(framing == Framing::Stx ? "STX: " : "XML: ") + e.name);
            sim::pos::Options o;
            o.port = port;
            o.insecure = true;
            o.timeout_ms = 15000;
            sim::pos::Reply r;
            std::string err;
            ASSERT_TRUE(sim::pos::send(o, framing, "t-1", e.request, &r, &err)) << err;
            // The identifier must come back as sent. It is the same for all rows, so it proves the
            // echo but does not tell one row's reply from another's.
            EXPECT_EQ(r.identifier, "t-1");
            EXPECT_EQ(get(r, "b_errorcode"), e.errorcode);
            EXPECT_EQ(get(r, "verbiage"), e.verbiage);
            // SUCCESS goes with AUTH and any other errorcode with DENY: a UID_NOT_FOUND row
            // expects DENY. errorcode is a char pointer, so it is made a std::string first; == on
            // the bare pointer would compare addresses instead of text.
            EXPECT_EQ(get(r, "code"), std::string(e.errorcode) == "SUCCESS" ? "AUTH" : "DENY");
        }
    }
}

// Compared as a whole, build number and platform included, so a service that reports anything else
// here fails the version rows of both fixtures and the pipelining test.
const char *kVersion = "8.4.2 BUILD 52130 (linux armhf)";

// Starts one service for the whole suite, as a start per test would be slow. The tests share
// nothing else and open their own connections, but each must leave the service able to answer the
// next.
class PosService : public ::testing::Test {
  protected:
    static inline Running *svc = nullptr;
    static void SetUpTestSuite() {
        svc = new Running();
        // A failed start is printed but does not stop the suite here. svc stays allocated, so
        // SetUp can still read pid and error and fail each test with the reason.
        if (!svc->start("")) {
            fprintf(stderr, "%s\n", svc->error.c_str());
        }
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so the tests may use svc->port
    // unchecked. Port 0 means that start() gave up before choosing one; a missing pid means that
    // the service itself did not start.
    void SetUp() override {
        ASSERT_NE(svc->port, 0) << svc->error;
        ASSERT_TRUE(svc->s.pid > 0) << svc->error;
    }
};

TEST_F(PosService, CheapActionsAndRefusalsInBothFramings) {
    const Pairs user = {{"username", "shop:lane1"}, {"password", "pw"}};
    // Takes the pairs by value and puts the credentials behind them, so b_action stays first. The
    // status row with b_id no-such is thus sent as four pairs: b_action, b_id, username, password.
    auto with = [&](Pairs p) {
        p.insert(p.end(), user.begin(), user.end());
        return p;
    };
    // The rows also fix the order of the checks. An unknown action, and txnstart with an amount,
    // are sent without credentials and still draw their own error, so those checks come before the
    // ones for username and password. Rows about b_id need valid credentials to get that far.
    check_table(
        svc->port,
        {
            {"ping", {{"b_action", "ping"}}, "SUCCESS", "PONG"},
            {"ping in capitals", {{"b_action", "PING"}}, "SUCCESS", "PONG"},
            {"version", {{"b_action", "version"}}, "SUCCESS", kVersion},
            {"secret given though none is set",
             {{"b_action", "version"}, {"b_sharedsecret", "x"}},
             "INVALID_PARAM",
             "Shared secret should not be provided"},
            {"no action",
             {{"username", "shop:lane1"}},
             "MISSING_PARAM",
             "Missing parameter: b_action"},
            {"unknown action",
             {{"b_action", "sale"}},
             "INVALID_PARAM",
             "Unrecognized b_action: sale"},
            {"txnstart with an amount",
             {{"b_action", "txnstart"}, {"amount", "1.00"}},
             "INVALID_PARAM",
             "Amount cannot be specified with txnstart"},
            {"user without subuser",
             {{"b_action", "status"}, {"username", "shop"}, {"password", "pw"}},
             "INVALID_PARAM",
             "Username must specify a subuser"},
            {"no password",
             {{"b_action", "status"}, {"username", "shop:lane1"}},
             "MISSING_PARAM",
             "Missing parameter: password"},
            {"status of an unknown b_id", with({{"b_action", "status"}, {"b_id", "no-such"}}),
             "UID_NOT_FOUND", "No outstanding transaction found"},
            {"cancel of an unknown b_id", with({{"b_action", "cancel"}, {"b_id", "no-such"}}),
             "UID_NOT_FOUND", "No outstanding transaction found"},
            {"status without b_id", with({{"b_action", "status"}}), "INVALID_USE",
             "b_id missing or invalid command"},
            {"finish of an unknown b_id", with({{"b_action", "txnfinish"}, {"b_id", "no-such"}}),
             "UID_NOT_FOUND", "No outstanding transaction found"},
        });
}

TEST_F(PosService, TwoFramesInOneWriteAndOneBytePerWrite) {
    TlsPipe p;
    ASSERT_TRUE(p.open(svc->port));
    // Both frames arrive together, so the service has to cut them apart and answer in the order
    // sent: a first, then b.
    ASSERT_TRUE(
        p.send(stx_frame("a", "b_action=ping\r\n") + stx_frame("b", "b_action=version\r\n")));
    auto r = p.wait_replies(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, "a");
    EXPECT_EQ(r[0].get("verbiage"), "PONG");
    EXPECT_EQ(r[1].id, "b");
    EXPECT_EQ(r[1].get("verbiage"), kVersion);

    // Drops the two replies already read, so that the next wait counts from zero and r[0] is the
    // new one.
    p.clear();
    std::string slow = stx_frame("slow", "b_action=ping\r\n");
    // The pause keeps the bytes from arriving as one piece, so the service must hold an unfinished
    // frame across many reads.
    for (char c : slow) {
        ASSERT_TRUE(p.send(std::string(1, c)));
        usleep(2000);
    }
    r = p.wait_replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "slow");
    EXPECT_EQ(r[0].get("verbiage"), "PONG");

    // An HTTP request a few bytes at a time.
    p.clear();
    std::string body =
        "<PelloxTrans><Trans identifier=\"x1\"><b_action>ping</b_action></Trans></PelloxTrans>";
    // Sent on the connection that has just carried STX frames: the framing is recognised per
    // request and not fixed by the first one.
    std::string req =
        "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Steps of three bytes put breaks inside the request line, the header and the body. substr
    // shortens the last piece when fewer than three bytes are left.
    for (size_t i = 0; i < req.size(); i += 3) {
        ASSERT_TRUE(p.send(req.substr(i, 3)));
        usleep(1000);
    }
    ASSERT_TRUE(p.wait_text("</PelloxResp>")) << p.got();
    EXPECT_NE(p.got().find("identifier=\"x1\""), std::string::npos) << p.got();
    EXPECT_NE(p.got().find("PONG"), std::string::npos) << p.got();
}

TEST_F(PosService, BadBytesGetTheirErrorAndTheNextRequestIsAnswered) {
    // The expected replies are kept in two lists. Order and number are checked within each list,
    // but not how errors and answers are interleaved.
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> errors;
        std::vector<std::string> answered;
    } cases[] = {
        {"stray bytes",
         "xy" + stx_frame("1", "b_action=ping"),
         {"Missing STX", "Missing STX"},
         {"1"}},
        {"CR LF after frames",
         stx_frame("1", "b_action=ping") + "\r\n" + stx_frame("2", "b_action=ping"),
         {"Missing STX", "Missing STX"},
         {"1", "2"}},
        {"broken-off frame",
         std::string("\x02"
                     "1\x1c"
                     "b_action=pi") +
             stx_frame("2", "b_action=ping"),
         {"Missing ETX"},
         {"2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TlsPipe p;
        ASSERT_TRUE(p.open(svc->port));
        ASSERT_TRUE(p.send(c.bytes));
        // Waits for the full expected number first: for the stray bytes that is one error each for
        // x and y plus the answer to frame 1, so three.
        auto r = p.wait_replies(c.errors.size() + c.answered.size());
        // Reads on a little so that a surplus reply is seen as well; without this, one error too
        // many could go unnoticed.
        p.read_some(100);
        r = p.replies();
        std::vector<std::string> errors, answered;
        for (const auto &x : r) {
            if (x.get("b_errorcode") == "SUCCESS") {
                answered.push_back(x.id);
            } else {
                // Whatever is not a success must be a framing refusal, so a different error cannot
                // slip into the list on its text alone.
                EXPECT_EQ(x.get("b_errorcode"), "INVALID_USE");
                EXPECT_EQ(x.get("code"), "DENY");
                errors.push_back(x.get("verbiage"));
            }
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(answered, c.answered);
    }
}

// An HTTP head that can never be read is answered at once, not left to
// hold the connection: the POS gets its refusal, then the connection closes
// (where such a request ends cannot be told), so neither it nor the request
// written behind it waits for good. A new connection is served as usual.
TEST_F(PosService, MalformedHttpHeadIsRefusedAndItsConnectionCloses) {
    const std::string ping =
        "<PelloxTrans><Trans identifier=\"m1\"><b_action>ping</b_action></Trans></PelloxTrans>";
    const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n";
    // A complete, valid request. A PONG for it would show that the service had gone on reading
    // behind the head it refused.
    const std::string behind = "POST / HTTP/1.1\r\n" + length + "\r\n" + ping;
    // Where a body follows a Content-Length, the length is right, so the one broken part is what
    // draws the refusal. In the last case the head is readable and the fault lies in the first
    // chunk's size line.
    const std::pair<const char *, std::string> cases[] = {
        {"HTTP/1.2", "POST / HTTP/1.2\r\n" + length + "\r\n" + ping},
        {"no HTTP version", "POST /\r\n" + length + "\r\n" + ping},
        {"request line without ' HTTP'", "POST /HTTP/1.1\r\n" + length + "\r\n" + ping},
        {"lower-case method, HTTP/2", "get / HTTP/2\r\n\r\n"},
        {"Content-Length -4", "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n" + ping},
        {"chunk size not hexadecimal",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + ping + "\r\n0\r\n\r\n"},
    };
    for (const auto &[name, head] : cases) {
        // In one write the valid request may already be buffered when the head is refused; written
        // afterwards, it meets a connection that is closing or closed. Neither may get it
        // answered.
        for (bool same_write : {true, false}) {
            SCOPED_TRACE(std::string(name) + (same_write ? ", valid request in the same write"
                                                         : ", valid request written after"));
            TlsPipe p;
            ASSERT_TRUE(p.open(svc->port));
            ASSERT_TRUE(p.send(same_write ? head + behind : head));
            ASSERT_TRUE(p.wait_text("</PelloxResp>")) << "no answer: " << p.got();
            if (!same_write)
                p.send(behind);  // may fail: the service may have closed already
            // The deadline turns a connection that is left open into a failed check instead of a
            // test that hangs.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!p.closed() && std::chrono::steady_clock::now() < until) p.read_some(200);
            EXPECT_TRUE(p.closed());
            const std::string &got = p.got();
            EXPECT_NE(got.find("<b_errorcode>INVALID_USE</b_errorcode>"), std::string::npos) << got;
            EXPECT_NE(got.find("<code>DENY</code>"), std::string::npos) << got;
            EXPECT_NE(got.find("<verbiage>Malformed HTTP request</verbiage>"), std::string::npos)
                << got;
            EXPECT_EQ(got.find("PONG"), std::string::npos) << got;
            // The first and the last closing tag are the same one, so there is exactly one reply;
            // the wait above has ensured that there is at least one.
            EXPECT_EQ(got.find("</PelloxResp>"), got.rfind("</PelloxResp>")) << "one reply only";
        }
    }
    sim::pos::Options o;
    o.port = svc->port;
    o.insecure = true;
    sim::pos::Reply r;
    std::string err;
    ASSERT_TRUE(sim::pos::send(o, Framing::Xml, "t-2", {{"b_action", "ping"}}, &r, &err)) << err;
    EXPECT_EQ(get(r, "verbiage"), "PONG");
}

TEST_F(PosService, TwoHundredConnectionsAtOnceAreAllAnswered) {
    const int kConns = 200, kPings = 3;
    std::vector<std::unique_ptr<TlsPipe>> pipes;
    // The connections are opened in turn but all stay open, so the service holds 200 of them
    // before the first ping is sent.
    for (int i = 0; i < kConns; ++i) {
        pipes.push_back(std::make_unique<TlsPipe>());
        ASSERT_TRUE(pipes.back()->open(svc->port)) << "connection " << i;
    }
    // All 600 pings are written before any reply is read, going round the connections, so each has
    // three requests outstanding and the service must keep their replies apart.
    for (int round = 0; round < kPings; ++round)
        for (int i = 0; i < kConns; ++i)
            ASSERT_TRUE(pipes[i]->send(
                stx_frame(std::to_string(i) + "-" + std::to_string(round), "b_action=ping")));
    for (int i = 0; i < kConns; ++i) {
        auto r = pipes[i]->wait_replies(kPings);
        ASSERT_EQ(r.size(), static_cast<size_t>(kPings)) << "connection " << i;
        for (int round = 0; round < kPings; ++round) {
            // The id names connection and round: on connection 17 the third reply must be 17-2. A
            // reply on the wrong connection or out of order fails here.
            EXPECT_EQ(r[round].id, std::to_string(i) + "-" + std::to_string(round));
            EXPECT_EQ(r[round].get("verbiage"), "PONG");
        }
    }
}

// Noise draws one "Missing STX" reply per byte, but only 64 in a row: then
// the connection is closed after its replies. Meanwhile other connections
// are served as usual.
TEST_F(PosService, GarbageConnectionIsClosedAfterItsRepliesAndOthersAreServed) {
    std::atomic<bool> stop{false};
    // Filled by the noisy thread and read by this one after join(), which is why neither vector
    // needs a lock.
    std::vector<size_t> replies_seen;
    std::vector<bool> closed_seen;
    std::thread noisy([&] {
        // The fixed seed gives the same sequence of junk in each run.
        std::mt19937 rng(7);
        // Limits when a new garbage connection may begin, not how long one lasts: the last one may
        // still wait up to 10 s for its close.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!stop && std::chrono::steady_clock::now() < until) {
            TlsPipe g;
            if (!g.open(svc->port))
                return;
            // Far more than the 64 errors allowed in a row, so the limit is reached with 448 bytes
            // to spare, and those must draw no reply.
            std::string junk(512, '\0');
            for (char &c : junk) {
                c = static_cast<char>(rng() % 256);
                if (c == '\x02')
                    c = 'x';  // no frame ever starts: every byte is an error
            }
            if (!g.send(junk))
                break;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!g.closed() && std::chrono::steady_clock::now() < end) g.read_some(200);
            // Both results are recorded together, after the wait, so that index i means the same
            // connection in both vectors. A connection that failed to open or send leaves no
            // entry.
            replies_seen.push_back(g.replies().size());
            closed_seen.push_back(g.closed());
        }
    });
    TlsPipe p;
    ASSERT_TRUE(p.open(svc->port));
    int answered = 0;
    for (int i = 0; i < 50; ++i) {
        p.clear();
        ASSERT_TRUE(p.send(stx_frame("p" + std::to_string(i), "b_action=ping")));
        auto r = p.wait_replies(1);
        ASSERT_EQ(r.size(), 1u) << "ping " << i;
        EXPECT_EQ(r[0].get("verbiage"), "PONG");
        ++answered;
    }
    stop = true;
    noisy.join();
    EXPECT_EQ(answered, 50);
    // Without a finished garbage connection the loop below would check nothing and pass.
    ASSERT_FALSE(replies_seen.empty());
    for (size_t i = 0; i < replies_seen.size(); ++i) {
        EXPECT_EQ(replies_seen[i], 64u) << "garbage connection " << i;
        EXPECT_TRUE(closed_seen[i]) << "garbage connection " << i;
    }
}

// What XML 1.0 allows in a document: TAB, LF, CR and the characters from
// U+0020 on, less U+FFFE and U+FFFF, raw or as character references. Enough
// of a reader to tell whether a POS could read the reply at all.
bool xml_chars_allowed(const std::string &doc) {
    // Takes a wide value because it judges single bytes as well as the numbers read from character
    // references.
    auto allowed = [](unsigned long c) {
        return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c != 0xfffe && c != 0xffff);
    };
    for (size_t i = 0; i < doc.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(doc[i]);
        // Bytes from 0x80 on belong to multi-byte UTF-8 characters and cannot be judged alone; the
        // next check picks out the two forbidden ones.
        if (c < 0x80 && !allowed(c))
            return false;
        // U+FFFE is EF BF BE in UTF-8 and U+FFFF is EF BF BF, so a third byte of BE or more
        // catches both, while U+FFFD, EF BF BD, passes.
        if (c == 0xef && i + 2 < doc.size() && static_cast<unsigned char>(doc[i + 1]) == 0xbf &&
            static_cast<unsigned char>(doc[i + 2]) >= 0xbe)
            return false;
        if (doc.compare(i, 2, "&#") == 0) {
            bool hex = i + 2 < doc.size() && doc[i + 2] == 'x';
            // Skips "&#x" or "&#" and reads up to the semicolon: "&#x1;" gives 1, which is
            // refused, and "&#10;" gives 10, a line feed, which is allowed. A reference without
            // digits gives 0 and is refused too.
            unsigned long v = strtoul(doc.c_str() + i + (hex ? 3 : 2), nullptr, hex ? 16 : 10);
            if (!allowed(v))
                return false;
        }
    }
    return true;
}

TEST_F(PosService, XmlReplyStaysReadableWhateverCharactersTheRequestEchoes) {
    struct Case {
        const char *name;
        std::string action;  // as written in the request document
        std::string identifier;
    } cases[] = {
        {"control character by reference", "&#x1;sale", "c1"},
        {"raw escape byte", "\x1b[31msale", "c2"},
        {"noncharacter U+FFFE", "sale\xef\xbf\xbe", "c3"},
        {"control character in the identifier", "ping", "a&#x2;b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "<PelloxTrans><Trans identifier=\"" + c.identifier + "\"><b_action>" +
                           c.action + "</b_action></Trans></PelloxTrans>";
        TlsPipe p;
        ASSERT_TRUE(p.open(svc->port));
        ASSERT_TRUE(p.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
        ASSERT_TRUE(p.wait_text("</PelloxResp>")) << p.got();
        // Cuts off the HTTP head, which is not part of the XML document.
        std::string doc = p.got().substr(p.got().find("<?xml"));
        EXPECT_TRUE(xml_chars_allowed(doc)) << doc;
        // One reply, and still the answer to this request.
        EXPECT_EQ(doc.find("<PelloxResp>"), doc.rfind("<PelloxResp>"));
        // The refusal is matched just up to the echoed action, which leaves open how the service
        // replaces a character it cannot send back.
        EXPECT_NE(doc.find(c.action == "ping" ? "PONG" : "Unrecognized b_action: "),
                  std::string::npos)
            << doc;
    }
}

// Each key of a request costs a look through the keys before it, all on the
// one event loop: a request of a few hundred thousand tiny pairs is refused
// as a whole instead of holding up every other POS while it is read in.
TEST_F(PosService, RequestWithTooManyKeysIsRefusedAndOthersAreStillServed) {
    // Gives n + 1 keys, as b_action follows the n fillers. Being last, it is found only by a
    // reader that has gone through all the others.
    auto stx_pairs = [](size_t n) {
        std::string body;
        for (size_t i = 0; i < n; i++) body += "k" + std::to_string(i) + "=v\r\n";
        return body + "b_action=ping\r\n";
    };
    auto xml_pairs = [](size_t n) {
        std::string body = "<PelloxTrans><Trans identifier=\"x\">";
        for (size_t i = 0; i < n; i++)
            body += "<k" + std::to_string(i) + ">v</k" + std::to_string(i) + ">";
        body += "<b_action>ping</b_action></Trans></PelloxTrans>";
        return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    // About 1 MB in STX and 2 MB in XML: far past the limit on keys but well below the one on
    // request size, so the refusal can come from the number of keys alone.
    const size_t kFlood = 100000;

    TlsPipe flood;
    ASSERT_TRUE(flood.open(svc->port));
    ASSERT_TRUE(flood.send(stx_frame("many", stx_pairs(kFlood))));
    auto r = flood.wait_replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].get("b_errorcode"), "INVALID_USE");
    EXPECT_EQ(r[0].get("verbiage"), "Request has too many keys: over 4096");

    // The same connection is used again: unlike a request that is too large, this one has a known
    // end, so the service refuses it and reads on.
    flood.clear();
    ASSERT_TRUE(flood.send(xml_pairs(kFlood)));
    ASSERT_TRUE(flood.wait_text("</PelloxResp>")) << flood.got();
    EXPECT_NE(flood.got().find("<verbiage>Request has too many keys: over 4096</verbiage>"),
              std::string::npos)
        << flood.got();

    // Up to the limit a request is read as usual.
    TlsPipe p;
    ASSERT_TRUE(p.open(svc->port));
    // 4095 fillers and b_action make 4096 keys, the most that is accepted, since the refusal is
    // for over 4096.
    ASSERT_TRUE(p.send(stx_frame("edge", stx_pairs(4095))));
    r = p.wait_replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].get("verbiage"), "PONG");
}
TEST_F(PosService, PosThatKeepsItsTlsSessionResumesItOnItsNextConnection) {
    std::string session;
    sim::pos::Options o;
    o.port = svc->port;
    o.insecure = true;
    o.timeout_ms = 15000;
    // Carries the TLS session from one send to the next, so the string has to outlive all three
    // connections.
    o.session = &session;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        sim::pos::Reply r;
        std::string err;
        // The second connection switches to XML, showing that a session made under one framing is
        // resumed under the other.
        ASSERT_TRUE(sim::pos::send(o, i == 1 ? Framing::Xml : Framing::Stx, "t-1",
                                   {{"b_action", "ping"}}, &r, &err))
            << err;
        EXPECT_EQ(get(r, "verbiage"), "PONG");
        // The first connection has nothing to resume; the second and third must.
        EXPECT_EQ(r.resumed, i > 0);
        EXPECT_FALSE(session.empty()) << "the service left no session to resume";
    }
}

// With client certificates checked, a session may only be resumed where it
// was made: without a session context of its own the listener could not
// resume at all, and a TLS 1.2 POS would pay a full handshake every time.
TEST(PosWithClientCertificate, Tls12SessionIsResumedWithTheCertificateChecked) {
    // A writable array, since mkdtemp puts the generated name in place of the X's.
    char t[] = "/tmp/qvposcaXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    std::string dir = t;
    std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    // Makes a CA and a client certificate signed by it. The steps are joined by &&, so a failure
    // in one fails the assertion. The private keys stay outside cadir, and rehash adds the
    // hash-named links by which OpenSSL finds a CA in a directory.
    ASSERT_EQ(run("cd '" + dir + "' && mkdir cadir && openssl req -x509 " + ec +
                  "-subj /CN=posca -keyout ca.key -out cadir/ca.pem && openssl req " + ec +
                  "-subj /CN=pos1 -keyout pos.key -out pos.csr && openssl x509 -req -in pos.csr "
                  "-CA cadir/ca.pem -CAkey ca.key -CAcreateserial -days 2 -out pos.pem && "
                  "openssl rehash cadir >/dev/null 2>&1"),
              0);
    Running svc;
    ASSERT_TRUE(svc.start("ssl_cadir=" + dir + "/cadir\n")) << svc.error;
    std::string out;
    // -reconnect makes s_client connect again several times with the session from its first
    // connection, so one run shows both a full and a resumed handshake. The empty input and the
    // timeout keep it from waiting for good.
    capture("timeout 20 openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(svc.port) +
                " -cert '" + dir + "/pos.pem' -key '" + dir +
                "/pos.key' -reconnect </dev/null 2>&1",
            &out);
    // Done before the checks, so the directory is gone whether they pass or not.
    run("rm -rf '" + dir + "'");
    EXPECT_NE(out.find("New, TLSv1.2"), std::string::npos) << out;
    EXPECT_NE(out.find("Reused, TLSv1.2"), std::string::npos) << out;
    // A refused client certificate would show up as a TLS alert in this output.
    EXPECT_EQ(out.find("alert"), std::string::npos) << out;
}

// Needs a service of its own because the secret is part of the configuration read at start. Its
// svc is separate from the one in PosService.
class PosServiceWithSecret : public ::testing::Test {
  protected:
    static inline Running *svc = nullptr;
    static void SetUpTestSuite() {
        svc = new Running();
        // The secret has capitals and a space, which the rows on letter case and on a prefix of it
        // build on.
        if (!svc->start("sharedsecret=Open Sesame\n"))
            fprintf(stderr, "%s\n", svc->error.c_str());
    }
    static void TearDownTestSuite() {
        delete svc;
        svc = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(svc->s.pid > 0) << svc->error; }
};

// ping is answered even with a wrong secret. For other actions the secret comes first: sale
// without it is told that the secret is missing, not that the action is unknown. The comparison is
// exact, so neither other letter case nor a leading part is enough.
TEST_F(PosServiceWithSecret, SharedSecretRules) {
    check_table(svc->port, {
                               {"ping with a wrong secret",
                                {{"b_action", "ping"}, {"b_sharedsecret", "wrong"}},
                                "SUCCESS",
                                "PONG"},
                               {"version without the secret",
                                {{"b_action", "version"}},
                                "MISSING_PARAM",
                                "Missing parameter: b_sharedsecret"},
                               {"wrong letter case",
                                {{"b_action", "version"}, {"b_sharedsecret", "open sesame"}},
                                "INVALID_PARAM",
                                "Invalid sharedsecret"},
                               {"a prefix of it",
                                {{"b_action", "version"}, {"b_sharedsecret", "Open"}},
                                "INVALID_PARAM",
                                "Invalid sharedsecret"},
                               {"right secret",
                                {{"b_action", "version"}, {"b_sharedsecret", "Open Sesame"}},
                                "SUCCESS",
                                kVersion},
                               {"before the action is looked at",
                                {{"b_action", "sale"}},
                                "MISSING_PARAM",
                                "Missing parameter: b_sharedsecret"},
                           });
}

}  // namespace
