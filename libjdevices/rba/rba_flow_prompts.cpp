// Cardholder prompts on the RBA terminal: PIN entry, signature capture,
// the card class choice, the yes/no confirmation, numeric input (phone,
// invoice, ZIP), the tip or cashback choice with its other-amount entry,
// a text on the display, and the pole display's line.
//
// Button screens are forms ("24." and the form's name) whose controls are
// set as FS-separated fields: a button twice, once "S" (show) or "H"
// (hide) and once with its label; a text line as "TPROMPTLINE0," or
// "TPROMPTLINE1," and the text. The answer is a status digit and the key
// of the button pressed; ESC is the cardholder's cancel. Data entry is the
// numeric entry "21.". A text is shown with "MSG.K3Z" and its prompt line;
// the screen is cleared again by a reset.
//
// PIN: DUKPT and master/session PINs come back as an encrypted PIN block
// ("31."), a security code (a gift card's PIN) as plain digits through the
// numeric entry. The account goes into the "31." request, so it passes the
// control-byte check at the entry; the PIN block, the key serial number and
// the digits only ever live in wiping storage and the result dictionary.
//
// Signature: the signature screen ("20."), the cardholder's accept or
// cancel, then the captured pen points fetched in numbered blocks from
// terminal variables ("29.") and turned into a Group 4 TIFF, returned as
// base64 text under "image". The first state carries the reset cleanup and
// the machine runs it when it ends done as well, so the terminal leaves the
// signature screen after a finished signature and after a cancel.
//
// Pole display: cleared, or the amount line set in key 19's variable.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "rba/rba_flows.h"
#include "sigcap/sigcaputil.h"

