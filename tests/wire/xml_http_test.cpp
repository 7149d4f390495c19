// HTTP reader and writer, XML framing reader and writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "quilvar/pos/comm_http.h"
#include "quilvar/pos/comm_xml.h"

namespace {

using Pairs = std::map<std::string, std::string>;
using Msg = std::unique_ptr<comm_http_t, void (*)(comm_http_t *)>;

// Owns what comm_http_parse returns, so a test that stops early still frees it. A refused message
// becomes an empty Msg, which is what the tests compare with nullptr; unique_ptr does not run its
// deleter on null.
Msg parse(const std::string &bytes, char *err = nullptr, size_t errlen = 0) {
    return Msg(comm_http_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                               0, err, errlen),
               comm_http_free);
}

// Two rows need care when edited. The NUL row gives its length, 1 + 15 + 4 = 20 bytes, because a
// string built from the bare literal would stop at the NUL and repeat the empty row. In the row
// with chunk size a, the ten bytes taken are "hello", CR LF, "0" and CR LF, so the last CR LF only
// closes that chunk and no last chunk remains.
TEST(HttpReader, MessagesThatAreNotReadYet) {
    // None of these give a message: the XML framing keeps waiting.
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"only line breaks", "\r\n\r\n  "},
        {"head not ended", "POST / HTTP/1.1\r\nContent-Length: 3\r\n"},
        {"no HTTP version", "POST / HTTX/1.1\r\n\r\nabc"},
        {"HTTP/2 is not ours", "POST / HTTP/2\r\n\r\nabc"},
        {"request without ' HTTP'", "POST /HTTP/1.1\r\n\r\nabc"},
        {"body short of Content-Length", "POST / HTTP/1.0\r\nContent-Length: 120\r\n\r\n<Pellox"},
        {"negative Content-Length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\nabc"},
        {"response code 0", "HTTP/1.1 000 Nothing\r\n\r\n"},
        {"chunk size line ends in bare LF",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n"},
        {"chunked without the last chunk",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {"chunk shorter than its size",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello\r\n0\r\n\r\n"},
        {"chunk size not hexadecimal",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
        {"chunked with empty body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"NUL first", std::string("\0POST / HTTP/1.1\r\n\r\n", 20)},
    };
    for (const auto &[name, bytes] : cases) EXPECT_EQ(parse(bytes), nullptr) << name;
}

// The counts in the texts are of body bytes alone: the 3 is "abc", without the head.
TEST(HttpReader, DiagnosticsNameTheContentLengthProblem) {
    char err[256];
    EXPECT_EQ(parse("POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", err, sizeof err), nullptr);
    EXPECT_STREQ(err, "invalid content length");
    EXPECT_EQ(parse("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", err, sizeof err), nullptr);
    EXPECT_STREQ(err, "need more bytes, expecting 10 have 3");
    // A message can be returned and err filled as well: two of the three body bytes are taken and
    // the surplus is reported. So success is judged by the pointer, not by an empty err.
    Msg m = parse("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nabc", err, sizeof err);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(err, "more bytes in buffer, expecting 2 have 3");
    EXPECT_EQ(m->content, "ab");
}

TEST(HttpReader, BodiesByLengthChunksOrWhatHasArrived) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string content;
    };
    // In the chunked row the sizes 5 and 3 give "hello" and "abc", the ";ext=1" after a size is
    // passed over, and the mixed-case "Chunked" still counts. In the last row the interim response
    // has no body, so the content has to come from the 200 that follows it.
    const Case cases[] = {
        {"content length", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"no content length takes what arrived", "post / http/1.0\r\n\r\n<Pel", "<Pel"},
        {"head with bare LF lines", "POST / HTTP/1.1\nContent-Length: 2\n\nok", "ok"},
        {"leading blank lines skipped", "\r\n \r\nGET / HTTP/1.0\r\n\r\n", ""},
        {"chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: "
         "Chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n",
         "helloabc"},
        {"100 Continue skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "hi"},
    };
    for (const auto &c : cases) {
        Msg m = parse(c.bytes);
        // An assertion that ends the test, since the next lines follow the pointer.
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->content, c.content) << c.name;
        // complete is 1 even for the row without a length, whose body is just the bytes present at
        // the time, so the flag does not prove that the sender had finished.
        EXPECT_EQ(m->complete, 1) << c.name;
    }
}

// The folded line is joined to its header with its leading blanks removed and nothing put in
// between, hence "onetwo". The line without a colon is passed over and does not spoil the message.
TEST(HttpReader, HeadFieldsAndFoldedHeaders) {
    Msg m =
        parse("POST /pellox HTTP/1.1\r\nX-A: one\r\n  two\r\nx-a:  second\r\nnoise line\r\n\r\n");
    ASSERT_NE(m, nullptr);
    // Only the minor number is kept: 1 for HTTP/1.1, and 0 for the HTTP/1.0 reply below.
    EXPECT_EQ(m->version, 1);
    EXPECT_EQ(m->kind, COMM_HTTP_POST);
    EXPECT_EQ(m->path, "/pellox");
    // The last argument picks among headers of one name, counted from 0 in order of arrival, with
    // case ignored. The "-" stands in for a missing header, so that absence shows as a failed
    // comparison.
    EXPECT_EQ(comm_http_get_header_str(m.get(), "x-A", 0).value_or("-"), "onetwo");
    EXPECT_EQ(comm_http_get_header_str(m.get(), "X-A", 1).value_or("-"), "second");
    EXPECT_FALSE(comm_http_get_header_str(m.get(), "X-A", 2));
    EXPECT_FALSE(comm_http_get_header_str(m.get(), "", 0));

    Msg r = parse("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->reason, "Not Found");
    EXPECT_EQ(r->version, 0);
}

// The readiness check keeps its place between reads; at every length it
// must agree with a full parse of the same bytes, or a whole request would
// sit unread (or a part of one be parsed over and over).
TEST(HttpReader, ReadinessAgreesWithTheReaderAtEveryLength) {
    // Leaves the head open, so every row built on it starts with the CR LF that ends the head.
    const std::string te = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
    const std::pair<const char *, std::string> cases[] = {
        {"by length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"no length", "POST / HTTP/1.0\r\n\r\nabc"},
        {"blanks before, CR runs in the blank line",
         "\r\n \nPOST / HTTP/1.1\r\nA: b\r\n\r\r\r\nxyz"},
        {"folded header", "POST / HTTP/1.1\r\nX-A: one\r\n two\r\nContent-Length: 2\r\n\r\nok"},
        {"chunks", te + "\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n \r\n0\r\n\r\n"},
        {"chunk size with blanks and upper case", te + "\r\n A \r\n0123456789\r\n0\r\n"},
        {"chunk size line with bare LF first", te + "\r\n5\nx\r\nhello\r\n0\r\n\r\n"},
        {"bad chunk size", te + "\r\nzz\r\nhello\r\n0\r\n\r\n"},
        {"chunked with a length",
         "POST / HTTP/1.1\r\nContent-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\nmore"},
        {"interim responses first",
         "HTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"no version", "POST / HTTX/1.1\r\n\r\nabc"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nabcd"},
        {"NUL first", std::string("\0POST / HTTP/1.1\r\n\r\n", 20)},
    };
    for (const auto &[name, bytes] : cases) {
        // Steps of 1 stop at each possible cut; steps of 3 jump over some, so the check also has
        // to cope with several new bytes at once, such as a line end that arrives whole.
        for (size_t step : {size_t(1), size_t(3)}) {
            // Holds the place reached so far, so it lasts for one run over one growing stream and
            // is made anew for each step size.
            comm_http_wait w;
            const auto *d = reinterpret_cast<const unsigned char *>(bytes.data());
            // Starts with no bytes at all and is capped at the full length, so the whole message
            // is tried whatever the step: 13 bytes in steps of 3 would give 0, 3, 6, 9, 12, 13.
            for (size_t n = 0;; n = std::min(n + step, bytes.size())) {
                // The yardstick starts from the first byte each time and keeps nothing between
                // lengths; the message it makes is freed at the end of this statement.
                bool whole = Msg(comm_http_parse(d, n, 0, nullptr, 0), comm_http_free) != nullptr;
                bool ready = comm_http_ready(d, n, &w) == 1;
                // For a row that the full parser refuses, this demands that the check stays not
                // ready up to the last byte.
                ASSERT_EQ(ready, whole) << name << ", step " << step << ", " << n << " bytes";
                if (ready || n == bytes.size())
                    break;  // once ready the framing consumes it
            }
        }
    }
}

TEST(HttpWriter, ResponseBytes) {
    Msg m(comm_http_new(), comm_http_free);
    EXPECT_FALSE(comm_http_gen_resp(m.get()));  // no reason yet
    // A refused call returns 0: a negative code here, an empty reason in the next line.
    EXPECT_EQ(comm_http_set_resp_code(m.get(), -1, "x"), 0);
    EXPECT_EQ(comm_http_set_resp_code(m.get(), 200, ""), 0);
    ASSERT_EQ(comm_http_set_resp_code(m.get(), 200, "OK"), 1);
    comm_http_set_content(m.get(), "abc", 3);
    comm_http_set_content(m.get(), "body!", 5);  // replaces, with one Content-Length
    std::string out = comm_http_gen_resp(m.get()).value();
    // Pins what a new message gets without asking: version 1.0, the Server line and a text/plain
    // type. The order of the header lines is part of the comparison.
    EXPECT_EQ(out,
              "HTTP/1.0 200 OK\r\nServer: JHTTP v1.1.0\r\nContent-Length: 5\r\nContent-Type: "
              "text/plain\r\n\r\nbody!");
    // The length covers head and body together, not the content alone.
    EXPECT_EQ(comm_http_get_resp_len(m.get()), out.size());

    comm_http_set_version(m.get(), 1);
    // With 0 as the last argument a header is added beside others of its name, so text/plain would
    // still be found below if the first gen_resp had left its default type in the message. The
    // lower-case name must also be enough to hold the default back.
    comm_http_set_header(m.get(), "content-type", "text/xml", 0);
    out = comm_http_gen_resp(m.get()).value();
    EXPECT_EQ(out.find("text/plain"), std::string::npos);
    // rfind with position 0 is a test for how the string starts.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(HttpWriter, HeaderSetRulesAndIntegerReads) {
    Msg m(comm_http_new(), comm_http_free);
    // An empty name and a null value are refused with 0. Neither leaves an entry behind, or the
    // count at the end would not be 1.
    EXPECT_EQ(comm_http_set_header(m.get(), "", "v", 0), 0);
    EXPECT_EQ(comm_http_set_header(m.get(), "A", nullptr, 0), 0);
    comm_http_set_header(m.get(), "N", "12", 0);
    comm_http_set_header(m.get(), "n", "x", 0);
    comm_http_set_header(m.get(), "n", "-7", 0);
    EXPECT_EQ(comm_http_get_header_int(m.get(), "N", 0), 12);
    // Text that is no number reads as 0, so the result alone does not tell "x" from a real zero.
    EXPECT_EQ(comm_http_get_header_int(m.get(), "N", 1), 0);
    EXPECT_EQ(comm_http_get_header_int(m.get(), "N", 2), -7);
    // With 1 as the last argument the new value takes the place of all headers of that name in
    // either case: the three entries 12, x and -7 become one.
    comm_http_set_header(m.get(), "N", "1", 1);
    EXPECT_EQ(m->headers.size(), 1u);
}

TEST(HttpCoding, UrlEncodeAndDecode) {
    // A blank becomes %20, not a plus sign, and the hex digits are written in lower case; letters,
    // '-', '_' and '.' stay as they are.
    EXPECT_EQ(comm_http_urlencode("a-b_c.d e/\xff"), "a-b_c.d%20e%2f%ff");
    // Upper-case hex is read too. A percent sign without two hex digits after it, as in %zz or a
    // %4 at the end, is copied through and is no error.
    EXPECT_EQ(comm_http_urldecode("a%20b%2F%zz%4"), "a b/%zz%4");
}

// XML framing

struct XmlReader {
    // Bytes of an incomplete message stay here between reads, so one XmlReader serves one
    // connection's stream; the tests make a new one where they need a clean start.
    std::unique_ptr<J_parser_t, void (*)(J_parser_t *)> parser{J_parser_create(), J_parser_destroy};
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> dict{J_kvs_create(1), J_kvs_destroy};
    comm_state_t cs;
    char err[256] = "";
    // Adds the bytes and then tries once to read a message from everything held so far. An empty
    // string adds nothing but still makes the try, which suits a parser that was filled directly.
    int read(const std::string &bytes) {
        J_parser_append(parser.get(), bytes.data(), bytes.size());
        return comm_parse_xml(parser.get(), dict.get(), &cs, err, sizeof err);
    }
    // A map sorts its keys and keeps the last of any duplicates, so a comparison through it says
    // nothing about dictionary order or repeated keys; tests that care look at the dictionary or
    // the document itself.
    Pairs pairs() const {
        Pairs m;
        for (const auto &[k, v] : dict->items) m[k] = v;
        return m;
    }
};

// The length is that of the body given, so whatever a test appends to the result lies past the end
// of the message.
std::string post(const std::string &body) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(XmlFraming, RequestGivesIdentifierAndTrimmedTexts) {
    XmlReader r;
    // Only elements holding text and no child elements become pairs: nested, empty and mixed are
    // left out. An attribute on such an element is ignored, CDATA counts as plain text, and blanks
    // around a text are trimmed, so "  1.00" with its line break gives "1.00".
    ASSERT_EQ(r.read(post("<?xml version=\"1.0\"?><PelloxTrans><Trans identifier=\"42\">"
                          "<b_action>txnrequest</b_action><username>u</username>"
                          "<amount>  1.00\n</amount><note a=\"1\">with attr</note>"
                          "<nested><x>1</x></nested><empty/><mixed>t<y/></mixed>"
                          "<quoted><![CDATA[a<b]]></quoted></Trans></PelloxTrans>") +
                     "trailing junk"),
              COMM_PARSE_COMPLETE)
        << r.err;
    // The identifier goes into the state and not into the dictionary, so it is absent from the
    // pairs compared next.
    EXPECT_EQ(r.cs.identifier, "42");
    EXPECT_EQ(r.pairs(), (Pairs{{"b_action", "txnrequest"},
                                {"username", "u"},
                                {"amount", "1.00"},
                                {"note", "with attr"},
                                {"quoted", "a<b"}}));
    EXPECT_EQ(J_parser_len(r.parser.get()), 0u);  // bytes after the message go with it
}

TEST(XmlFraming, RefusedRequestsGiveTheirText) {
    // The text about multiple transactions stands for any document without exactly one Trans under
    // a PelloxTrans root: none, two, or one under another root.
    const std::pair<std::string, const char *> cases[] = {
        {"", "No content returned"},
        {"<PelloxTrans><Trans identifier=\"1\">", "Could not parse XML data"},
        {"<PelloxTrans/>",
         "Multiple XML transactions detected! Only one XML transaction is allowed"},
        {"<PelloxTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/></PelloxTrans>",
         "Multiple XML transactions detected! Only one XML transaction is allowed"},
        {"<Other><Trans identifier=\"1\"/></Other>",
         "Multiple XML transactions detected! Only one XML transaction is allowed"},
        {"<PelloxTrans><Trans><a>1</a></Trans></PelloxTrans>",
         "XML transaction missing identifier"},
        {"<PelloxTrans><Trans identifier=\"\"><a>1</a></Trans></PelloxTrans>",
         "XML transaction missing identifier"},
    };
    for (const auto &[body, text] : cases) {
        XmlReader r;
        EXPECT_EQ(r.read(post(body)), COMM_PARSE_MALFORMED) << body;
        EXPECT_STREQ(r.err, text) << body;
        // A refused message is taken out of the parser just as a good one is, so the next request
        // does not start with its remains.
        EXPECT_EQ(J_parser_len(r.parser.get()), 0u) << body;
    }
}

TEST(XmlFraming, WaitsForTheWholeMessageAndRefusesAHeadThatNeverBecomesOne) {
    const std::string whole =
        post("<PelloxTrans><Trans identifier=\"9\"><a>1</a></Trans></PelloxTrans>");
    XmlReader r;
    // The message is 104 bytes with a head of 39, so the cut at 52 falls 13 bytes into the body:
    // the head is complete and only the length tells the reader to wait.
    const size_t half = whole.size() / 2;
    EXPECT_EQ(r.read(whole.substr(0, half)), COMM_PARSE_INCOMPLETE);
    EXPECT_EQ(J_parser_len(r.parser.get()), half);
    EXPECT_EQ(r.read(whole.substr(half)), COMM_PARSE_COMPLETE);
    EXPECT_EQ(r.cs.identifier, "9");

    // Refused as soon as it is known to be bad, also when that is found in
    // pieces past a long good start (where the reader resumes its look).
    const std::string chunk(100 * 1024, 'c');
    // Hex 19000 is 102400, the 100 KiB of the chunk. The whole stream is 102460 bytes, so in
    // pieces of 4096 the bad size "zz" comes in the 26th and last piece, of 60 bytes.
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string("19000\r\n") + chunk + "\r\nzz\r\n";
    const std::pair<const char *, std::string> bad_cases[] = {
        {"HTTP/9.9", "POST / HTTP/9.9\r\n\r\n<PelloxTrans/>"},
        {"negative length", "POST / HTTP/1.0\r\nContent-Length: -4\r\n\r\nabcd"},
        {"bad chunk after a long one", chunked},
    };
    for (const auto &[name, bytes] : bad_cases) {
        SCOPED_TRACE(name);
        XmlReader bad;
        int got = COMM_PARSE_INCOMPLETE;
        // Feeding stops at the first result other than incomplete: a fatal one empties the parser,
        // and further pieces would be read as the start of a new message.
        for (size_t at = 0; at < bytes.size() && got == COMM_PARSE_INCOMPLETE; at += 4096)
            got = bad.read(bytes.substr(at, 4096));
        EXPECT_EQ(got, COMM_PARSE_FATAL);
        EXPECT_STREQ(bad.err, "Malformed HTTP request");
        EXPECT_EQ(J_parser_len(bad.parser.get()), 0u);
    }
}

// A request of several MiB in reads of a few KiB, chunked or by length:
// each read but the last is incomplete and keeps its bytes, the last gives
// the whole value.
TEST(XmlFraming, MultiMegabyteRequestInSmallReadsIsReadWhole) {
    std::string value(5u << 20, 'A');
    // A lower-case mark every 4099 bytes, a distance that is no multiple of the read or chunk
    // size. In a run of nothing but 'A', pieces swapped or repeated in place of others would go
    // unnoticed.
    for (size_t i = 0; i < value.size(); i += 4099) value[i] = char('a' + i % 26);
    const std::string body =
        "<PelloxTrans><Trans identifier=\"up\"><b_action>upload</b_action><b_b64data>" + value +
        "</b_b64data></Trans></PelloxTrans>";
    std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunks of 3000 bytes (size line bb8) and reads of 4096 do not line up, so the reads break
    // off at changing places in the data, the size lines and the line ends.
    for (size_t i = 0; i < body.size(); i += 3000) {
        size_t n = std::min<size_t>(3000, body.size() - i);
        char line[32];
        snprintf(line, sizeof line, "%zx\r\n", n);
        chunked += line + body.substr(i, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (const std::string &whole : {post(body), chunked}) {
        XmlReader r;
        size_t fed = 0;
        int got = COMM_PARSE_INCOMPLETE;
        while (fed < whole.size()) {
            size_t n = std::min<size_t>(4096, whole.size() - fed);
            got = r.read(whole.substr(fed, n));
            fed += n;
            if (fed < whole.size()) {
                ASSERT_EQ(got, COMM_PARSE_INCOMPLETE) << fed;
                // An incomplete read must neither drop nor take out anything: the parser holds
                // exactly what has been fed.
                ASSERT_EQ(J_parser_len(r.parser.get()), fed);
            }
        }
        ASSERT_EQ(got, COMM_PARSE_COMPLETE) << r.err;
        EXPECT_EQ(r.cs.identifier, "up");
        const char *v = J_kvs_get(r.dict.get(), "b_b64data");
        ASSERT_NE(v, nullptr);
        // Compared as a plain truth value, so that a failure does not print two strings of 5 MiB.
        EXPECT_TRUE(v == value);
    }
}

// A big head that has not ended yet, with what ends it arriving in a later
// read, and a parser emptied and refilled in place with a message that is
// already whole: both are read as soon as their last byte is there.
TEST(XmlFraming, BigUnfinishedHeadIsReadOnceItEnds) {
    // About 60000 bytes with no blank line at the end, which stays below the 64 KiB allowed for a
    // head; a longer pad would be refused and not waited for.
    const std::string head = "POST / HTTP/1.1\r\nX-Pad: " + std::string(60000, 'p') + "\r\n";
    const std::string body = "<PelloxTrans><Trans identifier=\"h\"><a>1</a></Trans></PelloxTrans>";
    XmlReader r;
    for (size_t i = 0; i < head.size(); i += 5000)
        ASSERT_EQ(r.read(head.substr(i, 5000)), COMM_PARSE_INCOMPLETE);
    // The read ends between the CR and the LF of the blank line. A search that resumed exactly
    // where the last one stopped would see only the LF and miss the end of the head.
    ASSERT_EQ(r.read("Content-Length: " + std::to_string(body.size()) + "\r\n\r"),
              COMM_PARSE_INCOMPLETE);
    ASSERT_EQ(r.read("\n" + body), COMM_PARSE_COMPLETE) << r.err;
    EXPECT_EQ(r.cs.identifier, "h");

    XmlReader again;
    for (size_t i = 0; i < head.size(); i += 5000)
        ASSERT_EQ(again.read(head.substr(i, 5000)), COMM_PARSE_INCOMPLETE);
    const unsigned char *before = J_parser_data(again.parser.get());
    // Emptied behind the reader's back: the state in again still remembers a place in the old
    // head, while the bytes at that place are about to change.
    J_parser_clear(again.parser.get());
    // The blanks make the new contents longer than the old head, so neither the address nor the
    // length shows that these are other bytes and not the old ones grown. They lie past
    // Content-Length and are not part of the body.
    const std::string whole = post(body) + std::string(head.size(), ' ');
    J_parser_append(again.parser.get(), whole.data(), whole.size());
    // The old address is only compared and not read through. If the parser moved to another block,
    // the case meant here would not arise, so the test stops.
    ASSERT_EQ(J_parser_data(again.parser.get()), before)
        << "the test needs the parser to keep its block";
    ASSERT_EQ(again.read(""), COMM_PARSE_COMPLETE) << again.err;
    EXPECT_EQ(again.cs.identifier, "h");
}

TEST(XmlFraming, OversizedMessageIsRefusedInsteadOfBuffered) {
    // A body announced over the limit is refused as soon as the head is in.
    for (const char *length : {"99999999999", "100000000000000000000", "33554433"}) {
        // The three lengths are one that does not fit in 32 bits, one that does not fit in 64, and
        // 32 MiB plus one byte. A length that wrapped round while being read could look small and
        // be waited for.
        XmlReader r;
        EXPECT_EQ(r.read(std::string("POST / HTTP/1.1\r\nContent-Length: ") + length +
                         "\r\n\r\n<PelloxTrans>"),
                  COMM_PARSE_FATAL)
            << length;
        EXPECT_STREQ(r.err, "Request too large: over 32 MiB");
        EXPECT_EQ(J_parser_len(r.parser.get()), 0u);
    }
    // Exactly 32 MiB is still allowed: 32 * 1024 * 1024 = 33554432.
    XmlReader limit;
    EXPECT_EQ(limit.read("POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n<P"),
              COMM_PARSE_INCOMPLETE);

    // One without a length is refused once it has grown past the limit.
    XmlReader r;
    // The chunk size is hexadecimal: 2000000 is 33554432, just the limit, so the announcement
    // alone is no ground for refusal and the bytes have to arrive first.
    EXPECT_EQ(r.read("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000000\r\n"),
              COMM_PARSE_INCOMPLETE);
    // 128 KiB past the limit is more than a full 64 KiB head could account for, so the refusal
    // does not hang on whether the head is counted.
    EXPECT_EQ(r.read(std::string(COMM_MAX_REQUEST + 128 * 1024, 'x')), COMM_PARSE_FATAL);
    EXPECT_STREQ(r.err, "Request too large: over 32 MiB");
    EXPECT_EQ(J_parser_len(r.parser.get()), 0u);
}

// A head past its limits is never a message: it gets no answer, as any
// malformed head, and the connection goes (the reader says so and drops it
// all), however it arrives.
TEST(XmlFraming, HeadOverItsLimitsIsDroppedAsFatal) {
    // n header lines after the request line, with the head left open so that more lines can
    // follow.
    auto lines = [](size_t n) {
        std::string h = "POST / HTTP/1.1\r\n";
        for (size_t i = 0; i < n; i++) h += "X:" + std::to_string(i) + "\r\n";
        return h;
    };
    // Each line starts with a blank and so continues the header before it. A hundred of them add
    // no header, yet the row that uses them is refused: the limit is on lines.
    auto folded = [](size_t n) {
        std::string f;
        for (size_t i = 0; i < n; i++) f += " a\r\n";
        return f;
    };
    const std::string body = "<PelloxTrans><Trans identifier=\"1\"><a>1</a></Trans></PelloxTrans>";
    // Counts as one header line itself and also ends the head, so lines(99) with this makes the
    // 100 that are still accepted.
    const std::string cl = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto head_of = [&](size_t size) {
        const std::string start = "POST / HTTP/1.1\r\nX: ";
        // Pads the X header so that the head, blank line included, has exactly the size asked for:
        // for 65536 that is 20 + 65492 + 2 + 22. A size below the 44 bytes of the fixed parts
        // would wrap the subtraction.
        return start + std::string(size - start.size() - 2 - cl.size(), 'p') + "\r\n" + cl;
    };
    struct Case {
        const char *name;
        std::string bytes;
        int result;
    } cases[] = {
        {"100 header lines", lines(99) + cl + body, COMM_PARSE_COMPLETE},
        {"101 header lines", lines(100) + cl + body, COMM_PARSE_FATAL},
        {"101 lines, head not ended", lines(101), COMM_PARSE_FATAL},
        {"101 lines by folding", lines(1) + folded(100) + cl + body, COMM_PARSE_FATAL},
        {"64 KiB head", head_of(65536) + body, COMM_PARSE_COMPLETE},
        {"head one byte over 64 KiB", head_of(65537) + body, COMM_PARSE_FATAL},
        {"one endless header line", "POST / HTTP/1.1\r\nX: " + std::string(70000, 'p'),
         COMM_PARSE_FATAL},
    };
    for (const auto &c : cases) {
        // A piece of 0 means one single read; the loop below tests for it first, as a step of 0
        // would not advance.
        for (size_t piece : {size_t(0), size_t(1000)}) {
            SCOPED_TRACE(std::string(c.name) + (piece ? " in pieces" : " in one read"));
            XmlReader r;
            int got = COMM_PARSE_INCOMPLETE;
            if (!piece)
                got = r.read(c.bytes);
            for (size_t at = 0; piece && at < c.bytes.size() && got == COMM_PARSE_INCOMPLETE;
                 at += piece)
                got = r.read(c.bytes.substr(at, piece));
            EXPECT_EQ(got, c.result);
            if (got == COMM_PARSE_FATAL) {
                EXPECT_STREQ(r.err, "");
                EXPECT_EQ(J_parser_len(r.parser.get()), 0u);
            }
        }
    }
}

// The XML library spends a node of up to 64 bytes on each element: a body of
// empty elements is refused before it is parsed, not after costing many times
// its size.
TEST(XmlFraming, BodyOfCountlessElementsIsRefusedUnparsed) {
    std::string flood = "<PelloxTrans><Trans identifier=\"1\">";
    // 200000 elements of 4 bytes are 800000 bytes of text, which at 64 bytes a node would grow to
    // 12.8 million. Empty elements give no pairs, so a count of the dictionary afterwards would
    // not notice them.
    for (int i = 0; i < 200000; i++) flood += "<a/>";
    flood += "<b_action>ping</b_action></Trans></PelloxTrans>";
    XmlReader r;
    // Malformed and not fatal, unlike a head over its limits.
    EXPECT_EQ(r.read(post(flood)), COMM_PARSE_MALFORMED);
    EXPECT_STREQ(r.err, "Request has too many keys: over 4096");

    // A request with as many keys as we take, in the shortest form, is read.
    std::string most = "<PelloxTrans><Trans identifier=\"1\">";
    // 4096 is the highest count accepted, and the two elements wrapped around the keys do not use
    // any of it up. The names differ, so the dictionary must end up with all 4096.
    for (int i = 0; i < 4096; i++)
        most += "<k" + std::to_string(i) + ">1</k" + std::to_string(i) + ">";
    most += "</Trans></PelloxTrans>";
    XmlReader ok;
    EXPECT_EQ(ok.read(post(most)), COMM_PARSE_COMPLETE) << ok.err;
    EXPECT_EQ(J_kvs_count(ok.dict.get()), 4096u);
}

// Splits an HTTP reply into head and the parsed document.
struct Reply {
    std::string head, body;
    pugi::xml_document doc;
};

// Returns nothing because gtest's ASSERT macros need a void function. A failed one leaves only
// this helper: the calling test goes on with whatever has been filled in.
void read_reply(const J_buf_t *buf, Reply *out) {
    std::string bytes(reinterpret_cast<const char *>(J_buf_data(buf)), J_buf_len(buf));
    Msg m = parse(bytes);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->status, 200);
    EXPECT_EQ(m->version, 0);
    EXPECT_EQ(comm_http_get_header_str(m.get(), "Server", 0).value_or(""), "JHTTP v1.1.0");
    EXPECT_EQ(comm_http_get_header_str(m.get(), "Content-Type", 0).value_or(""), "text/plain");
    EXPECT_EQ(size_t(comm_http_get_header_int(m.get(), "Content-Length", 0)), m->content.size());
    out->head = bytes.substr(0, m->head_len);
    out->body = m->content;
    // load_string works on its own copy of the text, so the document stays usable after m is freed
    // on return.
    ASSERT_TRUE(out->doc.load_string(m->content.c_str())) << m->content;
    EXPECT_NE(m->content.find("encoding=\"UTF-8\""), std::string::npos);
}

TEST(XmlFraming, DictionaryReplyIsAWellFormedDocument) {
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(1), J_kvs_destroy);
    J_kvs_set(d.get(), "b_errorcode", "SUCCESS");
    J_kvs_set(d.get(), "verbiage", "<&> \"quoted\"\nline");
    // No XML name may start with a digit or contain a blank: an underscore goes in front and one
    // replaces each blank, giving _9_bad_key.
    J_kvs_set(d.get(), "9 bad key", "v");
    // XML readers turn CR LF and a lone CR into LF, so a CR written as a plain byte would be lost;
    // it must be written as a character reference.
    J_kvs_set(d.get(), "receipt", "line 1\r\nline 2\r");
    comm_state_t cs;
    // The quote would end the attribute if it were not escaped.
    cs.identifier = "a\"b";
    std::unique_ptr<J_buf_t, void (*)(J_buf_t *)> buf(J_buf_create(), J_buf_destroy);
    comm_write_io_xml(buf.get(), &cs, d.get(), nullptr);
    Reply rep;
    read_reply(buf.get(), &rep);
    pugi::xml_node root = rep.doc.child("PelloxResp");
    ASSERT_TRUE(root);
    EXPECT_STREQ(root.first_child().name(), "DataTransferStatus");
    EXPECT_STREQ(root.first_child().attribute("code").value(), "SUCCESS");
    pugi::xml_node resp = root.child("Resp");
    EXPECT_STREQ(resp.attribute("identifier").value(), "a\"b");
    EXPECT_STREQ(resp.child("b_errorcode").text().get(), "SUCCESS");
    EXPECT_STREQ(resp.child("verbiage").text().get(), "<&> \"quoted\"\nline");
    EXPECT_STREQ(resp.child("_9_bad_key").text().get(), "v");
    EXPECT_STREQ(resp.child("receipt").text().get(),
                 "line 1\r\nline 2\r");                      // CR survives the reader
    EXPECT_STREQ(resp.first_child().name(), "b_errorcode");  // dictionary order
}

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        // Unsigned on purpose: where char is signed, a byte such as 0xe9 would be negative and
        // pass for ASCII.
        unsigned char c = s[i];
        // Sequence length from the lead byte's top bits: 0xc3 shifted right by 5 is 6, so two
        // bytes; 0xe2 shifted by 4 is 14, so three. A continuation byte such as 0x80 matches none
        // and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is checked before the loop reads ahead, so a sequence cut off at the end is
        // refused without going past the string. Lead bytes 0xc0 and 0xc1 would only encode ASCII
        // in two bytes.
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2))
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// The reply document says UTF-8; texts from the payment server and the
// tester come in Latin-1. A byte that does not start valid UTF-8 is taken as
// the Latin-1 character it is, so the document stays readable for the POS
// and the text means what it meant. Valid UTF-8 passes unchanged.
TEST(XmlFraming, ReplyIsUtf8WhateverTheValuesBytes) {
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(1), J_kvs_destroy);
    const std::pair<const char *, const char *> cases[] = {
        {"latin1", "Caf\xe9 cr\xe8me"},
        {"utf8", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"stray", "a\x80z"},
        {"cut", "end\xc3"},
        {"overlong", "\xc0\xaf"},
    };
    // Matched to cases by position, so a row added there needs its partner here. For example, 0xe9
    // looks like the lead of three bytes, but a blank follows, so it is taken as Latin-1 and
    // becomes c3 a9; the 0xc3 with nothing after it becomes c3 83.
    const char *want[] = {"Caf\xc3\xa9 cr\xc3\xa8me",
                          "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "a\xc2\x80z",
                          "end\xc3\x83", "\xc3\x80\xc2\xaf"};
    for (const auto &[k, v] : cases) J_kvs_set(d.get(), k, v);
    // Keys are converted like values: the letter stays a letter in the element name and is not
    // replaced by an underscore.
    J_kvs_set(d.get(), "n\xe4me", "x");
    comm_state_t cs;
    cs.identifier = "id\xe9";
    std::unique_ptr<J_buf_t, void (*)(J_buf_t *)> buf(J_buf_create(), J_buf_destroy);
    comm_write_io_xml(buf.get(), &cs, d.get(), nullptr);
    Reply rep;
    read_reply(buf.get(), &rep);
    EXPECT_TRUE(valid_utf8(rep.body));
    pugi::xml_node resp = rep.doc.child("PelloxResp").child("Resp");
    EXPECT_STREQ(resp.attribute("identifier").value(), "id\xc3\xa9");
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_STREQ(resp.child(cases[i].first).text().get(), want[i]) << cases[i].first;
    EXPECT_STREQ(resp.child("n\xc3\xa4me").text().get(), "x");

    J_buf_clear(buf.get());
    comm_write_io_xml_csv(buf.get(), &cs, "name\nCaf\xe9\n");
    Reply csv;
    read_reply(buf.get(), &csv);
    EXPECT_TRUE(valid_utf8(csv.body));
    EXPECT_STREQ(csv.doc.child("PelloxResp").child("Resp").child("DataBlock").text().get(),
                 "name\nCaf\xc3\xa9\n");
}

