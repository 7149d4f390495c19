// The payment operations and the card reads they are made of.
//
// Begin is start and, for a chip card, continue in one operation; start
// is a chip card request or a swipe, by interfaces and load data; continue
// and complete run the EMV machines.
//
// Swipe: the magnetic stripe card request ("S20"). Keyed: the cardholder
// keys the card in on the terminal ("S16"); the account, expiry and (when
// asked for) the CVV come back, then the ZIP code when asked for. A
// cancelled or timed-out swipe or entry runs the "Cancel" cleanup, which
// stops the terminal's card request.
//
// A terminal that encrypts card data ("TRA") hands it over encrypted
// ("E06" / "E07"), which replaces the clear account and track data. The
// result then carries the masked part and the encrypted data. The decoded
// payload holds the expiry, security code and cardholder name: only its
// tags and lengths reach the log.
//
// Remove card: ask the cardholder to take the card out and wait until the
// terminal says it is gone.
//
// The cleanup "Cancel", attached to the card request states (keyed entry,
// swipe) and to the prompts that wait for the cardholder (PIN, confirm,
// list, data entry): when the operation is cancelled or times out while the
// terminal waits for the cardholder, tell it to stop, take its answer (so a
// late one cannot pass for the next operation's), and bring the idle screen
// back. It runs when the machine fails too, but then only stops the
// operation timer: a request that fails by itself ends with its own error
// and leaves the terminal idle already, so nothing is sent. It stops the
// terminal once per operation (a keyed entry's ZIP prompt is inside it).
#include <string>

#include "jdevices/jd_load.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Begin : uint64_t { Start = 1, Continue };
bool continue_pre(void *data, int *, uint64_t *);
// clang-format off
const J_state_row kBegin[] = {
    {.id = xpi::id(Begin::Start), .descr = "Starting payment",
     .sub = JD_xpi_flow_payment_start, .post = xpi::pass_on},
    {.id = xpi::id(Begin::Continue), .descr = "Continuing payment",
     .sub = JD_xpi_flow_payment_continue, .pre = continue_pre, .post = xpi::pass_on},
};
// clang-format on

