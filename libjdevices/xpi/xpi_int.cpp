// The rules every XPI flow consults: the model table and capabilities, the
// version check, the error setter, the state clears, the two encoders of
// the message builders and the check on text from outside.
#include "xpi/xpi_int.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jd_icc.h"
#include "jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"

namespace {

// Indexed by JD_xpi_model_t - 1.
const char *const kModelNames[] = {"e210",  "e255",  "e315",  "e335",   "mx860", "mx870",
                                   "mx880", "mx915", "mx925", "sc5000", "vx805", "vsp200",
                                   "vx700", "vx810", "vx520", "vx680",  "vx820"};
// Ties the table's length to the last enumerator. It checks the count only, so a new model must
// also go at the same position in both lists.
static_assert(sizeof kModelNames / sizeof kModelNames[0] == JD_XPI_MODEL_VX820,
              "one name per model");

// Oldest XPI release whose command set the driver speaks, in hundredths.
constexpr int64_t kFirstVersion = 823;

// Cleared by every call of JD_dev_xpi_clear_state, so nothing listed here may be needed by a later
// operation.
const uint64_t kOperationKeys[] = {
    JD_XPI_KEY_RELOAD,       JD_XPI_KEY_ACCOUNT,          JD_XPI_KEY_PIN_TYPE,
    JD_XPI_KEY_KEYED_VERIFY, JD_XPI_KEY_AMOUNT,           JD_XPI_KEY_INTERFACES,
    JD_XPI_KEY_IS_DEBIT,     JD_XPI_KEY_TABLE_COUNT,      JD_XPI_KEY_TABLE,
    JD_XPI_KEY_LOOP_1,       JD_XPI_KEY_LOOP_2,           JD_XPI_KEY_LOOP_3,
    JD_XPI_KEY_LIST,         JD_XPI_KEY_RESULT_NAME,      JD_XPI_KEY_SELECT_TYPE,
    JD_XPI_KEY_AMOUNTS,      JD_XPI_KEY_OTHER_ALLOWED,    JD_XPI_KEY_TEXT,
    JD_XPI_KEY_KEY_PACKAGE,  JD_XPI_KEY_HOST_UNREACHABLE, JD_XPI_KEY_ACKED,
    JD_XPI_KEY_EMPTY_ENTRY,
};
// These outlast a partial clear, so a later step of the same transaction or key load can still
// read them.
const uint64_t kContextKeys[] = {JD_XPI_KEY_EMV_CLESS, JD_XPI_KEY_EMV_TAGS, JD_XPI_KEY_TRANTYPE,
                                 JD_XPI_KEY_DOWNLOAD};

}  // namespace

extern const char JD_xpi_loa_text[] =
    "id,termtype,termcaps,addltermcaps\n"
    "1C,22,E0F8C8,F000F0A001\n"
    "2C,22,E0B8C8,F000F0A001\n"
    "5C,25,60D8C8,6000F05001\n"
    "7C,25,6098C8,6000F05001\n"
    "9C,22,E008C8,F000F0A001\n"
    "10C,22,E068C8,F000F0A001\n";

// The whole name must match, in either case: "MX915" is found at index 7 and gives 8,
// JD_XPI_MODEL_MX915. The shift by one keeps 0 free for an unknown model.
int JD_xpi_model_from_str(const char *name) {
    if (!name)
        return JD_XPI_MODEL_UNKNOWN;
    for (size_t i = 0; i < sizeof kModelNames / sizeof kModelNames[0]; i++)
        if (strcasecmp(name, kModelNames[i]) == 0)
            return (int)(i + 1);
    return JD_XPI_MODEL_UNKNOWN;
}

uint64_t JD_xpi_caps(int model) {
    if (model <= JD_XPI_MODEL_UNKNOWN || model > JD_XPI_MODEL_VX820)
        return 0;
    // A range test, so it relies on the MX models staying next to each other in the enum.
    if (model >= JD_XPI_MODEL_MX860 && model <= JD_XPI_MODEL_MX925)
        return JD_XPI_CAPS_MX;
    return JD_XPI_CAPS_OTHER;
}

bool JD_dev_xpi_version_is_supported(const char *version) {
    // Compared as a decimal number in hundredths: "8.3" is 8.30, not 8.03,
    // and "08.23" is 8.23. Digits past the hundredths do not lower it.
    std::string_view v = J_str_trim(version ? version : "");
    size_t i = 0;
    int64_t whole = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
        // Stops before the multiplication could overflow. A number this large is already far above
        // the first supported version.
        if (whole > 1000000)
            return true;
        whole = whole * 10 + (v[i] - '0');
    }
    // Empty or null text ends here too, as does text that starts with a dot or a letter.
    if (i == 0)
        return false;
    int64_t frac = 0;
    if (i < v.size()) {
        if (v[i++] != '.')
            return false;
        // Reads exactly two digits and takes a missing one as 0: "8.3" gives 30, so 8 * 100 + 30 =
        // 830 passes, while "8.2" gives 820 and fails against 823.
        for (int k = 0; k < 2; k++, i++) {
            int d = i < v.size() ? v[i] - '0' : 0;
            if (d < 0 || d > 9)
                return false;
            frac = frac * 10 + d;
        }
        // Further digits don't count, but they must still be digits: "8.235" reads as 823, "8.23a"
        // is refused.
        for (; i < v.size(); i++)
            if (v[i] < '0' || v[i] > '9')
                return false;
    }
    return whole * 100 + frac >= kFirstVersion;
}

void JD_dev_xpi_set_result(JD_dev_t *dev, JD_result_t result, const char *fmt, ...) {
    if (!dev)
        return;
    dev->result = result;
    // Without a text only the result code changes; the error text set earlier is left alone.
    if (!fmt || !*fmt)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 511 characters and the terminating zero.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    JD_set_error(dev, text);
    JD_dev_log(dev, JD_LOG_INFO, "XPI error message: %s", text);
}

