// fake-tcpx: the fake TCPX terminal as a program, for trying the driver by
// hand and for scripts.
//
//   fake-tcpx [--link PATH] [--control PATH] [--ack-ms N] [--reply-ms N]
//
// Prints the stable path of its serial line (a symlink to the present pty),
// then takes commands, one per line, on standard input or (with --control)
// on a local socket at PATH, one connection at a time; each answers one line:
//
//   set serial|model|version VALUE    contactless yes|no|STATUS-CHARACTER
//   loadid TEXT                       bitmap ID yes|no
//   key CHARACTER                     menu STATUS[NN[TAG]]
//   pin STATUS                        card in|out
//   sync CMD STATUS...                statuses VEGA answers sync command CMD with, in
//                                     turn (the last one stays)
//   arm KIND ID|PREFIX|* [COUNT [MS]] KIND: noack nak lateack badlrc dropbyte junk
//                                     split silence delay drop; COUNT -1: until cleared
//   clear-faults
//   ack short|long STATUS|none|wrongseq|stale [COUNT]
//   reply SCODE REASON HEX...         packets VEGA answers service code SCODE with
//   vega SCODE REASON HEX [STATUS]    VEGA sends a packet now
//   retransmit                        VEGA sends its last packet again
//   nextseq N                         VEGA's next own sequence id
//   before ID SCODE REASON HEX        VEGA sends a packet before the next ID answer
//   swipe TRACK2 [TRACK1]             the next card wait gets a swipe
//   hybrid-swipe TRACK2 [TRACK1]      the same on the hybrid reader
//   insert [STATUS [zero]]            the next card wait gets a chip insert (status
//                                     character, default 0; zero: after a 0x00 status)
//   hybrid-insert                     a chip insert on the hybrid reader
//   remove-after MS                   a chip card is taken out MS after the removal
//                                     request (-1: left in)
//   step SCODE REASON|- SCODE REASON HEX...
//                                     VEGA's transaction script: when the host sends
//                                     SCODE (with REASON, - any), VEGA answers with the
//                                     packets (SCODE REASON HEX each, - no data)
//   steps-clear                       the script is emptied
//   drop                              the line goes down and comes back as a new pty
//   transcript                        every payload so far, decoded
//   quit
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "fake_io.h"
#include "fake_tcpx.h"

using faketcpx::AckMode;
using faketcpx::AckScript;
using faketcpx::Fault;
using faketcpx::FaultKind;
using faketcpx::Terminal;
using faketcpx::VegaPacket;