// A value of hundreds of KiB is written in pieces, straight into the reply:
// it reads back exactly as a short one does (markup escaped, CR kept,
// Latin-1 converted, UTF-8 kept whole where a piece ends inside it), in a
// dictionary reply and a CSV reply alike, and the document around it is as
// it would be.
TEST(XmlFraming, HugeValueIsWrittenInPiecesAndReadsBackWhole) {
    // Built side by side: what goes in and what must come back, which differ only where a Latin-1
    // byte turns into two.
    std::string value, want;
    const std::pair<std::string, std::string> bits[] = {
        {"<&>", "<&>"},
        {"\r\n", "\r\n"},
        {"caf\xe9", "caf\xc3\xa9"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {std::string(997, 'a'), std::string(997, 'a')}};
    // One round of the five bits is 1009 bytes, a prime, so cuts at a round piece size drift
    // through the markup, the line ends and the multi-byte characters instead of meeting the same
    // spot each time.
    for (size_t i = 0; value.size() < (400u << 10); i++) {
        value += bits[i % std::size(bits)].first;
        want += bits[i % std::size(bits)].second;
    }
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> d(J_kvs_create(1), J_kvs_destroy);
    J_kvs_set(d.get(), "before", "1");
    J_kvs_set(d.get(), "big", value.c_str());
    // A second big value right after the first, with short ones around both, so that pieces put in
    // the wrong order or place would show.
    J_kvs_set(d.get(), "also_big", value.c_str());
    J_kvs_set(d.get(), "after", "2");
    comm_state_t cs;
    cs.identifier = "7";
    std::unique_ptr<J_buf_t, void (*)(J_buf_t *)> buf(J_buf_create(), J_buf_destroy);
    comm_write_io_xml(buf.get(), &cs, d.get(), nullptr);
    Reply rep;
    read_reply(buf.get(), &rep);
    EXPECT_TRUE(valid_utf8(rep.body));
    pugi::xml_node resp = rep.doc.child("PelloxResp").child("Resp");
    EXPECT_EQ(std::string(resp.child("big").text().get()), want);
    EXPECT_EQ(std::string(resp.child("also_big").text().get()), want);
    EXPECT_STREQ(resp.child("before").text().get(), "1");
    EXPECT_STREQ(resp.child("after").text().get(), "2");
    EXPECT_STREQ(resp.first_child().name(), "before");
    // None of the keys and values set here contains this text, so finding it would mean that the
    // writer itself had left it in the document.
    EXPECT_EQ(rep.body.find("QVBIG"), std::string::npos);

    J_buf_clear(buf.get());
    comm_write_io_xml_csv(buf.get(), &cs, value.c_str());
    Reply csv;
    read_reply(buf.get(), &csv);
    EXPECT_EQ(
        std::string(csv.doc.child("PelloxResp").child("Resp").child("DataBlock").text().get()),
        want);
}

TEST(XmlFraming, CsvReplyAndReplyWithoutState) {
    std::unique_ptr<J_buf_t, void (*)(J_buf_t *)> buf(J_buf_create(), J_buf_destroy);
    comm_write_io_xml_csv(buf.get(), nullptr, "a,b\n1,2\n");
    Reply rep;
    read_reply(buf.get(), &rep);
    pugi::xml_node resp = rep.doc.child("PelloxResp").child("Resp");
    // pugixml gives an empty string for a missing attribute too, so this asks only that no
    // identifier is made up when there is no state.
    EXPECT_STREQ(resp.attribute("identifier").value(), "");
    EXPECT_STREQ(resp.first_child().name(), "code");
    EXPECT_STREQ(resp.child("code").text().get(), "SUCCESS");
    EXPECT_STREQ(resp.child("DataBlock").text().get(), "a,b\n1,2\n");
}

}  // namespace
