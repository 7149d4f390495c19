// Card entry: reading the card on the terminal (payment start, its retries
// per card interface and the fallback rules), keyed entry, the second half
// of a chip transaction, the failure message, the cancel of a started chip
// transaction, and the cardrequest action's swipe without payment.
#include <cinttypes>
#include <cstdlib>
#include <string>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jdevices/jd_types.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/gui.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"
#include "quilvar/vocab.h"

// Obtains card data by running tables of steps over one shared b_txn_t. A terminal operation takes
// three steps: one starts it, one waits for the terminal, and one turns the answer into card data,
// counters and a result. A failed payment read can loop through a message, card removal and
// completion back to a new start, until a read succeeds, an error ends it or no entry mode is
// left. card.entry, card.emv_flags and card.fallback carry what one step learned to later ones.
// The continuation and the cancel do work only while emv_flags holds 0x20.
J_state_machine_t *b_create_state_machine_cardentry(void);

namespace {
int state_cardentry_start(void *, uint64_t *);
int post_own_status(void *, int, uint64_t *);

enum class CardEntry : uint64_t { Start = 1, Card = 2, Keyed = 3 };
}  // namespace

// Start jumps to exactly one of the other two rows. Both carry post_own_status, which ends this
// machine with the sub-machine, so a finished card read does not run on into keyed entry.
J_state_machine_t *b_create_state_machine_cardentry(void) {
    constexpr int C = B_STATUS_CARD;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(CardEntry::Start), .status_number = C,
         .descr = "Starting card entry", .fn = state_cardentry_start},
        {.id = id(CardEntry::Card), .status_number = C,
         .descr = "Requesting card", .sub = b_create_state_machine_payment, .post = post_own_status},
        {.id = id(CardEntry::Keyed), .status_number = B_STATUS_KEYED,
         .descr = "Requesting keyed entry", .sub = b_create_state_machine_key, .post = post_own_status},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Card entry", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_payment_choose(void *, uint64_t *);

enum class Payment : uint64_t { Choose = 1, Device = 2, Gui = 3 };
}  // namespace

// Same pattern as card entry: one choice, then one sub-machine whose end is this machine's end.
// Retries happen inside the device machine, so the choice between terminal and interface is made
// once per run.
J_state_machine_t *b_create_state_machine_payment(void) {
    constexpr int C = B_STATUS_CARD;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Payment::Choose), .status_number = C,
         .descr = "Starting transaction", .fn = state_payment_choose},
        {.id = id(Payment::Gui), .status_number = C,
         .descr = "Requesting swipe", .sub = b_create_state_machine_swipe_gui, .post = post_own_status},
        {.id = id(Payment::Device), .status_number = C,
         .descr = "Requesting card", .sub = b_create_state_machine_payment_device, .post = post_own_status},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Payment", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_payment_begin(void *, uint64_t *);
int b_state_payment_enter(void *, uint64_t *);
int b_state_payment_process(void *, uint64_t *);
int b_state_payment_done(void *, uint64_t *);
int post_reload(void *, int, uint64_t *);
int post_failure_message(void *, int, uint64_t *);
int post_read_complete(void *, int, uint64_t *);
int post_removed(void *, int, uint64_t *);

// The number 2 is unused, and the table does not list the states in numeric order. Jumps should
// name a state through go() rather than count on the numbers.
enum class PaymentDevice : uint64_t {
    Start = 1,
    Enter = 3,
    Wait = 4,
    Process = 5,
    Done = 6,
    Load = 7,
    RemoveCard = 8,
    FailureMessage = 9,
    Complete = 10,
};
}  // namespace

// The straight path is Start, Enter, Wait, Process, Done. A read that may be retried goes
// FailureMessage, RemoveCard, Complete, and post_read_complete then decides between Enter, Done
// and an error. Load is a side trip that returns to Enter, taken when the terminal says it is not
// loaded.
J_state_machine_t *b_create_state_machine_payment_device(void) {
    constexpr int C = B_STATUS_CARD;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(PaymentDevice::Start), .status_number = C,
         .descr = "Requesting card", .fn = state_payment_begin},
        {.id = id(PaymentDevice::Enter), .status_number = C,
         .descr = "Requesting card", .fn = b_state_payment_enter},
        {.id = id(PaymentDevice::Wait), .status_number = C,
         .descr = "Requesting card", .fn = b_devices_wait_for_device},
        {.id = id(PaymentDevice::Process), .status_number = C,
         .descr = "Requesting card", .fn = b_state_payment_process},
        {.id = id(PaymentDevice::Done), .status_number = 0,
         .descr = "Processing card", .fn = b_state_payment_done},
        {.id = id(PaymentDevice::Load), .status_number = B_STATUS_DEVICELOAD,
         .descr = "Loading device", .sub = b_create_state_machine_device_load, .post = post_reload},
        {.id = id(PaymentDevice::FailureMessage), .status_number = 0,
         .descr = "Displaying entry failure message", .sub = b_create_state_machine_fallbackmessage, .post = post_failure_message},
        {.id = id(PaymentDevice::Complete), .status_number = B_STATUS_EMVCOMPLETE,
         .descr = "Processing EMV complete operation", .sub = b_create_state_machine_emvcomplete, .post = post_read_complete},
        {.id = id(PaymentDevice::RemoveCard), .status_number = B_STATUS_REMOVECARD,
         .descr = "Waiting for card removal", .sub = b_create_state_machine_removecard, .post = post_removed},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Payment - device", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int b_state_continue_enter(void *, uint64_t *);
