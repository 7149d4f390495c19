#ifndef JD_TYPES_H
#define JD_TYPES_H
/* Enumerations of the device library's C interface. Their names in both
 * directions are in jd_strings.h. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform objects the interface passes through (opaque here). */
typedef struct J_event J_event_t;
typedef struct J_kvs J_kvs_t;

typedef struct JD_dev JD_dev_t;

typedef enum {
    JD_RESULT_NONE = 0,
    JD_RESULT_SUCCESS = 1,
    JD_RESULT_FUNCNOTSUPPORTED = 2,
    JD_RESULT_CANNOTRUN = 3,
    JD_RESULT_VERSIONNOTSUPPORTED = 4,
    JD_RESULT_INVALIDUSE = 5,
    JD_RESULT_PARAMNOTSUPPORTED = 6,
    JD_RESULT_NOTFOUND = 7,
    JD_RESULT_OPRUNNING = 8,
    JD_RESULT_NOTOPEN = 9,
    JD_RESULT_ALREADYOPEN = 10,
    JD_RESULT_MUSTREBOOT = 11,
    JD_RESULT_GENERICFAIL = 12,
    JD_RESULT_DEVICECONNUNSUPPORTED = 13,
    JD_RESULT_DEVICE_SWAPPED = 14,
    JD_RESULT_DEVICE_UNSUPPORTED = 15,
    JD_RESULT_DEVICE_ERROR = 16,
    JD_RESULT_DEVICE_DISCONNECTED = 17,
    JD_RESULT_DECLINE = 18,
    JD_RESULT_CANCEL = 19,
    JD_RESULT_CORRECTION = 20,
    JD_RESULT_TIMEOUT = 21,
    JD_RESULT_BADREAD = 22,
    JD_RESULT_MACFAILURE = 23,
    JD_RESULT_BADPIN = 24,
    JD_RESULT_CARDDECLINE = 25,
    JD_RESULT_CARDREMOVED = 26,
    JD_RESULT_EXPIRED = 27,
    JD_RESULT_CARDAPPBLOCKED = 28,
    JD_RESULT_UNSUPPORTEDCARD = 29,
    JD_RESULT_CHIPCARDSWIPED = 30,
    JD_RESULT_FAILURE_ICC = 31,
    JD_RESULT_FAILURE_CLESS = 32,
    JD_RESULT_CLESS_OVERLIMIT = 33,
    JD_RESULT_DEVICENOTLOADED = 34
} JD_result_t;

typedef enum {
    JD_DEV_TYPE_NONE = 0,
    JD_DEV_TYPE_INGENICO_RBA = 1,
    JD_DEV_TYPE_INGENICO_TCPX = 2,
    JD_DEV_TYPE_VERIFONE_VX = 3,
    JD_DEV_TYPE_IDTECH_SPECTRUM_PRO = 4,
    JD_DEV_TYPE_IDTECH_AUGUSTA = 5
} JD_dev_type_t;

/* Connection kinds (bits). */
typedef enum {
    JD_CONN_HID = 1,
    JD_CONN_SERIAL = 2,
    JD_CONN_BLUETOOTH = 4,
    JD_CONN_IP = 8,
    JD_CONN_IPCLIENT = 16
} JD_conn_t;

/* Card interfaces (bits). */
typedef enum {
    JD_INTERFACE_MSR = 1,
    JD_INTERFACE_CONTACT = 2,
    JD_INTERFACE_CONTACTLESS = 4
} JD_interface_t;

typedef enum {
    JD_LANG_ENGLISH = 0,
    JD_LANG_SPANISH = 1,
    JD_LANG_FRENCH = 2
} JD_lang_t;

/* Keyed-entry checks (bits). */
typedef enum {
    JD_KEYEDVERIFY_EXPIRY = 1,
    JD_KEYEDVERIFY_CVV = 2,
    JD_KEYEDVERIFY_ZIP = 4
} JD_keyedverify_t;

typedef enum {
    JD_PIN_TYPE_DUKPT = 1,
    JD_PIN_TYPE_MS = 2,
    JD_PIN_TYPE_SECURITY_CODE = 3
} JD_pin_type_t;

typedef enum {
    JD_INPUTTYPE_PHONENUM = 1,
    JD_INPUTTYPE_INVOICENUM = 2,
    JD_INPUTTYPE_ZIP = 3
} JD_inputtype_t;

/* Card classes (bits). */
typedef enum {
    JD_CARDCLASS_CREDIT = 1,
    JD_CARDCLASS_DEBIT = 2,
    JD_CARDCLASS_EBTCB = 4,
    JD_CARDCLASS_EBTFS = 8,
    JD_CARDCLASS_GIFT = 16
} JD_cardclass_t;

/* Log tags (bits). */
typedef enum {
    JD_LOG_ERROR = 1,
    JD_LOG_WARN = 2,
    JD_LOG_INFO = 4,
    JD_LOG_DETAIL = 8,
    JD_LOG_TRACE = 16,
    JD_LOG_IO = 32,
    JD_LOG_DEBUG = 64
} JD_loglevel_t;

/* Payment status codes given to the status callback. */
typedef enum {
    JD_EMVSTATUS_NONE = 0,
    JD_EMVSTATUS_PIN = 1,
    JD_EMVSTATUS_REMOVECARD = 2
} JD_emvstatus_t;

typedef enum {
    JD_MESSAGING_NONE = 0,
    JD_MESSAGING_FRAMED = 3
} JD_messaging_type_t;

/* Done callback: (result code, result dictionary, user data). The dictionary
 * is the library's and is destroyed when the callback returns. */
typedef void (*JD_done_cb)(JD_result_t result, J_kvs_t *kvs, void *data);
/* Status callback of payment operations. */
typedef void (*JD_emvstatus_cb)(JD_emvstatus_t status, void *data, JD_dev_t *dev);

#ifdef __cplusplus
}
#endif
#endif
