#ifndef JD_CARDDATA_H
#define JD_CARDDATA_H
/* Account, expiry and cardholder name read out of magnetic-stripe track data
 * and the chip's track 2 equivalent (tag 57), for the drivers and for the
 * service, which both have to find the account in what a reader returned.
 *
 * The parsers copy nothing: they answer where each field sits in the
 * caller's text, so card data never leaves the buffer the caller wipes.
 * An account is 1 to 19 digits; "*" stands for a digit a reader masked. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets and lengths into the parsed text; a length of 0 means absent.
 * The expiry is the card's YYMM. */
typedef struct JD_card_fields {
    size_t account_at, account_len;
    size_t expiry_at, expiry_len;
    size_t name_at, name_len;
} JD_card_fields_t;

/* One track 1: "%B" (both optional) account "^" name "^" YYMM ...
 * Nonzero when the account and the "^" after it were found; the name is
 * set when its closing "^" follows, the expiry when four digits follow
 * that. */
int JD_card_parse_track1(const char *text, size_t len, JD_card_fields_t *out);

/* One track 2 (";" optional), or the chip's track 2 equivalent as text:
 * account, "=" or "D", YYMM ... Nonzero when the account and the
 * separator were found; the expiry is set when four digits follow it. */
int JD_card_parse_track2(const char *text, size_t len, JD_card_fields_t *out);

/* Tracks as a reader returns them, "%B...?" and/or ";...?": the fields of
 * track 1 when it holds an account, else those of track 2. Nonzero when
 * either gave an account. */
int JD_card_parse_tracks(const char *text, size_t len, JD_card_fields_t *out);

#ifdef __cplusplus
}
#endif

#endif