int b_state_continue_process(void *, uint64_t *);
int state_done(void *, uint64_t *);
int post_continue_complete(void *, int, uint64_t *);

enum class PaymentContinue : uint64_t {
    Enter = 1,
    Wait = 2,
    Process = 3,
    Done = 4,
    RemoveCard = 5,
    Complete = 6,
};
}  // namespace

// Second half of a chip read whose first answer asked for a continue. There is no way back to
// Enter here: a failed continuation is reported, not tried again.
J_state_machine_t *b_create_state_machine_payment_device_continue(void) {
    constexpr int E = B_STATUS_EMVFLOW;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(PaymentContinue::Enter), .status_number = 0,
         .descr = "Processing entry", .fn = b_state_continue_enter},
        {.id = id(PaymentContinue::Wait), .status_number = E,
         .descr = "Processing entry", .fn = b_devices_wait_for_device},
        {.id = id(PaymentContinue::Process), .status_number = E,
         .descr = "Processing entry", .fn = b_state_continue_process},
        {.id = id(PaymentContinue::Done), .status_number = E,
         .descr = "Processing entry", .fn = state_done},
        {.id = id(PaymentContinue::Complete), .status_number = B_STATUS_EMVCOMPLETE,
         .descr = "Processing EMV complete operation", .sub = b_create_state_machine_emvcomplete, .post = post_continue_complete},
        {.id = id(PaymentContinue::RemoveCard), .status_number = B_STATUS_REMOVECARD,
         .descr = "Waiting for card removal", .sub = b_create_state_machine_removecard},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Payment continue - device", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_key_choose(void *, uint64_t *);
int state_keyed_enter(void *, uint64_t *);
int state_keyed_process(void *, uint64_t *);

enum class Key : uint64_t { Choose = 1, Device = 2, Gui = 3 };
}  // namespace

J_state_machine_t *b_create_state_machine_key(void) {
    constexpr int K = B_STATUS_KEYED;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Key::Choose), .status_number = K,
         .descr = "Starting keyed entry", .fn = state_key_choose},
        {.id = id(Key::Gui), .status_number = K,
         .descr = "Requesting keyed entry", .sub = b_create_state_machine_key_gui, .post = post_own_status},
        {.id = id(Key::Device), .status_number = K,
         .descr = "Requesting keyed entry", .sub = b_create_state_machine_key_device, .post = post_own_status},
    };
    // clang-format on
    return J_state_machine_from_table(K, "Key", J_SM_FLAG_DEFAULT, rows);
}

namespace {
enum class KeyDevice : uint64_t { Enter = 1, Wait = 2, Process = 3 };
}  // namespace

// One attempt only: whatever the terminal answers, no step leads back to Enter.
J_state_machine_t *b_create_state_machine_key_device(void) {
    constexpr int K = B_STATUS_KEYED;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(KeyDevice::Enter), .status_number = K,
         .descr = "Requesting keyed entry", .fn = state_keyed_enter},
        {.id = id(KeyDevice::Wait), .status_number = K,
         .descr = "Requesting keyed entry", .fn = b_devices_wait_for_device},
        {.id = id(KeyDevice::Process), .status_number = 0,
         .descr = "Requesting keyed entry", .fn = state_keyed_process},
    };
    // clang-format on
    return J_state_machine_from_table(K, "Key - device", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_fallback_enter(void *, uint64_t *);
int state_take_result(void *, uint64_t *);

enum class Fallback : uint64_t { Enter = 1, Wait = 2, Result = 3, Delay = 4 };
}  // namespace

// Shown between a failed read and the wait for card removal. The steps written here report no
// error of their own, since post_failure_message would turn one into the end of the payment.
J_state_machine_t *b_create_state_machine_fallbackmessage(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Fallback::Enter),
         .descr = "Displaying fallback message", .fn = state_fallback_enter},
        {.id = id(Fallback::Wait),
         .descr = "Displaying fallback message", .fn = b_devices_wait_for_device},
        {.id = id(Fallback::Result),
         .descr = "Displaying fallback message", .fn = state_take_result},
        {.id = id(Fallback::Delay),
         .descr = "Displaying fallback message", .sub = b_create_state_machine_delay},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Fallback message", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_emvcancel_check(void *, uint64_t *);
int state_emvcancel_enter(void *, uint64_t *);
int state_emvcancel_process(void *, uint64_t *);

enum class EmvCancel : uint64_t { Check = 1, Enter = 2, Wait = 3, Process = 4 };
}  // namespace

// Cancels on the terminal a chip transaction that was started but not continued. The steps defined
// here end done or move on even when the terminal refuses, so the caller's own result stays as it
// was.
J_state_machine_t *b_create_state_machine_emvstartcancel(void) {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(EmvCancel::Check),
         .descr = "Checking if cancel is necessary", .fn = state_emvcancel_check},
        {.id = id(EmvCancel::Enter),
         .descr = "Canceling EMV", .fn = state_emvcancel_enter},
        {.id = id(EmvCancel::Wait),
         .descr = "Waiting for device to cancel EMV", .fn = b_devices_wait_for_device},
        {.id = id(EmvCancel::Process),
         .descr = "Processing EMV cancellation", .fn = state_emvcancel_process},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Cancel EMV start", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_cardreq_start(void *, uint64_t *);
