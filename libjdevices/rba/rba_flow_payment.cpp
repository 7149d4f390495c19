// RBA payment start: the composite "Starting payment" machine (transaction
// type, contactless configuration, amount, pole line, card request,
// language), "EMV start" that asks the terminal for a card and reads swipe,
// chip and contactless results up to the point where the card data is
// known, the EMV cancel, the quick-remove path of a zero amount, the EMV
// state cleanup, and the payment entries.
//
// EMV state keys: 16 the transaction is contactless, 17 an EMV transaction
// is open on the terminal (only the EMV operations may run then), 18 the
// card's ICC TLV. They outlive the operation for the continue and complete
// that follow, and are dropped by the cleanup here.
#include <cstdio>
#include <cstring>

#include "jd_device.h"
#include "jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "jtlv/tlv.h"
#include "rba/rba_flows.h"
#include "rba/rba_pay.h"

using namespace rbapay;

namespace {

using jd::go;
using jd::id;

enum class EmvStart : uint64_t {
    Start = 1,
    Card = 2,
    CardProcess = 3,
    EmvStatus = 4,
    EmvInit = 5,
    EmvProcess = 6,
    Amount = 7,
    AuthResume = 8,
    Msd9F6E = 9,
    Msd9F6EProcess = 10,
    RemoveCard = 11,
    RemoveCardWait = 12,
};
enum class PaymentStart : uint64_t {
    Trantype = 1,
    ClessConfig = 2,
    Amount = 3,
    PoleLine = 4,
    Card = 5,
    Language = 6,
};
enum class PaymentBegin : uint64_t { Start = 1, Continue = 2 };
enum class QuickRemove : uint64_t { Continue = 1, Complete = 2 };
enum class SetTrantype : uint64_t { Send = 1, Answer = 2 };
enum class SetClessConfig : uint64_t { Send = 1, Answer = 2 };
enum class SetAmount : uint64_t { Send = 1, Answer = 2 };
enum class EmvStartCancel : uint64_t { Cancel = 1, Answer = 2 };
enum class CleanupEmvState : uint64_t { Cleanup = 1 };

bool set_trantype_pre(void *data, int *status, uint64_t *next);
bool set_amount_pre(void *data, int *status, uint64_t *next);
bool set_pole_pre(void *data, int *status, uint64_t *next);
bool continue_pre(void *data, int *status, uint64_t *next);
bool complete_pre(void *data, int *status, uint64_t *next);
int trantype_send(void *data, uint64_t *next);
int wait_ack(void *data, uint64_t *next);
int cless_send(void *data, uint64_t *next);
int amount_send(void *data, uint64_t *next);
int state_start(void *data, uint64_t *next);
int state_card(void *data, uint64_t *next);
int state_card_process(void *data, uint64_t *next);
int state_emv_status(void *data, uint64_t *next);
int state_emv_init(void *data, uint64_t *next);
int state_emv_process(void *data, uint64_t *next);
int state_amount(void *data, uint64_t *next);
int state_auth_resume(void *data, uint64_t *next);
int state_msd_9F6E(void *data, uint64_t *next);
int state_msd_9F6E_process(void *data, uint64_t *next);
int cancel_send(void *data, uint64_t *next);
int cancel_wait(void *data, uint64_t *next);
int cleanup_emv(void *data, uint64_t *next);
// clang-format off
const J_state_row kPaymentStart[] = {
    {.id = id(PaymentStart::Trantype), .descr = "Setting transaction type",
     .sub = JD_dev_rba_flow_set_trantype, .pre = set_trantype_pre},
    {.id = id(PaymentStart::ClessConfig), .descr = "Setting contactless configuration",
     .sub = JD_dev_rba_flow_set_emv_cless_config},
    {.id = id(PaymentStart::Amount), .descr = "Setting amount", .sub = JD_dev_rba_flow_set_amount,
     .pre = set_amount_pre},
    {.id = id(PaymentStart::PoleLine), .descr = "Setting pole display message",
     .sub = JD_dev_rba_flow_set_pole_line, .pre = set_pole_pre},
    {.id = id(PaymentStart::Card), .descr = "Requesting card", .sub = JD_dev_rba_flow_emv_start},
    {.id = id(PaymentStart::Language), .descr = "Setting language", .sub = JD_dev_rba_flow_set_lang,
     .pre = update_lang_pre},
};
// clang-format on

// clang-format off
const J_state_row kPaymentBegin[] = {
    {.id = id(PaymentBegin::Start), .descr = "Starting payment",
     .sub = JD_dev_rba_flow_payment_start},
    {.id = id(PaymentBegin::Continue), .descr = "Continuing payment",
     .sub = JD_dev_rba_flow_payment_continue, .pre = continue_pre},
};
// clang-format on

// clang-format off
const J_state_row kQuickRemove[] = {
    {.id = id(QuickRemove::Continue), .descr = "Continuing payment",
     .sub = JD_dev_rba_flow_payment_continue},
    {.id = id(QuickRemove::Complete), .descr = "Completing payment",
     .sub = JD_dev_rba_flow_payment_complete, .pre = complete_pre},
};
// clang-format on

// clang-format off
const J_state_row kSetTrantype[] = {
    {.id = id(SetTrantype::Send), .descr = "Sending request", .fn = trantype_send},
    {.id = id(SetTrantype::Answer), .descr = "Processing response", .fn = wait_ack},
};
// clang-format on

// clang-format off
const J_state_row kSetClessConfig[] = {
    {.id = id(SetClessConfig::Send), .descr = "Sending request", .fn = cless_send},
    {.id = id(SetClessConfig::Answer), .descr = "Processing response", .fn = wait_emv_message},
};
// clang-format on

// clang-format off
const J_state_row kSetAmount[] = {
    {.id = id(SetAmount::Send), .descr = "Sending request", .fn = amount_send},
    {.id = id(SetAmount::Answer), .descr = "Processing response", .fn = wait_ack},
};
// clang-format on

// clang-format off
const J_state_row kEmvStart[] = {
    {.id = id(EmvStart::Start), .descr = "Starting EMV", .fn = state_start,
     .cleanup = JD_dev_rba_cleanup_emv_state},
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
     .sub = JD_dev_rba_flow_remove_card, .post = removal_post},
    {.id = id(EmvStart::RemoveCardWait), .descr = "Waiting for card removal",
     .sub = JD_dev_rba_flow_remove_card_check, .post = removal_post},
};
// clang-format on