namespace {

using jd::id;

// clang-format off
// --- PIN ---------------------------------------------------------------------------------

enum class Pin : uint64_t { Type = 1, Encrypted = 2, Unencrypted = 3 };

int state_pin_type(void *data, uint64_t *next);
int state_pin_post(void *, int sub_status, uint64_t *);
// The Type state picks one of the two sub-machine rows through go(). Both rows share one post hook
// that ends this machine, so the encrypted row does not run on into the unencrypted one below it.
const J_state_row kPin[] = {
    {.id = id(Pin::Type), .descr = "Determining PIN type", .fn = state_pin_type},
    {.id = id(Pin::Encrypted), .descr = "Encrypted PIN", .sub = JD_rba_flow_pin_enc,
     .post = state_pin_post},
    {.id = id(Pin::Unencrypted), .descr = "Unencrypted PIN", .sub = JD_rba_flow_pin_unenc,
     .post = state_pin_post},
};

enum class PinEncrypted : uint64_t { Send = 1, Answer = 2 };

int enc_send(void *data, uint64_t *);
int enc_process(void *data, uint64_t *);
// Send writes the request and arms the entry timer; Answer returns J_SM_WAIT until the "31."
// response is there, then stores the result or records the failure.
const J_state_row kPinEnc[] = {
    {.id = id(PinEncrypted::Send), .descr = "Sending request", .fn = enc_send},
    {.id = id(PinEncrypted::Answer), .descr = "Processing response", .fn = enc_process},
};

enum class PinUnencrypted : uint64_t { Send = 1, Answer = 2 };

int unenc_send(void *data, uint64_t *);
int unenc_process(void *data, uint64_t *);
const J_state_row kPinUnenc[] = {
    {.id = id(PinUnencrypted::Send), .descr = "Sending request", .fn = unenc_send},
    {.id = id(PinUnencrypted::Answer), .descr = "Processing response", .fn = unenc_process},
};

// --- signature ---------------------------------------------------------------------------

enum class Signature : uint64_t {
    Request = 1,
    Wait = 2,
    Count = 3,
    CountWait = 4,
    // Block and BlockWait form a loop: BlockWait names Block as the next state while blocks
    // remain, and otherwise falls through to Convert, so Convert has to stay the row right after
    // BlockWait.
    Block = 5,
    BlockWait = 6,
    Convert = 7,
};

int state_request(void *data, uint64_t *);
int state_wait(void *data, uint64_t *);
int state_count(void *data, uint64_t *);
int state_count_wait(void *data, uint64_t *);
int state_block(void *data, uint64_t *);
int state_block_wait(void *data, uint64_t *next);
int state_convert(void *data, uint64_t *);
// Three states can end this machine done before Convert is reached or without an image: CountWait
// when no count reads, BlockWait on status 6, and Convert itself. The cleanup sits on the first
// row so that it covers the exits of the later states too.
const J_state_row kSignature[] = {
    {.id = id(Signature::Request), .descr = "Requesting signature", .fn = state_request,
     .cleanup = JD_rba_cleanup_reset},
    {.id = id(Signature::Wait), .descr = "Waiting for signature data", .fn = state_wait},
    {.id = id(Signature::Count), .descr = "Requesting the number of signature data blocks",
     .fn = state_count},
    {.id = id(Signature::CountWait), .descr = "Waiting for the number of signature data blocks",
     .fn = state_count_wait},
    {.id = id(Signature::Block), .descr = "Requesting signature data block", .fn = state_block},
    {.id = id(Signature::BlockWait), .descr = "Waiting for signature data block",
     .fn = state_block_wait},
    {.id = id(Signature::Convert), .descr = "Processing signature data", .fn = state_convert},
};

// --- card class, confirmation, input, select amount --------------------------------------

enum class CardClass : uint64_t { Send = 1, Answer = 2 };

int cardclass_send(void *data, uint64_t *);
int cardclass_process(void *data, uint64_t *);
const J_state_row kCardClass[] = {
    {.id = id(CardClass::Send), .descr = "Sending request", .fn = cardclass_send},
    {.id = id(CardClass::Answer), .descr = "Processing response", .fn = cardclass_process},
};

enum class Confirm : uint64_t { Send = 2, Answer = 3 };

int confirm_send(void *data, uint64_t *);
int confirm_process(void *data, uint64_t *);
// A "no" is an answer and ends well, with "confirmed" set to "no"; ESC and unknown keys end in an
// error.
const J_state_row kConfirm[] = {
    {.id = id(Confirm::Send), .descr = "Sending request", .fn = confirm_send},
    {.id = id(Confirm::Answer), .descr = "Processing response", .fn = confirm_process},
};

enum class Input : uint64_t { Send = 1, Answer = 2 };

int input_send(void *data, uint64_t *);
int input_process(void *data, uint64_t *);
const J_state_row kInput[] = {
    {.id = id(Input::Send), .descr = "Sending request", .fn = input_send},
    {.id = id(Input::Answer), .descr = "Processing response", .fn = input_process},
};

// The normal path runs from Caps down to PercentProcess, which ends the machine once a button
// amount is stored. Other and OtherProcess are entered by an explicit go(): from Determine when
// there is no usable list, from Percent when the terminal has no amount buttons, or from
// PercentProcess on the "other" key.
enum class SelectAmount : uint64_t {
    Caps = 1,
    Pole = 3,
    Determine = 4,
    Percent = 5,
    PercentProcess = 6,
    Other = 7,
    OtherProcess = 8,
};

int state_caps(void *data, uint64_t *);
bool select_pole_pre(void *data, int *, uint64_t *);
int state_determine(void *data, uint64_t *next);
int state_percent(void *data, uint64_t *next);
int state_percent_process(void *data, uint64_t *next);
int state_other_amount(void *data, uint64_t *);
int state_other_process(void *data, uint64_t *);
// The order of rows carries the flow, since most states return J_SM_NEXT without naming a
// successor. The pole line is set before Determine, so it is in place whether a button screen or
// the keyed entry follows.
const J_state_row kSelectAmount[] = {
    {.id = id(SelectAmount::Caps), .descr = "Determining amount", .fn = state_caps},
    {.id = id(SelectAmount::Pole), .descr = "Setting pole display message",
     .sub = JD_rba_flow_set_pole_line, .pre = select_pole_pre},
    {.id = id(SelectAmount::Determine), .descr = "Requesting amount", .fn = state_determine},
    {.id = id(SelectAmount::Percent), .descr = "Sending percent request", .fn = state_percent},
    {.id = id(SelectAmount::PercentProcess), .descr = "Processing percent response",
     .fn = state_percent_process},
    {.id = id(SelectAmount::Other), .descr = "Sending other amount request",
     .fn = state_other_amount},
    {.id = id(SelectAmount::OtherProcess), .descr = "Processing other amount response",
     .fn = state_other_process},
};

// --- display, pole display ---------------------------------------------------------------

enum class Display : uint64_t { Send = 1, Wait = 2 };

int display_send(void *data, uint64_t *);
const J_state_row kDisplayString[] = {
    {.id = id(Display::Send), .descr = "Sending request", .fn = display_send},
    {.id = id(Display::Wait), .descr = "Waiting for response", .fn = rba::ack_state},
};

enum class ClearScreen : uint64_t { ClearPole = 1, Reset = 2 };

// On a terminal without a pole display the first sub-machine ends done without sending, so the
// reset below still runs.
const J_state_row kClearScreen[] = {
    {.id = id(ClearScreen::ClearPole), .descr = "Clearing pole display",
     .sub = JD_rba_flow_clear_pole},
    {.id = id(ClearScreen::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset_force},
};

enum class SetPoleLine : uint64_t { Send = 1, Answer = 2 };

int pole_line_send(void *data, uint64_t *);
const J_state_row kSetPoleLine[] = {
    {.id = id(SetPoleLine::Send), .descr = "Sending request", .fn = pole_line_send},
    {.id = id(SetPoleLine::Answer), .descr = "Processing response", .fn = rba::ack_state},
};

enum class ClearPole : uint64_t { Send = 1, Answer = 2 };

int pole_clear_send(void *data, uint64_t *);
const J_state_row kClearPole[] = {
    {.id = id(ClearPole::Send), .descr = "Sending request", .fn = pole_clear_send},
    {.id = id(ClearPole::Answer), .descr = "Processing response", .fn = rba::ack_state},
};
// clang-format on

}  // namespace

// Reads JD_RBA_KEY_PIN_TYPE and, for DUKPT and master/session, JD_RBA_KEY_PIN_ACCOUNT. Success
// leaves "pin" in the results, and for DUKPT "ksn" as well.
J_state_machine_t *JD_rba_flow_pin(void) {
    return J_state_machine_from_table(0, "PIN", J_SM_FLAG_DEFAULT, kPin);
}

J_state_machine_t *JD_rba_flow_pin_enc(void) {
    return J_state_machine_from_table(0, "PIN - encrypted", J_SM_FLAG_DEFAULT, kPinEnc);
}

J_state_machine_t *JD_rba_flow_pin_unenc(void) {
    return J_state_machine_from_table(0, "PIN - unencrypted", J_SM_FLAG_DEFAULT, kPinUnenc);
}

// A caller must look for "image" even after success: the flow also ends done when the terminal has
// no data or the data does not convert.
J_state_machine_t *JD_rba_flow_signature(void) {
    return J_state_machine_from_table(0, "Signature", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE,
                                      kSignature);
}

// Success leaves "cardclass" as the decimal value of one JD_CARDCLASS_ bit. It can be credit
// although credit was not asked for, see offered_classes.
J_state_machine_t *JD_rba_flow_cardclass(void) {
    return J_state_machine_from_table(0, "Card class", J_SM_FLAG_DEFAULT, kCardClass);
}

J_state_machine_t *JD_rba_flow_confirm(void) {
    return J_state_machine_from_table(0, "Confirm", J_SM_FLAG_DEFAULT, kConfirm);
}

J_state_machine_t *JD_rba_flow_input(void) {
    return J_state_machine_from_table(0, "Input", J_SM_FLAG_DEFAULT, kInput);
}

// A chosen tip button is returned under "percent". Cashback, and any amount keyed by hand, is
// returned under "amount"; a tip that could not be asked for gives "percent" 0 or, from the keyed
// path, "amount" 0.
J_state_machine_t *JD_rba_flow_select_amount(void) {
    return J_state_machine_from_table(0, "Select amount", J_SM_FLAG_DEFAULT, kSelectAmount);
}

J_state_machine_t *JD_rba_flow_display_string(void) {
    return J_state_machine_from_table(0, "Display string", J_SM_FLAG_DEFAULT, kDisplayString);
}

J_state_machine_t *JD_rba_flow_clear_screen(void) {
    return J_state_machine_from_table(0, "Clearing screen", J_SM_FLAG_DEFAULT, kClearScreen);
}

J_state_machine_t *JD_rba_flow_set_pole_line(void) {
    return J_state_machine_from_table(0, "Set pole line", J_SM_FLAG_DEFAULT, kSetPoleLine);
}

J_state_machine_t *JD_rba_flow_clear_pole(void) {
    return J_state_machine_from_table(0, "Clear pole display", J_SM_FLAG_DEFAULT, kClearPole);
}

namespace {

using jd::go;
using rba::dev_of;
using rba::fs;
using rba::kEntryMs;
using rba::kResponseMs;

// A minute and a half for the card class buttons, against ten minutes for the confirmation below.
constexpr int64_t kCardClassMs = 90000;
constexpr int64_t kConfirmMs = 600000;
constexpr unsigned char kEsc = 0x1B;
// Caps both the label on an amount button and the value stored when it is pressed, so the
// cardholder gets the figure that was shown. Change one use and the two would drift apart.
constexpr uint64_t kMaxButtonAmount = 999;
// With amounts capped at 999 the longest labels, "999%" and "$999", have four characters, so this
// cut takes effect only if the cap is raised past six digits.
constexpr size_t kLabelMax = 7;
constexpr size_t kKsnLen = 20;
// Longest PIN block that enc_success accepts, counted in characters after the key serial number
// has been split off.
constexpr size_t kMaxPinBlock = 31;
constexpr int64_t kSignMs = 150000;
constexpr int64_t kBlockMs = 5000;
constexpr size_t kImageLine = 72;
// The answer to state_count must begin with these characters; the count digit follows directly, so
// "200007123" announces three blocks.
const char kCountVariable[] = "20000712";  // status "2", then variable 000712
// The block number is appended before matching: for block 1 the answer has to begin with
// "20000701".
const char kBlockVariable[] = "2000070";   // status "2", then variable 00070n

// --- "PIN" ------------------------------------------------------------------------

uint64_t pin_type(JD_dev_t *dev) {
    // A value of 0 counts as "no type given" and is refused by state_pin_type before either
    // sub-machine starts.
    return dev->params->get_uint(JD_RBA_KEY_PIN_TYPE);
}

int state_pin_type(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint64_t type = pin_type(dev);
    if (type == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
        return J_SM_ERROR;
    }
    // A security code needs no account, so it branches off before the account check.
    if (type == JD_PIN_TYPE_SECURITY_CODE) {
        return go(next, Pin::Unencrypted);
    }
    if (type == JD_PIN_TYPE_DUKPT || type == JD_PIN_TYPE_MS) {
        // The account is checked here because enc_send puts in an empty field when it is missing
        // instead of failing.
        const char *account = dev->params->get_str(JD_RBA_KEY_PIN_ACCOUNT);
        if (!account || !*account) {
            JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Account required for this pin type");
            return J_SM_ERROR;
        }
    }
    return go(next, Pin::Encrypted);
}

// The sub-machine's end is the machine's end.
int state_pin_post(void *, int sub_status, uint64_t *) {
    // Any sub-machine status other than done becomes an error. The sub-machine has already
    // recorded its own result text, so none is set here.
    return sub_status == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

// --- "PIN - encrypted" --------------------------------------------------------------

int enc_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *account = dev->params->get_str(JD_RBA_KEY_PIN_ACCOUNT);
    // For DUKPT the finished request is "31.D*14", FS, the account, FS, "PIN"; for master/session
    // the D is an M.
    J_secret_string msg = "31.";
    msg += pin_type(dev) == JD_PIN_TYPE_DUKPT ? 'D' : 'M';
    msg += "*14";
    msg += (char)JD_RBA_FS;
    msg += account ? account : "";
    msg += (char)JD_RBA_FS;
    msg += "PIN";
    JD_rba_send(dev, std::string(msg.data(), msg.size()));
    // The timer covers the cardholder's typing, so it uses the long entry limit and not the short
    // response limit.
    JD_rba_arm_timer(dev, kEntryMs);
    return J_SM_NEXT;
}

// DUKPT: the PIN block, then the 20-character key serial number, whose
// "FFFF" fill at the front is left out. Master/session: the block alone.
int enc_success(JD_dev_t *dev, JD_rba_reader r) {
    // The reader arrives by value, already past the status digit, so the rest is PIN data. Block
    // and ksn are views into the message bytes, which the caller's Message keeps alive during this
    // call.
    std::string_view rest((const char *)r.p + r.pos, r.left());
    std::string_view block = rest, ksn;
    if (pin_type(dev) == JD_PIN_TYPE_DUKPT) {
        // The split is made from the end, because the key serial number has a fixed length and the
        // block does not. With 36 characters left, the first 16 are the block and the last 20 the
        // serial number; with 20 or fewer the block comes out empty and the next check fails.
        block = rest.size() > kKsnLen ? rest.substr(0, rest.size() - kKsnLen) : std::string_view();
        ksn = rest.size() >= kKsnLen ? rest.substr(rest.size() - kKsnLen) : std::string_view();
    }
    if (block.empty() || block.size() > kMaxPinBlock) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse pin");
        return J_SM_ERROR;
    }
    if (pin_type(dev) == JD_PIN_TYPE_DUKPT) {
        if (ksn.size() != kKsnLen) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse ksn");
            return J_SM_ERROR;
        }
        // The comparison ignores case and reads four characters, which the length check above
        // guarantees. A serial number with the fill shrinks from 20 to 16 characters; one without
        // it is stored whole.
        if (strncasecmp(ksn.data(), "FFFF", 4) == 0)
            ksn.remove_prefix(4);
    }
    // A view has no terminating null, so the block is copied into a wiping string before its C
    // string is handed on.
    J_secret_string v(block.data(), block.size());
    rba::kvs_set(dev, "pin", v.c_str());
    if (!ksn.empty())
        rba::kvs_set(dev, "ksn", std::string(ksn).c_str());
    return J_SM_DONE;
}