int post_cardreq_swipe(void *, int, uint64_t *);
bool pre_cardreq_send(void *, int *, uint64_t *);
int state_cardreq_finish(void *, uint64_t *);

enum class CardRequest : uint64_t { Start = 1, Swipe = 2, Send = 3, Finish = 4 };
}  // namespace

// Reads a card without a payment, asks the payment server what type it is, and answers with the
// card only when the server does not know it. The order matters: Send needs the track data that
// post_cardreq_swipe has checked for.
J_state_machine_t *b_create_state_machine_cardrequest(void) {
    constexpr int C = B_STATUS_CARD;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(CardRequest::Start), .status_number = C,
         .descr = "Starting card request", .fn = state_cardreq_start},
        {.id = id(CardRequest::Swipe), .status_number = C,
         .descr = "Requesting swipe", .sub = b_create_state_machine_swipe, .post = post_cardreq_swipe},
        {.id = id(CardRequest::Send), .status_number = B_STATUS_PELLOX,
         .descr = "Sending data", .sub = b_create_state_machine_pellox, .pre = pre_cardreq_send},
        {.id = id(CardRequest::Finish), .status_number = 0,
         .descr = "Finishing card request", .fn = state_cardreq_finish},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Card request", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int state_swipe_choose(void *, uint64_t *);
int state_swipe_enter(void *, uint64_t *);
int state_swipe_process(void *, uint64_t *);

enum class Swipe : uint64_t { Choose = 1, Device = 2, Gui = 3 };
}  // namespace

J_state_machine_t *b_create_state_machine_swipe(void) {
    constexpr int C = B_STATUS_CARD;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(Swipe::Choose), .status_number = C,
         .descr = "Request swipe", .fn = state_swipe_choose},
        {.id = id(Swipe::Gui), .status_number = C,
         .descr = "Requesting swipe", .sub = b_create_state_machine_swipe_gui, .post = post_own_status},
        {.id = id(Swipe::Device), .status_number = C,
         .descr = "Requesting swipe", .sub = b_create_state_machine_swipe_device, .post = post_own_status},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Swipe", J_SM_FLAG_DEFAULT, rows);
}

namespace {
enum class SwipeDevice : uint64_t { Enter = 1, Wait = 2, Process = 3 };
}  // namespace

J_state_machine_t *b_create_state_machine_swipe_device(void) {
    constexpr int C = B_STATUS_CARD;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(SwipeDevice::Enter), .status_number = C,
         .descr = "Requesting swipe", .fn = state_swipe_enter},
        {.id = id(SwipeDevice::Wait), .status_number = C,
         .descr = "Requesting swipe", .fn = b_devices_wait_for_device},
        {.id = id(SwipeDevice::Process), .status_number = 0,
         .descr = "Requesting swipe", .fn = state_swipe_process},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Swipe - device", J_SM_FLAG_DEFAULT, rows);
}

namespace {

// A terminal must be attached and B_FLAG_GUIONLY must be clear; otherwise payment and keyed entry
// go to the interface.
bool on_terminal(const b_txn_t *txn) {
    return txn->device.dev && !(txn->flags & B_FLAG_GUIONLY);
}

// The sub-machine's end is the machine's end.
int post_own_status(void *, int status, uint64_t *) {
    // Any status other than done becomes an error. No result is set here, so the sub-machine must
    // already have recorded the reason.
    return status == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

int state_done(void *, uint64_t *) {
    return J_SM_DONE;
}

// Collects the display's answer and drops it: a message that could not be shown must not stop the
// retry.
int state_take_result(void *data, uint64_t *) {
    b_devices_get_res(b_flow_txn(data), nullptr);
    return J_SM_NEXT;
}

int state_cardentry_start(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // Stops before anything is started once two reads have come back without usable data, so a
    // terminal that keeps doing so cannot loop forever.
    if (txn->card.missing_data_reads >= 2) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not capture card data");
        return J_SM_ERROR;
    }
    b_txn_start_cardentry(txn);
    // With the card not present there is nothing to insert, tap or swipe, so the data has to be
    // keyed.
    return go(next, b_txn_iscnp(txn) ? CardEntry::Keyed : CardEntry::Card);
}

int state_payment_choose(void *data, uint64_t *next) {
    return go(next, on_terminal(b_flow_txn(data)) ? Payment::Device : Payment::Gui);
}

int state_payment_begin(void *, uint64_t *next) {
    return go(next, PaymentDevice::Enter);
}

// Turns the wait setting from seconds into milliseconds for JD_dev_payment_start. A missing or
// empty setting gives -1, "30" gives 30000, and text that does not start with a number gives 0,
// because strtoll then returns 0.
int64_t card_wait_ms(void) {
    const char *v = b_settings_get_value_key(B_SET_QUILVAR_CARDWAIT);
    if (!v || !*v)
        return -1;
    long long s = strtoll(v, nullptr, 10);
    // Keeps the multiplication from overflowing: 9223372036854774 times 1000 still fits in an
    // int64_t, and anything larger becomes INT64_MAX. A number too big for strtoll comes back as
    // the largest long long and is caught here too.
    if (s > 9223372036854774LL)
        return INT64_MAX;
    return static_cast<int64_t>(s) * 1000;
}

// Starts one read on the terminal. It runs again for every retry and after a reload, so the modes,
// status and amount are worked out afresh each time.
int b_state_payment_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_txn_start_cardentry(txn);
    unsigned modes = b_get_entrymodes(txn);
    // No usable mode is how the retry loop ends. If a counter has passed 1, the message blames the
    // attempts; otherwise the interfaces were not usable in the first place.
    if (modes == 0) {
        if (txn->card.chip_attempts > 1 || txn->card.swipe_attempts > 1 ||
            txn->card.cless_attempts > 1)
            b_txn_set_result(txn, B_ERR_BAD_READ, "Max card entry attempts reached");
        else
            b_txn_set_result(txn, B_ERR_BAD_READ, "No card entry interfaces can be used");
        return J_SM_ERROR;
    }
    // The status shown follows from the modes on offer, so the prompt matches what the terminal
    // will accept on this try.
    int status = b_status_card_from_interfaces(modes);
    b_status_update(txn, status, b_status_card_status_to_str(status));
    int64_t amount = b_txn_calc_amount_num(txn);
    // A negative amount is sent as 0, since -1 cast to uint64_t would be 18446744073709551615. txn
    // is also the callback argument, so it must stay alive until the terminal has answered.
    int rc = JD_dev_payment_start(
        txn->device.dev, b_get_trantype(txn), static_cast<uint64_t>(amount < 0 ? 0 : amount), modes,
        card_wait_ms(), b_devices_event_done, b_devices_update_status, txn);
    // 1 means the terminal took the request; the card itself arrives later, through the callback
    // and the Wait step.
    if (rc == 1) {
        txn->device.pole_ok = 1;
        return J_SM_NEXT;
    }
    // Takes back the card prompt set above, because no read is running.
    b_status_update(txn, 0, nullptr);
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Request payment failure, %s", JD_result_to_str(rc));
    return J_SM_ERROR;
}

