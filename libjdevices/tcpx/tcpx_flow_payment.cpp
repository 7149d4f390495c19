// Card entry: payment start arms the card readers the caller allows, shows
// the transaction prompt and waits for the first card action; a swipe ends
// with the track data, a chip insert goes on into the EMV start. Payment
// begin is payment start and, when the chip asks for it, payment continue.
//
// An attended terminal has separate swipe and insert heads (F0 4/3, 7/7);
// the unattended one has the hybrid reader only (F0 5/3). Whatever wait is
// left armed when the operation is cancelled or times out is cancelled on
// the terminal by the cleanup of the first wait state, the hybrid one too:
// a hybrid wait left behind would take the next card for a dead operation.
// The insert head's and the hybrid reader's waits each have their own
// cancel machine; the prompt and the swipe are cancelled as an input.
//
// Card removal: the reader is asked to report when the card is out; 100 ms
// later "PLEASE REMOVE CARD" is shown once, and from 2 s on the terminal
// beeps every 500 ms until the card is taken (or 90 s pass). The beep and
// display answers come in among the card reader's, so the waiting state
// takes all three and a last state collects the ones still due.
#include <cstdio>
#include <cstring>
#include <string>

#include "jdevices/jd_strings.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::id;

// clang-format off
enum class Start : uint64_t {
    Timer = 1,
    Swipe,
    Insert,
    Hybrid,
    Prompt = 7,
    Action,
    CancelPrompt,
    CancelHybrid,
    CancelInsert,
    Branch = 14,
    Emv,
    CleanPrompt = 17,
    CleanInsert,
    CleanHybrid,
};
int entry_timer(void *, uint64_t *);
int wait_swipe(void *, uint64_t *);
int wait_insert(void *, uint64_t *);
int wait_hybrid(void *, uint64_t *);
int show_prompt(void *, uint64_t *);
int action(void *, uint64_t *);
bool unless_chip(void *, int *, uint64_t *);
bool unless_card(void *, int *, uint64_t *);
int branch(void *, uint64_t *);
J_state_machine_t *start_cleanup();
J_state_machine_t *insert_cleanup();
J_state_machine_t *hybrid_cleanup();
const J_state_row kStart[] = {
    {.id = id(Start::Timer), .status_number = 1, .descr = "starting entry timer",
     .fn = entry_timer},
    {.id = id(Start::Swipe), .status_number = 2, .descr = "requesting wait for mag swipe",
     .fn = wait_swipe, .cleanup = start_cleanup},
    {.id = id(Start::Insert), .status_number = 3, .descr = "requesting wait for insert",
     .fn = wait_insert, .cleanup = insert_cleanup},
    {.id = id(Start::Hybrid), .status_number = 4,
     .descr = "requesting wait for hybrid swipe/insert", .fn = wait_hybrid,
     .cleanup = hybrid_cleanup},
    {.id = id(Start::Prompt), .status_number = 7, .descr = "displaying prompt",
     .fn = show_prompt},
    {.id = id(Start::Action), .status_number = 8, .descr = "receiving payment action",
     .fn = action},
    {.id = id(Start::CancelPrompt), .status_number = 9, .descr = "cancel prompt/swipe",
     .sub = JD_tcpx_flow_cancel_input},
    {.id = id(Start::CancelInsert), .status_number = 11, .descr = "cancel insert",
     .sub = JD_tcpx_flow_cancel_insert, .pre = unless_chip},
    {.id = id(Start::CancelHybrid), .status_number = 10, .descr = "cancel hybrid swipe/insert",
     .sub = JD_tcpx_flow_cancel_swipe_insert, .pre = unless_card},
    {.id = id(Start::Branch), .status_number = 14, .descr = "branch by action", .fn = branch},
    {.id = id(Start::Emv), .status_number = 15, .descr = "start contact EMV",
     .sub = JD_tcpx_flow_emv_contact_start},
};
// clang-format on
// clang-format off
bool clean_waits(void *, int *, uint64_t *);
const J_state_row kStartCleanup[] = {
    {.id = id(Start::CleanPrompt), .status_number = 17, .descr = "cancel prompt/swipe",
     .sub = JD_tcpx_flow_cancel_input, .pre = clean_waits},
};
bool clean_unless_chip(void *, int *, uint64_t *);
// Each reader wait is undone by a cleanup of its own, so that a terminal
// that does not answer one cancel still gets the others.
const J_state_row kInsertCleanup[] = {
    {.id = id(Start::CleanInsert), .status_number = 18, .descr = "cancel insert",
     .sub = JD_tcpx_flow_cancel_insert, .pre = clean_unless_chip},
};
const J_state_row kHybridCleanup[] = {
    {.id = id(Start::CleanHybrid), .status_number = 19, .descr = "cancel hybrid swipe/insert",
     .sub = JD_tcpx_flow_cancel_swipe_insert, .pre = clean_unless_chip},
};
// clang-format on
// clang-format off
enum class Begin : uint64_t { Start = 1, Continue };
bool continue_wanted(void *, int *, uint64_t *);
const J_state_row kBegin[] = {
    {.id = id(Begin::Start), .status_number = 1, .descr = "starting payment",
     .sub = JD_tcpx_flow_payment_start},
    {.id = id(Begin::Continue), .status_number = 2, .descr = "continuing payment",
     .sub = JD_tcpx_flow_emv_continue, .pre = continue_wanted},
};
// clang-format on
// clang-format off
enum class Remove : uint64_t { Ask = 1, Beep, Prompt, Wait, Leftovers, Cancel, CancelAnswer };
int removal_ask(void *, uint64_t *);
int removal_beep(void *, uint64_t *);
int removal_show(void *, uint64_t *);
int removal_wait(void *, uint64_t *);
int removal_leftovers(void *, uint64_t *);
J_state_machine_t *removal_cleanup();
const J_state_row kRemove[] = {
    {.id = id(Remove::Ask), .status_number = 1, .descr = "Requesting card removal", .fn = removal_ask,
     .cleanup = removal_cleanup},
    {.id = id(Remove::Beep), .status_number = 2, .descr = "Requesting beep", .fn = removal_beep},
    {.id = id(Remove::Prompt), .status_number = 3, .descr = "Displaying remove card message",
     .fn = removal_show},
    {.id = id(Remove::Wait), .status_number = 4,
     .descr = "Handling remove card / beep / display responses", .fn = removal_wait},
    {.id = id(Remove::Leftovers), .status_number = 5,
     .descr = "Handling any leftover beep / display responses", .fn = removal_leftovers},
};
// clang-format on
// clang-format off
int removal_cancel(void *, uint64_t *);
int removal_cancel_answer(void *, uint64_t *);
const J_state_row kRemoveCancel[] = {
    {.id = id(Remove::Cancel), .status_number = 6,
     .descr = "Requesting cancel of wait for card removal", .fn = removal_cancel},
    {.id = id(Remove::CancelAnswer), .status_number = 7,
     .descr = "Receiving cancel of wait for card removal", .fn = removal_cancel_answer},
};
// clang-format on
// clang-format off
enum class StopWait : uint64_t { Insert = 3, InsertAnswer, Hybrid, HybridAnswer };
int insert_cancel(void *, uint64_t *);
int insert_cancel_answer(void *, uint64_t *);
const J_state_row kCancelInsert[] = {
    {.id = id(StopWait::Insert), .status_number = 3, .descr = "Requesting card insert cancel",
     .fn = insert_cancel},
    {.id = id(StopWait::InsertAnswer), .status_number = 4, .descr = "Receiving card insert cancel ack",
     .fn = insert_cancel_answer},
};
// clang-format on
// clang-format off
int hybrid_cancel(void *, uint64_t *);
int hybrid_cancel_answer(void *, uint64_t *);
const J_state_row kCancelHybrid[] = {
    {.id = id(StopWait::Hybrid), .status_number = 5,
     .descr = "Request hybrid card swipe/insert cancel", .fn = hybrid_cancel},
    {.id = id(StopWait::HybridAnswer), .status_number = 6,
     .descr = "Recieve hybrid card swipe/insert cancel ack", .fn = hybrid_cancel_answer},
};
// clang-format on

