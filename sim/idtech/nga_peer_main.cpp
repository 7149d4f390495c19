// ngapeer: an NGA peer on a pseudo-terminal for trying a driver by hand.
// Prints the slave path, ACKs every request (or NAKs with -n CODE, or stays
// silent with -s) and prints the transcript until interrupted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nga_peer.h"

int main(int argc, char **argv) {
    ngapeer::Peer::Options o;
    int opt;
    while ((opt = getopt(argc, argv, "sn:d:")) != -1) {
        if (opt == 's')
            o.silent = true;
        else if (opt == 'n')
            o.nak_code = static_cast<uint16_t>(strtoul(optarg, nullptr, 16));
        else if (opt == 'd')
            o.answer_delay_ms = atoi(optarg);
        else {
            fprintf(stderr, "usage: %s [-s] [-n hexcode] [-d delay_ms]\n", argv[0]);
            return 2;
        }
    }
    auto peer = ngapeer::Peer::pty();
    if (!peer) {
        perror("openpty");
        return 1;
    }
    peer->set_options(o);
    printf("%s\n", peer->slave_path().c_str());
    fflush(stdout);
    size_t shown = 0;
    for (;;) {
        auto lines = peer->transcript();
        for (; shown < lines.size(); ++shown) printf("%s\n", lines[shown].c_str());
        fflush(stdout);
        usleep(100000);
    }
}