// True only for non-empty text made wholly of hex digits. It does not ask for an even length.
bool hex_text(const char *v) {
    if (!v || !*v)
        return false;
    for (const char *p = v; *p; ++p)
        if (J_hex_digit(*p) < 0)
            return false;
    return true;
}

// What every payment answer tells first: chip, contactless.
void note_interfaces(b_txn_t *txn, const J_kvs_t *kvs) {
    // Runs before the result is looked at, because the attempt counters and the failure message
    // depend on the bits set here: 1 for chip, 8 for contactless. Bits are added and never cleared
    // here.
    const char *icc = kvs ? J_kvs_get(kvs, "icc") : nullptr;
    // The value may be a yes word or chip data in hex. "5F34" counts because all its characters
    // are hex digits, while "no" fails the hex test at its first letter.
    if (icc && *icc && (J_ini_truth(icc, false) || hex_text(icc))) {
        txn->card.entry |= 1;
        // The chip was read after all, so an earlier fallback mark no longer holds. Without this,
        // state_payment_done would report a fallback for a chip read.
        txn->card.fallback = 0;
    }
    if (b_flow_kvs_true(kvs, "rfid")) {
        txn->card.entry |= 8;
        b_enc_dict_insert(txn->card.carddata, "rfid", "yes");
    }
}

// Moves the terminal's wishes from the answer into emv_flags. Each one assigns rather than adds,
// so the last true one wins: goonline with needcomplete leaves 0x40, not 0x48. With none true the
// old value stays. The keys are removed so that the later merge does not take them for card data.
void set_emv_flags_from(b_txn_t *txn, J_kvs_t *kvs, bool with_continue) {
    if (b_flow_kvs_true(kvs, "goonline"))
        txn->card.emv_flags = 8;
    J_kvs_remove(kvs, "goonline");
    // The continuation passes false, so needcontinue is neither read nor removed on that path.
    if (with_continue) {
        if (b_flow_kvs_true(kvs, "needcontinue"))
            txn->card.emv_flags = 0x20;
        J_kvs_remove(kvs, "needcontinue");
    }
    if (b_flow_kvs_true(kvs, "needcomplete"))
        txn->card.emv_flags = 0x40;
    J_kvs_remove(kvs, "needcomplete");
}

// BADPIN and CARDDECLINE: the card declined on its own.
void card_declined(b_txn_t *txn, int result, const J_kvs_t *kvs) {
    // The callers go on to the Complete state after this. The 2 in emv_flags makes the post
    // function there return an error even when completion succeeds, so the decline recorded here
    // ends the flow.
    txn->card.entry |= 1;
    txn->card.emv_flags = 2;
    b_enc_dict_insert(txn->card.carddata, "offline_decline",
                      result == JD_RESULT_BADPIN ? "badpin" : "carddecline");
    b_txn_set_result(txn, B_ERR_EMV_CARD_DENY, "%s",
                     b_devices_error(kvs, "Declined by card").c_str());
    b_flow_card_merge(txn, kvs);
}

// Ends in an error at once, without the completion step, but still keeps what was read before the
// card left.
int card_removed(b_txn_t *txn, const J_kvs_t *kvs) {
    txn->card.entry |= 1;
    b_txn_set_result(txn, B_ERR_EMV_CARD_REMOVED, "%s",
                     b_devices_error(kvs, "Card removed").c_str());
    b_flow_card_merge(txn, kvs);
    return J_SM_ERROR;
}

