#ifndef JD_LOAD_H
#define JD_LOAD_H
/* EMV load data and CA public keys.
 *
 * Load data holds what a terminal needs before it takes chip and contactless
 * cards: terminal-wide (global) EMV fields, fields per payment network (RID)
 * and per application (AID), each for contact and for contactless use; the CA
 * public keys per RID; and five configuration texts.
 *
 * Keys: an empty or NULL key is the global level; exactly 10 characters name
 * a RID; more than 10 name an AID, whose RID is its first 10 characters; 1 to
 * 9 characters name nothing (setters do nothing, getters give NULL, tests
 * answer 0). RID, AID and key-index texts compare without regard to letter
 * case and are kept as first given.
 *
 * Reads fall back: a contactless read looks at the AID's contactless fields,
 * the AID's contact fields, the RID's contactless fields, the RID's contact
 * fields and then the global field; a contact read skips both contactless
 * steps. The first value found wins.
 *
 * The object owns every text it holds (values are copied on store). Returned
 * texts point into it and stay valid until that value is replaced or removed
 * or the object destroyed. Lists are new, belong to the caller, and are never
 * empty: NULL stands for none. A NULL load data makes every call do nothing
 * and answer NULL or 0.
 *
 * One thread at a time; nothing here locks. */
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JD_loaddata JD_loaddata_t;

JD_loaddata_t *JD_load_create(void);
/* A new load data equal in content to ld, or NULL for NULL. AIDs and RIDs
 * that hold no fields are not copied. */
JD_loaddata_t *JD_load_duplicate(const JD_loaddata_t *ld);
void JD_load_destroy(JD_loaddata_t *ld);

/* Lists of texts (RIDs, AIDs, key indexes) and of field ids. */
typedef struct JD_strlist JD_strlist_t;
JD_strlist_t *JD_strlist_create(void);
/* Appends a copy of text (NULL is ignored). */
void JD_strlist_add(JD_strlist_t *list, const char *text);
size_t JD_strlist_count(const JD_strlist_t *list);
/* The text at i, or NULL past the end. */
const char *JD_strlist_get(const JD_strlist_t *list, size_t i);
void JD_strlist_destroy(JD_strlist_t *list);

typedef struct JD_idlist JD_idlist_t;
size_t JD_idlist_count(const JD_idlist_t *list);
/* The id at i, or 0 past the end. */
uint64_t JD_idlist_get(const JD_idlist_t *list, size_t i);
void JD_idlist_destroy(JD_idlist_t *list);

/* EMV field ids; the names are those under which the payment server sends
 * the values. */
typedef enum {
    JD_LOAD_FIELD_DESCRIPTION = 1,
    JD_LOAD_FIELD_COUNTRYCODE = 2,
    JD_LOAD_FIELD_CURRENCYCODE = 3,
    JD_LOAD_FIELD_CURRENCYEXP = 4,
    JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT = 5,
    JD_LOAD_FIELD_CTLS_FLOOR_LIMIT = 6,
    JD_LOAD_FIELD_CTLS_NOCVM_LIMIT = 7,
    JD_LOAD_FIELD_TERMTYPE = 8,
    JD_LOAD_FIELD_TERMCAPS = 9,
    JD_LOAD_FIELD_ADDLTERMCAPS = 10,
    JD_LOAD_FIELD_DEFAULT_TDOL = 11,
    JD_LOAD_FIELD_DEFAULT_DDOL = 12,
    JD_LOAD_FIELD_TARGET_PERCENT_RANDOM = 13,
    JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED = 14,
    JD_LOAD_FIELD_MAX_PERCENT_BIASED = 15,
    JD_LOAD_FIELD_TAC_DEFAULT = 16,
    JD_LOAD_FIELD_TAC_ONLINE = 17,
    JD_LOAD_FIELD_TAC_DENY = 18,
    JD_LOAD_FIELD_PARTIAL_MATCHING = 19,
    JD_LOAD_FIELD_AID_VERSION = 20,
    JD_LOAD_FIELD_MERCH_TYPE_IND = 21,
    JD_LOAD_FIELD_TERM_TRANS_INFO = 22,
    JD_LOAD_FIELD_TERM_CTLS_RCPT_REQ = 23,
    JD_LOAD_FIELD_TERM_OPTION_STATUS = 24,
    JD_LOAD_FIELD_CTLS_DEFAULT_UDOL = 25,
    JD_LOAD_FIELD_CTLS_MSR_AID_VERSION = 26,
    JD_LOAD_FIELD_CTLS_AID_VERSION_LIST = 27,
    /* "r", "m", "e", "f", "h", "af", "g" or "rs" */
    JD_LOAD_FIELD_MERCHANT_INDUSTRY = 28,
    JD_LOAD_FIELD_PINBYPASS_ALLOWED = 29,
    JD_LOAD_FIELD_LOA_ID = 30,
    /* the load identifier the terminal is expected to report */
    JD_LOAD_FIELD_LOADID = 31
} JD_load_field_t;

