// The parameter store in which operations leave their arguments for the
// driver's states. Values may be card data (an account for PIN entry, a key
// package), so text and binary values are wiped when they go.

#include <cstring>
#include <utility>

#include "core/jd_internal.h"
#include "jstdlib/wipe.h"

namespace {

// Runs on every path by which a value goes: destruction, being overwritten, or being moved from.
// Nulling the pointers makes a second call harmless, which moves rely on: the source is released
// by the assignment and again by its destructor.
void release(JD_param &p) {
    J_wipe_clear(p.s);
    J_wipe_clear(p.bin);
    if (p.obj && p.obj_free)
        p.obj_free(p.obj);
    p.obj = nullptr;
    p.obj_free = nullptr;
}

}  // namespace

// The assignment releases its target first, so this relies on obj and obj_free starting out null.
JD_param::JD_param(JD_param &&other) noexcept {
    *this = std::move(other);
}

JD_param &JD_param::operator=(JD_param &&other) noexcept {
    // Without this check a self-move would wipe the value and free its object before copying it.
    if (this == &other)
        return *this;
    release(*this);
    kind = other.kind;
    u = other.u;
    i = other.i;
    b = other.b;
    // Copied, then wiped at the source: a moved-from short string keeps its
    // bytes in place.
    s = other.s;
    bin = other.bin;
    obj = other.obj;
    obj_free = other.obj_free;
    // The object now belongs to this entry; if the source kept its pointers, release(other) would
    // free it here.
    other.obj = nullptr;
    other.obj_free = nullptr;
    release(other);
    return *this;
}

JD_param::~JD_param() {
    release(*this);
}

// Like the other inserts, this leaves a value already under id in place, so replacing one takes
// remove(id) first.
void JD_params_t::insert_uint(uint64_t id, uint64_t v) {
    JD_param p;
    p.kind = JD_param::UINT;
    p.u = v;
    values_.emplace(id, std::move(p));
}

void JD_params_t::insert_int(uint64_t id, int64_t v) {
    JD_param p;
    p.kind = JD_param::INT;
    p.i = v;
    values_.emplace(id, std::move(p));
}

void JD_params_t::insert_bool(uint64_t id, bool v) {
    JD_param p;
    p.kind = JD_param::BOOL;
    p.b = v;
    values_.emplace(id, std::move(p));
}

void JD_params_t::insert_str(uint64_t id, const char *text) {
    JD_param p;
    p.kind = JD_param::STRING;
    // Null text is stored as an empty string, so get_str answers null just for a missing entry or
    // another kind.
    p.s = text ? text : "";
    values_.emplace(id, std::move(p));
}

void JD_params_t::insert_bin(uint64_t id, const void *data, size_t len) {
    JD_param p;
    p.kind = JD_param::BINARY;
    if (data && len)
        p.bin.assign((const unsigned char *)data, (const unsigned char *)data + len);
    values_.emplace(id, std::move(p));
}

// The store takes ownership: obj_free runs when the entry goes, unless take_obj hands the object
// out first. With a null obj_free the object is not freed.
void JD_params_t::insert_obj(uint64_t id, void *obj, void (*obj_free)(void *)) {
    JD_param p;
    p.kind = JD_param::OBJECT;
    p.obj = obj;
    p.obj_free = obj_free;
    values_.emplace(id, std::move(p));
}

const JD_param *JD_params_t::get(uint64_t id, size_t index) const {
    auto range = values_.equal_range(id);
    // The index counts down along the values of id: index 2 passes two entries and answers the
    // third, or null if there are only two.
    for (auto it = range.first; it != range.second; ++it, --index)
        if (index == 0)
            return &it->second;
    return nullptr;
}

JD_param *JD_params_t::get_mut(uint64_t id, size_t index) {
    return const_cast<JD_param *>(get(id, index));
}

size_t JD_params_t::count(uint64_t id) const {
    return values_.count(id);
}

// Kinds are not converted: after insert_int(id, 5), get_uint(id, 9) answers 9.
uint64_t JD_params_t::get_uint(uint64_t id, uint64_t dflt) const {
    const JD_param *p = get(id);
    return p && p->kind == JD_param::UINT ? p->u : dflt;
}

int64_t JD_params_t::get_int(uint64_t id, int64_t dflt) const {
    const JD_param *p = get(id);
    return p && p->kind == JD_param::INT ? p->i : dflt;
}

bool JD_params_t::get_bool(uint64_t id, bool dflt) const {
    const JD_param *p = get(id);
    return p && p->kind == JD_param::BOOL ? p->b : dflt;
}

// The text stays owned by the entry, so the pointer must not be used after remove, clear or
// destruction of the store.
const char *JD_params_t::get_str(uint64_t id) const {
    const JD_param *p = get(id);
    return p && p->kind == JD_param::STRING ? p->s.c_str() : nullptr;
}

void *JD_params_t::get_obj(uint64_t id) const {
    const JD_param *p = get(id);
    return p && p->kind == JD_param::OBJECT ? p->obj : nullptr;
}

void *JD_params_t::take_obj(uint64_t id) {
    JD_param *p = get_mut(id);
    if (!p || p->kind != JD_param::OBJECT)
        return nullptr;
    void *obj = p->obj;
    // Cleared before the erase, whose destructor call would otherwise free the object being handed
    // to the caller.
    p->obj = nullptr;
    p->obj_free = nullptr;
    // Erasing by iterator drops one entry; erasing by id would drop every value stored under it.
    values_.erase(values_.find(id));
    return obj;
}

size_t JD_params_t::remove(uint64_t id) {
    return values_.erase(id);
}

void JD_params_t::clear() {
    values_.clear();
}
