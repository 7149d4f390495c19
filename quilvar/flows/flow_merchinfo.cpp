// The fetch of the merchant information: the three administrative requests
// (getperms, merchinfo cardparams, merchinfo termparams) that fill a user's
// cached record, and the transaction's own copy of it; see merchinfo.h.
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/flows/flows.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/settings.h"

namespace {

// Brings a user's cached record up to date with up to three server requests, then gives the
// transaction its own snapshot. Each request takes three states: one fills it in, the Pellox
// sub-machine sends it and waits, and one checks the answer and stores it in the record. A request
// state whose part is already loaded jumps past its group, so a fully loaded record reaches Dup
// without any traffic. Expire must run first, because emptying an old record is what makes the
// later states ask again. Between states everything travels through the transaction: the record is
// looked up by username each time, the answer read from txn->upstream.
int state_merchinfo_expire(void *data, uint64_t *next);
int state_perms_request(void *data, uint64_t *next);
int state_perms_process(void *data, uint64_t *next);
int state_cardparams_request(void *data, uint64_t *next);
int state_cardparams_process(void *data, uint64_t *next);
int state_termparams_request(void *data, uint64_t *next);
int state_termparams_process(void *data, uint64_t *next);
int state_merchinfo_dup(void *data, uint64_t *next);

// The values are row ids and also the targets that request states write to *next, so a new state
// must keep the jumps landing on the following request state, or on Dup.
enum class Merchinfo : uint64_t {
    Expire = 1,
    PermsRequest = 2,
    PermsSend = 3,
    Perms = 4,
    CardParamsRequest = 5,
    CardParamsSend = 6,
    CardParams = 7,
    TermParamsRequest = 8,
    TermParamsSend = 9,
    TermParams = 10,
    Dup = 11,
};

// clang-format off
const J_state_row kMerchinfoStates[] = {
    {.id = id(Merchinfo::Expire),
     .descr = "Requesting merchant information", .fn = state_merchinfo_expire},
    {.id = id(Merchinfo::PermsRequest),
     .descr = "Requesting user permissions", .fn = state_perms_request},
    {.id = id(Merchinfo::PermsSend),
     .descr = "Sending request to Pellox", .sub = b_create_state_machine_pellox},
    {.id = id(Merchinfo::Perms),
     .descr = "Processing user permissions", .fn = state_perms_process},
    {.id = id(Merchinfo::CardParamsRequest),
     .descr = "Requesting card parameters", .fn = state_cardparams_request},
    {.id = id(Merchinfo::CardParamsSend),
     .descr = "Sending request to Pellox", .sub = b_create_state_machine_pellox},
    {.id = id(Merchinfo::CardParams),
     .descr = "Processing card parameters", .fn = state_cardparams_process},
    {.id = id(Merchinfo::TermParamsRequest),
     .descr = "Requesting terminal parameters", .fn = state_termparams_request},
    {.id = id(Merchinfo::TermParamsSend),
     .descr = "Sending request to Pellox", .sub = b_create_state_machine_pellox},
    {.id = id(Merchinfo::TermParams),
     .descr = "Processing terminal parameters", .fn = state_termparams_process},
    {.id = id(Merchinfo::Dup),
     .descr = "Duplicating merchant information", .fn = state_merchinfo_dup},
};
// clang-format on

b_txn_t *txn_of(void *data) {
    return static_cast<b_txn_t *>(data);
}

bool is_set(const char *v) {
    return v && *v;
}

// A missing column and an empty cell look the same to the caller: both give an empty string.
std::string cell(const J_csv &csv, size_t row, const char *column) {
    const std::string *c = J_csv_cell(csv, row, column);
    return c ? *c : std::string();
}

// Use or copy the value before the next request goes out, since state_pellox_send destroys the
// response it came from.
const char *resp_get(const b_txn_t *txn, const char *key) {
    return txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, key) : nullptr;
}

// Gives the shared cached record, so a write through it outlives this transaction; only
// state_merchinfo_dup makes a private copy.
b_merchinfo *record_of(const b_txn_t *txn) {
    return b_get_merchinfo(b_txn_req_get(txn, "username"));
}

// Adds to the request without clearing it first; state_pellox_wait empties it after each answer,
// so keys of one request do not reach the next.
void request(b_txn_t *txn, std::initializer_list<std::pair<const char *, const char *>> keys) {
    for (const auto &[k, v] : keys) b_pellox_request_set(txn, k, v);
}

// States 4, 7 and 10 first: the request must have succeeded.
bool answered(b_txn_t *txn, const char *name) {
    if (txn->upstream.upstream_status == B_UPSTREAM_SUCCESS)
        return true;
    // The server's own text is preferred. Without one, a failed getperms reads "getperms failed:
    // Connection error".
    const char *v = resp_get(txn, "verbiage");
    b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s failed: %s", name,
                     is_set(v) ? v : "Connection error");
    return false;
}

// The CSV answer of a request; false (result set) when there is none.
bool csv_answer(b_txn_t *txn, const char *failure, const char *missing) {
    // A request can succeed and still bring no table, so this is tested apart from the status; the
    // server's verbiage, if there is one, then explains why.
    if (!txn->upstream.upstream_csv.empty())
        return true;
    const char *v = resp_get(txn, "verbiage");
    if (is_set(v))
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s failure: %s", failure, v);
    else
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s", missing);
    return false;
}

}  // namespace