namespace {

bool unhex(const std::string &h, std::string *out) {
    if (h == "-") {
        out->clear();
        return true;
    }
    if (h.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end = nullptr;
        std::string b = h.substr(i, 2);
        long v = strtol(b.c_str(), &end, 16);
        if (*end)
            return false;
        out->push_back((char)v);
    }
    return true;
}

bool fault_kind(const std::string &name, FaultKind *k) {
    static const struct {
        const char *name;
        FaultKind kind;
    } kinds[] = {{"noack", FaultKind::NoAck},       {"nak", FaultKind::Nak},
                 {"lateack", FaultKind::LateAck},   {"badlrc", FaultKind::BadLrc},
                 {"dropbyte", FaultKind::DropByte}, {"junk", FaultKind::Junk},
                 {"split", FaultKind::Split},       {"silence", FaultKind::Silence},
                 {"delay", FaultKind::Delay},       {"drop", FaultKind::Drop}};
    for (const auto &e : kinds)
        if (name == e.name) {
            *k = e.kind;
            return true;
        }
    return false;
}

std::string command(Terminal &t, const std::string &line, bool *quit) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty())
        return "";
    if (cmd == "quit") {
        *quit = true;
        return "bye";
    }
    if (cmd == "set") {
        std::string what, value;
        in >> what;
        std::getline(in >> std::ws, value);
        bool ok = true;
        t.with_state([&](faketcpx::State &s) {
            if (what == "serial")
                s.serial = value;
            else if (what == "model")
                s.model = value;
            else if (what == "version")
                s.version = value;
            else
                ok = false;
        });
        return ok ? "ok" : "error: set serial|model|version VALUE";
    }
    if (cmd == "contactless") {
        std::string v;
        in >> v;
        t.with_state([&](faketcpx::State &s) {
            s.contactless_status = v == "yes" || v == "no" ? '0' : (v.empty() ? '0' : v[0]);
            s.contactless = v == "yes";
        });
        return "ok";
    }
    if (cmd == "loadid") {
        std::string v;
        std::getline(in >> std::ws, v);
        t.with_state([&](faketcpx::State &s) { s.device_data = v; });
        return "ok";
    }
    if (cmd == "bitmap") {
        int id = -1;
        std::string v;
        in >> id >> v;
        t.with_state([&](faketcpx::State &s) { s.bitmaps[id] = v == "yes"; });
        return "ok";
    }
    if (cmd == "pin") {
        std::string v;
        in >> v;
        t.with_state([&](faketcpx::State &s) { s.pin_status = v.empty() ? '0' : v[0]; });
        return "ok";
    }
    if (cmd == "card") {
        std::string v;
        in >> v;
        if (v == "in")
            t.with_state([](faketcpx::State &s) { s.card_in_reader = true; });
        else
            t.remove_card();
        return "ok";
    }
    if (cmd == "key") {
        std::string v;
        in >> v;
        if (v.empty())
            return "error: key CHARACTER";
        t.with_state([&](faketcpx::State &s) { s.keys.push_back(v[0]); });
        return "ok";
    }
    if (cmd == "menu") {
        std::string v;
        in >> v;
        t.with_state([&](faketcpx::State &s) { s.menu.push_back(v); });
        return "ok";
    }
    if (cmd == "sync") {
        int c = -1, st = 0;
        std::deque<int> statuses;
        if (!(in >> c))
            return "error: sync CMD STATUS...";
        while (in >> st) statuses.push_back(st);
        if (statuses.empty())
            return "error: sync CMD STATUS...";
        t.with_state([&](faketcpx::State &s) { s.sync_status[c] = statuses; });
        return "ok";
    }
    if (cmd == "arm") {
        std::string kind, id;
        Fault f;
        in >> kind >> id;
        if (!fault_kind(kind, &f.kind) || id.empty())
            return "error: arm KIND ID|* [COUNT [MS]]";
        f.id = id;
        in >> f.count >> f.ms;
        t.arm(f);
        return "ok";
    }
    if (cmd == "clear-faults") {
        t.clear_faults();
        return "ok";
    }
    if (cmd == "ack") {
        std::string mode;
        in >> mode;
        AckScript a;
        if (mode == "short")
            a.mode = AckMode::Short;
        else if (mode == "long")
            a.mode = AckMode::Long, in >> a.status;
        else if (mode == "none")
            a.mode = AckMode::None;
        else if (mode == "wrongseq")
            a.mode = AckMode::WrongSeq;
        else if (mode == "stale")
            a.mode = AckMode::Stale;
        else
            return "error: ack short|long STATUS|none|wrongseq|stale [COUNT]";
        int count = 1;
        in >> count;
        t.script_acks(std::vector<AckScript>((size_t)std::max(count, 1), a));
        return "ok";
    }
    if (cmd == "reply" || cmd == "vega" || cmd == "before") {
        std::string id;
        if (cmd == "before")
            in >> id;
        VegaPacket p;
        std::string h;
        if (!(in >> p.scode >> p.reason))
            return "error: " + cmd + " SCODE REASON HEX";
        std::vector<VegaPacket> packets;
        while (in >> h) {
            VegaPacket q = p;
            if (!unhex(h, &q.data))
                return "error: data is hex (or - for none)";
            packets.push_back(q);
            if (cmd == "vega") {
                in >> packets.back().status;
                break;
            }
        }
        if (packets.empty())
            packets.push_back(p);
        if (cmd == "reply")
            t.script_replies(p.scode, packets);
        else if (cmd == "vega")
            t.vega_send(packets[0]);
        else
            t.vega_before_reply(id, packets[0]);
        return "ok";
    }
    if (cmd == "retransmit") {
        t.vega_retransmit();
        return "ok";
    }
    if (cmd == "nextseq") {
        int n = 0;
        in >> n;
        t.vega_set_next_seq(n);
        return "ok";
    }
    if (cmd == "swipe" || cmd == "hybrid-swipe") {
        std::string t2, t1;
        in >> t2 >> t1;
        t.card_event(faketcpx::cards::swipe(t2, t1, cmd == "hybrid-swipe"));
        return "ok";
    }
    if (cmd == "insert") {
        std::string st = "0", zero;
        in >> st >> zero;
        t.card_event(faketcpx::cards::insert(st.empty() ? '0' : st[0], zero == "zero"));
        return "ok";
    }
    if (cmd == "hybrid-insert") {
        t.card_event(faketcpx::cards::hybrid_insert());
        return "ok";
    }
    if (cmd == "remove-after") {
        int ms = -1;
        in >> ms;
        t.with_state([ms](faketcpx::State &s) { s.remove_after_ms = ms; });
        return "ok";
    }
    if (cmd == "step") {
        faketcpx::VegaStep step;
        std::string reason, h;
        if (!(in >> step.on_scode >> reason))
            return "error: step SCODE REASON|- SCODE REASON HEX...";
        step.on_reason = reason == "-" ? -1 : atoi(reason.c_str());
        VegaPacket p;
        while (in >> p.scode >> p.reason >> h) {
            if (!unhex(h, &p.data))
                return "error: data is hex (or - for none)";
            step.packets.push_back(p);
        }
        t.script_step(step);
        return "ok";
    }
    if (cmd == "steps-clear") {
        t.script_transaction({});
        return "ok";
    }
    if (cmd == "drop") {
        t.drop_line(true);
        return "ok";
    }
    if (cmd == "transcript") {
        std::string out;
        for (const faketcpx::TranscriptEntry &e : t.transcript()) {
            char head[64];
            snprintf(head, sizeof head, "%8lld %s %-6s ", (long long)e.ms,
                     e.from_host ? "->" : "<-", e.kind.c_str());
            out += head + e.decoded + "\n";
        }
        return out + "end";
    }
    return "error: unknown command " + cmd;
}

}  // namespace

int main(int argc, char **argv) {
    Terminal::Options opt;
    std::string control;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--link" && i + 1 < argc) {
            opt.link_path = argv[++i];
        } else if (a == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (a == "--ack-ms" && i + 1 < argc) {
            opt.ack_ms = atoi(argv[++i]);
        } else if (a == "--reply-ms" && i + 1 < argc) {
            opt.reply_ms = atoi(argv[++i]);
        } else {
            fprintf(stderr,
                    "usage: %s [--link PATH] [--control PATH] [--ack-ms N] [--reply-ms N]\n",
                    argv[0]);
            return 2;
        }
    }
    std::unique_ptr<Terminal> t = Terminal::pty(opt);
    if (!t) {
        fprintf(stderr, "fake-tcpx: cannot make the pty\n");
        return 1;
    }
    printf("%s\n", t->device_path().c_str());
    fflush(stdout);
    auto run = [&t](const std::string &line, bool *quit) { return command(*t, line, quit); };
    if (!control.empty()) {
        sim::common::serve_control("fake-tcpx", control.c_str(), run);
        return 0;
    }
    sim::common::serve_stdin(run);
    return 0;
}
