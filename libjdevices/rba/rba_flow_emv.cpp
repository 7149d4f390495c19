// The RBA chip and contactless transaction. "EMV start" asks the terminal
// for a card and reads swipe, chip and contactless results up to the point
// where the card data is known (33.00 starts the chip's side, 33.02 and
// 33.03 carry its data). After it left an EMV transaction open on the
// terminal, "Continue payment" takes it from the card data to the
// authorization request (resuming the terminal at its stop steps, setting
// the required tags, the payment type and the amount), and "Complete
// payment" hands the host's answer to the card (33.04) and follows the
// terminal to its result and the removal of the card.
//
// EMV state keys: 16 the transaction is contactless, 17 an EMV transaction
// is open on the terminal (only the EMV operations may run then), 18 the
// card's ICC TLV. They outlive the operation for the continue and complete
// that follow, and are dropped by the EMV state cleanup here (a finished
// "EMV complete" runs it too).
#include <cstdio>
#include <cstring>

#include "jdevices/jd_device.h"
#include "jdevices/jd_icc.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "rba/rba_flows.h"

namespace {

using namespace rba;
using jd::id;

// clang-format off
// --- "EMV start" -------------------------------------------------------------------------

enum class EmvStart : uint64_t {
    Start = 1, Card = 2, CardProcess = 3, EmvStatus = 4, EmvInit = 5, EmvProcess = 6, Amount = 7,
    AuthResume = 8, Msd9F6E = 9, Msd9F6EProcess = 10, RemoveCard = 11, RemoveCardWait = 12,
};

int state_start(void *data, uint64_t *);
int state_card(void *data, uint64_t *);
int state_card_process(void *data, uint64_t *next);
int state_emv_status(void *data, uint64_t *next);
int state_emv_init(void *data, uint64_t *);
int state_emv_process(void *data, uint64_t *next);
int state_amount(void *data, uint64_t *next);
int state_auth_resume(void *data, uint64_t *next);
int state_msd_9F6E(void *data, uint64_t *);
int state_msd_9F6E_process(void *data, uint64_t *);
int removal_post(void *, int sub_status, uint64_t *);
const J_state_row kEmvStart[] = {
    {.id = id(EmvStart::Start), .descr = "Starting EMV", .fn = state_start,
     .cleanup = JD_rba_cleanup_emv_state},
    {.id = id(EmvStart::Card), .descr = "Sending card request", .fn = state_card},
    {.id = id(EmvStart::CardProcess), .descr = "Processing card response",
     .fn = state_card_process},
    {.id = id(EmvStart::EmvStatus), .descr = "Requesting EMV status", .fn = state_emv_status},
    {.id = id(EmvStart::EmvInit), .descr = "Sending EMV initialization request",
     .fn = state_emv_init},
    {.id = id(EmvStart::EmvProcess), .descr = "Processing EMV response", .fn = state_emv_process},
    {.id = id(EmvStart::Amount), .descr = "Setting amount", .fn = state_amount},
    {.id = id(EmvStart::AuthResume), .descr = "Resuming processing", .fn = state_auth_resume},
    {.id = id(EmvStart::Msd9F6E), .descr = "Requesting additional card information",
     .fn = state_msd_9F6E},
    {.id = id(EmvStart::Msd9F6EProcess), .descr = "Requesting additional card information",
     .fn = state_msd_9F6E_process},
    {.id = id(EmvStart::RemoveCard), .descr = "Waiting for card removal",
     .sub = JD_rba_flow_remove_card, .post = removal_post},
    {.id = id(EmvStart::RemoveCardWait), .descr = "Waiting for card removal",
     .sub = JD_rba_flow_remove_card_check, .post = removal_post},
};

enum class CleanupEmvState : uint64_t { Cleanup = 1, StopWait = 2 };

int cleanup_emv(void *data, uint64_t *);
int cleanup_stop_wait(void *data, uint64_t *);
const J_state_row kCleanupEmvState[] = {
    {.id = id(CleanupEmvState::Cleanup), .descr = "Cleanup", .fn = cleanup_emv},
    {.id = id(CleanupEmvState::StopWait), .descr = "Waiting for the EMV stop",
     .fn = cleanup_stop_wait},
};

// --- "EMV continue", "EMV complete" ------------------------------------------------------

enum class EmvContinue : uint64_t {
    Start = 1,
    Wait = 2,
    Resume = 3,
    ResumeWait = 4,
    SetTags = 5,
    SetTagsWait = 6,
    PaymentType = 7,
    PaymentTypeWait = 8,
    Amount = 9,
    ResumeAgain = 10,
    Process = 11,
    Stop = 12,
    RemoveCard = 13,
};

int ec_start(void *data, uint64_t *next);
int ec_wait(void *data, uint64_t *next);
int ec_resume(void *data, uint64_t *);
int ec_set_tags(void *data, uint64_t *next);
int ec_payment_type(void *data, uint64_t *);
int ec_payment_type_wait(void *data, uint64_t *next);
int state_amount_post(void *data, int sub_status, uint64_t *next);
int ec_process(void *data, uint64_t *next);
int ec_stop(void *data, uint64_t *next);
const J_state_row kEmvContinue[] = {
    {.id = id(EmvContinue::Start), .descr = "Continuing payment", .fn = ec_start,
     .cleanup = JD_rba_cleanup_emv_state},
    {.id = id(EmvContinue::Wait), .descr = "Waiting for EMV processing to continue", .fn = ec_wait},
    {.id = id(EmvContinue::Resume), .descr = "Resuming EMV processing", .fn = ec_resume},
    {.id = id(EmvContinue::ResumeWait), .descr = "Processing EMV resume response",
     .fn = wait_emv_message},
    {.id = id(EmvContinue::SetTags), .descr = "Setting required tags", .fn = ec_set_tags},
    {.id = id(EmvContinue::SetTagsWait), .descr = "Processing set tag response",
     .fn = wait_emv_message},
    {.id = id(EmvContinue::PaymentType), .descr = "Setting payment type", .fn = ec_payment_type},
    {.id = id(EmvContinue::PaymentTypeWait), .descr = "Processing payment type response",
     .fn = ec_payment_type_wait},
    {.id = id(EmvContinue::Amount), .descr = "Setting amount", .sub = JD_rba_flow_set_amount,
     .post = state_amount_post},
    {.id = id(EmvContinue::ResumeAgain), .descr = "Resuming EMV processing", .fn = ec_resume},
    {.id = id(EmvContinue::Process), .descr = "Processing EMV response", .fn = ec_process},
    {.id = id(EmvContinue::Stop), .descr = "Stopping EMV processing", .fn = ec_stop},
    {.id = id(EmvContinue::RemoveCard), .descr = "Waiting for card removal",
     .sub = JD_rba_flow_remove_card_check, .post = removal_post},
};

enum class EmvComplete : uint64_t {
    Check = 1,
    AuthResp = 2,
    Process = 3,
    Resume = 4,
    QuickRemove = 5,
};

int cp_check(void *data, uint64_t *next);
int cp_auth_resp(void *data, uint64_t *);
int cp_process(void *data, uint64_t *next);
int cp_resume(void *data, uint64_t *next);
int cp_quick_remove(void *data, uint64_t *next);
const J_state_row kEmvComplete[] = {
    {.id = id(EmvComplete::Check), .descr = "Checking if authorization response needs to be sent",
     .fn = cp_check, .cleanup = JD_rba_cleanup_emv_state},
    {.id = id(EmvComplete::AuthResp), .descr = "Sending authorization response request",
     .fn = cp_auth_resp},
    {.id = id(EmvComplete::Process), .descr = "Processing response", .fn = cp_process},
    {.id = id(EmvComplete::Resume), .descr = "Resuming processing", .fn = cp_resume},
    {.id = id(EmvComplete::QuickRemove), .descr = "Sending quick remove request",
     .fn = cp_quick_remove},
};

enum class PaymentContinue : uint64_t { Continue = 1, Language = 2 };

const J_state_row kPaymentContinue[] = {
    {.id = id(PaymentContinue::Continue), .descr = "Updating card data",
     .sub = JD_rba_flow_emv_continue},
    {.id = id(PaymentContinue::Language), .descr = "Setting language",
     .sub = JD_rba_flow_set_lang, .pre = update_lang_pre},
};

enum class PaymentComplete : uint64_t { Complete = 1, Language = 2 };

const J_state_row kPaymentComplete[] = {
    {.id = id(PaymentComplete::Complete), .descr = "Completing payment",
     .sub = JD_rba_flow_emv_complete},
    {.id = id(PaymentComplete::Language), .descr = "Setting language",
     .sub = JD_rba_flow_set_lang, .pre = update_lang_pre},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_rba_flow_emv_start(void) {
    return J_state_machine_from_table(0, "EMV start", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT,
                                      kEmvStart);
}

J_state_machine_t *JD_rba_cleanup_emv_state(void) {
    return J_state_machine_cleanup_from_table(
        0, "EMV state", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kCleanupEmvState);
}

J_state_machine_t *JD_rba_flow_emv_continue(void) {
    return J_state_machine_from_table(0, "EMV continue", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT,
                                      kEmvContinue);
}

J_state_machine_t *JD_rba_flow_emv_complete(void) {
    return J_state_machine_from_table(
        0, "EMV complete", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT | J_SM_FLAG_CLEANUP_ON_DONE,
        kEmvComplete);
}

J_state_machine_t *JD_rba_flow_payment_continue(void) {
    return J_state_machine_from_table(0, "Continue payment", J_SM_FLAG_DEFAULT, kPaymentContinue);
}

J_state_machine_t *JD_rba_flow_payment_complete(void) {
    return J_state_machine_from_table(0, "Complete payment", J_SM_FLAG_DEFAULT, kPaymentComplete);
}

namespace {

using jd::go;

constexpr int64_t kShortMs = 5000;
constexpr int64_t kLongMs = 150000;
constexpr int64_t kMidMs = 90000;

const char kAuthTags[] = "*8A|91|71|72";

// Model bits whose card prompt sits four lines down.
constexpr uint32_t kFourLineModels =
    JD_RBA_MODEL_IMP350 | JD_RBA_MODEL_IMP352 | JD_RBA_MODEL_ICM122;

bool need_cless_poll(JD_dev_t *dev) {
    uint32_t v = version(dev);
    return v >= 150000 && v <= 180003 && JD_rba_can_emv_cless(dev);
}

bool cless(JD_dev_t *dev) {
    return dev->params->get_bool(JD_RBA_KEY_EMV_CLESS);
}

// --- pieces the EMV machines share -------------------------------------------------------

bool status_00(JD_rba_reader *r) {
    uint64_t st = 1;
    return r->digits(2, &st) && st == 0;
}

int removal_post(void *, int sub_status, uint64_t *) {
    return sub_status == J_SM_NEXT || sub_status == J_SM_DONE ? J_SM_DONE : sub_status;
}

JD_result_t decode_into_icc(JD_dev_t *dev, JD_rba_reader r, bool keep, unsigned *flags, char *err,
                            size_t errlen) {
    J_wiped<std::string> tlv;
    std::string_view msg((const char *)r.p + r.pos, r.left());
    JD_result_t rc = JD_rba_tags_to_tlv(dev, msg, &tlv.v, flags, err, errlen);
    JD_icc_set(dev, tlv.v.c_str(), 1);
    if (keep) {
        const char *icc = kvs_get(dev, "icc");
        dev->params->remove(JD_RBA_KEY_ICC_TLV);
        dev->params->insert_str(JD_RBA_KEY_ICC_TLV, icc ? icc : "");
    }
    return rc;
}

JD_result_t emv_result_05(JD_dev_t *dev, JD_rba_reader r) {
    char err[256] = "";
    r.skip(5);
    JD_result_t rc = decode_into_icc(dev, r, false, nullptr, err, sizeof err);
    dev->params->remove(JD_RBA_KEY_EMV_CLESS);
    dev->params->remove(JD_RBA_KEY_IN_EMV);
    // An approval comes without a text, and leaves "error" unset.
    if (err[0])
        JD_dev_set_result(dev, rc, "%s", err);
    else
        JD_dev_set_result(dev, rc, nullptr);
    return rc;
}

char step_letter(JD_rba_reader *r) {
    return r->skip(32) && !r->at_end() ? (char)r->p[r->pos] : '?';
}

void warn_step(JD_dev_t *dev, char step) {
    JD_dev_log(dev, JD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming",
               step);
}

// The 33.01 answer: its status, then the letter of the step the terminal
// stopped on. False after recording DEVICE_ERROR.
bool stopped_step(JD_dev_t *dev, JD_rba_reader *r, char *step) {
    if (!status_00(r)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
        return false;
    }
    *step = step_letter(r);
    return true;
}

// What came while no state listened, one message at a time: NEXT when
// nothing waits; else the answer of the last message that decided
// something (WAIT when none did), taking stops at an ERROR or DONE. A
// message that decides nothing (a stale status answer, an id no state
// takes) leaves the decision of the one before it standing: taking its
// WAIT for the answer would drop that decision, and the machine would go
// on to a wait for a message that already came.
int each_waiting(JD_dev_t *dev, const std::function<int(int64_t id, JD_rba_reader r)> &fn) {
    if (!JD_messaging_fan_has_read_messages(dev))
        return J_SM_NEXT;
    int decided = J_SM_WAIT;
    each_message(dev, [&](int64_t id, JD_rba_reader r) {
        int rc = fn(id, r);
        if (rc != J_SM_WAIT)
            decided = rc;
        return rc == J_SM_ERROR || rc == J_SM_DONE ? rc : (int)J_SM_WAIT;
    });
    return decided;
}

// The first state of "EMV continue" and "EMV complete" reads what the
// terminal sent while no operation listened. A message that decides
// nothing there (an id no state takes, a 33 sub type not known) leaves the
// state waiting for the next one, but no longer than this: nothing else
// would run the machine again (the state arms no timer), and the terminal,
// stopped where it waits for the host's side, owes nothing more. One second
// lets a frame already on its way land and costs the cardholder little.
constexpr uint64_t kSettleMs = 1000;

int settle(JD_dev_t *dev, int rc) {
    if (rc != J_SM_WAIT) {
        JD_op_delay_reset(dev);
        return rc;
    }
    if (JD_op_delay(dev, kSettleMs))
        return J_SM_WAIT;
    JD_dev_log(dev, JD_LOG_INFO, "Nothing decisive waiting: going on");
    return J_SM_NEXT;
}

// --- "EMV start" -------------------------------------------------------------------------

int state_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    for (uint64_t k : {JD_RBA_KEY_EMV_CLESS, JD_RBA_KEY_IN_EMV, JD_RBA_KEY_ICC_TLV})
        dev->params->remove(k);
    return J_SM_NEXT_TOO;
}

std::string card_display_text(JD_dev_t *dev, const char *prompt) {
    if (JD_rba_can_pole(dev))
        return prompt;
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    std::string type = JD_trantype_to_str(dev->current_language, (int)trantype(dev));
    std::string text = type;
    uint64_t amount = dev->params->get_uint(JD_RBA_KEY_AMOUNT);
    if (amount > 0) {
        std::string a = JD_rba_amount_text(amount);
        if (!a.empty())
            text += " $" + a;
    }
    text += (rd && (rd->model & kFourLineModels)) ? "\n\n\n\n" : "\n";
    text += prompt;
    if (text.size() > 64)
        text.erase(0, type.size());
    return text;
}

int state_card(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t ifaces = dev->params->get_uint(JD_RBA_KEY_INTERFACES);
    const char *prompt = ifaces >= 1 && ifaces <= 7
                             ? JD_interface_to_display_string(dev, (uint32_t)ifaces)
                             : nullptr;
    if (!prompt) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "No interfaces selected");
        return J_SM_ERROR;
    }
    std::string msg = card_request(dev);
    msg += card_display_text(dev, prompt) + fs() + kCardForm + fs() + "1" + fs();
    if (ifaces & JD_INTERFACE_MSR)
        msg += 'M';
    if (ifaces & JD_INTERFACE_CONTACTLESS)
        msg += 'C';
    if (ifaces & JD_INTERFACE_CONTACT)
        msg += 'S';
    JD_rba_send(dev, msg);
    uint64_t timeout = dev->params->get_uint(JD_RBA_KEY_CARD_TIMEOUT);
    if (need_cless_poll(dev) || timeout == 0)
        JD_rba_send(dev, "11.");
    set_bool(dev, JD_RBA_KEY_CARD_REQUEST, true);
    if (timeout != 0)
        JD_rba_arm_timer(dev, (int64_t)timeout);
    return J_SM_NEXT;
}

