#pragma once
// Encrypted dictionary: a transaction's secrets (its payment-server password,
// its card data) held in memory only as AES-128-CBC ciphertext under a key
// of the dictionary's own. A value is decrypted only for the moment a flow
// needs it, into a new buffer the caller releases with b_enc_dict_free_value
// (which wipes it).
//
// Each stored value is a fresh 16-byte IV followed by the ciphertext of the
// text including its terminating NUL, PKCS#7-padded. Names ignore letter case.
#include <cstddef>

#include "jstdlib/kvs.h"

struct b_enc_dict;
struct b_enc_dict_iter;

// A new, empty dictionary. Its random key is drawn at the first insert, which
// fails when the random generator cannot supply one (nothing is ever stored
// under a weak key); none only when out of memory.
b_enc_dict *b_enc_dict_create(void);
void b_enc_dict_destroy(b_enc_dict *dict);
// 1 stored, 0 nothing to do (empty name or value: an existing value stays),
// -1 failure (random generator or cipher): nothing stored, and an earlier
// value under the name is removed rather than left looking current.
int b_enc_dict_insert(b_enc_dict *dict, const char *name, const char *value);
void b_enc_dict_remove(b_enc_dict *dict, const char *name);
// 1 when the name is present, else 0. With out, *out gets the decrypted text
// (caller frees with b_enc_dict_free_value); without it nothing is decrypted.
int b_enc_dict_get(const b_enc_dict *dict, const char *name, char **out);
char *b_enc_dict_get_direct(const b_enc_dict *dict, const char *name);
void b_enc_dict_free_value(char *value);
size_t b_enc_dict_count(const b_enc_dict *dict);
// Encrypts every entry of plain into *dict (made when *dict is none), then
// destroys plain, which it takes over. 0, or -1 when an entry could not be
// stored.
int b_enc_dict_merge_dict(b_enc_dict **dict, J_kvs_t *plain);
// A new dictionary holding every entry of plain (which stays the caller's).
b_enc_dict *b_enc_dict_from_unenc(const J_kvs_t *plain);
// A new plain, case-insensitive dictionary with every entry decrypted.
J_kvs_t *b_enc_dict_to_unenc(const b_enc_dict *dict);
// Snapshot of the names; answers how many. next gives a borrowed name and a
// new decrypted value (free with b_enc_dict_free_value) and answers 0 when the
// snapshot is exhausted (or a name vanished and nothing follows it).
size_t b_enc_dict_enumerate(const b_enc_dict *dict, b_enc_dict_iter **iter);
int b_enc_dict_enumerate_next(const b_enc_dict *dict, b_enc_dict_iter *iter, const char **name,
                              char **value);
void b_enc_dict_enumerate_free(b_enc_dict_iter *iter);

// For tests: the stored bytes of a value (IV and ciphertext), or none.
const unsigned char *b_enc_dict_raw(const b_enc_dict *dict, const char *name, size_t *len);
