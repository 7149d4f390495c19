// The terminal's download mode on the wire: frames of STX, the message, an
// ETX (left out of data frames) and a CRC-16/UMTS over everything after
// STX, most significant byte first; the file header and data messages;
// the key package check and the decoding of its file contents.
#include <cstdlib>
#include <cstring>

#include "jstdlib/text.h"
#include "xpi/xpi_internal.h"

uint16_t JD_xpi_ddl_crc16(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; p && i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)(crc << 1 ^ 0x8005) : (uint16_t)(crc << 1);
    }
    return crc;
}

namespace {

unsigned char *wrap(const unsigned char *payload, size_t len, bool etx, size_t *frame_len) {
    size_t n = 1 + len + (etx ? 1 : 0) + 2;
    unsigned char *f = (unsigned char *)malloc(n);
    if (!f)
        return nullptr;
    f[0] = J_STX;
    if (len)
        memcpy(f + 1, payload, len);
    if (etx)
        f[1 + len] = J_ETX;
    uint16_t crc = JD_xpi_ddl_crc16(f + 1, n - 3);
    f[n - 2] = (unsigned char)(crc >> 8);
    f[n - 1] = (unsigned char)(crc & 0xFF);
    *frame_len = n;
    return f;
}

}  // namespace

unsigned char *JD_xpi_ddl_wrapper_etx(JD_dev_t *, const unsigned char *payload, size_t len,
                                      size_t *frame_len) {
    return wrap(payload, len, true, frame_len);
}

unsigned char *JD_xpi_ddl_wrapper_noetx(JD_dev_t *, const unsigned char *payload, size_t len,
                                        size_t *frame_len) {
    return wrap(payload, len, false, frame_len);
}

int JD_xpi_ddl_unwrap_bytes(const unsigned char *p, size_t n, size_t *taken, std::string *payload) {
    *taken = 0;
    if (!p || n < 5)
        return J_STXETX_NO_DATA;
    if (p[0] == JD_EOT) {
        *taken = 1;
        if (payload)
            payload->assign(1, (char)JD_EOT);
        return J_STXETX_OK;
    }
    if (p[0] != J_STX)
        return J_STXETX_NO_STX;
    const void *hit = memchr(p + 1, J_ETX, n - 1);
    if (!hit)
        return J_STXETX_NO_ETX;
    size_t etx = (size_t)((const unsigned char *)hit - p);
    if (n - etx - 1 < 2)
        return J_STXETX_NO_LRC;
    *taken = etx + 3;
    uint16_t crc = JD_xpi_ddl_crc16(p + 1, etx);
    if ((uint16_t)(p[etx + 1] << 8 | p[etx + 2]) != crc)
        return J_STXETX_LRC_FAILED;
    if (payload)
        payload->assign((const char *)p + 1, etx - 1);
    return J_STXETX_OK;
}

int JD_xpi_ddl_unwrapper(JD_dev_t *, J_parser_t *in, J_parser_t *out, int) {
    if (!in || !out)
        return J_STXETX_NO_DATA;
    size_t taken = 0;
    std::string payload;
    int rc = JD_xpi_ddl_unwrap_bytes(J_parser_data(in), J_parser_len(in), &taken, &payload);
    if (rc == J_STXETX_OK || rc == J_STXETX_LRC_FAILED)
        J_parser_consume(in, taken);
    if (rc == J_STXETX_OK)
        J_parser_append(out, payload.data(), payload.size());
    return rc;
}

std::string JD_xpi_ddl_header(size_t size, const std::string &name, const struct tm &local) {
    char head[64];
    snprintf(head, sizeof head, "OD%08zu00000000%04d%02d%02d%02d%02d%02dXXXXXXXX", size % 100000000,
             (local.tm_year + 1900) % 10000, (local.tm_mon + 1) % 100, local.tm_mday % 100,
             local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100);
    return head + name;
}

