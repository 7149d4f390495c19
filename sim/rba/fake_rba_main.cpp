// fake-rba: the fake RBA terminal as a program, for the main-job script and
// for trying the driver by hand.
//
//   fake-rba [--pty | --tcp | --connect HOST:PORT] [--profile FILE] [--control PATH]
//
// Prints the pty path, the address it listens on, or "connecting HOST:PORT",
// then takes commands, one per line, on standard input or (with --control)
// on a local socket at PATH, one connection at a time:
//
//   set model|serial|version|kernel|status VALUE
//   config GROUP INDEX VALUE        var NUMBER VALUE
//   arm KIND ID|* [COUNT [ARG]]     KIND: noack nak badlrc dropbyte junk split
//                                   doubleack mute delay (ARG ms) inject (ARG
//                                   payload) drop; COUNT -1: until cleared
//   clear-faults                    send PAYLOAD (unsolicited)
//   answer-delay ID|* MS            answers to ID (*: any other) go out MS
//                                   after the ACK (0: at once)
//   drop                            transcript
//   card PROFILE                    the card in the slot (or tapped): visa_swipe,
//                                   visa_swipe_ta, visa_chip, visa_chipfail,
//                                   visa_cless, visa_msd
//   present PROFILE                 the cardholder presents that card at the
//                                   terminal's next card request
//   remove-card                     represent (asks for the card again)
//   quit
//
// The cardholder signs a short stroke whenever the terminal asks for a
// signature.
//
// Payloads may hold \xHH escapes (\x1c is FS, \x1d GS). The profile file
// holds "key = value" lines: model, serial, version, kernel, status,
// config.GROUP.INDEX, var.NUMBER, resend_ms, gap_ms.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fake_io.h"
#include "fake_rba.h"
#include "fake_rba_pay.h"
#include "fake_rba_prompts.h"
#include "fake_rba_setup.h"

using fakerba::Fault;
using fakerba::FaultKind;
using fakerba::Terminal;
using sim::common::escape;
using sim::common::unescape;

namespace {

bool fault_kind(const std::string &name, FaultKind *k) {
    static const std::pair<const char *, FaultKind> kinds[] = {
        {"noack", FaultKind::NoAck},         {"nak", FaultKind::Nak},
        {"badlrc", FaultKind::BadLrc},       {"dropbyte", FaultKind::DropByte},
        {"junk", FaultKind::Junk},           {"split", FaultKind::Split},
        {"doubleack", FaultKind::DoubleAck}, {"mute", FaultKind::Mute},
        {"delay", FaultKind::Delay},         {"inject", FaultKind::Inject},
        {"drop", FaultKind::Drop},
    };
    for (auto &kv : kinds)
        if (name == kv.first) {
            *k = kv.second;
            return true;
        }
    return false;
}

bool set_field(fakerba::State &s, const std::string &key, const std::string &value) {
    if (key == "model")
        s.model = value;
    else if (key == "serial")
        s.serial = value;
    else if (key == "version")
        s.version = value;
    else if (key == "kernel")
        s.kernel = value;
    else if (key == "status")
        s.status = value;
    else
        return false;
    return true;
}

// One command line; answers the text to print.
std::string command(Terminal &t, const std::string &line, bool *quit) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty())
        return "";
    if (cmd == "quit") {
        *quit = true;
        return "ok";
    }
    if (cmd == "set") {
        std::string key, value;
        in >> key;
        std::getline(in >> std::ws, value);
        bool ok = false;
        t.with_state([&](fakerba::State &s) { ok = set_field(s, key, unescape(value)); });
        return ok ? "ok" : "error: unknown field";
    }
    if (cmd == "config" || cmd == "var") {
        int a = 0, b = 0;
        std::string value;
        in >> a;
        if (cmd == "config")
            in >> b;
        std::getline(in >> std::ws, value);
        if (!in && value.empty())
            return "error: usage";
        t.with_state([&](fakerba::State &s) {
            if (cmd == "config")
                s.config[{a, b}] = unescape(value);
            else
                s.variables[a] = unescape(value);
        });
        return "ok";
    }
    if (cmd == "arm") {
        std::string kind, id;
        Fault f;
        in >> kind >> id;
        if (!fault_kind(kind, &f.kind) || id.empty())
            return "error: usage: arm KIND ID|* [COUNT [ARG]]";
        f.id = id == "*" ? -1 : atoi(id.c_str());
        if (!(in >> f.count))
            f.count = 1;
        std::string arg;
        std::getline(in >> std::ws, arg);
        if (f.kind == FaultKind::Delay)
            f.ms = atoi(arg.c_str());
        f.payload = unescape(arg);
        t.arm(f);
        return "ok";
    }
    if (cmd == "answer-delay") {
        std::string id;
        int ms = -1;
        in >> id >> ms;
        if (id.empty() || ms < 0)
            return "error: usage: answer-delay ID|* MS";
        t.set_answer_delay(id == "*" ? -1 : atoi(id.c_str()), ms);
        return "ok";
    }
    if (cmd == "clear-faults") {
        t.clear_faults();
        return "ok";
    }
    if (cmd == "send") {
        std::string payload;
        std::getline(in >> std::ws, payload);
        t.send_unsolicited(unescape(payload));
        return "ok";
    }
    if (cmd == "drop") {
        t.drop_connection();
        return "ok";
    }
    if (cmd == "card" || cmd == "present") {
        std::string name;
        in >> name;
        bool known = false;
        t.with_state([&](fakerba::State &s) { known = s.profiles.count(name) != 0; });
        if (!known)
            return "error: unknown card profile";
        if (cmd == "card")
            fakerba::insert_card(t, name);
        else
            fakerba::present_card(t, name);
        return "ok";
    }
    if (cmd == "remove-card") {
        fakerba::remove_card(t);
        return "ok";
    }
    if (cmd == "represent") {
        fakerba::ask_represent(t);
        return "ok";
    }
    if (cmd == "transcript") {
        std::string out;
        for (const auto &e : t.transcript())
            out += std::string(e.from_host ? "> " : "< ") + escape(e.payload) +
                   (e.resend ? " (resend)" : "") + (e.bad_lrc ? " (bad LRC)" : "") + "\n";
        return out + "ok";
    }
    return "error: unknown command";
}

