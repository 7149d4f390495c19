// Merchant information and permissions; see merchinfo.h.
#include "merchinfo.h"

#include <cstdio>
#include <memory>
#include <unordered_map>

#include "config_actions.h"
#include "device_session.h"
#include "flows.h"
#include "jstdlib/event.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "pellox_link.h"
#include "settings.h"

namespace {

int state_merchinfo_expire(void *data, uint64_t *next);
int state_perms_request(void *data, uint64_t *next);
int state_perms_process(void *data, uint64_t *next);
int state_cardparams_request(void *data, uint64_t *next);
int state_cardparams_process(void *data, uint64_t *next);
int state_termparams_request(void *data, uint64_t *next);
int state_termparams_process(void *data, uint64_t *next);
int state_merchinfo_dup(void *data, uint64_t *next);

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

// Industry letters; the first match wins, both ways.
const struct {
    const char *code;
    unsigned bits;
} kIndustries[] = {
    {"r", B_INDUSTRY_RETAIL},         {"m", B_INDUSTRY_MOTO_ECOMMERCE},
    {"e", B_INDUSTRY_MOTO_ECOMMERCE}, {"f", B_INDUSTRY_RESTAURANT},
    {"h", B_INDUSTRY_HOTEL},          {"af", B_INDUSTRY_AUTO_FUEL},
    {"g", B_INDUSTRY_GROCERY},        {"rs", B_INDUSTRY_SELF_SERVICE},
};

// Permission table: in this order, each for the actions named.
enum Cond { ALWAYS, EMV_APPLIES, MAC_APPLIES };
const struct {
    const char *perm;
    uint32_t actions;
    Cond cond;
} kPerms[] = {
    {"termload", B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_DEVICELOAD, EMV_APPLIES},
    {"termload", B_ACTION_TXNREQUEST | B_ACTION_TXNSTART | B_ACTION_DEVICELOAD, MAC_APPLIES},
    {"admin", B_ACTION_TXNREQUEST | B_ACTION_TXNSTART, ALWAYS},
    {"cardtype", B_ACTION_TXNREQUEST | B_ACTION_TXNSTART, ALWAYS},
    {"emvcomplete", B_ACTION_TXNREQUEST | B_ACTION_TXNSTART, EMV_APPLIES},
    {"interacmac", B_ACTION_TXNREQUEST | B_ACTION_TXNSTART, MAC_APPLIES},
    {"reversal", B_ACTION_TXNREQUEST | B_ACTION_TXNFINISH, ALWAYS},
    {"void", B_ACTION_TXNREQUEST | B_ACTION_TXNFINISH, ALWAYS},
};
constexpr uint64_t B_CAPS_EMV = 0x1, B_CAPS_MAC = 0x4;

// User name (lower case) to record.
std::unordered_map<std::string, std::unique_ptr<b_merchinfo>> *merchinfo_map = nullptr;

b_txn_t *txn_of(void *data) {
    return static_cast<b_txn_t *>(data);
}

bool is_set(const char *v) {
    return v && *v;
}

const char *resp_get(const b_txn_t *txn, const char *key) {
    return txn->upstream.upstream_resp ? J_kvs_get(txn->upstream.upstream_resp, key) : nullptr;
}

b_merchinfo *record_of(const b_txn_t *txn) {
    return b_get_merchinfo(b_txn_req_get(txn, "username"));
}

void request(b_txn_t *txn, std::initializer_list<std::pair<const char *, const char *>> keys) {
    for (const auto &[k, v] : keys) b_pellox_request_set(txn, k, v);
}

// States 4, 7 and 10 first: the request must have succeeded.
bool answered(b_txn_t *txn, const char *name) {
    if (txn->upstream.upstream_status == B_UPSTREAM_SUCCESS)
        return true;
    const char *v = resp_get(txn, "verbiage");
    b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s failed: %s", name,
                     is_set(v) ? v : "Connection error");
    return false;
}

