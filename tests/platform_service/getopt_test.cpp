/*
 * Feeds command lines to the option parser and checks what reaches the handlers. Parser registers
 * one integer, one string and one boolean option, and its parse() hands a Record through the
 * context pointer for the callbacks to fill. A callback that returns false fails the whole parse,
 * and the word at fault comes back through the optional failed string. The last two tests also
 * call the library directly, for an option that its handler refuses and for the help text.
 */
#include "jstdlib/getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// The defaults double as "handler not called": a case without -p expects port 0, one without -c an
// empty config.
struct Record {
    int port = 0;
    std::string config;
    bool silent = false;
    std::vector<std::string> bare;
};

// Accepts the option by letter or by long name, and refuses any other option or a null value. The
// long name is looked at only when the letter is not 'p'.
bool int_cb(char s, const char *l, const int *v, void *ctx) {
    if ((s != 'p' && std::string(l) != "port") || !v)
        return false;
    static_cast<Record *>(ctx)->port = *v;
    return true;
}
bool str_cb(char, const char *, const char *v, void *ctx) {
    static_cast<Record *>(ctx)->config = v;
    return true;
}
bool bool_cb(char, const char *, bool v, void *ctx) {
    static_cast<Record *>(ctx)->silent = v;
    return true;
}
// Stores the word before judging it, so a refused word is in the list as well.
bool bare_cb(const char *arg, void *ctx) {
    static_cast<Record *>(ctx)->bare.push_back(arg);
    return std::string(arg) != "refused";
}

struct Parser {
    J_getopt_t *p;
    explicit Parser(J_getopt_nonopt_cb bare = nullptr) : p(J_getopt_create(bare)) {
        J_getopt_addinteger(p, 'p', "port", true, "Port override", int_cb);
        J_getopt_addstring(p, 'c', "config", true, "Configuration file", str_cb);
        J_getopt_addboolean(p, 's', "silent-startup", "Be quiet", bool_cb);
    }
    ~Parser() { J_getopt_destroy(p); }
    // words is a copy because argv needs writable characters. The program name goes in before the
    // pointers are taken, since an insert moves the strings and would leave earlier pointers
    // stale. The pointers hold only until this call returns.
    int parse(std::vector<std::string> words, Record *r, std::string *failed = nullptr) {
        words.insert(words.begin(), "prog");
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        return J_getopt_parse(p, static_cast<int>(argv.size()), argv.data(), failed, r);
    }
};
}  // namespace

TEST(Getopt, EveryValueFormReachesItsHandler) {
    // "-sp 77" bundles two letters: s takes no value, so p follows and takes the next word. After
    // --config, "-dash.ini" is a value in spite of its dash.
    struct Case {
        std::vector<std::string> words;
        int port;
        std::string config;
        bool silent;
    } cases[] = {
        {{"-p", "9000"}, 9000, "", false},
        {{"-p9000"}, 9000, "", false},
        {{"--port", "9000"}, 9000, "", false},
        {{"--port=9000", "--config=/x y.ini"}, 9000, "/x y.ini", false},
        {{"-c", "a.ini", "-s"}, 0, "a.ini", true},
        {{"--silent-startup", "--config", "-dash.ini"}, 0, "-dash.ini", true},
        {{"-sp", "77"}, 77, "", true},
        {{}, 0, "", false},
    };
    for (const auto &c : cases) {
        Parser p;
        Record r;
        EXPECT_EQ(p.parse(c.words, &r), 0) << c.words.size();
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.config, c.config);
        EXPECT_EQ(r.silent, c.silent);
    }
}

TEST(Getopt, BadCommandLinesFailNamingTheWord) {
    // The failed word is the option as typed, not its value: "-p 12ab" names "-p", while
    // "--port=99999999999", too big for a 32-bit int, names the whole word.
    struct Case {
        std::vector<std::string> words;
        std::string failed;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"-p"}, "-p"},
        {{"--port"}, "--port"},
        {{"-p", "12ab"}, "-p"},
        {{"--port=99999999999"}, "--port=99999999999"},
        {{"-p", ""}, "-p"},
        {{"--silent-startup=yes"}, "--silent-startup=yes"},
        {{"-s", "--config"}, "--config"},
    };
    for (const auto &c : cases) {
        Parser p;
        Record r;
        std::string failed;
        EXPECT_EQ(p.parse(c.words, &r, &failed), -1) << c.failed;
        EXPECT_EQ(failed, c.failed);
    }
}

TEST(Getopt, BareWordsGoToTheirHandlerOrAreIgnored) {
    {
        Parser p;
        Record r;
        // Without a handler the bare word is skipped and parsing goes on, so the -p after it still
        // counts.
        EXPECT_EQ(p.parse({"word", "-p", "1"}, &r), 0);
        EXPECT_EQ(r.port, 1);
    }
    Parser p(bare_cb);
    Record r;
    // After "--" the "-p" is a bare word; read as an option it would fail for want of a value.
    EXPECT_EQ(p.parse({"a", "--", "-p"}, &r), 0);
    EXPECT_EQ(r.bare, (std::vector<std::string>{"a", "-p"}));
    std::string failed;
    EXPECT_EQ(p.parse({"refused"}, &r, &failed), -1);
    EXPECT_EQ(failed, "refused");
}

TEST(Getopt, HandlerRefusalFailsTheParse) {
    J_getopt_t *p = J_getopt_create(nullptr);
    // Neither 'q' nor "quota" matches in int_cb, so it returns false although 3 is a valid
    // integer.
    J_getopt_addinteger(p, 'q', "quota", true, "", int_cb);  // int_cb knows only p/port
    std::string w0 = "prog", w1 = "-q", w2 = "3";
    char *argv[] = {w0.data(), w1.data(), w2.data()};
    Record r;
    EXPECT_EQ(J_getopt_parse(p, 3, argv, nullptr, &r), -1);
    J_getopt_destroy(p);
}

TEST(Getopt, HelpListsEveryOptionWithItsText) {
    Parser p;
    std::string help = J_getopt_help(p.p);
    EXPECT_NE(help.find("-p, --port <integer>"), std::string::npos) << help;
    EXPECT_NE(help.find("Port override"), std::string::npos);
    EXPECT_NE(help.find("-c, --config <text>"), std::string::npos);
    EXPECT_NE(help.find("-s, --silent-startup"), std::string::npos);
    // The long name is new, but the letter 's' is taken, and that alone refuses the option.
    EXPECT_EQ(J_getopt_addboolean(p.p, 's', "other", "", bool_cb), -1) << "duplicate letter";
}
