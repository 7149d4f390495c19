// Supported device types and the USB HID terminals attached now, both from
// the driver table.
#include "jdevices/jd_enumerate.h"

#include <vector>

#include "core/jd_internal.h"
#include "jstdlib/io.h"

// Two heap-allocated snapshots sit behind a C interface: the types the driver table lists, and the
// terminals a HID scan found at the moment of creation. A caller creates one, walks the indexes
// from 0 up to its length, and destroys it. The lookups by type value need no snapshot and go back
// to the driver table on each call. The HID model and manufacturer getters join the two halves by
// turning an index into a type first.
struct JD_enumerate_types {
    std::vector<JD_dev_type_t> types;
};

// One platform enumeration per id-table entry that found terminals.
struct JD_enumerate_hid_entry {
    JD_dev_type_t type;
    std::vector<J_hid_info> devices;
};
typedef struct JD_enumerate_hid_entry JD_enumerate_hid_entry_t;

struct JD_enumerate_hid {
    std::vector<JD_enumerate_hid_entry_t> entries;
    // Equals the sum of all devices sizes, so the length needs no walk over the entries.
    size_t total = 0;
};

namespace {

const char kUnknown[] = "Unknown";

// A built-in type's entry (a test's in its place if one is set); NULL for
// any other value.
const JD_driver_entry_t *driver_of(uint64_t type) {
    // The full 64-bit value is compared before a lookup, so a number that matches a type only in
    // its low bits is not taken for it.
    for (const JD_driver_entry_t &e : jd_drivers())
        if ((uint64_t)e.type == type)
            return jd_driver_find(e.type);
    return nullptr;
}

// The terminal at a running index over all entries, in list order.
const J_hid_info *hid_at(const JD_enumerate_hid_t *hid, size_t index, JD_dev_type_t *type) {
    if (!hid)
        return nullptr;
    for (const JD_enumerate_hid_entry_t &e : hid->entries) {
        if (index < e.devices.size()) {
            if (type)
                *type = e.type;
            return &e.devices[index];
        }
        // Cannot wrap, because index is at least the size here. With entries of 2 and 3 terminals,
        // index 3 becomes 1 and picks the second terminal of the second entry.
        index -= e.devices.size();
    }
    return nullptr;
}

}  // namespace

extern "C" {

JD_enumerate_types_t *JD_enumerate_types_create(int include_tcpx) {
    auto *list = new JD_enumerate_types_t;
    for (const JD_driver_entry_t &e : jd_drivers())
        if (e.listing & JD_LISTED)
            list->types.push_back(e.type);
    // A second pass keeps the on-request types behind the normally listed ones.
    if (include_tcpx)
        for (const JD_driver_entry_t &e : jd_drivers())
            if (e.listing & JD_LISTED_ON_REQUEST)
                list->types.push_back(e.type);
    return list;
}

void JD_enumerate_types_destroy(JD_enumerate_types_t *list) {
    delete list;
}

size_t JD_enumerate_types_len(const JD_enumerate_types_t *list) {
    return list ? list->types.size() : 0;
}

JD_dev_type_t JD_enumerate_types_type(const JD_enumerate_types_t *list, size_t index) {
    if (!list || index >= list->types.size())
        return JD_DEV_TYPE_NONE;
    return list->types[index];
}

const char *JD_enumerate_types_model(uint64_t type) {
    const JD_driver_entry_t *d = driver_of(type);
    // An unknown type and an entry without a name both give the fallback, so the result is never
    // NULL.
    return d && d->model ? d->model : kUnknown;
}

const char *JD_enumerate_types_manuf(uint64_t type) {
    const JD_driver_entry_t *d = driver_of(type);
    return d && d->manuf ? d->manuf : kUnknown;
}

uint64_t JD_enumerate_types_generic_caps(uint64_t type) {
    const JD_driver_entry_t *d = driver_of(type);
    return d ? d->caps : 0;
}

unsigned JD_enumerate_types_conns(uint64_t type) {
    const JD_driver_entry_t *d = driver_of(type);
    return d ? d->conns : 0;
}

JD_enumerate_hid_t *JD_enumerate_hid_create(void) {
    // The types that come over USB HID, in the order of the table (a test's
    // entry in place of a built-in one brings its own ids).
    auto *hid = new JD_enumerate_hid_t;
    for (const JD_driver_entry_t &builtin : jd_drivers()) {
        if (!builtin.hid_ids)
            continue;
        JD_dev_type_t type = builtin.type;
        const JD_driver_entry_t *d = jd_driver_find(type);
        if (!d || !d->hid_ids)
            continue;
        // A zero vendor ends the id table. A type with several vendor rows can yield several
        // entries, all with that type.
        for (const JD_hid_ids_t *ids = d->hid_ids; ids->vendor != 0; ++ids) {
            std::vector<J_hid_info> found =
                J_io_hid_enum(ids->vendor, ids->products, ids->count, nullptr);
            if (found.empty())
                continue;
            // Count before the move below, which takes the contents out of found.
            hid->total += found.size();
            hid->entries.push_back({type, std::move(found)});
        }
    }
    // No terminals gives NULL, not an empty list; the length function reads NULL as 0.
    if (hid->total == 0) {
        delete hid;
        return nullptr;
    }
    return hid;
}

void JD_enumerate_hid_destroy(JD_enumerate_hid_t *hid) {
    delete hid;
}

size_t JD_enumerate_hid_len(const JD_enumerate_hid_t *hid) {
    return hid ? hid->total : 0;
}

JD_dev_type_t JD_enumerate_hid_type(const JD_enumerate_hid_t *hid, size_t index) {
    JD_dev_type_t type = JD_DEV_TYPE_NONE;
    return hid_at(hid, index, &type) ? type : JD_DEV_TYPE_NONE;
}

const char *JD_enumerate_hid_model(const JD_enumerate_hid_t *hid, size_t index) {
    return JD_enumerate_types_model(JD_enumerate_hid_type(hid, index));
}

const char *JD_enumerate_hid_manuf(const JD_enumerate_hid_t *hid, size_t index) {
    return JD_enumerate_types_manuf(JD_enumerate_hid_type(hid, index));
}

const char *JD_enumerate_hid_product(const JD_enumerate_hid_t *hid, size_t index) {
    const J_hid_info *info = hid_at(hid, index, nullptr);
    // The text belongs to the list and goes away with it. NULL means a bad index or no list.
    return info ? info->product_name.c_str() : nullptr;
}

const char *JD_enumerate_hid_serialnum(const JD_enumerate_hid_t *hid, size_t index) {
    const J_hid_info *info = hid_at(hid, index, nullptr);
    return info ? info->serial.c_str() : nullptr;
}

}  // extern "C"