// Ends in an error both ways; what differs is the result left in the reply. The language the
// cardholder chose is kept even on a cancel.
int canceled_read(b_txn_t *txn, const J_kvs_t *kvs) {
    const char *lang = kvs ? J_kvs_get(kvs, "language") : nullptr;
    if (lang && *lang)
        b_enc_dict_insert(txn->card.carddata, "language", lang);
    if (txn->reply.saved_result) {
        // The cardholder was asked to retry: the POS gets the server's answer.
        J_kvs_destroy(txn->reply.result);
        // The saved result changes owner: the current one is freed first, and the saved pointer is
        // cleared so that the same object is not held, and later freed, twice. The auth outcome
        // moves with it so that the two agree.
        txn->reply.result = txn->reply.saved_result;
        txn->reply.saved_result = nullptr;
        txn->auth_outcome = txn->saved_auth_outcome;
        txn->saved_auth_outcome = B_AUTH_NONE;
        return J_SM_ERROR;
    }
    b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
    return J_SM_ERROR;
}

// Judges the terminal's answer and picks the next state, with Done as the default. Cases that
// allow another try bump a counter first, because b_state_payment_enter looks at the counters when
// no mode is left.
int b_state_payment_process(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres res(txn);
    J_kvs_t *kvs = res.kvs;
    int result = res.result;
    note_interfaces(txn, kvs);
    // The disabled interfaces add up over the tries: 2 in one answer and 4 in the next give 6. The
    // key is removed so that it does not end up in the card data.
    if (const char *d = kvs ? J_kvs_get(kvs, "interface_disabled") : nullptr) {
        if (*d)
            txn->card.disabled_interfaces |= static_cast<unsigned>(strtoul(d, nullptr, 10));
        J_kvs_remove(kvs, "interface_disabled");
    }
    *next = id(PaymentDevice::Done);
    switch (result) {
        case JD_RESULT_SUCCESS: {
            const char *e = kvs ? J_kvs_get(kvs, "e_trackdata") : nullptr;
            // Checked before anything is merged, so plain card data is not stored for a
            // transaction that demands encryption.
            if ((txn->flags & B_FLAG_ENCRYPTEDONLY) && !(e && *e)) {
                b_txn_set_result(txn, B_ERR_DEVICE_ERROR,
                                 "Encrypted card data requested, but unencrypted output received");
                return J_SM_ERROR;
            }
            // Must come before the fallback check: a chip malfunction has to overwrite these flags
            // with 4.
            set_emv_flags_from(txn, kvs, true);
            if (const char *fb = kvs ? J_kvs_get(kvs, "emv_fallback") : nullptr) {
                ++txn->card.chip_attempts;
                // The terminal fell back within the same read. A malfunction still needs the
                // completion step, and post_read_complete then accepts the stripe data if it is
                // there. No matching application needs only the mark, so the flow goes on to Done.
                if (J_str_ieq(fb, "chipmalfunction")) {
                    txn->card.emv_flags = 4;
                    b_enc_dict_insert(txn->card.carddata, "offline_decline", "chipmalfunction");
                    txn->card.fallback = 1;
                    *next = id(PaymentDevice::Complete);
                } else if (J_str_ieq(fb, "noaidmatch")) {
                    txn->card.fallback = 2;
                }
                // The raw value is dropped here; state_payment_done writes the final one from
                // card.fallback.
                J_kvs_remove(kvs, "emv_fallback");
            }
            b_flow_card_merge(txn, kvs);
            // Contactless is tested first because such a read can also carry chip data: entry 9
            // counts as a tap, not as an insert.
            if (txn->card.entry & 8)
                ++txn->card.cless_attempts;
            else if (txn->card.entry & 1)
                ++txn->card.chip_attempts;
            else
                ++txn->card.swipe_attempts;
            return J_SM_NEXT;
        }
        case JD_RESULT_CANCEL:
            return canceled_read(txn, kvs);
        case JD_RESULT_CORRECTION:
        case JD_RESULT_TIMEOUT:
            return b_flow_device_result(txn, result, kvs);
        case JD_RESULT_BADREAD:
            // A bad read without the contactless bit is counted as a swipe, even if the chip bit
            // is set.
            if (txn->card.entry & 8) {
                ++txn->card.cless_attempts;
                txn->reply.reject_reason = B_REPRESENT_BAD_TAP;
            } else {
                ++txn->card.swipe_attempts;
                txn->reply.reject_reason = B_REPRESENT_BAD_SWIPE;
            }
            return go(next, PaymentDevice::FailureMessage);
        case JD_RESULT_BADPIN:
        case JD_RESULT_CARDDECLINE:
            // No failure message and no retry: the card has decided, and only the completion
            // remains.
            card_declined(txn, result, kvs);
            return go(next, PaymentDevice::Complete);
        case JD_RESULT_CARDREMOVED:
            return card_removed(txn, kvs);
        case JD_RESULT_UNSUPPORTEDCARD:
            if (txn->card.entry & 8)
                ++txn->card.cless_attempts;
            else
                ++txn->card.chip_attempts;
            txn->reply.reject_reason = B_REPRESENT_UNSUPPORTED_CARD;
            // Marks that the card's applications did not fit, which also selects message 6 for a
            // card that was not tapped.
            txn->card.fallback = 2;
            return go(next, PaymentDevice::FailureMessage);
        case JD_RESULT_CHIPCARDSWIPED:
            ++txn->card.swipe_attempts;
            // The card has a chip but was swiped, so the next try asks for an insert.
            txn->card.force_insert = 1;
            txn->reply.reject_reason = B_REPRESENT_CHIP_CARD_SWIPED;
            return go(next, PaymentDevice::FailureMessage);
        case JD_RESULT_FAILURE_ICC:
            ++txn->card.chip_attempts;
            txn->card.entry |= 1;
            // 4 marks a chip failure. post_read_complete sees it and starts another read unless
            // stripe data without chip data is already present.
            txn->card.emv_flags = 4;
            txn->reply.reject_reason = B_REPRESENT_BAD_INSERT;
            // If the next read is a swipe, this mark survives and is reported with the card. If it
            // is a chip read, note_interfaces clears it.
            txn->card.fallback = 1;
            b_enc_dict_insert(txn->card.carddata, "offline_decline", "chipmalfunction");
            b_flow_card_merge(txn, kvs);
            return go(next, PaymentDevice::FailureMessage);
        case JD_RESULT_FAILURE_CLESS:
            ++txn->card.cless_attempts;
            txn->card.entry |= 1;
            txn->card.emv_flags = 4;
            txn->reply.reject_reason = B_REPRESENT_BAD_TAP;
            b_enc_dict_insert(txn->card.carddata, "offline_decline", "chipmalfunction");
            b_flow_card_merge(txn, kvs);
            // Skips the message and the wait for removal, unlike a failed insert; the 4 in
            // emv_flags then leads to another try.
            return go(next, PaymentDevice::Complete);
        case JD_RESULT_CLESS_OVERLIMIT:
            ++txn->card.cless_attempts;
            txn->reply.reject_reason = B_REPRESENT_OVER_TRAN_LIMIT_TAP;
            return go(next, PaymentDevice::Done);
        case JD_RESULT_DEVICENOTLOADED:
            b_txn_set_result(txn, B_ERR_DEVICE_NOT_LOADED, "%s",
                             b_devices_error(kvs, "Device not loaded").c_str());
            // One reload per transaction: reload_tried is not cleared here, so a terminal that
            // still says it is not loaded ends with the error set just above.
            if (!txn->reload_tried) {
                // Wipes that error before the reload, with an empty result and the plain failure
                // code, so a read that succeeds afterwards does not carry it.
                J_kvs_destroy(txn->reply.result);
                txn->reply.result = J_kvs_create(1);
                txn->reply.errcode = B_ERR_FAILURE;
                txn->device.load_need = B_LOAD_NEED_PARTS;
                txn->reload_tried = 1;
                return go(next, PaymentDevice::Load);
            }
            return J_SM_ERROR;
        default:
            b_txn_set_result(txn, B_ERR_FAILURE2, "%s", b_devices_error(kvs, "Failure").c_str());
            return J_SM_ERROR;
    }
}