int enc_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_PIN));
    // No response yet: the state returns without touching the result and looks again the next time
    // it is run.
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t status = 0;
    if (!r.digits(1, &status)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse response");
        return J_SM_ERROR;
    }
    // Only status 0 carries PIN data. Cancel gets a result code of its own so that callers can
    // tell the cardholder's choice from a device fault, and an unlisted status is put into the
    // error text.
    switch (status) {
        case 0:
            return enc_success(dev, r);
        case 1:
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            break;
        case 3:
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "PIN key not loaded");
            break;
        case 7:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Account mismatch");
            break;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Bad response (%lld)",
                              (long long)status);
            break;
    }
    return J_SM_ERROR;
}

// --- "PIN - unencrypted" -------------------------------------------------------------

int unenc_send(void *data, uint64_t *) {
    // This goes out as a numeric entry and not as a "31." request, so the answer is read by the
    // shared numeric code and not by enc_process.
    return rba::send_armed(dev_of(data), "21.00120233" + rba::fs() + "%z%m1%M20", kEntryMs);
}

// The two texts are for an answer that does not parse and for one without digits. The value is
// stored under "pin", the same key the encrypted path uses.
int unenc_process(void *data, uint64_t *) {
    return rba::numeric_code(dev_of(data), "pin", "Could not parse response",
                             "Could not determine pin");
}