// "11." status reply while the card is awaited: 13 is a chip failure.
int emv_process_11(JD_dev_t *dev, JD_rba_reader r) {
    unsigned status = 0;
    if (!JD_rba_parse_status(r, &status)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not determine transaction status");
        return J_SM_ERROR;
    }
    if (status == 13) {
        JD_dev_set_result(dev, JD_RESULT_FAILURE_ICC, "ICC Failure");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

// Clear tracks, On-Guard, or the encrypted block with its masked tracks.
bool parse_track_data(JD_dev_t *dev, std::string_view rest) {
    int32_t enc = encryption(dev);
    char err[256] = "";
    bool clear = enc == JD_RBA_ENC_NONE ||
                 (enc != JD_RBA_ENC_ONGUARD && rest.find(':') == std::string_view::npos);
    if (!clear && (enc == JD_RBA_ENC_UNSUPPORTED || enc > JD_RBA_ENC_INGENICO_DUKPT)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "track encryption failure (%d)", enc);
        return false;
    }
    std::vector<std::string> fields = J_str_split(rest, (char)JD_RBA_FS);
    struct Wipe {
        std::vector<std::string> &v;
        ~Wipe() {
            for (std::string &f : v) J_wipe_clear(f);
        }
    } wipe{fields};
    if (clear) {
        J_secret_string t;
        // Piece by piece: a joined temporary would go back to the heap unwiped.
        if (!fields[0].empty())
            t.append("%").append(fields[0].data(), fields[0].size()).append("?");
        if (fields.size() > 1 && !fields[1].empty())
            t.append(";").append(fields[1].data(), fields[1].size()).append("?");
        if (t.empty()) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Trackdata is empty");
            return false;
        }
        kvs_set(dev, "trackdata", t.c_str());
        return true;
    }
    bool ok;
    if (enc == JD_RBA_ENC_ONGUARD) {
        ok = JD_rba_parse_enc_onguard(dev, rest, true, err, sizeof err);
    } else if (fields.size() != 3) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Track splitting failure");
        return false;
    } else if (fields[2].empty()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Encrypted track empty");
        return false;
    } else {
        ok = JD_rba_parse_enc(dev, fields[2], fields[0], fields[1], err, sizeof err);
    }
    if (!ok)
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", err);
    return ok;
}