J_state_machine_t *start_cleanup() {
    return J_state_machine_cleanup_from_table(
        0, "cleanup", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kStartCleanup);
}

J_state_machine_t *insert_cleanup() {
    return J_state_machine_cleanup_from_table(
        0, "cleanup insert", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kInsertCleanup);
}

J_state_machine_t *hybrid_cleanup() {
    return J_state_machine_cleanup_from_table(
        0, "cleanup hybrid", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kHybridCleanup);
}

J_state_machine_t *removal_cleanup() {
    return J_state_machine_cleanup_from_table(
        0, "cancel remove card", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kRemoveCancel);
}

}  // namespace

J_state_machine_t *JD_tcpx_flow_payment_start(void) {
    return J_state_machine_from_table(0, "payment start", J_SM_FLAG_DEFAULT, kStart);
}

J_state_machine_t *JD_tcpx_flow_payment_begin(void) {
    return J_state_machine_from_table(0, "begin emv transaction", J_SM_FLAG_DEFAULT, kBegin);
}

J_state_machine_t *JD_tcpx_flow_remove_card(void) {
    return J_state_machine_from_table(0, "remove card", J_SM_FLAG_DEFAULT, kRemove);
}

J_state_machine_t *JD_tcpx_flow_cancel_insert(void) {
    return J_state_machine_from_table(0, "stop waiting for card insert", J_SM_FLAG_DEFAULT,
                                      kCancelInsert);
}

