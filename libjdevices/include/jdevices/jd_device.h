#ifndef JD_DEVICE_H
#define JD_DEVICE_H
/* Library set-up, device objects, opening, closing, the operation engine. */
#include "jd_load.h"
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Once per process, before any device object; JD_deinit after the last. */
void JD_init(void);
void JD_deinit(void);

/* A device object on the caller's loop, or NULL for a device type without a
 * driver or a driver that refuses. The load data is copied (may be NULL). */
JD_dev_t *JD_create(J_event_t *loop, JD_conn_t conn, JD_dev_type_t type, const char *address,
                    const JD_loaddata_t *ld, int serial_flags);
/* JD_conn_t bits the device type's driver supports; 0 for other values. */
unsigned JD_supported_conns(JD_dev_type_t type);

/* 1 when the connection is being made (cb reports the end of the open), else
 * a JD_result_t with a text in err (err may be NULL). */
int JD_open(JD_dev_t *dev, JD_done_cb cb, void *data, char *err, size_t err_size);
/* 1 (cb reports the end of closing); 0 without device or callback. A running
 * operation is ended and its callback is never called. */
int JD_close(JD_dev_t *dev, JD_done_cb cb, void *data);
/* 1; 0 without device. With a callback on a running loop the device is
 * closed first and cb gets SUCCESS; otherwise it is freed at once. */
int JD_destroy(JD_dev_t *dev, JD_done_cb cb, void *data);

/* 1 cancel started (the operation ends through its own callback with
 * CANCEL); 3 while closing; 5 without device or with nothing to cancel. */
int JD_cancel(JD_dev_t *dev);
/* Reboots the terminal and reconnects with the driver's retry settings. */
int JD_dev_reboot(JD_dev_t *dev, JD_done_cb cb, void *data);

/* Empties the callback stack and drops the status callback without calling
 * anything: for a caller whose callback data is about to go. */
void JD_clear_cbs(JD_dev_t *dev);
/* Driver call: the running payment operation's status callback gets
 * (status, its user data, dev); nothing without one. */
void JD_emvstatus_update(JD_dev_t *dev, JD_emvstatus_t status);

#ifdef __cplusplus
}
#endif
#endif
