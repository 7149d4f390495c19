// QuilvarTester's entry: the command line, the switches answered without a
// window (help, profile list) and the refused test plan, then the client
// library, the application and the main window, torn down in that order
// backwards. Nothing before the application object needs a display.
#include <QApplication>
#include <QHash>
#include <QString>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "exchange.h"
#include "jstdlib/getopt.h"
#include "pellox.h"
#include "profile.h"
#include "quilvartester.h"

namespace {

using Options = QHash<QString, QString>;

// Exit statuses of the entry.
enum Exit { kProfilesListed = 0, kHelpShown = 1, kBadCommandLine = 2, kPlanWithoutLogDir = 3 };

// Client library mode: set up for threads.
constexpr int kEngineMode = 2;

// The two boolean switches are kept here and not in the options table, so the window never sees
// them; main() looks at both after parsing.
bool helpRequested = false;
bool listProfilesRequested = false;

// ctx is the address of main()'s options, passed through J_getopt_parse to the callbacks.
Options &table(void *ctx) {
    return *static_cast<Options *>(ctx);
}

// Stores a value under the option's long name, also when the short form was typed. A repeated
// option replaces the earlier value, and a null value is stored as an empty text, so contains()
// still tells that it was given.
bool arg_cb(char, const char *longName, const char *value, void *ctx) {
    table(ctx).insert(QString::fromLatin1(longName), QString::fromLatin1(value ? value : ""));
    return true;
}

// The user name must carry its sub-user (user:subuser).
bool username_cb(char, const char *, const char *value, void *ctx) {
    // "shop:web" is accepted and "shop" is refused, as is a null value.
    if (!value || !std::strchr(value, ':'))
        return false;
    table(ctx).insert(QStringLiteral("username"), QString::fromLatin1(value));
    return true;
}

bool help_cb(char, const char *, bool, void *) {
    helpRequested = true;
    return true;
}

bool list_profiles_cb(char, const char *, bool, void *) {
    listProfilesRequested = true;
    return true;
}

// Words that do not belong to an option are refused; the tester takes its input from options
// alone.
bool nonopt_cb(const char *, void *) {
    return false;
}

// One option that takes a value; a shortName of 0 means it has the long form only.
struct ValueOption {
    char shortName;
    const char *longName;
    const char *help;
};

// The long names are also the keys that QuilvarTester::setupCmdParams looks up, so a name changed
// here has to be changed there as well.
const ValueOption kValueOptions[] = {
    {'u', "username", "Pellox username including sub user"},
    {'p', "password", "Pellox user's password"},
    {'l', "location", "Quilvar location (host:port)"},
    {'s', "sharedsecret", "Quilvar shared secret"},
    {'f', "flags", "Pipe separated list of device flags"},
    {'r', "cardclass", "Type of card that is expected to be used"},
    {'o', "action", "Quilvar action that should be preformed"},
    {'c', "connectivity", "Device connectivity method"},
    {'a', "path", "Device path"},
    {'t', "type", "Device type"},
    {0, "idlemessage", "Default device idle message"},
    {'k', "kvs", "Key value pair parameters. Format is key=val,key=val..."},
    {'d', "logdir", "Directory where logs should be stored"},
    {'n', "testplan", "Test plan file to load"},
    {'i', "profile", "Profile that should be loaded"},
    {0, "jadmin-username", "Jadmin username for pulling log data from Pellox"},
    {0, "jadmin-password", "Jadmin password for pulling log data from Pellox"},
    {0, "jadmin-location", "Pellox location (host:port) for pulling log data from Pellox"},
    {0, "jadmin-loglevel", "Pellox log level"},
};

// The caller owns the parser and destroys it on each way out. The username goes to its own
// callback because it alone has a format to keep.
J_getopt_t *makeParser() {
    J_getopt_t *opts = J_getopt_create(nonopt_cb);
    for (const ValueOption &o : kValueOptions)
        J_getopt_addstring(opts, o.shortName, o.longName, true, o.help,
                           std::strcmp(o.longName, "username") == 0 ? username_cb : arg_cb);
    J_getopt_addboolean(opts, 0, "list-profiles", "List saved profiles and exit", list_profiles_cb);
    J_getopt_addboolean(opts, 'h', "help", "Display this help and exit", help_cb);
    return opts;
}

}  // namespace

int main(int argc, char **argv) {
    // A write to a connection the peer closed fails instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    J_getopt_t *parser = makeParser();
    std::string failed;
    // A refused argument ends the run before the switches below are looked at, so --help next to a
    // bad option gives the error and status 2.
    if (J_getopt_parse(parser, argc, argv, &failed, &options) != 0) {
        std::printf("Unknown option or invalid option argument: %s\n", failed.c_str());
        std::printf("Use --help to get a list of valid options\n");
        J_getopt_destroy(parser);
        return kBadCommandLine;
    }
    // Help comes before the profile list when both are given. The text is made from the parser,
    // which is why that is destroyed afterwards.
    if (helpRequested) {
        std::printf("Usage: %s [OPTIONS]\n%s\n", argv[0], J_getopt_help(parser).c_str());
        J_getopt_destroy(parser);
        return kHelpShown;
    }
    if (listProfilesRequested) {
        std::printf("Profiles:\n");
        std::fflush(stdout);
        for (const QString &name : Profile::getProfileNames()) {
            std::printf("\t'%s'\n", name.toLatin1().constData());
            std::fflush(stdout);
        }
        J_getopt_destroy(parser);
        return kProfilesListed;
    }
    J_getopt_destroy(parser);
    // A plan's results are kept in files in the log directory, so a plan given without one stops
    // here with status 3.
    if (options.contains(QStringLiteral("testplan")) &&
        !options.contains(QStringLiteral("logdir"))) {
        std::printf("Error: Test plan requires a log directory");
        std::fflush(stdout);
        return kPlanWithoutLogDir;
    }

    // Before any window or worker thread exists.
    J_InitEngine_ex(kEngineMode);
    // The runners' signals cross threads, and queued arguments need their types registered before
    // the first one is sent.
    tester::registerRunnerTypes();
    // Both objects live on the heap so that their end can be placed by hand: the window must go
    // before the application object it depends on.
    auto *app = new QApplication(argc, argv);
    auto *window = new QuilvarTester(options);
    window->show();
    int result = app->exec();
    // exec() has returned by now, and the window's aboutToQuit handler has told the workers to
    // stop and waited for them.
    J_DestroyEngine();
    delete window;
    delete app;
    return result;
}