std::string JD_xpi_ddl_data(const unsigned char *chunk, size_t len, uint32_t offset) {
    std::string m = "W";
    m += (char)((len >> 8) & 0xFF);
    m += (char)(len & 0xFF);
    for (int s = 24; s >= 0; s -= 8) m += (char)((offset >> s) & 0xFF);
    m.append((const char *)chunk, len);
    return m;
}

bool JD_xpi_decode_file(const std::string &text, std::vector<unsigned char> *out) {
    out->clear();
    // Hex only when it can be nothing else: every character a hex digit and
    // an even count. Base64 made only of hex digits still has a length that
    // is a multiple of 4, so the two meet only where both readings are
    // possible; hex wins there.
    bool hex = !text.empty() && text.size() % 2 == 0;
    for (char c : text) hex = hex && J_hex_digit(c) >= 0;
    if (hex)
        return J_hex_decode(text, out);
    std::string compact;
    for (char c : text)
        if (c != '\r' && c != '\n')
            compact += c;
    return J_base64_decode(compact, out);
}

JD_xpi_outcome JD_xpi_check_package(const J_kvs_t *pkg) {
    if (!pkg)
        return JD_xpi_fail(JD_RESULT_INVALIDUSE, "E2E package is empty");
    auto get = [&](const char *k) -> std::string {
        const char *v = J_kvs_get(pkg, k);
        return v ? v : "";
    };
    std::string type = get("keytype");
    if (type.empty())
        return JD_xpi_fail(JD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
    if (!J_str_ieq(type, "VerifoneRSA"))
        return JD_xpi_fail(JD_RESULT_PARAMNOTSUPPORTED,
                           "E2E key type (" + type + ") not supported");
    // Presence is what is checked: a file that is empty or does not decode
    // is skipped by its upload step, and the key id check after the
    // restart tells whether the terminal took the key.
    auto has = [&](const char *k) { return J_kvs_get(pkg, k) != nullptr; };
    bool keyid = has("KEYID"), key = has("KEY"), keyidp7s = has("KEYIDP7S"), keyp7s = has("KEYP7S"),
         termid = has("TERMID");
    auto f = [](bool b) { return b ? "found" : "missing"; };
    if (!(keyid && key && keyidp7s && keyp7s && termid)) {
        char text[256];
        snprintf(text, sizeof text,
                 "E2E Package missing pieces: KEYID=%s, KEY=%s, KEYIDP7S=%s, KEYP7S=%s, "
                 "CERTIF=%s, SPONSOR=%s, TERMID=%s",
                 f(keyid), f(key), f(keyidp7s), f(keyp7s), f(has("CERTIF")), f(has("SPONSOR")),
                 f(termid));
        return JD_xpi_fail(JD_RESULT_PARAMNOTSUPPORTED, text);
    }
    if (get("KEYID").size() > 32)
        return JD_xpi_fail(JD_RESULT_PARAMNOTSUPPORTED, "KEYID cannot exceed 32 characters");
    return {};
}

JD_xpi_outcome JD_xpi_parse_packet_size(std::string_view reply, uint64_t *chunk) {
    std::vector<std::string> fields = J_str_split(std::string(reply), ',');
    if (fields.size() < 8)
        return JD_xpi_fail(JD_RESULT_DEVICE_ERROR, "Packet size not returned");
    char *end = nullptr;
    const std::string &f = fields[7];
    unsigned long long v = strtoull(f.c_str(), &end, 10);
    if (f.empty() || !end || *end || v == 0)
        return JD_xpi_fail(JD_RESULT_DEVICE_ERROR, "Could not parser packet size");
    // Room for data, and a chunk length that fits its 16-bit field.
    if (v <= 4 || v > 65539)
        return JD_xpi_fail(JD_RESULT_DEVICE_ERROR,
                           "Packet size " + std::to_string(v) + " not supported");
    *chunk = v - 4;
    return {};
}