// The one place where the fallback reason enters the card data on the way out. With fallback 0
// nothing is written.
int b_state_payment_done(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (txn->card.fallback == 1)
        b_enc_dict_insert(txn->card.carddata, "emv_fallback", "chipmalfunction");
    else if (txn->card.fallback == 2)
        b_enc_dict_insert(txn->card.carddata, "emv_fallback", "noaidmatch");
    return J_SM_DONE;
}

// A loaded terminal starts the read from the beginning; the old one cannot be resumed.
int post_reload(void *, int status, uint64_t *next) {
    return status == J_SM_DONE ? go(next, PaymentDevice::Enter) : J_SM_ERROR;
}

int post_failure_message(void *, int status, uint64_t *next) {
    return status == J_SM_DONE ? go(next, PaymentDevice::RemoveCard) : J_SM_ERROR;
}

// Needs stripe data, plain or encrypted, and no chip data. With both present the card still counts
// as a chip card.
bool fell_back_to_stripe(const b_txn_t *txn) {
    return !b_flow_card_has(txn, "icc") &&
           (b_flow_card_has(txn, "trackdata") || b_flow_card_has(txn, "e_trackdata"));
}

// Decides what follows a completion: a finished read, another try or the end.
int post_read_complete(void *data, int status, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != J_SM_DONE)
        return J_SM_ERROR;
    // A chip failure is tried again unless the stripe already gave the data. In that case the
    // failure mark and the decline reason are taken off, because the card is now a plain swipe.
    if (txn->card.emv_flags & 4) {
        if (fell_back_to_stripe(txn)) {
            txn->card.emv_flags = 0;
            b_enc_dict_remove(txn->card.carddata, "offline_decline");
            return go(next, PaymentDevice::Done);
        }
        return go(next, PaymentDevice::Enter);
    }
    // Reached after bad reads and unsupported or wrongly swiped cards: they are tried again unless
    // the card was pulled out. A decline (2) or a payment server error falls through to the error
    // below, with its result already set.
    if (!(txn->card.emv_flags & 2) && txn->upstream.upstream_status != B_UPSTREAM_ERROR)
        return txn->reply.errcode == B_ERR_EMV_CARD_REMOVED ? J_SM_ERROR
                                                            : go(next, PaymentDevice::Enter);
    return J_SM_ERROR;
}

// The completion waits until the card is out, so the next read does not start on the same inserted
// card.
int post_removed(void *, int status, uint64_t *next) {
    return status == J_SM_DONE ? go(next, PaymentDevice::Complete) : J_SM_ERROR;
}

// --- continuation -----------------------------------------------------------------

