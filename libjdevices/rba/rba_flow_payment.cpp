// RBA payment operations up to the card request and the card read outside
// the chip: the composite "Starting payment" machine (transaction type,
// contactless configuration, amount, pole line, card request, language)
// and its setting steps, "Begin payment" and the quick-remove path of a
// zero amount, the EMV cancel, keyed card entry, and the card's removal.
//
// Keyed entry: the keyed-entry screen configured for the checks the caller
// asked for, a reset so the terminal takes the setting, the account through
// the card request in keyed mode ("H"), then the CVV and ZIP through the
// numeric entry where the account screen did not ask them itself. The
// keyed account comes back in the layout of the terminal's encryption
// type; the decoders below (clear, Drovelle, TransArmor, IngenicoDUKPT;
// On-Guard is the card data parser's) read it through bounds-checked
// cursors and keep every piece in wiping storage.
//
// Card removal: "Remove card" asks the terminal whether a card sits in the
// reader and, when one does, resets the terminal and waits for the card to
// be taken out; "Remove card wait" only waits, asking again after every
// answer that still reports a card, under one 150 s limit (the device's
// removal_ms), after which the operation ends with TIMEOUT. The payment
// status callback tells the caller while the terminal waits (2) and when
// that ends (0).
#include <string_view>

#include "jdevices/jd_device.h"
#include "jstdlib/wipe.h"
#include "rba/rba_flows.h"

