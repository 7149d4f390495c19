// Command-line option parser; see getopt.h.
#include "jstdlib/getopt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Keeps a list of command-line options with their handlers and walks argv once, from left to
// right. The public adders all go through add, which refuses clashing names. J_getopt_parse then
// finds the option for a word, settles where its value comes from and lets deliver convert it and
// call the handler, whose false answer stops the parse. The help text is built from the same list,
// in the order of registration.
enum Kind { KIND_INT, KIND_STR, KIND_BOOL };

// A short_opt of 0 or an empty long_name means the option lacks that form. Only the handler
// matching kind is set.
struct Option {
    Kind kind;
    char short_opt;
    std::string long_name;
    // When false, a value counts only if attached, as in "--n=5" or "-n5"; the following word is
    // not taken.
    bool value_required;
    std::string help;
    J_getopt_int_cb int_cb;
    J_getopt_str_cb str_cb;
    J_getopt_bool_cb bool_cb;
};
}  // namespace

struct J_getopt {
    // When null, bare words are accepted and dropped.
    J_getopt_nonopt_cb nonopt = nullptr;
    std::vector<Option> options;
};

J_getopt_t *J_getopt_create(J_getopt_nonopt_cb nonopt) {
    auto *o = new J_getopt;
    o->nonopt = nonopt;
    return o;
}

void J_getopt_destroy(J_getopt_t *opts) {
    delete opts;
}

// An option needs at least one name, and '-' cannot be a short one because "--" has its own
// meaning. Refusing duplicates means a lookup matches at most one option.
static int add(J_getopt_t *opts, Option opt) {
    if (!opts || (!opt.short_opt && opt.long_name.empty()) || opt.short_opt == '-')
        return -1;
    for (const auto &o : opts->options) {
        if ((opt.short_opt && o.short_opt == opt.short_opt) ||
            (!opt.long_name.empty() && o.long_name == opt.long_name))
            return -1;
    }
    opts->options.push_back(std::move(opt));
    return 0;
}

int J_getopt_addinteger(J_getopt_t *opts, char short_opt, const char *long_name,
                        bool value_required, const char *help, J_getopt_int_cb cb) {
    // Null texts become "" because a std::string must not be built from a null pointer.
    return add(opts, {KIND_INT, short_opt, long_name ? long_name : "", value_required,
                      help ? help : "", cb, nullptr, nullptr});
}

int J_getopt_addstring(J_getopt_t *opts, char short_opt, const char *long_name, bool value_required,
                       const char *help, J_getopt_str_cb cb) {
    return add(opts, {KIND_STR, short_opt, long_name ? long_name : "", value_required,
                      help ? help : "", nullptr, cb, nullptr});
}

int J_getopt_addboolean(J_getopt_t *opts, char short_opt, const char *long_name, const char *help,
                        J_getopt_bool_cb cb) {
    return add(opts, {KIND_BOOL, short_opt, long_name ? long_name : "", false, help ? help : "",
                      nullptr, nullptr, cb});
}