// --- "Signature" -------------------------------------------------------------------------

uint64_t next_block(JD_dev_t *dev) {
    // Number of the block to ask for next, counted from 0. state_block builds the request from it
    // and state_block_wait checks the answer against it, so it may change only after a block has
    // been taken.
    return dev->params->get_uint(JD_RBA_KEY_SIG_NEXT);
}

int state_request(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // A parameter key can hold several values, as the amounts list does. Removing before inserting
    // keeps one value per key and drops what an earlier signature on the same parameters left
    // behind.
    for (uint64_t k : {JD_RBA_KEY_SIG_BLOCKS, JD_RBA_KEY_SIG_NEXT, JD_RBA_KEY_SIG_DATA})
        dev->params->remove(k);
    dev->params->insert_int(JD_RBA_KEY_SIG_BLOCKS, 0);
    dev->params->insert_uint(JD_RBA_KEY_SIG_NEXT, 0);
    // The empty buffer has to exist before the first block arrives: state_block_wait appends to it
    // and does not create one.
    dev->params->insert_bin(JD_RBA_KEY_SIG_DATA, nullptr, 0);
    const char *prompt = JD_msg_to_string_dev(dev, JD_MSG_PLEASE_SIGN);
    return rba::send_armed(dev, std::string("20.") + (prompt ? prompt : ""), kSignMs);
}

int state_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_SIGNATURE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // The status is read straight from the message bytes below, so an empty message must be turned
    // away first.
    if (r.at_end()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Status not returned");
        return J_SM_ERROR;
    }
    switch (r.p[r.pos]) {
        case '0':
            return J_SM_NEXT;
        case '1':
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            return J_SM_ERROR;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device error");
            return J_SM_ERROR;
    }
}

int state_count(void *data, uint64_t *) {
    // Fetching variables needs no cardholder, so the short block limit applies here in place of
    // the signing limit.
    return rba::send_armed(dev_of(data), "29.10000712", kBlockMs);
}

// A count that does not read means there is no signature to fetch: the
// operation succeeds without an image. It ends done rather than failed so
// that the reset still takes the terminal off the signature screen.
int state_count_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_GET_VARIABLE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t count = 0;
    // The count is a single digit, so it runs from 1 to 9 once 0 is excluded. Block numbers
    // therefore go up to 8 at most and fit the one digit that the variable name leaves for them.
    if (!r.match(kCountVariable, sizeof kCountVariable - 1) || !r.digits(1, &count) || count == 0) {
        JD_dev_log(dev, JD_LOG_INFO, "Signature: no data blocks announced");
        return J_SM_DONE;
    }
    // Replaces the 0 that state_request put there; state_block_wait compares its index with this
    // value to decide whether to go round again.
    dev->params->remove(JD_RBA_KEY_SIG_BLOCKS);
    dev->params->insert_int(JD_RBA_KEY_SIG_BLOCKS, (int64_t)count);
    return J_SM_NEXT;
}

int state_block(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Block 2 is asked for as "29.10000702".
    return rba::send_armed(dev, "29.1000070" + std::to_string(next_block(dev)), kBlockMs);
}