namespace {

using namespace rba;
using jd::id;

// clang-format off
// --- payment start -----------------------------------------------------------------------

enum class PaymentStart : uint64_t {
    Trantype = 1,
    ClessConfig = 2,
    Amount = 3,
    PoleLine = 4,
    Card = 5,
    Language = 6,
};

bool set_trantype_pre(void *data, int *, uint64_t *);
bool set_amount_pre(void *data, int *, uint64_t *);
bool set_pole_pre(void *data, int *, uint64_t *);
// The terminal gets the type, the contactless configuration and the amount before the card is
// requested. Language stands last because a card's own language choice can only be known after the
// card request; update_lang_pre decides whether the step runs.
const J_state_row kPaymentStart[] = {
    {.id = id(PaymentStart::Trantype), .descr = "Setting transaction type",
     .sub = JD_rba_flow_set_trantype, .pre = set_trantype_pre},
    {.id = id(PaymentStart::ClessConfig), .descr = "Setting contactless configuration",
     .sub = JD_rba_flow_set_emv_cless_config},
    {.id = id(PaymentStart::Amount), .descr = "Setting amount", .sub = JD_rba_flow_set_amount,
     .pre = set_amount_pre},
    {.id = id(PaymentStart::PoleLine), .descr = "Setting pole display message",
     .sub = JD_rba_flow_set_pole_line, .pre = set_pole_pre},
    {.id = id(PaymentStart::Card), .descr = "Requesting card", .sub = JD_rba_flow_emv_start},
    {.id = id(PaymentStart::Language), .descr = "Setting language", .sub = JD_rba_flow_set_lang,
     .pre = update_lang_pre},
};

enum class PaymentBegin : uint64_t { Start = 1, Continue = 2 };

bool continue_pre(void *data, int *, uint64_t *);
// The second row runs only if the start left needcontinue set; otherwise the payment begins and
// ends with the first.
const J_state_row kPaymentBegin[] = {
    {.id = id(PaymentBegin::Start), .descr = "Starting payment",
     .sub = JD_rba_flow_payment_start},
    {.id = id(PaymentBegin::Continue), .descr = "Continuing payment",
     .sub = JD_rba_flow_payment_continue, .pre = continue_pre},
};

enum class QuickRemove : uint64_t { Continue = 1, Complete = 2 };

bool complete_pre(void *data, int *, uint64_t *);
// Unlike "Begin payment", the continue step has no condition here and does not look at
// needcontinue.
const J_state_row kQuickRemove[] = {
    {.id = id(QuickRemove::Continue), .descr = "Continuing payment",
     .sub = JD_rba_flow_payment_continue},
    {.id = id(QuickRemove::Complete), .descr = "Completing payment",
     .sub = JD_rba_flow_payment_complete, .pre = complete_pre},
};

enum class SetTrantype : uint64_t { Send = 1, Answer = 2 };

int trantype_send(void *data, uint64_t *);
int ack_keep_rest(void *data, uint64_t *);
const J_state_row kSetTrantype[] = {
    {.id = id(SetTrantype::Send), .descr = "Sending request", .fn = trantype_send},
    {.id = id(SetTrantype::Answer), .descr = "Processing response", .fn = ack_keep_rest},
};

enum class SetClessConfig : uint64_t { Send = 1, Answer = 2 };

int cless_send(void *data, uint64_t *);
// This request is answered by an EMV message, so the Answer row uses wait_emv_message, where the
// type and amount machines wait for a bare ACK.
const J_state_row kSetClessConfig[] = {
    {.id = id(SetClessConfig::Send), .descr = "Sending request", .fn = cless_send},
    {.id = id(SetClessConfig::Answer), .descr = "Processing response", .fn = wait_emv_message},
};

enum class SetAmount : uint64_t { Send = 1, Answer = 2 };

int amount_send(void *data, uint64_t *);
const J_state_row kSetAmount[] = {
    {.id = id(SetAmount::Send), .descr = "Sending request", .fn = amount_send},
    {.id = id(SetAmount::Answer), .descr = "Processing response", .fn = ack_keep_rest},
};

enum class EmvStartCancel : uint64_t { Cancel = 1, Answer = 2 };

int cancel_send(void *data, uint64_t *);
int cancel_wait(void *data, uint64_t *);
// The cleanup hangs on the first row, and the factory sets J_SM_FLAG_CLEANUP_ON_DONE, so the EMV
// state is cleaned up after a successful cancel as well.
const J_state_row kEmvStartCancel[] = {
    {.id = id(EmvStartCancel::Cancel), .descr = "Canceling EMV", .fn = cancel_send,
     .cleanup = JD_rba_cleanup_emv_state},
    {.id = id(EmvStartCancel::Answer), .descr = "Waiting response", .fn = cancel_wait},
};

// --- keyed entry -------------------------------------------------------------------------

enum class PaymentKeyed : uint64_t {
    Config = 2,
    ConfigAnswer = 3,
    Reset = 4,
    PoleLine = 5,
    Account = 6,
    Cvv = 7,
    Zip = 8,
};

bool cvv_pre(void *data, int *, uint64_t *);
bool zip_pre(void *data, int *, uint64_t *);
int config_send(void *data, uint64_t *);
int config_process(void *data, uint64_t *);
// PoleLine stands first in the table although its id is 5. Reset must stay between ConfigAnswer
// and Account, or the account would be asked with the screen as it was before. Cvv and Zip come
// after the account and are skipped unless their conditions hold.
const J_state_row kPaymentKeyed[] = {
    {.id = id(PaymentKeyed::PoleLine), .descr = "Setting pole display message",
     .sub = JD_rba_flow_set_pole_line, .pre = set_pole_pre},
    {.id = id(PaymentKeyed::Config), .descr = "Configuring prompt", .fn = config_send},
    {.id = id(PaymentKeyed::ConfigAnswer), .descr = "Processing response", .fn = config_process},
    {.id = id(PaymentKeyed::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset},
    {.id = id(PaymentKeyed::Account), .descr = "Requesting account",
     .sub = JD_rba_flow_keyed_account},
    {.id = id(PaymentKeyed::Cvv), .descr = "Requesting CVV", .sub = JD_rba_flow_keyed_cvv,
     .pre = cvv_pre},
    {.id = id(PaymentKeyed::Zip), .descr = "Requesting ZIP", .sub = JD_rba_flow_keyed_zip,
     .pre = zip_pre},
};

enum class KeyedAccount : uint64_t { Send = 1, Answer = 2 };

int state_account(void *data, uint64_t *);
int state_process(void *data, uint64_t *);
const J_state_row kKeyedAccount[] = {
    {.id = id(KeyedAccount::Send), .descr = "Sending request", .fn = state_account},
    {.id = id(KeyedAccount::Answer), .descr = "Processing response", .fn = state_process},
};

enum class KeyedCvv : uint64_t { Send = 1, Answer = 2 };

int cvv_send(void *data, uint64_t *);
int cvv_process(void *data, uint64_t *);
const J_state_row kKeyedCvv[] = {
    {.id = id(KeyedCvv::Send), .descr = "Sending request", .fn = cvv_send},
    {.id = id(KeyedCvv::Answer), .descr = "Processing response", .fn = cvv_process},
};

enum class KeyedZip : uint64_t { Send = 1, Answer = 2 };

int zip_send(void *data, uint64_t *);
int zip_process(void *data, uint64_t *);
const J_state_row kKeyedZip[] = {
    {.id = id(KeyedZip::Send), .descr = "Sending request", .fn = zip_send},
    {.id = id(KeyedZip::Answer), .descr = "Processing response", .fn = zip_process},
};

// --- card removal ------------------------------------------------------------------------

enum class RemoveCard : uint64_t { Start = 1, Ask = 2, Answer = 3, Reset = 4, Wait = 5 };

int remove_start(void *data, uint64_t *);
int ask(void *data, uint64_t *);
int remove_answer(void *data, uint64_t *);
// The first three rows are a quick look under the normal response limit, and without a card the
// machine ends at Answer. Only when a card is in the reader do the reset and the long wait follow.
const J_state_row kRemoveCard[] = {
    {.id = id(RemoveCard::Start), .descr = "Checking if card is inserted", .fn = remove_start},
    {.id = id(RemoveCard::Ask), .descr = "Checking if card is inserted", .fn = ask},
    {.id = id(RemoveCard::Answer), .descr = "Checking if card is inserted", .fn = remove_answer},
    {.id = id(RemoveCard::Reset), .descr = "Issuing reset", .sub = JD_rba_flow_reset_force},
    {.id = id(RemoveCard::Wait), .descr = "Waiting for card removal",
     .sub = JD_rba_flow_remove_card_check},
};

enum class RemoveCardWait : uint64_t { Start = 1, Ask = 2, Answer = 3, End = 5 };

int wait_start(void *data, uint64_t *);
int wait_answer(void *data, uint64_t *next);
int wait_end(void *data, uint64_t *);
// Ask and Answer form the loop, and Answer jumps to End once no card is reported. Start stays
// outside the loop because it arms the limit: run again for each question, it would renew the
// limit and the wait could go on for ever.
const J_state_row kRemoveCardWait[] = {
    {.id = id(RemoveCardWait::Start), .descr = "Checking if card is inserted", .fn = wait_start},
    {.id = id(RemoveCardWait::Ask), .descr = "Checking if card is inserted", .fn = ask},
    {.id = id(RemoveCardWait::Answer), .descr = "Checking if card is inserted", .fn = wait_answer},
    {.id = id(RemoveCardWait::End), .descr = "Checking if card is inserted", .fn = wait_end},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_rba_flow_payment_start(void) {
    return J_state_machine_from_table(0, "Starting payment", J_SM_FLAG_DEFAULT, kPaymentStart);
}

J_state_machine_t *JD_rba_flow_payment_begin(void) {
    return J_state_machine_from_table(0, "Begin payment", J_SM_FLAG_DEFAULT, kPaymentBegin);
}

J_state_machine_t *JD_rba_flow_payment_quickremove(void) {
    return J_state_machine_from_table(0, "Continuing payment - quick remove", J_SM_FLAG_DEFAULT,
                                      kQuickRemove);
}

J_state_machine_t *JD_rba_flow_set_trantype(void) {
    return J_state_machine_from_table(0, "Set transaction type", J_SM_FLAG_DEFAULT, kSetTrantype);
}

J_state_machine_t *JD_rba_flow_set_emv_cless_config(void) {
    return J_state_machine_from_table(0, "Set EMV contactless configuration", J_SM_FLAG_DEFAULT,
                                      kSetClessConfig);
}

J_state_machine_t *JD_rba_flow_set_amount(void) {
    return J_state_machine_from_table(0, "Set amount", J_SM_FLAG_DEFAULT, kSetAmount);
}

J_state_machine_t *JD_rba_flow_emv_start_cancel(void) {
    return J_state_machine_from_table(
        0, "EMV start cancel", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kEmvStartCancel);
}

J_state_machine_t *JD_rba_flow_payment_keyed(void) {
    return J_state_machine_from_table(0, "Keyed Payment", J_SM_FLAG_DEFAULT, kPaymentKeyed);
}

J_state_machine_t *JD_rba_flow_keyed_account(void) {
    return J_state_machine_from_table(0, "Keyed account", J_SM_FLAG_DEFAULT, kKeyedAccount);
}

J_state_machine_t *JD_rba_flow_keyed_cvv(void) {
    return J_state_machine_from_table(0, "Keyed CVV", J_SM_FLAG_DEFAULT, kKeyedCvv);
}

J_state_machine_t *JD_rba_flow_keyed_zip(void) {
    return J_state_machine_from_table(0, "Keyed ZIP", J_SM_FLAG_DEFAULT, kKeyedZip);
}

J_state_machine_t *JD_rba_flow_remove_card(void) {
    return J_state_machine_from_table(0, "Remove card", J_SM_FLAG_DEFAULT, kRemoveCard);
}

J_state_machine_t *JD_rba_flow_remove_card_check(void) {
    return J_state_machine_from_table(0, "Remove card wait", J_SM_FLAG_DEFAULT, kRemoveCardWait);
}

namespace {

using jd::go;
using Text = J_secret_string;

constexpr int64_t kCancelWaitMs = 90000;
const char kClessFile[] = "EMVCLESS.XML";
const char kClessFilePanRetrieval[] = "EMVCLPR.XML";
// Characters of the "33.01" answer before the card-inserted letter.
constexpr size_t kCardLetterAt = 10;
const char kAskCard[] = "33.01.0000\x1C\x1C\x1C\x1C";

// Used for both the 03 of the transaction type message and the choice of the contactless file. A
// type added here changes both, which keeps the two requests in agreement.
bool pan_retrieval_type(uint64_t t) {
    return t == JD_TRANTYPE_REFUND || t == JD_TRANTYPE_RELOAD || t == JD_TRANTYPE_CASHOUT ||
           t == JD_TRANTYPE_ADMIN || t == JD_TRANTYPE_NONFINANCIAL;
}

// A mask of JD_KEYEDVERIFY_ bits. prompt_value reads it for the screen, cvv_pre and zip_pre for
// the separate prompts, and decode_drovelle for the field list, so it must not change while a
// keyed entry runs.
uint64_t verify(JD_dev_t *dev) {
    return dev->params->get_uint(JD_RBA_KEY_KEYED_VERIFY);
}

// --- "Starting payment" -----------------------------------------------------------

bool set_trantype_pre(void *data, int *, uint64_t *) {
    uint32_t v = version(dev_of(data));
    uint64_t t = trantype(dev_of(data));
    if (v < 160000)
        return false;
    if (v < 190000)
        return true;
    return t != JD_TRANTYPE_PURCHASE && t != JD_TRANTYPE_ACTIVATION;
}

// The amount step starts at version 160000, the same version as the transaction type step.
bool set_amount_pre(void *data, int *, uint64_t *) {
    return version(dev_of(data)) > 159999;
}

// Also the keyed entry's.
bool set_pole_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The second argument is true for a zero amount, so pole_line_wanted can judge such a payment
    // differently.
    return pole_line_wanted(dev, dev->params->get_uint(JD_RBA_KEY_AMOUNT) == 0);
}

// --- "Begin payment" and "quick remove" ------------------------------------------------

bool continue_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Read first and removed after, so the request to continue is used up once: a second payment
    // on the same device does not continue because of an old flag.
    bool run = kvs_yes(dev, "needcontinue");
    kvs_remove(dev, "needcontinue");
    return run;
}

bool complete_pre(void *data, int *, uint64_t *) {
    // The step runs in every case; the flag is removed because the completion it asks for is about
    // to be done here.
    kvs_remove(dev_of(data), "needcomplete");
    return true;
}

// --- "Set transaction type", contactless configuration, amount ----------------------------

int trantype_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t t = trantype(dev);
    // Refused before anything is built or sent, so the terminal is not left with a request that
    // names no type.
    if (t == JD_TRANTYPE_NONE) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return J_SM_ERROR;
    }
    std::string msg = "14.";
    // A purchase sends 14.01 and a refund 14.03. A balance inquiry sends 14.05 from version 170000
    // on and 14.01 on 169999 and below.
    if (t == JD_TRANTYPE_PURCHASE || t == JD_TRANTYPE_ACTIVATION)
        msg += "01";
    else if (pan_retrieval_type(t))
        msg += "03";
    else if (t == JD_TRANTYPE_VERIFICATION || t == JD_TRANTYPE_BALANCE)
        msg += version(dev) > 169999 ? "05" : "01";
    JD_rba_send(dev, msg);
    JD_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

// Waits for the frame's acknowledgement. Messages that came before it are
// dropped as unexpected; what came after it stays for the state that
// follows: a terminal sends its next EMV message (the 33.03 after the
// amount) right behind the ACK, often in the same read, and dropping it
// would leave the transaction waiting for a message that already came.
int ack_keep_rest(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Without a fan there is no queue: the loop is skipped and the state goes on waiting.
    std::deque<JD_fan_entry> *q = dev->fan ? &dev->fan->recv_queue : nullptr;
    while (q && !q->empty()) {
        // The front entry is looked at before it is taken. With a stray message, the ACK and a
        // 33.03 queued, the stray one is logged, the ACK is removed, and the 33.03 stays at the
        // front for the next state.
        if (q->front().ack) {
            q->pop_front();
            JD_rba_stop_timer(dev);
            return J_SM_NEXT;
        }
        int64_t id = -1;
        if (J_parser_t *m = JD_rba_get_message(dev, &id, nullptr)) {
            JD_rba_log_unexpected_response(dev, id, J_parser_len(m), J_parser_data(m), 0);
            // The parser is held as a plain pointer here, not in an rba::Message, so it has to be
            // destroyed by hand.
            J_parser_destroy(m);
        }
    }
    // The queue is used up without an ACK. The timer armed by the send keeps running and limits
    // the wait.
    return J_SM_WAIT;
}

int cless_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // J_SM_DONE ends the small machine at once, because nothing was sent and the Answer row would
    // wait for a message that does not come. The step therefore costs nothing below version 210000
    // or without contactless support.
    if (version(dev) <= 209999 || !JD_rba_can_emv_cless(dev))
        return J_SM_DONE;
    uint64_t t = trantype(dev);
    if (t == JD_TRANTYPE_NONE) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return J_SM_ERROR;
    }
    // The file name follows the transaction type: refund, reload, cash-out, admin and
    // non-financial types name EMVCLPR.XML, the others EMVCLESS.XML.
    std::string msg = "33.08.0000" + fs() + "C" + fs() +
                      "H:" + (pan_retrieval_type(t) ? kClessFilePanRetrieval : kClessFile);
    // The cut at 255 is an upper bound for the message. With the longer name it has 27 characters
    // (10, two separators, C, H:, 12), so nothing is lost now; a much longer name would be cut
    // off.
    JD_rba_send(dev, msg.substr(0, 255));
    JD_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

