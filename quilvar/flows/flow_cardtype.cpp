// Card type and card class: what the payment server calls the card, the
// class that follows from it, the merchant's accepted classes and the card
// entry, and the cardholder's choice on the terminal when several classes
// remain.
#include <string>

#include "jdevices/jd_ops.h"
#include "jdevices/jd_strings.h"
#include "jdevices/jd_types.h"
#include "jstdlib/text.h"
#include "quilvar/devices.h"
#include "quilvar/encdict.h"
#include "quilvar/flows/flow_steps.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"
#include "quilvar/vocab.h"

namespace {
// Settles txn->card.cardclass in two state machines that share the transaction. The card type
// machine either fixes a PIN class from the request alone or asks the payment server and maps its
// answer to a class, leaving 0 or B_CARDCLASS_UNKNOWN where the answer does not decide. The card
// class machine takes over from there: it turns the merchant's classes into prompt bits, asks the
// terminal if several bits remain, and stores the choice. It has to run second, because it reads
// the class, debit network and server response that the first one leaves behind.
int b_state_cardtype_start(void *, uint64_t *);
int b_state_cardtype_end(void *, uint64_t *);

enum class CardType : uint64_t { Start = 1, Send = 2, End = 3 };
}  // namespace

// Start can finish the machine with J_SM_DONE, and then neither the exchange with the payment
// server nor End runs. End therefore relies on Start having filled a request and Send having left
// its outcome in txn->upstream.
J_state_machine_t *b_create_state_machine_cardtype(void) {
    constexpr int P = B_STATUS_PELLOX;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(CardType::Start), .status_number = P,
         .descr = "Requesting card type", .fn = b_state_cardtype_start},
        {.id = id(CardType::Send), .status_number = P,
         .descr = "Sending data", .sub = b_create_state_machine_pellox},
        {.id = id(CardType::End), .status_number = 0,
         .descr = "Determining card type", .fn = b_state_cardtype_end},
    };
    // clang-format on
    return J_state_machine_from_table(P, "Card type", J_SM_FLAG_DEFAULT, rows);
}

namespace {
int b_state_cardclass_enter(void *, uint64_t *);
int b_state_cardclass_process(void *, uint64_t *);

enum class CardClass : uint64_t { Enter = 1, Wait = 2, Process = 3 };
}  // namespace

// Enter finishes the machine itself when no question is needed; Wait and Process run only after
// the terminal has accepted a prompt.
J_state_machine_t *b_create_state_machine_cardclass(void) {
    constexpr int C = B_STATUS_CARDCLASS;
    // clang-format off
    static const J_state_row rows[] = {
        {.id = id(CardClass::Enter), .status_number = C,
         .descr = "Requesting card class", .fn = b_state_cardclass_enter},
        {.id = id(CardClass::Wait), .status_number = C,
         .descr = "Waiting for card class selection", .fn = b_devices_wait_for_device},
        {.id = id(CardClass::Process), .status_number = 0,
         .descr = "Processing card class selection", .fn = b_state_cardclass_process},
    };
    // clang-format on
    return J_state_machine_from_table(C, "Card class", J_SM_FLAG_DEFAULT, rows);
}

// Answers with the card's data instead of a payment. The callers return J_SM_ERROR right after it,
// so the flow stops with this result in place.
void b_state_cardclass_unsupportedcard_response(b_txn_t *txn) {
    // Both branches yield a dictionary owned here, hence the destroy below. Without card data an
    // empty one is still needed to carry the verbiage.
    J_kvs_t *d = txn->card.carddata ? b_enc_dict_to_unenc(txn->card.carddata) : J_kvs_create(1);
    J_kvs_set(d, "verbiage", "non-financial data returned");
    b_txn_set_result_dict(txn, B_ERR_NONFINANCIAL, d);
    J_kvs_destroy(d);
    txn->auth_outcome = B_AUTH_NONFINANCIAL;
}

namespace {

// The terminal's class prompt bits and the service's classes, in the order
// a choice is looked up.
struct ClassRow {
    // Zero ends the table, so no real row may use it.
    unsigned terminal;
    uint32_t service;
};
constexpr ClassRow b_prompt_card_type_list[] = {
    {1, B_CARDCLASS_CREDIT}, {2, B_CARDCLASS_DEBIT}, {8, B_CARDCLASS_EBTFS},
    {4, B_CARDCLASS_EBTCB},  {16, B_CARDCLASS_GIFT}, {0, 0},
};

// Matches the whole value, not a contained bit: 2 gives B_CARDCLASS_DEBIT, while 10 (2 and 8
// together) matches no row and gives 0. The enter step depends on this to tell a single offer from
// a real choice.
uint32_t service_class_of(unsigned terminal_bits) {
    for (const ClassRow *r = b_prompt_card_type_list; r->terminal; ++r)
        if (r->terminal == terminal_bits)
            return r->service;
    return 0;
}

// Null covers both a missing response and a missing key, so callers need no separate check that
// the server answered.
const char *resp(const b_txn_t *txn, const char *key) {
    return txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, key) : nullptr;
}

