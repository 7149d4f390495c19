// INI reader and writer that keeps the file's own lines; see ini.h.
#include "jstdlib/ini.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "jstdlib/fs.h"

namespace {
enum LineKind { LINE_OTHER, LINE_SECTION, LINE_ENTRY };

// One line of the file. raw is the text as read (without the line end); an
// entry that was set since has dirty = true and is written from prefix and
// value instead. prefix is the key part up to and including '=' and the
// blanks after it, kept so a hand-formatted "port = 8123" keeps its look;
// empty for a new entry, whose key is then formatted on writing.
struct Line {
    LineKind kind = LINE_OTHER;
    std::string raw;
    std::string name;  // section name (LINE_SECTION) or key (LINE_ENTRY)
    std::string value;
    std::string prefix;
    bool dirty = false;
};

bool ieq(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y))
            return false;
    }
    return true;
}

// A CR that is left over once the line end is taken off (a stray one before
// CRLF, or a last line without LF) counts as a blank: otherwise it would be
// part of the value until the line is written back, and then not.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

struct Address {
    std::string section, key;
};

bool split_key(const char *text, Address *out) {
    if (!text || !*text)
        return false;
    std::string t = text;
    size_t slash = t.find('/');
    if (slash == std::string::npos) {
        out->section.clear();
        out->key = t;
    } else {
        out->section = t.substr(0, slash);
        out->key = t.substr(slash + 1);
    }
    return !out->key.empty();
}
}  // namespace

struct J_ini_settings {
    char quote = '"';
    char escape = '"';
    int dup_mode = J_INI_DUP_KEEP;
    int multi_mode = J_INI_MULTI_LINES;
};

struct J_ini {
    std::vector<Line> lines;
    std::string eol = "\n";
    bool final_eol = true;
};

J_ini_settings_t *J_ini_settings_create(char quote, char escape, int dup_mode, int multi_mode) {
    auto *s = new J_ini_settings;
    s->quote = quote;
    s->escape = escape ? escape : quote;
    s->dup_mode = dup_mode;
    s->multi_mode = multi_mode;
    return s;
}

void J_ini_settings_destroy(J_ini_settings_t *settings) {
    delete settings;
}

J_ini_t *J_ini_create(void) {
    return new J_ini;
}
J_ini_t *J_ini_dup(const J_ini_t *ini) {
    return new J_ini(*ini);
}
void J_ini_destroy(J_ini_t *ini) {
    delete ini;
}

// Reads a quoted text starting at s[*pos] (the opening quote). Moves *pos past
// the closing quote. false when it is not closed on this line.
static bool read_quoted(const std::string &s, size_t *pos, const J_ini_settings_t *st,
                        std::string *out) {
    out->clear();
    size_t i = *pos + 1;
    while (i < s.size()) {
        char c = s[i];
        if (st->escape == st->quote) {
            if (c == st->quote) {
                if (i + 1 < s.size() && s[i + 1] == st->quote) {
                    out->push_back(c);
                    i += 2;
                    continue;
                }
                *pos = i + 1;
                return true;
            }
        } else if (c == st->escape) {
            if (i + 1 >= s.size())
                return false;
            out->push_back(s[i + 1]);
            i += 2;
            continue;
        } else if (c == st->quote) {
            *pos = i + 1;
            return true;
        }
        out->push_back(c);
        ++i;
    }
    return false;
}

// Only blanks, or a comment, from pos on.
static bool rest_is_empty(const std::string &s, size_t pos) {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    return pos == s.size() || s[pos] == ';' || s[pos] == '#';
}

static bool parse_line(const std::string &raw, const J_ini_settings_t *st, Line *line) {
    line->raw = raw;
    std::string t = trim(raw);
    if (t.empty() || t[0] == ';' || t[0] == '#') {
        line->kind = LINE_OTHER;
        return true;
    }
    if (t[0] == '[') {
        size_t close = t.find(']');
        if (close == std::string::npos || !rest_is_empty(t, close + 1))
            return false;
        line->kind = LINE_SECTION;
        line->name = trim(t.substr(1, close - 1));
        return true;
    }
    size_t pos = 0;
    while (pos < raw.size() && is_blank(raw[pos])) ++pos;
    std::string key;
    if (st->quote && raw[pos] == st->quote) {
        if (!read_quoted(raw, &pos, st, &key))
            return false;
        while (pos < raw.size() && is_blank(raw[pos])) ++pos;
        if (pos >= raw.size() || raw[pos] != '=')
            return false;
    } else {
        size_t eq = raw.find('=', pos);
        if (eq == std::string::npos)
            return false;
        key = trim(raw.substr(pos, eq - pos));
        pos = eq;
    }
    if (key.empty())
        return false;
    ++pos;  // past '='
    while (pos < raw.size() && is_blank(raw[pos])) ++pos;
    line->prefix = raw.substr(0, pos);
    std::string value;
    if (st->quote && pos < raw.size() && raw[pos] == st->quote) {
        if (!read_quoted(raw, &pos, st, &value) || !rest_is_empty(raw, pos))
            return false;
    } else {
        value = trim(raw.substr(pos));
    }
    line->kind = LINE_ENTRY;
    line->name = key;
    line->value = value;
    return true;
}

