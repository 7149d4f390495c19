#pragma once
// The RBA payment side as its files share it: card data parsers and the
// amount texts (rba_carddata.cpp), the EMV tag list codec (rba_icc.cpp), the
// payment machines (rba_payment.cpp, rba_emv.cpp) and their slots.
//
// Every parser walks its input with bounds checks: short or hostile data
// fails with a text for the caller to record, it never reads past the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jstdlib/state.h"
#include "rba/rba_internal.h"
#include "rba/rba_steps.h"

// --- card data (rba_carddata.cpp) --------------------------------------------

// Encrypted card data of types 2, 3 and 5: the encrypted block and the two
// masked tracks (either may be empty). Stores e_trackdata and e_id (and
// cardholdername for a block whose track digit is 2).
bool JD_dev_rba_parse_enc(JD_dev_t *dev, std::string_view block, std::string_view track1,
                          std::string_view track2, char *err, size_t errlen);
// On-Guard data, for a card read (card_read) or keyed entry.
bool JD_dev_rba_parse_enc_onguard(JD_dev_t *dev, std::string_view data, bool card_read, char *err,
                                  size_t errlen);
// Masked track 1, masked track 2 (each only when not empty), "|", block;
// empty when both tracks or the block are empty.
std::string JD_dev_rba_join_masked(std::string_view track1, std::string_view track2,
                                   std::string_view block);
// The name between the first and second "^" of a masked track 1.
void JD_dev_rba_extract_cardholdername(JD_dev_t *dev, std::string_view track1);
// Transaction-type prompt and amount; false (no text) for a non-financial
// transaction.
bool JD_dev_rba_gen_type_amount_message(JD_dev_t *dev, std::string *out);
// Leaves the pole line's text in the state keys; false on a model without one.
bool JD_dev_rba_gen_pole_message(JD_dev_t *dev);
// Appends the "13." amount message; false after recording INVALIDUSE.
bool JD_dev_rba_format_amount_message(JD_dev_t *dev, std::string *out);
// The amount in hundredths with a decimal point, or "" when longer than 19.
std::string JD_rba_amount_text(uint64_t hundredths);

// --- EMV tags (rba_icc.cpp) ----------------------------------------------------

// Cardholder-verification flags of the D tags.
enum : unsigned {
    JD_RBA_CVM_ONLINE_PIN = 0x1,  // D101B
    JD_RBA_CVM_D1002 = 0x2,
    JD_RBA_CVM_D101C = 0x4,
    JD_RBA_CVM_D101D = 0x8,
};

// Decodes the RBA tag fields of a 33.02 / 33.03 / 33.05 message (positioned
// at the first field) into TLV hex text. Answers SUCCESS, DEVICE_ERROR for
// a malformed list or failed encrypted data, or the code of a D1003/D1010
// result; err holds the text that goes with a result other than SUCCESS.
// The TLV is produced also when a D tag reports a failure.
JD_result_t JD_dev_rba_tags_to_tlv(JD_dev_t *dev, std::string_view msg, std::string *tlv,
                                   unsigned *flags, char *err, size_t errlen);
// The encrypted-data pass over the same fields (FF1E, FF1F, FF21).
JD_result_t JD_dev_rba_tags_parse_enc(JD_dev_t *dev, std::string_view msg, char *err,
                                      size_t errlen);
// The tags named in `request` ("*8A|91|71|72", "*" = required) of a TLV hex
// text as RBA tag fields separated by FS. False with a text in err.
bool JD_dev_rba_tlv_to_rba_tags(const char *tlv, const char *request, std::string *out, char *err,
                                size_t errlen);

// --- machines ------------------------------------------------------------------

J_state_machine_t *JD_dev_rba_flow_payment_start(void);
J_state_machine_t *JD_dev_rba_flow_payment_begin(void);
J_state_machine_t *JD_dev_rba_flow_payment_quickremove(void);
J_state_machine_t *JD_dev_rba_flow_emv_start_cancel(void);
J_state_machine_t *JD_dev_rba_flow_emv_start(void);
J_state_machine_t *JD_dev_rba_flow_set_trantype(void);
J_state_machine_t *JD_dev_rba_flow_set_emv_cless_config(void);
J_state_machine_t *JD_dev_rba_flow_set_amount(void);
J_state_machine_t *JD_dev_rba_cleanup_emv_state(void);
J_state_machine_t *JD_dev_rba_flow_payment_continue(void);
J_state_machine_t *JD_dev_rba_flow_payment_complete(void);
J_state_machine_t *JD_dev_rba_flow_emv_continue(void);
J_state_machine_t *JD_dev_rba_flow_emv_complete(void);

// Slots.
int JD_dev_rba_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                             int64_t timeout_ms);
int JD_dev_rba_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces);
int JD_dev_rba_nonfinancial_swipe(JD_dev_t *dev);
int JD_dev_rba_payment_start_cancel(JD_dev_t *dev);
int JD_dev_rba_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit);
int JD_dev_rba_payment_complete(JD_dev_t *dev, const char *icc_hex, int no_host);

// --- shared by the payment machines ------------------------------------------------

namespace rbapay {

using rba::dev_of;
using rba::fs;
inline void kvs_set(JD_dev_t *dev, const char *key, const char *value) {
    rba::set_kvs(dev, key, value);
}
const char *kvs_get(JD_dev_t *dev, const char *key);
void kvs_remove(JD_dev_t *dev, const char *key);
uint32_t version(JD_dev_t *dev);
int32_t encryption(JD_dev_t *dev);
// Takes received messages one at a time and gives each to fn until fn
// answers something other than J_SM_WAIT; J_SM_WAIT when none is left.
int each_message(JD_dev_t *dev, const std::function<int(int64_t id, JD_rba_reader r)> &fn);
// Decodes a tag list and merges the TLV into "icc" (copied into key 18 when
// keep is set). Answers the decoder's result; err holds its text.
JD_result_t decode_into_icc(JD_dev_t *dev, JD_rba_reader r, bool keep, unsigned *flags, char *err,
                            size_t errlen);
// Pieces the EMV machines share.
// The two-digit status of a 33 sub type reads as 00.
bool status_00(JD_rba_reader *r);
// Pre-condition of the language steps: the card chose a language (the key
// is removed either way).
bool update_lang_pre(void *data, int *status, uint64_t *next);
// Post of a removal step: the machine ends after it.
int removal_post(void *data, int sub_status, uint64_t *next);
// Pre-condition of the payment's pole-line step (also the keyed entry's):
// builds the transaction type and amount line, unless the amount is zero
// and an amount line was already shown since the open.
bool payment_pole_pre(void *data, int *status, uint64_t *next);
// Waits for a 33 message (others are dropped as unexpected); NEXT.
int wait_emv_message(void *data, uint64_t *next);
// 33.05, positioned after "05.": the card's result merged into "icc", the
// EMV keys dropped and the decoder's result recorded; answers that result.
JD_result_t emv_result_05(JD_dev_t *dev, JD_rba_reader r);

}  // namespace rbapay