void JD_dev_xpi_clear_state(JD_params_t *params, int all) {
    if (!params)
        return;
    for (uint64_t k : kOperationKeys) params->remove(k);
    if (all)
        for (uint64_t k : kContextKeys) params->remove(k);
}

bool append_hexstr_as_bin(J_buf_t *buf, const char *hex, unsigned char fill, size_t min_len) {
    if (!buf)
        return false;
    size_t n = hex ? strlen(hex) : 0;
    // All digits are checked before the first append, so a refusal leaves the buffer as it was.
    for (size_t i = 0; i < n; i++)
        if (J_hex_digit(hex[i]) < 0)
            return false;
    size_t written = 0, i = 0;
    // "123" is written as 01 23, as if it had a leading zero.
    if (n % 2) {
        J_buf_append_byte(buf, (unsigned char)J_hex_digit(hex[0]));
        written++;
        i = 1;
    }
    for (; i < n; i += 2, written++)
        J_buf_append_byte(buf, (unsigned char)(J_hex_digit(hex[i]) << 4 | J_hex_digit(hex[i + 1])));
    // Only pads, never cuts: "123" with min_len 4 and fill 0 becomes 01 23 00 00, while longer
    // data goes out whole. Null or empty hex gives min_len fill bytes.
    for (; written < min_len; written++) J_buf_append_byte(buf, fill);
    return true;
}

void append_amount(J_buf_t *buf, uint64_t amount) {
    if (!buf)
        return;
    unsigned char bytes[8];
    size_t n = 0;
    // Collects the bytes lowest first, and the loop at the end writes them in reverse. 1000 is
    // 0x03E8, so E8 03 is stored and 02 03 E8 is sent.
    for (uint64_t v = amount; v; v >>= 8) bytes[n++] = (unsigned char)(v & 0xFF);
    if (n == 0) {
        J_buf_append_byte(buf, 0x00);
        return;
    }
    J_buf_append_byte(buf, (unsigned char)n);
    while (n) J_buf_append_byte(buf, bytes[--n]);
}

int JD_dev_xpi_check_text(JD_dev_t *dev, const char *what, std::string_view text) {
    for (size_t i = 0; i < text.size(); i++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control bytes.
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20) {
            JD_dev_log(dev, JD_LOG_WARN, "Refused %s: control byte 0x%02X at offset %zu", what, c,
                       i);
            return JD_RESULT_INVALIDUSE;
        }
    }
    return JD_RESULT_SUCCESS;
}

namespace xpi {

// The message owns its parser, so a function that wraps a reply in one, as tlv_reply does,
// releases it on every return path.
Message::~Message() {
    J_parser_destroy(p);
}

bool loading_prompt(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *text = JD_msg_to_string_dev(dev, JD_MSG_LOADING);
    dev->params->remove(JD_XPI_KEY_TEXT);
    dev->params->insert_str(JD_XPI_KEY_TEXT, text ? text : "LOADING...");
    return true;
}

int finish(JD_dev_t *dev, const JD_xpi_outcome &o) {
    if (o.ok())
        return J_SM_NEXT;
    // The text goes through "%s" because it is data: a percent sign in it must not be read as a
    // conversion.
    JD_dev_xpi_set_result(dev, o.result, "%s", o.text.c_str());
    return J_SM_ERROR;
}

void card_language(JD_dev_t *dev, int language) {
    if (language < 0 || language == (int)dev->current_language)
        return;
    dev->current_language = (JD_lang_t)language;
    set_kvs(dev, "language", JD_lang_to_string(language));
}

bool tra_only(void *data, int *status, uint64_t *) {
    if (JD_dev_xpi_data(dev_of(data))->encryption == JD_XPI_ENC_TRA)
        return true;
    *status = J_SM_NEXT;
    // The step is skipped, yet NEXT lets the calling machine go on as if it had succeeded. An
    // encryption mode that is still unknown is skipped as well.
    return false;
}

bool drop_next_message(JD_dev_t *dev) {
    J_parser_t *m = JD_dev_xpi_take_plain(dev);
    if (!m)
        return false;
    // The timer stops only once a message is there; while waiting it keeps running, so a silent
    // terminal can still time out.
    stop(dev);
    J_parser_destroy(m);
    return true;
}

int send_counted(JD_dev_t *dev, const char *command, const void *data, size_t len, int64_t ms) {
    J_buf_t *b = J_buf_create();
    J_buf_append(b, data, len);
    JD_dev_xpi_add_buf_message(dev, command, b, 1);
    J_buf_destroy(b);
    // With ms 0 a timer that is already running is neither restarted nor stopped.
    if (ms)
        arm(dev, ms);
    return J_SM_NEXT;
}

int tlv_reply(JD_dev_t *dev, TlvParser parse, bool merge) {
    J_parser_t *raw = nullptr;
    int rc = JD_dev_xpi_response_emv_data(dev, &raw);
    // WAIT and ERROR go straight back to the caller; raw is used only after NEXT.
    if (rc != J_SM_NEXT)
        return rc;
    Message m(raw);
    std::string tlv;
    JD_xpi_outcome o = parse(m.view(), &tlv);
    if (!o.ok())
        return finish(dev, o);
    JD_icc_set(dev, tlv.c_str(), merge ? 1 : 0);
    J_wipe_clear(tlv);
    return J_SM_DONE;
}

// Records no result itself, so whatever the sub-machine set before it failed stays in place.
int pass_on(void *, int sub, uint64_t *) {
    return sub == J_SM_DONE ? J_SM_NEXT : J_SM_ERROR;
}

}  // namespace xpi
