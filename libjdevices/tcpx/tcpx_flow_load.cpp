// EMV load of a TCPX terminal: VEGA keeps its EMV parameters as one "init
// data" image (a terminal block, a block per RID with its CA keys, a block
// per AID), built here from the device's load data and sent in chunks of
// 497 bytes as EMV_INIT. After VEGA took it the load identifier is saved in
// the terminal and VEGA's auto-initialisation is enabled.
//
// Every value goes into a field of fixed size: one that does not fit (a
// modulus over 248 bytes, an AID over 16, text that is not hexadecimal)
// refuses the load before anything is sent, naming the field, rather than
// being cut or running into the next field.
//
// The load identifier kept in the terminal's device-data table (message
// `60`): read back by every open so the caller can tell whether the
// terminal needs loading, and saved after a load. The record is "1" and
// 300 characters: the identifier, then zero bytes; it reads back up to the
// first zero byte.
//
// A save takes effect only when the terminal says '0': until then the info
// dictionary keeps what the terminal holds. An identifier of 300 characters
// or more is refused, since it could not be told from the fill and would
// never read back equal: every check would load the terminal again.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "jd_strings.h"
#include "jstdlib/text.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::go;
using tcpx::id;

enum class Load : uint64_t {
    Display = 1,
    Generate,
    Chunk,
    Ack,
    Answer,
    Settle,
    SaveId,
    AutoInit,
    AutoInitAnswer,
};
enum class LoadId : uint64_t { Ask = 1, Answer, Delete, DeleteAnswer, Save, SaveAnswer };

bool loading_text_pre(void *, int *, uint64_t *);
int generate(void *, uint64_t *);
int chunk(void *, uint64_t *);
int chunk_ack(void *, uint64_t *);
int chunk_answer(void *, uint64_t *);
int settle(void *, uint64_t *);
int autoinit(void *, uint64_t *);
int autoinit_answer(void *, uint64_t *);
int loadid_ask(void *, uint64_t *);
int loadid_answer(void *, uint64_t *);
int loadid_delete(void *, uint64_t *);
int loadid_delete_answer(void *, uint64_t *);
int loadid_save(void *, uint64_t *);
int loadid_save_answer(void *, uint64_t *);

// clang-format off
const J_state_row kLoad[] = {
    {.id = id(Load::Display), .status_number = 1, .descr = "Displaying loading message",
     .sub = JD_tcpx_flow_display_message, .pre = loading_text_pre},
    {.id = id(Load::Generate), .status_number = 2, .descr = "Generating init data",
     .fn = generate},
    {.id = id(Load::Chunk), .status_number = 3, .descr = "Sending init data chunk", .fn = chunk},
    {.id = id(Load::Ack), .status_number = 4, .descr = "Receiving async ack", .fn = chunk_ack},
    {.id = id(Load::Answer), .status_number = 5, .descr = "Receiving response to chunk send",
     .fn = chunk_answer},
    {.id = id(Load::Settle), .status_number = 6, .descr = "Delay to let async stuff finish",
     .fn = settle},
    {.id = id(Load::SaveId), .status_number = 7, .descr = "Saving loadid hash to device",
     .sub = JD_tcpx_flow_save_loadid},
    {.id = id(Load::AutoInit), .status_number = 8, .descr = "Enabling VEGA auto-initialization",
     .fn = autoinit},
    {.id = id(Load::AutoInitAnswer), .status_number = 9,
     .descr = "Receiving auto-initialization ack", .fn = autoinit_answer},
};
// clang-format on

// clang-format off
const J_state_row kGetLoadId[] = {
    {.id = id(LoadId::Ask), .status_number = 1,
     .descr = "Requesting saved loadid from device data", .fn = loadid_ask},
    {.id = id(LoadId::Answer), .status_number = 2,
     .descr = "Receiving saved loadid from device data", .fn = loadid_answer},
};
// clang-format on

