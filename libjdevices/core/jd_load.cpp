// EMV load data and CA public keys.
//
// Plain ordered maps inside: the object is built once per device load and
// read a few hundred times while a terminal's configuration is generated, so
// nothing here is hot. Texts compare without regard to ASCII case because
// the payment server's spelling of RIDs and AIDs is not under our control
// while drivers look them up with upper-case constants.
#include "jdevices/jd_load.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jstdlib/text.h"

namespace {

// Stores EMV fields at three levels (global, RID, AID), with contact and contactless values apart
// below the global level, next to configuration fields and CA public keys. The length of the key
// text picks the level, for writes as well as reads. Single-field reads fall back from the AID to
// its RID and then to the global fields, while the listing calls show just what a level holds
// itself. Merging replays one object's entries into another, and duplicating is a merge into an
// empty object. Returned texts point into the object; returned lists are separate and belong to
// the caller.
struct NoCase {
    bool operator()(const std::string &a, const std::string &b) const {
        return J_str_icmp(a, b) < 0;
    }
};

using FieldMap = std::map<uint64_t, std::string>;
using AidMap = std::map<std::string, FieldMap, NoCase>;

// The values serve as indexes into the two-element arrays and match the cless argument of the
// field calls, where 0 means contact; JD_load_merge loops over them as plain ints and relies on
// both.
enum Side { CONTACT = 0, CLESS = 1 };

struct JD_load_rid_t {
    AidMap aids[2];      // per side: AID -> its own fields
    FieldMap fields[2];  // per side: the RID's own fields
};

// Repeats the RID and index that are also its map keys, so JD_load_merge can pass a whole key to
// JD_load_add_capk from this struct alone.
struct JD_load_capk_t {
    std::string rid, index, modulus, exponent, checksum;
};

using CapkMap = std::map<std::string, JD_load_capk_t, NoCase>;   // key index -> key
using JD_load_capks_t = std::map<std::string, CapkMap, NoCase>;  // RID -> its keys

enum KeyKind { KEY_GLOBAL, KEY_NONE, KEY_RID, KEY_AID };

// Judges by length alone and does not check for hex digits. A RID is five bytes, so ten hex
// characters: "A000000003" is KEY_RID, "A0000000031010" with fourteen is KEY_AID, "A0000" is
// KEY_NONE, and null or "" means the global level.
KeyKind key_kind(const char *key) {
    size_t n = key ? strlen(key) : 0;
    if (n == 0)
        return KEY_GLOBAL;
    if (n < 10)
        return KEY_NONE;
    return n == 10 ? KEY_RID : KEY_AID;
}

bool is_rid(const char *key) {
    return key_kind(key) == KEY_RID;
}

// Reads ten characters without looking for the end of the text, so the key must already be known
// to be KEY_RID or KEY_AID.
std::string rid_of(const char *key) {
    return std::string(key, 10);
}

}  // namespace

struct JD_loaddata {
    std::map<std::string, JD_load_rid_t, NoCase> rids;
    FieldMap global;
    JD_load_capks_t capks;
    std::map<uint64_t, std::string> config;

    // Takes a RID or an AID, since both start with the RID. The key must have passed key_kind
    // first because of rid_of.
    const JD_load_rid_t *find_rid(const char *key) const {
        auto it = rids.find(rid_of(key));
        return it == rids.end() ? nullptr : &it->second;
    }
};

struct JD_strlist {
    std::vector<std::string> items;
};

struct JD_idlist {
    std::vector<uint64_t> items;
};

