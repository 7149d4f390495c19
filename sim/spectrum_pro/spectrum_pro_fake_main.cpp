// spectrum_pro_fake: the fake Spectrum Pro reader on a pseudo-terminal for
// trying the driver by hand. Prints the slave path, then the transcript
// until interrupted (with what the reader took: load tables, pairing,
// firmware images). -k checks each CA key's SHA-1 checksum.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    for (;;) {
        auto lines = reader->transcript();
        for (; shown < lines.size(); ++shown) printf("%s\n", lines[shown].c_str());
        fflush(stdout);
        usleep(100000);
    }
}
