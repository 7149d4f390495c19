// Time the POS framing readers take for one big request that arrives in
// small reads, as a firmware upload does: an STX frame, an HTTP POST with
// Content-Length and one with a chunked body. Prints milliseconds per case;
// doubling the size should roughly double the time.
//
//   wire_reader_bench [MiB ...]   (default 4 8 16 32)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quilvar/pos/comm_std.h"
#include "quilvar/pos/comm_xml.h"

namespace {

std::string stx_frame(size_t size) {
    // STX, the identifier, FS, the key=value lines, then ETX. The literal is split because a hex
    // escape takes every hex digit after it: unsplit, "\x02" would swallow the "1" and "\x1c" the
    // "b" of b_action.
    std::string f =
        "\x02"
        "1\x1c"
        "b_action=upload\nb_b64data=";
    f.append(size, 'A');
    return f + "\n\x03";
}

std::string xml_body(size_t size) {
    std::string b = "<PelloxTrans><Trans identifier=\"1\"><b_action>upload</b_action><b_b64data>";
    b.append(size, 'A');
    return b + "</b_b64data></Trans></PelloxTrans>";
}

std::string http_length(size_t size) {
    std::string body = xml_body(size);
    // The length is that of the finished body, so the XML around the payload is counted too.
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string http_chunked(size_t size, size_t chunk) {
    std::string body = xml_body(size);
    std::string m = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    for (size_t i = 0; i < body.size(); i += chunk) {
        size_t n = std::min(chunk, body.size() - i);
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        m += line;
        m.append(body, i, n);
        m += "\r\n";
    }
    return m + "0\r\n\r\n";
}

// Parses after every append with the same parser and state, so a reader that rescans what it
// already holds shows up as time growing faster than the size. The message is built before the
// clock starts, and piece must not be zero.
double feed(const std::string &bytes, size_t piece, bool xml) {
    J_parser_t *p = J_parser_create();
    J_kvs_t *d = J_kvs_create(1);
    comm_state_t cs;
    char err[256];
    int r = COMM_PARSE_INCOMPLETE;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < bytes.size() && r == COMM_PARSE_INCOMPLETE; off += piece) {
        J_parser_append(p, bytes.data() + off, std::min(piece, bytes.size() - off));
        r = xml ? comm_parse_xml(p, d, &cs, err, sizeof err)
                : comm_parse_std(p, d, &cs, err, sizeof err);
    }
    auto t1 = std::chrono::steady_clock::now();
    // The time is returned even so: a failed case shows only on stderr, not in its table row.
    if (r != COMM_PARSE_COMPLETE)
        std::fprintf(stderr, "not read: %d %s\n", r, err);
    J_kvs_destroy(d);
    J_parser_destroy(p);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; i++) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {4, 8, 16, 31};
    std::printf("%6s %8s %12s %12s %12s\n", "MiB", "read", "stx ms", "http ms", "chunked ms");
    for (size_t mib : sizes) {
        // Payload bytes, without framing: 4 MiB is 4194304, so an STX frame in reads of 4096 takes
        // 1024 appends and one more for the framing.
        size_t size = mib << 20;
        for (size_t piece : {size_t(4096), size_t(16384)}) {
            std::printf("%6zu %8zu %12.1f %12.1f %12.1f\n", mib, piece,
                        feed(stx_frame(size), piece, false), feed(http_length(size), piece, true),
                        feed(http_chunked(size, 8192), piece, true));
            std::fflush(stdout);
        }
    }
    return 0;
}