int amount_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg;
    // The message is formatted before anything is sent, so a failure leaves no request under way
    // and no timer armed.
    if (!JD_rba_format_amount_message(dev, &msg))
        return J_SM_ERROR;
    JD_rba_send(dev, msg);
    JD_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

// --- "EMV start cancel" ------------------------------------------------------------------

int cancel_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Outside an EMV transaction there is nothing to cancel, and waiting for an answer would only
    // run into the limit.
    if (!JD_rba_in_emv(dev))
        return J_SM_DONE;
    // Up to version 209999 the cancel is 00.00; from 210000 on it is 15.6.
    JD_rba_send(dev, version(dev) <= 209999 ? "00.00" : "15.6");
    JD_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

// The cardholder may take long to pull the card after the cancel, so each
// wait for the terminal's answer allows 90 s, over the 5 s of the send.
int cancel_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The handler returns J_SM_DONE for the message that ends the cancel and J_SM_WAIT for one
    // that does not. It stops the timer for each message, and the timer is armed again after the
    // loop if the wait goes on.
    int rc = each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_rba_stop_timer(dev);
        if (id == JD_RBA_MSG_CARD_STATUS)
            return (int)J_SM_DONE;
        // A reset answer ends the cancel of a contactless transaction only. In a contact one it is
        // passed over without a log entry, and the card status is still awaited.
        if (id == JD_RBA_MSG_RESET && dev->params->get_bool(JD_RBA_KEY_EMV_CLESS))
            return (int)J_SM_DONE;
        // Reset, pole and EMV messages are normal while a transaction winds down, and so are empty
        // ones; the rest is logged.
        if (id != JD_RBA_MSG_RESET && id != JD_RBA_MSG_POLE_CLEAR && id != JD_RBA_MSG_EMV &&
            r.left() > 0)
            JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
        return (int)J_SM_WAIT;
    });
    // Armed on each pass that ends waiting, so the 90 s count from the last time this state ran
    // and not from the cancel.
    if (rc == J_SM_WAIT)
        JD_rba_arm_timer(dev, kCancelWaitMs);
    return rc;
}