namespace {

// An empty result becomes null, so callers of the listing functions get either null or a list with
// at least one item, which they release with JD_strlist_destroy.
JD_strlist_t *strlist_or_null(std::vector<std::string> items) {
    if (items.empty())
        return nullptr;
    auto list = std::make_unique<JD_strlist>();
    list->items = std::move(items);
    return list.release();
}

const std::string *lookup(const FieldMap &m, uint64_t field) {
    auto it = m.find(field);
    return it == m.end() ? nullptr : &it->second;
}

// Finds the AID's own fields on one side, with no fallback. The map may be there but empty,
// because erasing the last field leaves it in place; callers that ask for presence test for that
// as well.
const FieldMap *aid_fields(const JD_load_rid_t &r, const char *aid, Side side) {
    auto it = r.aids[side].find(aid);
    return it == r.aids[side].end() ? nullptr : &it->second;
}

// The presence test for one key and side; see JD_load_has_contact.
bool has_side(const JD_loaddata_t *ld, const char *key, Side side) {
    if (!ld)
        return false;
    switch (key_kind(key)) {
        case KEY_NONE:
            return false;
        case KEY_GLOBAL: {
            // At the global level one map serves both sides, so the presence of a side is read
            // from its floor limit field. Without that field, one non-empty AID or RID map on the
            // side is enough.
            uint64_t floor =
                side == CLESS ? JD_LOAD_FIELD_CTLS_FLOOR_LIMIT : JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT;
            if (ld->global.count(floor))
                return true;
            for (const auto &[rid, r] : ld->rids) {
                for (const auto &[aid, fields] : r.aids[side])
                    if (!fields.empty())
                        return true;
                if (!r.fields[side].empty())
                    return true;
            }
            return false;
        }
        case KEY_AID:
        case KEY_RID:
            break;
    }
    // An AID with no fields of its own on this side still counts as present when its RID has some
    // there. Global fields play no part for RID and AID keys.
    const JD_load_rid_t *r = ld->find_rid(key);
    if (!r)
        return false;
    if (key_kind(key) == KEY_AID) {
        const FieldMap *f = aid_fields(*r, key, side);
        if (f && !f->empty())
            return true;
    }
    return !r->fields[side].empty();
}

// Shared lookup of the three key part getters, which turn its null into their own. The result
// points into the map and is valid until that key is replaced or the object destroyed.
const JD_load_capk_t *find_capk(const JD_loaddata_t *ld, const char *rid, const char *index) {
    if (!ld || !is_rid(rid) || !index || !*index)
        return nullptr;
    auto r = ld->capks.find(rid);
    if (r == ld->capks.end())
        return nullptr;
    auto k = r->second.find(index);
    return k == r->second.end() ? nullptr : &k->second;
}

}  // namespace

// --- lists ------------------------------------------------------------------

JD_strlist_t *JD_strlist_create(void) {
    return new JD_strlist();
}

void JD_strlist_add(JD_strlist_t *list, const char *text) {
    if (list && text)
        list->items.emplace_back(text);
}

size_t JD_strlist_count(const JD_strlist_t *list) {
    return list ? list->items.size() : 0;
}

// The text belongs to the list and ends with it.
const char *JD_strlist_get(const JD_strlist_t *list, size_t i) {
    return list && i < list->items.size() ? list->items[i].c_str() : nullptr;
}

void JD_strlist_destroy(JD_strlist_t *list) {
    delete list;
}

size_t JD_idlist_count(const JD_idlist_t *list) {
    return list ? list->items.size() : 0;
}

// Returns 0 past the end or for a null list, so loop up to JD_idlist_count instead of waiting for
// a 0.
uint64_t JD_idlist_get(const JD_idlist_t *list, size_t i) {
    return list && i < list->items.size() ? list->items[i] : 0;
}

void JD_idlist_destroy(JD_idlist_t *list) {
    delete list;
}

// --- the object -------------------------------------------------------------

JD_loaddata_t *JD_load_create(void) {
    return new JD_loaddata();
}

void JD_load_destroy(JD_loaddata_t *ld) {
    delete ld;
}

JD_loaddata_t *JD_load_duplicate(const JD_loaddata_t *ld) {
    if (!ld)
        return nullptr;
    // The empty object must exist before the merge: JD_load_merge calls back here when its
    // destination is null, and the two would otherwise recurse without end.
    JD_loaddata_t *copy = JD_load_create();
    JD_load_merge(&copy, ld);
    return copy;
}

// --- EMV fields -------------------------------------------------------------

void JD_load_set_emvfield(JD_loaddata_t *ld, const char *key, JD_load_field_t field,
                          const char *value, int cless) {
    if (!ld)
        return;
    FieldMap *target = nullptr;
    Side side = cless ? CLESS : CONTACT;
    switch (key_kind(key)) {
        case KEY_NONE:
            return;
        case KEY_GLOBAL:
            // The side is ignored here: a global field set with cless on is the same field as with
            // cless off.
            target = &ld->global;
            break;
        case KEY_RID:
            target = &ld->rids[key].fields[side];
            break;
        case KEY_AID: {
            // Setting an AID field creates the RID entry when there is none, so the RID then shows
            // up in JD_load_get_rids even without fields of its own. An existing entry is left as
            // it is.
            JD_load_rid_t &r = ld->rids.try_emplace(rid_of(key)).first->second;
            target = &r.aids[side][key];
            break;
        }
    }
    // Null and "" both remove the field, so no empty text is stored and a successful lookup always
    // has content.
    if (!value || !*value)
        target->erase(field);
    else
        (*target)[field] = value;
}

