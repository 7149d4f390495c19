// Dispatch of a parsed request: shared secret, action, INI state and
// credentials, in that order, as a table of requests and their replies.
#include <unistd.h>

#include <filesystem>

#include "conn_fixture.h"
#include "jstdlib/fs.h"
#include "jstdlib/state.h"
#include "quilvar/pos/comm_action.h"
#include "quilvar/settings.h"

namespace {

// Gives each test its own directory for an INI file. Settings, INI status and the shutdown flag
// are globals that dispatch reads, so a test sets them up through load() or by hand and TearDown
// puts them back.
struct Dispatch : LoopFixture {
    std::string dir;
    void SetUp() override {
        LoopFixture::SetUp();
        // mkdtemp writes the generated name over the six X's, so this has to be a writable array
        // and not a string literal.
        char t[] = "/tmp/qvconnXXXXXX";
        dir = mkdtemp(t);
    }
    void TearDown() override {
        // These globals outlive the fixture. An INI error or a pending shutdown left behind would
        // change the replies of whichever test runs next.
        b_settings_destroy();
        ini_status = B_INI_NOTFOUND;
        ini_error[0] = '\0';
        shutdown_pending = 0;
        // With an error_code the removal reports failure instead of throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        LoopFixture::TearDown();
    }
    // The argument is appended behind the fixed text, so its lines fall into the [quilvar]
    // section: "sharedsecret=s\n" becomes a key next to port=18999.
    void load(const std::string &quilvar_section) {
        b_settings_destroy();
        std::string ini = dir + "/quilvar.ini";
        std::string text =
            "[pellox]\nhost=127.0.0.1\nport=9\n[quilvar]\nport=18999\n" + quilvar_section;
        J_fs_file_write_bytes(ini.c_str(), text.data(), text.size(), 0600);
        // A failed ASSERT returns from load() only, not from the test that called it; the rows
        // after it would then run against settings that were not read.
        ASSERT_EQ(b_read_conf(ini.c_str(), 0), 0) << ini_error;
    }
};

// One row of a dispatch table. Both expected texts are compared in full, so a reworded verbiage
// fails its row.
struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> request;
    const char *code;      // b_errorcode
    const char *verbiage;  // "<none>" when absent
};

// Runs each row on a fresh transaction, so no reply can carry over into the next row. It fits only
// requests that dispatch answers itself: the event loop is never run here, and a returned machine
// counts as a failure.
void run_cases(Dispatch *f, const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        J_kvs_t *d = J_kvs_create(1);
        for (auto &[k, v] : c.request) J_kvs_set(d, k, v);
        b_txn_t *t = b_txn_create(d, comm_state_create(nullptr));
        // The request set is gone before dispatch starts, so the transaction has to get by without
        // this handle.
        J_kvs_destroy(d);
        // nullptr means that there is no flow to run and the reply is already in the transaction,
        // where the next two checks read it.
        EXPECT_EQ(comm_process_action(t), nullptr);
        EXPECT_EQ(LoopFixture::res(t, "b_errorcode"), c.code);
        EXPECT_EQ(LoopFixture::res(t, "verbiage"), c.verbiage);
        b_txn_destroy(t);
    }
    (void)f;
}

TEST_F(Dispatch, WithSharedSecret) {
    load("sharedsecret=Open Sesame\n");
    // The rows fix how the secret is compared: case counts ("open sesame" fails) and so does the
    // full length ("Open Sesame!" fails). An absent and an empty secret give the same reply. Ping
    // passes even with a wrong secret, while version does not get past the check without the right
    // one.
    run_cases(this, {
                        {"ping in capitals needs no secret",
                         {{"b_action", "PING"}, {"b_sharedsecret", "wrong"}},
                         "SUCCESS",
                         "PONG"},
                        {"version without the secret",
                         {{"b_action", "version"}},
                         "MISSING_PARAM",
                         "Missing parameter: b_sharedsecret"},
                        {"empty secret",
                         {{"b_action", "version"}, {"b_sharedsecret", ""}},
                         "MISSING_PARAM",
                         "Missing parameter: b_sharedsecret"},
                        {"wrong secret",
                         {{"b_action", "version"}, {"b_sharedsecret", "open sesame"}},
                         "INVALID_PARAM",
                         "Invalid sharedsecret"},
                        {"secret with a longer tail",
                         {{"b_action", "version"}, {"b_sharedsecret", "Open Sesame!"}},
                         "INVALID_PARAM",
                         "Invalid sharedsecret"},
                        {"right secret",
                         {{"b_action", "version"}, {"b_sharedsecret", "Open Sesame"}},
                         "SUCCESS",
                         b_version},
                        {"secret checked before the action",
                         {{"b_action", "sale"}},
                         "MISSING_PARAM",
                         "Missing parameter: b_sharedsecret"},
                    });
}

