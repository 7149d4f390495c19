// The user-interface calls of quilvar-nogui: there is no interface. Features
// are 0, so the core never offers interface entry and start failures go to
// standard error; every other call returns at once.
#include "quilvar/gui.h"

int b_gui_init(int *, char **, b_gui_mode_t, char *, size_t) {
    return 1;
}
unsigned b_gui_features(void) {
    return 0;
}
void b_gui_process_events(void) {
}
void b_gui_destroy(void) {
}
void b_gui_set_status(const char *) {
}
void b_gui_set_can_cancel(int) {
}
void b_gui_set_cancel_cb(b_gui_cancel_cb, void *) {
}
void b_gui_show(void) {
}
void b_gui_show_status(void) {
}
void b_gui_show_swipe(b_gui_cb, void *) {
}
void b_gui_show_keyed(unsigned, b_gui_cb, void *, const char *, const char *, const char *) {
}
void b_gui_show_phone(b_gui_cb, void *) {
}
void b_gui_hide(void) {
}
b_gui_entrytype_t b_gui_entry_type(void) {
    return B_GUI_ENTRY_NONE;
}
J_kvs_t *b_gui_entry_data(void) {
    return nullptr;
}
void b_gui_reset(void) {
}
void b_gui_display_error(const char *) {
}