// clang-format off
const J_state_row kEmvStartCancel[] = {
    {.id = id(EmvStartCancel::Cancel), .descr = "Canceling EMV", .fn = cancel_send,
     .cleanup = JD_dev_rba_cleanup_emv_state},
    {.id = id(EmvStartCancel::Answer), .descr = "Waiting response", .fn = cancel_wait},
};
// clang-format on

// clang-format off
const J_state_row kCleanupEmvState[] = {
    {.id = id(CleanupEmvState::Cleanup), .descr = "Cleanup", .fn = cleanup_emv},
};
// clang-format on

constexpr int64_t kShortMs = 5000;
constexpr int64_t kLongMs = 150000;
constexpr int64_t kCancelWaitMs = 90000;
constexpr uint64_t kDefaultCardTimeout = 150000;
const char kCardForm[] = "KWCCOD.K3Z";
const char kClessFile[] = "EMVCLESS.XML";
const char kClessFilePanRetrieval[] = "EMVCLPR.XML";
const char kNoHostAnswer[] = "8A025A33";

// Model bits whose card prompt sits four lines down.
constexpr uint32_t kFourLineModels =
    JD_RBA_MODEL_IMP350 | JD_RBA_MODEL_IMP352 | JD_RBA_MODEL_ICM122;

uint64_t trantype(JD_dev_t *dev) {
    return dev->params->get_uint(JD_RBA_KEY_TRANTYPE);
}

bool pan_retrieval_type(uint64_t t) {
    return t == JD_TRANTYPE_REFUND || t == JD_TRANTYPE_RELOAD || t == JD_TRANTYPE_CASHOUT ||
           t == JD_TRANTYPE_ADMIN || t == JD_TRANTYPE_NONFINANCIAL;
}

void set_bool(JD_dev_t *dev, uint64_t key, bool v) {
    dev->params->remove(key);
    dev->params->insert_bool(key, v);
}

bool need_cless_poll(JD_dev_t *dev) {
    uint32_t v = version(dev);
    return v >= 150000 && v <= 180003 && JD_dev_rba_can_emv_cless(dev);
}