// --- "Keyed Payment" ------------------------------------------------------------

bool cvv_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int32_t enc = encryption(dev);
    return (enc == JD_RBA_ENC_NONE || enc == JD_RBA_ENC_TRANSARMOR) &&
           (verify(dev) & JD_KEYEDVERIFY_CVV);
}

// There is no test of the encryption type, because prompt_value takes no account of the ZIP: when
// it is wanted, it is asked here.
bool zip_pre(void *data, int *, uint64_t *) {
    return (verify(dev_of(data)) & JD_KEYEDVERIFY_ZIP) != 0;
}

// What the keyed-entry screen asks besides the account: the terminal's
// values for the encryption type and the EXP and CVV checks. Where the
// driver asks the CVV itself (types 1 and 3) the screen never does.
int prompt_value(int32_t enc, uint64_t checks) {
    bool exp = checks & JD_KEYEDVERIFY_EXPIRY, cvv = checks & JD_KEYEDVERIFY_CVV;
    // The expiry bit makes no difference for this type: the value is 1 with the CVV and 2 without
    // it.
    if (enc == JD_RBA_ENC_ONGUARD)
        return cvv ? 1 : 2;
    // cvv is ignored here, since cvv_pre lets the separate prompt ask for it. Expiry and CVV
    // together give 2, CVV alone gives 4.
    if (enc == JD_RBA_ENC_NONE || enc == JD_RBA_ENC_TRANSARMOR)
        return exp ? 2 : 4;
    // For the remaining types both checks count: expiry and CVV give 1, expiry alone 2, CVV alone
    // 3, neither 4.
    return exp ? (cvv ? 1 : 2) : (cvv ? 3 : 4);
}