enum class Start : uint64_t { Choose = 1, Reset, Chip, Swipe };
int choose(void *data, uint64_t *next);
int chip_post(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kStart[] = {
    {.id = xpi::id(Start::Choose), .descr = "Starting payment", .fn = choose},
    {.id = xpi::id(Start::Reset), .descr = "Resetting display", .sub = JD_xpi_flow_reset,
     .post = xpi::pass_on},
    {.id = xpi::id(Start::Chip), .descr = "Requesting card", .sub = JD_xpi_flow_emv_start,
     .post = chip_post},
    {.id = xpi::id(Start::Swipe), .descr = "Requesting card", .sub = JD_xpi_flow_swipe,
     .post = xpi::pass_on},
};
// clang-format on

enum class Continue : uint64_t { Update = 1 };
// clang-format off
const J_state_row kContinue[] = {
    {.id = xpi::id(Continue::Update), .descr = "Updating card data",
     .sub = JD_xpi_flow_emv_continue, .post = xpi::pass_on},
};
// clang-format on

enum class Complete : uint64_t { Complete = 1 };
// clang-format off
const J_state_row kComplete[] = {
    {.id = xpi::id(Complete::Complete), .descr = "Completing payment",
     .sub = JD_xpi_flow_emv_complete, .post = xpi::pass_on},
};
// clang-format on

enum class Swipe : uint64_t { Request = 1, Answer, Encrypted };
int swipe_send(void *data, uint64_t *);
int swipe_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kSwipe[] = {
    {.id = xpi::id(Swipe::Request), .descr = "Requesting swipe", .fn = swipe_send,
     .cleanup = JD_xpi_cleanup_cancel},
    {.id = xpi::id(Swipe::Answer), .descr = "Processing swipe response", .fn = swipe_answer},
    {.id = xpi::id(Swipe::Encrypted), .descr = "Requesting encrypted card data",
     .sub = JD_xpi_flow_enc_card_data, .pre = xpi::tra_only, .post = xpi::pass_on},
};
// clang-format on

enum class Keyed : uint64_t { Request = 1, Answer, Encrypted, Zip };
int keyed_send(void *data, uint64_t *);
int keyed_answer(void *data, uint64_t *);
bool zip_pre(void *data, int *status, uint64_t *);
// clang-format off
const J_state_row kKeyed[] = {
    {.id = xpi::id(Keyed::Request), .descr = "Requesting keyed entry", .fn = keyed_send,
     .cleanup = JD_xpi_cleanup_cancel},
    {.id = xpi::id(Keyed::Answer), .descr = "Processing keyed response", .fn = keyed_answer},
    {.id = xpi::id(Keyed::Encrypted), .descr = "Requesting encrypted card data",
     .sub = JD_xpi_flow_enc_card_data, .pre = xpi::tra_only, .post = xpi::pass_on},
    {.id = xpi::id(Keyed::Zip), .descr = "Requesting ZIP code",
     .sub = JD_xpi_flow_request_input, .pre = zip_pre, .post = xpi::pass_on},
};
// clang-format on

enum class Enc : uint64_t { Request = 1, Answer };
int enc_send(void *data, uint64_t *);
int enc_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEnc[] = {
    {.id = xpi::id(Enc::Request), .descr = "Requesting encrypted data", .fn = enc_send},
    {.id = xpi::id(Enc::Answer), .descr = "Processing encrypted data", .fn = enc_answer},
};
// clang-format on

enum class Remove : uint64_t { Send = 1, Wait };
int remove_send(void *data, uint64_t *);
int remove_wait(void *data, uint64_t *);
// clang-format off
const J_state_row kRemove[] = {
    {.id = xpi::id(Remove::Send), .descr = "Sending remove card request", .fn = remove_send},
    {.id = xpi::id(Remove::Wait), .descr = "Processing remove card response", .fn = remove_wait},
};
// clang-format on

enum class Cancel : uint64_t { Check = 1, Send, WaitAck, WaitAnswer, Idle, IdleWait };
int check(void *data, uint64_t *);
int cancel_send(void *data, uint64_t *);
int wait_ack(void *data, uint64_t *next);
int wait_answer(void *data, uint64_t *);
int idle_send(void *data, uint64_t *);
int idle_wait(void *data, uint64_t *);
// clang-format off
const J_state_row kCancel[] = {
    {.id = xpi::id(Cancel::Check), .descr = "Checking if cleanup is necessary", .fn = check},
    {.id = xpi::id(Cancel::Send), .descr = "Sending cancel", .fn = cancel_send},
    {.id = xpi::id(Cancel::WaitAck), .descr = "Waiting for cancel response", .fn = wait_ack},
    {.id = xpi::id(Cancel::WaitAnswer), .descr = "Waiting for cancel response",
     .fn = wait_answer},
    {.id = xpi::id(Cancel::Idle), .descr = "Showing idle message", .fn = idle_send},
    {.id = xpi::id(Cancel::IdleWait), .descr = "Showing idle message", .fn = idle_wait},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_xpi_flow_payment_begin(void) {
    return xpi::machine("Begin payment", kBegin);
}
J_state_machine_t *JD_xpi_flow_payment_start(void) {
    return xpi::machine("Starting payment", kStart);
}
J_state_machine_t *JD_xpi_flow_payment_continue(void) {
    return xpi::machine("Continue payment", kContinue);
}
J_state_machine_t *JD_xpi_flow_payment_complete(void) {
    return xpi::machine("Complete payment", kComplete);
}

J_state_machine_t *JD_xpi_flow_swipe(void) {
    return xpi::machine("Starting payment", kSwipe);
}

J_state_machine_t *JD_xpi_flow_keyed(void) {
    return xpi::machine("Keyed payment", kKeyed);
}

J_state_machine_t *JD_xpi_flow_enc_card_data(void) {
    return xpi::machine("Encrypted card data", kEnc);
}

J_state_machine_t *JD_xpi_flow_remove_card(void) {
    return xpi::machine("Remove card", kRemove);
}

J_state_machine_t *JD_xpi_cleanup_cancel(void) {
    return J_state_machine_cleanup_from_table(
        0, "Cancel", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCancel);
}

namespace {

// A card request waits for the cardholder, the other commands for the terminal.
constexpr int64_t kCardWaitMs = 150000;
constexpr int64_t kResponseMs = 5000;
constexpr int64_t kRemoveMs = 150000;
constexpr uint64_t kIdleMs = 1000;
enum : uint64_t { kVerifyCvv = 2, kVerifyZip = 4 };
// The kinds of encrypted data in the TransArmor payload.
enum { kKindTrack1 = 1, kKindTrack2 = 2, kKindAccount = 3, kKindChip = 4 };

// --- begin, start ------------------------------------------------------------------

bool continue_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *need = dev->kvs ? J_kvs_get(dev->kvs, "needcontinue") : nullptr;
    bool yes = need && J_str_ieq(need, "yes");
    if (dev->kvs)
        J_kvs_remove(dev->kvs, "needcontinue");
    if (!yes)
        *status = J_SM_DONE;
    return yes;
}

int choose(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    unsigned interfaces = (unsigned)dev->params->get_uint(JD_XPI_KEY_INTERFACES, JD_INTERFACE_MSR);
    if ((interfaces & JD_INTERFACE_CONTACT) && dev->ld && JD_load_has_contact(dev->ld, ""))
        return J_SM_NEXT;
    return xpi::go(next, Start::Swipe);
}

// The chip request's end is the payment start's end: the swipe is not tried.
int chip_post(void *, int sub, uint64_t *) {
    return sub == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

// --- swipe -------------------------------------------------------------------------

int swipe_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    uint64_t amount = dev->params->get_uint(JD_XPI_KEY_AMOUNT);
    std::string body = "000";
    if (amount)
        body += std::string(1, (char)JD_XPI_FS) + std::to_string(amount);
    xpi::drain_before_wait(dev);
    return xpi::send_armed(dev, "S20", kCardWaitMs, body);
}

// The answer step of a swipe or keyed entry: the reply, its result code
// (the card read table), then `take` on what follows. A card read answer
// begins with its two digits; a message that begins with a letter is
// another command's reply come late (a cancelled chip request's, an entry's)
// and answers nothing here: it is dropped and the wait, with its timer, goes
// on.
int card_answer(void *data, int (*take)(JD_dev_t *dev, std::string_view reply)) {
    JD_dev_t *dev = xpi::dev_of(data);
    for (;;) {
        xpi::Message m(JD_xpi_take_plain(dev));
        if (!m)
            return J_SM_WAIT;
        std::string_view v = m.view();
        if (!v.empty() && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'))) {
            JD_dev_log(dev, JD_LOG_INFO, "Dropped a reply to another request (%zu bytes)",
                       v.size());
            continue;
        }
        xpi::stop(dev);
        JD_xpi_outcome o = JD_xpi_card_read_outcome(JD_xpi_digits(v, 2));
        if (!o.ok())
            return xpi::finish(dev, o);
        return take(dev, v.substr(2));
    }
}

int take_swipe(JD_dev_t *dev, std::string_view reply) {
    std::string track;
    bool cless = false;
    JD_xpi_outcome o = JD_xpi_parse_swipe(reply, &track, &cless);
    if (!o.ok())
        return xpi::finish(dev, o);
    xpi::set_kvs(dev, "trackdata", track);
    J_wipe_clear(track);
    if (cless)
        xpi::set_kvs(dev, "rfid", "yes");
    return J_SM_NEXT;
}

int swipe_answer(void *data, uint64_t *) {
    return card_answer(data, take_swipe);
}

// --- keyed entry -------------------------------------------------------------------

int keyed_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    bool cvv = dev->params->get_uint(JD_XPI_KEY_KEYED_VERIFY) & kVerifyCvv;
    const char fs = (char)JD_XPI_FS;
    std::string body = std::string("0") + fs + "0101" + fs + (cvv ? "1" : "0") + "0" + fs + "999";
    xpi::quiet_trace(dev);
    xpi::drain_before_wait(dev);
    return xpi::send_armed(dev, "S16", kCardWaitMs, body);
}

int take_keyed(JD_dev_t *dev, std::string_view reply) {
    JD_xpi_keyed_card card;
    bool ok = JD_xpi_parse_keyed(reply, &card);
    if (ok) {
        xpi::set_kvs(dev, "account", card.account);
        xpi::set_kvs(dev, "expdate", card.expdate);
        if (!card.cv.empty())
            xpi::set_kvs(dev, "cv", card.cv);
    }
    J_wipe_clear(card.account);
    J_wipe_clear(card.expdate);
    J_wipe_clear(card.cv);
    if (!ok) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse keyed response");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int keyed_answer(void *data, uint64_t *) {
    return card_answer(data, take_keyed);
}

bool zip_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (!(dev->params->get_uint(JD_XPI_KEY_KEYED_VERIFY) & kVerifyZip)) {
        *status = J_SM_DONE;
        return false;
    }
    xpi::set_prompt(dev, JD_msg_to_string_dev(dev, JD_MSG_ENTER_ZIP_CODE), "zip");
    return true;
}