bool yes(JD_dev_t *dev, const char *key) {
    const char *v = kvs_get(dev, key);
    return v && J_str_ieq(v, "yes");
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

bool set_amount_pre(void *data, int *, uint64_t *) {
    return version(dev_of(data)) > 159999;
}

bool set_pole_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (dev->params->get_uint(JD_RBA_KEY_AMOUNT) == 0 &&
        dev->params->get_bool(JD_RBA_KEY_POLE_AMOUNT_SHOWN))
        return false;
    if (!JD_dev_rba_gen_pole_message(dev))
        return false;
    set_bool(dev, JD_RBA_KEY_POLE_AMOUNT_SHOWN, true);
    return true;
}

// --- "Begin payment" and "quick remove" ------------------------------------------------

bool continue_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    bool run = yes(dev, "needcontinue");
    kvs_remove(dev, "needcontinue");
    return run;
}

bool complete_pre(void *data, int *, uint64_t *) {
    kvs_remove(dev_of(data), "needcomplete");
    return true;
}

// --- "Set transaction type", contactless configuration, amount ----------------------------

int trantype_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    uint64_t t = trantype(dev);
    if (t == JD_TRANTYPE_NONE) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return J_SM_ERROR;
    }
    std::string msg = "14.";
    if (t == JD_TRANTYPE_PURCHASE || t == JD_TRANTYPE_ACTIVATION)
        msg += "01";
    else if (pan_retrieval_type(t))
        msg += "03";
    else if (t == JD_TRANTYPE_VERIFICATION || t == JD_TRANTYPE_BALANCE)
        msg += version(dev) > 169999 ? "05" : "01";
    JD_dev_rba_send(dev, msg);
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

// Waits for the frame's acknowledgement. Messages that came before it are
// dropped as unexpected; what came after it stays for the state that
// follows: a terminal sends its next EMV message (the 33.03 after the
// amount) right behind the ACK, often in the same read, and dropping it
// would leave the transaction waiting for a message that already came.
int wait_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::deque<JD_fan_entry> *q = dev->fan ? &dev->fan->recv_queue : nullptr;
    while (q && !q->empty()) {
        if (q->front().ack) {
            q->pop_front();
            JD_dev_rba_stop_timer(dev);
            return J_SM_NEXT;
        }
        int64_t id = -1;
        if (J_parser_t *m = JD_dev_rba_get_message(dev, &id, nullptr)) {
            JD_rba_log_unexpected_response(dev, id, J_parser_len(m), J_parser_data(m), 0);
            J_parser_destroy(m);
        }
    }
    return J_SM_WAIT;
}

int cless_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (version(dev) <= 209999 || !JD_dev_rba_can_emv_cless(dev))
        return J_SM_DONE;
    uint64_t t = trantype(dev);
    if (t == JD_TRANTYPE_NONE) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return J_SM_ERROR;
    }
    std::string msg = "33.08.0000" + fs() + "C" + fs() +
                      "H:" + (pan_retrieval_type(t) ? kClessFilePanRetrieval : kClessFile);
    JD_dev_rba_send(dev, msg.substr(0, 255));
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int amount_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg;
    if (!JD_dev_rba_format_amount_message(dev, &msg))
        return J_SM_ERROR;
    JD_dev_rba_send(dev, msg);
    JD_dev_rba_arm_timer(dev, kShortMs);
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
    if (JD_dev_rba_can_pole(dev))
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
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "No interfaces selected");
        return J_SM_ERROR;
    }
    std::string msg = encryption(dev) == JD_RBA_ENC_ONGUARD ? "87." : "23.";
    msg += card_display_text(dev, prompt) + fs() + kCardForm + fs() + "1" + fs();
    if (ifaces & JD_INTERFACE_MSR)
        msg += 'M';
    if (ifaces & JD_INTERFACE_CONTACTLESS)
        msg += 'C';
    if (ifaces & JD_INTERFACE_CONTACT)
        msg += 'S';
    JD_dev_rba_send(dev, msg);
    uint64_t timeout = dev->params->get_uint(JD_RBA_KEY_CARD_TIMEOUT);
    if (need_cless_poll(dev) || timeout == 0)
        JD_dev_rba_send(dev, "11.");
    set_bool(dev, JD_RBA_KEY_CARD_REQUEST, true);
    if (timeout != 0)
        JD_dev_rba_arm_timer(dev, (int64_t)timeout);
    return J_SM_NEXT;
}