TEST_F(Dispatch, WithoutSharedSecret) {
    load("");
    // User and subuser are joined by a colon; the row that sends plain "shop" shows that a name
    // without the second part is refused.
    const char *u = "shop:lane";
    // Each row gets one step further than the checks before it, which pins their order: secret,
    // action, username, subuser, password, then b_id. Empty values are not treated alike: an empty
    // action or password counts as missing, but an empty amount on txnstart counts as given and is
    // refused for being there at all.
    run_cases(
        this,
        {
            {"secret given though none is set",
             {{"b_action", "version"}, {"b_sharedsecret", "x"}},
             "INVALID_PARAM",
             "Shared secret should not be provided"},
            {"no action", {{"username", u}}, "MISSING_PARAM", "Missing parameter: b_action"},
            {"empty action", {{"b_action", ""}}, "MISSING_PARAM", "Missing parameter: b_action"},
            {"unknown action",
             {{"b_action", "sale"}},
             "INVALID_PARAM",
             "Unrecognized b_action: sale"},
            {"txnstart with empty amount",
             {{"b_action", "txnstart"}, {"amount", ""}},
             "INVALID_PARAM",
             "Amount cannot be specified with txnstart"},
            {"ping", {{"b_action", "ping"}}, "SUCCESS", "PONG"},
            {"status without user",
             {{"b_action", "status"}, {"b_id", "1"}},
             "MISSING_PARAM",
             "Missing parameter: username"},
            {"status user without subuser",
             {{"b_action", "status"}, {"username", "shop"}, {"password", "p"}},
             "INVALID_PARAM",
             "Username must specify a subuser"},
            {"status without password",
             {{"b_action", "status"}, {"username", u}},
             "MISSING_PARAM",
             "Missing parameter: password"},
            {"status with empty password",
             {{"b_action", "status"}, {"username", u}, {"password", ""}},
             "MISSING_PARAM",
             "Missing parameter: password"},
            {"status of unknown id",
             {{"b_action", "status"}, {"username", u}, {"password", "p"}, {"b_id", "nope"}},
             "UID_NOT_FOUND",
             "No outstanding transaction found"},
            {"cancel of unknown id",
             {{"b_action", "cancel"}, {"username", u}, {"password", "p"}, {"b_id", "nope"}},
             "UID_NOT_FOUND",
             "No outstanding transaction found"},
            {"status without id",
             {{"b_action", "status"}, {"username", u}, {"password", "p"}},
             "INVALID_USE",
             "b_id missing or invalid command"},
        });
}

TEST_F(Dispatch, UnusableIniAnswersOnlyPingAndVersion) {
    // No INI file is loaded in this test; the status and the error text are set by hand, and these
    // two are what the replies are made from.
    ini_status = B_INI_NOTFOUND;
    // snprintf turns %%s into a plain %s inside ini_error. If dispatch used that text as a format,
    // the %s would be replaced or read a missing argument, and the rows below would not match.
    snprintf(ini_error, sizeof ini_error, "INI FILE: does not exist, '/x/%%s.ini'.");
    run_cases(this, {
                        {"ping", {{"b_action", "ping"}}, "SUCCESS", "PONG"},
                        {"version", {{"b_action", "version"}}, "SUCCESS", b_version},
                        // The text is taken as it is, not as a format.
                        {"list",
                         {{"b_action", "seriallist"}},
                         "INI_CANNOT_FIND",
                         "INI FILE: does not exist, '/x/%s.ini'."},
                        {"status",
                         {{"b_action", "status"}, {"username", "a:b"}, {"password", "p"}},
                         "INI_CANNOT_FIND",
                         "INI FILE: does not exist, '/x/%s.ini'."},
                    });
    // Only the status changes from here on. The error text stays the same, so b_errorcode alone
    // has to tell the three INI faults apart.
    ini_status = B_INI_UNPARSABLE;
    run_cases(this, {{"unparsable",
                      {{"b_action", "cancel"}},
                      "INI_CANNOT_PARSE",
                      "INI FILE: does not exist, '/x/%s.ini'."}});
    ini_status = B_INI_INVALID;
    run_cases(this, {{"invalid",
                      {{"b_action", "cancel"}},
                      "INI_INVALID_PARAM",
                      "INI FILE: does not exist, '/x/%s.ini'."}});
}