// A block answer for another index (a late answer of an earlier request) is
// dropped; the wait goes on under a new time limit, so a terminal that never
// sends the right block ends the operation with a timeout.
int state_block_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint64_t index = next_block(dev);
    // Built once per call: each message taken in the loop is checked against the same block
    // number, since the function returns as soon as one matches.
    std::string head = kBlockVariable + std::to_string(index);
    bool dropped = false;
    // The loop keeps taking messages until one decides the state or none is left, so a late answer
    // does not cost an extra wait when the right one is already queued behind it.
    for (;;) {
        rba::Message m(rba::take_response(dev, JD_RBA_MSG_GET_VARIABLE));
        if (!m)
            break;
        JD_rba_reader r = m.reader();
        if (r.at_end()) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Error reading response");
            return J_SM_ERROR;
        }
        char status = (char)r.p[r.pos];
        // Status 6 ends the flow as a success without going through Convert, so no image is
        // stored, even if earlier blocks were collected.
        if (status == '6')
            return J_SM_DONE;
        if (status != '2') {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Error getting signature data");
            return J_SM_ERROR;
        }
        // A successful match moves the reader past the variable name, so what remains is this
        // block's share of the pen data.
        if (!r.match(head.data(), head.size())) {
            JD_dev_log(dev, JD_LOG_INFO, "Signature: dropped an answer that is not block %llu",
                       (unsigned long long)index);
            dropped = true;
            continue;
        }
        // Blocks are joined in index order with nothing between them; Convert sees one continuous
        // run of points.
        if (JD_param *buf = dev->params->get_mut(JD_RBA_KEY_SIG_DATA))
            buf->bin.insert(buf->bin.end(), r.p + r.pos, r.p + r.len);
        index++;
        dev->params->remove(JD_RBA_KEY_SIG_NEXT);
        dev->params->insert_uint(JD_RBA_KEY_SIG_NEXT, index);
        // With three blocks announced, taking blocks 0 and 1 makes the index 1 and 2 and leads
        // back to Block; taking block 2 makes it 3, next stays untouched and the machine moves on
        // to Convert.
        if ((int64_t)index < dev->params->get_int(JD_RBA_KEY_SIG_BLOCKS))
            *next = id(Signature::Block);
        return J_SM_NEXT;
    }
    // The timer is armed again only after a drop. Doing so on each empty pass would keep pushing
    // the limit back, and a silent terminal would not time out.
    if (dropped)
        JD_rba_arm_timer(dev, kBlockMs);
    return J_SM_WAIT;
}

int state_convert(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const JD_param *buf = dev->params->get(JD_RBA_KEY_SIG_DATA);
    // No points at all is treated like a missing count: the flow succeeds without an image.
    if (!buf || buf->bin.empty())
        return J_SM_DONE;
    // The points are copied before the key is removed, because buf refers to the stored parameter
    // and must not be used after the removal.
    std::vector<unsigned char> points = buf->bin;
    dev->params->remove(JD_RBA_KEY_SIG_DATA);
    unsigned char *image = nullptr;
    size_t len = 0;
    // A failed conversion is logged and the flow still ends done, so a signature that cannot be
    // drawn does not fail the operation.
    if (!sigcaputil_sigcap_to_image(SIGCAP_INPUT_INGENICO_POINTS, points.data(), points.size(),
                                    SIGCAP_OUTPUT_TIFF_G4, &image, &len)) {
        JD_dev_log(dev, JD_LOG_INFO, "Signature: the data did not convert to an image");
        return J_SM_DONE;
    }
    // The encoder makes its own text from the image, so the C buffer can be freed right after it.
    // The buffer belongs to this function once the conversion has succeeded.
    std::string text = J_base64_encode(image, len, kImageLine);
    free(image);
    rba::kvs_set(dev, "image", text.c_str());
    return J_SM_DONE;
}

// --- button screens --------------------------------------------------------------

std::string button(const char *name, bool shown, const std::string &label) {
    // For "Bbtna", shown, with the label "Debit" this gives "Bbtna,S", FS, "Bbtna,Debit". No FS is
    // put before or after the pair; callers add it.
    return std::string(name) + (shown ? ",S" : ",H") + fs() + name + "," + label;
}

std::string prompt(JD_dev_t *dev, uint64_t id) {
    // A message without a text becomes an empty string, since building a std::string from a null
    // pointer is undefined.
    const char *t = JD_msg_to_string_dev(dev, id);
    return t ? t : "";
}

// The "24." answer: status digit 0 and the key pressed. Failures are
// recorded with their texts (`invalid` takes the status) and answer false.
// Keys are given in upper case.
bool form_key(JD_dev_t *dev, JD_rba_reader r, const char *invalid, unsigned char *key) {
    // The key is written only when the function returns true; on false the result is already set
    // and the caller just returns its error.
    uint64_t status = 0;
    if (!r.digits(1, &status)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse response");
        return false;
    }
    // The text in invalid is used as a format string, so it must hold exactly one conversion that
    // fits a long long.
    if (status != 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, invalid, (long long)status);
        return false;
    }
    if (r.at_end()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not determine selection");
        return false;
    }
    // Folding the case here lets callers compare with capitals alone. ESC lies outside the range
    // of letters and passes through unchanged.
    unsigned char c = r.p[r.pos];
    *key = c >= 'a' && c <= 'z' ? (unsigned char)(c - 'a' + 'A') : c;
    return true;
}

void unsupported(JD_dev_t *dev, unsigned char key) {
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)", (unsigned)key);
}

void canceled(JD_dev_t *dev) {
    JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
}

// --- "Card class" ----------------------------------------------------------------

