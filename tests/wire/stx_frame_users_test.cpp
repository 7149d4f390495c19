// Both readers of the STX key/value framing, the POS request reader and the
// payment-server reply reader, share one frame finder. This runs the same
// byte streams (frames, junk, broken-off and split frames) through each of
// them in pieces of several sizes and checks what each makes of them: a
// change to the finder for one reader must not change the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../platform/libpellox/src/pellox_internal.h"
#include "quilvar/pos/comm_std.h"

namespace {

const std::string STX = "\x02", ETX = "\x03", FS = "\x1c";

std::string frame(const std::string &id, const std::string &body) {
    return STX + id + FS + body + ETX;
}

// Control bytes and long runs written so that a failure reads.
std::string show(std::string_view bytes) {
    if (bytes.size() > 40)
        return "<" + std::to_string(bytes.size()) + " bytes>";
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

using Parser = std::unique_ptr<J_parser_t, void (*)(J_parser_t *)>;

// What each reader made of a stream: one entry per request or reply, error
// or run of dropped bytes, then what is left unread.
struct Transcript {
    std::vector<std::string> events;
    void note(const std::string &e) { events.push_back(e); }
    // Runs of dropped bytes are counted, not told apart: how many reads they
    // took depends on where the stream was cut.
    void dropped(const char *what, size_t n) {
        std::string prefix = std::string(what) + ":";
        if (!events.empty() && events.back().rfind(prefix, 0) == 0) {
            n += std::stoul(events.back().substr(prefix.size()));
            events.pop_back();
        }
        events.push_back(prefix + std::to_string(n));
    }
};

std::vector<std::string> pos_reader(const std::string &wire, size_t piece) {
    Parser parser(J_parser_create(), J_parser_destroy);
    std::unique_ptr<J_kvs_t, void (*)(J_kvs_t *)> dict(J_kvs_create(1), J_kvs_destroy);
    comm_state_t cs;
    Transcript t;
    for (size_t at = 0; at < wire.size(); at += piece) {
        J_parser_append(parser.get(), wire.data() + at, std::min(piece, wire.size() - at));
        for (;;) {
            char err[256] = "";
            J_kvs_clear(dict.get());
            size_t before = J_parser_len(parser.get());
            int r = comm_parse_std(parser.get(), dict.get(), &cs, err, sizeof err);
            if (r == COMM_PARSE_INCOMPLETE)
                break;
            if (r == COMM_PARSE_COMPLETE) {
                std::string e = show(cs.identifier) + ":";
                for (const auto &[k, v] : dict->items) e += show(k) + "=" + show(v) + ";";
                t.note(e);
            } else if (std::string(err) == "Missing STX") {
                t.dropped("stray", before - J_parser_len(parser.get()));
            } else {
                t.note(std::string(r == COMM_PARSE_FATAL ? "fatal " : "") + err);
            }
        }
    }
    t.note("left " + show(std::string(reinterpret_cast<const char *>(J_parser_data(parser.get())),
                                      J_parser_len(parser.get()))));
    return t.events;
}

std::vector<std::string> server_reader(const std::string &wire, size_t piece) {
    Parser in(J_parser_create(), J_parser_destroy);
    size_t seen = 1;
    Transcript t;
    for (size_t at = 0; at < wire.size(); at += piece) {
        J_parser_append(in.get(), wire.data() + at, std::min(piece, wire.size() - at));
        for (;;) {
            std::string_view id, body;
            size_t frame_len = 0, before = J_parser_len(in.get());
            int r = pellox::read_reply(in.get(), &id, &body, &frame_len, &seen);
            if (r == pellox::FRAME_NONE || r == pellox::FRAME_TOO_BIG)
                break;
            if (r == pellox::FRAME_OK) {
                t.note(show(id) + ":" + show(body));
                J_parser_consume(in.get(), frame_len);
            } else {
                t.dropped("junk", before - J_parser_len(in.get()));
            }
        }
    }
    t.note("left " + show(std::string(reinterpret_cast<const char *>(J_parser_data(in.get())),
                                      J_parser_len(in.get()))));
    return t.events;
}

using Events = std::vector<std::string>;

TEST(StxFrameUsers, BothReadersTakeTheSameStreamsAsEachAlwaysHas) {
    const std::string big(100000, 'v');
    struct Row {
        const char *name;
        std::string wire;
        Events pos;     // the POS request reader
        Events server;  // the payment-server reply reader
    };
    const Row rows[] = {
        {"one frame", frame("1", "a=b"), {"1:a=b;", "left "}, {"1:a=b", "left "}},
        {"junk before a frame",
         "xy\r\n" + frame("1", "a=b"),
         {"stray:4", "1:a=b;", "left "},
         {"junk:4", "1:a=b", "left "}},
        {"ETX with no frame",
         "a" + ETX + frame("1", "a=b"),
         {"stray:2", "1:a=b;", "left "},
         {"junk:2", "1:a=b", "left "}},
        {"frames back to back, the last cut off",
         frame("1", "a=1") + frame("2", "b=2") + STX + "3",
         {"1:a=1;", "2:b=2;", "left \\x023"},
         {"1:a=1", "2:b=2", "left \\x023"}},
        // The POS reader breaks a frame off at a new STX; to the server
        // reader an STX is a byte of the frame.
        {"STX before the ETX",
         STX + "1" + FS + "a=b" + frame("2", "c=d"),
         {"Missing ETX", "2:c=d;", "left "},
         {"1:a=b\\x022\\x1cc=d", "left "}},
        {"two STX",
         STX + frame("1", "a=1"),
         {"Missing ETX", "1:a=1;", "left "},
         {"\\x021:a=1", "left "}},
        {"no FS",
         STX + "abc" + ETX + frame("1", "a=b"),
         {"Missing FS", "1:a=b;", "left "},
         {"junk:5", "1:a=b", "left "}},
        {"empty identifier", frame("", "a=b"), {"Missing FS", "left "}, {":a=b", "left "}},
        {"only the start", STX + "1" + FS + "a", {"left \\x021\\x1ca"}, {"left \\x021\\x1ca"}},
        // Past 64 KiB the POS reader looks only at what came since its last
        // look; the server reader always does.
        {"a big frame",
         frame("9", "k=" + big),
         {"9:k=<100000 bytes>;", "left "},
         {"9:<100002 bytes>", "left "}},
        {"a big frame broken off",
         STX + "9" + FS + "k=" + big + frame("2", "c=d"),
         {"Missing ETX", "2:c=d;", "left "},
         {"9:<100008 bytes>", "left "}},
    };
    for (const Row &row : rows) {
        std::vector<size_t> pieces = {4096, row.wire.size()};
        if (row.wire.size() < 1000)
            pieces.insert(pieces.end(), {1, 2, 5});
        for (size_t piece : pieces) {
            EXPECT_EQ(pos_reader(row.wire, piece), row.pos) << row.name << ", pieces of " << piece;
            EXPECT_EQ(server_reader(row.wire, piece), row.server)
                << row.name << ", pieces of " << piece;
        }
    }
}

}  // namespace
