// The Spectrum Pro driver's frame: private data and timers, store clears,
// capabilities, the standard request and the answer checks all flows use.
#include <cstring>

#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

// A driver timer fired: it stops itself (timers repeat) and runs the
// operation's machine. The other two keep running: a short processing pause
// must not end the overall limit of the prompt around it. A timer that
// outlived its operation finds no operation running and does nothing (the
// operation-done slot also stops all three).
template <J_event_timer_t *JD_spectrum_pro_data::*timer>
void timer_cb(J_event_t *, int, J_io_t *, void *arg) {
    auto *dev = static_cast<JD_dev_t *>(arg);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    if (d->*timer)
        J_event_timer_stop(d->*timer);
    if (!dev->op_running)
        return;
    if (!dev->sm) {
        JD_call_done_cb(dev);
        return;
    }
    JD_run_sm(dev);
}

// The card wait ran out: the operation ends as when its response timer
// ends. Stopped with the operation, so it never fires into an idle device.
void card_timer_cb(J_event_t *loop, int type, J_io_t *io, void *arg) {
    auto *dev = static_cast<JD_dev_t *>(arg);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    J_event_timer_stop(d->card_timer);
    if (dev->op_running)
        JD_event_timeout_cb(loop, type, io, dev);
}

}  // namespace

JD_spectrum_pro_data_t *JD_spectrum_pro_data_create(JD_dev_t *dev) {
    if (!dev)
        return nullptr;
    auto *d = new JD_spectrum_pro_data_t;
    dev->gate = &jd_spectrum_pro_gate;
    d->info = J_kvs_create(0);
    d->messenger = JD_messaging_idtech_create(dev);
    if (dev->loop) {
        d->poll_timer =
            J_event_timer_add(dev->loop, timer_cb<&JD_spectrum_pro_data::poll_timer>, dev);
        d->overall_timer =
            J_event_timer_add(dev->loop, timer_cb<&JD_spectrum_pro_data::overall_timer>, dev);
        d->delay_timer =
            J_event_timer_add(dev->loop, timer_cb<&JD_spectrum_pro_data::delay_timer>, dev);
        d->settle_timer =
            J_event_timer_add(dev->loop, timer_cb<&JD_spectrum_pro_data::settle_timer>, dev);
        d->card_timer = J_event_timer_add(dev->loop, card_timer_cb, dev);
    }
    return d;
}

void JD_spectrum_pro_data_destroy(JD_spectrum_pro_data_t *d) {
    if (!d)
        return;
    for (J_event_timer_t *t :
         {d->poll_timer, d->overall_timer, d->delay_timer, d->settle_timer, d->card_timer})
        if (t)
            J_event_timer_remove(t);
    if (d->info)
        J_kvs_destroy(d->info);
    JD_messaging_idtech_destroy(d->messenger);
    delete d;
}

void JD_spectrum_pro_stop_timers(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    for (J_event_timer_t *t :
         {d->poll_timer, d->overall_timer, d->delay_timer, d->settle_timer, d->card_timer})
        if (t)
            J_event_timer_stop(t);
    // A settle cut short starts again with its full time next operation.
    d->owed.settling = false;
}

void JD_spectrum_pro_clear_state(JD_dev_t *dev, JD_clear level) {
    if (!dev || !dev->params || level == JD_clear::None)
        return;
    for (uint64_t k = level == JD_clear::All ? 1 : JD_SP_KEY_FIRST_PARTIAL; k <= JD_SP_KEY_LAST;
         ++k)
        dev->params->remove(k);
}

bool JD_spectrum_pro_supports_enc_pin(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    return d && d->pinpad_connected && d->pinpad_paired;
}

uint64_t JD_spectrum_pro_caps(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d || !d->pinpad_connected)
        return JD_SP_CAPS_NO_PINPAD;
    return d->pinpad_paired ? JD_SP_CAPS_PAIRED : JD_SP_CAPS_PINPAD;
}

const char *JD_spectrum_pro_get_loas(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (d && d->pinpad_connected)
        return "id,termtype,termcaps,addltermcaps\n3C,25,60D8C8,6000F05001\n4C,25,6008C8,"
               "6000F05001\n";
    return "id,termtype,termcaps,addltermcaps\n4C,25,6008C8,6000F05001\n";
}

