// Request verification; see flow_verify.h. Every state reports status 0; the
// first one also checks the request's timeout.
#include "quilvar/flows/flow_verify.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"

namespace {

// The handlers below share one contract: data is the b_txn_t being verified, and whatever one
// state learns is left in that object for later ones. A refusal stores its result there before
// J_SM_ERROR is returned. J_SM_NEXT carries on, while go() names another state to jump to. The two
// _pre hooks return a bool that says whether their sub-machine is needed at all.
int state_start(void *data, uint64_t *next);
bool state_chkpwd_pre(void *data, int *status, uint64_t *next);
bool state_merchinfo_pre(void *data, int *status, uint64_t *next);
int state_dispatch(void *data, uint64_t *next);
int state_ttid_start(void *data, uint64_t *next);
int state_ttid_process(void *data, uint64_t *next);
int state_check_passthrough(void *data, uint64_t *next);
int state_verify_cardclass(void *data, uint64_t *next);
int state_verify_action(void *data, uint64_t *next);
int state_verify_amount(void *data, uint64_t *next);
int state_verify_foodamount(void *data, uint64_t *next);
int state_verify_flags(void *data, uint64_t *next);
int state_set_next_sm(void *data, uint64_t *next);

// These ids tie each go() call to its row in kVerifyStates, so a jump target must have a row
// there. Skipping forward is how a request avoids checks that don't apply to it.
enum class Verify : uint64_t {
    Start = 1,
    Chkpwd = 2,
    Merchinfo = 3,
    Dispatch = 4,
    TtidStart = 5,
    TtidRequest = 6,
    TtidProcess = 7,
    Passthrough = 8,
    CardClass = 9,
    Action = 10,
    Amount = 11,
    FoodAmount = 12,
    Flags = 13,
    Device = 14,
    Gui = 15,
    NextMachine = 16
};

// clang-format off
const J_state_row kVerifyStates[] = {
    {.id = id(Verify::Start),
     .descr = "Starting", .fn = state_start},
    {.id = id(Verify::Chkpwd),
     .descr = "Checking password", .sub = b_create_state_machine_chkpwd, .pre = state_chkpwd_pre},
    {.id = id(Verify::Merchinfo),
     .descr = "Getting merchant information", .sub = b_create_state_machine_merchinfo, .pre = state_merchinfo_pre},
    {.id = id(Verify::Dispatch),
     .descr = "Dispatching non-transaction requests", .fn = state_dispatch},
    {.id = id(Verify::TtidStart),
     .descr = "Checking TTID", .fn = state_ttid_start},
    {.id = id(Verify::TtidRequest),
     .descr = "Requesting TTID information", .sub = b_create_state_machine_cardtype_ttid},
    {.id = id(Verify::TtidProcess),
     .descr = "Processing TTID action", .fn = state_ttid_process},
    {.id = id(Verify::Passthrough),
     .descr = "Checking passthrough", .fn = state_check_passthrough},
    {.id = id(Verify::CardClass),
     .descr = "Verifying requested card class", .fn = state_verify_cardclass},
    {.id = id(Verify::Action),
     .descr = "Verifying action", .fn = state_verify_action},
    {.id = id(Verify::Amount),
     .descr = "Verifying amount", .fn = state_verify_amount},
    {.id = id(Verify::FoodAmount),
     .descr = "Verifying food amount", .fn = state_verify_foodamount},
    {.id = id(Verify::Flags),
     .descr = "Verifying flags", .fn = state_verify_flags},
    {.id = id(Verify::Device),
     .descr = "Verifying device", .sub = b_create_state_machine_verify_device},
    {.id = id(Verify::Gui),
     .descr = "Verifying GUI", .sub = b_create_state_machine_verify_gui},
    {.id = id(Verify::NextMachine),
     .descr = "Transitioning to processing request", .fn = state_set_next_sm},
};
// clang-format on

constexpr uint64_t B_CAPS_EMV = 0x1;

// The cast is unchecked, so the machine must be run with a b_txn_t as its data.
b_txn_t *txn_of(void *data) {
    return static_cast<b_txn_t *>(data);
}

// Treats null and "" alike. Checks that only want a key to be present test the pointer instead, so
// the two forms are not interchangeable.
bool is_set(const char *v) {
    return v && *v;
}

// The length test comes before the view is built, so a value shorter than the prefix is not read
// past its end. With prefix "ebtfs" only the first 5 characters are compared, ignoring case. A
// null v gives false, but prefix must not be null.
bool istarts_with(const char *v, const char *prefix) {
    size_t n = strlen(prefix);
    return v && strlen(v) >= n && J_str_ieq(std::string_view(v, n), prefix);
}

// Lets a handler refuse in a single return statement. The text goes through "%s", so a percent
// sign in it is printed as it stands.
int fail(b_txn_t *txn, int code, const char *text) {
    b_txn_set_result(txn, code, "%s", text);
    return J_SM_ERROR;
}

// Passthroughs of kinds that carry no MAC need neither the password check
// nor the merchant information.
bool needs_merchant(const b_txn_t *txn) {
    // Both _pre hooks ask this same question, so the password check and the merchant lookup are
    // run or skipped together. Later states therefore have to cope with null merchant information.
    return txn->action != B_ACTION_PASSTHROUGH || b_pellox_could_mac_trantype(txn);
}

// The money checks shared by amount and food amount: 1 with the normalised
// text in *norm, else 0 with the refusal set.
int money_rules(b_txn_t *result, const char *name, const char *text, std::string *norm,
                int64_t *hundredths) {
    bool not_money = false;
    char msg[128];
    // The flag picks the wording: "12,50" is not a monetary format, while "30000000.00" is well
    // formed but too large, so it could not be determined.
    if (!b_verify_money(text, hundredths, &not_money)) {
        snprintf(msg, sizeof msg,
                 not_money ? "Invalid parameter: %s is not a monetary format"
                           : "Invalid parameter: %s could not be determined",
                 name);
        b_txn_set_result(result, B_ERR_INVALID_PARAM, "%s", msg);
        return 0;
    }
    // Zero is tested here and not in b_verify_money, because b_verify_amount needs to tell a zero
    // amount from an unreadable one when amounts are not allowed.
    if (*hundredths == 0) {
        b_txn_set_result(result, B_ERR_INVALID_PARAM, "Invalid parameter: %s cannot be 0.00", name);
        return 0;
    }
    *norm = J_decimal_format(*hundredths);
    return 1;
}

}  // namespace

