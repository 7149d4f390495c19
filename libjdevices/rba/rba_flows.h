#pragma once
// Constructors of the RBA operation machines, one file per flow family
// (open and reset, payment, prompts, load, ...). The entry functions in
// rba_plugin.cpp install them through JD_dev_rba_entry.
#include "jd_types.h"
#include "jstdlib/state.h"

// rba_open.cpp: open, reset, reboot, close, heartbeat, swap check.
J_state_machine_t *JD_dev_rba_flow_heartbeat(void);
J_state_machine_t *JD_dev_rba_flow_open(void);
J_state_machine_t *JD_dev_rba_flow_open_ipclient(void);
J_state_machine_t *JD_dev_rba_flow_open_reboot(void);
J_state_machine_t *JD_dev_rba_flow_reset_open(void);
J_state_machine_t *JD_dev_rba_flow_reset(void);
J_state_machine_t *JD_dev_rba_flow_reset_force(void);
J_state_machine_t *JD_dev_rba_flow_reboot(void);
J_state_machine_t *JD_dev_rba_flow_close(void);
J_state_machine_t *JD_dev_rba_flow_check_swapped(void);
// Cleanup: a reset whenever the state was entered (after configuration writes).
J_state_machine_t *JD_dev_rba_cleanup_reset_always(void);
// Cleanup: the timer stopped, then a reset (a canceled or finished signature).
J_state_machine_t *JD_dev_rba_cleanup_reset(void);

// rba_info.cpp
J_state_machine_t *JD_dev_rba_flow_device_info(void);

// rba_variables.cpp: language, clock, load identifier, pole display.
J_state_machine_t *JD_dev_rba_flow_set_lang(void);
J_state_machine_t *JD_dev_rba_flow_set_datetime(void);
J_state_machine_t *JD_dev_rba_flow_get_loadid(void);
J_state_machine_t *JD_dev_rba_flow_set_loadid(void);
J_state_machine_t *JD_dev_rba_flow_set_pole_line(void);
J_state_machine_t *JD_dev_rba_flow_clear_pole(void);

// rba_settings.cpp
J_state_machine_t *JD_dev_rba_flow_settings(void);

// rba_upload.cpp: uploads, forms, MSD contactless configuration.
J_state_machine_t *JD_dev_rba_flow_upload(void);
J_state_machine_t *JD_dev_rba_flow_upload_file(void);
J_state_machine_t *JD_dev_rba_flow_upload_forms(void);
J_state_machine_t *JD_dev_rba_flow_upload_msd_config(void);

// rba_emv_xml.cpp: the EMV configuration files of a device load.
J_state_machine_t *JD_dev_rba_flow_upload_emv_contact(void);
J_state_machine_t *JD_dev_rba_flow_upload_emv_cless(void);

// rba_load.cpp: device load, print, end-to-end key package.
J_state_machine_t *JD_dev_rba_flow_load(void);
J_state_machine_t *JD_dev_rba_flow_print(void);
J_state_machine_t *JD_dev_rba_flow_e2e_load(void);
J_state_machine_t *JD_dev_rba_flow_e2e_load_ingenico_rsa(void);

// rba_removecard.cpp
J_state_machine_t *JD_dev_rba_flow_remove_card(void);
J_state_machine_t *JD_dev_rba_flow_remove_card_check(void);

// rba_display.cpp
J_state_machine_t *JD_dev_rba_flow_display_string(void);
J_state_machine_t *JD_dev_rba_flow_clear_screen(void);

// rba_keyed.cpp: keyed card entry with its CVV and ZIP.
J_state_machine_t *JD_dev_rba_flow_payment_keyed(void);
J_state_machine_t *JD_dev_rba_flow_keyed_account(void);
J_state_machine_t *JD_dev_rba_flow_keyed_cvv(void);
J_state_machine_t *JD_dev_rba_flow_keyed_zip(void);

// rba_pin.cpp
J_state_machine_t *JD_dev_rba_flow_pin(void);
J_state_machine_t *JD_dev_rba_flow_pin_enc(void);
J_state_machine_t *JD_dev_rba_flow_pin_unenc(void);

// rba_signature.cpp
J_state_machine_t *JD_dev_rba_flow_signature(void);

// rba_prompts.cpp: card class, confirmation, numeric input, tip and cashback.
J_state_machine_t *JD_dev_rba_flow_cardclass(void);
J_state_machine_t *JD_dev_rba_flow_confirm(void);
J_state_machine_t *JD_dev_rba_flow_input(void);
J_state_machine_t *JD_dev_rba_flow_select_amount(void);

// Entry functions of the slots these machines serve (rba_entries.cpp).
#include <cstddef>
#include <cstdint>
struct JD_dev;
int JD_dev_rba_open(struct JD_dev *dev);
int JD_dev_rba_open_ipclient(struct JD_dev *dev);
int JD_dev_rba_open_reboot(struct JD_dev *dev);
int JD_dev_rba_close(struct JD_dev *dev);
int JD_dev_rba_reboot(struct JD_dev *dev);
int JD_dev_rba_remove_card(struct JD_dev *dev);
int JD_dev_rba_set_lang(struct JD_dev *dev);
int JD_dev_rba_set_datetime(struct JD_dev *dev, int64_t now);
int JD_dev_rba_upload_file(struct JD_dev *dev, const unsigned char *data, size_t len,
                           const char *device_file);
int JD_dev_rba_display_string(struct JD_dev *dev, const char *text);
int JD_dev_rba_get_loadid(struct JD_dev *dev);
// rba_load.cpp
int JD_dev_rba_load(struct JD_dev *dev, int full);
int JD_dev_rba_print(struct JD_dev *dev, const unsigned char *data, size_t len);
int JD_dev_rba_e2e_load(struct JD_dev *dev, const char *package, int reload);

// Entries of the keyed, PIN, signature and prompt slots (their flow files).
int JD_dev_rba_keyed(struct JD_dev *dev, int trantype, uint64_t amount, unsigned verify);
int JD_dev_rba_pin(struct JD_dev *dev, const char *account, JD_pin_type_t type);
int JD_dev_rba_signature(struct JD_dev *dev);
int JD_dev_rba_cardclass(struct JD_dev *dev, unsigned classes);
int JD_dev_rba_confirm(struct JD_dev *dev, const char *prompt);
int JD_dev_rba_input(struct JD_dev *dev, JD_inputtype_t type);
int JD_dev_rba_select_amount(struct JD_dev *dev, int seltype, int trantype, uint64_t amount,
                             const uint64_t *amounts, size_t count, int other);
