// The terminal actions without a payment (deviceinfo, deviceprint,
// devicereboot, deviceupload, reqconfirm, reqinput, reqsignature) end to end:
// the real service (test build, scripted terminal) over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "e2e_pos/tls_pipe.h"
#include "e2e_txn/txn_e2e_rig.h"

using namespace e2e;
using namespace txne2e;
using scripted::json;
using sim::pos::Framing;
using sim::pos::Pairs;

namespace {

// Together these bits make 0x3F010. The refusal table further down shows what each one gates: 0x10
// signature, 0x1000 confirm, 0x2000 input, 0x8000 upload, 0x10000 print, 0x20000 reboot; 0x4000
// has no row there. An action that gains a capability check needs its bit here too, or its success
// cases would be refused.
constexpr uint64_t kAllCaps = 0x10 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000;

// Each test starts one Svc, calls caps() to decide what the terminal reports when it is opened,
// builds the parameters with request() and sends them through ask(). The scripted terminal is
// shared by all requests of a test, so its recorded calls add up from one case to the next.
struct Svc : Rig {
    // The configuration is an empty object: no card parameters are set up, since none of these
    // requests takes a payment.
    bool start() { return Rig::start(json::object()); }
    // The capabilities travel in the answer to "open", so this must run before the request that is
    // to see them. The tests count on a single call serving all later opens, until caps() is
    // called again.
    void caps(uint64_t c) { term.script("open", {json{{"result", "SUCCESS"}, {"caps", c}}}); }
    // With device false both b_device and b_devicetype are left out, which is how a request
    // without a terminal is made.
    Pairs request(const char *action, Pairs extra = {}, bool device = true) const {
        Pairs p = {{"b_action", action}, {"username", "shop:lane1"}, {"password", "pw"}};
        if (device) {
            p.emplace_back("b_device", term.device());
            p.emplace_back("b_devicetype", "ingenico_rba");
        }
        // The extras are appended, not merged: a key already set above would stand twice in the
        // list.
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    // The terminal is free again a moment after the previous reply, once its
    // session has closed it: ask until it is.
    sim::pos::Reply ask(const Pairs &request) const {
        sim::pos::Reply r;
        // At most 400 tries with 50 ms between them, about 20 seconds. If the terminal is still in
        // use after that, the last DEVICE_INUSE reply is returned and the caller's expectations
        // fail on it. Any other reply, errors included, ends the loop at once.
        for (int i = 0; i < 400; ++i) {
            r = answer(request);
            if (get(r, "b_errorcode") != "DEVICE_INUSE")
                break;
            usleep(50000);
        }
        return r;
    }
};

// Runs deviceinfo first, then a table of requests against the same service. Rows depend on their
// order in places: the checks after the loop look at the first recorded call of an operation, so
// the first row using it must be the one with the expected arguments.
TEST(DeviceActionsE2E, EachActionAnswersWithItsTextsAndWhatTheTerminalSaid) {
    Svc svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    svc.caps(kAllCaps);
    svc.term.script(
        "info",
        {json{{"result", "SUCCESS"},
              {"kvs",
               {{"serialnum", "SN-77"}, {"device_model", "iPP320"}, {"device_appver", "23.1"}}}}});
    sim::pos::Reply r = svc.ask(svc.request("deviceinfo"));
    EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS");
    EXPECT_EQ(get(r, "code"), "AUTH");
    EXPECT_EQ(get(r, "verbiage"), "Device info");
    EXPECT_EQ(get(r, "serialnum"), "SN-77");
    EXPECT_EQ(get(r, "device_model"), "iPP320");
    EXPECT_NE(get(r, "b_version"), "<none>");

    struct Case {
        const char *name;
        const char *action;
        Pairs extra;
        // The terminal operation that gets the scripted answer and must be called. It is not
        // always the action's main one: the failed reboot scripts "open_reboot", the reconnect,
        // while "reboot" itself was scripted by the row before.
        const char *op;
        json answer;
        // Compared with b_errorcode, not with the reply key "code" that the deviceinfo check above
        // reads.
        const char *code;
        const char *verbiage;
        const char *key;  // a reply key to check, and its value
        const char *value;
    } cases[] = {
        {"print",
         "deviceprint",
         {{"b_text", "Thank you"}},
         "print",
         {{"result", "SUCCESS"}},
         "SUCCESS",
         "Receipt printed",
         nullptr,
         nullptr},
        {"print fails with the terminal's text",
         "deviceprint",
         {{"b_text", "x"}},
         "print",
         {{"result", "DEVICE_ERROR"}, {"kvs", {{"error", "Paper out"}}}},
         "DEVICE_ERROR",
         "Printing failed: Paper out",
         nullptr,
         nullptr},
        {"reboot",
         "devicereboot",
         {},
         "reboot",
         {{"result", "SUCCESS"}},
         "SUCCESS",
         "Reboot complete",
         nullptr,
         nullptr},
        // A reboot ends once the terminal is back, or could not be reached again.
        {"reboot fails when the terminal does not come back",
         "devicereboot",
         {},
         "open_reboot",
         {{"result", "DEVICE_ERROR"}},
         "DEVICE_ERROR",
         "Reboot failed: Reconnect timeout",
         nullptr,
         nullptr},
        {"upload",
         "deviceupload",
         {{"b_b64data", "aGVsbG8="}, {"b_filename", "a.txt"}},
         "upload_file",
         {{"result", "SUCCESS"}},
         "SUCCESS",
         "Data uploaded",
         nullptr,
         nullptr},
        {"confirm yes",
         "reqconfirm",
         {{"b_message", "OK?"}},
         "confirm",
         {{"result", "SUCCESS"}, {"kvs", {{"confirmed", "true"}}}},
         "SUCCESS",
         "Response received",
         "b_confirmed",
         "yes"},
        {"confirm no",
         "reqconfirm",
         {{"b_message", "OK?"}},
         "confirm",
         {{"result", "SUCCESS"}, {"kvs", {{"confirmed", "false"}}}},
         "SUCCESS",
         "Response received",
         "b_confirmed",
         "no"},
        {"confirm canceled on the terminal",
         "reqconfirm",
         {{"b_message", "OK?"}},
         "confirm",
         {{"result", "CANCEL"}},
         "CANCELED",
         "Canceled",
         nullptr,
         nullptr},
        {"confirm fails",
         "reqconfirm",
         {{"b_message", "OK?"}},
         "confirm",
         {{"result", "DEVICE_ERROR"}},
         "FAILURE",
         "Failed to get confirmation",
         nullptr,
         nullptr},
        {"input on the terminal",
         "reqinput",
         {{"b_inputtype", "zip"}},
         "input",
         {{"result", "SUCCESS"}, {"kvs", {{"input", "90210"}}}},
         "SUCCESS",
         "Response received",
         "b_input",
         "90210"},
        {"empty input",
         "reqinput",
         {{"b_inputtype", "invoicenum"}},
         "input",
         {{"result", "SUCCESS"}},
         "SUCCESS",
         "Response received",
         "b_input",
         "<none>"},
        {"input canceled",
         "reqinput",
         {{"b_inputtype", "phonenum"}},
         "input",
         {{"result", "CANCEL"}},
         "CANCELED",
         "Canceled",
         nullptr,
         nullptr},
        {"signature",
         "reqsignature",
         {},
         "signature",
         {{"result", "SUCCESS"}, {"kvs", {{"image", "0,0;10,10"}}}},
         "SUCCESS",
         "Signature returned",
         "b_signature",
         "0,0;10,10"},
        {"signature fails with the terminal's text",
         "reqsignature",
         {},
         "signature",
         {{"result", "TIMEOUT"}, {"kvs", {{"error", "No pen"}}}},
         "FAILURE",
         "No pen",
         nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        svc.term.script(c.op, {c.answer});
        // Several rows share an operation, for example four use "confirm", so a call left by an
        // earlier row would satisfy a plain non-empty check. Only growth over this count proves
        // that the current request reached the terminal.
        size_t before = svc.term.calls(c.op).size();
        r = svc.ask(svc.request(c.action, c.extra));
        EXPECT_EQ(get(r, "b_errorcode"), c.code);
        EXPECT_EQ(get(r, "verbiage"), c.verbiage);
        // A null key marks a row with no further reply value to check; its value is null as well.
        if (c.key) {
            EXPECT_EQ(get(r, c.key), c.value);
        }
        EXPECT_GT(svc.term.calls(c.op).size(), before);
    }
    // What the terminal was asked with.
    EXPECT_EQ(svc.term.calls("print")[0].args["text"], "Thank you");
    EXPECT_EQ(svc.term.calls("upload_file")[0].args["file"], "a.txt");
    // "aGVsbG8=" is eight Base64 characters with one pad: 6 - 1 = 5 bytes. The length is therefore
    // that of the decoded data, not of the text sent.
    EXPECT_EQ(svc.term.calls("upload_file")[0].args["len"], 5);
    EXPECT_EQ(svc.term.calls("confirm")[0].args["prompt"], "OK?");
    // The first "input" call comes from the zip row, so 3 is the type passed for zip; the invoice
    // and phone number rows come later.
    EXPECT_EQ(svc.term.calls("input")[0].args["type"], 3);
}

// The terminal is still opened, since that is where its capabilities come from; what must not
// happen is the operation itself.
TEST(DeviceActionsE2E, ATerminalWithoutTheCapabilityIsRefusedWithoutBeingAsked) {
    Svc svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    struct Case {
        const char *action;
        Pairs extra;
        // The one bit taken away for this row.
        uint64_t missing;
        const char *op;
        const char *verbiage;
    } cases[] = {
        {"deviceprint", {{"b_text", "x"}}, 0x10000, "print", "Device does not support printing"},
        {"devicereboot", {}, 0x20000, "reboot", "Device does not support rebooting"},
        {"deviceupload",
         {{"b_b64data", ""}, {"b_filename", "f"}},
         0x8000,
         "upload_file",
         "Device does not support upload"},
        {"reqconfirm", {{"b_message", "m"}}, 0x1000, "confirm", "Device is not confirm capable"},
        {"reqinput", {{"b_inputtype", "zip"}}, 0x2000, "input", "Device cannot request input"},
        {"reqsignature", {}, 0x10, "signature", "Device is not signature capable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        // All other bits stay set, so the refusal can only come from the missing one. For
        // printing, 0x3F010 without 0x10000 leaves 0x2F010.
        svc.caps(kAllCaps & ~c.missing);
        sim::pos::Reply r = svc.ask(svc.request(c.action, c.extra));
        EXPECT_EQ(get(r, "b_errorcode"), "DEVICE_ERROR");
        EXPECT_EQ(get(r, "verbiage"), c.verbiage);
        // Each operation has a single row here, so the whole recorded list can be required to be
        // empty without a count taken beforehand.
        EXPECT_TRUE(svc.term.calls(c.op).empty());
    }
}

// The three parts differ in how much they prove: bad Base64 and an unknown input type must not
// lead to the operation, while a missing parameter must not even lead to a connection.
TEST(DeviceActionsE2E, BadInputIsRefusedBeforeTheTerminalSeesAnything) {
    Svc svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    svc.caps(kAllCaps);
    // Text that is not Base64: nothing of it is uploaded.
    for (const char *bad : {"@@@", "aGVsbG8", "aGVs bG8=!"}) {
        SCOPED_TRACE(bad);
        sim::pos::Reply r =
            svc.ask(svc.request("deviceupload", {{"b_b64data", bad}, {"b_filename", "f.bin"}}));
        EXPECT_EQ(get(r, "b_errorcode"), "DEVICE_ERROR");
        EXPECT_EQ(get(r, "verbiage"), "Could not decode base64 encoded data");
    }
    EXPECT_TRUE(svc.term.calls("upload_file").empty());
    // An empty value uploads an empty file.
    sim::pos::Reply r =
        svc.ask(svc.request("deviceupload", {{"b_b64data", ""}, {"b_filename", "empty.bin"}}));
    EXPECT_EQ(get(r, "verbiage"), "Data uploaded");
    // Exactly one call also shows that the refused texts before it added none. It is an ASSERT
    // because the next line indexes the list.
    ASSERT_EQ(svc.term.calls("upload_file").size(), 1u);
    EXPECT_EQ(svc.term.calls("upload_file")[0].args["len"], 0);

    // A missing parameter is refused before a terminal is made.
    int conns = svc.term.connections();
    r = svc.ask(svc.request("deviceprint"));
    EXPECT_EQ(get(r, "b_errorcode"), "MISSING_PARAM");
    EXPECT_EQ(get(r, "verbiage"), "Missing parameter: b_text");
    EXPECT_EQ(svc.term.connections(), conns);

    // The parameter is present but its value is not a known type, hence INVALID_PARAM where the
    // request before got MISSING_PARAM.
    r = svc.ask(svc.request("reqinput", {{"b_inputtype", "shoe size"}}));
    EXPECT_EQ(get(r, "b_errorcode"), "INVALID_PARAM");
    EXPECT_EQ(get(r, "verbiage"), "Unsupported or unknown input type");
    EXPECT_TRUE(svc.term.calls("input").empty());
}

// Without a terminal, reqinput turns to the interface and fails there with DEVICE_ERROR, while
// reqsignature has no such alternative and is refused for its missing parameters.
TEST(DeviceActionsE2E, WithoutAnInterfaceInputAndTerminalActionsNeedATerminal) {
    Svc svc;
    ASSERT_TRUE(svc.start()) << svc.s.err();
    // The guionly row does name a terminal. With every capability present, its refusal cannot be
    // put down to a terminal that lacks input.
    svc.caps(kAllCaps);
    struct Case {
        const char *name;
        const char *action;
        Pairs extra;
        bool device;
        const char *code;
        const char *verbiage;
    } cases[] = {
        {"guionly on a build without one",
         "reqinput",
         {{"b_inputtype", "zip"}, {"b_flags", "guionly"}},
         true,
         "INVALID_USE",
         "GUI only requested but GUI not supported"},
        {"phone number with no terminal and no interface",
         "reqinput",
         {{"b_inputtype", "phonenum"}},
         false,
         "DEVICE_ERROR",
         "Input type not supported by GUI"},
        {"zip with no terminal",
         "reqinput",
         {{"b_inputtype", "zip"}},
         false,
         "DEVICE_ERROR",
         "Input type not supported by GUI"},
        {"signature with no terminal",
         "reqsignature",
         {},
         false,
         "MISSING_PARAM",
         "Missing parameter: b_device and b_devicetype must be specified for this b_action"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::pos::Reply r = svc.ask(svc.request(c.action, c.extra, c.device));
        EXPECT_EQ(get(r, "b_errorcode"), c.code);
        EXPECT_EQ(get(r, "verbiage"), c.verbiage);
    }
    // This matters most for the guionly row: a capable terminal was named, yet the request must
    // not fall back to it.
    EXPECT_TRUE(svc.term.calls("input").empty());
}

}  // namespace