// Returns 1 and writes *hundredths only on success; on failure the caller's value is left as it
// was. *not_money is written either way and separates bad syntax from a well-formed value that is
// out of range.
int b_verify_money(const char *text, int64_t *hundredths, bool *not_money) {
    *not_money = false;
    // Null becomes "", which then fails as an empty whole part. The views made here point into
    // text, so nothing is copied.
    std::string_view t = J_str_trim(text ? text : "");
    // Without a dot, find gives npos, so the whole part takes the full text and the fraction stays
    // empty.
    size_t dot = t.find('.');
    std::string_view whole = t.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
    // True for an empty view as well, which is why empty parts are tested separately below.
    auto digits = [](std::string_view s) {
        return s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Accepts "12", "12.5" and "12.50". Refuses ".50" (no whole part), "12." (dot without
    // fraction), "1.234" (three decimals), "1.2.3" (the fraction "2.3" holds a dot) and "-5" (the
    // sign is not a digit).
    if (whole.empty() || !digits(whole) || !digits(frac) || frac.size() > 2 ||
        (dot != std::string_view::npos && frac.empty())) {
        *not_money = true;
        return 0;
    }
    // Amounts are summed in 32 bits further on (amount, tip, cashback).
    int64_t v = 0;
    // The largest accepted value is 21474836.47, which is 2147483647 hundredths. One cent more
    // returns 0 with *not_money still false.
    if (!J_decimal_parse(t, &v) || v < 0 || v > INT32_MAX)
        return 0;
    *hundredths = v;
    return 1;
}

// The rules come from one transaction and the refusal goes to another, though both may be the same
// object, as in state_verify_amount. Returns 1 to go on, 0 with the result set. On the way it may
// rewrite or remove "amount" in the request.
int b_verify_amount(const b_txn_t *rules, J_kvs_t *request, b_txn_t *result) {
    const char *amount = J_kvs_get(request, "amount");
    if (!b_txn_amount_allowed(rules)) {
        int64_t v = 0;
        bool not_money = false;
        // Where no amount is allowed, only a readable value above zero is refused. "5.00" stops
        // the request, while "0.00", an empty value or "abc" is dropped without an error.
        if (amount && b_verify_money(amount, &v, &not_money) && v > 0) {
            b_txn_set_result(result, B_ERR_INVALID_PARAM,
                             "Invalid parameter: amount cannot be specified");
            return 0;
        }
        // The request key and the stored amount text are cleared together so that they keep
        // agreeing.
        J_kvs_remove(request, "amount");
        b_txn_set_amount_text(result, nullptr);
        return 1;
    }
    // An optional amount that is absent or empty passes with the request unchanged, so an empty
    // "amount" key can still be present in later states.
    if (!is_set(amount)) {
        if (!b_txn_amount_required(rules))
            return 1;
        b_txn_set_result(result, B_ERR_MISSING_PARAM, "Missing parameter: amount is required");
        return 0;
    }
    std::string norm;
    int64_t v = 0;
    if (!money_rules(result, "amount", amount, &norm, &v))
        return 0;
    // Both copies get the normalised text, so later readers see the same form whichever one they
    // use.
    J_kvs_set(request, "amount", norm.c_str());
    b_txn_set_amount_text(result, norm.c_str());
    return 1;
}

// The table is constant and holds no per-request data; that lives in the b_txn_t, so many machines
// can be built from the same rows.
J_state_machine_t *b_run_complex_action(void) {
    return J_state_machine_from_table(0, "Verify requested action", J_SM_FLAG_DEFAULT,
                                      kVerifyStates);
}

namespace {

// The request's own timeout goes to the payment server with the rest of its
// keys, which refuses one that is not a number only when it is sent: for a
// sale, after the card was read and the PIN taken. Refused here instead,
// before anything is sent or the terminal is touched, with the same text.
bool timeout_ok(b_txn_t *txn) {
    constexpr uint32_t kSendsRequestKeys = B_ACTION_TXNREQUEST | B_ACTION_TXNSTART |
                                           B_ACTION_TXNFINISH | B_ACTION_PASSTHROUGH |
                                           B_ACTION_PASSTHROUGHMAC;
    const char *timeout = b_txn_req_get(txn, "timeout");
    uint64_t seconds = 0;
    // Passes when the action is outside the mask, when no timeout was given, or when it parses. An
    // empty timeout counts as given and goes to the parser. The parsed seconds are dropped, since
    // only the verdict matters here.
    if (!(txn->action & kSendsRequestKeys) || !timeout ||
        comm_pellox_parse_timeout(timeout, &seconds))
        return true;
    b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Invalid parameter: timeout is not a number");
    return false;
}

// Gives the transaction a unique id, then checks the timeout. In that order, a request with both a
// duplicate id and a bad timeout is told about the duplicate.
int state_start(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    const char *id = b_txn_req_get(txn, "b_id");
    // An empty b_id counts as none, so it leads to a generated id, or to a refusal for txnstart.
    if (is_set(id)) {
        if (!b_txn_uid_add(id, txn))
            return fail(txn, B_ERR_PENDING_TRAN, "Transaction id already exists");
        return timeout_ok(txn) ? J_SM_NEXT : J_SM_ERROR;
    }
    if (txn->action == B_ACTION_TXNSTART)
        return fail(txn, B_ERR_INVALID_USE, "Transaction id required for txnstart");
    char made[64];
    // Draws again until the id is accepted, so a collision with a registered id costs only another
    // round. The longest text is 9 characters of prefix plus 20 digits, well within the buffer.
    do {
        snprintf(made, sizeof made, "b_int_id:%llu",
                 static_cast<unsigned long long>(b_txn_random_u64()));
    } while (!b_txn_uid_add(made, txn));
    return timeout_ok(txn) ? J_SM_NEXT : J_SM_ERROR;
}

bool state_chkpwd_pre(void *data, int *, uint64_t *) {
    return needs_merchant(txn_of(data));
}

bool state_merchinfo_pre(void *data, int *, uint64_t *) {
    return needs_merchant(txn_of(data));
}

// Checks the keys that some device and prompt actions need, then sends those actions straight to
// the flags check, past the TTID, card class, action and amount states. Other actions go on to the
// TTID check.
int state_dispatch(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    switch (txn->action) {
        case B_ACTION_DEVICEPRINT:
            // Only an absent key is refused; an empty b_text passes.
            if (!b_txn_req_get(txn, "b_text"))
                return fail(txn, B_ERR_MISSING_PARAM, "Missing parameter: b_text");
            break;
        case B_ACTION_REQCONFIRM:
            if (!b_txn_req_get(txn, "b_message"))
                return fail(txn, B_ERR_MISSING_PARAM, "Missing parameter: b_message");
            break;
        case B_ACTION_DEVICEUPLOAD:
            // Present is enough: an empty value uploads an empty file.
            if (!b_txn_req_get(txn, "b_b64data"))
                return fail(txn, B_ERR_MISSING_PARAM, "Missing parameter: b_b64data");
            if (!b_txn_req_get(txn, "b_filename"))
                return fail(txn, B_ERR_MISSING_PARAM, "Missing parameter: b_filename");
            break;
        default:
            break;
    }
    if (txn->action &
        (B_ACTION_DEVICELOAD | B_ACTION_DEVICEINFO | B_ACTION_DEVICEUPLOAD | B_ACTION_DEVICEPRINT |
         B_ACTION_DEVICEREBOOT | B_ACTION_REQSIGNATURE | B_ACTION_REQCONFIRM | B_ACTION_REQINPUT))
        return go(next, Verify::Flags);
    return J_SM_NEXT;
}

// Decides whether the card type must be looked up from the TTID. J_SM_NEXT leads into the
// TtidRequest sub-machine, and the other ways on jump over both it and state_ttid_process.
int state_ttid_start(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    if (!b_txn_req_get(txn, "ttid"))
        return go(next, Verify::Passthrough);
    if (!is_set(b_txn_req_get(txn, "action")))
        return fail(txn, B_ERR_INVALID_PARAM, "Request with TTID must specify an action");
    const b_merchinfo *m = b_txn_merchinfo(txn);
    // The lookup is made only if the transaction type could carry a MAC and the merchant has the
    // MAC feature. Null merchant information counts as not having it, and the action then stays as
    // requested.
    if (!(b_pellox_could_mac_trantype(txn) && m && (m->features & B_MERCH_FEATURE_MAC)))
        return go(next, Verify::Passthrough);
    return J_SM_NEXT;
}

// Turns the TTID reply into the action that the following states act on. With no reply or no
// cardtype in it, the action is left unchanged.
int state_ttid_process(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    const char *type =
        txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, "cardtype") : nullptr;
    if (!type)
        return J_SM_NEXT;
    // Interac is tested first, so it becomes a normal transaction request even if the reply also
    // says mac_required. It then goes through the card class, action and amount checks that
    // passthroughs skip.
    if (J_str_ieq(type, "INTERAC")) {
        txn->action = B_ACTION_TXNREQUEST;
    } else if (J_ini_truth(J_kvs_get(txn->upstream.upstream_resp, "mac_required"), false)) {
        txn->action = B_ACTION_PASSTHROUGHMAC;
        txn->flags = B_FLAG_DEVICEONLY;
    } else {
        txn->action = B_ACTION_PASSTHROUGH;
    }
    return J_SM_NEXT;
}

// Runs after the TTID states because they may have just changed the action. Both jumps bypass
// state_verify_flags, so the flags have to be set here.
int state_check_passthrough(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    if (txn->action == B_ACTION_PASSTHROUGHMAC) {
        txn->flags = B_FLAG_DEVICEONLY;
        return go(next, Verify::Device);
    }
    // A plain passthrough also skips the device and GUI checks, unlike the MAC kind, which goes to
    // the device check.
    if (txn->action == B_ACTION_PASSTHROUGH) {
        txn->flags = B_FLAGS_NONE;
        return go(next, Verify::NextMachine);
    }
    return J_SM_NEXT;
}

int state_verify_cardclass(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    const char *cls = b_txn_req_get(txn, "b_cardclass");
    if (!is_set(cls))
        return J_SM_NEXT;
    const char *action = b_txn_req_get(txn, "action");
    uint32_t want = 0;
    // These tests are independent, not an else chain, so a later match replaces an earlier one.
    // With b_cardclass "credit" and an action starting with "ebtfs", want ends up as
    // B_CARDCLASS_EBTFS.
    if (J_str_ieq(cls, "credit"))
        want = B_CARDCLASS_CREDIT;
    if (J_str_ieq(cls, "debit"))
        want = B_CARDCLASS_DEBIT;
    if (J_str_ieq(cls, "gift"))
        want = B_CARDCLASS_GIFT;
    if (J_str_ieq(cls, "interac"))
        want = B_CARDCLASS_INTERAC;
    if (J_str_ieq(cls, "ebtfs") || istarts_with(action, "ebtfs"))
        want = B_CARDCLASS_EBTFS;
    if (J_str_ieq(cls, "ebtcb") || istarts_with(action, "ebtcb"))
        want = B_CARDCLASS_EBTCB;
    if (!want) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Invalid card class: %s", cls);
        return J_SM_ERROR;
    }
    const b_merchinfo *m = b_txn_merchinfo(txn);
    // Null merchant information is refused here, as support for the class cannot be shown.
    if (!m || !(m->cardclass_bits & want)) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM,
                         "Merchant account does not support card class: %s", cls);
        return J_SM_ERROR;
    }
    // Stored only once the class is accepted. The food amount and flags checks read it later, so
    // this state has to come before them.
    txn->card.req_cardclass = want;
    return J_SM_NEXT;
}