// clang-format off
const J_state_row kSaveLoadId[] = {
    {.id = id(LoadId::Delete), .status_number = 3,
     .descr = "Requesting delete of all existing records", .fn = loadid_delete},
    {.id = id(LoadId::DeleteAnswer), .status_number = 4, .descr = "Receiving delete all ack",
     .fn = loadid_delete_answer},
    {.id = id(LoadId::Save), .status_number = 5,
     .descr = "Requesting save of current loadid to device data", .fn = loadid_save},
    {.id = id(LoadId::SaveAnswer), .status_number = 6,
     .descr = "Receiving acknowledgment of loadid save to device data", .fn = loadid_save_answer},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_tcpx_flow_load(void) {
    return J_state_machine_from_table(0, "EMV load", J_SM_FLAG_DEFAULT, kLoad);
}

J_state_machine_t *JD_tcpx_flow_get_loadid(void) {
    return J_state_machine_from_table(0, "get loadid", J_SM_FLAG_DEFAULT, kGetLoadId);
}

J_state_machine_t *JD_tcpx_flow_save_loadid(void) {
    return J_state_machine_from_table(0, "save loadid", J_SM_FLAG_DEFAULT, kSaveLoadId);
}

namespace {

constexpr uint64_t kLoadingPrompt = 57;
constexpr uint64_t kPinPrompt = 68;
constexpr size_t kChunk = 497;
constexpr uint64_t kChunkResendMs = 300;
constexpr uint64_t kLastChunkResendMs = 1000;
constexpr int64_t kSettleMs = 10;
const char kOp[] = "send EMV init data";
const char kTagList[] =
    "4F0050005700820084008A0095009A009B009C00245F2A5F2D5F345F9900029F039F069F099F109F129F1A9F1E9F"
    "269F279F339F349F359F369F379F399F419F539F6E9F0BFF18FF";
const unsigned char kFF09[] = {0xFF, 0x09, 0x00, 0x00};

// The image as it is built; the first field that does not fit stops it.
struct Image {
    const JD_loaddata_t *ld;
    J_bytes out;
    std::string error;

    bool ok() const { return error.empty(); }
    void bytes(const void *p, size_t n) { J_bytes_append(out, p, n); }
    void zero(size_t n) { out.insert(out.end(), n, 0); }
    void byte(unsigned b) { out.push_back((unsigned char)b); }
    void le16(size_t v) {
        byte(v & 0xFF);
        byte(v >> 8 & 0xFF);
    }
    void le32(uint32_t v) {
        for (int i = 0; i < 4; i++) byte(v >> (8 * i) & 0xFF);
    }
    void text(const char *t, size_t width) {
        size_t n = strlen(t);
        bytes(t, n < width ? n : width);
        if (n < width)
            zero(width - n);
    }
    // Decoded hex into exactly `width` bytes (0: as it is).
    // Odd-length text ("2" for an exponent, as the payment server sends
    // it) is read with a leading zero.
    void hex(const char *what, const std::string &h, size_t width) {
        std::vector<unsigned char> v;
        if (!J_hex_decode(h.size() % 2 ? "0" + h : h, &v)) {
            fail(what, "is not hexadecimal");
            return;
        }
        put(what, v.data(), v.size(), width);
    }
    void put(const char *what, const unsigned char *p, size_t n, size_t width) {
        if (width && n > width) {
            char why[96];
            snprintf(why, sizeof why, "is %zu bytes, its field holds %zu", n, width);
            fail(what, why);
            return;
        }
        bytes(p, n);
        if (width)
            zero(width - n);
    }
    void fail(const char *what, const char *why) {
        if (error.empty())
            error = std::string(what) + " " + why;
    }
    std::string field(const char *key, JD_load_field_t f, const char *dflt = "") const {
        const char *v = JD_load_get_emvfield(ld, key ? key : "", f, 0);
        return v && *v ? v : dflt;
    }
    // Amounts in the currency's minor units, 4 bytes big-endian.
    void amount(const char *what, const char *key, JD_load_field_t f, const char *dflt);
};

// A decimal text ("10", "10.5", "1.234", a sign allowed) in minor units of
// a currency with `exp` decimals: its absolute value, at most 0xFFFFFFFF
// (larger ones are written as that). False for anything else, and for more
// decimals than the currency has.
bool minor_units(const std::string &text, unsigned exp, uint32_t *out) {
    constexpr uint64_t kMost = 0xFFFFFFFFull;
    size_t i = text.size() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    uint64_t v = 0;
    size_t whole = 0, frac = 0;
    auto push = [&](char c) { v = v > kMost ? v : v * 10 + (unsigned)(c - '0'); };
    for (; i < text.size() && isdigit((unsigned char)text[i]); i++, whole++) push(text[i]);
    if (i < text.size() && text[i] == '.') {
        for (i++; i < text.size() && isdigit((unsigned char)text[i]); i++, frac++) push(text[i]);
        if (frac == 0)
            return false;
    }
    if (whole == 0 || i != text.size() || frac > exp)
        return false;
    for (size_t k = frac; k < exp && v <= kMost; k++) v *= 10;
    *out = (uint32_t)(v > kMost ? kMost : v);
    return true;
}

void Image::amount(const char *what, const char *key, JD_load_field_t f, const char *dflt) {
    std::string text = field(key, f, dflt);
    if (text.empty()) {
        zero(4);
        return;
    }
    std::string e = field(key, JD_LOAD_FIELD_CURRENCYEXP);
    if (e.size() % 2)
        e.insert(0, "0");
    std::vector<unsigned char> eb;
    unsigned exp = J_hex_decode(e, &eb) && eb.size() == 1 && eb[0] ? eb[0] : 2;
    uint32_t v = 0;
    if (!minor_units(text, exp, &v)) {
        fail(what, "is not an amount");
        return;
    }
    for (int i = 3; i >= 0; i--) byte((unsigned)(v >> (8 * i)) & 0xFF);
}

std::vector<std::string> list_of(JD_strlist_t *l) {
    std::vector<std::string> out;
    for (size_t i = 0; l && i < JD_strlist_count(l); i++) out.push_back(JD_strlist_get(l, i));
    JD_strlist_destroy(l);
    return out;
}

J_bytes tag_list(size_t len_bytes) {
    std::vector<unsigned char> v;
    J_hex_decode(kTagList, &v);
    J_bytes out;
    out.push_back((unsigned char)v.size());
    if (len_bytes == 2)
        out.push_back(0);
    J_bytes_append(out, v.data(), v.size());
    return out;
}

J_bytes message_block() {
    Image m{nullptr, {}, {}};
    m.byte(0x01);
    for (int lang : {0, 2, 1}) {  // English, French, Spanish
        const char *t = JD_msg_to_string(lang, kPinPrompt);
        m.text(t ? t : "", 250);
    }
    m.zero(286);
    m.le32(0);
    m.le32(0);
    m.le32(0);
    m.le32(2);
    m.zero(60);
    const unsigned char mid[] = {0x04, 0x0C, 0x2A, 0x00, 0x01};
    m.bytes(mid, sizeof mid);
    m.zero(4);
    m.le32(15000);
    m.le32(2000);
    m.zero(8);
    return m.out;
}

void terminal_block(Image &t, const std::vector<std::string> &rids) {
    t.byte(0x00);
    t.hex("termcaps", t.field(nullptr, JD_LOAD_FIELD_TERMCAPS), 3);
    t.hex("addltermcaps", t.field(nullptr, JD_LOAD_FIELD_ADDLTERMCAPS), 5);
    t.hex("countrycode", t.field(nullptr, JD_LOAD_FIELD_COUNTRYCODE, "0124"), 2);
    t.hex("termtype", t.field(nullptr, JD_LOAD_FIELD_TERMTYPE), 1);
    for (int i = 0; i < 2; i++) {
        t.hex("currencycode", t.field(nullptr, JD_LOAD_FIELD_CURRENCYCODE, "0124"), 2);
        t.hex("currencyexp", t.field(nullptr, JD_LOAD_FIELD_CURRENCYEXP, "02"), 1);
    }
    t.zero(12);
    t.out.insert(t.out.end(), 15, ' ');
    t.text("00000000", 8);
    t.text("12345678", 8);
    t.text("00000000", 8);
    t.text("Y1Z1Y2Z2Y3Z300050104", 20);
    const unsigned char a0[] = {0xA0, 0x04, 0x00};
    t.bytes(a0, sizeof a0);
    t.le16(4);
    t.bytes(kFF09, sizeof kFF09);
    t.zero(20);
    J_bytes msg = message_block();
    t.le16(msg.size());
    t.bytes(msg.data(), msg.size());
    t.text("enfres", 8);
    t.zero(4);
    t.le16(0);
    t.le16(0);
    std::string list = "CA0C00_ApVis";
    for (const std::string &r : rids) list += " " + r;
    list += "\n";
    t.le16(list.size());
    t.bytes(list.data(), list.size());
}

void rid_record(JD_dev_t *dev, Image &img, const std::string &rid) {
    JD_dev_log(dev, JD_LOG_INFO, "Adding RID %s", rid.c_str());
    img.hex("RID", rid, 5);
    std::vector<std::string> keys = list_of(JD_loaddata_capk_key_indexes(img.ld, rid.c_str()));
    img.le16(keys.size() * 276);
    for (const std::string &k : keys) {
        JD_dev_log(dev, JD_LOG_INFO, " -- Adding CAPK %s", k.c_str());
        const char *mod = JD_load_capk_modulus(img.ld, rid.c_str(), k.c_str());
        const char *exp = JD_load_capk_exponent(img.ld, rid.c_str(), k.c_str());
        const char *sum = JD_load_capk_checksum(img.ld, rid.c_str(), k.c_str());
        std::vector<unsigned char> m, e;
        if (!J_hex_decode(mod ? mod : "", &m) || !J_hex_decode(exp ? exp : "", &e)) {
            img.fail("CA key", "is not hexadecimal");
            return;
        }
        img.hex("CA key index", k, 1);
        img.byte(0x01);
        img.byte(0x01);
        img.byte(m.size() & 0xFF);
        img.put("CA key modulus", m.data(), m.size(), 248);
        img.byte(e.size() & 0xFF);
        img.put("CA key exponent", e.data(), e.size(), 3);
        img.hex("CA key checksum", sum ? sum : "", 20);
    }
    J_bytes tl2 = tag_list(2), tl1 = tag_list(1);
    img.bytes(tl2.data(), tl2.size());
    img.le16(151);
    img.bytes(tl1.data(), tl1.size());
    img.zero(2);
    img.bytes(tl1.data(), tl1.size());
    img.zero(3);
    img.out.insert(img.out.end(), 7, 0x08);
    img.le16(0);
    img.le16(542);
    img.le16(540);
    for (size_t tail : {92, 128}) {
        img.zero(14);
        img.bytes(tl1.data(), tl1.size());
        img.bytes(tl1.data(), tl1.size());
        img.zero(tail);
    }
    img.le16(0);
    img.le16(0);
    img.zero(2);
    bool cless = JD_load_has_cless(img.ld, rid.c_str());
    img.le16(cless ? 4 : 0);
    if (cless)
        img.bytes(kFF09, sizeof kFF09);
}

void aid_record(JD_dev_t *dev, Image &img, const std::string &rid, const std::string &aid) {
    JD_dev_log(dev, JD_LOG_INFO, "Adding AID %s", aid.c_str());
    const char *k = aid.c_str();
    img.byte(J_str_ieq(img.field(k, JD_LOAD_FIELD_PARTIAL_MATCHING, "true"), "true") ? 1 : 0);
    bool cless = JD_load_has_cless(img.ld, k);
    img.byte(cless ? 4 : 0);
    if (cless)
        img.bytes(kFF09, sizeof kFF09);
    std::vector<unsigned char> a;
    if (!J_hex_decode(aid, &a)) {
        img.fail("AID", "is not hexadecimal");
        return;
    }
    img.byte(a.size() & 0xFF);
    img.put("AID", a.data(), a.size(), 16);
    img.hex("RID", rid, 5);
    img.hex("aid_version", img.field(k, JD_LOAD_FIELD_AID_VERSION, "0002"), 2);
    img.hex("tac_default", img.field(k, JD_LOAD_FIELD_TAC_DEFAULT), 5);
    img.hex("tac_deny", img.field(k, JD_LOAD_FIELD_TAC_DENY), 5);
    img.hex("tac_online", img.field(k, JD_LOAD_FIELD_TAC_ONLINE), 5);
    img.hex("max_percent_biased", img.field(k, JD_LOAD_FIELD_MAX_PERCENT_BIASED), 1);
    img.hex("target_percent_random", img.field(k, JD_LOAD_FIELD_TARGET_PERCENT_RANDOM), 1);
    img.amount("threshold_value_biased", k, JD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, "");
    img.amount("offline_floor_limit", k, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00");
    for (JD_load_field_t f : {JD_LOAD_FIELD_DEFAULT_TDOL, JD_LOAD_FIELD_DEFAULT_DDOL}) {
        std::vector<unsigned char> dol;
        const char *what = f == JD_LOAD_FIELD_DEFAULT_TDOL ? "default_tdol" : "default_ddol";
        if (!J_hex_decode(img.field(k, f), &dol)) {
            img.fail(what, "is not hexadecimal");
            return;
        }
        if (dol.size() > 0xFFFF) {
            img.fail(what, "does not fit its length field");
            return;
        }
        img.le16(dol.size());
        img.bytes(dol.data(), dol.size());
    }
}

}  // namespace

// The whole image, or empty with the reason in *error.
J_bytes JD_tcpx_init_data(JD_dev_t *dev, std::string *error) {
    std::vector<std::string> rids;
    for (const std::string &r : list_of(dev->ld ? JD_load_get_rids(dev->ld) : nullptr))
        if (!r.empty())
            rids.push_back(r);
    Image term{dev->ld, {}, {}}, rid{dev->ld, {}, {}}, aid{dev->ld, {}, {}};
    terminal_block(term, rids);
    for (const std::string &r : rids) {
        rid_record(dev, rid, r);
        for (const std::string &a : list_of(JD_load_get_aids(dev->ld, r.c_str(), 3)))
            aid_record(dev, aid, r, a);
    }
    for (const Image *b : {&term, &rid, &aid}) {
        if (!b->ok()) {
            *error = b->error;
            return {};
        }
        if (b->out.size() > 0xFFFF) {
            *error = "init data block too large";
            return {};
        }
    }
    JD_dev_log(dev, JD_LOG_INFO, "Generated terminal data (%d bytes)", (int)term.out.size());
    JD_dev_log(dev, JD_LOG_INFO, "Generated RID data (%d bytes)", (int)rid.out.size());
    JD_dev_log(dev, JD_LOG_INFO, "Generated AID data (%d bytes)", (int)aid.out.size());
    Image all{dev->ld, {}, {}};
    for (const Image *b : {&term, &rid, &aid}) {
        all.le16(b->out.size());
        all.bytes(b->out.data(), b->out.size());
    }
    const unsigned char trailer[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    all.bytes(trailer, sizeof trailer);
    return all.out;
}

namespace {

bool loading_text_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *t = JD_msg_to_string_dev(dev, kLoadingPrompt);
    dev->params->remove(JD_TCPX_KEY_TEXT);
    dev->params->insert_str(JD_TCPX_KEY_TEXT, t ? t : "");
    return true;
}

J_parser_t *image_left(JD_dev_t *dev) {
    return (J_parser_t *)dev->params->get_obj(JD_TCPX_KEY_INIT_DATA);
}

int generate(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string error;
    J_bytes image = JD_tcpx_init_data(dev, &error);
    if (image.empty()) {
        JD_tcpx_log_error(dev, JD_RESULT_INVALIDUSE, "EMV load data refused: %s", error.c_str());
        return J_SM_ERROR;
    }
    J_parser_t *p = J_parser_create();
    J_parser_append(p, image.data(), image.size());
    dev->params->remove(JD_TCPX_KEY_INIT_DATA);
    dev->params->insert_obj(JD_TCPX_KEY_INIT_DATA, p, JD_tcpx_parser_free);
    return J_SM_NEXT;
}

int chunk(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *left = image_left(dev);
    size_t remaining = left ? J_parser_len(left) : 0;
    if (remaining == 0) {
        JD_tcpx_log_error(dev, JD_RESULT_INVALIDUSE, "send init data called without any init data");
        return J_SM_ERROR;
    }
    JD_dev_log(dev, JD_LOG_INFO, "About to send next chunk, %d bytes remaining", (int)remaining);
    bool more = remaining > kChunk;
    size_t n = more ? kChunk : remaining;
    J_bytes c;
    c.push_back(more ? 1 : 0);
    J_bytes_append(c, J_parser_data(left), n);
    J_parser_consume(left, n);
    JD_dev_log(dev, JD_LOG_INFO, "%d chunks left after this one",
               (int)((J_parser_len(left) + kChunk - 1) / kChunk));
    JD_tcpx_stop_timer(dev);
    JD_tcpx_arm_timer(dev, JD_TCPX_REQUEST_MS);
    return JD_vega_send_emv(dev, id(Load::Ack), next, JD_VEGA_SC_INIT, 0xFF, c.data(), c.size(),
                            more ? kChunkResendMs : kLastChunkResendMs);
}

int chunk_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int rc = JD_vega_receive_ack(dev, id(Load::Answer), next, kOp);
    if (rc == J_SM_NEXT) {
        JD_tcpx_stop_timer(dev);
        JD_tcpx_arm_timer(dev, JD_TCPX_REQUEST_MS);
    }
    return rc;
}

int chunk_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t scode = 0, reason = 0;
    J_parser_t *d = nullptr;
    int closed = 0;
    int rc = JD_vega_receive_emv(dev, J_SM_NO_ID, next, kOp, &scode, &reason, &d, &closed);
    J_parser_destroy(d);
    if (rc == J_SM_WAIT)
        return rc;
    JD_tcpx_stop_timer(dev);
    if (rc != J_SM_NEXT)
        return rc;
    if (scode != JD_VEGA_SC_INIT) {
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR,
                          "%s failed (vega): wrong scode 0x%02X in response", kOp, scode);
        return J_SM_ERROR;
    }
    J_parser_t *left = image_left(dev);
    bool more = left && J_parser_len(left) > 0;
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    switch (reason) {
        case 17:
        case 18:
            if (td->contactless) {
                JD_tcpx_log_error(dev, JD_RESULT_FUNCNOTSUPPORTED,
                                  "%s failed (vega): contactless enabled, but contactless EMV "
                                  "parameters weren't accepted during initialization",
                                  kOp);
                return J_SM_ERROR;
            }
            [[fallthrough]];
        case 1:
        case 9:
            return more ? go(next, Load::Chunk) : go(next, Load::Settle);
        case 10:
            return go(next, Load::Chunk);
        case 161:
            JD_tcpx_log_error(dev, JD_RESULT_INVALIDUSE,
                              "%s failed (vega): init data bad, validation failed", kOp);
            return J_SM_ERROR;
        case 174:
        case 177:
        case 178:
            JD_tcpx_log_error(
                dev, JD_RESULT_DEVICE_UNSUPPORTED,
                "%s failed (vega): this device expects EMV load data to be MAC'd: need "
                "to remove MAC session key from slot #4 in NAR to disable init MAC'ing",
                kOp);
            return J_SM_ERROR;
        case 176:
            JD_tcpx_log_error(
                dev, JD_RESULT_GENERICFAIL,
                "%s failed (vega): comms error, size mismatch in last chunk of init data", kOp);
            return J_SM_ERROR;
        default:
            JD_tcpx_log_error(dev, JD_RESULT_GENERICFAIL,
                              "%s failed (vega): unexpected reason code 0x%02X in response", kOp,
                              reason);
            return J_SM_ERROR;
    }
}