int config_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // For a terminal without encryption and the expiry wanted this is 60.0007, GS, 0029, GS, 2.
    std::string msg = "60.0007" + rba::gs() + "0029" + rba::gs() +
                      std::to_string(prompt_value(encryption(dev), verify(dev)));
    return rba::send_armed(dev, msg, kResponseMs);
}

int config_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_WRITE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    // The answer must be exactly one 2. Another digit, or text behind it, ends the keyed entry
    // before the reset and the account request, since the screen would not ask what the caller
    // wants.
    if (r.match("2", 1) && r.at_end())
        return J_SM_NEXT;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not configure device for keyed entry");
    return J_SM_ERROR;
}

// --- keyed data by encryption type --------------------------------------------------

// A cursor over the keyed data; every step checks what is left.
struct Cursor {
    // A view, not a copy: the message it points into must live as long as the cursor. Passing a
    // Cursor by value copies just the view and the position, so a decoder's moves do not show in
    // its caller.
    std::string_view s;
    // Never past s.size(): each step moves it only after a check or a find. The subtractions
    // s.size() - pos rely on this, as an unsigned difference would otherwise wrap to a huge
    // number.
    size_t pos = 0;
    bool skip(size_t n) {
        if (s.size() - pos < n)
            return false;
        pos += n;
        return true;
    }
    // Text up to stop (not taken); false when stop does not come.
    bool until(char stop, std::string_view *out) {
        size_t at = s.find(stop, pos);
        if (at == std::string_view::npos)
            return false;
        *out = s.substr(pos, at - pos);
        // The stop itself stays in front of the cursor, so a caller has to step over it, or count
        // it as the first one in through.
        pos = at;
        return true;
    }
    // Past the next n stops.
    bool through(char stop, int n = 1) {
        for (int i = 0; i < n; i++) {
            size_t at = s.find(stop, pos);
            if (at == std::string_view::npos)
                return false;
            // On failure the cursor stays behind the stops already found, so a false answer must
            // end the parse; the decoders return at once.
            pos = at + 1;
        }
        return true;
    }
    // Four digits YYMM.
    bool yymm(std::string_view *out) {
        if (s.size() - pos < 4)
            return false;
        std::string_view d = s.substr(pos, 4);
        for (char c : d)
            if (c < '0' || c > '9')
                return false;
        *out = d;
        // Reached only with four digits, so a failed call leaves the cursor where it was.
        pos += 4;
        return true;
    }
    // May be empty, which is not reported; the decoders test the result where empty data is an
    // error.
    std::string_view rest() {
        std::string_view r = s.substr(pos);
        pos = s.size();
        return r;
    }
};