J_state_machine_t *JD_tcpx_flow_cancel_swipe_insert(void) {
    return J_state_machine_from_table(0, "stop waiting for hybrid card swipe/insert",
                                      J_SM_FLAG_DEFAULT, kCancelHybrid);
}

namespace {

using tcpx::dev_of;
using tcpx::go;

constexpr int64_t kDefaultEntryMs = 150000;
constexpr int64_t kPromptMs = 600000;
constexpr unsigned kSwipeBit = 1, kChipBit = 2;
constexpr uint64_t kEntrySwipe = 1, kEntryChip = 2, kEntryVega = 4;
constexpr uint8_t kCmdSwipe = 4, kCmdHybrid = 5, kCmdInsert = 7;
constexpr uint8_t kSubSwipe = 3, kSubHybrid = 3, kSubInsert = 7, kSubRemoval = 12, kSubCancel = 18;
constexpr uint8_t kVegaStop = 17;

unsigned interfaces(JD_dev_t *dev) {
    return (unsigned)dev->params->get_uint(JD_TCPX_KEY_INTERFACES);
}
uint64_t card_entry(JD_dev_t *dev) {
    return dev->params->get_uint(JD_TCPX_KEY_CARD_ENTRY);
}
void set_entry(JD_dev_t *dev, uint64_t how) {
    dev->params->remove(JD_TCPX_KEY_CARD_ENTRY);
    dev->params->insert_uint(JD_TCPX_KEY_CARD_ENTRY, how);
}

int entry_timer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t ms = dev->params->get_int(JD_TCPX_KEY_ENTRY_TIMEOUT, -1);
    if (!dev->params->has(JD_TCPX_KEY_ENTRY_TIMEOUT) || ms < 0)
        ms = kDefaultEntryMs;
    if (ms > 0)
        JD_tcpx_arm_timer(dev, ms);
    return J_SM_NEXT;
}

int wait_swipe(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!JD_tcpx_is_unattended(dev) && (interfaces(dev) & kSwipeBit))
        JD_tcpx_card_request(dev, kCmdSwipe, kSubSwipe, kCmdSwipe);
    return J_SM_NEXT;
}

int wait_insert(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!JD_tcpx_is_unattended(dev) && (interfaces(dev) & kChipBit))
        JD_tcpx_card_request(dev, kCmdInsert, kSubInsert, kCmdInsert);
    return J_SM_NEXT;
}

int wait_hybrid(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (JD_tcpx_is_unattended(dev) && (interfaces(dev) & (kSwipeBit | kChipBit)))
        JD_tcpx_card_request(dev, kCmdHybrid, kSubHybrid, kCmdHybrid);
    return go(next, Start::Prompt);
}

