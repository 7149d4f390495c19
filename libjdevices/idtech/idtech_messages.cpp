// The per-device messenger (last request kept and resent on a timer), the
// one error reporter of the ID TECH drivers, answer judging with the NAK
// codes, the EMV result codes, the length and number helpers of the request
// builders, and the reader's own display messages.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "idtech/idtech_internal.h"
#include "jstdlib/text.h"

// One request is held at a time: a new send replaces it and starts the count again. The resend
// timer, a NAK and the getters all work on these fields.
struct JD_messaging_idtech {
    JD_dev_t *dev = nullptr;
    // Kept without framing because write_frame() frames the payload anew on every resend.
    J_bytes last;  // payload of the last request (not its framing)
    bool has_last = false;
    // Resends since the last send, not counting that first send. A resend is allowed while this is
    // below max.
    uint32_t count = 0;
    uint32_t max = JD_IDTECH_DEFAULT_RESENDS;
    uint64_t interval = JD_IDTECH_DEFAULT_RESEND_MS;
    // Null when the device has no event loop. Nothing is then repeated by time, but a resend
    // triggered by a NAK still works.
    J_event_timer_t *timer = nullptr;
};

namespace {

// Bytes left from an earlier exchange would otherwise be taken for the answer to the request about
// to go out.
void drop_unread(JD_dev_t *dev, const char *text) {
    if (dev->read_parser && J_parser_len(dev->read_parser) > 0) {
        JD_dev_log(dev, JD_LOG_WARN, "%s", text);
        J_parser_clear(dev->read_parser);
    }
}

// Creates the device's write buffer on first use, so senders need not prepare it.
void write_frame(JD_messaging_idtech_t *m, const unsigned char *p, size_t n) {
    if (!m->dev->write_buf)
        m->dev->write_buf = J_buf_create();
    JD_nga_parser_write_message(m->dev->io, m->dev->write_buf, p, n);
}

void start_timer(JD_messaging_idtech_t *m) {
    if (m->timer)
        J_event_timer_start(m->timer, static_cast<int64_t>(m->interval));
}

void stop_timer(JD_messaging_idtech_t *m) {
    if (m->timer)
        J_event_timer_stop(m->timer);
}

// Answers whether a resend went out.
bool resend(JD_messaging_idtech_t *m) {
    // Serves both the timer and the NAK path. Stopping the timer first means a resend caused by a
    // NAK restarts the full interval instead of being followed by one already nearly due.
    stop_timer(m);
    if (m->count >= m->max)
        return false;
    JD_dev_log(m->dev, JD_LOG_INFO, "IDTECH messenger - RESEND!");
    if (!m->has_last)
        return false;
    drop_unread(m->dev,
                "IDTECH message resend - unexpected messages received, discarding before next "
                "resend");
    // Unread bytes and layer state are cleared before the write, since both belong to the attempt
    // that is being given up.
    JD_idtech_reset_layers(m->dev);
    m->count++;
    write_frame(m, m->last.data(), m->last.size());
    // After the last permitted resend the timer stays off. With max at 3 it is started again after
    // resends 1 and 2 but not after 3; whoever waits for the answer needs a time limit of their
    // own from there.
    if (m->count < m->max)
        start_timer(m);
    return true;
}

void resend_cb(J_event_t *, int, J_io_t *, void *data) {
    resend(static_cast<JD_messaging_idtech_t *>(data));
}

}  // namespace

// The messenger borrows the device and does not free it. The timer is added here but runs first
// after a send. JD_messaging_idtech_destroy() gives it back.
JD_messaging_idtech_t *JD_messaging_idtech_create(JD_dev_t *dev) {
    if (!dev)
        return nullptr;
    auto *m = new JD_messaging_idtech;
    m->dev = dev;
    m->timer = dev->loop ? J_event_timer_add(dev->loop, resend_cb, m) : nullptr;
    return m;
}

void JD_messaging_idtech_destroy(JD_messaging_idtech_t *m) {
    if (!m)
        return;
    // The timer holds the messenger as its callback data, so it goes before the memory does.
    if (m->timer)
        J_event_timer_remove(m->timer);
    // The stored payload is wiped, not merely released, as it is when a new request replaces it.
    J_wipe_clear(m->last);
    delete m;
}

// Sends a request and keeps a copy for resending. The bytes must not point into the stored copy
// itself, because that is wiped before they are appended.
void JD_messaging_idtech_send_message(JD_messaging_idtech_t *m, const unsigned char *bytes,
                                      size_t len) {
    if (!m || !m->dev)
        return;
    // Comes before the test for an empty message, so sending nothing still ends the repeats of the
    // previous request. That request stays stored.
    stop_timer(m);
    if (!bytes || len == 0)
        return;
    drop_unread(m->dev,
                "IDTECH message send - unexpected messages received, discarding before next send");
    JD_idtech_reset_layers(m->dev);
    // A new request gets the full number of resends, whatever the previous one used up.
    m->count = 0;
    write_frame(m, bytes, len);
    J_wipe_clear(m->last);
    J_bytes_append(m->last, bytes, len);
    m->has_last = true;
    // With max at 0 the request goes out once and no timer is started.
    if (m->max != 0)
        start_timer(m);
}

// Takes the hex text the record builders produce. Badly encoded text is logged and dropped with
// the previous request and its timer unchanged.
void JD_messaging_idtech_send_message_hex(JD_messaging_idtech_t *m, const char *hex) {
    if (!m)
        return;
    std::vector<unsigned char> bytes;
    if (!hex || !J_hex_decode(hex, &bytes)) {
        JD_dev_log(m->dev, JD_LOG_WARN,
                   "IDTECH message send - programmer error, badly-encoded HEX input!");
        return;
    }
    JD_messaging_idtech_send_message(m, bytes.data(), bytes.size());
    // The decoded copy is wiped because the messenger has its own by now.
    J_wipe(bytes.data(), bytes.size());
}

// Stops the timer and nothing else. The request and its count remain, so
// JD_messaging_idtech_trigger_resend() can still repeat it.
void JD_messaging_idtech_stop_resending(JD_messaging_idtech_t *m) {
    if (m)
        stop_timer(m);
}

// Repeats the stored request at once and answers 1 when it went out. With the resends used up it
// returns before resend() could stop the timer. It draws on the same count as the timer.
int JD_messaging_idtech_trigger_resend(JD_messaging_idtech_t *m) {
    if (!m || m->count >= m->max)
        return 0;
    return resend(m) ? 1 : 0;
}

// Compares the counters alone; it does not ask whether a request is stored.
int JD_messaging_idtech_has_more_resends(const JD_messaging_idtech_t *m) {
    return m && m->count < m->max ? 1 : 0;
}

uint32_t JD_messaging_idtech_get_max_resends(const JD_messaging_idtech_t *m) {
    return m ? m->max : 0;
}

// Applies from the next comparison on and leaves a running timer alone. Setting 0 also blocks the
// resends triggered by a NAK, since the count can no longer be below the limit.
void JD_messaging_idtech_set_max_resends(JD_messaging_idtech_t *m, uint32_t max) {
    if (m)
        m->max = max;
}

uint64_t JD_messaging_idtech_get_resend_interval_ms(const JD_messaging_idtech_t *m) {
    return m ? m->interval : 0;
}