int card_response(JD_dev_t *dev, JD_rba_reader r, uint64_t *next) {
    dev->params->remove(JD_RBA_KEY_CARD_REQUEST);
    JD_rba_stop_timer(dev);
    if (r.at_end()) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
        return J_SM_ERROR;
    }
    char status = (char)r.p[r.pos++];
    char source = r.at_end() ? 0 : (char)r.p[r.pos++];
    bool parse = false;
    uint64_t then = id(EmvStart::EmvStatus);
    switch (source) {
        case 'M':
            parse = true;
            then = 0;
            break;
        case 'C':
            kvs_set(dev, "rfid", "yes");
            parse = true;
            then = id(EmvStart::Msd9F6E);
            break;
        case 'E':
            kvs_set(dev, "rfid", "yes");
            set_bool(dev, JD_RBA_KEY_EMV_CLESS, true);
            kvs_set(dev, "icc", "yes");
            set_bool(dev, JD_RBA_KEY_IN_EMV, true);
            parse = encryption(dev) != JD_RBA_ENC_NONE;
            then = need_cless_poll(dev) ? id(EmvStart::EmvStatus) : id(EmvStart::EmvProcess);
            break;
        case 'S':
        case 'Z':
            kvs_set(dev, "icc", "yes");
            set_bool(dev, JD_RBA_KEY_IN_EMV, true);
            then = id(EmvStart::EmvInit);
            break;
        default:
            break;
    }
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    switch (status) {
        case '0':
            break;
        case '1':
            if (kvs_yes(dev, "icc") && kvs_yes(dev, "rfid")) {
                JD_dev_set_result(dev, JD_RESULT_FAILURE_CLESS, "Tap Failed");
                return J_SM_ERROR;
            }
            if (kvs_yes(dev, "icc")) {
                JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
                JD_dev_set_result(dev, JD_RESULT_FAILURE_ICC, "ICC Failure");
                uint32_t v = version(dev);
                if ((rd && rd->model == JD_RBA_MODEL_IMP657) || v >= 210000) {
                    dev->params->remove(JD_RBA_KEY_EMV_CLESS);
                    dev->params->remove(JD_RBA_KEY_IN_EMV);
                    return go(next, v > 209999 ? EmvStart::RemoveCardWait : EmvStart::RemoveCard);
                }
                return go(next, EmvStart::EmvStatus);
            }
            JD_dev_set_result(dev, JD_RESULT_BADREAD, "Bad read");
            return J_SM_ERROR;
        case '2':
            JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            return J_SM_ERROR;
        case '4':
        case '5':
            JD_dev_set_result(dev, JD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit");
            kvs_set(dev, "interface_disabled", "4");
            return J_SM_ERROR;
        case '7':
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device encryption failed");
            return J_SM_ERROR;
        case '9':
            JD_dev_set_result(dev, JD_RESULT_BADREAD, "Bad read");
            return J_SM_ERROR;
        case 'R':
            JD_dev_set_result(dev, JD_RESULT_DEVICENOTLOADED, "Card reader is disabled");
            return J_SM_ERROR;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported response (%c) returned",
                              status);
            return J_SM_ERROR;
    }
    if (parse) {
        std::string_view rest((const char *)r.p + r.pos, r.left());
        if (!parse_track_data(dev, rest))
            return J_SM_ERROR;
    }
    if (then == 0)
        return J_SM_DONE;
    *next = then;
    JD_rba_arm_timer(dev, kLongMs);
    return J_SM_NEXT;
}