struct EntryPrompt {
    unsigned interfaces;
    uint64_t prompt;
};
const EntryPrompt kEntryPrompts[] = {{1, 87}, {2, 86}, {3, 84}, {4, 88}, {5, 85}, {6, 83}};
constexpr uint64_t kAnyEntryPrompt = 82;

int show_prompt(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string text;
    int trantype = (int)dev->params->get_uint(JD_TCPX_KEY_TRANTYPE);
    if (trantype != 0) {
        const char *name = JD_trantype_to_str((int)dev->current_language, trantype);
        text += name ? name : "";
        text += ' ';
    }
    uint64_t amount = dev->params->get_uint(JD_TCPX_KEY_AMOUNT);
    if (amount != 0) {
        char a[32];
        int n = snprintf(a, sizeof a, "$%llu.%02llu", (unsigned long long)(amount / 100),
                         (unsigned long long)(amount % 100));
        // "$" and at most 14 characters of amount; a longer one is left out.
        if (n > 0 && n - 1 <= 14)
            text += a;
    }
    text += (char)JD_TCPX_FS;
    if (text.size() <= 16)
        text += (char)JD_TCPX_FS;
    uint64_t prompt = kAnyEntryPrompt;
    for (const EntryPrompt &e : kEntryPrompts)
        if (e.interfaces == interfaces(dev))
            prompt = e.prompt;
    const char *p = JD_msg_to_string_dev(dev, prompt);
    text += p ? p : "";
    std::string req = JD_tcpx_prompt_request(true, text.c_str());
    JD_tcpx_add_message(dev, "58", req.data(), req.size());
    JD_tcpx_owe(dev, "58");
    JD_tcpx_arm_timer(dev, kPromptMs);
    return J_SM_NEXT;
}

// --- the swipe ---------------------------------------------------------------------------------

struct MsrText {
    uint8_t status;
    const char *text;
};
const MsrText kMsrFailures[] = {{1, "parity error"},
                                {2, "LRC error"},
                                {3, "unknown first character"},
                                {4, "end of track not found"},
                                {250, "no MSR reader on device"}};

// Track data: track 1 in the reader's six-bit form (0x20 added), track 2
// in its four-bit form (0x30 added). The text is wiped after use.
int take_swipe(JD_dev_t *dev, uint8_t msr_status, const unsigned char *b, size_t n) {
    if (msr_status != 0) {
        for (const MsrText &m : kMsrFailures)
            if (m.status == msr_status) {
                JD_dev_set_result(dev, JD_RESULT_BADREAD, "swipe failed: %s", m.text);
                return J_SM_ERROR;
            }
        JD_dev_set_result(dev, JD_RESULT_BADREAD,
                          "swipe failed with unrecognized status code (0x%02X)", msr_status);
        return J_SM_ERROR;
    }
    if (n < 4) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "payment start failed: invalid swipe response");
        return J_SM_ERROR;
    }
    size_t t2 = b[0];
    if (1 + t2 > n) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "payment start failed: track2 data truncated in swipe response");
        return J_SM_ERROR;
    }
    const unsigned char *track2 = b + 1;
    size_t pos = 1 + t2;
    uint8_t t1_status = 0;
    size_t t1 = 0;
    const unsigned char *track1 = nullptr;
    if (n - pos >= 2) {
        t1_status = b[pos];
        t1 = b[pos + 1];
        pos += 2;
        if (pos + t1 > n) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "payment start failed: track1 data truncated in swipe response");
            return J_SM_ERROR;
        }
        track1 = b + pos;
    }
    std::string out;
    out.reserve(t1 + t2 + 4);
    if (t1 != 0 && t1_status == 0) {
        out += '%';
        for (size_t i = 0; i < t1; i++) out += (char)(track1[i] + 0x20);
        out += '?';
    }
    if (t2 != 0) {
        out += ';';
        for (size_t i = 0; i < t2; i++) out += (char)(track2[i] + 0x30);
        out += '?';
    }
    J_kvs_set(dev->kvs, "trackdata", out.c_str());
    J_wipe(out.data(), out.size());
    return J_SM_NEXT;
}

// --- the insert --------------------------------------------------------------------------------