// Applies from the next start of the timer; one already running keeps the old interval.
void JD_messaging_idtech_set_resend_interval_ms(JD_messaging_idtech_t *m, uint64_t ms) {
    if (m)
        m->interval = ms;
}

uint32_t JD_messaging_idtech_get_resend_count(const JD_messaging_idtech_t *m) {
    return m ? m->count : 0;
}

// ------------------------------------------------------------------ NAK codes

namespace {

struct NakText {
    uint16_t code;
    const char *text;     // both readers, or the Spectrum Pro's
    const char *augusta;  // the Augusta's where it differs
};

// Sorted by code for the binary search (checked below).
constexpr NakText kNakTexts[] = {
    {0x0100, "[General] Pinpad logs full, need to clear removal records", nullptr},
    {0x0300, "[General] Key type (TDES) of Session Key is not the same as the related Master Key",
     nullptr},
    {0x0400, "[General] Data encryption key or TransArmor certificate was not loaded", nullptr},
    {0x0410, "[General] Non-SRED device needs Load Manufacture Key and Firmware Key", nullptr},
    {0x0500, "[General] Key same / duplicate key detected", nullptr},
    {0x0501, "[General] Key is all zeros", nullptr},
    {0x0502, "[General] TR-31 format error", nullptr},
    {0x0700, "[General] Missing BDK for pairing MSR key", nullptr},
    {0x0701,
     "[General] Have BDK of pairing MSR key, but still can't pair due to missing PAN encryption "
     "key",
     nullptr},
    {0x0702, "[General] PAN is error", nullptr},
    {0x0703, "[General] Pairing failed", nullptr},
    {0x0704, "[General] MSR pairing key other error", nullptr},
    {0x0705, "[General] No internal MSR PAN (or internal MSR PAN is erased by timeout)", nullptr},
    {0x0F00, "[General] Encryption or decryption failed", nullptr},
    {0x1800, "[Data Err] Cancelled (programmatic)", nullptr},
    {0x1900, "[Data Err] Cancelled (button press)", nullptr},
    {0x2C02, "[ICC Err] No microprocessor ICC seated", nullptr},
    {0x2C06, "[ICC Err] No card seated", nullptr},
    {0x3005, "[Data Err] Pinpad removal detection not active", nullptr},
    {0x30FF, "[Data Err] Pinpad slave chip is not connected", nullptr},
    {0x5030, "[Bootloader] Timeout in work state 1, exiting bootloader mode", nullptr},
    {0x5031, "[Bootloader] Timeout in work state 2 (PCI device)", nullptr},
    {0x5032, "[Bootloader] Data error, resend current package data", nullptr},
    {0x5034, "[Bootloader] Application version error", nullptr},
    {0x5035, "[Bootloader] Erase or write flash failed", nullptr},
    {0x5036, "[Bootloader] Firmware checksum mismatch", nullptr},
    {0x5037, "[Bootloader] Device name error", nullptr},
    {0x5038,
     "[Bootloader] Encryption mode error (no firmware key loaded, only plaintext upgrades allowed)",
     nullptr},
    {0x5039, "[Bootloader] Firmware address error", nullptr},
    {0x5500, "[General] No RKI-KEK", nullptr},
    {0x5501, "[General] RKI-KEK STOP", nullptr},
    {0x5504, "[General] Validate authentication code error", nullptr},
    {0x5505, "[General] Encrypt or decrypt data failed", nullptr},
    {0x5506, "[General] New key type is not supported", nullptr},
    {0x5507, "[General] New key index is invalid", nullptr},
    {0x5508, "[General] Step error", nullptr},
    {0x5509, "[General] Remote key injection timeout (latest command)", nullptr},
    {0x550A, "[General] MAC error", nullptr},
    {0x550B, "[General] Key usage error", nullptr},
    {0x550C, "[General] Mode of use error", nullptr},
    {0x550F, "[General] Other error", nullptr},
    {0x6000, "[General] Save or config failed / or read config error, flash error", nullptr},
    {0x6200, "[General] No serial number", nullptr},
    {0x6201, "[General] No white list", nullptr},
    {0x6900, "[General] Invalid command - protocol is right, but task ID is invalid", nullptr},
    {0x6A00, "[General] Command unsupported by this device", nullptr},
    {0x6A01, "[General] Command unsupported when device is in its current state", nullptr},
    {0x6B00, "[General] Unknown/invalid parameter in command", nullptr},
    {0x6B10, "[General] ASN.1 data error", nullptr},
    {0x6C00, "[General] Unknown parameter (body of command longer than expected)", nullptr},
    {0x6D01, "[General] LED control error", nullptr},
    {0x7200, "[General] MKSK suspend or press passwords Error Suspend", nullptr},
    {0x7300, "[General] DUKPT exhausted (21 bit is 1)", nullptr},
    {0x7400, "[General] Device is busy", nullptr},
    {0x7500, "[General] Device is in diagnose mode", nullptr},
    {0x7600, "[General] Device is in transparent transmission mode", nullptr},
    {0x8031, "[EMV-L2 Err] Bad insert: wrong orientation or no chip", nullptr},
    {0x8100, "[Data Err] Timeout", nullptr},
    {0x8200, "[Data Err] Wrong operate step", nullptr},
    {0x8300, "[Data Err] Decode MSR error", nullptr},
    {0x8500, "[Data Err] No swipe MSR card", nullptr},
    {0x8B10, "[ICC Err] Error on power up: card inserted with wrong orientation or no chip",
     nullptr},
    {0x9031, "[General] Unknown command", nullptr},
    {0x9032, "[General] Wrong parameter", nullptr},
    {0x903A, "[General] Number of retries over limit", nullptr},
    {0x9040, "[State Err] Invalid manufacturing system data", nullptr},
    {0x9041, "[State Err] Not authenticated", nullptr},
    {0x9042, "[State Err] Invalid master DUKPT key", "[State Err] Invalid LCL-KEK"},
    {0x9043, "[State Err] Invalid MAC key", nullptr},
    {0x9044, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9045, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9046, "[State Err] Invalid data DUKPT key", nullptr},
    {0x9047, "[State Err] Invalid pin pairing DUKPT key", "[State Err] Do not support this key"},
    {0x9048, "[State Err] Invalid data pairing DUKPT key", nullptr},
    {0x9049, "[State Err] No nonce generated", nullptr},
    {0x904A, "[State Err] Not ready", nullptr},
    {0x904B, "[State Err] MSR data failed (no card data)", nullptr},
    {0x9050, "[Data Err] Invalid certificate", nullptr},
    {0x9051, "[Data Err] Duplicate detected", nullptr},
    {0x9052, "[Data Err] AT checks failed", "[Data Err] Invalid RKI-KEK"},
    {0x9053, "[Data Err] TR34 checks failed", nullptr},
    {0x9054, "[Data Err] TR31 checks failed", nullptr},
    {0x9055, "[Data Err] MAC checks failed", nullptr},
    {0x9056, "[Data Err] Firmware download failed", nullptr},
    {0x9057, "[Data Err] LCL-KEK exists", nullptr},
    {0x9060, "[Data Err] Log is full", nullptr},
    {0x9061, "[Data Err] Removal sensor unengaged", nullptr},
    {0x9062, "[Data Err] General hardware problem", nullptr},
    {0x9070, "[ICC Err] ICC communication timeout", nullptr},
    {0x9071, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0x9072, "[ICC Err] Smart card not powered up", nullptr},
    {0xE313, "[ICC Err] IO line low - card error after session start", nullptr},
    {0xF002, "[ICC Err] ICC communication timeout", nullptr},
    {0xF003, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0xF005, "[ICC Err] ICC encrypted C-APDU data structure length or format error", nullptr},
    {0xF200, "[EMV-L2 Err] No AID or no application data", nullptr},
    {0xF201, "[EMV-L2 Err] No terminal data", nullptr},
    {0xF202, "[EMV-L2 Err] Wrong TLV format", nullptr},
    {0xF203, "[EMV-L2 Err] AID list is full (max is 16)", nullptr},
    {0xF204, "[EMV-L2 Err] No CA keys", nullptr},
    {0xF205, "[EMV-L2 Err] invalid or missing RID for CA key", nullptr},
    {0xF206, "[EMV-L2 Err] invalid or missing index for CA key", nullptr},
    {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)", nullptr},
    {0xF208, "[EMV-L2 Err] Wrong CA key hash", nullptr},
    {0xF209, "[EMV-L2 Err] Wrong transaction command format", nullptr},
    {0xF20A, "[EMV-L2 Err] Unexpected command", nullptr},
    {0xF20B, "[EMV-L2 Err] No CRL", nullptr},
    {0xF20C, "[EMV-L2 Err] CRL list is full (max is 90)", nullptr},
    {0xF20D,
     "[EMV-L2 Err] Tags 9F02, 9F03 and 9C are required to start EMV transaction, and some are "
     "missing",
     nullptr},
    {0xF20E, "[EMV-L2 Err] Invalid CA hash or encryption algorithm", nullptr},
    {0xF20F, "[EMV-L2 Err] No financial card", nullptr},
    {0xF210, "[EMV-L2 Err] Invalid CRL length",
     "[EMV-L2 Err] In encrypt result state, TLV total length exceeds maximum length"},
    {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", nullptr},
    {0xF212, "[EMV-L2 Err] Transaction type error",
     "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)"},
    {0xF213, "[EMV-L2 Err] Can't modify major bits in terminal configuration", nullptr},
};
// Fails the build when a row is added or lost without the number being changed along with it.
static_assert(sizeof kNakTexts / sizeof kNakTexts[0] == 115, "every NAK code has its text");

// Checked at compile time. The comparison is strict, so a code listed twice is refused as well as
// one out of order.
template <class T, size_t N>
constexpr bool sorted_by_code(const T (&table)[N]) {
    for (size_t i = 1; i < N; ++i)
        if (!(table[i - 1].code < table[i].code))
            return false;
    return true;
}
static_assert(sorted_by_code(kNakTexts), "the NAK table is searched by halves");

struct CodeText {
    uint16_t code;
    const char *text;
};

// The codes are read as hex but mostly step like decimals: 0x5009 is followed by 0x5010. A new row
// has to go in by its hex value.
constexpr CodeText kResponseTexts[] = {
    {0x0000, "APPROVED (offline)"},
    {0x0001, "DECLINED (offline)"},
    {0x0002, "APPROVED"},
    {0x0003, "DECLINED"},
    {0x0004, "GO ONLINE"},
    {0x0005, "CALL YOUR BANK"},
    {0x0006, "NOT ACCEPTED"},
    {0x0007, "SUCCESSFUL MAGSWIPE (FALLBACK)"},
    {0x0008, "TIMEOUT"},
    {0x0010, "SUCCESSFUL EMV START (GO TO AUTH)"},
    {0x0011, "SUCCESSFUL MAGSWIPE (NON-EMV CARD)"},
    {0x0012, "CARD IN"},
    {0x1001, "INVALID ARG"},
    {0x1002, "FILE OPEN FAILED"},
    {0x1003, "FILE OPERATION FAILED"},
    {0x2001, "NOT ENOUGH MEMORY"},
    {0x3001, "SMARTCARD OK"},
    {0x3002, "SMARTCARD FAIL"},
    {0x3003, "SMARTCARD INIT FAILED"},
    {0x3004, "FALLBACK SITUATION"},
    {0x3005, "SMARTCARD ABSENT"},
    {0x3006, "SMARTCARD TIMEOUT"},
    {0x3007, "MSR FAILED"},
    {0x5001, "EMV PARSING TAGS FAILED"},
    {0x5002, "EMV DUPLICATE CARD DATA ELEMENT"},
    {0x5003, "EMV DATA FORMAT INCORRECT"},
    {0x5004, "EMV NO TERM APP"},
    {0x5005, "EMV NO MATCHING APP"},
    {0x5006, "EMV MISSING MANDATORY OBJECT"},
    {0x5007, "EMV APP SELECTION RETRY"},
    {0x5008, "EMV GET AMOUNT ERROR"},
    {0x5009, "EMV CARD REJECTED"},
    {0x5010, "EMV AIP NOT RECEIVED"},
    {0x5011, "EMV AFL NOT RECEIVED"},
    {0x5012, "EMV AFL LEN OUT OF RANGE"},
    {0x5013, "EMV SFI OUT OF RANGE"},
    {0x5014, "EMV AFL INCORRECT"},
    {0x5015, "EMV EXP DATE INCORRECT"},
    {0x5016, "EMV EFF DATE INCORRECT"},
    {0x5017, "EMV ISS COD TBL OUT OF RANGE"},
    {0x5018, "EMV CRYPTOGRAM TYPE INCORRECT"},
    {0x5019, "EMV PSE NOT SUPPORTED BY CARD"},
    {0x5020, "EMV USER SELECTED LANGUAGE"},
    {0x5021, "EMV SERVICE NOT ALLOWED"},
    {0x5022, "EMV NO TAG FOUND"},
    {0x5023, "EMV CARD BLOCKED"},
    {0x5024, "EMV LEN INCORRECT"},
    {0x5025, "CARD COM ERROR"},
    {0x5026, "EMV TSC NOT INCREASED"},
    {0x5027, "EMV HASH INCORRECT"},
    {0x5028, "EMV NO ARC"},
    {0x5029, "EMV INVALID ARC"},
    {0x5030, "EMV NO ONLINE COMM"},
    {0x5031, "TRAN TYPE INCORRECT"},
    {0x5032, "EMV APP NO SUPPORT"},
    {0x5033, "EMV APP NOT SELECT"},
    {0x5034, "EMV LANG NOT SELECT"},
    {0x5035, "EMV NO TERM DATA"},
    {0x6001, "CVM TYPE UNKNOWN"},
    {0x6002, "CVM AIP NOT SUPPORTED"},
    {0x6003, "CVM TAG 8E MISSING"},
    {0x6004, "CVM TAG 8E FORMAT ERROR"},
    {0x6005, "CVM CODE IS NOT SUPPORTED"},
    {0x6006, "CVM COND CODE IS NOT SUPPORTED"},
    {0x6007, "NO MORE CVM"},
    {0x6008, "PIN BYPASSSED BEFORE"},
    {0x7001, "PK BUFFER SIZE TOO BIG"},
    {0x7002, "PK FILE WRITE ERROR"},
    {0x7003, "PK HASH ERROR"},
    {0x8001, "NO CARDHOLDER CONFIRMATION"},
    {0x8002, "GET ONLINE PIN"},
};
static_assert(sizeof kResponseTexts / sizeof kResponseTexts[0] == 71,
              "every result code has its text");
static_assert(sorted_by_code(kResponseTexts), "the result code table is searched by halves");

// lower_bound stops at the first row not below the code, which may be a neighbour: 0x2C03 is not
// in the NAK table and lands on 0x2C06. The equality test turns that into null. The tables must be
// sorted, which the assertions above ensure.
template <class T, size_t N>
const T *find_code(const T (&table)[N], uint16_t code) {
    const T *end = table + N;
    const T *it =
        std::lower_bound(table, end, code, [](const T &e, uint16_t c) { return e.code < c; });
    return it != end && it->code == code ? it : nullptr;
}

// A null list matches nothing, so callers without special codes can pass null and 0.
bool in_list(uint16_t code, const uint16_t *list, size_t n) {
    for (size_t i = 0; list && i < n; ++i)
        if (list[i] == code)
            return true;
    return false;
}

// Swipe NAK classes.
enum class SwipeNak { NoCardYet = 0, Final = 1, Other = 2 };

// Sorts a NAK by what a repeat could achieve. NoCardYet means the reader has no swipe to give so
// far, Final ends the operation, and a code in neither list is Other and worth another try. The
// three swipe functions below share these lists, so moving a code changes all of them.
SwipeNak swipe_class(uint16_t code) {
    static const uint16_t kNoCard[] = {0x8500, 0x904B};
    static const uint16_t kFinal[] = {0x7300, 0x8100, 0x8200, 0x8300, 0x9041,
                                      0x9042, 0x9043, 0x9046, 0x9047, 0x9048};
    if (in_list(code, kNoCard, 2))
        return SwipeNak::NoCardYet;
    if (in_list(code, kFinal, sizeof kFinal / sizeof kFinal[0]))
        return SwipeNak::Final;
    return SwipeNak::Other;
}

// Looks without consuming, and needs all three bytes before it answers true.
bool is_notice(J_parser_t *p) {
    return J_parser_len(p) >= 3 && J_parser_peek(p, 0) == 0x62 && J_parser_peek(p, 1) == 0x46 &&
           J_parser_peek(p, 2) == 0xA3;
}

// Reads the code after a NAK byte (both consumed).
uint16_t take_nak(J_parser_t *p) {
    // After this the two code bytes are next. If they are not there the code is 0, which has no
    // row in the table and reads as unrecognized.
    J_parser_consume(p, 1);
    return JD_nga_nak_err_code(p);
}

// Sets the result and hands back J_SM_ERROR, so a judging function can return it directly. Unlike
// JD_nga_handle_acknak_byte_swipe(), it reads dev->type without a test and needs a device.
int fail_with_code(JD_dev_t *dev, const char *op, uint16_t code) {
    JD_dev_set_result(dev, JD_nga_err_code_to_result(code), "%s failed: %s", op,
                      JD_nga_err_code_to_string(code, dev->type));
    return J_SM_ERROR;
}

}  // namespace

// Gives a text for every input, so it can go straight into a message. The Augusta wording replaces
// the common one where a row has it: 0x9052 reads "AT checks failed" on the Spectrum Pro and
// "Invalid RKI-KEK" on the Augusta.
const char *JD_nga_err_code_to_string(uint16_t code, JD_dev_type_t type) {
    if (type != JD_DEV_TYPE_IDTECH_SPECTRUM_PRO && type != JD_DEV_TYPE_IDTECH_AUGUSTA)
        return "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and "
               "Augusta";
    const NakText *t = find_code(kNakTexts, code);
    if (!t)
        return "unrecognized NAK error code";
    return type == JD_DEV_TYPE_IDTECH_AUGUSTA && t->augusta ? t->augusta : t->text;
}

// Narrows the reader's codes to the results the rest of the library acts on. Codes with a text but
// no case here become a generic failure, so a new row in the NAK table needs a case only if it
// should be told apart.
JD_result_t JD_nga_err_code_to_result(uint16_t code) {
    switch (code) {
        case 0x1900:
            return JD_RESULT_CANCEL;
        case 0x2C02:
        case 0x8031:
        case 0x8B10:
        case 0x9070:
        case 0x9071:
        case 0x9072:
        case 0xE313:
        case 0xF002:
        case 0xF003:
        case 0xF005:
            return JD_RESULT_FAILURE_ICC;
        case 0x7300:
        case 0xF203:
        case 0xF207:
            return JD_RESULT_DEVICE_ERROR;
        case 0x8100:
            return JD_RESULT_TIMEOUT;
        case 0x8200:
        case 0xF211:
            return JD_RESULT_CANNOTRUN;
        case 0x8300:
        case 0x8500:
        case 0x904B:
            return JD_RESULT_BADREAD;
        case 0xF200:
        case 0xF201:
        case 0xF204:
            return JD_RESULT_DEVICENOTLOADED;
        default:
            return JD_RESULT_GENERICFAIL;
    }
}

const char *JD_nga_response_code_to_string(uint16_t code) {
    const CodeText *t = find_code(kResponseTexts, code);
    return t ? t->text : "<UNKNOWN>";
}

// The code is sent high byte first: 0x90 0x31 is 0x9031. This is the reverse of the length fields,
// which come low byte first. With fewer than two bytes it answers 0 and consumes nothing.
uint16_t JD_nga_nak_err_code(J_parser_t *p) {
    if (!p || J_parser_len(p) < 2)
        return 0;
    uint16_t code = static_cast<uint16_t>((J_parser_peek(p, 0) << 8) | J_parser_peek(p, 1));
    J_parser_consume(p, 2);
    return code;
}

// Consumes the two code bytes, so the same NAK cannot be read a second time for its number.
const char *JD_nga_nak_to_string(J_parser_t *p, JD_dev_type_t type) {
    return JD_nga_err_code_to_string(JD_nga_nak_err_code(p), type);
}

// The swipe functions use this to tell the start of card data from anything else.
bool JD_idtech_msr_format_valid(unsigned char b) {
    return b == 0x00 || b == 0x01 || b == 0x80 || b == 0x81;
}

// ------------------------------------------------------------------ judging

int JD_nga_handle_acknak_byte_ext(J_parser_t *response, JD_dev_t *dev, const char *op,
                                  JD_messaging_idtech_t *m, const uint16_t *tolerated,
                                  size_t tolerated_count, const uint16_t *fatal, size_t fatal_count,
                                  uint16_t *code_out) {
    // Judges the first byte of an answer. J_SM_WAIT means there is nothing to judge yet or a
    // resend is under way, J_SM_NEXT that the request was accepted or its refusal is tolerated,
    // and J_SM_ERROR that a result has been set. The code is 0 unless a NAK was read.
    if (code_out)
        *code_out = 0;
    if (!response || J_parser_len(response) == 0)
        return J_SM_WAIT;
    // A notice is not the answer to the request. It is left in the parser, and the state machine
    // goes on waiting.
    if (is_notice(response))
        return J_SM_WAIT;
    int first = J_parser_peek(response, 0);
    if (first == JD_NGA_ACK) {
        // Just the ACK byte is taken; data behind it stays for the next step.
        J_parser_consume(response, 1);
        return J_SM_NEXT;
    }
    if (first != JD_NGA_NAK) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "%s failed: could not interpret response message", op);
        return J_SM_ERROR;
    }
    uint16_t code = take_nak(response);
    // Handed out before the lists are searched, so the caller also learns which refusal was
    // tolerated.
    if (code_out)
        *code_out = code;
    // Searched before the fatal list, so a code in both counts as tolerated.
    if (in_list(code, tolerated, tolerated_count))
        return J_SM_NEXT;
    if (in_list(code, fatal, fatal_count))
        return fail_with_code(dev, op, code);
    // A code in neither list is tried again while resends remain. With 3 allowed and none used by
    // the timer, the fourth NAK in a row becomes the error. A null messenger has no resends, so
    // the first NAK fails.
    if (JD_messaging_idtech_trigger_resend(m))
        return J_SM_WAIT;
    return fail_with_code(dev, op, code);
}