int state_verify_action(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!(txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART)))
        return J_SM_NEXT;
    const char *action = b_txn_req_get(txn, "action");
    if (!is_set(action))
        return fail(txn, B_ERR_MISSING_PARAM, "Missing parameter: action");
    int kind = b_pellox_action_get_type(txn);
    const b_merchinfo *m = b_txn_merchinfo(txn);
    // A void is valid here only if the merchant account supports Interac; for other merchants it
    // gets the same refusal as an action of an unsuitable kind.
    if (kind == B_PELLOX_KIND_OTHER ||
        (J_str_ieq(action, "void") && !(m && (m->cardclass_bits & B_CARDCLASS_INTERAC)))) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "action '%s' is not valid for a txnrequest",
                         action);
        return J_SM_ERROR;
    }
    // Permission is looked up under the mapped type, not the raw action text, so the name in the
    // refusal can differ from what the request said.
    const char *perm = b_pellox_ebt_mapped_type(txn);
    // Having the key in trantypes is enough; its value is not looked at. The null test must stay
    // first, as the lookup dereferences m.
    if (!m || !J_kvs_get(&m->trantypes, perm)) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "User does not have permission for action '%s'",
                         perm);
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

// Covers txnrequest and txnfinish but not txnstart, whose amount is left alone here. The
// transaction supplies the rules and also receives the result.
int state_verify_amount(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!(txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNFINISH)))
        return J_SM_NEXT;
    return b_verify_amount(txn, txn->request, txn) ? J_SM_NEXT : J_SM_ERROR;
}