int state_card_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader r) {
        switch (id) {
            case JD_RBA_MSG_STATUS: {
                int rc = emv_process_11(dev, r);
                if (rc != J_SM_NEXT)
                    return rc;
                JD_rba_send(dev, "11.");
                return (int)J_SM_WAIT;
            }
            case JD_RBA_MSG_CARD_STATUS:
                // The seventh character "R": the card is to be presented again.
                if (r.skip(6) && r.take('R')) {
                    return go(next, EmvStart::Card);
                }
                if (uint64_t t = dev->params->get_uint(JD_RBA_KEY_CARD_TIMEOUT))
                    JD_rba_arm_timer(dev, (int64_t)t);
                return (int)J_SM_WAIT;
            case JD_RBA_MSG_CARD_REQUEST:
            case JD_RBA_MSG_CARD_REQUEST_ONGUARD:
                break;
            default:
                // Dropped, and the card wait's timer left running: a stale
                // answer (the 33.01 of an earlier card's removal) read as
                // the card's would start the chip's status poll, which
                // re-arms its long wait on every answer and drops the
                // card's real answer as unexpected.
                JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
                return (int)J_SM_WAIT;
        }
        return card_response(dev, r, next);
    });
}

int state_emv_status(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    *next = id(EmvStart::EmvProcess);
    JD_rba_send(dev, "11.");
    JD_rba_arm_timer(dev, kLongMs);
    return J_SM_NEXT;
}