int JD_nga_handle_acknak_byte(J_parser_t *response, JD_dev_t *dev, const char *op,
                              JD_messaging_idtech_t *m) {
    // Without lists no refusal is tolerated or fatal at once: each NAK uses a resend until none is
    // left.
    return JD_nga_handle_acknak_byte_ext(response, dev, op, m, nullptr, 0, nullptr, 0, nullptr);
}

int JD_nga_handle_swipe_response(J_parser_t *response, JD_dev_t *dev, const char *op,
                                 JD_messaging_idtech_t *m) {
    // Judges the answer to a swipe request that the messenger repeats. An accepted answer is not
    // consumed, because its first byte is the format byte of the card data that the next step
    // reads.
    if (!response || J_parser_len(response) == 0)
        return J_SM_WAIT;
    int first = J_parser_peek(response, 0);
    if (first == JD_NGA_NAK) {
        uint16_t code = take_nak(response);
        switch (swipe_class(code)) {
            case SwipeNak::NoCardYet:
                // No resend is triggered here: the messenger's timer asks again at its own
                // interval, which gives the cardholder time. Once the count has reached the limit,
                // the wait ends in an error.
                if (JD_messaging_idtech_has_more_resends(m))
                    return J_SM_WAIT;
                JD_dev_set_result(dev, JD_nga_err_code_to_result(code), "%s failed: %s", op,
                                  "card removed prematurely");
                return J_SM_ERROR;
            case SwipeNak::Other:
                // An unexpected refusal is repeated at once instead of waiting for the timer.
                if (JD_messaging_idtech_trigger_resend(m))
                    return J_SM_WAIT;
                return fail_with_code(dev, op, code);
            case SwipeNak::Final:
                return fail_with_code(dev, op, code);
        }
    }
    if (JD_idtech_msr_format_valid(static_cast<unsigned char>(first)))
        return J_SM_NEXT;
    JD_dev_set_result(dev, JD_RESULT_UNSUPPORTEDCARD,
                      "%s failed: card data type unsupported (0x%02X)", op, first);
    return J_SM_ERROR;
}