// Calls fn(index, line) for every entry of the key, in file order.
template <typename Fn>
static void for_entries(const J_ini_t *ini, const Address &a, Fn fn) {
    std::string section;
    for (size_t i = 0; i < ini->lines.size(); ++i) {
        const Line &l = ini->lines[i];
        if (l.kind == LINE_SECTION)
            section = l.name;
        else if (l.kind == LINE_ENTRY && ieq(section, a.section) && ieq(l.name, a.key))
            fn(i, l);
    }
}

J_ini_t *J_ini_read_string(const std::string &text, const J_ini_settings_t *settings, bool strict,
                           int *bad_line) {
    J_ini_settings defaults;
    const J_ini_settings_t *st = settings ? settings : &defaults;
    auto ini = std::make_unique<J_ini>();
    ini->final_eol = text.empty() || text.back() == '\n';
    size_t first_nl = text.find('\n');
    if (first_nl != std::string::npos && first_nl > 0 && text[first_nl - 1] == '\r')
        ini->eol = "\r\n";
    size_t start = 0;
    int number = 0;
    std::string section;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string raw =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        ++number;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        Line line;
        bool ok = raw.find('\0') == std::string::npos && parse_line(raw, st, &line);
        if (ok && line.kind == LINE_ENTRY && st->dup_mode == J_INI_DUP_FAIL) {
            bool dup = false;
            for_entries(ini.get(), Address{section, line.name},
                        [&](size_t, const Line &) { dup = true; });
            ok = !dup;
        }
        if (!ok) {
            if (strict) {
                if (bad_line)
                    *bad_line = number;
                return nullptr;
            }
            line = Line{};
            line.raw = raw;
        }
        if (line.kind == LINE_SECTION)
            section = line.name;
        ini->lines.push_back(std::move(line));
    }
    return ini.release();
}

J_ini_t *J_ini_read_file(const char *path, const J_ini_settings_t *settings, bool strict,
                         int *bad_line) {
    std::string text;
    // A configuration file of more than 16 MiB is no configuration file.
    if (!path || J_fs_file_read_bytes(path, 16u << 20, &text) != 0) {
        if (bad_line)
            *bad_line = 0;
        return nullptr;
    }
    return J_ini_read_string(text, settings, strict, bad_line);
}

const char *J_ini_get(const J_ini_t *ini, const char *key) {
    Address a;
    if (!ini || !split_key(key, &a))
        return nullptr;
    const char *found = nullptr;
    for_entries(ini, a, [&](size_t, const Line &l) {
        if (!found)
            found = l.value.c_str();
    });
    return found;
}

std::vector<std::string> J_ini_get_all(const J_ini_t *ini, const char *key) {
    std::vector<std::string> out;
    Address a;
    if (ini && split_key(key, &a))
        for_entries(ini, a, [&](size_t, const Line &l) { out.push_back(l.value); });
    return out;
}

bool J_ini_has(const J_ini_t *ini, const char *key) {
    return J_ini_get(ini, key) != nullptr;
}

