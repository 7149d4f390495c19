#pragma once
// Merchant information: what a payment-server user may do and what the
// merchant account supports, fetched with three administrative requests
// (getperms, merchinfo cardparams, merchinfo termparams) and cached per user
// name for a day. Each transaction works on its own copy (member merchinfo),
// so a refresh never changes a running transaction.
//
// Event-loop thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "jstdlib/kvs.h"
#include "jstdlib/state.h"
#include "jstdlib/text.h"
#include "quilvar/txn.h"

// Industry bits (member industry), from the cardparams indcode letter named
// beside each; mail order and e-commerce share one bit.
enum : unsigned {
    B_INDUSTRY_RETAIL = 0x1,             // r
    B_INDUSTRY_NOT_PRESENT_OTHER = 0x2,  // no letter gives it; read as card not present
    B_INDUSTRY_MOTO_ECOMMERCE = 0x4,     // m, e
    B_INDUSTRY_RESTAURANT = 0x8,         // f
    B_INDUSTRY_HOTEL = 0x10,             // h
    B_INDUSTRY_AUTO_FUEL = 0x20,         // af
    B_INDUSTRY_GROCERY = 0x40,           // g
    B_INDUSTRY_SELF_SERVICE = 0x80       // rs
};
// The card is not present.
constexpr unsigned B_INDUSTRY_NOT_PRESENT =
    B_INDUSTRY_NOT_PRESENT_OTHER | B_INDUSTRY_MOTO_ECOMMERCE;
// Unattended industries take no keyed entry.
constexpr unsigned B_INDUSTRY_NO_KEYED = B_INDUSTRY_AUTO_FUEL | B_INDUSTRY_SELF_SERVICE;
// Features bits.
enum : unsigned {
    B_MERCH_FEATURE_EMV = 0x1,
    B_MERCH_FEATURE_MAC = 0x2,
    B_MERCH_FEATURE_CLESS = 0x8
};
// Cached for this long (seconds) per user.
constexpr int64_t B_MERCHINFO_LIFE_S = 86400;

struct b_merchinfo {
    int64_t created = 0;  // seconds since 1970: made or emptied
    bool perms_loaded = false, cardparams_loaded = false, termparams_loaded = false;
    bool emv_contact = false, emv_contactless = false;
    // Card type (as the server names it, any case) to contact / contactless "1".
    std::map<std::string, J_kvs> emv_by_cardtype;
    unsigned industry = 0;
    uint32_t cardclass_bits = 0;
    unsigned features = 0;
    // Name to "1"; keys match in any case.
    J_kvs trantypes{true, {}};
    J_kvs admintypes{true, {}};
    J_kvs cardtypes{true, {}};
    J_kvs merchid_by_cardtype{true, {}};  // last 4 characters of the merchant id
    J_kvs proc_by_cardtype{true, {}};
    bool e2ekeys = false;
    std::string default_merchid, default_proc;
    J_kvs receipt_fields{true, {}};
};

void b_merchinfo_init(void);
void b_merchinfo_deinit(void);
// Empties the whole cache (configuration change).
void b_merchinfo_clear_cache(void);
// The cached record of a user (any case), made empty when absent.
b_merchinfo *b_get_merchinfo(const char *username);
void b_merchinfo_destroy(b_merchinfo *record);
// The transaction's own copy, or none before the fetch machine made it.
const b_merchinfo *b_txn_merchinfo(const b_txn_t *txn);

// Permission check once the terminal's capabilities (caps) are known: 1
// allowed; 0 with "Missing %s permission" in msg.
int b_merchinfo_verifyperms(const b_txn_t *txn, char *msg, size_t size);
// The industry letter of the transaction's record, or none.
const char *b_merchinfo_to_code(const b_txn_t *txn);
// Industry bits of a letter (any case); 0 when unknown.
unsigned b_merchinfo_industry_from_code(const char *code);
// The fetch machine's (flows/flow_merchinfo.cpp) reading of the getperms and cardparams tables (already
// read as CSV and checked to have a row, and for getperms a non-empty
// obscure) into a record.
void b_merchinfo_take_perms(b_merchinfo *m, const J_csv &csv);
void b_merchinfo_take_cardparams(b_merchinfo *m, const J_csv &csv);
// "a|b|c" as a dictionary of name to "1".
J_kvs b_merchinfo_explode_perms(const char *text);