int JD_nga_ignore_swipe_response(J_parser_t *response, JD_dev_t *dev, const char *op,
                                 JD_messaging_idtech_t *m) {
    if (!response || J_parser_len(response) == 0)
        return J_SM_WAIT;
    // For a swipe answer whose content does not matter: anything but a NAK lets the flow go on,
    // and the bytes remain in the parser.
    if (J_parser_peek(response, 0) != JD_NGA_NAK)
        return J_SM_NEXT;
    uint16_t code = take_nak(response);
    // Both "no card yet" and a final refusal show that the reader has dealt with the request, so
    // neither is an error here. Only the remaining codes are tried again and can fail.
    if (swipe_class(code) != SwipeNak::Other)
        return J_SM_NEXT;
    if (JD_messaging_idtech_trigger_resend(m))
        return J_SM_WAIT;
    return fail_with_code(dev, op, code);
}

int JD_nga_handle_acknak_byte_swipe(J_parser_t *response, JD_dev_t *dev, const char *op,
                                    J_event_timer_t *timer, uint32_t *polls, uint32_t max_polls) {
    // Judges one poll for swipe data. Here J_SM_NEXT means poll again and J_SM_DONE means card
    // data is waiting, unlike in the functions above. The count of failed polls belongs to the
    // caller and has to survive between calls; with a null pointer each call starts from 0.
    uint32_t scratch = 0;
    if (!polls)
        polls = &scratch;
    // Silence counts as a failed poll once the timer has run out, or at once without a timer. With
    // max_polls at 2, two silent polls are repeated and the third gives up.
    if (!response || J_parser_len(response) == 0) {
        if (timer && J_event_timer_get_status(timer) == J_TIMER_RUNNING)
            return J_SM_WAIT;
        ++*polls;
        if (*polls <= max_polls) {
            JD_dev_log(dev, JD_LOG_WARN, "%s repolling due to lack of response from device", op);
            return J_SM_NEXT;
        }
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s failed: no response from device", op);
        return J_SM_ERROR;
    }
    int first = J_parser_peek(response, 0);
    if (first != JD_NGA_NAK) {
        if (JD_idtech_msr_format_valid(static_cast<unsigned char>(first))) {
            *polls = 0;
            return J_SM_DONE;
        }
        JD_dev_set_result(dev, JD_RESULT_UNSUPPORTEDCARD,
                          "%s failed: card data type unsupported (0x%02X)", op, first);
        return J_SM_ERROR;
    }
    uint16_t code = take_nak(response);
    switch (swipe_class(code)) {
        // Jumps past the limit so that the test below fails at once, however few polls were made.
        case SwipeNak::Final:
            *polls = max_polls + 1;
            break;
        // A reader that reports no card is working, so earlier failures are forgotten. Waiting for
        // a swipe is therefore not limited by this count.
        case SwipeNak::NoCardYet:
            *polls = 0;
            break;
        case SwipeNak::Other:
            ++*polls;
            break;
    }
    // A null device is allowed on this path and gets the text for an unknown device.
    const char *text = JD_nga_err_code_to_string(code, dev ? dev->type : JD_DEV_TYPE_NONE);
    // A count of 0 can only come from the "no card yet" case and is logged as an ordinary wait;
    // other repeats are logged as warnings.
    if (*polls <= max_polls) {
        if (*polls != 0)
            JD_dev_log(dev, JD_LOG_WARN, "%s repolling due to unexpected error: %s (code 0x%04X)",
                       op, text, code);
        else
            JD_dev_log(dev, JD_LOG_DEBUG, "%s wait: card not swiped yet", op);
        return J_SM_NEXT;
    }
    JD_dev_set_result(dev, JD_nga_err_code_to_result(code), "%s failed: %s (code 0x%04X)", op, text,
                      code);
    return J_SM_ERROR;
}

