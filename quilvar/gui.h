#pragma once
// The service core's only way to its on-screen interface. quilvar-gui links
// the Qt adapter, quilvar-nogui the no-interface unit; the core never asks
// which, it asks b_gui_features() and drives both alike.
//
// Threads: init, process_events, display_error, and hide/destroy at shutdown
// run on the main thread; every other call comes from the event-loop thread.
// The completion and cancel callbacks run on the interface's own thread and
// must only hand work over to the event loop.
#include <cstddef>

#include "jstdlib/kvs.h"
#include "quilvar/vocab.h"  // b_gui_mode_t

// What the interface has collected.
typedef enum {
    B_GUI_ENTRY_NONE = 0,
    B_GUI_ENTRY_SWIPE = 1,
    B_GUI_ENTRY_KEYED = 2,
    B_GUI_ENTRY_PHONE = 3,
} b_gui_entrytype_t;

// Why the interface cancels.
typedef enum { B_GUI_CANCEL_USER = 0, B_GUI_CANCEL_TIMEOUT = 1 } b_gui_cancel_reason_t;

// Feature bits of b_gui_features().
enum { B_GUI_FEATURE_SWIPE = 1, B_GUI_FEATURE_KEYED = 2 };
// Keyed fields asked besides the card number.
enum { B_GUI_KEYED_EXPIRY = 1, B_GUI_KEYED_ZIP = 2, B_GUI_KEYED_CVV = 4, B_GUI_KEYED_GIFTPIN = 8 };

typedef void (*b_gui_cb)(void *thunk);
typedef void (*b_gui_cancel_cb)(b_gui_cancel_reason_t reason, void *thunk);

// 1 ready, 0 failure with the reason in err.
int b_gui_init(int *argc, char **argv, b_gui_mode_t mode, char *err, size_t errlen);
unsigned b_gui_features(void);
void b_gui_process_events(void);
void b_gui_destroy(void);
void b_gui_set_status(const char *text);
void b_gui_set_can_cancel(int can_cancel);
void b_gui_set_cancel_cb(b_gui_cancel_cb cb, void *thunk);
void b_gui_show(void);
void b_gui_show_status(void);
void b_gui_show_swipe(b_gui_cb cb, void *thunk);
void b_gui_show_keyed(unsigned fields, b_gui_cb cb, void *thunk, const char *account,
                      const char *expiry, const char *zip);
void b_gui_show_phone(b_gui_cb cb, void *thunk);
void b_gui_hide(void);
b_gui_entrytype_t b_gui_entry_type(void);
// A copy of the last entry's dictionary for the caller to destroy, or NULL.
J_kvs_t *b_gui_entry_data(void);
void b_gui_reset(void);
// Modal; returns once the message is acknowledged.
void b_gui_display_error(const char *text);