// ------------------------------------------------------------------ requests

int JD_spectrum_pro_send_standard_request_ex(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                             const char *command, const char *data,
                                             uint32_t max_resends, uint64_t resend_ms,
                                             int64_t timeout_ms) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (d && JD_spectrum_pro_settle(dev) == J_SM_WAIT)
        return J_SM_WAIT;
    if (next)
        *next = next_id;
    if (!d)
        return J_SM_NEXT;
    // Whatever is still waiting is stale now; a final key report also means
    // the PIN pad stopped listening.
    while (J_parser_t *m = JD_idtech_read_message(dev)) {
        JD_spectrum_pro_note_button(dev, m);
        J_parser_destroy(m);
    }
    JD_messaging_idtech_set_max_resends(d->messenger, max_resends);
    if (resend_ms != 0)
        JD_messaging_idtech_set_resend_interval_ms(d->messenger, resend_ms);
    const char *body = data ? data : "";
    J_buf_t payload;
    J_buf_append_str(&payload, command ? command : "");
    JD_nga_write_len(&payload, strlen(body) / 2);
    J_buf_append_str(&payload, body);
    J_buf_append_byte(&payload, 0);
    JD_messaging_idtech_send_message_hex(d->messenger,
                                         reinterpret_cast<const char *>(J_buf_data(&payload)));
    JD_spectrum_pro_sent(dev, command);
    JD_spectrum_pro_owe_answer(dev, timeout_ms);
    if (timeout_ms > 0 && dev->timeout_timer)
        J_event_timer_start(dev->timeout_timer, timeout_ms);
    return J_SM_NEXT;
}

int JD_spectrum_pro_send_standard_request(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                          const char *command, const char *data) {
    return JD_spectrum_pro_send_standard_request_ex(dev, next, next_id, command, data, 3, 500,
                                                    2000);
}

// ------------------------------------------------------------------ answers

void JD_spectrum_pro_owe_answer(JD_dev_t *dev, int64_t timeout_ms) {
    // A request without a time limit has no answer of its own (the
    // listening request's answers are the key presses). One answered by the
    // cardholder (a PIN or an entry, with a limit far past the reader's own)
    // is ended by its own abort, which the clean-up must send at once rather
    // than wait for an answer that may take minutes.
    constexpr int64_t kLongestReaderAnswerMs = 3000;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    if (timeout_ms > 0 && timeout_ms <= kLongestReaderAnswerMs)
        JD_idtech_owe_answer(&d->owed, timeout_ms);
    else
        d->owed.owed = false;
}

int JD_spectrum_pro_settle(JD_dev_t *dev) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_NEXT;
    return JD_idtech_settle(dev, &d->owed, d->settle_timer, d->messenger);
}

namespace {

// Whether bytes begin with the answer header of a request: the request's
// command byte with its digits swapped, 0x46, the sub-command (two bytes
// big-endian above 255). The header's length in *n.
bool header_matches(const unsigned char *bytes, size_t len, unsigned command, unsigned sub,
                    size_t *n) {
    unsigned char want[4] = {static_cast<unsigned char>(((command & 0x0F) << 4) | (command >> 4)),
                             0x46, 0, 0};
    *n = 3;
    if (sub > 0xFF) {
        want[2] = static_cast<unsigned char>(sub >> 8);
        want[3] = static_cast<unsigned char>(sub & 0xFF);
        *n = 4;
    } else {
        want[2] = static_cast<unsigned char>(sub);
    }
    return len >= *n && memcmp(bytes, want, *n) == 0;
}

}  // namespace

bool JD_spectrum_pro_consume_header(J_parser_t *message, unsigned command, unsigned sub) {
    if (!message)
        return false;
    size_t n = 0;
    if (!header_matches(J_parser_data(message), J_parser_len(message), command, sub, &n))
        return false;
    J_parser_consume(message, n);
    return true;
}

