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
    JD_CONN_NONE = 0,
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

typedef enum { JD_LANG_ENGLISH = 0, JD_LANG_SPANISH = 1, JD_LANG_FRENCH = 2 } JD_lang_t;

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
    JD_INPUTTYPE_NONE = 0,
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
    JD_LOG_NONE = 0,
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
    JD_EMVSTATUS_REMOVECARD = 2,
    JD_EMVSTATUS_ACCOUNTTYPE = 3,
    JD_EMVSTATUS_LANGUAGE = 4,
    JD_EMVSTATUS_APPLICATION = 5
} JD_emvstatus_t;

typedef enum { JD_MESSAGING_NONE = 0, JD_MESSAGING_FRAMED = 3 } JD_messaging_type_t;

/* Transaction types handed to the payment, keyed-entry and amount-selection
 * calls. */
typedef enum {
    JD_TRANTYPE_NONE = 0,
    JD_TRANTYPE_PURCHASE = 1,
    JD_TRANTYPE_REFUND = 2,
    JD_TRANTYPE_VERIFICATION = 3,
    JD_TRANTYPE_BALANCE = 4,
    JD_TRANTYPE_ACTIVATION = 5,
    JD_TRANTYPE_RELOAD = 6,
    JD_TRANTYPE_CASHOUT = 7,
    JD_TRANTYPE_ADMIN = 8,
    JD_TRANTYPE_NONFINANCIAL = 9
} JD_trantype_t;

/* Terminal capabilities (bits). The service decides which steps to offer
 * from these, so a driver must only claim what the terminal really does.
 * Bit 0x100 is reported by some terminals but carries no meaning here. */
typedef enum {
    JD_CAPS_NONE = 0,
    JD_CAPS_EMV = 0x1,
    JD_CAPS_CLESS = 0x2,
    JD_CAPS_MAC = 0x4,
    JD_CAPS_E2E = 0x8,
    JD_CAPS_SIGNATURE = 0x10,
    JD_CAPS_KEY = 0x20,
    JD_CAPS_PIN = 0x40,
    JD_CAPS_GIFTPIN = 0x80,
    JD_CAPS_CLASSPROMPT = 0x200,
    JD_CAPS_AMOUNTSELECT = 0x400, /* choose among offered amounts */
    JD_CAPS_AMOUNTENTRY = 0x800,  /* key in an amount */
    JD_CAPS_AMOUNTPROMPT = 0xC00, /* either of the two above */
    JD_CAPS_CONFIRM = 0x1000,
    JD_CAPS_FREEFORM = 0x2000,
    JD_CAPS_DISPLAY = 0x4000,
    JD_CAPS_UPLOAD = 0x8000,
    JD_CAPS_PRINT = 0x10000,
    JD_CAPS_REBOOT = 0x20000,
    JD_CAPS_LOADID = 0x40000, /* the terminal keeps its own load identifier */
    JD_CAPS_POLEDISPLAY = 0x80000
} JD_caps_t;

/* Amount selection of JD_dev_select_amount: 1 tip, anything else cashback. */
typedef enum { JD_SELECT_AMOUNT_TIP = 1, JD_SELECT_AMOUNT_CASHBACK = 2 } JD_select_amount_t;

/* Prompt ids: texts shown on terminals, in the three languages of
 * JD_msg_to_string. The numbers are fixed: drivers and the service keep
 * them in tables, and 0 ends the prompt table. */