std::string text(const char *s) {
    return s ? s : "";
}

// The card type steps report each refusal through this helper, so all of them carry a DENY code, a
// zarvo_code and updated receipt data. It only fills in the result; the caller still has to return
// J_SM_ERROR.
void b_cardtype_set_result(b_txn_t *txn, int code, const char *server_code, const char *verbiage) {
    // The server's text goes in as an argument, never as the format, so a percent sign in it is
    // harmless.
    b_txn_set_result(txn, code, "%s", verbiage ? verbiage : "");
    J_kvs_set(txn->reply.result, "code", "DENY");
    // A denial must not carry a success code: "INT_SUCCESS" is replaced by "UNKNOWN", just as a
    // null or empty code is.
    bool none = !server_code || !*server_code || J_str_ieq(server_code, "INT_SUCCESS");
    J_kvs_set(txn->reply.result, "zarvo_code", none ? "UNKNOWN" : server_code);
    b_txn_update_rcpt_data(txn);
}

// Without merchant information the result is 0, which makes the support check below refuse any
// class that is already settled.
uint32_t merchant_classes(const b_txn_t *txn) {
    const b_merchinfo *m = b_txn_merchinfo(txn);
    return m ? m->cardclass_bits : 0;
}

// One shared bit is enough: DEBIT with OTHERDEBIT passes for a merchant that has just one of the
// two. Class 0 passes as well, since it means the class is still open and there is nothing to
// refuse yet.
bool b_cardtype_check_typesupported(b_txn_t *txn, uint32_t cls) {
    if (cls == 0 || (merchant_classes(txn) & cls))
        return true;
    b_cardtype_set_result(txn, B_ERR_CARD_NOT_SUPPORTED, nullptr,
                          "Merchant account not configured for this card");
    return false;
}

bool starts_with_nocase(const std::string &s, const char *prefix) {
    std::string p = prefix;
    return s.size() >= p.size() && J_str_ieq(std::string_view(s).substr(0, p.size()), p);
}

// Decides whether the payment server has to be asked at all. The class starts as the one the
// request demands, and an EBT action overrides it.
int b_state_cardtype_start(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    uint32_t c = txn->card.req_cardclass;
    std::string action = text(b_txn_req_get(txn, "action"));
    if (starts_with_nocase(action, "ebt")) {
        // The longer prefix is tested first, so "ebtfssale" gives EBTFS and any other action
        // starting with "ebt" gives EBTCB.
        c = starts_with_nocase(action, "ebtfs") ? B_CARDCLASS_EBTFS : B_CARDCLASS_EBTCB;
        // An overlap is enough at this point; the stricter comparison for equality follows in the
        // PIN class branch.
        if (txn->card.req_cardclass && !(txn->card.req_cardclass & c)) {
            b_cardtype_set_result(
                txn, B_ERR_INVALID_USE, nullptr,
                "Required card class is not EBT and cannot be used with EBT actions");
            return J_SM_ERROR;
        }
    }
    constexpr uint32_t kPinClasses =
        B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT | B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB;
    // A PIN class without entry bit 1 is settled here and no request is sent. With that bit set
    // the server is asked even for a PIN class.
    if ((c & kPinClasses) && !(txn->card.entry & 1)) {
        if (txn->card.req_cardclass == c || txn->card.req_cardclass == 0) {
            if (!b_cardtype_check_typesupported(txn, c))
                return J_SM_ERROR;
            txn->card.cardclass = c;
            return J_SM_DONE;
        }
        // Reached when an EBT action meets a demand for several classes: "ebtfssale" with EBTFS
        // and EBTCB both required passes the overlap test above, but is not equal to EBTFS.
        txn->card.cardclass = c;
        b_cardtype_set_result(txn, B_ERR_INVALID_USE, nullptr,
                              "Required card class does not match card");
        return J_SM_ERROR;
    }
    b_pellox_request_fill(txn, B_PELLOX_FILL_CARD);
    b_pellox_request_set(txn, "action", "cardtype");
    return J_SM_NEXT;
}