struct InsertFailure {
    uint8_t status;
    JD_result_t result;
    const char *text;
};
const InsertFailure kInsertFailures[] = {
    {0x04, JD_RESULT_FAILURE_ICC, "couldn't access chip"},
    {'1', JD_RESULT_CARDREMOVED, "smart card removed"},
    {'2', JD_RESULT_FAILURE_ICC, "write or comparison error"},
    {'3', JD_RESULT_FAILURE_ICC, "electrical problem"},
    {'4', JD_RESULT_FAILURE_ICC, "communications error"},
    {'6', JD_RESULT_FAILURE_ICC, "unknown character format"},
    {'8', JD_RESULT_FAILURE_ICC, "mute chip (no communication from card)"},
    {'G', JD_RESULT_FAILURE_ICC, "problem during power on"},
    {'H', JD_RESULT_FAILURE_ICC, "physical problem with ICC interface"},
};

int take_insert(JD_dev_t *dev, uint8_t status, const unsigned char *b, size_t n) {
    set_entry(dev, kEntryChip);
    if (status == 0) {
        // The real status comes after one more byte.
        status = n >= 2 ? b[1] : 0xFF;
    }
    if (status == '0' || status == '5' || status == '7')
        return J_SM_NEXT;
    for (const InsertFailure &f : kInsertFailures)
        if (f.status == status) {
            JD_dev_set_result(dev, f.result, "card insert failed: %s", f.text);
            return J_SM_ERROR;
        }
    JD_dev_set_result(dev, JD_RESULT_FAILURE_ICC,
                      "card insert failed: card insert failed with unknown error code (0x%02X)",
                      status);
    return J_SM_ERROR;
}

int card_action(JD_dev_t *dev, const JD_tcpx_msg_info_t &info, J_parser_t *p) {
    const unsigned char *b = J_parser_data(p);
    size_t n = J_parser_len(p);
    switch (info.command) {
        case kCmdSwipe:
            set_entry(dev, kEntrySwipe);
            JD_dev_log(dev, JD_LOG_INFO, "Magswipe received!");
            return take_swipe(dev, info.status, b, n);
        case kCmdHybrid:
            if (info.status == 1 && (interfaces(dev) & kChipBit)) {
                set_entry(dev, kEntryChip);
                return J_SM_NEXT;
            }
            set_entry(dev, kEntrySwipe);
            JD_dev_log(dev, JD_LOG_INFO, "Magswipe received!");
            J_kvs_set(dev->kvs, "emv_fallback", "chipmalfunction");
            if (n < 1) {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "payment start failed: invalid swipe response");
                return J_SM_ERROR;
            }
            return take_swipe(dev, b[0], b + 1, n - 1);
        case kCmdInsert:
            return take_insert(dev, info.status, b, n);
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "receive payment action failed: invalid card response message type");
            return J_SM_ERROR;
    }
}