const char *JD_load_get_emvfield(const JD_loaddata_t *ld, const char *key, JD_load_field_t field,
                                 int cless) {
    if (!ld)
        return nullptr;
    KeyKind kind = key_kind(key);
    if (kind == KEY_NONE)
        return nullptr;
    const std::string *hit = nullptr;
    if (kind != KEY_GLOBAL) {
        if (const JD_load_rid_t *r = ld->find_rid(key)) {
            // The AID's contact value is tried before the RID's contactless one: the more specific
            // key wins over the matching side. If a field is "1" in the AID's contact map and "2"
            // in the RID's contactless map, a contactless read of the AID gives "1". A contact
            // read does not look at contactless maps.
            if (kind == KEY_AID) {
                if (cless)
                    if (const FieldMap *f = aid_fields(*r, key, CLESS))
                        hit = lookup(*f, field);
                if (!hit)
                    if (const FieldMap *f = aid_fields(*r, key, CONTACT))
                        hit = lookup(*f, field);
            }
            if (!hit && cless)
                hit = lookup(r->fields[CLESS], field);
            if (!hit)
                hit = lookup(r->fields[CONTACT], field);
        }
    }
    // Reached for a global key as well as for a RID or AID whose own levels, or whose RID entry,
    // lack the field.
    if (!hit)
        hit = lookup(ld->global, field);
    return hit ? hit->c_str() : nullptr;
}

// Lists the ids stored at exactly this key and side, in ascending order. Inherited fields are left
// out, so JD_load_get_emvfield may find a value for an id that is not listed here.
JD_idlist_t *JD_load_get_emvfields(const JD_loaddata_t *ld, const char *key, int cless) {
    if (!ld)
        return nullptr;
    Side side = cless ? CLESS : CONTACT;
    const FieldMap *fields = nullptr;
    switch (key_kind(key)) {
        case KEY_NONE:
            return nullptr;
        case KEY_GLOBAL:
            fields = &ld->global;
            break;
        case KEY_RID:
            if (const JD_load_rid_t *r = ld->find_rid(key))
                fields = &r->fields[side];
            break;
        case KEY_AID:
            if (const JD_load_rid_t *r = ld->find_rid(key))
                fields = aid_fields(*r, key, side);
            break;
    }
    if (!fields || fields->empty())
        return nullptr;
    auto list = std::make_unique<JD_idlist>();
    for (const auto &[id, value] : *fields) list->items.push_back(id);
    return list.release();
}

// --- configuration ----------------------------------------------------------

void JD_load_set_configfield(JD_loaddata_t *ld, JD_load_configfield_t id, const char *value) {
    if (!ld)
        return;
    if (!value || !*value)
        ld->config.erase(id);
    else
        ld->config[id] = value;
}

const char *JD_load_get_configfield(const JD_loaddata_t *ld, JD_load_configfield_t id) {
    if (!ld)
        return nullptr;
    auto it = ld->config.find(id);
    return it == ld->config.end() ? nullptr : it->second.c_str();
}

// --- listing and presence ---------------------------------------------------

JD_strlist_t *JD_load_get_rids(const JD_loaddata_t *ld) {
    if (!ld)
        return nullptr;
    std::vector<std::string> out;
    // Covers RIDs with EMV entries; those known just through a CA public key come from
    // JD_load_capks_rids.
    for (const auto &[rid, r] : ld->rids) out.push_back(rid);
    return strlist_or_null(std::move(out));
}

JD_strlist_t *JD_load_get_aids(const JD_loaddata_t *ld, const char *rid, int which) {
    if (!ld || !is_rid(rid))
        return nullptr;
    const JD_load_rid_t *r = ld->find_rid(rid);
    if (!r)
        return nullptr;
    // With both bits set, the contact AIDs come first and then those found on the contactless side
    // alone, so none appears twice. Contact {X, Y} and contactless {Y, Z} give X, Y, Z. The order
    // is sorted within each part, not across the whole list.
    std::vector<std::string> out;
    if (which & JD_LOAD_CONTACT)
        for (const auto &[aid, fields] : r->aids[CONTACT]) out.push_back(aid);
    if (which & JD_LOAD_CLESS)
        for (const auto &[aid, fields] : r->aids[CLESS])
            if (!(which & JD_LOAD_CONTACT) || !r->aids[CONTACT].count(aid))
                out.push_back(aid);
    return strlist_or_null(std::move(out));
}

int JD_load_has_contact(const JD_loaddata_t *ld, const char *key) {
    return has_side(ld, key, CONTACT);
}

int JD_load_has_cless(const JD_loaddata_t *ld, const char *key) {
    return has_side(ld, key, CLESS);
}