// Turns the server's answer into a class. The order matters: transport errors and rejected card
// data come first, then refusals for entry bit 1, then unknown types, and only then is the type
// string mapped.
int b_state_cardtype_end(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    std::string z = text(resp(txn, "zarvo_code"));
    std::string t = text(resp(txn, "cardtype"));
    const char *verbiage = resp(txn, "verbiage");
    // Stored before any check, so the type is on the transaction even when the step fails.
    txn->card.cardtype = t;
    if (txn->upstream.upstream_status == B_UPSTREAM_ERROR) {
        b_cardtype_set_result(txn, B_ERR_PELLOX_ERROR, "UNKNOWN", verbiage);
        return J_SM_ERROR;
    }
    if (J_str_ieq(z, "DATA_BADTRANS") || J_str_ieq(z, "DATA_TRACKDATA")) {
        b_cardtype_set_result(txn, B_ERR_PELLOX_ERROR, z.c_str(), verbiage);
        return J_SM_ERROR;
    }
    if (txn->upstream.upstream_status == B_UPSTREAM_REFUSED && (txn->card.entry & 1)) {
        // Selects the error: a refusal for a recognised type is reported as a server error, while
        // an empty or unknown type, or SETUP_CARDTYPE, means the card is not supported.
        bool known = !t.empty() && !J_str_ieq(t, "UNKNOWN") && !J_str_ieq(z, "SETUP_CARDTYPE");
        b_cardtype_set_result(txn, known ? B_ERR_PELLOX_ERROR : B_ERR_CARD_NOT_SUPPORTED, z.c_str(),
                              verbiage);
        return J_SM_ERROR;
    }
    // The type is expected to be known only for a card that is present; a card-not-present entry
    // with an empty type goes on and becomes credit below.
    bool present = !b_txn_iscnp(txn);
    if (present && (t.empty() || J_str_ieq(t, "UNKNOWN"))) {
        if (!txn->card.req_cardclass) {
            // Not a failure: the card class step later works out what an unknown card may be used
            // as. That is possible only if the request demanded no class.
            txn->card.cardclass = B_CARDCLASS_UNKNOWN;
            return J_SM_DONE;
        }
        txn->card.cardclass = 0;
        b_cardtype_set_result(txn, B_ERR_INVALID_USE, z.c_str(),
                              "Unknown card class does not match required card class");
        return J_SM_ERROR;
    }
    // Zero means undecided. A plain "visa" on a present card stays at 0 here, whereas "visadebit"
    // becomes DEBIT.
    uint32_t k = 0;
    if (J_str_ieq(t, "interac")) {
        k = B_CARDCLASS_INTERAC;
        txn->card.entry |= 2;
    } else if (J_str_ieq(t, "gift")) {
        k = B_CARDCLASS_GIFT;
    } else {
        // The network is noted for credit types too, because the card class step uses it to see
        // whether debit is possible on this card.
        if (starts_with_nocase(t, "mc"))
            txn->card.debit_network = 1;
        else if (starts_with_nocase(t, "visa"))
            txn->card.debit_network = 2;
        if (!present)
            k = B_CARDCLASS_CREDIT;
        else if (J_str_ieq(t, "mcdebit") || J_str_ieq(t, "visadebit"))
            k = B_CARDCLASS_DEBIT;
        else if (J_str_ieq(t, "otherdebit"))
            k = B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT;
    }
    uint32_t accepted = merchant_classes(txn);
    // Overrides the class mapped above: the card can go on only as debit, which needs a noted
    // network and a merchant that accepts debit.
    if (J_str_ieq(z, "SETUP_CARDTYPE")) {
        if ((txn->card.debit_network == 1 || txn->card.debit_network == 2) &&
            (accepted & B_CARDCLASS_DEBIT)) {
            k = B_CARDCLASS_DEBIT;
        } else {
            b_cardtype_set_result(txn, B_ERR_CARD_NOT_SUPPORTED, z.c_str(), verbiage);
            return J_SM_ERROR;
        }
    } else if (k == 0) {
        // Narrows an open class. Entry bit 1 gives credit; otherwise a merchant with just one of
        // credit and debit decides it, then the class the request demands. If the merchant has
        // both and nothing was demanded, it stays 0 and the cardholder is asked.
        uint32_t cd = accepted & (B_CARDCLASS_CREDIT | B_CARDCLASS_DEBIT);
        if (txn->card.entry & 1)
            k = B_CARDCLASS_CREDIT;
        else if (cd == B_CARDCLASS_CREDIT || cd == B_CARDCLASS_DEBIT)
            k = cd;
        else if (txn->card.req_cardclass & (B_CARDCLASS_CREDIT | B_CARDCLASS_DEBIT))
            k = txn->card.req_cardclass;
    }
    // The demanded class must equal the result, not merely overlap it. A demand for DEBIT on a
    // "visa" card at a credit-only merchant gives CREDIT and ends in the mismatch below.
    if (txn->card.req_cardclass == k || txn->card.req_cardclass == 0) {
        if (!b_cardtype_check_typesupported(txn, k))
            return J_SM_ERROR;
        txn->card.cardclass = k;
        if (const char *lang = resp(txn, "language"); lang && *lang)
            b_enc_dict_insert(txn->card.carddata, "language", lang);
        if (b_flow_kvs_true(txn->upstream.upstream_resp, "mac_required"))
            txn->mac_required = 1;
        // Tests the transaction's flag rather than the response, so a requirement set earlier
        // counts as well; this step never clears it.
        if (txn->mac_required && !(txn->device.caps & JD_CAPS_MAC)) {
            b_cardtype_set_result(txn, B_ERR_DEVICE_ERROR, z.c_str(),
                                  "Device does not support MACing");
            return J_SM_ERROR;
        }
        // Without the card present only credit and gift can go on, so a class such as Interac or
        // debit is refused here.
        if (!present && !(k & (B_CARDCLASS_CREDIT | B_CARDCLASS_GIFT))) {
            b_cardtype_set_result(txn, B_ERR_DEVICE_ERROR, z.c_str(),
                                  "Card not valid for keyed entry");
            return J_SM_ERROR;
        }
        return J_SM_DONE;
    }
    // The class can still be 0, for example when gift is demanded for a "visa" card and the
    // merchant has both credit and debit. Credit is then recorded with the refusal.
    txn->card.cardclass = k ? k : B_CARDCLASS_CREDIT;
    b_cardtype_set_result(txn, B_ERR_INVALID_USE, "UNKNOWN",
                          "Required card class does not match card");
    return J_SM_ERROR;
}

