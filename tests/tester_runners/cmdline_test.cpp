// QuilvarTester's command line, run as a program with no display at all:
// the switches, the refusals and the test-plan check end before any
// application object exists, so none of them may need one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What one run of the tester left behind: its exit status and its standard output, without
// standard error. The status stays -1 if the command could not be started or did not exit
// normally, a value no real exit status can have.
struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the tester with no display, no platform plugin choice and HOME at home.
Outcome tester(const std::string &args, const std::string &home = "/nonexistent",
               const std::string &env = "") {
    // env drops the display and configuration variables before it applies the assignments, so a
    // test can put XDG_CONFIG_HOME back through the env argument. args is left unquoted for the
    // shell to split into words. QV_TESTER_BINARY has to be a string literal, as it is joined to
    // its neighbours at compile time.
    std::string cmd =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME HOME='" + home +
        "' " + env + " '" QV_TESTER_BINARY "' " + args + " 2>/dev/null";
    Outcome r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    // Reads until end of file before pclose, so a long help text cannot fill the pipe and leave
    // the tester blocked on writing.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    // pclose returns a wait status, not the exit code, so it has to be decoded before it can be
    // compared with 2 or 3.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const std::string kUseHelp = "Use --help to get a list of valid options\n";

// Pins four exit statuses: 0 for the profile list, 1 for help, 2 for a refused option or argument,
// 3 for a test plan without a log directory. The default HOME does not exist, so the profile list
// is just its heading.
TEST(TesterCommandLine, RefusalsSwitchesAndTheirExitStatuses) {
    struct Case {
        const char *args;
        int status;
        std::string out;  // exact, or a prefix when prefix is set
        bool prefix;
    } cases[] = {
        {"--bogus", 2, "Unknown option or invalid option argument: --bogus\n" + kUseHelp, false},
        {"-u nocolon", 2, "Unknown option or invalid option argument: -u\n" + kUseHelp, false},
        {"--username=nocolon", 2, "Unknown option or invalid option argument: ", true},
        {"plan.csv", 2, "Unknown option or invalid option argument: plan.csv\n" + kUseHelp, false},
        {"--location", 2, "Unknown option or invalid option argument: --location\n" + kUseHelp,
         false},
        {"--idlemessage hi -e x", 2, "Unknown option or invalid option argument: -e\n" + kUseHelp,
         false},
        // Help wins over the profile list.
        {"-h --list-profiles", 1, "Usage: " QV_TESTER_BINARY " [OPTIONS]\n", true},
        {"--list-profiles --help", 1, "Usage: ", true},
        {"-n p.csv", 3, "Error: Test plan requires a log directory", false},
        {"-u user:sub -l a:1 -l b:2 --testplan p.csv", 3,
         "Error: Test plan requires a log directory", false},
        {"--list-profiles", 0, "Profiles:\n", false},
        {"-d /tmp --list-profiles", 0, "Profiles:\n", false},
    };
    for (const Case &c : cases) {
        Outcome r = tester(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        // rfind with position 0 can match only at the very start, which makes it a starts-with
        // test. The exact comparison also covers the end of the output: the status 3 message, for
        // one, has no newline after it.
        if (c.prefix)
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.args << ":\n" << r.out;
        else
            EXPECT_EQ(r.out, c.out) << c.args;
    }
}

// Each search starts where the previous option was found, so an option printed too early is
// reported as missing or out of order. If --type came before --path, the search for --type would
// begin at --path and miss it.
TEST(TesterCommandLine, HelpListsEveryOptionInOrder) {
    Outcome r = tester("--help");
    ASSERT_EQ(r.status, 1);
    const char *order[] = {"--username",
                           "--password",
                           "--location",
                           "--sharedsecret",
                           "--flags",
                           "--cardclass",
                           "--action",
                           "--connectivity",
                           "--path",
                           "--type",
                           "--idlemessage",
                           "--kvs",
                           "--logdir",
                           "--testplan",
                           "--profile",
                           "--jadmin-username",
                           "--jadmin-password",
                           "--jadmin-location",
                           "--jadmin-loglevel",
                           "--list-profiles",
                           "--help"};
    size_t at = 0;
    for (const char *o : order) {
        size_t found = r.out.find(o, at);
        EXPECT_NE(found, std::string::npos) << o << " missing or out of order";
        // A missing option leaves the position alone, so the ones after it are still checked from
        // the last good place.
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_NE(r.out.find("Pellox username including sub user"), std::string::npos);
    // The long-only options have no short letter.
    EXPECT_EQ(r.out.find("-e, --idlemessage"), std::string::npos);
}

TEST(TesterCommandLine, ProfileListShowsReadableJsonFilesByName) {
    // mkdtemp writes the final name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/qvtesterXXXXXX";
    std::string home = mkdtemp(t);
    std::string dir = home + "/.config/Quorvant/QuilvarTester/profiles";
    // A directory whose name ends in .json; it must not show up in the list.
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/sub.json'").c_str()), 0);
    // The files are empty, so being listed does not depend on their content. shop.json gives shop
    // and a.json.json gives a, while notes.txt and UPPER.JSON are left out: the suffix is matched
    // with case.
    for (const char *f : {"shop.json", "a.json.json", "notes.txt", "UPPER.JSON"})
        ASSERT_EQ(std::system(("touch '" + dir + "/" + f + "'").c_str()), 0);
    auto listed = [&](const std::string &env) {
        Outcome r = tester("--list-profiles", home, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Profiles:\n", 0), 0u) << r.out;
        std::vector<std::string> lines;
        // 10 is the length of the heading, newline included: nine characters for Profiles: and one
        // for the line break.
        size_t at = 10;
        for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(r.out.substr(at, nl - at));
        // Sorted so that the comparisons do not depend on the order in which the tester prints the
        // names.
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(listed(""), (std::vector<std::string>{"\t'a'", "\t'shop'"}));
    // An absolute XDG_CONFIG_HOME is the configuration directory; a
    // relative one is ignored.
    std::string xdg = home + "/xdg";
    ASSERT_EQ(std::system(("mkdir -p '" + xdg + "/Quorvant/QuilvarTester/profiles' && touch '" +
                           xdg + "/Quorvant/QuilvarTester/profiles/other.json'")
                              .c_str()),
              0);
    // Only other is expected: the XDG directory replaces the one under HOME and is not added to
    // it.
    EXPECT_EQ(listed("XDG_CONFIG_HOME='" + xdg + "'"), (std::vector<std::string>{"\t'other'"}));
    EXPECT_EQ(listed("XDG_CONFIG_HOME=xdg"), (std::vector<std::string>{"\t'a'", "\t'shop'"}));
    (void)!std::system(("rm -rf '" + home + "'").c_str());
}

}  // namespace

namespace {

// What passes the command line goes on to the window and its event loop,
// which runs until the window is closed: here until timeout ends it.
TEST(TesterCommandLine, AcceptedCommandLinesGoOnToTheWindow) {
    // The second entry is the plan that was refused with status 3 above, now with a log directory.
    // The last one repeats -l, which is accepted too.
    for (const char *args : {"", "-n p.csv -d /tmp", "-d /tmp -u user:sub --idlemessage hi",
                             "--jadmin-location h:1 --jadmin-loglevel WARN -l a:1 -l b:2"}) {
        std::string cmd =
            "env QT_QPA_PLATFORM=offscreen HOME=/nonexistent timeout -s TERM 3 '" QV_TESTER_BINARY
            "' " +
            std::string(args) + " >/dev/null 2>&1";
        // timeout exits with 124 when it had to end the program after 3 seconds; a tester that
        // quits earlier passes on its own status instead. Each of the four entries therefore takes
        // the full 3 seconds when it passes.
        int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 124) << "'" << args << "' ended by itself";
    }
}

}  // namespace