int b_state_continue_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // Nothing to continue unless a chip was read and the terminal asked for it with needcontinue.
    // Ending done lets callers run this machine for every card.
    if (!(txn->card.entry & 1) || !(txn->card.emv_flags & 0x20))
        return J_SM_DONE;
    int64_t amount = b_txn_calc_amount_num(txn);
    // Either of the two debit classes counts as debit for the terminal.
    int debit = (txn->card.cardclass & (B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT)) ? 1 : 0;
    int rc =
        JD_dev_payment_continue(txn->device.dev, static_cast<uint64_t>(amount < 0 ? 0 : amount),
                                debit, b_devices_event_done, b_devices_update_status, txn);
    if (rc == 1)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Request payment continue failure, %s",
                     JD_result_to_str(rc));
    return J_SM_ERROR;
}

// Like the payment's process step, but without counters or retries: a bad read lands in the
// default case and fails.
int b_state_continue_process(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres res(txn);
    J_kvs_t *kvs = res.kvs;
    int result = res.result;
    note_interfaces(txn, kvs);
    *next = id(PaymentContinue::Done);
    switch (result) {
        case JD_RESULT_SUCCESS:
            set_emv_flags_from(txn, kvs, false);
            b_flow_card_merge(txn, kvs);
            // This action alone still needs the completion step after a good answer; the others
            // stop at Done.
            if (txn->action == B_ACTION_TXNSTART)
                *next = id(PaymentContinue::Complete);
            return J_SM_NEXT;
        case JD_RESULT_CANCEL:
            return canceled_read(txn, kvs);
        case JD_RESULT_CORRECTION:
        case JD_RESULT_TIMEOUT:
            return b_flow_device_result(txn, result, kvs);
        case JD_RESULT_CARDREMOVED:
            return card_removed(txn, kvs);
        case JD_RESULT_BADPIN:
        case JD_RESULT_CARDDECLINE:
            card_declined(txn, result, kvs);
            return go(next, PaymentContinue::Complete);
        default:
            b_txn_set_result(txn, B_ERR_FAILURE2, "%s", b_devices_error(kvs, "Failure").c_str());
            return J_SM_ERROR;
    }
}

// Same judgement as post_read_complete, but where that one returns to Enter, this one only moves
// on, because the card is not read again.
int post_continue_complete(void *data, int status, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != J_SM_DONE)
        return J_SM_ERROR;
    if (txn->card.emv_flags & 4) {
        if (fell_back_to_stripe(txn)) {
            txn->card.emv_flags = 0;
            return J_SM_DONE;
        }
        return J_SM_NEXT;
    }
    if (!(txn->card.emv_flags & 2) && txn->upstream.upstream_status != B_UPSTREAM_ERROR)
        return txn->reply.errcode == B_ERR_EMV_CARD_REMOVED ? J_SM_ERROR : J_SM_NEXT;
    return J_SM_ERROR;
}

// --- keyed entry ---------------------------------------------------------------------

int state_key_choose(void *data, uint64_t *next) {
    return go(next, on_terminal(b_flow_txn(data)) ? Key::Device : Key::Gui);
}

// Starts keyed entry on the terminal. As with the payment, the amount is floored at 0 before the
// unsigned cast, and 1 is the only return that means started.
int state_keyed_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // Builds a bit mask: 1 unless a gift card is asked for, 2 for CVV, 4 for AVS. An ordinary card
    // with both gives 7; a gift card with CVV alone gives 2.
    unsigned checks = (txn->card.req_cardclass & B_CARDCLASS_GIFT) ? 0 : 1;
    if (txn->flags & B_FLAG_CVV)
        checks |= 2;
    if (txn->flags & B_FLAG_AVS)
        checks |= 4;
    int64_t amount = b_txn_calc_amount_num(txn);
    int rc = JD_dev_keyed(txn->device.dev, b_get_trantype(txn),
                          static_cast<uint64_t>(amount < 0 ? 0 : amount), checks,
                          b_devices_event_done, txn);
    if (rc == 1)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Keyed failed, %s", JD_result_to_str(rc));
    return J_SM_ERROR;
}

int state_keyed_process(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres res(txn);
    J_kvs_t *kvs = res.kvs;
    int result = res.result;
    if (result != JD_RESULT_SUCCESS)
        return b_flow_device_result(txn, result, kvs);
    const char *ea = kvs ? J_kvs_get(kvs, "e_account") : nullptr;
    const char *ed = kvs ? J_kvs_get(kvs, "e_datafield") : nullptr;
    // Either encrypted field is enough; the entry is refused only when both are missing or empty.
    if ((txn->flags & B_FLAG_ENCRYPTEDONLY) && !(ea && *ea) && !(ed && *ed)) {
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR,
                         "Encrypted keyed requested, but unencrypted output received");
        return J_SM_ERROR;
    }
    b_flow_card_merge(txn, kvs);
    return J_SM_NEXT;
}

// --- failure message ---------------------------------------------------------------------

int state_fallback_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // Without a display the message is skipped, and ending done lets the retry go on.
    if (!txn->device.dev || !(txn->device.caps & JD_CAPS_DISPLAY))
        return J_SM_DONE;
    // The first match wins. A tap gives 42 whatever else is set, a card with no matching
    // application 6, another chip failure 41, and anything else, such as a bad swipe, 40.
    uint64_t id = (txn->card.entry & 8)     ? 42
                  : txn->card.fallback == 2 ? 6
                  : (txn->card.entry & 1)   ? 41
                                            : 40;
    const char *text = b_get_display_message(txn, id);
    if (JD_dev_display_string(txn->device.dev, text ? text : "", b_devices_event_done, txn) == 1)
        return J_SM_NEXT;
    return J_SM_DONE;
}