// The CSV answer of a request; false (result set) when there is none.
bool csv_answer(b_txn_t *txn, const char *failure, const char *missing) {
    if (!txn->upstream.upstream_csv.empty())
        return true;
    const char *v = resp_get(txn, "verbiage");
    if (is_set(v))
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s failure: %s", failure, v);
    else
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "%s", missing);
    return false;
}

std::string cell(const J_csv &csv, size_t row, const char *column) {
    const std::string *c = J_csv_cell(csv, row, column);
    return c ? *c : std::string();
}

void add_aliases(J_kvs *perms, std::initializer_list<const char *> group) {
    bool any = false;
    for (const char *name : group) any = any || J_kvs_get(perms, name);
    if (any)
        for (const char *name : group) J_kvs_set(perms, name, "1");
}

uint32_t cardclass_of_type(const std::string &t) {
    if (J_str_ieq(t, "ebt"))
        return B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB;
    if (J_str_ieq(t, "gift"))
        return B_CARDCLASS_GIFT;
    if (J_str_ieq(t, "visadebit") || J_str_ieq(t, "mcdebit"))
        return B_CARDCLASS_DEBIT;
    if (J_str_ieq(t, "otherdebit"))
        return B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT;
    if (J_str_ieq(t, "interac"))
        return B_CARDCLASS_INTERAC;
    return B_CARDCLASS_CREDIT;
}

// ---------------------------------------------------------------------------
// Hooks of the transaction layer, on a transaction's copy.

void txn_destroy(void *m) {
    b_merchinfo_destroy(static_cast<b_merchinfo *>(m));
}

void txn_merge_receipt_fields(const void *m, J_kvs_t *result) {
    J_kvs_merge(result, &static_cast<const b_merchinfo *>(m)->receipt_fields);
}

std::string by_cardtype(const J_kvs &table, const std::string &dflt, const char *cardtype) {
    const char *v = is_set(cardtype) ? J_kvs_get(&table, cardtype) : nullptr;
    return is_set(v) ? std::string(v) : dflt;
}

std::string txn_merch_id(const void *m, const char *cardtype) {
    auto *r = static_cast<const b_merchinfo *>(m);
    return by_cardtype(r->merchid_by_cardtype, r->default_merchid, cardtype);
}

std::string txn_merch_proc(const void *m, const char *cardtype) {
    auto *r = static_cast<const b_merchinfo *>(m);
    return by_cardtype(r->proc_by_cardtype, r->default_proc, cardtype);
}

unsigned txn_industry(const void *m) {
    return static_cast<const b_merchinfo *>(m)->industry;
}

bool txn_contact_emv(const void *m) {
    return static_cast<const b_merchinfo *>(m)->emv_contact;
}

bool txn_contactless_emv(const void *m) {
    return static_cast<const b_merchinfo *>(m)->emv_contactless;
}

int session_verifyperms(b_txn_t *txn, char *msg, size_t size) {
    return b_merchinfo_verifyperms(txn, msg, size);
}

const b_txn_merchinfo_ops kTxnOps = {
    .destroy = txn_destroy,
    .merge_receipt_fields = txn_merge_receipt_fields,
    .merch_id = txn_merch_id,
    .merch_proc = txn_merch_proc,
    .industry = txn_industry,
    .contact_emv = txn_contact_emv,
};

}  // namespace

// ---------------------------------------------------------------------------
// Cache

void b_merchinfo_init(void) {
    if (!merchinfo_map)
        merchinfo_map = new std::unordered_map<std::string, std::unique_ptr<b_merchinfo>>();
    b_txn_set_merchinfo_ops(&kTxnOps);
    b_config_merchinfo_clear_fn = b_merchinfo_clear_cache;
    b_session_merchinfo = {.contact_emv = txn_contact_emv,
                           .contactless_emv = txn_contactless_emv,
                           .verifyperms = session_verifyperms};
}

void b_merchinfo_deinit(void) {
    delete merchinfo_map;
    merchinfo_map = nullptr;
}

