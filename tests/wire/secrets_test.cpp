// Requests and replies carry passwords and card data: reading or writing
// one leaves no copy of them in freed memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../jtlv/freed_memory.h"
#include "quilvar/pos/comm_std.h"
#include "quilvar/pos/comm_xml.h"

namespace {

const std::string kSecret = "Zq7-Secret-Card-4111";

// The body is 3131 bytes long, so the chunked form has 31 chunks of 100 bytes, each headed 64 in
// hex, and a last one of 31 bytes headed 1f. The secret starts at offset 67 and lies whole inside
// the first chunk.
std::string xml_request(bool chunked) {
    const std::string body =
        "<PelloxTrans><Trans identifier=\"1\"><username>u</username><password>" + kSecret +
        "</password><pad>" + std::string(3000, 'p') + "</pad></Trans></PelloxTrans>";
    if (!chunked)
        return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    std::string m = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += 100) {
        size_t n = std::min<size_t>(100, body.size() - i);
        char line[16];
        snprintf(line, sizeof line, "%zx\r\n", n);
        m += line + body.substr(i, n) + "\r\n";
    }
    // A chunk of size zero ends the body.
    return m + "0\r\n\r\n";
}

using Parser = std::unique_ptr<J_parser_t, void (*)(J_parser_t *)>;
using Dict = std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)>;
using Buf = std::unique_ptr<J_buf_t, void (*)(J_buf_t *)>;

// Only the reader or writer call itself is watched: the test's own strings
// and the dictionary's own storage are made and freed outside it.
TEST(WireSecrets, ReadingAndWritingLeaveNoCopyInFreedMemory) {
    // The doubled quote makes the reader unescape the value, so the password that comes out is the
    // secret followed by "x.
    const std::string stx =
        "\x02"
        "1\x1c"
        "username=u\npassword=\"" +
        kSecret + "\"\"x\"\n\x03";
    struct Case {
        const char *name;
        std::string request;  // empty: write a reply
        int framing;
    };
    const Case cases[] = {
        {"STX request with a quoted password", stx, COMM_FRAMING_STX},
        {"XML request by length", xml_request(false), COMM_FRAMING_XML},
        {"XML request in chunks", xml_request(true), COMM_FRAMING_XML},
        {"STX reply with card data", "", COMM_FRAMING_STX},
        {"XML reply with card data", "", COMM_FRAMING_XML},
    };
    for (const auto &c : cases) {
        Parser p(J_parser_create(), J_parser_destroy);
        Dict d(J_kvs_create(1), J_kvs_destroy);
        Buf b(J_buf_create(), J_buf_destroy);
        comm_state_t cs;
        cs.identifier = "1";
        char err[256] = "";
        // The writers return no result, so their cases keep this value and pass the check below.
        int got = COMM_PARSE_COMPLETE;
        J_parser_append(p.get(), c.request.data(), c.request.size());
        if (c.request.empty()) {
            J_kvs_set(d.get(), "code", "AUTH");
            J_kvs_set(d.get(), "account", kSecret.c_str());
            // The account is set before this long text and so is written earlier. Should the
            // output block have to grow, the secret is already in it.
            J_kvs_set(d.get(), "verbiage", std::string(3000, 'v').c_str());
        }
        freed_memory::watch(kSecret);
        if (c.request.empty() && c.framing == COMM_FRAMING_XML)
            comm_write_io_xml(b.get(), &cs, d.get(), nullptr);
        else if (c.request.empty())
            comm_write_io_std(b.get(), &cs, d.get(), nullptr);
        else if (c.framing == COMM_FRAMING_XML)
            got = comm_parse_xml(p.get(), d.get(), &cs, err, sizeof err);
        else
            got = comm_parse_std(p.get(), d.get(), &cs, err, sizeof err);
        // The count is taken right after the call, before the checks below can build and free
        // strings of their own.
        const int hits = freed_memory::hits();
        freed_memory::watch("");
        EXPECT_EQ(got, COMM_PARSE_COMPLETE) << c.name << ": " << err;
        EXPECT_EQ(hits, 0) << c.name;
        // Finding no copies proves something only if the password was really read, so the value is
        // compared as well.
        if (!c.request.empty()) {
            EXPECT_STREQ(J_kvs_get(d.get(), "password"),
                         (c.framing == COMM_FRAMING_STX ? kSecret + "\"x" : kSecret).c_str())
                << c.name;
        }
    }
}

}  // namespace