// --- cancel of a started chip transaction -------------------------------------------------

int state_emvcancel_check(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // 0x20 means the terminal is still waiting to be continued. Without it nothing is open and no
    // command is sent.
    if (!(txn->card.emv_flags & 0x20))
        return J_SM_DONE;
    // Cleared before the command goes out, so a second run of this machine sends no second cancel,
    // and b_state_continue_enter no longer sees anything to continue.
    txn->card.emv_flags &= ~0x20;
    return J_SM_NEXT;
}

int state_emvcancel_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    return JD_dev_payment_start_cancel(txn->device.dev, b_devices_event_done, txn) == 1 ? J_SM_NEXT
                                                                                        : J_SM_DONE;
}

int state_emvcancel_process(void *data, uint64_t *) {
    // The answer is collected but not judged; a failed cancel changes no result.
    b_devices_get_res(b_flow_txn(data), nullptr);
    return J_SM_DONE;
}

// --- cardrequest ---------------------------------------------------------------------------

int state_cardreq_start(void *data, uint64_t *) {
    // The action is refused before the cardholder is prompted unless the setting has bit 2.
    if (b_settings_unsupportedcard_req_type() & 2)
        return J_SM_NEXT;
    b_txn_set_result(b_flow_txn(data), B_ERR_INVALID_PARAM, "request not enabled");
    return J_SM_ERROR;
}

int post_cardreq_swipe(void *data, int status, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    if (status != J_SM_DONE)
        return J_SM_ERROR;
    // The server is asked with plain track data, so a card read only in encrypted form cannot be
    // classified and stops here.
    if (b_flow_card_has(txn, "trackdata"))
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_CARD_NOT_SUPPORTED, "Missing unencrypted trackdata");
    return J_SM_ERROR;
}

bool pre_cardreq_send(void *data, int *, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_pellox_request_set(txn, "action", "cardtype");
    // The value belongs to this function until b_enc_dict_free_value takes it back, so it must not
    // be touched after that call.
    char *track = b_enc_dict_get_direct(txn->card.carddata, "trackdata");
    b_pellox_request_set(txn, "trackdata", track);
    b_enc_dict_free_value(track);
    return true;
}

// The payment server's answer is judged first: without one the card is
// neither financial nor not.
int state_cardreq_finish(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    const char *type =
        txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "cardtype") : nullptr;
    // A status that is neither success nor error is still accepted if it brought a card type.
    // Otherwise the server's own text is reported, or a fixed one when it sent none.
    if (txn->upstream.upstream_status == B_UPSTREAM_ERROR ||
        (txn->upstream.upstream_status != B_UPSTREAM_SUCCESS && !(type && *type))) {
        const char *v = txn->upstream.upstream_resp
                            ? J_kvs_get(txn->upstream.upstream_resp, "verbiage")
                            : nullptr;
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s",
                         v && *v ? v : "Card type response not received");
        return J_SM_ERROR;
    }
    // Only a type the server calls unknown is handed back. A successful answer without any type
    // goes on to the refusal below, just like a known financial card.
    if (type && J_str_ieq(type, "unknown")) {
        b_state_cardclass_unsupportedcard_response(txn);
        return J_SM_DONE;
    }
    b_txn_set_result(txn, B_ERR_CARD_NOT_SUPPORTED, "financial card");
    return J_SM_ERROR;
}

// --- swipe without payment ------------------------------------------------------------------

int state_swipe_choose(void *data, uint64_t *next) {
    b_txn_t *txn = b_flow_txn(data);
    // The interface is used only when it is there, offers feature bit 1, and no terminal is
    // attached. Unlike on_terminal, this choice does not look at B_FLAG_GUIONLY.
    bool gui = txn->gui && (b_gui_features() & 1) && !txn->device.dev;
    return go(next, gui ? Swipe::Gui : Swipe::Device);
}

int state_swipe_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // Takes no amount or entry modes, as no payment is behind this read.
    int rc = JD_dev_nonfinancial_swipe(txn->device.dev, b_devices_event_done, txn);
    if (rc == 1)
        return J_SM_NEXT;
    b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Swipe failed, %s", JD_result_to_str(rc));
    return J_SM_ERROR;
}

// One attempt, with no counters: a bad read is reported at once instead of leading to a message
// and another try.
int state_swipe_process(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres res(txn);
    J_kvs_t *kvs = res.kvs;
    int result = res.result;
    if (result == JD_RESULT_SUCCESS) {
        const char *e = kvs ? J_kvs_get(kvs, "e_trackdata") : nullptr;
        // Same rule as in the payment: under B_FLAG_ENCRYPTEDONLY an answer without e_trackdata is
        // refused before it is merged.
        if ((txn->flags & B_FLAG_ENCRYPTEDONLY) && !(e && *e)) {
            b_txn_set_result(txn, B_ERR_DEVICE_ERROR,
                             "Encrypted swipe requested, but unencrypted output received");
            return J_SM_ERROR;
        }
        b_flow_card_merge(txn, kvs);
        return J_SM_NEXT;
    }
    if (result == JD_RESULT_BADREAD) {
        b_txn_set_result(txn, B_ERR_BAD_READ, "%s", b_devices_error(kvs, "Bad read").c_str());
        return J_SM_ERROR;
    }
    return b_flow_device_result(txn, result, kvs);
}

}  // namespace
