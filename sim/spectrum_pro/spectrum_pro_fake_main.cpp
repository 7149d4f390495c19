// spectrum_pro_fake: the fake Spectrum Pro reader on a pseudo-terminal for
// trying the driver by hand. Prints the slave path, then the transcript
// until interrupted (with what the reader took: load tables, pairing,
// firmware images). -k checks each CA key's SHA-1 checksum. Lines on stdin
// play the cardholder: "card stripe", "card chip" or "card faulty" present
// a card at the next card wait, "insert" and "pull" put one in and take it
// out at once.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "spectrum_pro_fake.h"

int main(int argc, char **argv) {
    spfake::Config c;
    spfake::Options o;
    int opt;
    while ((opt = getopt(argc, argv, "s:p:d:l:ck")) != -1) {
        if (opt == 's') {
            c.serial = optarg;
        } else if (opt == 'p') {
            c.pinpad = !strcmp(optarg, "absent")      ? spfake::Pinpad::Absent
                       : !strcmp(optarg, "connected") ? spfake::Pinpad::Connected
                                                      : spfake::Pinpad::Paired;
        } else if (opt == 'd') {
            o.answer_delay_ms = atoi(optarg);
        } else if (opt == 'l') {
            c.loadid = optarg;
        } else if (opt == 'c') {
            o.coalesce = o.display_before = true;
        } else if (opt == 'k') {
            o.check_capk_hash = true;
        } else {
            fprintf(stderr,
                    "usage: %s [-s serial] [-p absent|connected|paired] [-d delay_ms] "
                    "[-l loadid_hex] [-c] [-k]\n",
                    argv[0]);
            return 2;
        }
    }
    auto reader = spfake::Reader::pty(c);
    if (!reader) {
        perror("openpty");
        return 1;
    }
    reader->set_options(o);
    printf("%s\n", reader->slave_path().c_str());
    fflush(stdout);
    size_t shown = 0;
    std::string input;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        char buf[256];
        ssize_t n = 0;
        if (poll(&in, 1, 0) > 0 && (n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
            input.append(buf, size_t(n));
        for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
            std::string line = input.substr(0, nl);
            if (line == "card stripe")
                reader->present_card(spfake::Card::Stripe);
            else if (line == "card chip")
                reader->present_card(spfake::Card::Chip);
            else if (line == "card faulty")
                reader->present_card(spfake::Card::FaultyChip);
            else if (line == "insert")
                reader->insert_card();
            else if (line == "pull")
                reader->pull_card();
            else if (!line.empty())
                fprintf(stderr, "unknown: %s\n", line.c_str());
        }
        auto lines = reader->transcript();
        for (; shown < lines.size(); ++shown) printf("%s\n", lines[shown].c_str());
        fflush(stdout);
        usleep(100000);
    }
}