// The classes the terminal can offer: debit and EBT need its PIN entry, and
// a terminal with too few buttons (or the iUC285) offers credit alone.
unsigned offered_classes(JD_dev_t *dev, unsigned k) {
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    int buttons = JD_rba_num_buttons(dev);
    // This step can empty the set: debit alone on a terminal without PIN entry leaves 0, which the
    // last check turns into credit.
    if (!(JD_rba_caps(dev) & JD_CAPS_PIN))
        k &= ~(unsigned)(JD_CARDCLASS_DEBIT | JD_CARDCLASS_EBTCB | JD_CARDCLASS_EBTFS);
    // A two-button screen carries just the first two buttons, and the EBT buttons are the third
    // and fourth. A set with neither credit nor debit is replaced by credit here.
    if (!(k & (JD_CARDCLASS_CREDIT | JD_CARDCLASS_DEBIT)) && buttons == 2)
        k = JD_CARDCLASS_CREDIT;
    // The result is never 0, which the single-class test in cardclass_send relies on.
    if (buttons <= 1 || (rd && rd->model == JD_RBA_MODEL_IUC285) || k == 0)
        k = JD_CARDCLASS_CREDIT;
    return k;
}

int cardclass_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    unsigned asked = (unsigned)dev->params->get_uint(JD_RBA_KEY_CARD_CLASSES);
    // Checked before the filter, because offered_classes would turn an empty request into credit
    // and hide the caller's mistake.
    if (asked == 0) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No card classes specified");
        return J_SM_ERROR;
    }
    unsigned k = offered_classes(dev, asked);
    // Clearing the lowest set bit leaves 0 when just one class is in the set: 4 & 3 is 0, while 6
    // & 5 is 4. With a single class there is nothing to choose, so it is stored at once and no
    // screen is shown.
    if ((k & (k - 1)) == 0) {
        rba::kvs_set(dev, "cardclass", std::to_string(k).c_str());
        return J_SM_DONE;
    }
    int buttons = JD_rba_num_buttons(dev);
    bool credit = k & JD_CARDCLASS_CREDIT, gift = k & JD_CARDCLASS_GIFT;
    std::string msg = "24.KWCSEL.K3Z" + fs();
    msg += button("Bbtna", k & JD_CARDCLASS_DEBIT, prompt(dev, JD_MSG_DEBIT));
    // The second button has two uses: credit when it is offered, otherwise gift on terminals with
    // up to four buttons. If both are offered there, gift gets no button. With more than four
    // buttons gift has the fifth to itself. cardclass_process must read the key by the same rule.
    msg += fs() + button("Bbtnb", credit || (buttons <= 4 && gift),
                         prompt(dev, credit ? JD_MSG_CREDIT : JD_MSG_GIFT));
    // Buttons that the terminal does not have are left out of the message altogether, whereas an
    // existing button without a class is sent as hidden.
    if (buttons > 2)
        msg += fs() + button("Bbtnc", k & JD_CARDCLASS_EBTCB, prompt(dev, JD_MSG_EBTCB));
    if (buttons > 3)
        msg += fs() + button("Bbtnd", k & JD_CARDCLASS_EBTFS, prompt(dev, JD_MSG_EBTFS));
    if (buttons > 4)
        msg += fs() + button("Bbtne", gift, prompt(dev, JD_MSG_GIFT));
    return rba::send_armed(dev, msg, kCardClassMs);
}

int cardclass_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FORM));
    if (!m)
        return J_SM_WAIT;
    unsigned char key = 0;
    if (!form_key(dev, m.reader(), "Invalid response (%lld)", &key))
        return J_SM_ERROR;
    unsigned asked = (unsigned)dev->params->get_uint(JD_RBA_KEY_CARD_CLASSES);
    unsigned cls;
    switch (key) {
        case 'A':
            cls = JD_CARDCLASS_DEBIT;
            break;
        case 'B':
            // The asked set can stand in for the offered one here: offered_classes either leaves
            // the credit bit as it was or returns credit alone, and in that case no screen was
            // sent. So the label shown and the class stored agree.
            cls = (asked & JD_CARDCLASS_CREDIT) ? JD_CARDCLASS_CREDIT : JD_CARDCLASS_GIFT;
            break;
        case 'C':
            cls = JD_CARDCLASS_EBTCB;
            break;
        case 'D':
            cls = JD_CARDCLASS_EBTFS;
            break;
        case 'E':
            cls = JD_CARDCLASS_GIFT;
            break;
        case kEsc:
            canceled(dev);
            return J_SM_ERROR;
        default:
            unsupported(dev, key);
            return J_SM_ERROR;
    }
    rba::kvs_set(dev, "cardclass", std::to_string(cls).c_str());
    return J_SM_NEXT;
}

// --- "Confirm" ---------------------------------------------------------------------

int confirm_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = dev->params->get_str(JD_RBA_KEY_TEXT);
    // An empty prompt is refused, since the cardholder would be asked to agree to a blank screen.
    if (!text || !*text) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "No confirmation prompt specified");
        return J_SM_ERROR;
    }
    return rba::send_armed(dev, "24.AMTV.K3Z" + fs() + "TPROMPTLINE1," + text, kConfirmMs);
}

int confirm_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FORM));
    if (!m)
        return J_SM_WAIT;
    unsigned char key = 0;
    if (!form_key(dev, m.reader(), "Invalid response (%lld)", &key))
        return J_SM_ERROR;
    // Letters arrive in capitals from form_key, so two comparisons cover both cases.
    if (key == 'Y' || key == 'N') {
        rba::kvs_set(dev, "confirmed", key == 'Y' ? "yes" : "no");
        return J_SM_NEXT;
    }
    if (key == kEsc)
        canceled(dev);
    else
        unsupported(dev, key);
    return J_SM_ERROR;
}