int action(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_msg_info_t info;
    int ok = 0;
    J_parser_t *p = nullptr;
    for (;;) {
        p = JD_tcpx_get_any_message(dev, &info, &ok, "receive payment action", 0);
        if (!ok) {
            JD_tcpx_stop_timer(dev);
            return J_SM_ERROR;
        }
        if (!p)
            return J_SM_WAIT;
        // A copy of a reply already taken (the open's, a doubled frame)
        // is no card action; nor is a copy of an answer that cannot be
        // this step's: the insert head's bare answer to a cancel or a
        // removal wait (an insert report with status 0 has the real
        // status after it), a display's answer (the prompt's has a key).
        bool bare = (info.kind == JD_TCPX_MSG_CARD && info.command == kCmdInsert &&
                     info.status == 0 && J_parser_len(p) < 2) ||
                    (info.kind == JD_TCPX_MSG_BASIC && info.id[0] == '5' && info.id[1] == '8' &&
                     info.status == '0' && J_parser_len(p) == 0);
        if (JD_tcpx_is_copy(dev, info, p, bare)) {
            J_parser_destroy(p);
            continue;
        }
        // What a send of an earlier operation left behind is no card action,
        // and the next packet may already be queued behind it: read on.
        if (info.kind == JD_TCPX_MSG_VEGA_ACK) {
            // The ACK of a packet whose operation timed out: VEGA took the
            // packet, so the next one must carry the next id.
            JD_vega_late_ack(dev);
            J_parser_destroy(p);
            continue;
        }
        if (info.kind == JD_TCPX_MSG_VEGA_EMV && info.command == kVegaStop) {
            // A stop of the transaction before this one (VEGA repeats it
            // until it sees an ACK): nothing of this transaction.
            JD_dev_log(dev, JD_LOG_INFO, "Dropping stale EMV stop transaction from VEGA");
            JD_tcpx_taken(dev, info, p);
            J_parser_destroy(p);
            continue;
        }
        break;
    }
    JD_tcpx_taken(dev, info, p);
    int rc = J_SM_ERROR;
    switch (info.kind) {
        case JD_TCPX_MSG_BASIC:
            if (info.id[0] != '5' || info.id[1] != '8') {
                JD_dev_set_result(
                    dev, JD_RESULT_DEVICE_ERROR,
                    "receive payment action failed: invalid basic response message type");
            } else if (info.status == '0' && J_parser_len(p) > 0) {
                char key = (char)J_parser_data(p)[0];
                if (key == 'D' || key == 'E') {
                    JD_dev_set_result(dev, JD_RESULT_CANCEL, "Canceled");
                } else {
                    J_parser_destroy(p);
                    return go(next, Start::Prompt);  // the timer keeps running
                }
            } else {
                JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "prompt display failed");
            }
            break;
        case JD_TCPX_MSG_CARD:
            rc = card_action(dev, info, p);
            break;
        case JD_TCPX_MSG_VEGA_EMV:
            set_entry(dev, kEntryVega);
            rc = J_SM_NEXT;
            break;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "receive payment action failed: invalid response message type");
            break;
    }
    J_parser_destroy(p);
    JD_tcpx_stop_timer(dev);
    return rc == J_SM_NEXT ? go(next, Start::CancelPrompt) : rc;
}

bool unless_chip(void *data, int *, uint64_t *) {
    return !(card_entry(dev_of(data)) & kEntryChip);
}

bool unless_card(void *data, int *, uint64_t *) {
    return !(card_entry(dev_of(data)) & (kEntrySwipe | kEntryChip));
}

// The cleanup of the waits: a failed card entry leaves armed what it had
// not cancelled itself yet (a cancel key on the prompt leaves both reader
// waits armed, a bad swipe the insert wait).
bool clean_waits(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return JD_tcpx_cleanup_wanted(dev, "the card entry's waits",
                                  !dev->params->get_bool(JD_TCPX_KEY_WAITS_CANCELLED));
}

bool clean_unless_chip(void *data, int *status, uint64_t *next) {
    return clean_waits(data, status, next) && unless_chip(data, status, next);
}

int branch(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_TCPX_KEY_WAITS_CANCELLED);
    dev->params->insert_bool(JD_TCPX_KEY_WAITS_CANCELLED, true);
    uint64_t how = card_entry(dev);
    if (how == kEntryChip) {
        JD_dev_log(dev, JD_LOG_INFO, "Starting EMV contact transaction");
        return J_SM_NEXT;
    }
    if (how == kEntryVega) {
        // VEGA spoke before any card reader did: no track data and no chip
        // data to give, so this is no card entry at all.
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "receive payment action failed: EMV packet received before card entry");
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

bool continue_wanted(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *v = J_kvs_get(dev->kvs, "needcontinue");
    bool wanted = v && strcasecmp(v, "yes") == 0;
    J_kvs_remove(dev->kvs, "needcontinue");
    return wanted;
}

// --- the waits cancelled -----------------------------------------------------------------------

// The card reader's waits: an attended terminal has an insert-only reader,
// an unattended one the hybrid reader; each cancel is for its own kind.
// The cancel goes to the insert head either way.

int reader_cancel(JD_dev_t *dev, bool applies) {
    if (!applies)
        return J_SM_DONE;
    // The head that was waiting answers the cancel.
    uint8_t head = JD_tcpx_is_unattended(dev) ? kCmdHybrid : kCmdInsert;
    return JD_tcpx_step_card_request(dev, kCmdInsert, kSubCancel, head, JD_TCPX_REQUEST_MS);
}