void b_merchinfo_clear_cache(void) {
    if (merchinfo_map)
        merchinfo_map->clear();
}

b_merchinfo *b_get_merchinfo(const char *username) {
    if (!merchinfo_map)
        b_merchinfo_init();
    auto &slot = (*merchinfo_map)[J_str_lower(username ? username : "")];
    if (!slot) {
        slot = std::make_unique<b_merchinfo>();
        slot->created = J_time();
    }
    return slot.get();
}

void b_merchinfo_destroy(b_merchinfo *record) {
    delete record;
}

const b_merchinfo *b_txn_merchinfo(const b_txn_t *txn) {
    return txn ? static_cast<const b_merchinfo *>(txn->merchinfo) : nullptr;
}

J_kvs b_merchinfo_explode_perms(const char *text) {
    J_kvs out{true, {}};
    for (const std::string &name : J_str_split(text ? text : "", '|'))
        if (!name.empty())
            J_kvs_set(&out, name.c_str(), "1");
    return out;
}

unsigned b_merchinfo_industry_from_code(const char *code) {
    for (const auto &i : kIndustries)
        if (code && J_str_ieq(code, i.code))
            return i.bits;
    return 0;
}

const char *b_merchinfo_to_code(const b_txn_t *txn) {
    const b_merchinfo *m = b_txn_merchinfo(txn);
    if (!m)
        return nullptr;
    for (const auto &i : kIndustries)
        if (i.bits == m->industry)
            return i.code;
    return nullptr;
}

int b_merchinfo_verifyperms(const b_txn_t *txn, char *msg, size_t size) {
    const b_merchinfo *m = b_txn_merchinfo(txn);
    bool emv = m && m->features != 0 && (txn->device.caps & B_CAPS_EMV);
    bool mac = m && (m->features & B_MERCH_FEATURE_MAC) && (txn->device.caps & B_CAPS_MAC);
    for (const auto &p : kPerms) {
        if (!(p.actions & txn->action))
            continue;
        if ((p.cond == EMV_APPLIES && !emv) || (p.cond == MAC_APPLIES && !mac))
            continue;
        if (!m || !J_kvs_get(&m->trantypes, p.perm)) {
            J_set_error(msg, size, "Missing %s permission", p.perm);
            return 0;
        }
    }
    return 1;
}

void b_merchinfo_take_perms(b_merchinfo *m, const J_csv &csv) {
    m->perms_loaded = true;
    m->trantypes = b_merchinfo_explode_perms(cell(csv, 0, "trantypes").c_str());
    add_aliases(&m->trantypes, {"return", "reload", "credit", "merchreturn"});
    add_aliases(&m->trantypes, {"sale", "redemption"});
    add_aliases(&m->trantypes, {"activate", "issue"});
    m->admintypes = b_merchinfo_explode_perms(cell(csv, 0, "admintypes").c_str());
}

