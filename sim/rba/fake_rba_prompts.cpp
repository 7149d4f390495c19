// The fake RBA terminal's cardholder side (see fake_rba_prompts.h).
#include "fake_rba_prompts.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace fakerba {

namespace {

// A script with its own lock. The registry and the installed handler share ownership, so a handler
// keeps its script alive after another install replaces the registry entry.
struct Prompts {
    std::mutex mu;
    PromptScript script;
};

// Guards the map alone; what a script holds is guarded by its own Prompts::mu.
std::mutex g_mu;
std::map<Terminal *, std::shared_ptr<Prompts>> g_prompts;

// Gives null for a terminal without installed prompts; with_prompts tests for that.
std::shared_ptr<Prompts> prompts_of(Terminal &t) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_prompts[&t];
}

// An empty queue gives "", which the handler takes as no answer yet.
std::string take(std::deque<std::string> &q) {
    if (q.empty())
        return "";
    std::string s = q.front();
    q.pop_front();
    return s;
}

// Masking to nine bits turns a negative move into two's complement: -5 becomes 507, sent as 0x20 +
// 63 and low bits 3. Each byte stays within 0x20 to 0x5F, so none can be mistaken for a pen lift,
// which starts at 0x60.
void put_point(std::string &out, int x, int y) {
    x &= 0x1FF;
    y &= 0x1FF;
    out += (char)(0x20 + (x >> 3));
    out += (char)(0x20 + (y >> 3));
    out += (char)(0x20 + ((x & 7) << 3 | (y & 7)));
}

// A card request asks for keyed entry when its last field, the entry
// modes, is "H" alone.
bool keyed_request(const std::string &payload) {
    size_t at = payload.rfind(FS);
    return at != std::string::npos && payload.substr(at + 1) == "H";
}

// The message form shows a text and has no buttons: nothing is pressed on
// it, so it gets no answer.
bool shows_text_only(const std::string &payload) {
    return payload.compare(0, 11, std::string("24.MSG.K3Z") + FS) == 0;
}

// The drawing into the variables the host reads after a signature.
void store_signature(State &s, const PromptScript &p) {
    // Clears what an earlier signature left, which may have had more blocks than this one.
    for (int v = 700; v <= 712; v++) s.variables.erase(v);
    int n = p.blocks;
    s.variables[712] = std::to_string(n);
    std::string points = signature_points(p.strokes);
    for (int i = 0; i < n; i++) {
        // Integer division spreads the remainder: 10 bytes in 3 blocks are cut at 0, 3, 6 and 10,
        // with nothing lost or doubled. A cut may fall inside a point, so the blocks must be
        // joined before decoding. With 0 blocks the loop, and its division, never runs.
        size_t from = points.size() * (size_t)i / (size_t)n;
        size_t to = points.size() * (size_t)(i + 1) / (size_t)n;
        s.variables[700 + i] = points.substr(from, to - from);
    }
}

}  // namespace

std::string signature_points(const std::vector<Stroke> &strokes) {
    std::string out;
    for (const Stroke &st : strokes) {
        if (st.empty())
            continue;
        // X 700, Y 100 gives y 923; both have 1 above their low nine bits, so the pen lift is 0x65
        // and put_point sends the remaining 188 and 411.
        int X = st[0].first, y = 1023 - st[0].second;
        out += (char)(0x60 | ((X >> 9) & 3) << 2 | ((y >> 9) & 3));
        put_point(out, X, y);
        for (size_t i = 1; i < st.size(); i++)
            put_point(out, st[i].first - st[i - 1].first, -(st[i].second - st[i - 1].second));
    }
    return out;
}

void install_prompts(Terminal &t) {
    auto p = std::make_shared<Prompts>();
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_prompts[&t] = p;
    }
    // Taken before the loop below replaces them, so the payment handlers must already be installed
    // to be reached from here.
    Terminal::Handler card23 = t.handler(23), card87 = t.handler(87);
    Terminal::Handler h = [p, card23, card87](Terminal &term, int id, const std::string &payload) {
        if ((id == 23 || id == 87) && !keyed_request(payload)) {
            const Terminal::Handler &before = id == 23 ? card23 : card87;
            if (before)
                before(term, id, payload);
            return;
        }
        std::string answer;
        bool sign = false;
        PromptScript copy;
        {
            std::lock_guard<std::mutex> lock(p->mu);
            PromptScript &s = p->script;
            // Numeric and form answers are used up one by one; the keyed card, PIN and signature
            // status repeat for each request.
            switch (id) {
                case 20:
                    answer = s.sign_status;
                    sign = answer == "0";
                    // Copied so that the drawing is stored without holding the script's lock.
                    copy = s;
                    break;
                case 21:
                    answer = take(s.numeric);
                    break;
                case 23:
                case 87:
                    answer = s.keyed;
                    break;
                case 24:
                    // A text shown on the message form takes no key.
                    if (!shows_text_only(payload))
                        answer = take(s.forms);
                    break;
                case 31:
                    answer = s.pin;
                    break;
                default:
                    break;
            }
        }
        // The variables are filled before the reply goes out, since the host may read them as soon
        // as it sees the status.
        if (sign)
            term.with_state([&](State &st) { store_signature(st, copy); });
        if (!answer.empty())
            term.reply(payload.substr(0, 3) + answer);
    };
    for (int id : {20, 21, 23, 24, 31, 87}) t.set_handler(id, h);
}

// The callback runs with the script locked, so it must not call with_prompts for the same
// terminal. Without installed prompts it is not called.
void with_prompts(Terminal &t, const std::function<void(PromptScript &)> &fn) {
    std::shared_ptr<Prompts> p = prompts_of(t);
    if (!p)
        return;
    std::lock_guard<std::mutex> lock(p->mu);
    fn(p->script);
}

}  // namespace fakerba