// A card reply of `want` with status 0, or the failure text.
int card_reply_ok(JD_dev_t *dev, const char *operation, uint8_t want, const char *failure) {
    uint8_t cmd = 0, status = 0;
    int rc = JD_tcpx_step_card_reply(dev, operation, &cmd, &status);
    if (rc != J_SM_NEXT)
        return rc;
    if (cmd != want || status != 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", failure);
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

int insert_cancel(void *data, uint64_t *) {
    return reader_cancel(dev_of(data), !JD_tcpx_is_unattended(dev_of(data)));
}
int insert_cancel_answer(void *data, uint64_t *) {
    return card_reply_ok(dev_of(data), "cancel insert", kCmdInsert, "cancel insert failed");
}
int hybrid_cancel(void *data, uint64_t *) {
    return reader_cancel(dev_of(data), JD_tcpx_is_unattended(dev_of(data)));
}
int hybrid_cancel_answer(void *data, uint64_t *) {
    return card_reply_ok(dev_of(data), "cancel hybrid swipe/insert", kCmdHybrid,
                         "cancel hybrid swipe/insert failed");
}

// --- card removal ------------------------------------------------------------------------------

constexpr int64_t kRemovalMs = 90000;
constexpr int64_t kFirstPromptMs = 100;
constexpr int64_t kBeepStartMs = 1900;
constexpr int64_t kBeepEveryMs = 500;
constexpr int64_t kLeftoverMs = 300;
constexpr uint64_t kRemovePrompt = 37;

void restart_timer(JD_dev_t *dev, int64_t ms) {
    JD_tcpx_stop_timer(dev);
    JD_tcpx_arm_timer(dev, ms);
}

int removal_ask(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_drop_stale(dev, "card removal", false);
    JD_tcpx_add_card_message(dev, kCmdInsert, kSubRemoval, nullptr, 0);
    JD_tcpx_await(dev, "F0/" + std::to_string(kCmdInsert),
                  "F0/" + std::to_string(kCmdInsert) + "/" + std::to_string(kSubRemoval));
    JD_tcpx_arm_timer(dev, kRemovalMs);
    JD_tcpx_force_delay(dev, kFirstPromptMs);
    return go(next, Remove::Wait);
}

int removal_beep(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_add_message_str(dev, "5B", "5C");
    JD_tcpx_owe(dev, "5B");
    dev->params->remove(JD_TCPX_KEY_BEEP_PENDING);
    dev->params->insert_bool(JD_TCPX_KEY_BEEP_PENDING, true);
    return go(next, Remove::Wait);
}

int removal_show(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->get_bool(JD_TCPX_KEY_REMOVE_SHOWN)) {
        const char *text = JD_msg_to_string_dev(dev, kRemovePrompt);
        std::string req = JD_tcpx_prompt_request(false, text ? text : "");
        JD_tcpx_add_message(dev, "58", req.data(), req.size());
        JD_tcpx_owe(dev, "58");
        dev->params->insert_bool(JD_TCPX_KEY_DISPLAY_PENDING, true);
        dev->params->insert_bool(JD_TCPX_KEY_REMOVE_SHOWN, true);
        JD_emvstatus_update(dev, JD_EMVSTATUS_REMOVECARD);
    }
    return go(next, Remove::Wait);
}

// A beep or display answer: clears its pending mark; J_SM_NEXT for one
// with status '0', J_SM_ERROR for a failed one, J_SM_WAIT for neither.
int side_answer(JD_dev_t *dev, const JD_tcpx_msg_info_t &info) {
    uint64_t key = 0;
    if (info.id[0] == '5' && info.id[1] == 'B')
        key = JD_TCPX_KEY_BEEP_PENDING;
    else if (info.id[0] == '5' && info.id[1] == '8')
        key = JD_TCPX_KEY_DISPLAY_PENDING;
    if (!key)
        return J_SM_WAIT;
    dev->params->remove(key);
    if (info.status == '0')
        return J_SM_NEXT;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                      key == JD_TCPX_KEY_BEEP_PENDING ? "beep failed" : "display failed");
    return J_SM_ERROR;
}