J_state_machine_t *b_create_state_machine_merchinfo(void) {
    return J_state_machine_from_table(0, "Merchant info", J_SM_FLAG_DEFAULT, kMerchinfoStates);
}

namespace {

int state_merchinfo_expire(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // With this setting on, loaded parts are kept whatever their age, even for a device load.
    // Parts not yet loaded are still requested by the states that follow.
    if (J_ini_truth(b_settings_get_value_key(B_SET_PELLOX_SAFD_COMM), false))
        return J_SM_NEXT;
    b_merchinfo *m = record_of(txn);
    int64_t now = J_time();
    // A device load discards the record at any age. Otherwise it must be strictly older than the
    // limit: at exactly B_MERCHINFO_LIFE_S seconds it is still used.
    if (txn->action == B_ACTION_DEVICELOAD || now - m->created > B_MERCHINFO_LIFE_S) {
        *m = b_merchinfo();
        // The assignment replaced the creation time along with everything else. Age counts from
        // here, before the requests go out, not from their answers.
        m->created = now;
    }
    return J_SM_NEXT;
}

int state_perms_request(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    // Each part has its own flag, so a run that failed at the card parameters resumes there next
    // time: permissions are skipped and the jump goes to state 5, not straight to Dup.
    if (record_of(txn)->perms_loaded) {
        *next = id(Merchinfo::CardParamsRequest);
        return J_SM_NEXT;
    }
    request(txn, {{"action", "admin"}, {"admin", "getperms"}});
    return J_SM_NEXT;
}

int state_perms_process(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // The order matters: the table is looked at only once the request is known to have succeeded,
    // and whichever check fails has already set the result.
    if (!answered(txn, "getperms") ||
        !csv_answer(txn, "getparams", "Did not get getparams CSV data"))
        return J_SM_ERROR;
    J_csv csv;
    // A table without a row grants nothing: as unreadable as a broken one.
    if (!J_csv_parse(txn->upstream.upstream_csv, &csv) || csv.rows.empty()) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Invalid getperms response");
        return J_SM_ERROR;
    }
    // Any text in the cell counts as set. The test comes before the permissions are taken, so a
    // refused user leaves nothing of this answer in the cached record.
    if (cell(csv, 0, "obscure").empty()) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR,
                         "Only subusers with the obscure sensitive data flag set are allowed");
        return J_SM_ERROR;
    }
    b_merchinfo_take_perms(record_of(txn), csv);
    return J_SM_NEXT;
}

int state_cardparams_request(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    if (record_of(txn)->cardparams_loaded) {
        *next = id(Merchinfo::TermParamsRequest);
        return J_SM_NEXT;
    }
    request(txn, {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}});
    return J_SM_NEXT;
}

int state_cardparams_process(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!answered(txn, "cardparams") ||
        !csv_answer(txn, "cardparams", "Did not get cardparams CSV data"))
        return J_SM_ERROR;
    J_csv csv;
    if (!J_csv_parse(txn->upstream.upstream_csv, &csv) || csv.rows.empty()) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Invalid cardparams response");
        return J_SM_ERROR;
    }
    b_merchinfo_take_cardparams(record_of(txn), csv);
    return J_SM_NEXT;
}

int state_termparams_request(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    if (record_of(txn)->termparams_loaded) {
        *next = id(Merchinfo::Dup);
        return J_SM_NEXT;
    }
    request(txn, {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}});
    return J_SM_NEXT;
}

int state_termparams_process(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    // No table is required here, unlike the other two requests: the terminal parameters are read
    // as plain keys of the response.
    if (!answered(txn, "termparams"))
        return J_SM_ERROR;
    b_merchinfo *m = record_of(txn);
    // Emptied first so that a field missing from this answer cannot survive from an earlier one.
    J_kvs_clear(&m->receipt_fields);
    // Stores a field only when it has text, so an empty one is left out of receipt_fields
    // altogether, and tells the caller whether it was stored.
    auto take = [&](const char *key) {
        const char *v = resp_get(txn, key);
        if (is_set(v))
            J_kvs_set(&m->receipt_fields, key, v);
        return is_set(v);
    };
    take("merch_name");
    // The further address lines count only below a first one: with merch_addr1 empty and
    // merch_addr2 "Suite 4", neither is stored.
    if (take("merch_addr1")) {
        take("merch_addr2");
        take("merch_addr3");
    }
    take("merch_phone");
    take("merch_email");
    take("merch_url");
    // Set even if no receipt field came; otherwise such a merchant would be asked again on every
    // run.
    m->termparams_loaded = true;
    m->e2ekeys = J_ini_truth(resp_get(txn, "e2ekeys"), false);
    return J_SM_NEXT;
}

int state_merchinfo_dup(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!is_set(b_txn_req_get(txn, "username"))) {
        b_txn_set_result(txn, B_ERR_INTERNAL_ERROR, "Could not duplicate merchinfo");
        return J_SM_ERROR;
    }
    // A full copy, so expiring or refilling the cached record later does not change the values
    // this transaction works with.
    auto copy = std::make_unique<b_merchinfo>(*record_of(txn));
    copy->created = J_time();
    // An earlier copy is destroyed before its pointer is overwritten, so running this machine
    // twice for one transaction does not leak it.
    if (txn->merchinfo)
        b_merchinfo_destroy(static_cast<b_merchinfo *>(txn->merchinfo));
    // Ownership passes from the unique_ptr to the transaction's plain pointer, which must from now
    // on be released with b_merchinfo_destroy.
    txn->merchinfo = copy.release();
    return J_SM_NEXT;
}

}  // namespace
