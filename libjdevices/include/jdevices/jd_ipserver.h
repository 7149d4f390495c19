#ifndef JD_IPSERVER_H
#define JD_IPSERVER_H
/* The IP server: listeners for terminals that open the connection themselves
 * (connection kind IPCLIENT). The library accepts them on a thread and loop of
 * its own, opens each with a device object of its own to learn its serial
 * number, keeps it alive with a heartbeat, and lends the connection to a
 * caller's device object whose address is that serial number. */
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct J_io J_io_t;
typedef struct J_event_trigger J_event_trigger_t;

/* 1 listening on port, or 0 with a text in err ("%s does not support IP
 * Client connections", "Failed to bind to network", ...). network_type is the
 * platform's (0 IPv4, 1 IPv6 only, 2 both). With no err or size 0 the text is
 * dropped. A plain listener takes any terminal that reports a serial number. */
int JD_ipserver_start(JD_dev_type_t type, uint16_t port, int network_type, char *err,
                      size_t err_size);
/* The same over TLS with a certificate and key file ("Key cannot be empty",
 * "Cert cannot be empty"). With a CA directory (may be NULL or empty) every
 * terminal must present a certificate that a CA in it signed. */
int JD_ipserver_tls_start(JD_dev_type_t type, uint16_t port, int network_type, const char *key_file,
                          const char *cert_file, const char *ca_dir, char *err, size_t err_size);

/* Lending. get_io: the connection of the terminal with this serial number,
 * now in the caller's hands, or NULL. get_io_wait: 1 lent (*out set), 7 no
 * such terminal or its connection is lent already, 8 the server is using it:
 * the trigger is then signalled once when it is free or gone (see
 * JD_ipserver_withdraw_wait). */
J_io_t *JD_ipserver_get_io(JD_dev_type_t type, const char *serial);
int JD_ipserver_get_io_wait(JD_dev_type_t type, const char *serial, J_event_trigger_t *trigger,
                            J_io_t **out);
/* Takes back a trigger filed by JD_ipserver_get_io_wait that is no longer
 * wanted; afterwards the server never signals it, so it may be removed. */
void JD_ipserver_withdraw_wait(J_event_trigger_t *trigger);
/* Gives a lent connection back. */
void JD_ipserver_set_io(JD_dev_type_t type, const char *serial, J_io_t *io);
/* A lent connection that failed in the caller's hands: the terminal is
 * forgotten and the connection freed. */
void JD_ipserver_io_destroy(JD_dev_type_t type, J_io_t *io);

/* Called by JD_init and JD_deinit. Deinit ends the server's loop (open
 * connections get up to 5000 ms to disconnect) and frees every terminal's
 * record; lent connections stay with their callers, who free them on close. */
void JD_ipserver_init(void);
void JD_ipserver_deinit(void);

#ifdef __cplusplus
}
#endif
#endif
