// Merchant information and permissions; see merchinfo.h.
#include "quilvar/merchinfo.h"

#include <cstdio>
#include <memory>
#include <unordered_map>

#include "jstdlib/event.h"
#include "jstdlib/ini.h"
#include "jstdlib/text.h"
#include "quilvar/hooks.h"
#include "quilvar/settings.h"

namespace {

// Industry letters; the first match wins, both ways.
const struct {
    const char *code;
    // For reading a letter the order hardly matters, but for the way back it decides which of two
    // letters sharing a bit is given.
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
    // A mask tested against the transaction's action, so one row can serve several actions.
    uint32_t actions;
    // The two termload rows differ only here: either condition is enough to demand the permission,
    // and when neither holds it is not asked for.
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

// Null and empty count alike as not set.
bool is_set(const char *v) {
    return v && *v;
}

// A missing column reads the same as an empty cell, so callers need only one emptiness test.
std::string cell(const J_csv &csv, size_t row, const char *column) {
    const std::string *c = J_csv_cell(csv, row, column);
    return c ? *c : std::string();
}

// Holding one name of a group grants the whole group; holding none leaves the dictionary as it
// was. With "return" alone in the first group below, "reload", "credit" and "merchreturn" are
// added too.
void add_aliases(J_kvs *perms, std::initializer_list<const char *> group) {
    bool any = false;
    for (const char *name : group) any = any || J_kvs_get(perms, name);
    if (any)
        for (const char *name : group) J_kvs_set(perms, name, "1");
}

// Maps a server card type to class bits. One type may give two bits, as "ebt" does, so callers
// combine the results with OR.
uint32_t cardclass_of_type(const std::string &t) {
    if (J_str_ieq(t, "ebt"))
        return B_CARDCLASS_EBTFS | B_CARDCLASS_EBTCB;
    if (J_str_ieq(t, "gift"))
        return B_CARDCLASS_GIFT;
    if (J_str_ieq(t, "visadebit") || J_str_ieq(t, "mcdebit"))
        return B_CARDCLASS_DEBIT;
    // Carries the plain debit bit as well, so a test for debit also matches these cards.
    if (J_str_ieq(t, "otherdebit"))
        return B_CARDCLASS_DEBIT | B_CARDCLASS_OTHERDEBIT;
    if (J_str_ieq(t, "interac"))
        return B_CARDCLASS_INTERAC;
    // Any name not listed above counts as credit.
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

// Falls back to the default when the card type is null or empty, has no entry, or has an empty
// one.
std::string by_cardtype(const J_kvs &table, const std::string &dflt, const char *cardtype) {
    const char *v = is_set(cardtype) ? J_kvs_get(&table, cardtype) : nullptr;
    return is_set(v) ? std::string(v) : dflt;
}

// Gives at most the last four characters, since take_cardparams stores merchant ids already
// shortened.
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
    // A repeated call keeps the map and the records in it, and only sets the hooks again.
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
    // The null pointer lets a later clear do nothing and a later lookup build a new map.
    merchinfo_map = nullptr;
}

void b_merchinfo_clear_cache(void) {
    if (merchinfo_map)
        merchinfo_map->clear();
}

// The cache keeps ownership. The pointer holds until the cache is cleared or torn down; adding
// other users does not move the record, because the map stores it behind a unique_ptr.
b_merchinfo *b_get_merchinfo(const char *username) {
    if (!merchinfo_map)
        b_merchinfo_init();
    // A null user name shares the record of the empty name.
    auto &slot = (*merchinfo_map)[J_str_lower(username ? username : "")];
    // An existing record is returned whatever its age; created is set here but not compared.
    if (!slot) {
        slot = std::make_unique<b_merchinfo>();
        slot->created = J_time();
    }
    return slot.get();
}

// For records held outside the cache, such as a transaction's copy. One from b_get_merchinfo
// belongs to its unique_ptr and would be freed twice.
void b_merchinfo_destroy(b_merchinfo *record) {
    delete record;
}

const b_merchinfo *b_txn_merchinfo(const b_txn_t *txn) {
    return txn ? static_cast<const b_merchinfo *>(txn->merchinfo) : nullptr;
}

J_kvs b_merchinfo_explode_perms(const char *text) {
    // Empty pieces are skipped: "a||b" gives a and b, and null text gives an empty dictionary.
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
    // Compares the whole value, not single bits. A record read from "e" comes back as "m", the
    // first row with that bit, and industry 0 gives null.
    for (const auto &i : kIndustries)
        if (i.bits == m->industry)
            return i.code;
    return nullptr;
}

// Walks kPerms in order and stops at the first permission lacking, so the table order decides
// which one the message names.
int b_merchinfo_verifyperms(const b_txn_t *txn, char *msg, size_t size) {
    const b_merchinfo *m = b_txn_merchinfo(txn);
    bool emv = m && m->features != 0 && (txn->device.caps & B_CAPS_EMV);
    bool mac = m && (m->features & B_MERCH_FEATURE_MAC) && (txn->device.caps & B_CAPS_MAC);
    for (const auto &p : kPerms) {
        if (!(p.actions & txn->action))
            continue;
        if ((p.cond == EMV_APPLIES && !emv) || (p.cond == MAC_APPLIES && !mac))
            continue;
        // Without a record, the first row that applies refuses: a TXNSTART then reports "admin",
        // as the conditional rows before it are skipped.
        if (!m || !J_kvs_get(&m->trantypes, p.perm)) {
            J_set_error(msg, size, "Missing %s permission", p.perm);
            return 0;
        }
    }
    return 1;
}

void b_merchinfo_take_perms(b_merchinfo *m, const J_csv &csv) {
    m->perms_loaded = true;
    // Replaces the old set, so withdrawn permissions vanish; the aliases must be added after this.
    m->trantypes = b_merchinfo_explode_perms(cell(csv, 0, "trantypes").c_str());
    add_aliases(&m->trantypes, {"return", "reload", "credit", "merchreturn"});
    add_aliases(&m->trantypes, {"sale", "redemption"});
    add_aliases(&m->trantypes, {"activate", "issue"});
    m->admintypes = b_merchinfo_explode_perms(cell(csv, 0, "admintypes").c_str());
}

void b_merchinfo_take_cardparams(b_merchinfo *m, const J_csv &csv) {
    // Emptied first so that card types absent from the new table do not linger.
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
            // "123456789" is kept as "6789"; an id of four characters or fewer is kept whole.
            std::string last4 = merchid.size() > 4 ? merchid.substr(merchid.size() - 4) : merchid;
            J_kvs_set(&m->merchid_by_cardtype, c, last4.c_str());
            if (m->default_merchid.empty())
                m->default_merchid = last4;
        }
        // As with the merchant id, the first non-empty value becomes the default if none is set
        // yet.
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
        // An unknown letter gives 0, so later rows are still tried; the first known letter stays.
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
            // An emv cell with no recognised item leaves neither an entry nor the EMV feature.
            if (J_kvs_count(&modes) > 0) {
                m->emv_by_cardtype[type] = modes;
                m->features |= B_MERCH_FEATURE_EMV;
            }
        }
    }
    m->cardparams_loaded = true;
    if (m->emv_contactless)
        m->features |= B_MERCH_FEATURE_CLESS;
    // When no row named a card type and no class was set before, the record is taken to accept
    // credit.
    if (m->cardclass_bits == 0)
        m->cardclass_bits = B_CARDCLASS_CREDIT;
}
