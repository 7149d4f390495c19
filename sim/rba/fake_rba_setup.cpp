/*
 * Answers configuration reads, file finds and the card status question from the terminal's shared
 * State. Each handler cuts its request into fields, looks things up inside with_state and sends
 * its reply after that call has ended. Malformed configuration requests and files not found get a
 * reply ending in 9, while EMV messages other than the status question get no reply here.
 */
#include "fake_rba_setup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fakerba {
namespace {

// Keeps empty pieces and returns at least one piece even for an empty string, so callers may use
// the first without a check.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// Six digits at most keep atoi within int; signs, blanks and empty text are refused.
bool number(const std::string &s, int *out) {
    if (s.empty() || s.size() > 6)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    *out = atoi(s.c_str());
    return true;
}

void config_read(Terminal &t, int, const std::string &payload) {
    std::string body = payload.size() > 3 ? payload.substr(3) : "";
    std::string out;
    bool ok = !body.empty();
    t.with_state([&](State &s) {
        for (const std::string &e : split(body, FS)) {
            if (e.empty())
                continue;
            std::vector<std::string> parts = split(e, GS);
            int g = 0, i = 0;
            // One malformed entry spoils the whole request: the answer is then "61.9" and values
            // already found are dropped.
            if (parts.size() != 2 || !number(parts[0], &g) || !number(parts[1], &i)) {
                ok = false;
                break;
            }
            auto it = s.config.find({g, i});
            // An entry not in the store is merely left out, so a request for unknown entries alone
            // still gets "61.2".
            if (it == s.config.end())
                continue;
            if (!out.empty())
                out += FS;
            // The numbers go back as the host wrote them, leading zeros included.
            out += parts[0] + GS + parts[1] + GS + it->second;
        }
    });
    t.reply(ok ? "61.2" + out : "61.9");
}

// Files are stored under the name the upload gave them; the find names a
// path on the terminal ("/HOST/KWAD.PNG").
void find_file(Terminal &t, int, const std::string &payload) {
    std::vector<std::string> parts = split(payload.size() > 3 ? payload.substr(3) : "", FS);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is the name.
    std::string name = parts[0].substr(parts[0].rfind('/') + 1);
    // The lookup is in capitals, so a file stored under a name with small letters is not found.
    for (char &c : name) c = (char)toupper((unsigned char)c);
    std::string out = "63.9";
    t.with_state([&](State &s) {
        auto it = s.files.find(name);
        if (it == s.files.end())
            return;
        out = "63.0";
        if (parts.size() > 1 && parts[1] == "1") {
            char crc[16];
            snprintf(crc, sizeof crc, "%08X", crc32(it->second));
            out += FS + std::string(crc);
        }
    });
    t.reply(out);
}

void emv(Terminal &t, int, const std::string &payload) {
    if (payload.compare(0, 5, "33.01") != 0)
        return;  // acknowledged only
    bool inserted = false;
    t.with_state([&](State &s) { inserted = !s.card.empty(); });
    t.reply(card_status(inserted));
}

}  // namespace

std::string card_status(bool inserted) {
    return std::string("33.01.00") + "00000" + (inserted ? "I" : "R");
}

// Install these before the payment side, which puts its own handler on id 33.
void install_setup_handlers(Terminal &t) {
    t.set_handler(61, config_read);
    t.set_handler(63, find_file);
    t.set_handler(33, emv);
}

}  // namespace fakerba