int end_wait(JD_dev_t *dev, int rc) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    if (td && td->force_delay_timer)
        J_event_timer_stop(td->force_delay_timer);
    restart_timer(dev, kLeftoverMs);
    return rc;
}

int removal_wait(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_msg_info_t info;
    int ok = 0;
    J_parser_t *p = nullptr;
    for (;;) {
        p = JD_tcpx_get_any_message(dev, &info, &ok, "remove card", 1);
        if (!ok)
            return end_wait(dev, J_SM_ERROR);
        // The card is out when the reader says so: a late or repeated
        // reader answer (a copy of the insert report, the report of a
        // cancelled wait) is not its word, nor a copy of another reply.
        if (!p || !(info.kind == JD_TCPX_MSG_CARD ? JD_tcpx_pass_over_awaiting(dev, info, p)
                                                  : JD_tcpx_is_copy(dev, info, p)))
            break;
        J_parser_destroy(p);
    }
    if (!p) {
        if (JD_tcpx_force_delay_running(dev))
            return J_SM_WAIT;
        if (dev->params->get_bool(JD_TCPX_KEY_REMOVE_SHOWN)) {
            JD_tcpx_force_delay(dev, kBeepEveryMs);
            return go(next, Remove::Beep);
        }
        JD_tcpx_force_delay(dev, kBeepStartMs);
        return go(next, Remove::Prompt);
    }
    JD_tcpx_taken(dev, info, p);
    J_parser_destroy(p);
    if (info.kind == JD_TCPX_MSG_CARD) {
        if (info.command == kCmdInsert && info.status == 0) {
            dev->params->remove(JD_TCPX_KEY_CARD_OUT);
            dev->params->insert_bool(JD_TCPX_KEY_CARD_OUT, true);
            return end_wait(dev, go(next, Remove::Leftovers));
        }
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "remove card failed");
        return end_wait(dev, J_SM_ERROR);
    }
    if (info.kind == JD_TCPX_MSG_BASIC) {
        int rc = side_answer(dev, info);
        if (rc == J_SM_NEXT)
            return J_SM_WAIT;  // still waiting for the card
        if (rc == J_SM_ERROR)
            return end_wait(dev, J_SM_ERROR);
    }
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                      "remove card failed: received incorrect message response");
    return end_wait(dev, J_SM_ERROR);
}

int removal_leftovers(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_emvstatus_update(dev, JD_EMVSTATUS_NONE);
    while (dev->params->get_bool(JD_TCPX_KEY_BEEP_PENDING) ||
           dev->params->get_bool(JD_TCPX_KEY_DISPLAY_PENDING)) {
        JD_tcpx_msg_info_t info;
        int ok = 0;
        J_parser_t *p = JD_tcpx_get_any_message(dev, &info, &ok, "beep", 1);
        if (!ok)
            return J_SM_ERROR;
        if (!p)
            return J_SM_WAIT;
        J_parser_destroy(p);
        JD_tcpx_settle(dev, JD_tcpx_reply_key(info));
        int rc = info.kind == JD_TCPX_MSG_BASIC ? side_answer(dev, info) : J_SM_WAIT;
        if (rc == J_SM_ERROR) {
            JD_tcpx_stop_timer(dev);
            return J_SM_ERROR;
        }
        // Each answer still due gets its own time; other frames give none,
        // so a terminal that keeps sending cannot hold the operation open.
        if (rc == J_SM_NEXT)
            restart_timer(dev, kLeftoverMs);
    }
    JD_tcpx_stop_timer(dev);
    return J_SM_DONE;
}

int removal_cancel(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!JD_tcpx_cleanup_wanted(dev, "the card removal wait",
                                !dev->params->get_bool(JD_TCPX_KEY_CARD_OUT)))
        return J_SM_DONE;
    return JD_tcpx_step_card_request(dev, kCmdInsert, kSubCancel, kCmdInsert, JD_TCPX_REQUEST_MS);
}

int removal_cancel_answer(void *data, uint64_t *) {
    return card_reply_ok(dev_of(data), "cancel remove card", kCmdInsert,
                         "cancel remove card failed");
}

}  // namespace