// The expiry as MMYY; "0000" means none was keyed.
void put_expdate(JD_dev_t *dev, std::string_view yymm) {
    if (yymm == "0000")
        return;
    // Expects the four digits that Cursor::yymm delivers: 2512 becomes 1225. The pieces are built
    // in a Text, so the expiry does not pass through an ordinary string.
    Text mmyy(yymm.substr(2, 2).data(), 2);
    mmyy.append(yymm.substr(0, 2).data(), 2);
    kvs_set(dev, "expdate", mmyy.c_str());
}

// Gives the masked account, a bar and the encrypted data as one value. The reader splits at the
// bar, so the order of the two matters.
void put_joined(JD_dev_t *dev, const char *key, std::string_view masked, std::string_view enc) {
    Text v(masked.data(), masked.size());
    v += '|';
    v.append(enc.data(), enc.size());
    kvs_set(dev, key, v.c_str());
}

// The prefix names the encryption scheme and brings its own bar, as in TransArmor| followed by the
// id.
void put_prefixed(JD_dev_t *dev, const char *key, const char *prefix, std::string_view id) {
    Text v = prefix;
    v.append(id.data(), id.size());
    kvs_set(dev, key, v.c_str());
}

// Each decoder answers NULL on success, else the failure text.
const char *decode_clear(JD_dev_t *dev, Cursor c) {
    std::string_view account, yymm;
    if (!c.until('^', &account) || account.empty())
        return "Failed to parse account";
    // through('=') also steps over the ^ that until left in place. With 1234^X=2512 the account is
    // 1234 and yymm 2512, stored as 1225.
    if (!c.through('=') || !c.yymm(&yymm))
        return "Failed to parse expdate";
    // Written after both parts were read, so a failed parse stores neither. The other decoders
    // below keep the same order.
    kvs_set_wiped(dev, "account", account);
    put_expdate(dev, yymm);
    return nullptr;
}

const char *decode_drovelle(JD_dev_t *dev, Cursor c) {
    const char *fail = "Failed to parse encrypted data";
    std::string_view masked, field, id;
    // Two characters are dropped, then comes the masked text up to ^, then whatever lies before
    // the second FS, then the encrypted field up to the colon. The masked text may be empty, the
    // field may not.
    if (!c.skip(2) || !c.until('^', &masked) || !c.through((char)JD_RBA_FS, 2) ||
        !c.until(':', &field) || field.empty())
        return fail;
    // Cannot fail: until has just found the colon here and stopped in front of it.
    c.skip(1);
    id = c.rest();
    if (id.empty())
        return "Failed to parse encrypted data id";
    kvs_set_wiped(dev, "e_datafieldmasked", masked);
    kvs_set_wiped(dev, "e_datafield", field);
    put_prefixed(dev, "e_id", "Drovelle|", id);
    // Lists what was asked for, in order. Expiry and CVV together give account|expdate|cv, CVV
    // alone gives account|cv, neither gives account| with the bar.
    std::string fmt = "account|";
    if (verify(dev) & JD_KEYEDVERIFY_EXPIRY)
        fmt += "expdate|";
    if (verify(dev) & JD_KEYEDVERIFY_CVV)
        fmt += "cv";
    kvs_set(dev, "e_datafieldfmt", fmt.c_str());
    return nullptr;
}

