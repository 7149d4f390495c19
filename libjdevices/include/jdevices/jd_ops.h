#ifndef JD_OPS_H
#define JD_OPS_H
/* Operations on an open terminal.
 *
 * The asynchronous calls answer at once: JD_RESULT_SUCCESS (1) when the
 * operation started, and then the done callback is called exactly once,
 * later, on the device's loop, with the result code and the result
 * dictionary (the library's, destroyed when the callback returns: copy what
 * you keep). Any other answer is a JD_result_t and no callback follows:
 * JD_RESULT_INVALIDUSE (5) for a missing device, callback or argument,
 * JD_RESULT_OPRUNNING (8), JD_RESULT_NOTOPEN (9), JD_RESULT_FUNCNOTSUPPORTED
 * (2) when the terminal's driver has no such operation, or the driver's own
 * refusal. One operation runs per device at a time.
 *
 * Payment calls also take a status callback, called with the same user data
 * while the operation runs (PIN entry, card removal, ...) and once with 0
 * when it ends.
 *
 * Amounts are in hundredths; timeouts in ms, negative for the driver's
 * default. Texts are copied or used only during the call. */
#include "jd_load.h"
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Payment. interfaces: JD_interface_t bits. */
int JD_dev_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                         JD_done_cb cb, JD_emvstatus_cb status_cb, void *data);
int JD_dev_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                         int64_t timeout_ms, JD_done_cb cb, JD_emvstatus_cb status_cb, void *data);
int JD_dev_payment_start_cancel(JD_dev_t *dev, JD_done_cb cb, void *data);
int JD_dev_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit, JD_done_cb cb,
                            JD_emvstatus_cb status_cb, void *data);
/* icc_hex: the host's EMV answer as TLV hex; empty or NULL when the host
 * could not be reached (the card is then told so). */
int JD_dev_payment_complete(JD_dev_t *dev, const char *icc_hex, JD_done_cb cb,
                            JD_emvstatus_cb status_cb, void *data);
int JD_dev_nonfinancial_swipe(JD_dev_t *dev, JD_done_cb cb, void *data);
/* verify: JD_keyedverify_t bits. */
int JD_dev_keyed(JD_dev_t *dev, int trantype, uint64_t amount, unsigned verify, JD_done_cb cb,
                 void *data);
int JD_dev_pin(JD_dev_t *dev, const char *account, JD_pin_type_t type, JD_done_cb cb, void *data);
int JD_dev_signature(JD_dev_t *dev, JD_done_cb cb, void *data);

/* Prompts. */
int JD_dev_input(JD_dev_t *dev, JD_inputtype_t type, JD_done_cb cb, void *data);
/* classes: JD_cardclass_t bits to offer. */
int JD_dev_cardclass(JD_dev_t *dev, unsigned classes, JD_done_cb cb, void *data);
/* seltype JD_SELECT_AMOUNT_TIP offers the load data's tip percentages, any
 * other the cashback amounts; 34 DEVICENOTLOADED when none are configured. */
int JD_dev_select_amount(JD_dev_t *dev, int seltype, int trantype, uint64_t amount, JD_done_cb cb,
                         void *data);
int JD_dev_confirm(JD_dev_t *dev, const char *prompt, JD_done_cb cb, void *data);
/* The prompt text of id in the device's current language. */
int JD_dev_confirm_msg(JD_dev_t *dev, uint64_t id, JD_done_cb cb, void *data);
/* text NULL clears the display. */
int JD_dev_display_string(JD_dev_t *dev, const char *text, JD_done_cb cb, void *data);
/* An id without a text clears the display. */
int JD_dev_display_message(JD_dev_t *dev, uint64_t id, JD_done_cb cb, void *data);

/* Keys and MACs. */
int JD_dev_load_e2e_keys(JD_dev_t *dev, const char *package, int reload, JD_done_cb cb, void *data);
int JD_dev_load_ms_keys(JD_dev_t *dev, const char *pin_key, const char *mac_key,
                        const char *data_key, JD_done_cb cb, void *data);
int JD_dev_macgen(JD_dev_t *dev, const char *macdata, JD_done_cb cb, void *data);
int JD_dev_macverify(JD_dev_t *dev, const char *macdata, const char *mac, JD_done_cb cb,
                     void *data);

/* Files and printing. JD_dev_upload_file reads the local file whole (at most
 * 10 MiB); 7 NOTFOUND when it cannot. */
int JD_dev_upload_file(JD_dev_t *dev, const char *path, const char *device_file, JD_done_cb cb,
                       void *data);
int JD_dev_upload_file_data(JD_dev_t *dev, const unsigned char *bytes, size_t len,
                            const char *device_file, JD_done_cb cb, void *data);
int JD_dev_print(JD_dev_t *dev, const unsigned char *bytes, size_t len, JD_done_cb cb, void *data);

/* Terminal state. */
int JD_dev_info(JD_dev_t *dev, JD_done_cb cb, void *data);
int JD_dev_loas(JD_dev_t *dev, JD_done_cb cb, void *data);
/* Sets the terminal's clock to now. */
int JD_dev_set_datetime(JD_dev_t *dev, JD_done_cb cb, void *data);
int JD_dev_get_loadidentifier(JD_dev_t *dev, JD_done_cb cb, void *data);
int JD_dev_load(JD_dev_t *dev, int full, JD_done_cb cb, void *data);
int JD_dev_remove_card(JD_dev_t *dev, JD_done_cb cb, void *data);
int JD_dev_heartbeat(JD_dev_t *dev, JD_done_cb cb, void *data);
/* Sets the current language and, unless transaction_only, the default one
 * that every JD_open returns to; then tells the terminal. */
int JD_dev_set_language(JD_dev_t *dev, JD_lang_t language, int transaction_only, JD_done_cb cb,
                        void *data);
/* Occupies the device for ms; cb gets SUCCESS when the time is up. */
int JD_dev_delay(JD_dev_t *dev, uint64_t ms, JD_done_cb cb, void *data);

/* Calls that answer at once. */
/* JD_caps_t bits; 0 without device or answer from the driver. */
uint64_t JD_dev_capabilities(JD_dev_t *dev);
/* The device's own load data (not a copy): configuration fields may be
 * changed in place. */
JD_loaddata_t *JD_dev_get_ld(JD_dev_t *dev);
/* Replaces the device's load data by a copy of ld, or with merge set merges
 * ld into it. */
void JD_dev_set_ld(JD_dev_t *dev, const JD_loaddata_t *ld, int merge);
/* 1, or 5 without device; nothing is sent to the terminal. */
int JD_dev_set_default_language(JD_dev_t *dev, JD_lang_t language);
int JD_dev_set_current_language(JD_dev_t *dev, JD_lang_t language);
int JD_isop_running(JD_dev_t *dev);
int JD_dev_needs_reboot(JD_dev_t *dev);
/* The driver's answer; 2 without pole display, 5 without device. No
 * callback follows. */
int JD_dev_update_pole(JD_dev_t *dev, const char *text);

#ifdef __cplusplus
}
#endif
#endif
