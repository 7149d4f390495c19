#pragma once
// EMV BER-TLV data: parsing, merging, writing, and the names of the EMV tags.
//
// A TLV set is a string dictionary (J_kvs, case-blind keys, insertion order)
// from the tag, written as upper-case hexadecimal ("9F02"), to its value,
// written as upper-case hexadecimal. A constructed tag (a template such as 70,
// 77 or E2) is one entry whose value is its encoded content; its inner tags
// are checked when parsed but not lifted into the set, so writing a parsed set
// out gives the same objects back in the same order. A caller that wants the
// tags of a template parses its value again.
//
// Sets carry card data: J_kvs wipes values when they are replaced, removed or
// freed, and texts returned here must be released with J_tlv_free, which
// wipes them too.
//
// Errors: functions that take (err, errlen) write a short reason into err
// (always terminated, cut to errlen - 1 characters); err may be NULL. Nothing
// here ever reads past the end of the input it was given.
#include <cstddef>

#include "jstdlib/kvs.h"

typedef J_kvs_t J_tlv_set_t;

// Limits of what the parser accepts. Tags of more than 4 bytes and length
// fields of more than 4 bytes do not occur in EMV data; templates nested
// deeper than this are taken as hostile input.
enum { J_TLV_MAX_TAG_BYTES = 4, J_TLV_MAX_LEN_BYTES = 4, J_TLV_MAX_DEPTH = 16 };

// Parses TLV hexadecimal text (either letter case) into a new set, or NULL on
// error. An empty or NULL text gives an empty set. Zero bytes between objects
// are padding and skipped. A tag given twice keeps its last value, in the
// place of its first. Destroy the set with J_kvs_destroy.
J_tlv_set_t *J_tlv_parse_tlv(const char *hex, char *err, size_t errlen);
// The same for raw bytes.
J_tlv_set_t *J_tlv_parse_tlv_bin(const unsigned char *data, size_t len, char *err, size_t errlen);

// Writes the set as TLV hexadecimal text (upper case, shortest length fields),
// every tag in set order, or only the tag named when tag is neither NULL nor
// empty. An empty set gives "". NULL when the named tag is absent or an entry
// is not a valid tag and hexadecimal value. Release with J_tlv_free.
char *J_tlv_output_tlv(const J_tlv_set_t *set, const char *tag, char *err, size_t errlen);

// Merges two TLV hexadecimal texts into a new one: every tag of first, then
// the tags only second has; a tag in both takes second's value (callers pass
// the newer data second). NULL or empty texts count as no data. NULL when
// either text does not parse. Release with J_tlv_free.
char *J_tlv_merge_tlv(const char *first, const char *second, char *err, size_t errlen);

// Copies every entry of src into dst; src's values win.
void J_tlv_merge_set(J_tlv_set_t *dst, const J_tlv_set_t *src);

// The name of an EMV tag ("9F02" -> "Amount, Authorised (Numeric)"), either
// letter case; "" (never NULL) for a tag this library does not know.
const char *J_tlv_tag_name(const char *tag);

// Store a value under a tag, replacing an earlier one: insert_ascii takes the
// value's bytes as text, insert_binary as hexadecimal text (either case). An
// empty value is stored as a zero-length object. False, with the reason in
// err, when the tag is not a well-formed BER tag in hexadecimal or the value
// is not hexadecimal text; the set is then unchanged.
bool J_tlv_tag_insert_ascii(J_tlv_set_t *set, const char *tag, const char *text, char *err,
                            size_t errlen);
bool J_tlv_tag_insert_binary(J_tlv_set_t *set, const char *tag, const char *hex, char *err,
                             size_t errlen);

// The value of a tag as stored (upper-case hexadecimal), or NULL when absent.
// Valid until the tag is set again or removed, or the set freed.
const char *J_tlv_tag_get_data_raw(const J_tlv_set_t *set, const char *tag);

// The value of a tag as text, in the form of its EMV data format: the bytes
// themselves for alphanumeric tags (50, 5F20, 9F12, ...); the digits with "="
// for the separator and without trailing "F" padding for track 2 data (57,
// 9F6B); the digits without trailing "F" padding for compressed numerics
// (5A); hexadecimal text for everything else and for tags it does not know.
// Copies at most bufsize - 1 characters into buf and terminates it. False
// when the tag is absent (buf then holds "") or buf is NULL or bufsize 0.
bool J_tlv_tag_get_data(const J_tlv_set_t *set, const char *tag, char *buf, size_t bufsize);

// A readable dump of the set for logs, one tag per line ("9F02 Amount,
// Authorised (Numeric) [6]: 000000001000"), lines ended by "\n"; "" for an
// empty set. A template's line ends at the colon and its tags follow,
// indented by two spaces per level. Values that identify the card or
// cardholder (account number, track data, cardholder name, PIN data), and
// templates whose content does not parse, are not written: their line shows
// "<masked>" after the length. Release with J_tlv_free.
char *J_tlv_dump(const J_tlv_set_t *set);

// Wipes and frees a text returned by this library. NULL is fine.
void J_tlv_free(char *text);