TEST_F(Dispatch, ShutdownPendingRefusesWhatNeedsCredentials) {
    load("");
    // Set after load(), so the INI file is usable and the refusals below can only come from the
    // flag or from the credential checks.
    shutdown_pending = 1;
    run_cases(this,
              {
                  {"ping", {{"b_action", "ping"}}, "SUCCESS", "PONG"},
                  {"version", {{"b_action", "version"}}, "SUCCESS", b_version},
                  {"sale",
                   {{"b_action", "txnrequest"}, {"username", "a:b"}, {"password", "p"}},
                   "INVALID_USE",
                   "Quilvar is shutting down"},
                  {"credentials still come first",
                   {{"b_action", "txnrequest"}},
                   "MISSING_PARAM",
                   "Missing parameter: username"},
                  // Answered before the shutdown check.
                  {"status",
                   {{"b_action", "status"}, {"username", "a:b"}, {"password", "p"}, {"b_id", "x"}},
                   "UID_NOT_FOUND",
                   "No outstanding transaction found"},
              });
}

// With the flows in place, each action that dispatch does not answer itself
// gets its own machine, and the device lists come back as CSV.
TEST_F(Dispatch, EachActionGetsItsFlowsMachine) {
    // Hides the outer Case: these rows also name the machine that is expected, by the description
    // of its active state, and can expect a CSV reply.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> request;
        const char *machine;  // nullptr: answered here
        const char *code;     // b_errorcode, or the CSV reply's code
        const char *csv;
    } cases[] = {
        {"sale",
         {{"b_action", "txnrequest"}, {"username", "a:b"}, {"password", "p"}},
         "Verify requested action",
         "<none>",
         ""},
        {"modifyconfig without credentials",
         {{"b_action", "modifyconfig"}},
         "Modify configuration",
         "<none>",
         ""},
        {"shutdown",
         {{"b_action", "shutdown"}, {"username", "a:b"}, {"password", "p"}},
         "Shutdown",
         "<none>",
         ""},
        {"shutdown needs credentials while the INI file is usable",
         {{"b_action", "shutdown"}},
         nullptr,
         "MISSING_PARAM",
         ""},
        {"device types",
         {{"b_action", "devicetypes"}},
         nullptr,
         "SUCCESS",
         "devicetype,manufacturer,model,connectivity,functionality\r\n"},
    };
    load("");
    // A lambda without a return value, because ASSERT_NE needs a void function to return from; a
    // failure ends that row and the following rows still run.
    auto check = [](const Case &c) {
        SCOPED_TRACE(c.name);
        J_kvs_t *d = J_kvs_create(1);
        for (auto &[k, v] : c.request) J_kvs_set(d, k, v);
        b_txn_t *t = b_txn_create(d, comm_state_create(nullptr));
        J_kvs_destroy(d);
        // Dispatch hands the machine to its caller and nothing here attaches it to the
        // transaction, so check() destroys it separately below.
        J_state_machine_t *m = comm_process_action(t);
        if (c.machine) {
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(J_state_machine_active_state_descr(m), c.machine);
        } else {
            EXPECT_EQ(m, nullptr);
        }
        // A CSV reply sits in result_csv with its code in errcode, not among the result keys. Only
        // the start is compared, so the header must match while the lines behind it may vary.
        if (*c.csv) {
            EXPECT_EQ(t->reply.errcode, B_ERR_SUCCESS);
            EXPECT_EQ(t->reply.result_csv.substr(0, strlen(c.csv)), c.csv);
        } else {
            EXPECT_EQ(LoopFixture::res(t, "b_errorcode"), c.code);
        }
        J_state_machine_destroy(m);
        b_txn_destroy(t);
    };
    for (const auto &c : cases) check(c);

    // A shutdown goes ahead with an unparsable INI file and without
    // credentials; its own result will replace the INI error.
    b_settings_destroy();
    // The same request without credentials was refused with MISSING_PARAM while the INI file was
    // usable. Now it must get its machine, with INI_CANNOT_PARSE already noted in the result.
    ini_status = B_INI_UNPARSABLE;
    snprintf(ini_error, sizeof ini_error, "INI FILE: cannot parse");
    check({"shutdown, INI unparsable",
           {{"b_action", "shutdown"}},
           "Shutdown",
           "INI_CANNOT_PARSE",
           ""});
}

// A second change while one waits is answered at once: parked behind the
// first, it would wait for the very change it cannot join.
TEST_F(Dispatch, SecondModifyconfigWhileOneWaitsIsRefusedNotParked) {
    load("sharedsecret=s\n");
    // Imitates a first change that is waiting; no such transaction exists in this test.
    modify_pending = 1;
    // The secret is right, so the request gets past that check. run_cases also demands that no
    // machine comes back, which leaves nothing that could be parked.
    run_cases(this, {{"second change",
                      {{"b_action", "modifyconfig"}, {"b_sharedsecret", "s"}},
                      "PENDING_TRAN",
                      "Modify config operation already pending."}});
    modify_pending = 0;
}

}  // namespace