int settle(void *data, uint64_t *) {
    return JD_op_delay(dev_of(data), kSettleMs) ? J_SM_WAIT : J_SM_NEXT;
}

int autoinit(void *data, uint64_t *next) {
    return JD_vega_send_sync_message(dev_of(data), id(Load::AutoInitAnswer), next,
                                     JD_VEGA_SYNC_AUTOINIT);
}

int autoinit_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t status = 1;
    int rc = JD_vega_receive_sync_response(dev, J_SM_NO_ID, next, JD_VEGA_SYNC_AUTOINIT,
                                           "autoinit enable", &status);
    if (rc != J_SM_NEXT)
        return rc;
    if (status != 0) {
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "autoinit enable failed");
        return J_SM_ERROR;
    }
    return J_SM_DONE;
}

// --- the load identifier -----------------------------------------------------------------------

// The record: "1", the load identifier and zero bytes up to 300 characters
// after the "1"; an identifier of 300 or more cannot be told from the fill.
constexpr size_t kTableLen = 300;

J_kvs_t *info_of(JD_dev_t *dev) {
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    return td ? td->info : nullptr;
}

int loadid_ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "60", "0", JD_TCPX_REQUEST_MS);
}

int loadid_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "loadid check", &r);
    if (rc != J_SM_NEXT)
        return rc;
    if (r.id != "60" || r.status == 0) {
        JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "loadid check response was invalid");
        return J_SM_ERROR;
    }
    std::string loadid;
    if (r.status == '0' || r.status == '2') {
        if (r.data.size() < kTableLen) {
            JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR,
                              "loadid check response didn't have correct amount of data in it");
            return J_SM_ERROR;
        }
        // Up to the first zero byte: every identifier the save writes (up
        // to 299 characters) reads back whole, so a terminal loaded with a
        // long one is not taken for one that needs loading again.
        loadid = r.data.substr(0, kTableLen - 1);
        loadid.resize(strnlen(loadid.c_str(), loadid.size()));
    }
    J_kvs_set(info_of(dev), "loadid", loadid.c_str());
    JD_dev_log(dev, JD_LOG_INFO, "Retreived loadid from device: %s", loadid.c_str());
    return J_SM_DONE;
}

