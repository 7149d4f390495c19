#ifndef JD_STRINGS_H
#define JD_STRINGS_H
/* Text forms of the library's enumerations, both directions, and the prompt
 * texts shown on terminals in English, Spanish and French.
 *
 * Unless said otherwise a call answers a constant text that lives as long as
 * the program, "UNKNOWN" for a value it does not know. Prompt texts are
 * UTF-8. Values are taken as plain integers so that any number a caller or a
 * terminal hands in can be named safely. */
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

const char *JD_result_to_str(int result);
const char *JD_loglevel_to_str(int tag);
const char *JD_lang_to_string(int language);      /* "EN", "ES", "FR" */
const char *JD_lang_to_string_long(int language); /* "ENGLISH", ... */
const char *JD_pin_type_to_string(int type);
const char *JD_conn_to_string(int kind);
const char *JD_dev_type_to_str(int type);
/* "none", "phonenum", ...; "unknown" (lower case) for other values. */
const char *JD_inputtype_to_str(int type);
/* Named by the low three bits: "NONE" without any bit, "UNKNOWN" when only
 * higher bits are set. */
const char *JD_interface_to_string(uint32_t bits);
const char *JD_keyedverify_to_string(uint32_t bits);

/* "en", "es", "fr" in any case; anything else (NULL too) is English. */
JD_lang_t JD_lang_from_string(const char *text);
/* A device type name in any case; JD_DEV_TYPE_NONE otherwise. */
JD_dev_type_t JD_dev_type_from_string(const char *text);
/* A '|' list of HID, SERIAL, BLUETOOTH, IP in any case, ORed; other words
 * (IPCLIENT among them: a caller cannot ask for it) are skipped. */
uint32_t JD_conn_from_string(const char *text);
/* The names of the set connection bits joined by '|', or "NONE". A new text
 * the caller frees with free(); NULL only when memory runs out. */
char *JD_conns_to_string(uint32_t bits);

/* Prompt text of an id in a language (1 Spanish, 2 French, anything else
 * English); NULL for an id outside the prompt table. Builds the translation
 * tables when they do not exist yet. */
const char *JD_msg_to_string(int language, uint64_t id);
/* The same in the device object's current language. */
const char *JD_msg_to_string_dev(JD_dev_t *dev, uint64_t id);
/* Display name of a transaction type in a language; "UNKNOWN" in that
 * language for a type without a name. */
const char *JD_trantype_to_str(int language, int trantype);
/* The card-entry prompt for a set of interface bits (1 to 7) in the device's
 * current language; NULL for any other value. */
const char *JD_interface_to_display_string(JD_dev_t *dev, uint32_t bits);

void JD_init_translations(void);
void JD_deinit_translations(void);

#ifdef __cplusplus
}
#endif
#endif