int JD_load_has_raid(const JD_loaddata_t *ld, const char *key, int which) {
    if (!ld)
        return 0;
    // One side is examined per call, and contact takes precedence when both bits are set.
    Side side;
    if (which & JD_LOAD_CONTACT)
        side = CONTACT;
    else if (which & JD_LOAD_CLESS)
        side = CLESS;
    else
        return 0;
    KeyKind kind = key_kind(key);
    if (kind != KEY_RID && kind != KEY_AID)
        return 0;
    const JD_load_rid_t *r = ld->find_rid(key);
    if (!r)
        return 0;
    // Asks whether AID entries exist, not whether they hold fields: a RID needs at least one AID
    // on the side, and an AID must be listed there itself. Unlike has_side, the RID's own fields
    // do not count.
    if (kind == KEY_RID)
        return !r->aids[side].empty();
    return r->aids[side].count(key) != 0;
}

// --- CA public keys ---------------------------------------------------------

int JD_load_add_capk(JD_loaddata_t *ld, const char *rid, const char *index, const char *modulus,
                     const char *exponent, const char *checksum) {
    if (!ld || !is_rid(rid))
        return 0;
    for (const char *t : {index, modulus, exponent, checksum})
        if (!t || !*t)
            return 0;
    // Copies first: the texts may point into the key being replaced.
    JD_load_capk_t key{rid, index, modulus, exponent, checksum};
    CapkMap &keys = ld->capks[key.rid];
    // Needed because emplace keeps an existing entry, so the old key would survive. Erasing also
    // lets the index take its new spelling.
    keys.erase(key.index);
    // The pair copies the index into its first member before the key is moved into its second, so
    // the map key is still intact when copied.
    keys.emplace(key.index, std::move(key));
    return 1;
}

JD_strlist_t *JD_load_capks_rids(const JD_loaddata_t *ld) {
    if (!ld)
        return nullptr;
    std::vector<std::string> out;
    for (const auto &[rid, keys] : ld->capks)
        if (!keys.empty())
            out.push_back(rid);
    return strlist_or_null(std::move(out));
}

JD_strlist_t *JD_loaddata_capk_key_indexes(const JD_loaddata_t *ld, const char *rid) {
    if (!ld || !is_rid(rid))
        return nullptr;
    // Uses find, as the map is const and asking about an unknown RID must not add an entry.
    auto it = ld->capks.find(rid);
    if (it == ld->capks.end())
        return nullptr;
    std::vector<std::string> out;
    for (const auto &[index, key] : it->second) out.push_back(index);
    return strlist_or_null(std::move(out));
}

const char *JD_load_capk_modulus(const JD_loaddata_t *ld, const char *rid, const char *index) {
    const JD_load_capk_t *k = find_capk(ld, rid, index);
    return k ? k->modulus.c_str() : nullptr;
}

const char *JD_load_capk_exponent(const JD_loaddata_t *ld, const char *rid, const char *index) {
    const JD_load_capk_t *k = find_capk(ld, rid, index);
    return k ? k->exponent.c_str() : nullptr;
}

const char *JD_load_capk_checksum(const JD_loaddata_t *ld, const char *rid, const char *index) {
    const JD_load_capk_t *k = find_capk(ld, rid, index);
    return k ? k->checksum.c_str() : nullptr;
}

// --- merge ------------------------------------------------------------------

void JD_load_merge(JD_loaddata_t **dest, const JD_loaddata_t *src) {
    if (!dest || !src)
        return;
    // JD_load_duplicate merges into a fresh object, so that second call passes this test and does
    // the copying. The caller owns the new object.
    if (!*dest) {
        *dest = JD_load_duplicate(src);
        return;
    }
    JD_loaddata_t *d = *dest;
    if (d == src)
        return;  // merging into itself changes nothing
    // Values from src replace those in the destination, and fields that src lacks stay untouched.
    // Going through the setter creates missing RID and AID entries; the stored key texts keep
    // their lengths, so each lands on its former level. An AID or RID map without fields in src
    // passes nothing on.
    for (int side = CONTACT; side <= CLESS; side++) {
        for (const auto &[rid, r] : src->rids) {
            for (const auto &[aid, fields] : r.aids[side])
                for (const auto &[id, value] : fields)
                    JD_load_set_emvfield(d, aid.c_str(), (JD_load_field_t)id, value.c_str(), side);
            for (const auto &[id, value] : r.fields[side])
                JD_load_set_emvfield(d, rid.c_str(), (JD_load_field_t)id, value.c_str(), side);
        }
    }
    // Copied directly, as there is no side or level to choose; src holds no empty values, so the
    // setter's erase case cannot arise.
    for (const auto &[id, value] : src->global) d->global[id] = value;
    for (const auto &[rid, keys] : src->capks)
        for (const auto &[index, k] : keys)
            JD_load_add_capk(d, k.rid.c_str(), k.index.c_str(), k.modulus.c_str(),
                             k.exponent.c_str(), k.checksum.c_str());
    for (const auto &[id, value] : src->config) d->config[id] = value;
}