bool load_profile(Terminal *t, const char *path, Terminal::Options *opt, bool options_only) {
    std::ifstream f(path);
    if (!f)
        return false;
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t\r"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        std::string key = trim(line.substr(0, eq)), value = unescape(trim(line.substr(eq + 1)));
        if (options_only) {
            if (key == "resend_ms")
                opt->resend_ms = atoi(value.c_str());
            else if (key == "gap_ms")
                opt->gap_ms = atoi(value.c_str());
            continue;
        }
        t->with_state([&](fakerba::State &s) {
            int a = 0, b = 0;
            if (set_field(s, key, value))
                return;
            if (sscanf(key.c_str(), "config.%d.%d", &a, &b) == 2)
                s.config[{a, b}] = value;
            else if (sscanf(key.c_str(), "var.%d", &a) == 1)
                s.variables[a] = value;
        });
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);  // a driver that hangs up gives writes an error
    enum { Pty, Tcp, Connect } mode = Pty;
    std::string host, profile, control;
    uint16_t port = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--pty") {
            mode = Pty;
        } else if (a == "--tcp") {
            mode = Tcp;
        } else if (a == "--connect" && i + 1 < argc) {
            mode = Connect;
            std::string hp = argv[++i];
            size_t colon = hp.rfind(':');
            if (colon == std::string::npos) {
                fprintf(stderr, "fake-rba: --connect wants HOST:PORT\n");
                return 2;
            }
            host = hp.substr(0, colon);
            port = (uint16_t)atoi(hp.c_str() + colon + 1);
        } else if (a == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else if (a == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: %s [--pty | --tcp | --connect HOST:PORT] [--profile FILE] "
                    "[--control PATH]\n",
                    argv[0]);
            return 2;
        }
    }
    Terminal::Options opt;
    if (!profile.empty() && !load_profile(nullptr, profile.c_str(), &opt, true)) {
        fprintf(stderr, "fake-rba: cannot read %s\n", profile.c_str());
        return 1;
    }
    std::unique_ptr<Terminal> t = mode == Pty   ? Terminal::pty(opt)
                                  : mode == Tcp ? Terminal::tcp(opt)
                                                : Terminal::connect(host, port, opt);
    if (!t) {
        fprintf(stderr, "fake-rba: cannot open the transport\n");
        return 1;
    }
    // The answers a driver's open and set-up need, so the program can be
    // opened as it stands.
    fakerba::install_setup_handlers(*t);
    fakerba::install_payment(*t);
    fakerba::install_prompts(*t);
    fakerba::with_prompts(*t, [](fakerba::PromptScript &p) {
        p.strokes = {{{100, 100}, {200, 150}, {300, 120}}};
    });
    if (!profile.empty())
        load_profile(t.get(), profile.c_str(), &opt, false);
    if (mode == Pty)
        printf("%s\n", t->device_path().c_str());
    else if (mode == Tcp)
        printf("%s\n", t->address().c_str());
    else
        printf("connecting %s:%u\n", host.c_str(), port);
    fflush(stdout);
    auto run = [&t](const std::string &line, bool *quit) { return command(*t, line, quit); };
    if (!control.empty()) {
        sim::common::serve_control("fake-rba", control.c_str(), run);
        return 0;
    }
    sim::common::serve_stdin(run);
    return 0;
}
