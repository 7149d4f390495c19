#ifndef JD_ICC_H
#define JD_ICC_H
/* Chip (ICC) and contactless helpers shared by the drivers: card brands of
 * AIDs, fixed AID lists, terminal-side EMV tag values built from the device's
 * load data, and the "icc" key of an operation's result dictionary. None of
 * them talks to the terminal; all run on the device's event loop. */
#include "jd_load.h"
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct J_buf J_buf_t;

/* Card brands by AID prefix (case-insensitive), first match wins. */
typedef enum {
    JD_ICC_BRAND_UNKNOWN = 0,
    JD_ICC_BRAND_VISA = 1,       /* A000000003, A000000098 */
    JD_ICC_BRAND_MASTERCARD = 2, /* A000000004 */
    JD_ICC_BRAND_3 = 3,          /* A000000005 */
    JD_ICC_BRAND_AMEX = 4,       /* A000000025 */
    JD_ICC_BRAND_DISCOVER = 5,   /* A000000152, A000000324 */
    JD_ICC_BRAND_6 = 6,          /* A000000333 */
    JD_ICC_BRAND_7 = 7,          /* A000000065 */
    JD_ICC_BRAND_8 = 8,          /* A000000277 */
    JD_ICC_BRAND_9 = 9           /* A000000620 */
} JD_icc_brand_t;

JD_icc_brand_t JD_icc_brand(const char *aid);
/* The AIDs that take magnetic-stripe-mode contactless; the caller destroys
 * the list. */
JD_strlist_t *JD_icc_all_msd_cless_aids(void);
/* Whole-AID tests, case-insensitive. */
int JD_icc_mc_is_maestro(const char *aid);
int JD_icc_disc_is_dpas(const char *aid);
/* Whether the AID's brand supports magnetic-stripe-mode contactless: Visa,
 * American Express and Discover; Mastercard unless a Maestro AID. dev is not
 * used. */
int JD_icc_has_msd_cless(JD_dev_t *dev, const char *aid);

/* Sets the running operation's result key "icc" (EMV TLV as hexadecimal
 * text, or "yes" for a chip read without data yet). Without merge an empty
 * or NULL tlv removes it, anything else replaces it. With merge an empty tlv
 * changes nothing; an absent "icc" or one holding "yes" takes tlv; otherwise
 * the tags of tlv are merged into it, new values winning ("yes" adds
 * nothing). When the texts cannot be merged "icc" stays as it was. */
void JD_icc_set(JD_dev_t *dev, const char *tlv, int merge);

/* Terminal-side tag values for an AID, built from the device's load data and
 * appended to buf: 9F1D Mastercard terminal risk management data (8 bytes),
 * 9F6D (1 byte) and 9F6E (4 bytes) American Express reader capabilities,
 * 9F66 terminal transaction qualifiers (4 bytes). */
void JD_icc_gen_mc_9F1D_bin(JD_dev_t *dev, const char *aid, J_buf_t *buf);
/* The 9F1D bytes as upper-case hexadecimal text: at most outsize - 1
 * characters, always terminated. */
void JD_icc_gen_mc_9F1D(JD_dev_t *dev, const char *aid, char *out, size_t outsize);
void JD_icc_gen_amex_9F6D(JD_dev_t *dev, const char *aid, J_buf_t *buf);
void JD_icc_gen_amex_9F6E(JD_dev_t *dev, const char *aid, J_buf_t *buf);
void JD_icc_gen_9F66(JD_dev_t *dev, const char *aid, J_buf_t *buf);
/* Transaction category code from the global merchant industry code: "F",
 * "H", or "R" for anything else (a constant text). When out is given and
 * outsize is above 1, out also gets the letter's code as two hexadecimal
 * digits ("52" for "R"), cut to outsize - 1 characters. */
const char *JD_icc_gen_9F53(JD_dev_t *dev, char *out, size_t outsize);

#ifdef __cplusplus
}
#endif
#endif
