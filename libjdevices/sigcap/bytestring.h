/*
 * Gives C and C++ code two opaque containers, one for bytes and one for untyped pointers, handled
 * only through functions. A string is made by copying bytes, adopting a malloc'd buffer or reading
 * a file, then edited in place, and ends in exactly one of three ways: destroyed, unpacked into
 * its bare buffer, or merged into another string. Calls that can fail return an int and pass their
 * value through an output pointer, so a byte of 0 or a null element is not mistaken for a failure.
 */
#ifndef JD_SIGCAP_BYTESTRING_H
#define JD_SIGCAP_BYTESTRING_H
/* Growable byte string and growable vector of pointers used by the signature
 * code. Functions named *_unsafe_* skip their checks: call them only with an
 * index or content known to be valid. Results are 1 for success, 0 otherwise,
 * unless stated. Buffers handed out (contents, unpack, to_array) come from
 * malloc; a caller that takes one over frees it with free(). */
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bytestring bytestring;

/* Here the buffer may be null or get resized, so the old pointer must not be used after success;
   bytestring_pack keeps the buffer as it is. */
bytestring *bytestring_create(unsigned char *buffer, size_t length, size_t capacity);
bytestring *bytestring_pack(unsigned char *buffer, size_t length);
bytestring *bytestring_empty(void);
bytestring *bytestring_from_bytes(const void *data, size_t n);
bytestring *bytestring_replicate(size_t n, unsigned char byte);
bytestring *bytestring_clone(const bytestring *s);
bytestring *bytestring_take(const bytestring *s, size_t n);
bytestring *bytestring_drop(const bytestring *s, size_t n);
int bytestring_split_at(const bytestring *s, size_t n, bytestring **first, bytestring **rest);
/* Accepts null, unlike the calls below, which read through s at once. */
void bytestring_destroy(bytestring *s);

size_t bytestring_length(const bytestring *s);
int bytestring_is_empty(const bytestring *s);
void bytestring_contents(const bytestring *s, unsigned char **buffer, size_t *length);
void bytestring_unpack(bytestring *s, unsigned char **buffer, size_t *length);

int bytestring_append_bytes(bytestring *s, const void *data, size_t n);
int bytestring_append(bytestring *s, const bytestring *other);
/* Consumes other, whereas bytestring_append leaves it to the caller. */
int bytestring_merge(bytestring *s, bytestring *other);
int bytestring_snoc(bytestring *s, unsigned char byte);
int bytestring_cons(bytestring *s, unsigned char byte);

int bytestring_get(const bytestring *s, size_t i, unsigned char *byte);
int bytestring_set(bytestring *s, size_t i, unsigned char byte);
int bytestring_head(const bytestring *s, unsigned char *byte);
int bytestring_tail(const bytestring *s, unsigned char *byte);
unsigned char bytestring_unsafe_get(const bytestring *s, size_t i);
void bytestring_unsafe_set(bytestring *s, size_t i, unsigned char byte);
unsigned char bytestring_unsafe_head(const bytestring *s);
unsigned char bytestring_unsafe_tail(const bytestring *s);
/* Can give memory back, so pointers from bytestring_contents may go stale here as well as on
   growth. */
int bytestring_truncate(bytestring *s, size_t n);

int bytestring_from_file(FILE *file, bytestring **s);
/* Takes the file first and the string second, and leaves the file open. */
int bytestring_append_file(FILE *file, bytestring *s);
int bytestring_from_path(const char *path, bytestring **s);
int bytestring_write_file(FILE *file, const bytestring *s);
int bytestring_write_path(const char *path, const bytestring *s);
int bytestring_dump_file(FILE *file, const bytestring *s);

/* Internal: grows the capacity to the next power of two (at least 16) that
 * holds n bytes; 1 when it grew. */
int bytestring_ensure_capacity(bytestring *s, size_t n);
/* Bytes allocated, not bytes in use; for the latter call bytestring_length. */
size_t bytestring_capacity(const bytestring *s);

typedef struct vector vector;
typedef void (*vector_free_fn)(void *element);
/* The second argument of this and the next two types carries the caller's own state, since a plain
   C function pointer cannot hold any. */
typedef int (*vector_predicate_fn)(void *element, void *data);
typedef int (*vector_visit_fn)(void *element, void *data);
typedef void *(*vector_map_fn)(void *element, void *data);

vector *vector_create(size_t capacity, size_t step);
/* Elements are bare void pointers, so how to release them has to be supplied by the caller. */
void vector_destroy(vector *v, vector_free_fn function);
void vector_clear(vector *v, vector_free_fn function);
size_t vector_size(const vector *v);
size_t vector_capacity(const vector *v);
int vector_is_empty(const vector *v);
int vector_push(vector *v, void *e);
int vector_pop(vector *v, void **e);
int vector_get(const vector *v, size_t i, void **e);
int vector_set(vector *v, size_t i, void *e);
int vector_head(const vector *v, void **e);
int vector_tail(const vector *v, void **e);
/* The element is the return value itself, which leaves no way to report a bad index. */
void *vector_unsafe_get(const vector *v, size_t i);
void vector_unsafe_set(vector *v, size_t i, void *e);
void vector_unsafe_push(vector *v, void *e);
void *vector_unsafe_pop(vector *v);
void *vector_unsafe_head(const vector *v);
void *vector_unsafe_tail(const vector *v);
/* The index comes back through a pointer because 0 is a valid position and could not also mean not
   found. */
int vector_find_first(const vector *v, vector_predicate_fn predicate, void *data, size_t *index);
int vector_remove_first(vector *v, vector_predicate_fn predicate, void *data, void **e);
void vector_unsafe_remove(vector *v, size_t i, void **e);
/* Returns a size_t while the reverse traversal returns an int, so the two results are not
   interchangeable. */
size_t vector_traverse_forward(const vector *v, vector_visit_fn function, void *data);
int vector_traverse_reverse(const vector *v, vector_visit_fn function, void *data);
vector *vector_map(const vector *v, vector_map_fn function, void *data);
void vector_to_array(vector *v, void ***array, size_t *count);
/* Internal. */
int vector_adjust_capacity(vector *v, size_t capacity);
void vector_shrink(vector *v);

#ifdef __cplusplus
}
#endif
#endif
