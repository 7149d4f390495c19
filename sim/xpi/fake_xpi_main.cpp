// fake-xpi: a fake Verifone XPI terminal for trying the driver by hand.
//
//   fake-xpi [--model NAME] [--version V] [--serial S] [--encryption NOE|TRA]
//            [--silent] [--nak] [--transcript] [--seed N]
//
// Prints the stable device path (a link to the pty, re-pointed after each
// "M421" restart), then answers as the terminal does until interrupted.
// --silent and --nak set the link mode; --transcript prints every frame and
// control byte each way when it stops.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fake_xpi.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1C)
            out += "<FS>";
        else if (c < 0x20 || c > 0x7E) {
            char b[8];
            snprintf(b, sizeof b, "<%02X>", c);
            out += b;
        } else
            out += (char)c;
    }
    return out;
}
}  // namespace

int main(int argc, char **argv) {
    fakexpi::State st;
    bool transcript = false;
    fakexpi::LinkMode mode = fakexpi::LinkMode::Ack;
    fakexpi::Terminal::Options opt;
    for (int i = 1; i < argc; i++) {
        auto val = [&](std::string &out) {
            if (i + 1 < argc)
                out = argv[++i];
        };
        if (!strcmp(argv[i], "--model"))
            val(st.model);
        else if (!strcmp(argv[i], "--version"))
            val(st.xpi_version);
        else if (!strcmp(argv[i], "--serial"))
            val(st.serial);
        else if (!strcmp(argv[i], "--encryption"))
            val(st.encryption);
        else if (!strcmp(argv[i], "--silent"))
            mode = fakexpi::LinkMode::Silent;
        else if (!strcmp(argv[i], "--nak"))
            mode = fakexpi::LinkMode::Nak;
        else if (!strcmp(argv[i], "--transcript"))
            transcript = true;
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc)
            opt.seed = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else {
            fprintf(stderr,
                    "usage: %s [--model NAME] [--version V] [--serial S] [--encryption T] "
                    "[--silent] [--nak] [--transcript] [--seed N]\n",
                    argv[0]);
            return 2;
        }
    }
    auto term = fakexpi::Terminal::pty(opt);
    if (!term) {
        fprintf(stderr, "fake-xpi: cannot open a pseudo-terminal\n");
        return 1;
    }
    term->with_state([&](fakexpi::State &s) {
        s.model = st.model;
        s.xpi_version = st.xpi_version;
        s.serial = st.serial;
        s.encryption = st.encryption;
    });
    term->set_link_mode(mode);
    printf("%s\n", term->device_path().c_str());
    fflush(stdout);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (transcript)
        for (const fakexpi::TranscriptEntry &e : term->transcript()) {
            static const char *const kKinds[] = {"frame", "ACK", "NAK", "EOT", "bad frame"};
            printf("%s %s%s %s\n", e.from_host ? "host" : "term", kKinds[e.kind],
                   e.resend ? " (again)" : "", shown(e.payload).c_str());
        }
    return 0;
}