// ------------------------------------------------------------------ result codes

int JD_nga_read_response_code(J_parser_t *p, int search, uint16_t *code, int *flag0, int *flag1) {
    // Reads a two-byte result code in one of two ways. With search set it looks for the code
    // anywhere in the data and consumes nothing, so the tags can still be parsed afterwards;
    // otherwise it takes the next two bytes and consumes them. Null outputs are skipped.
    if (!p)
        return 0;
    const unsigned char *d = J_parser_data(p);
    size_t n = J_parser_len(p);
    unsigned char b0, b1;
    if (search) {
        // The tag DFEE25 followed by its length of 2; the code is the value behind it.
        static const unsigned char kMark[] = {0xDF, 0xEE, 0x25, 0x02};
        const unsigned char *end = d + n;
        const unsigned char *at = std::search(d, end, kMark, kMark + 4);
        // A mark at the very end with fewer than two bytes behind it counts as not found, which
        // keeps the two reads below inside the data.
        if (at == end || end - (at + 4) < 2)
            return 0;
        b0 = at[4];
        b1 = at[5];
    } else {
        if (n < 2)
            return 0;
        b0 = d[0];
        b1 = d[1];
        J_parser_consume(p, 2);
    }
    // The two lowest bits of the first byte are flags and not part of the code. 0x01 0x02 gives
    // code 0x0002, "APPROVED", with flag0 set and flag1 clear. The codes in kResponseTexts have
    // these bits clear, so masking loses none of them.
    if (code)
        *code = static_cast<uint16_t>(((b0 & 0xFC) << 8) | b1);
    if (flag0)
        *flag0 = b0 & 1;
    if (flag1)
        *flag1 = (b0 >> 1) & 1;
    return 1;
}