static bool safe_text(const std::string &s) {
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Index at which a new entry of the section goes: after its last entry (or its
// header when it has none), or npos when the section does not exist.
static size_t insert_point(const J_ini_t *ini, const std::string &section) {
    size_t point = std::string::npos;
    std::string current;
    for (size_t i = 0; i < ini->lines.size(); ++i) {
        const Line &l = ini->lines[i];
        if (l.kind == LINE_SECTION) {
            current = l.name;
            if (ieq(current, section))
                point = i + 1;
        } else if (l.kind == LINE_ENTRY && ieq(current, section)) {
            point = i + 1;
        }
    }
    if (point == std::string::npos && section.empty()) {
        // Keys above the first section go before it, after any leading entries.
        point = 0;
        for (size_t i = 0; i < ini->lines.size() && ini->lines[i].kind != LINE_SECTION; ++i)
            if (ini->lines[i].kind == LINE_ENTRY)
                point = i + 1;
    }
    return point;
}

// Replaces every value of the key with values, at the place of its first line.
static int set_values(J_ini_t *ini, const Address &a, const std::vector<std::string> &values) {
    // A section header is written bare and its name trimmed on reading, so a
    // name with brackets or outer blanks would not read back as itself.
    if (a.key.empty() || !safe_text(a.key) || !safe_text(a.section) ||
        a.section.find_first_of("[]") != std::string::npos || trim(a.section) != a.section)
        return -1;
    for (const auto &v : values)
        if (!safe_text(v))
            return -1;
    std::vector<size_t> at;
    for_entries(ini, a, [&](size_t i, const Line &) { at.push_back(i); });
    size_t pos;
    std::string prefix, name = a.key;
    if (!at.empty()) {
        pos = at[0];
        prefix = ini->lines[pos].prefix;
        name = ini->lines[pos].name;
        for (auto it = at.rbegin(); it != at.rend(); ++it)
            ini->lines.erase(ini->lines.begin() + static_cast<long>(*it));
    } else {
        pos = insert_point(ini, a.section);
        if (pos == std::string::npos) {
            if (!ini->lines.empty() && !trim(ini->lines.back().raw).empty())
                ini->lines.push_back(Line{});
            Line header;
            header.kind = LINE_SECTION;
            header.name = a.section;
            header.raw = "[" + a.section + "]";
            ini->lines.push_back(header);
            pos = ini->lines.size();
        }
    }
    for (size_t i = 0; i < values.size(); ++i) {
        Line l;
        l.kind = LINE_ENTRY;
        l.name = name;
        l.value = values[i];
        l.prefix = prefix;
        l.dirty = true;
        ini->lines.insert(ini->lines.begin() + static_cast<long>(pos + i), std::move(l));
    }
    return 0;
}

int J_ini_set(J_ini_t *ini, const char *key, const char *value) {
    Address a;
    if (!ini || !value || !split_key(key, &a))
        return -1;
    return set_values(ini, a, {value});
}

int J_ini_remove(J_ini_t *ini, const char *key) {
    Address a;
    if (!ini || !split_key(key, &a))
        return 0;
    std::vector<size_t> at;
    for_entries(ini, a, [&](size_t i, const Line &) { at.push_back(i); });
    for (auto it = at.rbegin(); it != at.rend(); ++it)
        ini->lines.erase(ini->lines.begin() + static_cast<long>(*it));
    return at.empty() ? 0 : 1;
}

std::vector<std::string> J_ini_keys(const J_ini_t *ini) {
    std::vector<std::string> keys;
    std::vector<Address> seen;
    std::string section;
    for (const Line &l : ini->lines) {
        if (l.kind == LINE_SECTION)
            section = l.name;
        if (l.kind != LINE_ENTRY)
            continue;
        bool dup = std::any_of(seen.begin(), seen.end(), [&](const Address &a) {
            return ieq(a.section, section) && ieq(a.key, l.name);
        });
        if (dup)
            continue;
        seen.push_back({section, l.name});
        keys.push_back(section.empty() ? l.name : section + "/" + l.name);
    }
    return keys;
}

J_ini_t *J_ini_merge(const J_ini_t *live, const J_ini_t *fresh, const J_ini_t *base,
                     const J_ini_settings_t *) {
    auto out = std::make_unique<J_ini>(*fresh);
    std::vector<std::string> keys = J_ini_keys(live);
    for (const auto &k : J_ini_keys(base))
        if (!J_ini_has(live, k.c_str()))
            keys.push_back(k);
    for (const auto &k : keys) {
        std::vector<std::string> now = J_ini_get_all(live, k.c_str());
        if (now == J_ini_get_all(base, k.c_str()))
            continue;  // not ours to change: fresh's lines (hand edits included) stay
        if (now.empty()) {
            J_ini_remove(out.get(), k.c_str());
        } else {
            Address a;
            split_key(k.c_str(), &a);
            if (set_values(out.get(), a, now) != 0)
                return nullptr;
        }
    }
    return out.release();
}

static bool needs_quotes(const std::string &s, const J_ini_settings_t *st) {
    if (s.empty())
        return false;
    if (is_blank(s.front()) || is_blank(s.back()) || s.front() == ';' || s.front() == '#')
        return true;
    if (st->quote && s.find(st->quote) != std::string::npos)
        return true;
    // '=' ends a key; '[' and ']' are quoted so no written text reads like a
    // section header, wherever it is.
    return s.find_first_of("=[]") != std::string::npos;
}

static std::string quoted(const std::string &s, const J_ini_settings_t *st) {
    std::string out(1, st->quote);
    for (char c : s) {
        if (c == st->quote || (st->escape != st->quote && c == st->escape))
            out.push_back(st->escape);
        out.push_back(c);
    }
    out.push_back(st->quote);
    return out;
}

static std::string format(const std::string &s, const J_ini_settings_t *st) {
    return st->quote && needs_quotes(s, st) ? quoted(s, st) : s;
}

std::string J_ini_write_string(const J_ini_t *ini, const J_ini_settings_t *settings) {
    J_ini_settings defaults;
    const J_ini_settings_t *st = settings ? settings : &defaults;
    std::string out;
    for (size_t i = 0; i < ini->lines.size(); ++i) {
        const Line &l = ini->lines[i];
        if (l.dirty)
            out += (l.prefix.empty() ? format(l.name, st) + "=" : l.prefix) + format(l.value, st);
        else
            out += l.raw;
        if (i + 1 < ini->lines.size() || ini->final_eol)
            out += ini->eol;
    }
    return out;
}

int J_ini_write_file(const J_ini_t *ini, const char *path, const J_ini_settings_t *settings) {
    if (!ini || !path)
        return -1;
    std::string text = J_ini_write_string(ini, settings);
    return J_fs_file_replace(path, text.data(), text.size(), 0600);
}

bool J_ini_truth(const char *value, bool dflt) {
    if (!value)
        return dflt;
    std::string v = trim(value);
    for (const char *t : {"1", "true", "yes", "on"})
        if (ieq(v, t))
            return true;
    for (const char *f : {"0", "false", "no", "off"})
        if (ieq(v, f))
            return false;
    return dflt;
}