/* Configuration ids, all texts. */
typedef enum {
    JD_LOAD_CONFIG_TIP_CHOICES = 1,      /* '|' list */
    JD_LOAD_CONFIG_CASHBACK_CHOICES = 2, /* '|' list */
    JD_LOAD_CONFIG_CASHBACK_MAX = 3,
    JD_LOAD_CONFIG_NOCVM_FLOOR = 4, /* decimal currency text */
    JD_LOAD_CONFIG_IDLE_MESSAGE = 5
} JD_load_configfield_t;

/* Bits of `which` in JD_load_get_aids and JD_load_has_raid. */
#define JD_LOAD_CONTACT 1
#define JD_LOAD_CLESS 2

/* Stores (replacing) a field at the level the key names, on the contactless
 * side when cless is not 0 (ignored at the global level); an empty or NULL
 * value removes it. A RID or AID key creates its records even when the value
 * is removed. */
void JD_load_set_emvfield(JD_loaddata_t *ld, const char *key, JD_load_field_t field,
                          const char *value, int cless);
/* The field with the fall-back described above, or NULL. */
const char *JD_load_get_emvfield(const JD_loaddata_t *ld, const char *key, JD_load_field_t field,
                                 int cless);
/* Field ids stored exactly at the key's level and side, without fall-back. */
JD_idlist_t *JD_load_get_emvfields(const JD_loaddata_t *ld, const char *key, int cless);

/* A NULL or empty value leaves the id without a value. */
void JD_load_set_configfield(JD_loaddata_t *ld, JD_load_configfield_t id, const char *value);
const char *JD_load_get_configfield(const JD_loaddata_t *ld, JD_load_configfield_t id);

/* Every RID with a record. */
JD_strlist_t *JD_load_get_rids(const JD_loaddata_t *ld);
/* The RID's contact AIDs (bit 1 of which), then its contactless AIDs not
 * listed yet (bit 2). NULL unless rid has exactly 10 characters. */
JD_strlist_t *JD_load_get_aids(const JD_loaddata_t *ld, const char *rid, int which);

/* Whether contact (contactless) data exists for the key: for the empty key,
 * the global offline (contactless) floor limit or any RID or AID holding a
 * field on that side; for an AID, its own fields on that side, else its
 * RID's; for a RID, its own fields on that side. */
int JD_load_has_contact(const JD_loaddata_t *ld, const char *key);
int JD_load_has_cless(const JD_loaddata_t *ld, const char *key);
/* For a RID: whether it has an AID in the set which picks; for an AID:
 * whether it is in that set. Bit 1 (contact) wins over bit 2 (contactless). */
int JD_load_has_raid(const JD_loaddata_t *ld, const char *key, int which);

/* 1 when stored (replacing a key of the same RID and index); 0, and nothing
 * changed, unless rid has exactly 10 characters and the other four texts are
 * not empty. The texts are kept as given (hexadecimal from the payment
 * server; not checked). */
int JD_load_add_capk(JD_loaddata_t *ld, const char *rid, const char *index, const char *modulus,
                     const char *exponent, const char *checksum);
/* RIDs that have keys. */
JD_strlist_t *JD_load_capks_rids(const JD_loaddata_t *ld);
/* The RID's key indexes. */
JD_strlist_t *JD_loaddata_capk_key_indexes(const JD_loaddata_t *ld, const char *rid);
const char *JD_load_capk_modulus(const JD_loaddata_t *ld, const char *rid, const char *index);
const char *JD_load_capk_exponent(const JD_loaddata_t *ld, const char *rid, const char *index);
const char *JD_load_capk_checksum(const JD_loaddata_t *ld, const char *rid, const char *index);

/* Copies every field, key and configuration text of src into *dest (src's
 * values win; what only dest has stays). A NULL *dest receives a duplicate of
 * src. A NULL src does nothing. */
void JD_load_merge(JD_loaddata_t **dest, const JD_loaddata_t *src);

#ifdef __cplusplus
}
#endif
#endif