// ------------------------------------------------------------------ numbers

int JD_nga_read_len(J_parser_t *p, uint32_t *out) {
    // Reads a two-byte length, low byte first: 0x2C 0x01 is 300. On failure *out is 0 and nothing
    // is consumed.
    if (out)
        *out = 0;
    if (!p || !out || J_parser_len(p) < 2)
        return 0;
    *out = static_cast<uint32_t>(J_parser_peek(p, 0) | (J_parser_peek(p, 1) << 8));
    J_parser_consume(p, 2);
    return 1;
}

int JD_nga_read_len_ex(J_parser_t *p, uint64_t *out, size_t count) {
    // On failure *out keeps its old value, unlike in JD_nga_read_len(). A count of 0 succeeds with
    // the value 0.
    if (!p || !out || count > 8 || J_parser_len(p) < count)
        return 0;
    uint64_t v = 0;
    // Byte i carries weight 256 to the power i, so 01 02 03 reads as 0x030201. The cast comes
    // before the shift because shifts reach 56 bits.
    for (size_t i = 0; i < count; ++i) v |= uint64_t(J_parser_peek(p, i)) << (8 * i);
    J_parser_consume(p, count);
    *out = v;
    return 1;
}

int JD_nga_write_len_ex(J_buf_t *buf, uint64_t value, size_t count) {
    if (!buf || count == 0 || count > 8)
        return 0;
    // A value that does not fit is refused before anything is appended, not cut: 65536 in two
    // bytes answers 0. Eight bytes hold every value and skip the test, since shifting a 64-bit
    // number by 64 is undefined.
    if (count < 8 && (value >> (8 * count)) != 0)
        return 0;
    // Appends hex text, not raw bytes, low byte first: 300 in two bytes becomes "2C01".
    for (size_t i = 0; i < count; ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        J_buf_append(buf, hex, 2);
    }
    return 1;
}

int JD_nga_write_len(J_buf_t *buf, uint64_t value) {
    return JD_nga_write_len_ex(buf, value, 2);
}

// Takes an expected byte sequence as a whole or not at all: on a mismatch or too little data the
// parser stays as it was, so the caller can try another one. An empty pattern matches anything.
int JD_nga_parser_consume_hex(J_parser_t *p, const char *hex) {
    if (!hex || !*hex)
        return 1;
    std::vector<unsigned char> want;
    if (!p || !J_hex_decode(hex, &want) || J_parser_len(p) < want.size() ||
        memcmp(J_parser_data(p), want.data(), want.size()) != 0)
        return 0;
    J_parser_consume(p, want.size());
    return 1;
}

// Reads a number whose first byte is the count of digits, not bytes, followed by two digits per
// byte. 05 12 34 5F gives "12345", the F being filler. The caller frees the text; on failure
// nothing is consumed.
char *JD_nga_parser_read_numeric(J_parser_t *p) {
    if (!p || J_parser_len(p) < 1)
        return nullptr;
    size_t n = static_cast<size_t>(J_parser_peek(p, 0));
    if (n == 0)
        return nullptr;
    std::string digits = J_hex_encode(J_parser_data(p) + 1, J_parser_len(p) - 1);
    if (digits.size() < n)
        return nullptr;
    digits.resize(n);
    // The cut to n digits has removed the filler, so an F still present means the number is
    // shorter than its count says.
    if (digits.find('F') != std::string::npos)
        return nullptr;
    // Takes everything that is left, including bytes behind the last digit, so the number has to
    // be the last item in the parser.
    J_parser_consume(p, J_parser_len(p));
    return strdup(digits.c_str());
}

// ------------------------------------------------------------------ display messages