// "11." status reply while the card is awaited: 13 is a chip failure.
int emv_process_11(JD_dev_t *dev, JD_rba_reader r) {
    unsigned status = 0;
    if (!JD_rba_parse_status(r, &status)) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Could not determine transaction status");
        return J_SM_ERROR;
    }
    if (status == 13) {
        JD_dev_rba_set_result(dev, JD_RESULT_FAILURE_ICC, "ICC Failure");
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
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "track encryption failure (%d)", enc);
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
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Trackdata is empty");
            return false;
        }
        kvs_set(dev, "trackdata", t.c_str());
        return true;
    }
    bool ok;
    if (enc == JD_RBA_ENC_ONGUARD) {
        ok = JD_dev_rba_parse_enc_onguard(dev, rest, true, err, sizeof err);
    } else if (fields.size() != 3) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Track splitting failure");
        return false;
    } else if (fields[2].empty()) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Encrypted track empty");
        return false;
    } else {
        ok = JD_dev_rba_parse_enc(dev, fields[2], fields[0], fields[1], err, sizeof err);
    }
    if (!ok)
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", err);
    return ok;
}

int card_response(JD_dev_t *dev, JD_rba_reader r, uint64_t *next) {
    dev->params->remove(JD_RBA_KEY_CARD_REQUEST);
    JD_dev_rba_stop_timer(dev);
    if (r.at_end()) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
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
            if (yes(dev, "icc") && yes(dev, "rfid")) {
                JD_dev_rba_set_result(dev, JD_RESULT_FAILURE_CLESS, "Tap Failed");
                return J_SM_ERROR;
            }
            if (yes(dev, "icc")) {
                JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
                JD_dev_rba_set_result(dev, JD_RESULT_FAILURE_ICC, "ICC Failure");
                uint32_t v = version(dev);
                if ((rd && rd->model == JD_RBA_MODEL_IMP657) || v >= 210000) {
                    dev->params->remove(JD_RBA_KEY_EMV_CLESS);
                    dev->params->remove(JD_RBA_KEY_IN_EMV);
                    return go(next, v > 209999 ? EmvStart::RemoveCardWait : EmvStart::RemoveCard);
                }
                return go(next, EmvStart::EmvStatus);
            }
            JD_dev_rba_set_result(dev, JD_RESULT_BADREAD, "Bad read");
            return J_SM_ERROR;
        case '2':
            JD_dev_rba_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            return J_SM_ERROR;
        case '4':
        case '5':
            JD_dev_rba_set_result(dev, JD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit");
            kvs_set(dev, "interface_disabled", "4");
            return J_SM_ERROR;
        case '7':
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device encryption failed");
            return J_SM_ERROR;
        case '9':
            JD_dev_rba_set_result(dev, JD_RESULT_BADREAD, "Bad read");
            return J_SM_ERROR;
        case 'R':
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICENOTLOADED, "Card reader is disabled");
            return J_SM_ERROR;
        default:
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported response (%c) returned",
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
    JD_dev_rba_arm_timer(dev, kLongMs);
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
                JD_dev_rba_send(dev, "11.");
                return (int)J_SM_WAIT;
            }
            case JD_RBA_MSG_CARD_STATUS:
                // The seventh character "R": the card is to be presented again.
                if (r.skip(6) && r.take('R')) {
                    return go(next, EmvStart::Card);
                }
                if (uint64_t t = dev->params->get_uint(JD_RBA_KEY_CARD_TIMEOUT))
                    JD_dev_rba_arm_timer(dev, (int64_t)t);
                return (int)J_SM_WAIT;
            case JD_RBA_MSG_CARD_REQUEST:
            case JD_RBA_MSG_CARD_REQUEST_ONGUARD:
                break;
            default:
                JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
                break;
        }
        return card_response(dev, r, next);
    });
}

int state_emv_status(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    *next = id(EmvStart::EmvProcess);
    JD_dev_rba_send(dev, "11.");
    JD_dev_rba_arm_timer(dev, kLongMs);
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
    JD_dev_rba_send(dev, msg);
    JD_dev_rba_arm_timer(dev, kLongMs);
    return J_SM_NEXT;
}