// --- encrypted card data -----------------------------------------------------------

int enc_send(void *data, uint64_t *) {
    xpi::quiet_trace(xpi::dev_of(data));
    return xpi::send_armed(xpi::dev_of(data), "E06", kResponseMs);
}

std::string result(JD_dev_t *dev, const char *key) {
    const char *v = dev->kvs ? J_kvs_get(dev->kvs, key) : nullptr;
    return v ? v : "";
}

// The masked part the kind of encrypted data goes with; false after
// setting the failure.
bool masked_part(JD_dev_t *dev, int kind, std::string *out) {
    std::string track = result(dev, "trackdata");
    size_t semi = track.find(';');
    switch (kind) {
        case kKindTrack1:
            *out = track.substr(0, semi);
            break;
        case kKindTrack2:
            *out = semi == std::string::npos ? "" : track.substr(semi);
            break;
        case kKindAccount:
            *out = result(dev, "account");
            break;
        case kKindChip: {
            std::string icc = result(dev, "icc");
            char err[128] = "";
            J_tlv_set_t *set = J_tlv_parse_tlv(icc.c_str(), err, sizeof err);
            if (!set) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "Failed to parse icc data for masked track 2: %s", err);
                return false;
            }
            const char *t57 = J_tlv_tag_get_data_raw(set, "57");
            std::string v = t57 ? t57 : "";
            J_kvs_destroy(set);
            if (v.empty()) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "Failed to parse icc tag 57 for masked track 2");
                return false;
            }
            *out = ";" + v + "?";
            J_wipe_clear(v);
            break;
        }
        default:
            out->clear();
    }
    J_wipe_clear(track);
    return true;
}