void JD_spectrum_pro_sent(JD_dev_t *dev, const char *command_hex) {
    constexpr size_t kKept = 16;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return;
    std::string header;
    std::string hex = command_hex ? command_hex : "";
    if (hex.size() >= 4) {
        // The answer's command byte is the request's with its digits swapped.
        header = hex.substr(1, 1) + hex.substr(0, 1) + hex.substr(2);
        size_t n = header.size() / 2;
        std::string bytes(n, '\0');
        for (size_t i = 0; i < n; ++i)
            bytes[i] = char(strtoul(header.substr(2 * i, 2).c_str(), nullptr, 16));
        header = bytes;
    }
    d->sent.push_back(header);
    if (d->sent.size() > kKept)
        d->sent.erase(d->sent.begin());
}

bool JD_spectrum_pro_stale_answer(JD_dev_t *dev, const J_parser_t *message, unsigned command,
                                  unsigned sub, bool pinpad) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    size_t n = message ? J_parser_len(message) : 0;
    if (!d || n == 0 || J_parser_peek(message, 0) != JD_NGA_ACK)
        return false;
    const unsigned char *body = J_parser_data(message) + 1;
    size_t len = n - 1;
    size_t own = 0;
    bool expected = !pinpad && header_matches(body, len, command, sub, &own);
    if (expected)
        return false;
    // A key typed on the PIN pad while a reader request was on its way (a
    // final one still ends listening).
    if (!pinpad && JD_spectrum_pro_note_button(dev, message))
        return true;
    bool stale = false;
    bool pinpad_sent = false;
    for (const std::string &h : d->sent) {
        if (h.empty())
            pinpad_sent = true;
        else if (len >= h.size() && memcmp(body, h.data(), h.size()) == 0)
            stale = true;
    }
    // A PIN pad's answer where a reader answer is expected: it carries no
    // reader header at all.
    bool reader_header =
        len >= 2 && body[1] == 0x46 && (body[0] == 0x27 || body[0] == 0x67 || body[0] == 0x57);
    if (!stale && !pinpad && pinpad_sent && !reader_header)
        stale = true;
    if (stale)
        JD_dev_log(dev, JD_LOG_DEBUG, "Dropping an answer that belongs to another request");
    return stale;
}

bool JD_spectrum_pro_check_acked_answer(JD_dev_t *dev, J_parser_t *message, unsigned command,
                                        unsigned sub, const char *label, bool empty_body) {
    if (!JD_spectrum_pro_consume_header(message, command, sub)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "%s failed: unexpected/malformed message header", label);
        return false;
    }
    uint32_t len = 1;
    if (empty_body && J_parser_len(message) != 0 &&
        (!JD_nga_read_len(message, &len) || len != 0 || J_parser_len(message) != 0)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "%s failed: expected empty message body, but it wasn't empty", label);
        return false;
    }
    return true;
}

namespace {

int receive(JD_dev_t *dev, uint64_t *next, uint64_t next_id, unsigned command, unsigned sub,
            const char *label, const uint16_t *tolerated, size_t count, uint16_t *nak_code,
            bool empty_body) {
    if (nak_code)
        *nak_code = 0;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!d)
        return J_SM_ERROR;
    // The reader's own display messages (a chip transaction still ending)
    // and answers that belong to other requests are passed over.
    J_parser_t *m = JD_spectrum_pro_next_answer(dev, label, 0);
    while (m && JD_spectrum_pro_stale_answer(dev, m, command, sub)) {
        J_parser_destroy(m);
        m = JD_spectrum_pro_next_answer(dev, label, 0);
    }
    if (!m)
        return J_SM_WAIT;
    uint16_t code = 0;
    int r = JD_nga_handle_acknak_byte_ext(m, dev, label, d->messenger, tolerated, count, nullptr, 0,
                                          &code);
    if (r == J_SM_WAIT) {
        J_parser_destroy(m);
        return J_SM_WAIT;
    }
    if (r == J_SM_NEXT && code == 0 &&
        !JD_spectrum_pro_check_acked_answer(dev, m, command, sub, label, empty_body))
        r = J_SM_ERROR;
    J_parser_destroy(m);
    if (r == J_SM_NEXT && nak_code)
        *nak_code = code;  // a tolerated NAK, or 0 for an ACK
    JD_spectrum_pro_stop_waiting(dev);
    if (r == J_SM_NEXT && next)
        *next = next_id;
    return r;
}

}  // namespace

int JD_spectrum_pro_receive_empty_response(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                           unsigned command, unsigned sub, const char *label,
                                           const uint16_t *tolerated, size_t count) {
    return receive(dev, next, next_id, command, sub, label, tolerated, count, nullptr, true);
}