void b_merchinfo_take_cardparams(b_merchinfo *m, const J_csv &csv) {
    m->emv_by_cardtype.clear();
    J_kvs_clear(&m->cardtypes);
    J_kvs_clear(&m->merchid_by_cardtype);
    J_kvs_clear(&m->proc_by_cardtype);
    for (size_t row = 0; row < csv.rows.size(); ++row) {
        std::string type = cell(csv, row, "cardtype");
        if (type.empty())
            continue;
        const char *c = type.c_str();
        J_kvs_set(&m->cardtypes, c, "1");
        std::string merchid = cell(csv, row, "auth_merchid");
        if (!merchid.empty()) {
            std::string last4 = merchid.size() > 4 ? merchid.substr(merchid.size() - 4) : merchid;
            J_kvs_set(&m->merchid_by_cardtype, c, last4.c_str());
            if (m->default_merchid.empty())
                m->default_merchid = last4;
        }
        std::string proc = cell(csv, row, "auth_proc");
        if (!proc.empty()) {
            J_kvs_set(&m->proc_by_cardtype, c, proc.c_str());
            if (m->default_proc.empty())
                m->default_proc = proc;
        }
        uint32_t cls = cardclass_of_type(type);
        m->cardclass_bits |= cls;
        if (cls == B_CARDCLASS_INTERAC)
            m->features |= B_MERCH_FEATURE_MAC;
        if (m->industry == 0)
            m->industry = b_merchinfo_industry_from_code(cell(csv, row, "indcode").c_str());
        std::string emv = cell(csv, row, "emv");
        if (!emv.empty()) {
            J_kvs modes{true, {}};
            for (const std::string &item : J_str_split(emv, '|')) {
                if (J_str_ieq(item, "CONTACT")) {
                    m->emv_contact = true;
                    J_kvs_set(&modes, "contact", "1");
                } else if (J_str_ieq(item, "CONTACTLESS")) {
                    m->emv_contactless = true;
                    J_kvs_set(&modes, "contactless", "1");
                }
            }
            if (J_kvs_count(&modes) > 0) {
                m->emv_by_cardtype[type] = modes;
                m->features |= B_MERCH_FEATURE_EMV;
            }
        }
    }
    m->cardparams_loaded = true;
    if (m->emv_contactless)
        m->features |= B_MERCH_FEATURE_CLESS;
    if (m->cardclass_bits == 0)
        m->cardclass_bits = B_CARDCLASS_CREDIT;
}

J_state_machine_t *b_create_state_machine_merchinfo(void) {
    return J_state_machine_from_table(0, "Merchant info", J_SM_FLAG_DEFAULT, kMerchinfoStates);
}

// ---------------------------------------------------------------------------
// States

namespace {

int state_merchinfo_expire(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (J_ini_truth(b_settings_get_value_key(B_SET_PELLOX_SAFD_COMM), false))
        return J_SM_NEXT;
    b_merchinfo *m = record_of(txn);
    int64_t now = J_time();
    if (txn->action == B_ACTION_DEVICELOAD || now - m->created > B_MERCHINFO_LIFE_S) {
        *m = b_merchinfo();
        m->created = now;
    }
    return J_SM_NEXT;
}

int state_perms_request(void *data, uint64_t *next) {
    b_txn_t *txn = txn_of(data);
    if (record_of(txn)->perms_loaded) {
        *next = id(Merchinfo::CardParamsRequest);
        return J_SM_NEXT;
    }
    request(txn, {{"action", "admin"}, {"admin", "getperms"}});
    return J_SM_NEXT;
}

int state_perms_process(void *data, uint64_t *) {
    b_txn_t *txn = txn_of(data);
    if (!answered(txn, "getperms") ||
        !csv_answer(txn, "getparams", "Did not get getparams CSV data"))
        return J_SM_ERROR;
    J_csv csv;
    // A table without a row grants nothing: as unreadable as a broken one.
    if (!J_csv_parse(txn->upstream.upstream_csv, &csv) || csv.rows.empty()) {
        b_txn_set_result(txn, B_ERR_PELLOX_ERROR, "Invalid getperms response");
        return J_SM_ERROR;
    }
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
    if (!answered(txn, "termparams"))
        return J_SM_ERROR;
    b_merchinfo *m = record_of(txn);
    J_kvs_clear(&m->receipt_fields);
    auto take = [&](const char *key) {
        const char *v = resp_get(txn, key);
        if (is_set(v))
            J_kvs_set(&m->receipt_fields, key, v);
        return is_set(v);
    };
    take("merch_name");
    if (take("merch_addr1")) {
        take("merch_addr2");
        take("merch_addr3");
    }
    take("merch_phone");
    take("merch_email");
    take("merch_url");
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
    auto copy = std::make_unique<b_merchinfo>(*record_of(txn));
    copy->created = J_time();
    if (txn->merchinfo)
        b_merchinfo_destroy(static_cast<b_merchinfo *>(txn->merchinfo));
    txn->merchinfo = copy.release();
    return J_SM_NEXT;
}

}  // namespace