static bool parse_int(const char *text, int *out) {
    if (!*text)
        return false;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // The whole text must be used, so "12x" fails at the x. The range check matters where long is
    // wider than int: 3000000000 fits the first only.
    if (errno || *end || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Calls the option's handler; value NULL means none was given.
static bool deliver(const Option &o, const char *value, void *ctx) {
    const char *lname = o.long_name.c_str();
    switch (o.kind) {
        case KIND_INT: {
            if (!value)
                return o.int_cb ? o.int_cb(o.short_opt, lname, nullptr, ctx) : true;
            int v;
            if (!parse_int(value, &v))
                return false;
            // v is local, so the handler may use the pointer only during the call. A malformed
            // number has already failed, even without a handler.
            return o.int_cb ? o.int_cb(o.short_opt, lname, &v, ctx) : true;
        }
        case KIND_STR:
            return o.str_cb ? o.str_cb(o.short_opt, lname, value, ctx) : true;
        case KIND_BOOL:
            return o.bool_cb ? o.bool_cb(o.short_opt, lname, true, ctx) : true;
    }
    return false;
}

// Stops at the first failure and reports the option word, not its value: "--port abc" reports
// "--port". Handlers already called are not undone.
int J_getopt_parse(J_getopt_t *opts, int argc, char **argv, std::string *failed_arg, void *ctx) {
    auto fail = [&](const char *word) {
        if (failed_arg)
            *failed_arg = word ? word : "";
        return -1;
    };
    bool only_bare = false;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        // A lone "-" is a bare word, and so is everything after "--".
        if (only_bare || word[0] != '-' || word[1] == '\0') {
            if (opts->nonopt && !opts->nonopt(word, ctx))
                return fail(word);
            continue;
        }
        if (strcmp(word, "--") == 0) {
            only_bare = true;
            continue;
        }
        if (word[1] == '-') {
            std::string name = word + 2;
            const char *inline_value = nullptr;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                // eq counts from after the dashes: in "--port=80" it is 4, so the value starts at
                // word + 7. "--port=" gives an empty value, not a missing one.
                inline_value = word + 2 + eq + 1;
                name.resize(eq);
            }
            const Option *opt = nullptr;
            for (const auto &o : opts->options)
                if (!o.long_name.empty() && o.long_name == name)
                    opt = &o;
            if (!opt)
                return fail(word);
            const char *value = inline_value;
            if (opt->kind == KIND_BOOL) {
                if (inline_value)
                    return fail(word);
            } else if (!value && opt->value_required) {
                if (i + 1 >= argc)
                    return fail(word);
                // The next word is taken whatever it looks like, even with a leading dash, and the
                // loop then skips it.
                value = argv[++i];
            }
            if (!deliver(*opt, value, ctx))
                return fail(word);
            continue;
        }
        // One or more short options; a value-taking one ends the group.
        for (const char *p = word + 1; *p; ++p) {
            const Option *opt = nullptr;
            for (const auto &o : opts->options)
                if (o.short_opt && o.short_opt == *p)
                    opt = &o;
            if (!opt)
                return fail(word);
            if (opt->kind == KIND_BOOL) {
                if (!deliver(*opt, nullptr, ctx))
                    return fail(word);
                continue;
            }
            // The rest of the word is the value: "-vp80" with a boolean v delivers v, then p with
            // "80". A '=' here would be part of the value.
            const char *value = p[1] ? p + 1 : nullptr;
            if (!value && opt->value_required) {
                if (i + 1 >= argc)
                    return fail(word);
                value = argv[++i];
            }
            if (!deliver(*opt, value, ctx))
                return fail(word);
            break;
        }
    }
    return 0;
}

std::string J_getopt_help(const J_getopt_t *opts) {
    std::vector<std::string> heads;
    size_t width = 0;
    for (const auto &o : opts->options) {
        std::string h = "  ";
        // An option without a short form gets four blanks, the width of "-x, ", so the long names
        // line up.
        if (o.short_opt)
            h += std::string("-") + o.short_opt + (o.long_name.empty() ? "" : ", ");
        else
            h += "    ";
        if (!o.long_name.empty())
            h += "--" + o.long_name;
        if (o.kind != KIND_BOOL) {
            const char *v = o.kind == KIND_INT ? "integer" : "text";
            h += o.value_required ? std::string(" <") + v + ">" : std::string(" [") + v + "]";
        }
        width = std::max(width, h.size());
        heads.push_back(std::move(h));
    }
    std::string out;
    for (size_t i = 0; i < heads.size(); ++i) {
        // The widest head is known only after the first loop. If it has 22 characters, "  -v" gets
        // 22 - 4 + 2 = 20 blanks before its help.
        out += heads[i] + std::string(width - heads[i].size() + 2, ' ') + opts->options[i].help;
        out += "\n";
    }
    return out;
}