// --- "Input" -----------------------------------------------------------------------

struct InputRow {
    const char *head;  // lengths and prompt number after "21.0"
    const char *mask;
};

// The order is tied to the input type values: input_send takes row type - 1, so type 1 is the
// phone number, 2 the invoice number and 3 the ZIP code. A new row goes at the end, next to a new
// type value.
const InputRow kInputs[] = {
    {"0110202", "%m10%M10%dl%f(%o   %f) %o   %f-%o    "},  // phone number
    {"0120235", "%m1%M20"},                                // invoice number
    {"0509251", "%m5%M9"},                                 // ZIP code
};

int input_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t type = dev->params->get_uint(JD_RBA_KEY_INPUT_TYPE);
    // This must come before the table lookup, which subtracts 1 from the type.
    if (type == JD_INPUTTYPE_NONE) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Missing input type");
        return J_SM_ERROR;
    }
    std::string msg = "21.0";
    if (type <= sizeof kInputs / sizeof kInputs[0])
        msg += std::string(kInputs[type - 1].head) + fs() + kInputs[type - 1].mask;
    // For a ZIP code the request reads "21.00509251", FS, "%m5%M9".
    return rba::send_armed(dev, msg, kEntryMs);
}

int input_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // The reader is passed by address so that it stands on the entered digits afterwards. The
    // helper takes the error text and records the failure itself.
    if (!rba::numeric_entered(dev, &r, "Could not parse response"))
        return J_SM_ERROR;
    // An empty entry is an error here, unlike in state_other_process, where it counts as an amount
    // of 0.
    if (r.at_end()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not determine input");
        return J_SM_ERROR;
    }
    // What was keyed may be personal data, so the copy is held in a wiping string.
    J_secret_string text((const char *)r.p + r.pos, r.left());
    rba::kvs_set(dev, "input", text.c_str());
    return J_SM_NEXT;
}

// --- "Select amount" ------------------------------------------------------------------

bool is_tip(JD_dev_t *dev) {
    // Any select type other than the tip is handled as cashback. The answer decides the labels,
    // the entry mask, the result key and whether the amount is multiplied by 100.
    return dev->params->get_uint(JD_RBA_KEY_SELECT_TYPE) == JD_SELECT_AMOUNT_TIP;
}

bool other_allowed(JD_dev_t *dev) {
    return dev->params->get_bool(JD_RBA_KEY_OTHER_AMOUNT);
}

// The position in this list is the button: the first three entries belong to keys A, B and C, and
// later entries are not offered.
std::vector<uint64_t> amounts(JD_dev_t *dev) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < dev->params->count(JD_RBA_KEY_AMOUNTS); i++)
        out.push_back(dev->params->get(JD_RBA_KEY_AMOUNTS, i)->u);
    return out;
}

// "0" under percent (a tip) or amount (cashback): nothing was chosen.
int store_none(JD_dev_t *dev) {
    rba::kvs_set(dev, is_tip(dev) ? "percent" : "amount", "0");
    return J_SM_DONE;
}

int state_caps(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // A terminal that cannot ask for amounts ends the flow here with "0", before the pole display
    // is touched.
    if (!(JD_rba_caps(dev) & JD_CAPS_AMOUNTPROMPT))
        return store_none(dev);
    return J_SM_NEXT;
}

// Decides at run time whether the pole line is wanted, passing on the caller's setting for a zero
// amount.
bool select_pole_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return rba::pole_line_wanted(dev, dev->params->get_bool(JD_RBA_KEY_AMOUNT_ZERO));
}

int state_determine(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> list = amounts(dev);
    const char *failure = nullptr;
    if (list.empty()) {
        failure = "No amounts specified";
    } else {
        bool all_zero = true;
        // Only the first three entries count, because the screen has three amount buttons. A list
        // of 0, 0, 0, 20 is therefore refused as all zero, while 0, 15, 20 goes on to the button
        // screen.
        for (size_t i = 0; i < list.size() && i < 3; i++) all_zero = all_zero && list[i] == 0;
        if (!all_zero)
            return J_SM_NEXT;
        failure = "All amounts cannot be 0";
    }
    // Without usable amounts the keyed entry can still serve, so the failure text is used only
    // when the caller does not allow another amount.
    if (other_allowed(dev)) {
        return go(next, SelectAmount::Other);
    }
    JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "%s", failure);
    return J_SM_ERROR;
}

// The label of an amount button: "15%" for a tip, "$20" for cashback.
std::string amount_label(JD_dev_t *dev, uint64_t amount) {
    char label[32];
    // The doubled percent sign prints one: 15 becomes "15%" for a tip and 20 becomes "$20" for
    // cashback. An amount of 1500 is shown as 999.
    snprintf(label, sizeof label, is_tip(dev) ? "%llu%%" : "$%llu",
             (unsigned long long)std::min(amount, kMaxButtonAmount));
    return std::string(label).substr(0, kLabelMax);
}