typedef enum {
    JD_MSG_NONE = 0,
    JD_MSG_UNKNOWN = 1,
    JD_MSG_TRANSACTION_CANCELED = 2,
    JD_MSG_CANCELED = 3,
    JD_MSG_CANCEL = 4,
    JD_MSG_CARD_NOT_SUPPORTED = 5,
    JD_MSG_SWIPE_OR_USE_OTHER_CARD = 6,
    JD_MSG_FALLBACK_NOT_SUPPORTED = 7,
    JD_MSG_TRANSACTION_NOT_COMPLETED = 8,
    JD_MSG_TRANSACTION_NOT_APPROVED = 9,
    JD_MSG_APPROVED = 10,
    JD_MSG_THANK_YOU = 11,
    JD_MSG_YES = 12,
    JD_MSG_NO = 13,
    JD_MSG_ADD_A_TIP = 14,
    JD_MSG_TIP_PERCENT = 15,
    JD_MSG_TIP_AMOUNT = 16,
    JD_MSG_CASHBACK_AMOUNT = 17,
    JD_MSG_CASHBACK_MAX_EXCEEDED = 18,
    JD_MSG_OTHER = 19,
    JD_MSG_PURCHASE = 20,
    JD_MSG_RETURN = 21,
    JD_MSG_REFUND = 22,
    JD_MSG_CREDIT = 23,
    JD_MSG_DEBIT = 24,
    JD_MSG_GIFT = 25,
    JD_MSG_EBTFS = 26,
    JD_MSG_EBT_FOOD = 27,
    JD_MSG_EBTCB = 28,
    JD_MSG_EBT_CASH = 29,
    JD_MSG_BALANCE_INQUIRY = 30,
    JD_MSG_VERIFICATION = 31,
    JD_MSG_ACTIVATION = 32,
    JD_MSG_RELOAD = 33,
    JD_MSG_CASHOUT = 34,
    JD_MSG_ADMINISTRATIVE = 35,
    JD_MSG_NON_FINANCIAL = 36,
    JD_MSG_PLEASE_REMOVE_CARD = 37,
    JD_MSG_SELECT_PAYMENT_TYPE = 38,
    JD_MSG_PAYMENT_TYPE = 39,
    JD_MSG_BAD_READ = 40,
    JD_MSG_CHIP_READ_FAILED = 41,
    JD_MSG_TAP_FAILED = 42,
    JD_MSG_PLEASE_WAIT = 43,
    JD_MSG_CHEQUING = 44,
    JD_MSG_SAVINGS = 45,
    JD_MSG_SELECT_ACCOUNT = 46,
    JD_MSG_RETRY = 47,
    JD_MSG_FOOD_AMOUNT = 48,
    JD_MSG_PIN_ERROR = 49,
    JD_MSG_ACCOUNT_ERROR = 50,
    JD_MSG_ERROR = 51,
    JD_MSG_NOT_ACCEPTED = 52,
    JD_MSG_PLEASE_RETRY = 53,
    JD_MSG_DECLINED_BY_CARD = 54,
    JD_MSG_NOT_LOADED = 55,
    JD_MSG_DECLINED = 56,
    JD_MSG_LOADING = 57,
    JD_MSG_CONFIGURING = 58,
    JD_MSG_REBOOTING = 59,
    JD_MSG_DATA_SENT_TO_POS = 60,
    JD_MSG_AMOUNT = 61,
    JD_MSG_AMOUNT_OK = 62,
    JD_MSG_SELECT_LANGUAGE = 63,
    JD_MSG_SELECT_APPLICATION = 64,
    JD_MSG_SELECT_APP = 65,
    JD_MSG_APPLICATION_OK = 66,
    JD_MSG_PIN = 67,
    JD_MSG_ENTER_PIN_AND_OK = 68,
    JD_MSG_PIN_ERROR_RETRY = 69,
    JD_MSG_LAST_PIN_TRY = 70,
    JD_MSG_ZIP_CODE = 71,
    JD_MSG_ENTER_ZIP_CODE = 72,
    JD_MSG_PHONE_NUMBER = 73,
    JD_MSG_ENTER_PHONE_NUMBER = 74,
    JD_MSG_ENTER_INVOICE_NUMBER = 75,
    JD_MSG_PLEASE_SIGN = 76,
    JD_MSG_OR = 77,
    JD_MSG_AND = 78,
    JD_MSG_INSERT = 79,
    JD_MSG_SWIPE = 80,
    JD_MSG_TAP = 81,
    JD_MSG_INSERT_SWIPE_OR_TAP = 82,
    JD_MSG_INSERT_OR_TAP_CARD = 83,
    JD_MSG_INSERT_OR_SWIPE_CARD = 84,
    JD_MSG_SWIPE_OR_TAP_CARD = 85,
    JD_MSG_INSERT_CARD = 86,
    JD_MSG_SWIPE_CARD = 87,
    JD_MSG_TAP_CARD = 88,
    JD_MSG_UP = 89,
    JD_MSG_DOWN = 90,
    JD_MSG_SELECT = 91
} JD_msg_id_t;

/* Done callback: (result code, result dictionary, user data). The dictionary
 * is the library's and is destroyed when the callback returns. */
typedef void (*JD_done_cb)(JD_result_t result, J_kvs_t *kvs, void *data);
/* Status callback of payment operations. */
typedef void (*JD_emvstatus_cb)(JD_emvstatus_t status, void *data, JD_dev_t *dev);

#ifdef __cplusplus
}
#endif
#endif
