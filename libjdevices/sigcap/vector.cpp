// Vector of element pointers. It does not own its elements; destroy and
// clear take an optional function to free them. The array is malloc memory
// because vector_to_array hands it to the caller.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sigcap/bytestring.h"

// Keeps a growable array of void pointers in one heap block, with the first count of its cap slots
// in use. Changes of size run through vector_adjust_capacity: vector_push calls it when the array
// is full, while pop, clear and remove_first reach it through vector_shrink. Checked calls report
// failure as 0, or null where they build a vector. The unsafe calls neither check bounds nor
// resize, so their caller must already know that the index, element or free slot exists.
struct vector {
    void **items;
    size_t count;
    size_t cap;
    size_t step;  // 0: grow and shrink by powers of two
};

vector *vector_create(size_t capacity, size_t step) {
    vector *v = static_cast<vector *>(std::malloc(sizeof(vector)));
    if (!v)
        return nullptr;
    v->items = nullptr;
    v->count = 0;
    v->cap = 0;
    v->step = step;
    if (capacity && !vector_adjust_capacity(v, capacity)) {
        std::free(v);
        return nullptr;
    }
    return v;
}

void vector_destroy(vector *v, vector_free_fn function) {
    if (!v)
        return;
    vector_clear(v, function);
    std::free(v->items);
    std::free(v);
}

void vector_clear(vector *v, vector_free_fn function) {
    if (function)
        for (size_t i = 0; i < v->count; i++) function(v->items[i]);
    v->count = 0;
    vector_shrink(v);
}

size_t vector_size(const vector *v) {
    return v->count;
}

size_t vector_capacity(const vector *v) {
    return v->cap;
}

int vector_is_empty(const vector *v) {
    return v->count == 0;
}

// Sets the capacity exactly, without rounding, and refuses one that would cut off stored elements
// or overflow the byte count. Zero is handled apart because realloc with size 0 has no dependable
// result. When realloc fails the old block stays valid and the fields are untouched, so callers
// may ignore a failed shrink.
int vector_adjust_capacity(vector *v, size_t capacity) {
    if (capacity < v->count)
        return 0;
    if (capacity > SIZE_MAX / sizeof(void *))
        return 0;
    if (capacity == 0) {
        std::free(v->items);
        v->items = nullptr;
        v->cap = 0;
        return 1;
    }
    void **items = static_cast<void **>(std::realloc(v->items, capacity * sizeof(void *)));
    if (!items)
        return 0;
    v->items = items;
    v->cap = capacity;
    return 1;
}

// Gives back at most one step, or half the array, per call, and leaves slack so that a push after
// a pop need not reallocate. With step 4 and cap 12, count 8 keeps 12 (8 + 4 is not below 12) and
// count 7 goes to 8.
void vector_shrink(vector *v) {
    if (v->step) {
        if (v->count + v->step < v->cap)
            vector_adjust_capacity(v, v->cap - v->step);
    } else if (v->count != 0 && 2 * v->count < v->cap) {
        vector_adjust_capacity(v, v->cap / 2);
    }
}

int vector_push(vector *v, void *e) {
    if (v->count == v->cap) {
        size_t need = v->count + 1;
        size_t cap;
        if (v->step) {
            // Rounds up to a multiple of step: a full vector of 4 with step 4 needs 5, and (5 + 3)
            // / 4 * 4 gives 8.
            cap = (need + v->step - 1) / v->step * v->step;
        } else {
            cap = 1;
            while (cap < need) cap <<= 1;
        }
        if (!vector_adjust_capacity(v, cap))
            return 0;
    }
    v->items[v->count++] = e;
    return 1;
}

int vector_pop(vector *v, void **e) {
    if (v->count == 0)
        return 0;
    *e = v->items[--v->count];
    vector_shrink(v);
    return 1;
}

int vector_get(const vector *v, size_t i, void **e) {
    if (i >= v->count)
        return 0;
    *e = v->items[i];
    return 1;
}

int vector_set(vector *v, size_t i, void *e) {
    if (i >= v->count)
        return 0;
    v->items[i] = e;
    return 1;
}

int vector_head(const vector *v, void **e) {
    return vector_get(v, 0, e);
}

int vector_tail(const vector *v, void **e) {
    if (v->count == 0)
        return 0;
    *e = v->items[v->count - 1];
    return 1;
}

void *vector_unsafe_get(const vector *v, size_t i) {
    return v->items[i];
}

void vector_unsafe_set(vector *v, size_t i, void *e) {
    v->items[i] = e;
}

// Needs count below cap, for instance from a capacity reserved in vector_create.
void vector_unsafe_push(vector *v, void *e) {
    v->items[v->count++] = e;
}

void *vector_unsafe_pop(vector *v) {
    return v->items[--v->count];
}

void *vector_unsafe_head(const vector *v) {
    return v->items[0];
}

void *vector_unsafe_tail(const vector *v) {
    return v->items[v->count - 1];
}

int vector_find_first(const vector *v, vector_predicate_fn predicate, void *data, size_t *index) {
    for (size_t i = 0; i < v->count; i++) {
        if (predicate(v->items[i], data)) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

void vector_unsafe_remove(vector *v, size_t i, void **e) {
    *e = v->items[i];
    // Closes the gap and keeps the order: removing index 1 of 5 moves 3 pointers. An index at or
    // past count would wrap this length.
    std::memmove(v->items + i, v->items + i + 1, (v->count - i - 1) * sizeof(void *));
    v->count--;
}

int vector_remove_first(vector *v, vector_predicate_fn predicate, void *data, void **e) {
    size_t i;
    if (!vector_find_first(v, predicate, data, &i))
        return 0;
    vector_unsafe_remove(v, i, e);
    vector_shrink(v);
    return 1;
}

size_t vector_traverse_forward(const vector *v, vector_visit_fn function, void *data) {
    for (size_t i = 0; i < v->count; i++) function(v->items[i], data);
    return v->count;
}

// Returns what the call for element 0 gave, since that one runs last, or 0 for an empty vector.
int vector_traverse_reverse(const vector *v, vector_visit_fn function, void *data) {
    int r = 0;
    for (size_t i = v->count; i-- > 0;) r = function(v->items[i], data);
    return r;
}

vector *vector_map(const vector *v, vector_map_fn function, void *data) {
    vector *out = vector_create(v->count, v->step);
    if (!out)
        return nullptr;
    for (size_t i = v->count; i-- > 0;) out->items[i] = function(v->items[i], data);
    out->count = v->count;
    return out;
}

// Consumes the vector: v is freed and must not be used again, and the caller frees the array. An
// empty vector yields a null array with count 0.
void vector_to_array(vector *v, void ***array, size_t *count) {
    if (v->count < v->cap)
        vector_adjust_capacity(v, v->count);
    *array = v->items;
    *count = v->count;
    std::free(v);
}