int state_emv_init(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint32_t v = version(dev);
    std::string f = fs();
    std::string msg = "33.00.0000" + f;
    if (v < 160000)
        msg += "F" + f + f;
    else if (v < 170000)
        msg += f + "FH" + f;
    else if (v < 210000)
        msg += f + "FHU" + f;
    else
        msg += f + "FHNOPU" + f;
    msg += "36000" + f + f;
    JD_rba_send(dev, msg);
    JD_rba_arm_timer(dev, kLongMs);
    return J_SM_NEXT;
}

int emv_start_33(JD_dev_t *dev, JD_rba_reader r, uint64_t *next) {
    uint64_t sub = 0;
    if (!r.digits(2, &sub)) {
        JD_rba_arm_timer(dev, kShortMs);
        return J_SM_WAIT;
    }
    r.skip(1);
    bool cless = dev->params->get_bool(JD_RBA_KEY_EMV_CLESS);
    char err[256] = "";
    unsigned flags = 0;
    switch (sub) {
        case 0:
            if (!status_00(&r)) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "Could not initialize EMV transaction");
                return J_SM_ERROR;
            }
            JD_rba_arm_timer(dev, kLongMs);
            return J_SM_WAIT;
        case 1: {
            char step = 0;
            if (!stopped_step(dev, &r, &step))
                return J_SM_ERROR;
            JD_rba_arm_timer(dev, kShortMs);
            if (step == 'F') {
                *next = id(EmvStart::Amount);
            } else {
                warn_step(dev, step);
                *next = id(EmvStart::AuthResume);
            }
            return J_SM_NEXT;
        }
        case 2:
        case 3: {
            if (!status_00(&r)) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  sub == 2 ? "Could not get EMV transaction track2 equivalent data"
                                           : "Could not get EMV transaction data");
                return J_SM_ERROR;
            }
            r.skip(3);
            JD_result_t rc = decode_into_icc(dev, r, true, &flags, err, sizeof err);
            if (rc != JD_RESULT_SUCCESS) {
                JD_dev_set_result(dev, rc, "%s", err);
                return J_SM_ERROR;
            }
            if (sub == 3) {
                kvs_set(dev, "needcomplete", "yes");
                kvs_set(dev, "goonline", "yes");
                return J_SM_DONE;
            }
            if (!cless) {
                kvs_set(dev, "needcontinue", "yes");
                return J_SM_DONE;
            }
            JD_rba_arm_timer(dev, (flags & JD_RBA_CVM_ONLINE_PIN) ? kLongMs : kShortMs);
            return J_SM_WAIT;
        }
        case 5:
            emv_result_05(dev, r);
            if (cless)
                return J_SM_DONE;
            JD_rba_arm_timer(dev, kLongMs);
            return J_SM_WAIT;
        case 9:
            JD_rba_arm_timer(dev, kShortMs);
            return J_SM_WAIT;
        default:
            JD_dev_log(dev, JD_LOG_TRACE, "Unexpected 33 sub type %lld", (long long)sub);
            JD_rba_arm_timer(dev, kShortMs);
            return J_SM_WAIT;
    }
}

int state_emv_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_rba_stop_timer(dev);
        *next = jd::id(EmvStart::EmvProcess);
        switch (id) {
            case JD_RBA_MSG_STATUS: {
                int rc = emv_process_11(dev, r);
                if (rc != J_SM_NEXT)
                    return rc;
                return go(next, EmvStart::EmvStatus);
            }
            case JD_RBA_MSG_CARD_STATUS:
                if (dev->result == JD_RESULT_NONE || dev->result == JD_RESULT_SUCCESS)
                    JD_dev_set_result(dev, JD_RESULT_CARDREMOVED, "Card removed");
                return (int)J_SM_ERROR;
            case JD_RBA_MSG_EMV:
                return emv_start_33(dev, r, next);
            default:
                JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
                JD_rba_arm_timer(dev, kShortMs);
                return (int)J_SM_WAIT;
        }
    });
}

int state_amount(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::string msg;
    if (version(dev) > 159999) {
        char amount[16];
        snprintf(amount, sizeof amount, "%012llu",
                 (unsigned long long)(dev->params->get_uint(JD_RBA_KEY_AMOUNT) % 1000000000000ULL));
        msg = "33.09.0000" + fs() + "R" + fs() + "T9F02:06:h" + amount + fs();
    } else if (!JD_rba_format_amount_message(dev, &msg)) {
        return J_SM_ERROR;
    }
    JD_rba_send(dev, msg);
    return go(next, EmvStart::EmvProcess);
}

