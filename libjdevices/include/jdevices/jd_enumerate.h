#ifndef JD_ENUMERATE_H
#define JD_ENUMERATE_H
/* Lists for callers that let a user pick a terminal: the device types the
 * library drives, and the USB HID terminals attached now. Both are snapshots;
 * nothing in them changes after creation. */
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JD_enumerate_types JD_enumerate_types_t;

/* ingenico_rba, verifone_vx, idtech_spectrum_pro, idtech_augusta, then
 * ingenico_tcpx only when include_tcpx is set. */
JD_enumerate_types_t *JD_enumerate_types_create(int include_tcpx);
void JD_enumerate_types_destroy(JD_enumerate_types_t *list);
size_t JD_enumerate_types_len(const JD_enumerate_types_t *list);
/* JD_DEV_TYPE_NONE when index is out of range. */
JD_dev_type_t JD_enumerate_types_type(const JD_enumerate_types_t *list, size_t index);
/* Per device type: the driver's model and maker ("Unknown" for a value that
 * is no device type), generic JD_caps_t bits and JD_conn_t bits (0 then). */
const char *JD_enumerate_types_model(uint64_t type);
const char *JD_enumerate_types_manuf(uint64_t type);
uint64_t JD_enumerate_types_generic_caps(uint64_t type);
unsigned JD_enumerate_types_conns(uint64_t type);

typedef struct JD_enumerate_hid JD_enumerate_hid_t;

/* The attached terminals found by the drivers' USB ids, or NULL when there
 * are none. Indexes run over all of them. */
JD_enumerate_hid_t *JD_enumerate_hid_create(void);
void JD_enumerate_hid_destroy(JD_enumerate_hid_t *hid);
size_t JD_enumerate_hid_len(const JD_enumerate_hid_t *hid);
/* JD_DEV_TYPE_NONE, "Unknown" or NULL when index is out of range. The texts
 * live as long as the enumeration. */
JD_dev_type_t JD_enumerate_hid_type(const JD_enumerate_hid_t *hid, size_t index);
const char *JD_enumerate_hid_model(const JD_enumerate_hid_t *hid, size_t index);
const char *JD_enumerate_hid_manuf(const JD_enumerate_hid_t *hid, size_t index);
/* The USB product and serial number texts of that terminal. */
const char *JD_enumerate_hid_product(const JD_enumerate_hid_t *hid, size_t index);
const char *JD_enumerate_hid_serialnum(const JD_enumerate_hid_t *hid, size_t index);

#ifdef __cplusplus
}
#endif
#endif