// --- card class -------------------------------------------------------------------

bool permitted(const b_merchinfo *m, const char *trantype) {
    return m && J_kvs_get(&m->trantypes, trantype) != nullptr;
}

bool has_cardtype(const b_merchinfo *m, const char *type) {
    return m && J_kvs_get(&m->cardtypes, type) != nullptr;
}

// The class chosen on the terminal (0: none of the table's) completes the
// class: debit of a card the payment server does not know is other debit,
// gift of such a card is answered as non-financial data.
int take_class(b_txn_t *txn, uint32_t chosen) {
    if (chosen)
        txn->card.cardclass = chosen;
    // The terminal has only one debit bit, so the server's type has to tell the two debit classes
    // apart. The OTHERDEBIT bit is added to DEBIT, not put in its place.
    if ((txn->card.cardclass & B_CARDCLASS_DEBIT) &&
        J_str_ieq(text(resp(txn, "cardtype")), "unknown"))
        txn->card.cardclass |= B_CARDCLASS_OTHERDEBIT;
    if (txn->card.cardclass == 0) {
        b_txn_set_result(txn, B_ERR_INTERNAL_ERROR, "Unknown card selected");
        return J_SM_ERROR;
    }
    if (txn->card.cardclass == B_CARDCLASS_GIFT) {
        b_state_cardclass_unsupportedcard_response(txn);
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

// Collects prompt bits in offer, using the terminal's numbering from the table and not the
// B_CARDCLASS values. Several cases return early because the outcome needs no question.
int b_state_cardclass_enter(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    // A class that is already settled is kept, so running this step again does not ask twice.
    if (txn->card.cardclass >= 2)
        return J_SM_DONE;
    const b_merchinfo *m = b_txn_merchinfo(txn);
    uint32_t classes = merchant_classes(txn);
    // Without PIN support the PIN classes cannot be completed, so they are never offered. An
    // unknown card then always ends in the refusal below, since nothing it could be used as is
    // left.
    if (!(txn->device.caps & JD_CAPS_PIN))
        classes &=
            ~(B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT | B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB);
    int u = b_settings_unsupportedcard_req_type();
    bool track = b_flow_card_has(txn, "trackdata");
    unsigned offer = 0;
    if (txn->card.cardclass == B_CARDCLASS_UNKNOWN) {
        if (!(classes & (B_CARDCLASS_OTHERDEBIT | B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB))) {
            // With setting bit 1 and track data at hand, the card is answered as non-financial
            // data instead of being refused.
            if ((u & 1) && track) {
                b_state_cardclass_unsupportedcard_response(txn);
                return J_SM_ERROR;
            }
            b_txn_set_result(txn, B_ERR_CARD_NOT_SUPPORTED, "Card not supported");
            return J_SM_ERROR;
        }
        // With OTHERDEBIT as the only class under the mask there is nothing to choose, so the
        // prompt is skipped.
        if ((classes & 0x78) == B_CARDCLASS_OTHERDEBIT) {
            txn->card.cardclass = B_CARDCLASS_OTHERDEBIT;
            return J_SM_DONE;
        }
        // Choosing gift for an unknown card returns its data through take_class, so it is offered
        // under the same conditions as the direct answer above.
        if ((classes & B_CARDCLASS_GIFT) && (u & 1) && track)
            offer = 16;
        if (classes & B_CARDCLASS_OTHERDEBIT)
            offer |= 2;
    }
    int kind = b_pellox_action_get_type(txn);
    if (classes & (B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB)) {
        // A class is offered only if the merchant permits the matching transaction type and
        // accepts the class. Refunds leave cb false, so EBTCB is never offered for them.
        bool fs = false, cb = false;
        if (kind == B_PELLOX_KIND_SALE) {
            fs = permitted(m, "ebtfssale");
            cb = permitted(m, "ebtcbsale");
        } else if (kind == B_PELLOX_KIND_REFUND) {
            fs = permitted(m, "ebtfsreturn");
        } else if (kind == B_PELLOX_KIND_BALANCE) {
            fs = permitted(m, "ebtfsbalance");
            cb = permitted(m, "ebtcbbalance");
        }
        fs = fs && (classes & B_CARDCLASS_EBTFS);
        cb = cb && (classes & B_CARDCLASS_EBTCB);
        bool food = b_txn_req_get(txn, "b_foodamount") != nullptr;
        // A sale or refund offers EBTFS only when the request names a food amount; a balance
        // inquiry needs none.
        if (fs && ((food && (kind == B_PELLOX_KIND_SALE || kind == B_PELLOX_KIND_REFUND)) ||
                   kind == B_PELLOX_KIND_BALANCE))
            offer |= 8;
        if (cb && (kind == B_PELLOX_KIND_SALE || kind == B_PELLOX_KIND_BALANCE))
            offer |= 4;
    }
    if (txn->card.cardclass == 0) {
        // The card's network is known but the merchant lacks its debit type, so credit is taken
        // without a prompt, even if EBT bits were collected above.
        if ((txn->card.debit_network == 1 && !has_cardtype(m, "mcdebit")) ||
            (txn->card.debit_network == 2 && !has_cardtype(m, "visadebit"))) {
            txn->card.cardclass = B_CARDCLASS_CREDIT;
            return J_SM_DONE;
        }
        if (classes & B_CARDCLASS_CREDIT)
            offer |= 1;
        if (classes & B_CARDCLASS_DEBIT)
            offer |= 2;
    }
    // An admin action, a terminal without the class prompt or an empty offer skips the question
    // and falls through to credit.
    if (kind != B_PELLOX_KIND_ADMIN && (txn->device.caps & JD_CAPS_CLASSPROMPT) && offer) {
        // A single class is taken as if the cardholder had chosen it.
        if (uint32_t single = service_class_of(offer))
            return take_class(txn, single);
        int rc = JD_dev_cardclass(txn->device.dev, offer, b_devices_event_done, txn);
        // Only 1 leads on to the wait step; with any other value no answer is awaited and the flow
        // stops with the device's error text.
        if (rc == 1)
            return J_SM_NEXT;
        b_txn_set_result(txn, B_ERR_DEVICE_ERROR, "Could not request card class, %s",
                         JD_result_to_str(rc));
        return J_SM_ERROR;
    }
    txn->card.cardclass = B_CARDCLASS_CREDIT;
    return J_SM_DONE;
}

int b_state_cardclass_process(void *data, uint64_t *) {
    b_txn_t *txn = b_flow_txn(data);
    b_flow_devres res(txn);
    J_kvs_t *kvs = res.kvs;
    int result = res.result;
    if (result == JD_RESULT_SUCCESS) {
        const char *chosen = kvs ? J_kvs_get(kvs, "cardclass") : nullptr;
        // A missing or non-numeric answer becomes 0, and like a combination such as 3 it matches
        // no row, so take_class receives 0.
        return take_class(txn, service_class_of(chosen ? static_cast<unsigned>(atoi(chosen)) : 0));
    }
    // A prompt the terminal could not run is reported to the caller as canceled, the same as the
    // cardholder's own cancel.
    if (result == JD_RESULT_CANCEL || result == JD_RESULT_CANNOTRUN) {
        b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
        return J_SM_ERROR;
    }
    return b_flow_device_result(txn, result, kvs);
}

}  // namespace
