// link-flood: a hostile terminal for trying the device library by hand.
//   link-flood --kind nak|badlrc|random (--pty | --listen | --dial HOST:PORT)
//              [--relay PORT] [--seconds N]
// Prints the device path or port to use, floods until the time is up (or
// for ever), then how many bytes the host took.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link_flood.h"

int main(int argc, char **argv) {
    flood::Kind kind = flood::Kind::Nak;
    std::string mode, dial;
    int seconds = 0;
    uint16_t relay = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--kind" && next && flood::kind_from_text(next, &kind))
            i++;
        else if (a == "--pty" || a == "--listen")
            mode = a;
        else if (a == "--dial" && next)
            mode = a, dial = argv[++i];
        else if (a == "--relay" && next)
            relay = uint16_t(atoi(argv[++i]));
        else if (a == "--seconds" && next)
            seconds = atoi(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: link-flood --kind nak|badlrc|random (--pty | --listen | --dial "
                    "HOST:PORT) [--relay PORT] [--seconds N]\n");
            return 2;
        }
    }
    std::unique_ptr<flood::LinkFlood> f;
    if (mode == "--pty")
        f = flood::LinkFlood::pty(kind);
    else if (mode == "--listen")
        f = flood::LinkFlood::tcp(kind, relay);
    else if (mode == "--dial" && dial.find(':') != std::string::npos)
        f = flood::LinkFlood::dial(kind, dial.substr(0, dial.find(':')),
                                   uint16_t(atoi(dial.c_str() + dial.find(':') + 1)));
    if (!f) {
        fprintf(stderr, "link-flood: could not start\n");
        return 1;
    }
    if (mode == "--pty")
        printf("device=%s\n", f->device_path().c_str());
    else if (mode == "--listen")
        printf("port=%u\n", f->port());
    fflush(stdout);
    if (relay)
        f->start();
    for (int s = 0; seconds == 0 || s < seconds; s++) sleep(1);
    printf("flooded=%llu received=%llu\n", (unsigned long long)f->flood_bytes(),
           (unsigned long long)f->received_bytes());
    return 0;
}