int emv_start_33(JD_dev_t *dev, JD_rba_reader r, uint64_t *next) {
    uint64_t sub = 0;
    if (!r.digits(2, &sub)) {
        JD_dev_rba_arm_timer(dev, kShortMs);
        return J_SM_WAIT;
    }
    r.skip(1);
    bool cless = dev->params->get_bool(JD_RBA_KEY_EMV_CLESS);
    char err[256] = "";
    unsigned flags = 0;
    switch (sub) {
        case 0:
            if (!status_00(&r)) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Could not initialize EMV transaction");
                return J_SM_ERROR;
            }
            JD_dev_rba_arm_timer(dev, kLongMs);
            return J_SM_WAIT;
        case 1: {
            if (!status_00(&r)) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      "Could not get EMV transaction status");
                return J_SM_ERROR;
            }
            char step = r.skip(32) && !r.at_end() ? (char)r.p[r.pos] : '?';
            JD_dev_rba_arm_timer(dev, kShortMs);
            if (step == 'F') {
                *next = id(EmvStart::Amount);
            } else {
                JD_dev_log(dev, JD_LOG_WARN,
                           "EMV transaction stopped on incorrect step (%c)... resuming", step);
                *next = id(EmvStart::AuthResume);
            }
            return J_SM_NEXT;
        }
        case 2:
        case 3: {
            if (!status_00(&r)) {
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                      sub == 2
                                          ? "Could not get EMV transaction track2 equivalent data"
                                          : "Could not get EMV transaction data");
                return J_SM_ERROR;
            }
            r.skip(3);
            JD_result_t rc = decode_into_icc(dev, r, true, &flags, err, sizeof err);
            if (rc != JD_RESULT_SUCCESS) {
                JD_dev_rba_set_result(dev, rc, "%s", err);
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
            JD_dev_rba_arm_timer(dev, (flags & JD_RBA_CVM_ONLINE_PIN) ? kLongMs : kShortMs);
            return J_SM_WAIT;
        }
        case 5:
            emv_result_05(dev, r);
            if (cless)
                return J_SM_DONE;
            JD_dev_rba_arm_timer(dev, kLongMs);
            return J_SM_WAIT;
        case 9:
            JD_dev_rba_arm_timer(dev, kShortMs);
            return J_SM_WAIT;
        default:
            JD_dev_log(dev, JD_LOG_TRACE, "Unexpected 33 sub type %lld", (long long)sub);
            JD_dev_rba_arm_timer(dev, kShortMs);
            return J_SM_WAIT;
    }
}

int state_emv_process(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_dev_rba_stop_timer(dev);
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
                    JD_dev_rba_set_result(dev, JD_RESULT_CARDREMOVED, "Card removed");
                return (int)J_SM_ERROR;
            case JD_RBA_MSG_EMV:
                return emv_start_33(dev, r, next);
            default:
                JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
                JD_dev_rba_arm_timer(dev, kShortMs);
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
    } else if (!JD_dev_rba_format_amount_message(dev, &msg)) {
        return J_SM_ERROR;
    }
    JD_dev_rba_send(dev, msg);
    return go(next, EmvStart::EmvProcess);
}

int state_auth_resume(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    *next = id(EmvStart::EmvProcess);
    JD_dev_rba_send(dev, "33.09.0000" + fs() + "R" + fs() + fs());
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

// Variable 000606 holds the card's 9F6E of a magnetic-stripe-mode tap.
int state_msd_9F6E(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (version(dev) <= 189999)
        return J_SM_DONE;
    JD_dev_rba_send(dev, "29.00000606");
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

int state_msd_9F6E_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *m = JD_dev_rba_get_response(dev, JD_RBA_MSG_GET_VARIABLE, nullptr);
    if (!m)
        return J_SM_WAIT;
    JD_dev_rba_stop_timer(dev);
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

// --- "EMV start cancel" and the EMV state cleanup ---------------------------------------------

int cancel_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!JD_dev_rba_in_emv(dev))
        return J_SM_DONE;
    JD_dev_rba_send(dev, version(dev) <= 209999 ? "00.00" : "15.6");
    JD_dev_rba_arm_timer(dev, kShortMs);
    return J_SM_NEXT;
}