const char *decode_transarmor(JD_dev_t *dev, Cursor c) {
    const char *fail = "Failed to parse encrypted data";
    std::string_view masked, yymm, enc, id;
    if (!c.skip(2) || !c.until('^', &masked) || masked.empty())
        return "Failed to parse masked account";
    if (!c.through('=') || !c.yymm(&yymm))
        return "Failed to parse expdate";
    if (!c.through((char)JD_RBA_FS) || !c.until(':', &enc) || enc.empty())
        return fail;
    // The first of the two colons is the one until stopped at. After FS, ENC:x:ID therefore gives
    // ENC as the data and ID as the id, and x is passed over.
    if (!c.through(':', 2))
        return fail;
    id = c.rest();
    if (id.empty())
        return fail;
    put_expdate(dev, yymm);
    put_joined(dev, "e_account", masked, enc);
    put_prefixed(dev, "e_id", "TransArmor|", id);
    return nullptr;
}

const char *decode_ingenico_dukpt(JD_dev_t *dev, Cursor c) {
    const char *fail = "Failed to parse encrypted data";
    std::string_view first;
    // Without an FS the whole data is taken as the first field. Errors in it are reported first,
    // and the missing separator then fails further down.
    if (!c.until((char)JD_RBA_FS, &first))
        first = c.s.substr(c.pos);
    // A cursor of its own for the first field, so that looking for ^ cannot run on into the key id
    // or the encrypted data.
    Cursor f{first};
    std::string_view masked, yymm, id, enc;
    if (!f.skip(2) || !f.until('^', &masked) || masked.empty())
        return "Masked data missing";
    // skip(1) passes the ^ behind the masked account and through passes the next one. After two
    // dropped characters, 1234^NAME^2512 gives 1234 and 2512.
    if (!f.skip(1) || !f.through('^') || !f.yymm(&yymm))
        return "expdate missing";
    // The second field is skipped; the key id and the data follow it.
    if (!c.through((char)JD_RBA_FS, 2) || !c.until(':', &id) || id.empty() || !c.through(':', 3))
        return fail;
    // Three colons were passed after the id, the first being the one it ended at: ID:a:b:ENC
    // leaves ENC.
    enc = c.rest();
    if (enc.empty())
        return fail;
    put_expdate(dev, yymm);
    put_prefixed(dev, "e_id", "IngenicoDUKPT|", id);
    put_joined(dev, "e_account", masked, enc);
    return nullptr;
}

bool decode_keyed(JD_dev_t *dev, std::string_view data) {
    int32_t enc = encryption(dev);
    Cursor c{data};
    const char *fail = nullptr;
    // Declared out here because fail may point into it and is still read after the switch.
    char err[256] = "";
    // Encrypted data is recognised by a leading %. Data without it, including empty data, is read
    // as clear, where an empty account then gives an error. On-Guard is left out of this test and
    // goes to its parser in every case.
    if (enc != JD_RBA_ENC_NONE && enc != JD_RBA_ENC_ONGUARD && (data.empty() || data[0] != '%')) {
        // Clear data of a terminal that encrypts: one character first.
        c.skip(1);
        fail = decode_clear(dev, c);
    } else {
        switch (enc) {
            case JD_RBA_ENC_NONE:
                fail = decode_clear(dev, c);
                break;
            case JD_RBA_ENC_DROVELLE:
                fail = decode_drovelle(dev, c);
                break;
            case JD_RBA_ENC_TRANSARMOR:
                fail = decode_transarmor(dev, c);
                break;
            case JD_RBA_ENC_ONGUARD:
                if (!JD_rba_parse_enc_onguard(dev, data, false, err, sizeof err))
                    fail = err;
                break;
            case JD_RBA_ENC_INGENICO_DUKPT:
                fail = decode_ingenico_dukpt(dev, c);
                break;
            default:
                // Sets its own result with the type number and returns, so the common code below
                // does not run for it.
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "track encryption failure (%d)",
                                  enc);
                return false;
        }
    }
    // The text is passed as an argument to %s and not as the format, because the On-Guard text in
    // err is not a constant and may contain a percent sign.
    if (fail)
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", fail);
    return fail == nullptr;
}

// --- "Keyed account" -------------------------------------------------------------------

int state_account(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = card_request(dev);
    // The H asks for keyed mode, and state_process insists on the same letter in the answer.
    msg += rba::fs() + kCardForm + rba::fs() + "1" + rba::fs() + "H";
    return rba::send_armed(dev, msg, kEntryMs);
}