int state_verify_foodamount(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    const char *food = b_txn_req_get(txn, "b_foodamount");
    // "maybe" is treated like an absent food amount: no figure is checked, yet it does not satisfy
    // a requested EBTFS class, which needs a real number.
    if (!food || J_str_ieq(food, "maybe")) {
        if (txn->card.req_cardclass == B_CARDCLASS_EBTFS)
            return fail(txn, B_ERR_INVALID_PARAM,
                        "Invalid parameter: b_foodamount must be specified with EBTFS cardclass");
        return J_SM_NEXT;
    }
    const char *amount = b_txn_req_get(txn, "amount");
    if (!amount)
        return fail(txn, B_ERR_INVALID_PARAM,
                    "Invalid parameter: b_foodamount can only be specified with amount");
    std::string norm;
    int64_t food_h = 0, amount_h = 0;
    if (!money_rules(txn, "b_foodamount", food, &norm, &food_h))
        return J_SM_ERROR;
    J_kvs_set(txn->request, "b_foodamount", norm.c_str());
    bool not_money = false;
    // Read again after the request was changed, and copied, so the comparison and the message use
    // the current text. The key was found present above, and std::string must not be built from
    // null.
    std::string amount_text = b_txn_req_get(txn, "amount");
    // An amount that cannot be read counts as 0. The food amount is above zero by now, so such a
    // request is refused by the comparison.
    if (!b_verify_money(amount_text.c_str(), &amount_h, &not_money))
        amount_h = 0;
    // Equal values pass: food 10.00 of amount 10.00 is fine, while 12.00 of 10.00 compares 1000 <
    // 1200 and is refused.
    if (amount_h < food_h) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM,
                         "Invalid parameter: food amount ($%s) cannot be greater than amount ($%s)",
                         norm.c_str(), amount_text.c_str());
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int state_verify_flags(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (txn->action == B_ACTION_PASSTHROUGHMAC) {
        txn->flags = B_FLAG_DEVICEONLY;
        return J_SM_NEXT;
    }
    char why[128] = {};
    const char *list = b_txn_req_get(txn, "b_flags");
    // An absent list is parsed as an empty one. A result of 0 means the list was refused, with the
    // reason in why; B_FLAGS_NONE is a separate, valid value that needs no further checks.
    txn->flags = b_parse_flags(list ? list : "", why, sizeof why);
    if (txn->flags == 0) {
        b_txn_set_result(txn, B_ERR_INVALID_PARAM, "Invalid parameter: %s", why);
        return J_SM_ERROR;
    }
    if (txn->flags == B_FLAGS_NONE)
        return J_SM_NEXT;
    uint32_t f = txn->flags;
    const b_merchinfo *m = b_txn_merchinfo(txn);
    const char *cls = b_txn_req_get(txn, "b_cardclass");
    if ((f & B_FLAG_DEVICEONLY) && (f & B_FLAG_GUIONLY))
        return fail(txn, B_ERR_INVALID_USE,
                    "deviceonly and guionly flags cannot be specified together");
    // Without merchant information the industry is unknown, and this rule is not applied.
    if ((f & B_FLAG_KEY) && m && (m->industry & B_INDUSTRY_NO_KEYED))
        return fail(txn, B_ERR_INVALID_USE, "keyed entry cannot be used for this industry");
    if ((f & B_FLAG_CVV) && !(f & B_FLAG_KEY))
        return fail(txn, B_ERR_INVALID_USE, "cvv flags can only be specified with key flag");
    // Relies on the class stored by state_verify_cardclass. Credit, gift and EBTFS are outside the
    // mask and may be keyed.
    if ((f & B_FLAG_KEY) &&
        (txn->card.req_cardclass & (B_CARDCLASS_DEBIT | B_CARDCLASS_EBTCB | B_CARDCLASS_INTERAC))) {
        b_txn_set_result(txn, B_ERR_INVALID_USE, "the specified card class (%s) cannot be keyed",
                         cls ? cls : "");
        return J_SM_ERROR;
    }
    // Needed besides the class test above, because without a b_cardclass the card class state
    // returns early and stores nothing, even when the action itself starts with "ebtcb".
    if ((f & B_FLAG_KEY) && istarts_with(b_txn_req_get(txn, "action"), "ebtcb"))
        return fail(txn, B_ERR_INVALID_USE, "EBT CB cannot be keyed");
    return J_SM_NEXT;
}