// The cardholder may take long to pull the card after the cancel, so each
// wait for the terminal's answer allows 90 s, over the 5 s of the send.
int cancel_wait(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int rc = each_message(dev, [&](int64_t id, JD_rba_reader r) {
        JD_dev_rba_stop_timer(dev);
        if (id == JD_RBA_MSG_CARD_STATUS)
            return (int)J_SM_DONE;
        if (id == JD_RBA_MSG_RESET && dev->params->get_bool(JD_RBA_KEY_EMV_CLESS))
            return (int)J_SM_DONE;
        if (id != JD_RBA_MSG_RESET && id != JD_RBA_MSG_POLE_CLEAR && id != JD_RBA_MSG_EMV &&
            r.left() > 0)
            JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
        return (int)J_SM_WAIT;
    });
    if (rc == J_SM_WAIT)
        JD_dev_rba_arm_timer(dev, kCancelWaitMs);
    return rc;
}

int cleanup_emv(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    for (uint64_t k : {JD_RBA_KEY_EMV_CLESS, JD_RBA_KEY_IN_EMV, JD_RBA_KEY_TRANTYPE,
                       JD_RBA_KEY_AMOUNT, JD_RBA_KEY_INTERFACES})
        dev->params->remove(k);
    return J_SM_NEXT;
}

}  // namespace

// --- shared -----------------------------------------------------------------------------------

bool rbapay::status_00(JD_rba_reader *r) {
    uint64_t st = 1;
    return r->digits(2, &st) && st == 0;
}

bool rbapay::update_lang_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    bool changed = dev->params->get_bool(JD_RBA_KEY_CARD_LANGUAGE);
    dev->params->remove(JD_RBA_KEY_CARD_LANGUAGE);
    return changed;
}

int rbapay::removal_post(void *, int sub_status, uint64_t *) {
    return sub_status == J_SM_NEXT || sub_status == J_SM_DONE ? J_SM_DONE : sub_status;
}

int rbapay::wait_emv_message(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *m = JD_dev_rba_get_response(dev, JD_RBA_MSG_EMV, nullptr);
    if (!m)
        return J_SM_WAIT;
    J_parser_destroy(m);
    JD_dev_rba_stop_timer(dev);
    return J_SM_NEXT;
}

JD_result_t rbapay::emv_result_05(JD_dev_t *dev, JD_rba_reader r) {
    char err[256] = "";
    r.skip(5);
    JD_result_t rc = decode_into_icc(dev, r, false, nullptr, err, sizeof err);
    dev->params->remove(JD_RBA_KEY_EMV_CLESS);
    dev->params->remove(JD_RBA_KEY_IN_EMV);
    // An approval comes without a text, and leaves "error" unset.
    if (err[0])
        JD_dev_rba_set_result(dev, rc, "%s", err);
    else
        JD_dev_rba_set_result(dev, rc, nullptr);
    return rc;
}

int rbapay::each_message(JD_dev_t *dev, const std::function<int(int64_t id, JD_rba_reader r)> &fn) {
    for (;;) {
        int64_t id = -1;
        J_parser_t *m = JD_dev_rba_get_message(dev, &id, nullptr);
        if (!m) {
            // A lone acknowledgement mark or a payload without an id: go on
            // with what came after it.
            if (JD_messaging_fan_has_read_messages(dev))
                continue;
            return J_SM_WAIT;
        }
        int rc = fn(id, JD_rba_reader(m));
        J_parser_destroy(m);
        if (rc != J_SM_WAIT)
            return rc;
    }
}

// --- constructors -------------------------------------------------------------------------------