int state_auth_resume(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    *next = id(EmvStart::EmvProcess);
    JD_rba_send(dev, "33.09.0000" + fs() + "R" + fs() + fs());
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

// Variable 000606 holds the card's 9F6E of a magnetic-stripe-mode tap.
int state_msd_9F6E(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (version(dev) <= 189999)
        return J_SM_DONE;
    JD_rba_send(dev, "29.00000606");
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int state_msd_9F6E_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *m = JD_rba_get_response(dev, JD_RBA_MSG_GET_VARIABLE, nullptr);
    if (!m)
        return J_SM_WAIT;
    JD_rba_stop_timer(dev);
    JD_rba_reader r(m);
    if (r.take('2') && r.skip(7)) {
        std::string value = r.rest();
        J_tlv_set_t *set = J_kvs_create(0);
        char err[128] = "";
        if (!value.empty() &&
            J_tlv_tag_insert_binary(set, "9F6E", value.c_str(), err, sizeof err)) {
            char *text = J_tlv_output_tlv(set, "9F6E", err, sizeof err);
            if (text && *text)
                kvs_set(dev, "icc_nonemv", text);
            J_tlv_free(text);
        }
        J_kvs_destroy(set);
    }
    J_parser_destroy(m);
    return J_SM_DONE;
}

// --- the EMV state cleanup ---------------------------------------------------------------

// Drops the EMV state. An operation cancelled (by the caller or its
// timer) while the terminal's EMV transaction was open, or while its card
// request was outstanding, also stops that
// transaction, as the start cancel does, so that the terminal does not go
// on with a card nobody follows and hand its next steps to the next sale.
// The keys go first, so a stop that is itself cut short leaves none.
int cleanup_emv(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // A card request still outstanding counts too: the card's answer may
    // be on its way, the terminal's transaction begun.
    bool stop = dev->sm_reset_reason == J_SM_RESET_CANCEL &&
                (JD_rba_in_emv(dev) || dev->params->get_bool(JD_RBA_KEY_CARD_REQUEST));
    for (uint64_t k : {JD_RBA_KEY_EMV_CLESS, JD_RBA_KEY_IN_EMV, JD_RBA_KEY_TRANTYPE,
                       JD_RBA_KEY_AMOUNT, JD_RBA_KEY_INTERFACES})
        dev->params->remove(k);
    if (!stop)
        return J_SM_DONE;
    // A timeout most often means the link went quiet with a frame not
    // acknowledged: the stop queued behind it would never go out, and the
    // terminal's transaction would stay open while the operation says it
    // is over. What is queued or unacknowledged belongs to the transaction
    // being stopped, so it goes and the stop is the next frame out (the
    // terminal may still be silent; the stop's wait below is bounded and
    // the result stays TIMEOUT). A caller's cancel keeps the queue: its
    // wire is alive and what is queued goes first.
    if (dev->result == JD_RESULT_TIMEOUT)
        JD_messaging_clear_pending_messages(dev);
    JD_rba_send(dev, version(dev) <= 209999 ? "00.00" : "15.6");
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

// The stop's first answer: the reset's, or the card status that follows
// it. EMV messages still coming are the stopped transaction's own (answers
// to what went before the stop): taking one for the answer would end the
// operation, and drop the stop still queued, before it went out.
int cleanup_stop_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader) {
        if (id != JD_RBA_MSG_RESET && id != JD_RBA_MSG_CARD_STATUS && id != JD_RBA_MSG_POLE_CLEAR)
            return (int)J_SM_WAIT;
        JD_rba_stop_timer(dev);
        return (int)J_SM_DONE;
    });
}

// --- "EMV continue" ---------------------------------------------------------------------

int continue_33(JD_dev_t *dev, JD_rba_reader r, uint64_t *next) {
    uint64_t sub = 0;
    if (!r.digits(2, &sub))
        return J_SM_WAIT;
    r.skip(1);
    bool was_cless = cless(dev);
    switch (sub) {
        case 1: {
            char step = 0;
            if (!stopped_step(dev, &r, &step))
                return J_SM_ERROR;
            uint64_t t = dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
            bool debit = dev->params->get_bool(JD_RBA_KEY_IS_DEBIT);
            *next = id(EmvContinue::ResumeAgain);
            if (step == 'H') {
                bool stop = (t == JD_TRANTYPE_REFUND && !debit) || t == JD_TRANTYPE_ACTIVATION ||
                            t == JD_TRANTYPE_RELOAD || t == JD_TRANTYPE_CASHOUT ||
                            t == JD_TRANTYPE_ADMIN;
                *next = stop ? id(EmvContinue::Stop) : id(EmvContinue::Resume);
            } else if (step == 'N' || step == 'O') {
                JD_emvstatus_update(dev, JD_EMVSTATUS_PIN);
            } else if (step == 'P') {
                JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
            } else {
                warn_step(dev, step);
            }
            return J_SM_NEXT;
        }
        case 3: {
            if (!status_00(&r)) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "Could not get EMV transaction data");
                return J_SM_ERROR;
            }
            r.skip(3);
            char err[256] = "";
            JD_result_t rc = decode_into_icc(dev, r, false, nullptr, err, sizeof err);
            if (rc != JD_RESULT_SUCCESS) {
                JD_dev_set_result(dev, rc, "%s", err);
                return J_SM_NEXT;
            }
            kvs_set(dev, "needcomplete", "yes");
            kvs_set(dev, "goonline", "yes");
            return J_SM_DONE;
        }
        case 5:
            return emv_result_05(dev, r) == JD_RESULT_SUCCESS && was_cless ? J_SM_DONE : J_SM_NEXT;
        case 9:
            return J_SM_NEXT;
        default:
            JD_dev_log(dev, JD_LOG_TRACE, "Unexpected 33 sub type %lld", (long long)sub);
            return J_SM_WAIT;
    }
}

