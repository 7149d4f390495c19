// linkpeer: a fake framed-link terminal for trying a driver by hand.
//
//   linkpeer [--pty | --tcp] [--silent] [--nak N] [--bad-lrc N] [--drop-after N]
//
// Prints the pty path or the TCP port, then answers every frame with ACK and
// the frame "OK <payload>", except: --silent answers nothing; --nak N refuses
// the first N frames with NAK; --bad-lrc N sends the first N replies with a
// wrong LRC; --drop-after N closes the connection after N frames. Runs until
// interrupted.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "linkpeer.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}
}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);  // a driver that hangs up gives writes an error
    bool use_pty = false, silent = false;
    int nak = 0, bad_lrc = 0, drop_after = 0;
    for (int i = 1; i < argc; i++) {
        auto num = [&](int &out) {
            if (i + 1 < argc)
                out = atoi(argv[++i]);
        };
        if (!strcmp(argv[i], "--pty"))
            use_pty = true;
        else if (!strcmp(argv[i], "--tcp"))
            use_pty = false;
        else if (!strcmp(argv[i], "--silent"))
            silent = true;
        else if (!strcmp(argv[i], "--nak"))
            num(nak);
        else if (!strcmp(argv[i], "--bad-lrc"))
            num(bad_lrc);
        else if (!strcmp(argv[i], "--drop-after"))
            num(drop_after);
        else {
            fprintf(stderr,
                    "usage: %s [--pty|--tcp] [--silent] [--nak N] [--bad-lrc N] [--drop-after N]\n",
                    argv[0]);
            return 2;
        }
    }
    auto peer = use_pty ? linkpeer::Peer::pty() : linkpeer::Peer::tcp();
    if (!peer) {
        fprintf(stderr, "linkpeer: cannot open %s\n", use_pty ? "a pseudo-terminal" : "a TCP port");
        return 1;
    }
    int seen = 0;
    peer->on_frame([&](linkpeer::Peer &p, const std::string &payload) {
        seen++;
        if (silent)
            return;
        if (seen <= nak) {
            p.send_nak();
            return;
        }
        p.send_ack();
        p.send_frame("OK " + payload, seen - nak <= bad_lrc);
        if (drop_after && seen >= drop_after)
            p.drop_connection();
    });
    if (use_pty)
        printf("%s\n", peer->device_path().c_str());
    else
        printf("%s\n", peer->address().c_str());
    fflush(stdout);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
