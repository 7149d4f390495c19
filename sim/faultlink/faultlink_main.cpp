// faultlink: the fault link between a device and a fake terminal, by hand.
//   faultlink pty SLAVE_PATH [--nga] [--seed N]   (the host opens the path printed)
//   faultlink tcp UPSTREAM_PORT [--nga] [--seed N] (the host connects to the port printed)
// Then one command a line on standard input:
//   rule from=host|device match=TEXT nth=N fault=NAME ms=N count=N to=host|device
//        payload=TEXT replay=TEXT before
//     (TEXT with \xHH escapes; NAME one of delay drop double replay garbage
//      frames naks oversize silence hangup nakstorm)
//   heal | stats | transcript | quit
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_io.h"
#include "faultlink.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: faultlink pty SLAVE_PATH | tcp UPSTREAM_PORT [--nga] [--seed N]\n");
        return 2;
    }
    std::string mode = argv[1], target = argv[2];
    faultlink::Framing framing = faultlink::Framing::Stx;
    uint64_t seed = 1;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--nga")
            framing = faultlink::Framing::Nga;
        else if (a == "--seed" && i + 1 < argc)
            seed = strtoull(argv[++i], nullptr, 10);
    }
    std::unique_ptr<faultlink::Link> link;
    if (mode == "pty")
        link = faultlink::Link::pty(target, framing, seed);
    else if (mode == "tcp")
        link = faultlink::Link::tcp((uint16_t)atoi(target.c_str()), framing, seed);
    if (!link) {
        fprintf(stderr, "faultlink: could not start\n");
        return 1;
    }
    if (mode == "pty")
        printf("device=%s\n", link->host_path().c_str());
    else
        printf("port=%u\n", link->port());
    fflush(stdout);
    sim::common::serve_stdin([&](const std::string &line, bool *quit) -> std::string {
        std::string cmd = line.substr(0, line.find(' '));
        if (cmd == "quit") {
            *quit = true;
            return "bye";
        }
        if (cmd == "heal") {
            link->heal();
            return "ok";
        }
        if (cmd == "stats") {
            return "host_frames=" + std::to_string(link->count(faultlink::Side::Host)) +
                   " device_frames=" + std::to_string(link->count(faultlink::Side::Device)) +
                   " longest_host_run=" + std::to_string(link->longest_run(faultlink::Side::Host)) +
                   " naks=" + std::to_string(link->naks_sent()) +
                   " hangups=" + std::to_string(link->hangups()) +
                   " fired=" + std::to_string(link->fired_count());
        }
        if (cmd == "transcript") {
            std::string out;
            for (const std::string &l : link->transcript()) out += l + "\n";
            return out;
        }
        if (cmd == "rule") {
            faultlink::Rule r;
            std::string why;
            if (!faultlink::rule_from_text(line.size() > 5 ? line.substr(5) : "", &r, &why))
                return "error: " + why;
            link->add(r);
            return "ok";
        }
        return "error: unknown command";
    });
    return 0;
}