int ec_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const char *icc = dev->params->get_str(JD_RBA_KEY_ICC_TLV);
    JD_icc_set(dev, icc, 0);
    if (version(dev) < 160000)
        *next = id(EmvContinue::SetTags);
    uint64_t keep = *next;
    int rc = each_waiting(dev, [&](int64_t id, JD_rba_reader r) {
        *next = keep;
        int last;
        if (id == JD_RBA_MSG_CARD_STATUS) {
            JD_dev_set_result(dev, JD_RESULT_CARDREMOVED, "Card removed");
            last = J_SM_ERROR;
        } else if (id == JD_RBA_MSG_EMV) {
            last = continue_33(dev, r, next);
        } else {
            JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
            last = J_SM_WAIT;
        }
        keep = *next;
        return last;
    });
    if (rc == J_SM_WAIT)
        *next = keep;
    rc = settle(dev, rc);
    // The state it goes on to may be the wait for the terminal's next EMV
    // step, which arms nothing itself: without a timer a terminal that
    // owes nothing more would keep the continue from ever ending. The
    // states that send re-arm their own.
    if (rc == J_SM_NEXT)
        JD_rba_arm_timer(dev, kMidMs);
    return rc;
}

int ec_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    for (;;) {
        J_parser_t *m = JD_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
        if (!m)
            return J_SM_WAIT;
        JD_rba_stop_timer(dev);
        int rc = continue_33(dev, JD_rba_reader(m), next);
        J_parser_destroy(m);
        if (rc != J_SM_WAIT)
            return rc;
    }
}

int ec_resume(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_send(dev, "33.09.0000" + fs() + "R" + fs() + fs() + "36000" + fs() + fs());
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int ec_set_tags(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (dev->params->get_bool(JD_RBA_KEY_IS_DEBIT)) {
        return go(next, EmvContinue::PaymentType);
    }
    uint64_t t = dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
    uint64_t amount = dev->params->get_uint(JD_RBA_KEY_AMOUNT);
    std::string tags;
    int64_t floor = 0;
    const char *floor_text =
        dev->ld ? JD_load_get_configfield(dev->ld, JD_LOAD_CONFIG_NOCVM_FLOOR) : nullptr;
    if (!floor_text || !J_decimal_parse(floor_text, &floor))
        floor = 0;
    // A purchase under the no-CVM floor: terminal capabilities without
    // cardholder verification.
    if (!cless(dev) && t == JD_TRANTYPE_PURCHASE && floor > 0 && amount < (uint64_t)floor)
        tags += "T9F33:03:h6008C8" + fs();
    if (t == JD_TRANTYPE_REFUND || t == JD_TRANTYPE_RELOAD || t == JD_TRANTYPE_CASHOUT ||
        t == JD_TRANTYPE_ADMIN || t == JD_TRANTYPE_NONFINANCIAL)
        tags += "T9C:01:h20" + fs();
    else if (t == JD_TRANTYPE_BALANCE)
        tags += "T9C:01:h30" + fs();
    if (tags.empty()) {
        return go(next, EmvContinue::PaymentType);
    }
    JD_rba_send(dev, "33.09.0000" + fs() + "T" + fs() + tags);
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int ec_payment_type(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    char msg[32];
    snprintf(msg, sizeof msg, "04.1%c%09llu",
             dev->params->get_bool(JD_RBA_KEY_IS_DEBIT) ? 'A' : 'B',
             (unsigned long long)(dev->params->get_uint(JD_RBA_KEY_AMOUNT) % 1000000000ULL));
    JD_rba_send(dev, msg);
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int ec_payment_type_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_rba_stop_timer(dev);
        if (id == JD_RBA_MSG_PAYMENT_TYPE) {
            uint64_t v = 1;
            bool read = r.digits(1, &v);
            if (!read || v != 0) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Setting payment type failure: %llu",
                                  (unsigned long long)(read ? v : 0));
                return (int)J_SM_ERROR;
            }
            return (int)J_SM_NEXT;
        }
        if (id == JD_RBA_MSG_EMV) {
            JD_rba_reader s = r;
            uint64_t sub = 0;
            if (s.digits(2, &sub) && sub == 5) {
                s.skip(1);
                bool was_cless = cless(dev);
                if (emv_result_05(dev, s) == JD_RESULT_SUCCESS && was_cless)
                    return (int)J_SM_DONE;
                JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
                return go(next, EmvContinue::RemoveCard);
            }
        }
        JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
        JD_rba_arm_timer(dev, kMidMs);
        return (int)J_SM_WAIT;
    });
}

int state_amount_post(void *data, int sub_status, uint64_t *next) {
    if (sub_status != J_SM_DONE && sub_status != J_SM_NEXT)
        return sub_status;
    *next = id(EmvContinue::Process);
    JD_rba_arm_timer(dev_of(data), kLongMs);
    return J_SM_NEXT;
}

int ec_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_rba_stop_timer(dev);
        *next = jd::id(EmvContinue::Process);
        if (id == JD_RBA_MSG_CARD_STATUS)
            return (int)J_SM_ERROR;
        if (id != JD_RBA_MSG_EMV) {
            JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
            JD_rba_arm_timer(dev, kLongMs);
            return (int)J_SM_WAIT;
        }
        int rc = continue_33(dev, r, next);
        if (rc == J_SM_NEXT)
            JD_rba_arm_timer(dev, kMidMs);
        else if (rc == J_SM_WAIT)
            JD_rba_arm_timer(dev, kLongMs);
        return rc;
    });
}