int state_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t id = -1;
    rba::Message m(JD_rba_get_message(dev, &id, nullptr));
    if (!m)
        return J_SM_WAIT;
    // Stopped once for all outcomes: from here on each path ends in done or error, so nothing
    // waits on this timer any more.
    JD_rba_stop_timer(dev);
    JD_rba_reader r = m.reader();
    // Both the ordinary and the On-Guard card answer are accepted. Another message ends the entry
    // as declined; it is not skipped as in reset_process.
    if (id != JD_RBA_MSG_CARD_REQUEST && id != JD_RBA_MSG_CARD_REQUEST_ONGUARD) {
        JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
        JD_dev_set_result(dev, JD_RESULT_DECLINE, "Declined");
        return J_SM_ERROR;
    }
    uint64_t status = 0;
    // One digit. Only 0 goes on to the data; the other codes end in error with a result of their
    // own, so the caller can tell a cancel from a bad read.
    if (!r.digits(1, &status)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
        return J_SM_ERROR;
    }
    switch (status) {
        case 0:
            break;
        case 1:
            JD_dev_set_result(dev, JD_RESULT_BADREAD, "Bad read");
            return J_SM_ERROR;
        case 2:
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            return J_SM_ERROR;
        case 7:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Encryption failed");
            return J_SM_ERROR;
        case 9:
            JD_dev_set_result(dev, JD_RESULT_DECLINE, "Declined");
            return J_SM_ERROR;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported response (%lld) returned",
                              (long long)status);
            return J_SM_ERROR;
    }
    // Guards the direct read of r.p below, which does no check itself.
    if (r.at_end()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
        return J_SM_ERROR;
    }
    char mode = (char)r.p[r.pos++];
    if (mode != 'H') {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned",
                          mode);
        return J_SM_ERROR;
    }
    // A view into the message held by m, so it has to be decoded before this function returns.
    std::string_view keyed((const char *)r.p + r.pos, r.left());
    return decode_keyed(dev, keyed) ? J_SM_DONE : J_SM_ERROR;
}

// --- "Keyed CVV", "Keyed ZIP" --------------------------------------------------------------

int cvv_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "21.00304155" + rba::fs() + "%z%m3%M4", kEntryMs);
}

// The digits go under cv, the same name decode_drovelle puts in its field list.
int cvv_process(void *data, uint64_t *) {
    return numeric_code(dev_of(data), "cv", "Could not parse input response",
                        "Could not determine cvv");
}

int zip_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "21.00509249" + rba::fs() + "%z%m5%M9", kEntryMs);
}

int zip_process(void *data, uint64_t *) {
    return numeric_code(dev_of(data), "zip", "Could not parse input response",
                        "Could not determine zip");
}

// --- "Remove card", "Remove card wait" ---------------------------------------------------

int start_with(JD_dev_t *dev, int64_t ms) {
    JD_messaging_clear_pending_messages(dev);
    JD_rba_arm_timer(dev, ms);
    return J_SM_NEXT;
}

int remove_start(void *data, uint64_t *) {
    return start_with(dev_of(data), kResponseMs);
}

int wait_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Armed once for the whole wait; neither ask nor wait_answer touches this timer.
    return start_with(dev, JD_dev_rba_data(dev)->removal_ms);
}

int ask(void *data, uint64_t *) {
    // The size is given without the closing NUL, which would otherwise be sent as part of the
    // message.
    JD_rba_send(dev_of(data), std::string(kAskCard, sizeof kAskCard - 1));
    return J_SM_NEXT;
}

// 1: the answer reports a card ("I"), 0: no card, -1: no answer yet.
int card_inserted(JD_dev_t *dev, bool stop_timer) {
    J_parser_t *p = JD_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
    if (!p)
        return -1;
    rba::Message m(p);
    if (stop_timer)
        JD_rba_stop_timer(dev);
    JD_rba_reader r = m.reader();
    // An answer too short to hold the letter counts as a card here, so "Remove card" resets and
    // waits rather than ending early. wait_answer takes the same short answer the other way.
    if (!r.skip(kCardLetterAt) || r.at_end())
        return 1;
    return r.take('I') ? 1 : 0;
}

int remove_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int in = card_inserted(dev, true);
    if (in < 0)
        return J_SM_WAIT;
    if (in == 0) {
        JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
        // Ends the machine at once: without a card in the reader neither the reset nor the wait is
        // needed.
        return J_SM_DONE;
    }
    // Reported before the reset starts, so the caller can tell the cardholder to take the card out
    // while the terminal is still busy.
    JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
    return J_SM_NEXT;
}

// No answer counts as no card here: only an "I" keeps the wait going.
int wait_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *p = JD_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
    if (!p)
        return J_SM_WAIT;
    rba::Message m(p);
    JD_rba_reader r = m.reader();
    if (r.skip(kCardLetterAt) && r.take('I')) {
        JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
        // Asks again straight after the answer, with no pause in between; the terminal's answering
        // time sets the pace of the loop.
        return go(next, RemoveCardWait::Ask);
    }
    return go(next, RemoveCardWait::End);
}

int wait_end(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Stops the limit from wait_start, which ran through all the questions; left armed, it could
    // fire in the flow that comes next.
    JD_rba_stop_timer(dev);
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    return J_SM_NEXT;
}

}  // namespace