int enc_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::coded_reply(dev, 'E', 7);
    if (!m)
        return J_SM_WAIT;
    JD_xpi_transarmor ta;
    JD_xpi_outcome o = JD_xpi_parse_e07(m.view(), &ta);
    if (!ta.tags.empty()) {
        std::string list;
        for (const std::string &t : ta.tags) list += " " + t;
        JD_dev_log(dev, JD_LOG_DEBUG, "Encrypted Data Payload Decoded (tag:length):%s",
                   list.c_str());
    }
    if (!o.ok())
        return xpi::finish(dev, o);
    std::string masked;
    if (!masked_part(dev, ta.kind, &masked))
        return J_SM_ERROR;
    xpi::set_kvs(dev, "e_id", "TransArmor|" + ta.key_id);
    if (!ta.expdate.empty())
        xpi::set_kvs(dev, "expdate", ta.expdate);
    if (!ta.cv.empty())
        xpi::set_kvs(dev, "cv", ta.cv);
    if (!ta.name.empty())
        xpi::set_kvs(dev, "cardholdername", ta.name);
    bool track = !ta.encrypted.empty();
    xpi::set_kvs(dev, track ? "e_trackdata" : "e_account",
                 masked + "|" + (track ? ta.encrypted : ta.encrypted_account));
    if (dev->kvs) {
        J_kvs_remove(dev->kvs, "account");
        J_kvs_remove(dev->kvs, "trackdata");
    }
    for (std::string *s :
         {&masked, &ta.cv, &ta.name, &ta.expdate, &ta.encrypted, &ta.encrypted_account})
        J_wipe_clear(*s);
    return J_SM_NEXT;
}

// --- remove card -------------------------------------------------------------------

int remove_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "I02", kRemoveMs);
}

int remove_wait(void *data, uint64_t *) {
    return xpi::drop_next_message(xpi::dev_of(data)) ? J_SM_DONE : J_SM_WAIT;
}

// --- cancel cleanup ----------------------------------------------------------------

int check(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::stop(dev);
    dev->params->remove(JD_XPI_KEY_CANCEL_ANSWERED);
    if (dev->sm_reset_reason != J_SM_RESET_CANCEL || dev->params->get_bool(JD_XPI_KEY_CANCEL_SENT))
        return J_SM_DONE;
    dev->params->insert_bool(JD_XPI_KEY_CANCEL_SENT, true);
    return J_SM_NEXT;
}

int cancel_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "S00200", kResponseMs);
}

// The ACK, and the card request's own answer when it came with it or
// before it (the cardholder was quicker than the cancel): the next state
// would wait for it in vain, so it is noted and the idle screen follows.
int wait_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    int ack = 0;
    for (;;) {
        int got_ack = 0;
        J_parser_t *m = JD_messaging_fan_get_message(dev, &got_ack);
        ack |= got_ack;
        if (!m)
            break;
        J_parser_destroy(m);
        dev->params->remove(JD_XPI_KEY_CANCEL_ANSWERED);
        dev->params->insert_bool(JD_XPI_KEY_CANCEL_ANSWERED, true);
        if (ack)
            break;  // what follows the ACK is not this cancel's
    }
    if (!ack)
        return J_SM_WAIT;
    if (!dev->params->get_bool(JD_XPI_KEY_CANCEL_ANSWERED))
        return J_SM_NEXT;
    dev->params->remove(JD_XPI_KEY_CANCEL_ANSWERED);
    xpi::stop(dev);
    return xpi::go(next, Cancel::Idle);
}

int wait_answer(void *data, uint64_t *) {
    return xpi::drop_next_message(xpi::dev_of(data)) ? J_SM_NEXT : J_SM_WAIT;
}

int idle_send(void *data, uint64_t *) {
    JD_xpi_send(xpi::dev_of(data), "S01");
    return J_SM_NEXT;
}

int idle_wait(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (JD_op_delay(dev, kIdleMs))
        return J_SM_WAIT;
    // An idle screen that was never acknowledged must not hold the link
    // for the next operation.
    if (!JD_messaging_fan_get_ack(dev))
        JD_messaging_set_can_write(dev, 1);
    return J_SM_DONE;
}

}  // namespace