// Picks the machine that carries out the verified request and hands it over through txn->sm_next.
// It runs last because the action and flags it switches on may be changed by earlier states.
int state_set_next_sm(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    J_state_machine_t *next = nullptr;
    switch (txn->action) {
        case B_ACTION_TXNSTART:
            // A txnstart is marked first and then shares the txnrequest choice of machine.
            txn->quickchip = B_QUICKCHIP_STARTED;
            [[fallthrough]];
        case B_ACTION_TXNREQUEST:
            // The GUI machine is used when there is no device or the request asked for guionly;
            // otherwise the device machine runs.
            next = (!txn->device.dev || (txn->flags & B_FLAG_GUIONLY))
                       ? b_create_state_machine_txn_gui()
                       : b_create_state_machine_txn();
            break;
        case B_ACTION_CARDREQUEST:
            next = b_create_state_machine_cardrequest();
            break;
        case B_ACTION_PASSTHROUGH:
            next = b_create_state_machine_passthrough();
            break;
        case B_ACTION_PASSTHROUGHMAC:
            next = b_create_state_machine_passthroughmac();
            break;
        case B_ACTION_DEVICELOAD:
            next = b_create_state_machine_device_load();
            break;
        case B_ACTION_DEVICEINFO:
            next = b_create_state_machine_device_info();
            break;
        case B_ACTION_DEVICEUPLOAD:
            next = b_create_state_machine_device_upload();
            break;
        case B_ACTION_DEVICEPRINT:
            next = b_create_state_machine_device_print();
            break;
        case B_ACTION_DEVICEREBOOT:
            next = b_create_state_machine_device_reboot();
            break;
        case B_ACTION_REQSIGNATURE:
            next = b_create_state_machine_reqsignature();
            break;
        case B_ACTION_REQCONFIRM:
            next = b_create_state_machine_reqconfirm();
            break;
        case B_ACTION_REQINPUT:
            next = b_create_state_machine_reqinput();
            break;
        default:
            break;
    }
    // Catches an action without a case as well as a creation call that returned null. Leaving here
    // keeps the earlier sm_next in place.
    if (!next)
        return fail(txn, B_ERR_INTERNAL_ERROR, "Cannot process action");
    // The old machine is destroyed only once its replacement exists, and before the pointer is
    // overwritten, so it is not leaked.
    J_state_machine_destroy(txn->sm_next);
    txn->sm_next = next;
    const b_merchinfo *m = b_txn_merchinfo(txn);
    // Marks the case where the merchant has the EMV feature but the attached device does not
    // report that capability. It applies to txnrequest and txnstart only, and needs both a device
    // and merchant information.
    if (txn->device.dev && (txn->action & (B_ACTION_TXNREQUEST | B_ACTION_TXNSTART)) && m &&
        (m->features & B_MERCH_FEATURE_EMV) && !(txn->device.caps & B_CAPS_EMV))
        txn->device.nochipterm = 1;
    return J_SM_NEXT;
}

}  // namespace
