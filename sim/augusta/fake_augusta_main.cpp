// fakeaugusta: the fake Augusta for trying it by hand. The HID stand-in
// lives inside one process, so this program drives the fake from its own
// standard input and prints what goes over the wire:
//   swipe            a card through the stripe head (taken while armed)
//   insert / remove  a chip card into or out of the slot
//   chip | none | usechip   what the next chip transaction's card does
//   state            tables, clock, stripe, slot, phase and LED
//   quit
// Options: -o orphaned transaction, -s "S" model, -p product (hex), -d delay ms.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fake_augusta.h"

int main(int argc, char **argv) {
    fakeaug::Options o;
    uint16_t product = 0x3820;
    int opt;
    while ((opt = getopt(argc, argv, "osp:d:")) != -1) {
        if (opt == 'o')
            o.orphaned = true;
        else if (opt == 's')
            o.s_model = true;
        else if (opt == 'p')
            product = static_cast<uint16_t>(strtoul(optarg, nullptr, 16));
        else if (opt == 'd')
            o.answer_delay_ms = atoi(optarg);
        else {
            fprintf(stderr, "usage: %s [-o] [-s] [-p product] [-d delay_ms]\n", argv[0]);
            return 2;
        }
    }
    auto fake = fakeaug::FakeAugusta::create(product, o);
    if (!fake) {
        perror("socketpair");
        return 1;
    }
    printf("%s on %s\n", o.serial.c_str(), fake->peer().hid_path().c_str());
    size_t shown = 0;
    std::string line;
    fakeaug::Script script;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        if (line == "swipe") {
            ngapeer::MsrRecord r;
            r.track_len[1] = 37;
            r.masked_status = 0x02 | 0x80;
            r.enc_status = 0x02 | 0x80;
            fake->swipe(r);
        } else if (line == "insert") {
            fake->insert_card();
        } else if (line == "remove") {
            fake->remove_card();
        } else if (line == "chip" || line == "none" || line == "usechip") {
            script.card = line == "chip"   ? fakeaug::Script::Card::Chip
                          : line == "none" ? fakeaug::Script::Card::None
                                           : fakeaug::Script::Card::UseChipReader;
            fake->set_script(script);
        } else if (line == "state") {
            printf(
                "capks %zu aids %zu terminal %s major %s clock %s stripe %s%s seated %s led %s\n",
                fake->capks().size(), fake->aids().size(), fake->terminal().c_str(),
                fake->major_config().c_str(), fake->clock_bcd().c_str(),
                fake->stripe_enabled() ? "enabled" : "off", fake->armed() ? " armed" : "",
                fake->card_seated() ? "yes" : "no", fake->led().c_str());
        }
        auto lines = fake->transcript();
        for (; shown < lines.size(); ++shown) printf("%s\n", lines[shown].c_str());
        fflush(stdout);
    }
}