int JD_spectrum_pro_receive_response_ignore_body(JD_dev_t *dev, uint64_t *next, uint64_t next_id,
                                                 unsigned command, unsigned sub, const char *label,
                                                 const uint16_t *tolerated, size_t count,
                                                 uint16_t *nak_code) {
    return receive(dev, next, next_id, command, sub, label, tolerated, count, nak_code, false);
}

bool JD_spectrum_pro_parse_field(J_parser_t *message, std::string *out) {
    if (out)
        out->clear();
    if (!message || J_parser_len(message) < 2)
        return false;
    size_t n = J_parser_peek(message, 0) | (size_t(J_parser_peek(message, 1)) << 8);
    if (J_parser_len(message) - 2 < n)
        return false;
    if (out)
        out->assign(reinterpret_cast<const char *>(J_parser_data(message)) + 2, n);
    J_parser_consume(message, n + 2);
    return true;
}

bool JD_spectrum_pro_consume_field(J_parser_t *message) {
    return JD_spectrum_pro_parse_field(message, nullptr);
}

int JD_spectrum_pro_check_for_output_message(J_parser_t *message, JD_dev_t *dev, const char *label,
                                             std::vector<uint64_t> *tags,
                                             std::vector<std::string> *lines) {
    // A menu and a prompt with a key carry the keypad's major and minor
    // entry timeouts; the other modes carry neither.
    static const char *const kMissing[2][2] = {
        {"%s: output message is missing keypad entry major timeout field length",
         "%s: output message is missing keypad entry major timeout field"},
        {"%s: output message is missing keypad entry minor timeout field length",
         "%s: output message is missing keypad entry minor timeout field"}};
    static const JD_idtech_output_format kFormat = {{0x27, 0x46, 0xB0}, 2, false, kMissing};
    return JD_idtech_check_for_output_message(message, dev, label, kFormat, tags, lines);
}

// ------------------------------------------------------------------ key presses

namespace {

struct ButtonReport {
    int type;
    const char *name;
    const char *bytes;
    size_t len;
};
const ButtonReport kButtons[] = {
    {JD_SP_BUTTON_NONE, "none (message unrecognized)", "", 0},
    {JD_SP_BUTTON_HEADER, "button press header message", "\x06WFP", 4},
    {JD_SP_BUTTON_TIMEOUT, "timeout while waiting for button press", "\x15\x81\x00", 3},
    {JD_SP_BUTTON_F1, "F1",
     "\x06"
     "F1",
     3},
    {JD_SP_BUTTON_F2, "F2",
     "\x06"
     "F2",
     3},
    {JD_SP_BUTTON_F3, "F3",
     "\x06"
     "F3",
     3},
    {JD_SP_BUTTON_CANCEL, "Cancel",
     "\x06"
     "C",
     2},
    {JD_SP_BUTTON_CLEAR, "Clear",
     "\x06"
     "B",
     2},
    {JD_SP_BUTTON_ENTER, "Enter",
     "\x06"
     "E",
     2},
    {JD_SP_BUTTON_STAR, "*", "\x06*", 2},
    {JD_SP_BUTTON_HASH, "#", "\x06#", 2},
    {JD_SP_BUTTON_QUESTION, "?", "\x06?", 2},
};
static_assert(sizeof kButtons / sizeof kButtons[0] == JD_SP_BUTTON_QUESTION + 1,
              "one row per key-press report type");

}  // namespace

int JD_spectrum_pro_button_from_peek(const J_parser_t *message) {
    if (!message)
        return JD_SP_BUTTON_NONE;
    size_t n = J_parser_len(message);
    for (const ButtonReport &b : kButtons)
        if (b.len != 0 && n == b.len && memcmp(J_parser_data(message), b.bytes, n) == 0)
            return b.type;
    return JD_SP_BUTTON_NONE;
}