namespace {

// Rows are found by position, so their order must follow the tag numbers. "<NULL>" stands where
// there is no wording.
struct MsgText {
    const char *en, *fr, *es;
};

// By message tag (0..42).
const MsgText kMsgTexts[] = {
    {"<NULL>", "<NULL>", "<NULL>"},
    {"AMOUNT", "MONTANT", "CANTIDAD"},
    {"AMOUNT OK?", "MONTANT OK", "MONTO CORRECTO?"},
    {"APPROVED", "APPROUVE", "APROVADO"},
    {"CALL YOUR BANK", "APPE VOTRE BANQE", "LLAME A SU BANCO"},
    {"CANCEL OR ENTER", "ANNULE OU ENTRER", "CANCEL O ENTRAR"},
    {"CARD ERROR", "ERREUR CARTE", "ERROR DE TARJETA"},
    {"DECLINED", "REFUSE", "DECLINADO"},
    {"ENTER AMOUNT", "ENTRER MONTANT", "INGRESE MONTO"},
    {"ENTER PIN:", "ENTRER PIN:", "ENTRAR NPI:"},
    {"INCORRECT PIN", "NIP INCORRECT", "NPI INCORRECTO"},
    {"SWIPE OR INSERT", "PASSER OU INSERT", "MOVER O INSERT"},
    {"CARD", "CARTE", "TARJETA"},
    {"INSERT CARD", "INSERT CARTE", "INSERTAR TARJETA"},
    {"USE CHIP READER", "UTI LECTEUR CHIP", "USO CHIP LECTOR"},
    {"NOT ACCEPTED", "PAS ACCEPTE", "DENEGADO"},
    {"PIN OK?", "PIN OK", "PIN CORRECTO?"},
    {"PLEASE WAIT...", "ATTENDRE...", "POR FAVOR ESPERE"},
    {"PROCESSING ERROR", "ERREUR DE TRAITE", "ERROR PROCESANDO"},
    {"USE MAGSTRIPE", "USAGE MAGSTRIPE", "USO DE MAGSTRIPE"},
    {"TRY AGAIN", "REESSAYER", "VUELV INTENTARLO"},
    {"GO ONLINE", "GO LIGNE", "GO LINEA"},
    {"TRANSACTION ERR", "ERREUR DE TRANS", "ERROR DE TRANSAC"},
    {"TERMINATE", "RESILIER", "TERMINAR"},
    {"ADVICE", "CONSEILS", "CONSEJOS"},
    {"TIMEOUT", "TIMEOUT", "TIEMPO DE ESPERA"},
    {"PROCESSING...", "PROCESSUS...", "PROCESANDO..."},
    {"PIN TRY LIMIT EX", "PIN TRY DEPASSE", "TRY PIN SUPERADA"},
    {"ISSUER AUTH FAIL", "EMETTEUR FAIL", "EMISOR FALLA"},
    {"CONTINUE PROCESS", "CONTINUER LA", "CONTINUAR PROCES"},
    {"GET PIN ERROR", "GET PIN ERROR", "OBTENER PIN ERR"},
    {"GET PIN FAIL", "GET PIN FAIL", "OBTENER PIN FAIL"},
    {"NO KEY GET PIN", "NO KEY GET PIN", "NO CLAVE GET PIN"},
    {"CANCELLED", "ANNULE", "CANCELADO"},
    {"LAST PIN TRY", "DERNIER NIP TEST", "PIN ULTIMO ATENTO"},
    {"WELCOME", "BIENVENUE", "BIENVENIDOS"},
    {"AMOUNT OTHER", "MONTANT AUTRES", "IMPORTE OTRAS"},
    {"ENTER AMOUNT OTHER", "ENTRER MONTANT AUTRES", "ENTRAR IMPORTE OTRAS"},
    {"CAPK HASH VALUE FAIL", "CAPK HASH VALEUR FAIL", "CAPK HASH VALOR FAIL"},
    {"REMOVE CARD", "RETIRER LA CARTE", "RETIRE LA TARGETA"},
    {"TRY SWIPE AGAIN", "<NULL>", "<NULL>"},
    {"LAST SWIPE TRY", "<NULL>", "<NULL>"},
    {"<CUSTOM>", "<CUSTOM>", "<CUSTOM>"},
};
// Ties the table to the highest tag, which makes the bound in JD_idtech_msgtag_to_str() sufficient
// for the index.
static_assert(sizeof kMsgTexts / sizeof kMsgTexts[0] == JD_IDTECH_MSGTAG_CUSTOM + 1,
              "one text row per message tag");

// Closes each line of a display message, be it a code or free text.
constexpr unsigned char kLineEnd = 0x1C;
// Set in the line byte when a message code follows instead of text; the other seven bits are the
// line number.
constexpr unsigned char kCodedLine = 0x80;

}  // namespace

// The reader's codes 1 to 39 are the tags themselves. 64 and 65 are moved down to 40 and 41 so the
// text table has no gap, and other codes map to the empty tag.
uint64_t JD_idtech_code_to_msgtag(unsigned code) {
    if (code >= 1 && code <= 39)
        return code;
    if (code == 64)
        return 40;
    if (code == 65)
        return 41;
    return JD_IDTECH_MSGTAG_NONE;
}

// A tag beyond the table becomes the empty one before it is used as an index. A language other
// than Spanish or French gets English.
const char *JD_idtech_msgtag_to_str(uint64_t tag, int language) {
    if (tag > JD_IDTECH_MSGTAG_CUSTOM)
        tag = JD_IDTECH_MSGTAG_NONE;
    const MsgText &t = kMsgTexts[tag];
    if (language == JD_LANG_SPANISH)
        return t.es;
    if (language == JD_LANG_FRENCH)
        return t.fr;
    return t.en;
}

// An unlisted mode byte is not logged here; JD_idtech_check_for_output_message() turns it into an
// error that names the byte.
int JD_idtech_display_mode_to_tag(JD_dev_t *dev, unsigned char mode) {
    struct Mode {
        unsigned char byte;
        int tag;
        const char *log;
    };
    static const Mode kModes[] = {
        {1, JD_IDTECH_DISPLAY_MENU,
         "[LCD command]: display menu, then get line entry selected by user"},
        {2, JD_IDTECH_DISPLAY_PROMPT_KEY,
         "[LCD command]: display prompt, then get user function key press"},
        {3, JD_IDTECH_DISPLAY_MESSAGE, "[LCD command]: display message, no user input"},
        {8, JD_IDTECH_DISPLAY_LANGUAGE_MENU,
         "[LCD command]: display language menu, get language selected by user"},
        {16, JD_IDTECH_DISPLAY_CLEAR, "[LCD command]: clear screen"},
    };
    for (const Mode &m : kModes)
        if (m.byte == mode) {
            JD_dev_log(dev, JD_LOG_INFO, "%s", m.log);
            return m.tag;
        }
    return JD_IDTECH_DISPLAY_UNRECOGNISED;
}

int JD_nga_parse_output_message(J_parser_t *p, JD_dev_t *dev, const char *op,
                                std::vector<uint64_t> *tags, std::vector<std::string> *texts) {
    // Reads the language field and then the display lines, giving one tag and one text per line at
    // matching positions. Both lists are emptied first, but after an error they may still hold the
    // lines read before it.
    if (tags)
        tags->clear();
    if (texts)
        texts->clear();
    auto fail = [&](const char *fmt) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, fmt, op);
        return 0;
    };
    if (!p || !tags || !texts)
        return fail("%s: couldn't read length of language field from output message");
    uint32_t len = 0;
    if (!JD_nga_read_len(p, &len))
        return fail("%s: couldn't read length of language field from output message");
    if (J_parser_len(p) < len)
        return fail("%s: language field missing from output message");
    // The language named by the reader is skipped; the texts follow the language set on the
    // device.
    J_parser_consume(p, len);
    // Bytes of the display field still to be read. It is unsigned, so each subtraction below needs
    // a test in front of it that it cannot go below 0.
    uint32_t left = 0;
    if (!JD_nga_read_len(p, &left))
        return fail("%s: couldn't read length of display message field from output message");
    int lang = dev ? dev->current_language : JD_LANG_ENGLISH;
    while (left != 0) {
        if (left < 3)
            return fail("%s: length inconsistency detected in LCD output message");
        if (J_parser_len(p) < 1)
            return fail("%s: output message ended before end of line");
        unsigned char line = static_cast<unsigned char>(J_parser_peek(p, 0));
        J_parser_consume(p, 1);
        left -= 1;
        if (line & kCodedLine) {
            if (J_parser_len(p) < 2)
                return fail("%s: output message ended before end of line");
            unsigned code = static_cast<unsigned>(J_parser_peek(p, 0));
            unsigned char end = static_cast<unsigned char>(J_parser_peek(p, 1));
            J_parser_consume(p, 2);
            if (end != kLineEnd)
                return fail("%s: display message code not terminated");
            left -= 2;
            uint64_t tag = JD_idtech_code_to_msgtag(code);
            const char *text = JD_idtech_msgtag_to_str(tag, lang);
            tags->push_back(tag);
            texts->push_back(text);
            JD_dev_log(dev, JD_LOG_INFO, "[LCD line %d]: %s", line & 0x7F, text);
            continue;
        }
        // Searches all the data in the parser, which may reach beyond the display field. The
        // comparison with `left` further down catches a line end found outside it.
        long at = J_parser_find_byte(p, kLineEnd, 0);
        if (at < 0)
            return fail("%s: display message string not terminated");
        // Copied out before the bytes are consumed, line end not included.
        std::string text(reinterpret_cast<const char *>(J_parser_data(p)), size_t(at));
        J_parser_consume(p, size_t(at) + 1);
        // The extra 1 is the line end. Without this test an overlong line would wrap the count and
        // keep the loop running.
        if (left < text.size() + 1)
            return fail("%s: display message string length invalid");
        left -= static_cast<uint32_t>(text.size() + 1);
        tags->push_back(JD_IDTECH_MSGTAG_CUSTOM);
        JD_dev_log(dev, JD_LOG_INFO, "[LCD line %d]: %s", line, text.c_str());
        // Moved last, because the log line above still reads the text.
        texts->push_back(std::move(text));
    }
    return 1;
}

