// qv_pos: sends one POS request to the service and prints the reply.
//
//   qv_pos [--xml] [--insecure | --cafile FILE] [--id ID] [--timeout MS] HOST:PORT key=value ...
//
// A key/value reply is printed as key=value lines (a value holding a line
// break is printed in double quotes, inner quotes doubled); a CSV reply is
// printed as it came. Exit status 0 on a reply, 1 on any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pos_client.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qv_pos [--xml] [--insecure | --cafile FILE] [--id ID] [--timeout MS] "
                 "HOST:PORT key=value ...\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    sim::pos::Options opt;
    sim::pos::Framing framing = sim::pos::Framing::Stx;
    std::string id = "1";
    std::string location;
    sim::pos::Pairs pairs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--xml") {
            framing = sim::pos::Framing::Xml;
        } else if (a == "--insecure") {
            opt.insecure = true;
        } else if (a == "--cafile" && i + 1 < argc) {
            opt.ca_file = argv[++i];
        } else if (a == "--id" && i + 1 < argc) {
            id = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            opt.timeout_ms = std::atoi(argv[++i]);
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else if (location.empty()) {
            location = a;
        } else {
            size_t eq = a.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage();
            pairs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    }
    size_t colon = location.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return usage();
    opt.host = location.substr(0, colon);
    if (opt.host.size() > 2 && opt.host.front() == '[' && opt.host.back() == ']')
        opt.host = opt.host.substr(1, opt.host.size() - 2);
    int port = std::atoi(location.c_str() + colon + 1);
    if (port <= 0 || port > 65535)
        return usage();
    opt.port = uint16_t(port);

    sim::pos::Reply reply;
    std::string error;
    if (!sim::pos::send(opt, framing, id, pairs, &reply, &error)) {
        std::fprintf(stderr, "qv_pos: %s\n", error.c_str());
        return 1;
    }
    if (reply.is_csv) {
        std::fwrite(reply.csv.data(), 1, reply.csv.size(), stdout);
        return 0;
    }
    for (const auto &[k, v] : reply.pairs) {
        if (v.find_first_of("\"\r\n") != std::string::npos) {
            std::string q;
            for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
            std::printf("%s=\"%s\"\n", k.c_str(), q.c_str());
        } else {
            std::printf("%s=%s\n", k.c_str(), v.c_str());
        }
    }
    return 0;
}