bool JD_spectrum_pro_note_button(JD_dev_t *dev, const J_parser_t *message) {
    int b = JD_spectrum_pro_button_from_peek(message);
    if (b == JD_SP_BUTTON_NONE)
        return false;
    if (JD_spectrum_pro_button_is_final(b) && dev->params)
        dev->params->remove(JD_SP_KEY_LISTENING);
    if (b == JD_SP_BUTTON_HEADER)
        JD_dev_log(dev, JD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
    else if (b == JD_SP_BUTTON_TIMEOUT)
        JD_dev_log(dev, JD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
    else
        JD_dev_log(dev, JD_LOG_DEBUG, "Ignoring button press (\"%s\")",
                   JD_spectrum_pro_button_to_string(b));
    return true;
}

void JD_spectrum_pro_stop_waiting(JD_dev_t *dev) {
    if (JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev)) {
        JD_messaging_idtech_stop_resending(d->messenger);
        d->owed.owed = false;
    }
    if (dev && dev->timeout_timer)
        J_event_timer_stop(dev->timeout_timer);
}

bool JD_spectrum_pro_button_is_final(int type) {
    return type >= JD_SP_BUTTON_TIMEOUT && type <= JD_SP_BUTTON_QUESTION;
}

const char *JD_spectrum_pro_button_to_string(int type) {
    if (type < 0 || type > JD_SP_BUTTON_QUESTION)
        return "unknown";
    return kButtons[type].name;
}

// ------------------------------------------------------------------ reader status

bool JD_spectrum_pro_parse_reader_status(JD_dev_t *dev, J_parser_t *message, const char **error) {
    const char *unused = nullptr;
    const char *&err = error ? *error : unused;
    err = nullptr;
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (!JD_spectrum_pro_consume_header(message, 0x76, 0x25)) {
        err = "unexpected/malformed message header";
        return false;
    }
    std::string s;
    if (!JD_spectrum_pro_parse_field(message, &s)) {
        err = "reader status field missing";
        return false;
    }
    if (s.size() < 6) {
        err = "reader status field is present, but its format is unrecognized";
        return false;
    }
    auto b = [&](int i) { return static_cast<unsigned char>(s[size_t(i)]); };
    bool seated = b(4) & 0x10, inserted = b(4) & 0x04, magdata = b(4) & 0x02, logfull = b(4) & 0x01;
    bool connected = b(5) & 0x10, paired = (b(1) & 0x3C) == 0x3C;
    if (dev && dev->params) {
        dev->params->remove(JD_SP_KEY_CARD_SEATED);
        dev->params->insert_bool(JD_SP_KEY_CARD_SEATED, seated);
        dev->params->remove(JD_SP_KEY_CARD_INSERTED);
        dev->params->insert_bool(JD_SP_KEY_CARD_INSERTED, inserted);
    }
    if (d) {
        d->pinpad_connected = connected;
        d->pinpad_paired = paired;
    }
    auto yn = [](bool v) { return v ? "yes" : "no"; };
    JD_dev_log(dev, JD_LOG_DEBUG,
               "reader_status update:\n  card seated:      %s\n  card inserted:    %s\n  pinpad "
               "connected: %s\n  pinpad paired:    %s\n  magdata present:  %s\n  log full:   "
               "      %s\n",
               yn(seated), yn(inserted), yn(connected), yn(paired), yn(magdata), yn(logfull));
    return true;
}

// ------------------------------------------------------------------ prompt table

namespace {

// The blobs are enciphered by the PIN pad's maker for the keys loaded into
// it; a deployment supplies the ones for its PIN pads. Until then every
// blob is a same-sized stand-in, so the secure entry requests keep their
// exact shape and length.
const std::string kStandInBlob(JD_SP_PROMPT_HEX_LEN, '0');

const char *const kPromptNames[JD_SP_PROMPT_COUNT] = {
    "INVOICE NUMBER", "PHONE NUMBER",    "AMOUNT",   "TIP AMOUNT",
    "TIP PERCENT",    "CASHBACK AMOUNT", "ZIP CODE",
};

}  // namespace

const char *JD_spectrum_pro_prompt_to_string(size_t index) {
    return index < JD_SP_PROMPT_COUNT ? kPromptNames[index] : nullptr;
}

const char *JD_spectrum_pro_prompt_to_enchex(size_t index, int language) {
    if (index >= JD_SP_PROMPT_COUNT ||
        (language != JD_LANG_ENGLISH && language != JD_LANG_SPANISH && language != JD_LANG_FRENCH))
        return nullptr;
    return kStandInBlob.c_str();
}