// Lets a timer drive the current operation. A timer that fires after the operation ended does
// nothing, and an operation without a state machine is reported as done instead.
void JD_idtech_timer_run(JD_dev_t *dev) {
    if (!dev || !dev->op_running)
        return;
    if (!dev->sm) {
        JD_call_done_cb(dev);
        return;
    }
    JD_run_sm(dev);
}

// Notes that an abandoned request may still be answered within the given time. JD_idtech_settle()
// has to run before the next request so that the late answer is not taken for the new one.
void JD_idtech_owe_answer(JD_idtech_owed_answer *o, int64_t within_ms) {
    if (!o)
        return;
    o->owed = true;
    o->until_ms = J_time_ms_monotonic() + within_ms;
}

int JD_idtech_settle(JD_dev_t *dev, JD_idtech_owed_answer *o, J_event_timer_t *timer,
                     JD_messaging_idtech_t *messenger) {
    // Called again on every event until it answers J_SM_NEXT. The first call with an answer owed
    // starts the timer and waits; a later one ends the wait because bytes arrived or the time ran
    // out. With nothing owed it passes straight through.
    constexpr int64_t kSettleMs = 300;  // the quiet gap when the reader's time is up
    if (!o || !o->owed)
        return J_SM_NEXT;
    bool arrived = J_parser_len(dev->read_parser) > 0;
    // Counts after the wait has begun, since before that an idle timer would look like one that
    // has run out. Without a timer the second call gives up.
    bool gave_up = o->settling && (!timer || J_event_timer_get_status(timer) != J_TIMER_RUNNING);
    if (arrived || gave_up) {
        if (arrived && messenger)
            JD_dev_log(dev, JD_LOG_DEBUG, "Dropping the late answer of an earlier request");
        // Everything unread is dropped, as it belongs to the earlier request, and the timer is
        // stopped so the next step can use it.
        J_parser_consume(dev->read_parser, J_parser_len(dev->read_parser));
        if (timer)
            J_event_timer_stop(timer);
        o->owed = o->settling = false;
        return J_SM_NEXT;
    }
    if (!o->settling) {
        o->settling = true;
        if (messenger) {
            JD_dev_log(dev, JD_LOG_DEBUG,
                       "Waiting out the answer still owed to an earlier request");
            // A resend during the wait would call forth yet another answer to the old request.
            JD_messaging_idtech_stop_resending(messenger);
        }
        // Waits for what remains of the deadline but at least the quiet gap. With 4000 ms left the
        // timer gets 4000; with 100 left, or a deadline already past, it gets 300.
        int64_t left = o->until_ms - J_time_ms_monotonic();
        if (timer)
            J_event_timer_start(timer, left > kSettleMs ? left : kSettleMs);
    }
    return J_SM_WAIT;
}

// Gives 64 hex digits, or an empty text when the digest fails, which callers must tell from a real
// hash. Null data is hashed as no input, whatever the length says.
std::string JD_idtech_sha256_hex(const unsigned char *data, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data ? data : reinterpret_cast<const unsigned char *>(""), data ? len : 0, md,
                   &n, EVP_sha256(), nullptr) != 1)
        return std::string();
    return J_hex_encode(md, n);
}

int JD_idtech_check_for_output_message(J_parser_t *message, JD_dev_t *dev, const char *op,
                                       const JD_idtech_output_format &format,
                                       std::vector<uint64_t> *tags,
                                       std::vector<std::string> *lines) {
    // Without the expected header nothing is consumed, so the caller can judge the message as
    // something else. Once the header has been taken, a failure is reported as a bad output
    // message and the parser cannot be used for another attempt.
    if (!message || J_parser_len(message) < 3 ||
        memcmp(J_parser_data(message), format.header, 3) != 0)
        return JD_IDTECH_NOT_OUTPUT_MESSAGE;
    J_parser_consume(message, 3);
    // The extra value serves the one text that prints the mode byte; the others name the operation
    // alone and ignore it.
    auto fail = [&](const char *fmt, unsigned extra = 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, fmt, op, extra);
        return JD_IDTECH_BAD_OUTPUT_MESSAGE;
    };
    uint32_t len = 0;
    if (!JD_nga_read_len(message, &len))
        return fail("%s: couldn't read overall length of output message");
    // The length must match the remaining bytes exactly, so a message that is incomplete or
    // followed by another is refused.
    if (len != J_parser_len(message))
        return fail("%s: length of output message is inconsistent");
    if (J_parser_len(message) < 1)
        return fail("%s: couldn't read display mode from output message");
    auto mode_byte = static_cast<unsigned char>(J_parser_peek(message, 0));
    J_parser_consume(message, 1);
    int mode = JD_idtech_display_mode_to_tag(dev, mode_byte);
    if (mode == JD_IDTECH_DISPLAY_UNRECOGNISED)
        return fail("%s: unrecognized message display code 0x%02X", mode_byte);
    // Clearing the screen carries no lines. The lists are emptied so that texts of an earlier
    // message are not shown again.
    if (mode == JD_IDTECH_DISPLAY_CLEAR) {
        if (tags)
            tags->clear();
        if (lines)
            lines->clear();
        return mode;
    }
    // These fields stand between the mode and the lines and differ by reader, so the format says
    // how many there are and whether each mode has them. They are skipped unread; left in place,
    // they would be parsed as the language field.
    if (format.fields_for_every_mode || mode == JD_IDTECH_DISPLAY_MENU ||
        mode == JD_IDTECH_DISPLAY_PROMPT_KEY) {
        // Each field is a two-byte length and its data, with one error text for a missing length
        // and another for missing data.
        for (size_t f = 0; f < format.fields; ++f) {
            uint32_t n = 0;
            if (!JD_nga_read_len(message, &n))
                return fail(format.missing[f][0]);
            if (J_parser_len(message) < n)
                return fail(format.missing[f][1]);
            J_parser_consume(message, n);
        }
    }
    std::vector<uint64_t> scratch_tags;
    std::vector<std::string> scratch_lines;
    if (!JD_nga_parse_output_message(message, dev, op, tags ? tags : &scratch_tags,
                                     lines ? lines : &scratch_lines))
        return JD_IDTECH_BAD_OUTPUT_MESSAGE;
    return mode;
}