int state_percent(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Without amount buttons the flow falls back to the keyed entry if the caller allows it, and
    // otherwise reports that nothing was chosen.
    if (!(JD_rba_caps(dev) & JD_CAPS_AMOUNTSELECT)) {
        if (!other_allowed(dev))
            return store_none(dev);
        return go(next, SelectAmount::Other);
    }
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    std::string msg = "24.KWASEL.K3Z" + fs();
    // These two models get the type and amount as an additional text line above the question. rd
    // can be null, so it is tested before the model is read.
    if (rd && (rd->model == JD_RBA_MODEL_IPP320 || rd->model == JD_RBA_MODEL_ICM122)) {
        std::string line;
        JD_rba_gen_type_amount_message(dev, &line);
        msg += "TPROMPTLINE0," + line + fs();
    }
    msg += "TPROMPTLINE1," + prompt(dev, is_tip(dev) ? JD_MSG_ADD_A_TIP : JD_MSG_CASHBACK_AMOUNT) +
           "?" + fs();
    // The "no" button needs a fifth button. On smaller terminals the cardholder declines with the
    // cancel key, which state_percent_process treats in the same way.
    if (JD_rba_num_buttons(dev) > 4)
        msg += button("Bbtnn", true, prompt(dev, JD_MSG_NO)) + fs();
    msg += button("Bbtno", other_allowed(dev), prompt(dev, JD_MSG_OTHER)) + fs();
    std::vector<uint64_t> list = amounts(dev);
    const char *names[] = {"Bbtna", "Bbtnb", "Bbtnc"};
    for (size_t i = 0; i < 3; i++) {
        // All three buttons are always sent. For a tip list of 15 and 20 the labels are "15%" and
        // "20%", and the third button is hidden with an empty label.
        bool has = i < list.size();
        msg += button(names[i], has, has ? amount_label(dev, list[i]) : "") + fs();
    }
    return rba::send_armed(dev, msg, kEntryMs);
}

int state_percent_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FORM));
    if (!m)
        return J_SM_WAIT;
    unsigned char key = 0;
    if (!form_key(dev, m.reader(), "Invalid resposne (%lld)", &key))
        return J_SM_ERROR;
    // Declining is reported as a cancel and not as a chosen amount of 0, so neither "percent" nor
    // "amount" is stored.
    if (key == kEsc || key == 'N') {
        canceled(dev);
        return J_SM_ERROR;
    }
    if (key == 'O') {
        return go(next, SelectAmount::Other);
    }
    std::vector<uint64_t> list = amounts(dev);
    // Keys outside A to C get the largest index, so the one range check below rejects them
    // together with letters that have no amount. With a single amount in the list, B gives index 1
    // and is refused.
    size_t index = key >= 'A' && key <= 'C' ? (size_t)(key - 'A') : SIZE_MAX;
    // A key whose button had no amount was hidden: the terminal should not
    // send it, and there is nothing to take for it.
    if (index >= list.size()) {
        unsupported(dev, key);
        return J_SM_ERROR;
    }
    // The same cap as on the label, so a listed 1500 is shown and taken as 999. It also keeps the
    // multiplication by 100 below far from overflow.
    uint64_t chosen = std::min(list[index], kMaxButtonAmount);
    if (is_tip(dev))
        rba::kvs_set(dev, "percent", std::to_string(chosen).c_str());
    else
        rba::kvs_set(dev, "amount", std::to_string(chosen * 100).c_str());
    return J_SM_DONE;
}

int state_other_amount(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The "0" goes under "amount" for a tip as well, because a tip keyed on this path would also
    // be returned there and not under "percent".
    if (!(JD_rba_caps(dev) & JD_CAPS_AMOUNTENTRY)) {
        rba::kvs_set(dev, "amount", "0");
        return J_SM_DONE;
    }
    // The two entries differ in prompt number and mask: the tip's allows five digits and shows two
    // decimal places, the cashback's allows three digits and shows none.
    std::string msg = is_tip(dev) ? "21.0012019" + fs() + "%m0%M5%o %h,%o  %s$%o0%f.%o00"
                                  : "21.0012016" + fs() + "%m0%M3%o %h,%o  %s$%o0%f";
    return rba::send_armed(dev, msg, kEntryMs);
}

// A tip is keyed with its cents, cashback in whole currency units.
int state_other_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    if (!rba::numeric_entered(dev, &r, "Could not parse response"))
        return J_SM_ERROR;
    uint64_t amount = 0;
    // An empty entry skips the checks and stays 0. Otherwise the number must reach the end of the
    // message, so trailing characters are refused, and a cashback amount is checked before the
    // multiplication below could wrap around.
    if (!r.at_end() &&
        (!r.number(&amount) || !r.at_end() || (!is_tip(dev) && amount > UINT64_MAX / 100))) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not determine amount");
        return J_SM_ERROR;
    }
    // A tip keyed as 250 stays 250, while a cashback of 20 becomes 2000, so both end up in
    // hundredths of the currency unit.
    if (!is_tip(dev))
        amount *= 100;
    rba::kvs_set(dev, "amount", std::to_string(amount).c_str());
    return J_SM_DONE;
}

// --- "Display string" --------------------------------------------------------------------

int display_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = dev->params->get_str(JD_RBA_KEY_TEXT);
    std::string msg = "24.MSG.K3Z" + rba::fs() + "TPROMPTLINE1," + (text ? text : "");
    // The text pointer belongs to the parameter, so the key may be removed only after the text has
    // been copied into the message.
    dev->params->remove(JD_RBA_KEY_TEXT);
    return rba::send_armed(dev, msg, kResponseMs);
}

// --- pole display ------------------------------------------------------------------------

int pole_line_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t var = dev->params->get_uint(JD_RBA_KEY_POLE_VARIABLE);
    const char *text = dev->params->get_str(JD_RBA_KEY_TEXT);
    // With no pole display, no variable or no text there is nothing to set. That counts as
    // success, so a flow that runs this as a step carries on, and no acknowledgement is awaited.
    if (!JD_rba_can_pole(dev) || var == 0 || !text || !*text)
        return J_SM_DONE;
    return rba::send_armed(dev, "28.90" + rba::var6(var) + text, kResponseMs);
}

int pole_clear_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Ending done here skips the wait for an acknowledgement that would not come, as nothing was
    // sent.
    if (!JD_rba_can_pole(dev))
        return J_SM_DONE;
    return rba::send_armed(dev, "15.8", kResponseMs);
}

}  // namespace