const char *loadid_of(JD_dev_t *dev) {
    const char *id = dev->ld ? JD_load_get_emvfield(dev->ld, "", JD_LOAD_FIELD_LOADID, 0) : nullptr;
    return id ? id : "";
}

int loadid_delete(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    size_t n = strlen(loadid_of(dev));
    // Refused before the old records go, so the terminal keeps its old one.
    if (n >= kTableLen) {
        JD_tcpx_log_error(dev, JD_RESULT_INVALIDUSE,
                          "loadid too long (must be < 300 chars, was %d)", (int)n);
        return J_SM_ERROR;
    }
    return JD_tcpx_step_request(dev, "60", "2FF", JD_TCPX_REQUEST_MS);
}

int loadid_delete_answer(void *data, uint64_t *) {
    return JD_tcpx_step_reply_ok(dev_of(data), "loadid delete all", "60",
                                 "loadid delete all old records failed");
}

int loadid_save(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *loadid = loadid_of(dev);
    JD_dev_log(dev, JD_LOG_INFO, "Saving loadid to device: %s", loadid);
    std::string record = std::string("1") + loadid;
    record.resize(kTableLen + 1, '\0');
    return JD_tcpx_step_request(dev, "60", record, JD_TCPX_REQUEST_MS);
}

int loadid_save_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int rc =
        JD_tcpx_step_reply_ok(dev, "loadid save to table", "60", "loadid save to table failed");
    if (rc != J_SM_NEXT)
        return rc;
    J_kvs_set(info_of(dev), "loadid", loadid_of(dev));
    return J_SM_DONE;
}

}  // namespace