int ec_stop(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_send(dev, "33.09.0000" + fs() + "A" + fs() + fs() + "36000" + fs() + fs());
    *next = id(EmvContinue::Process);
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

// --- "EMV complete" ------------------------------------------------------------------------

// `waiting`: the message came before the completion (its first state).
int complete_33(JD_dev_t *dev, JD_rba_reader r, uint64_t *next, bool waiting) {
    uint64_t sub = 0;
    if (!r.digits(2, &sub))
        return J_SM_WAIT;
    r.skip(1);
    bool was_cless = cless(dev);
    bool zero = dev->params->get_bool(JD_RBA_KEY_AMOUNT_ZERO);
    int rc;
    switch (sub) {
        case 1: {
            char step = 0;
            if (!stopped_step(dev, &r, &step))
                return J_SM_ERROR;
            *next = id(EmvComplete::Resume);
            if (step == 'U') {
                if (zero)
                    *next = id(EmvComplete::QuickRemove);
                if (!was_cless)
                    JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
            } else {
                warn_step(dev, step);
            }
            rc = J_SM_NEXT;
            break;
        }
        case 5:
            if (!zero) {
                char err[256] = "";
                J_wiped<std::string> tlv;
                r.skip(5);
                std::string_view msg((const char *)r.p + r.pos, r.left());
                JD_result_t res = JD_rba_tags_to_tlv(dev, msg, &tlv.v, nullptr, err, sizeof err);
                if (!tlv.v.empty())
                    JD_icc_set(dev, tlv.v.c_str(), 0);
                if (res != JD_RESULT_SUCCESS)
                    JD_dev_set_result(dev, res, "%s", err);
            }
            rc = J_SM_NEXT;
            break;
        case 9:
            if (!status_00(&r)) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not get resume transaction");
                return J_SM_ERROR;
            }
            *next = id(EmvComplete::Process);
            rc = J_SM_NEXT;
            break;
        default:
            JD_dev_log(dev, JD_LOG_TRACE, "Unexpected 33 sub type %lld", (long long)sub);
            rc = J_SM_WAIT;
            break;
    }
    // A contactless card is done with the first answer that does not fail.
    // Before the host's answer went out only the terminal's result (05)
    // says so; anything else waiting then is left over from the card read,
    // and ending on it would leave the terminal waiting for the 33.04.
    if (was_cless && (rc == J_SM_NEXT || rc == J_SM_WAIT))
        return !waiting || sub == 5 ? (int)J_SM_DONE : (int)J_SM_WAIT;
    return rc;
}

int emv_process_09(JD_dev_t *dev) {
    if (kvs_get(dev, "icc"))
        return J_SM_DONE;
    JD_dev_set_result(dev, JD_RESULT_CARDREMOVED, "Card removed");
    return J_SM_ERROR;
}

int complete_message(JD_dev_t *dev, int64_t id, JD_rba_reader r, uint64_t *next,
                     bool waiting = false) {
    if (id == JD_RBA_MSG_CARD_STATUS)
        return emv_process_09(dev);
    if (id == JD_RBA_MSG_EMV)
        return complete_33(dev, r, next, waiting);
    JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
    return J_SM_WAIT;
}

int cp_check(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint64_t keep = *next;
    int rc = each_waiting(dev, [&](int64_t id, JD_rba_reader r) {
        *next = keep;
        int st = complete_message(dev, id, r, next, true);
        keep = *next;
        return st;
    });
    return settle(dev, rc);
}

int cp_auth_resp(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = "33.04.0000" + fs() + "D1004:01:a" +
                      (dev->params->get_bool(JD_RBA_KEY_NO_HOST) ? "0" : "1");
    const char *auth = dev->params->get_str(JD_RBA_KEY_AUTH_TLV);
    if (auth && *auth) {
        char err[256] = "";
        J_tlv_set_t *set = J_tlv_parse_tlv(auth, err, sizeof err);
        char *text = nullptr;
        if (set) {
            // "55" is no answer a card takes; it is sent as "05".
            const char *arc = J_tlv_tag_get_data_raw(set, "8A");
            if (arc && J_str_ieq(arc, "3535"))
                J_tlv_tag_insert_binary(set, "8A", "3035", err, sizeof err);
            text = J_tlv_output_tlv(set, nullptr, err, sizeof err);
            J_kvs_destroy(set);
        }
        std::string tags;
        if (!text || !JD_rba_tlv_to_rba_tags(text, kAuthTags, &tags, err, sizeof err)) {
            J_tlv_free(text);
            JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "%s", err);
            return J_SM_ERROR;
        }
        J_tlv_free(text);
        if (!tags.empty())
            msg += fs() + tags;
    }
    msg += fs();
    JD_rba_send(dev, msg);
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int cp_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int rc = each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_rba_stop_timer(dev);
        *next = jd::id(EmvComplete::Process);
        int st = complete_message(dev, id, r, next);
        if (st == J_SM_NEXT && *next == jd::id(EmvComplete::Process)) {
            // Stays here for the next message.
            JD_rba_arm_timer(dev, kMidMs);
            return (int)J_SM_WAIT;
        }
        return st;
    });
    if (rc == J_SM_WAIT || rc == J_SM_NEXT)
        JD_rba_arm_timer(dev, kMidMs);
    return rc;
}

int cp_resume(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_send(dev, "33.09.0000" + fs() + "R" + fs() + fs());
    *next = id(EmvComplete::Process);
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int cp_quick_remove(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_send(dev, "33.09.0000" + fs() + "J" + fs() + fs());
    *next = id(EmvComplete::Process);
    JD_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

}  // namespace