J_state_machine_t *JD_dev_rba_flow_payment_start(void) {
    return J_state_machine_from_table(0, "Starting payment", J_SM_FLAG_DEFAULT, kPaymentStart);
}
J_state_machine_t *JD_dev_rba_flow_payment_begin(void) {
    return J_state_machine_from_table(0, "Begin payment", J_SM_FLAG_DEFAULT, kPaymentBegin);
}
J_state_machine_t *JD_dev_rba_flow_payment_quickremove(void) {
    return J_state_machine_from_table(0, "Continuing payment - quick remove", J_SM_FLAG_DEFAULT,
                                      kQuickRemove);
}
J_state_machine_t *JD_dev_rba_flow_emv_start_cancel(void) {
    return J_state_machine_from_table(
        0, "EMV start cancel", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kEmvStartCancel);
}
J_state_machine_t *JD_dev_rba_flow_emv_start(void) {
    return J_state_machine_from_table(0, "EMV start", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT,
                                      kEmvStart);
}
J_state_machine_t *JD_dev_rba_flow_set_trantype(void) {
    return J_state_machine_from_table(0, "Set transaction type", J_SM_FLAG_DEFAULT, kSetTrantype);
}
J_state_machine_t *JD_dev_rba_flow_set_emv_cless_config(void) {
    return J_state_machine_from_table(0, "Set EMV contactless configuration", J_SM_FLAG_DEFAULT,
                                      kSetClessConfig);
}
J_state_machine_t *JD_dev_rba_flow_set_amount(void) {
    return J_state_machine_from_table(0, "Set amount", J_SM_FLAG_DEFAULT, kSetAmount);
}
J_state_machine_t *JD_dev_rba_cleanup_emv_state(void) {
    return J_state_machine_cleanup_from_table(0, "EMV state", J_SM_FLAG_DEFAULT, kCleanupEmvState);
}

// --- entries ------------------------------------------------------------------------------------

int JD_dev_rba_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                             int64_t timeout_ms) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_CLEAR_FULL,
                            JD_dev_rba_flow_payment_start, [&](JD_dev_t *d) {
                                d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
                                d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
                                d->params->insert_uint(JD_RBA_KEY_INTERFACES, interfaces);
                                d->params->remove(JD_RBA_KEY_CARD_TIMEOUT);
                                d->params->insert_uint(
                                    JD_RBA_KEY_CARD_TIMEOUT,
                                    timeout_ms < 0 ? kDefaultCardTimeout : (uint64_t)timeout_ms);
                                set_bool(d, JD_RBA_KEY_AMOUNT_ZERO, amount == 0);
                                return (int)JD_RESULT_SUCCESS;
                            });
}

int JD_dev_rba_nonfinancial_swipe(JD_dev_t *dev) {
    return JD_dev_rba_payment_start(dev, JD_TRANTYPE_NONFINANCIAL, 0, JD_INTERFACE_MSR, -1);
}

int JD_dev_rba_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_CLEAR_FULL,
                            JD_dev_rba_flow_payment_begin, [&](JD_dev_t *d) {
                                d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
                                d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
                                d->params->insert_uint(JD_RBA_KEY_INTERFACES, interfaces);
                                d->params->insert_bool(JD_RBA_KEY_IS_DEBIT, false);
                                return (int)JD_RESULT_SUCCESS;
                            });
}

int JD_dev_rba_payment_start_cancel(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_IN_EMV,
                            JD_dev_rba_flow_emv_start_cancel);
}

int JD_dev_rba_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit) {
    bool zero = dev && dev->params && dev->params->get_bool(JD_RBA_KEY_AMOUNT_ZERO);
    return JD_dev_rba_entry(
        dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_IN_EMV | JD_RBA_ENTRY_CLEAR_PARTIAL,
        zero ? JD_dev_rba_flow_payment_quickremove : JD_dev_rba_flow_payment_continue,
        [&](JD_dev_t *d) {
            d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
            d->params->insert_bool(JD_RBA_KEY_IS_DEBIT, isdebit != 0);
            if (zero)
                d->params->insert_str(JD_RBA_KEY_AUTH_TLV, kNoHostAnswer);
            return (int)JD_RESULT_SUCCESS;
        });
}

int JD_dev_rba_payment_complete(JD_dev_t *dev, const char *icc_hex, int no_host) {
    return JD_dev_rba_entry(
        dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_IN_EMV | JD_RBA_ENTRY_CLEAR_PARTIAL,
        JD_dev_rba_flow_payment_complete, [&](JD_dev_t *d) {
            d->params->insert_str(JD_RBA_KEY_AUTH_TLV,
                                  icc_hex && *icc_hex ? icc_hex : kNoHostAnswer);
            d->params->insert_bool(JD_RBA_KEY_NO_HOST, no_host != 0);
            return (int)JD_RESULT_SUCCESS;
        });
}

bool rbapay::payment_pole_pre(void *data, int *status, uint64_t *next) {
    return set_pole_pre(data, status, next);
}
