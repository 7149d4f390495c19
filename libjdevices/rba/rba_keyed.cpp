// Keyed card entry on the RBA terminal: the keyed-entry screen configured
// for the checks the caller asked for, a reset so the terminal takes the
// setting, the account through the card request in keyed mode ("H"), then
// the CVV and ZIP through the numeric entry where the account screen did
// not ask them itself.
//
// The keyed account comes back in the layout of the terminal's encryption
// type; the decoders below (clear, Drovelle, TransArmor, IngenicoDUKPT;
// On-Guard is the card data parser's) read it through bounds-checked
// cursors and keep every piece in wiping storage.
#include <string_view>

#include "jstdlib/wipe.h"
#include "rba/rba_flows.h"
#include "rba/rba_pay.h"

namespace {

using jd::id;
using rba::dev_of;
using Text = J_secret_string;

constexpr int64_t kConfigMs = 5000;
constexpr int64_t kEntryMs = 150000;
const char kCardForm[] = "KWCCOD.K3Z";

bool cvv_pre(void *data, int *, uint64_t *);
bool zip_pre(void *data, int *, uint64_t *);
int config_send(void *data, uint64_t *);
int config_process(void *data, uint64_t *);
enum class PaymentKeyed : uint64_t {
    Config = 2,
    ConfigAnswer = 3,
    Reset = 4,
    PoleLine = 5,
    Account = 6,
    Cvv = 7,
    Zip = 8,
};
// clang-format off
const J_state_row kPaymentKeyed[] = {
    {.id = id(PaymentKeyed::PoleLine), .descr = "Setting pole display message",
     .sub = JD_dev_rba_flow_set_pole_line, .pre = rbapay::payment_pole_pre},
    {.id = id(PaymentKeyed::Config), .descr = "Configuring prompt", .fn = config_send},
    {.id = id(PaymentKeyed::ConfigAnswer), .descr = "Processing response", .fn = config_process},
    {.id = id(PaymentKeyed::Reset), .descr = "Issuing reset", .sub = JD_dev_rba_flow_reset},
    {.id = id(PaymentKeyed::Account), .descr = "Requesting account",
     .sub = JD_dev_rba_flow_keyed_account},
    {.id = id(PaymentKeyed::Cvv), .descr = "Requesting CVV", .sub = JD_dev_rba_flow_keyed_cvv,
     .pre = cvv_pre},
    {.id = id(PaymentKeyed::Zip), .descr = "Requesting ZIP", .sub = JD_dev_rba_flow_keyed_zip,
     .pre = zip_pre},
};
// clang-format on

int state_account(void *data, uint64_t *);
int state_process(void *data, uint64_t *);
enum class KeyedAccount : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kKeyedAccount[] = {
    {.id = id(KeyedAccount::Send), .descr = "Sending request", .fn = state_account},
    {.id = id(KeyedAccount::Answer), .descr = "Processing response", .fn = state_process},
};
// clang-format on

int cvv_send(void *data, uint64_t *);
int cvv_process(void *data, uint64_t *);
enum class KeyedCvv : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kKeyedCvv[] = {
    {.id = id(KeyedCvv::Send), .descr = "Sending request", .fn = cvv_send},
    {.id = id(KeyedCvv::Answer), .descr = "Processing response", .fn = cvv_process},
};
// clang-format on

int zip_send(void *data, uint64_t *);
int zip_process(void *data, uint64_t *);
enum class KeyedZip : uint64_t { Send = 1, Answer = 2 };
// clang-format off
const J_state_row kKeyedZip[] = {
    {.id = id(KeyedZip::Send), .descr = "Sending request", .fn = zip_send},
    {.id = id(KeyedZip::Answer), .descr = "Processing response", .fn = zip_process},
};
// clang-format on

uint64_t verify(JD_dev_t *dev) {
    return dev->params->get_uint(JD_RBA_KEY_KEYED_VERIFY);
}

// --- "Keyed Payment" ------------------------------------------------------------

bool cvv_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int32_t enc = rbapay::encryption(dev);
    return (enc == JD_RBA_ENC_NONE || enc == JD_RBA_ENC_TRANSARMOR) &&
           (verify(dev) & JD_KEYEDVERIFY_CVV);
}

bool zip_pre(void *data, int *, uint64_t *) {
    return (verify(dev_of(data)) & JD_KEYEDVERIFY_ZIP) != 0;
}

// What the keyed-entry screen asks besides the account: the terminal's
// values for the encryption type and the EXP and CVV checks. Where the
// driver asks the CVV itself (types 1 and 3) the screen never does.
int prompt_value(int32_t enc, uint64_t checks) {
    bool exp = checks & JD_KEYEDVERIFY_EXPIRY, cvv = checks & JD_KEYEDVERIFY_CVV;
    if (enc == JD_RBA_ENC_ONGUARD)
        return cvv ? 1 : 2;
    if (enc == JD_RBA_ENC_NONE || enc == JD_RBA_ENC_TRANSARMOR)
        return exp ? 2 : 4;
    return exp ? (cvv ? 1 : 2) : (cvv ? 3 : 4);
}

int config_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = "60.0007" + rba::gs() + "0029" + rba::gs() +
                      std::to_string(prompt_value(rbapay::encryption(dev), verify(dev)));
    return rba::send_armed(dev, msg, kConfigMs);
}

int config_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_WRITE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    if (r.match("2", 1) && r.at_end())
        return J_SM_NEXT;
    JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "Could not configure device for keyed entry");
    return J_SM_ERROR;
}

// --- keyed data by encryption type --------------------------------------------------

// A cursor over the keyed data; every step checks what is left.
struct Cursor {
    std::string_view s;
    size_t pos = 0;
    bool skip(size_t n) {
        if (s.size() - pos < n)
            return false;
        pos += n;
        return true;
    }
    // Text up to stop (not taken); false when stop does not come.
    bool until(char stop, std::string_view *out) {
        size_t at = s.find(stop, pos);
        if (at == std::string_view::npos)
            return false;
        *out = s.substr(pos, at - pos);
        pos = at;
        return true;
    }
    // Past the next n stops.
    bool through(char stop, int n = 1) {
        for (int i = 0; i < n; i++) {
            size_t at = s.find(stop, pos);
            if (at == std::string_view::npos)
                return false;
            pos = at + 1;
        }
        return true;
    }
    // Four digits YYMM.
    bool yymm(std::string_view *out) {
        if (s.size() - pos < 4)
            return false;
        std::string_view d = s.substr(pos, 4);
        for (char c : d)
            if (c < '0' || c > '9')
                return false;
        *out = d;
        pos += 4;
        return true;
    }
    std::string_view rest() {
        std::string_view r = s.substr(pos);
        pos = s.size();
        return r;
    }
};

void put(JD_dev_t *dev, const char *key, std::string_view value) {
    Text v(value.data(), value.size());
    rba::set_kvs(dev, key, v.c_str());
}

// The expiry as MMYY; "0000" means none was keyed.
void put_expdate(JD_dev_t *dev, std::string_view yymm) {
    if (yymm == "0000")
        return;
    Text mmyy(yymm.substr(2, 2).data(), 2);
    mmyy.append(yymm.substr(0, 2).data(), 2);
    rba::set_kvs(dev, "expdate", mmyy.c_str());
}

void put_joined(JD_dev_t *dev, const char *key, std::string_view masked, std::string_view enc) {
    Text v(masked.data(), masked.size());
    v += '|';
    v.append(enc.data(), enc.size());
    rba::set_kvs(dev, key, v.c_str());
}

void put_prefixed(JD_dev_t *dev, const char *key, const char *prefix, std::string_view id) {
    Text v = prefix;
    v.append(id.data(), id.size());
    rba::set_kvs(dev, key, v.c_str());
}

// Each decoder answers NULL on success, else the failure text.
const char *decode_clear(JD_dev_t *dev, Cursor c) {
    std::string_view account, yymm;
    if (!c.until('^', &account) || account.empty())
        return "Failed to parse account";
    if (!c.through('=') || !c.yymm(&yymm))
        return "Failed to parse expdate";
    put(dev, "account", account);
    put_expdate(dev, yymm);
    return nullptr;
}

const char *decode_drovelle(JD_dev_t *dev, Cursor c) {
    const char *fail = "Failed to parse encrypted data";
    std::string_view masked, field, id;
    if (!c.skip(2) || !c.until('^', &masked) || !c.through((char)JD_RBA_FS, 2) ||
        !c.until(':', &field) || field.empty())
        return fail;
    c.skip(1);
    id = c.rest();
    if (id.empty())
        return "Failed to parse encrypted data id";
    put(dev, "e_datafieldmasked", masked);
    put(dev, "e_datafield", field);
    put_prefixed(dev, "e_id", "Drovelle|", id);
    std::string fmt = "account|";
    if (verify(dev) & JD_KEYEDVERIFY_EXPIRY)
        fmt += "expdate|";
    if (verify(dev) & JD_KEYEDVERIFY_CVV)
        fmt += "cv";
    rba::set_kvs(dev, "e_datafieldfmt", fmt.c_str());
    return nullptr;
}

const char *decode_transarmor(JD_dev_t *dev, Cursor c) {
    const char *fail = "Failed to parse encrypted data";
    std::string_view masked, yymm, enc, id;
    if (!c.skip(2) || !c.until('^', &masked) || masked.empty())
        return "Failed to parse masked account";
    if (!c.through('=') || !c.yymm(&yymm))
        return "Failed to parse expdate";
    if (!c.through((char)JD_RBA_FS) || !c.until(':', &enc) || enc.empty())
        return fail;
    if (!c.through(':', 2))
        return fail;
    id = c.rest();
    if (id.empty())
        return fail;
    put_expdate(dev, yymm);
    put_joined(dev, "e_account", masked, enc);
    put_prefixed(dev, "e_id", "TransArmor|", id);
    return nullptr;
}

const char *decode_ingenico_dukpt(JD_dev_t *dev, Cursor c) {
    const char *fail = "Failed to parse encrypted data";
    std::string_view first;
    if (!c.until((char)JD_RBA_FS, &first))
        first = c.s.substr(c.pos);
    Cursor f{first};
    std::string_view masked, yymm, id, enc;
    if (!f.skip(2) || !f.until('^', &masked) || masked.empty())
        return "Masked data missing";
    if (!f.skip(1) || !f.through('^') || !f.yymm(&yymm))
        return "expdate missing";
    // The second field is skipped; the key id and the data follow it.
    if (!c.through((char)JD_RBA_FS, 2) || !c.until(':', &id) || id.empty() || !c.through(':', 3))
        return fail;
    enc = c.rest();
    if (enc.empty())
        return fail;
    put_expdate(dev, yymm);
    put_prefixed(dev, "e_id", "IngenicoDUKPT|", id);
    put_joined(dev, "e_account", masked, enc);
    return nullptr;
}

bool decode_keyed(JD_dev_t *dev, std::string_view data) {
    int32_t enc = rbapay::encryption(dev);
    Cursor c{data};
    const char *fail = nullptr;
    char err[256] = "";
    if (enc != JD_RBA_ENC_NONE && enc != JD_RBA_ENC_ONGUARD && (data.empty() || data[0] != '%')) {
        // Clear data of a terminal that encrypts: one character first.
        c.skip(1);
        fail = decode_clear(dev, c);
    } else {
        switch (enc) {
            case JD_RBA_ENC_NONE:
                fail = decode_clear(dev, c);
                break;
            case JD_RBA_ENC_DROVELLE:
                fail = decode_drovelle(dev, c);
                break;
            case JD_RBA_ENC_TRANSARMOR:
                fail = decode_transarmor(dev, c);
                break;
            case JD_RBA_ENC_ONGUARD:
                if (!JD_dev_rba_parse_enc_onguard(dev, data, false, err, sizeof err))
                    fail = err;
                break;
            case JD_RBA_ENC_INGENICO_DUKPT:
                fail = decode_ingenico_dukpt(dev, c);
                break;
            default:
                JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "track encryption failure (%d)",
                                      enc);
                return false;
        }
    }
    if (fail)
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", fail);
    return fail == nullptr;
}

// --- "Keyed account" -------------------------------------------------------------------

int state_account(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string msg = rbapay::encryption(dev) == JD_RBA_ENC_ONGUARD ? "87." : "23.";
    msg += rba::fs() + kCardForm + rba::fs() + "1" + rba::fs() + "H";
    return rba::send_armed(dev, msg, kEntryMs);
}

int state_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int64_t id = -1;
    rba::Message m(JD_dev_rba_get_message(dev, &id, nullptr));
    if (!m)
        return J_SM_WAIT;
    JD_dev_rba_stop_timer(dev);
    JD_rba_reader r = m.reader();
    if (id != JD_RBA_MSG_CARD_REQUEST && id != JD_RBA_MSG_CARD_REQUEST_ONGUARD) {
        JD_rba_log_unexpected_response(dev, id, r.left(), r.p, 0);
        JD_dev_rba_set_result(dev, JD_RESULT_DECLINE, "Declined");
        return J_SM_ERROR;
    }
    uint64_t status = 0;
    if (!r.digits(1, &status)) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
        return J_SM_ERROR;
    }
    switch (status) {
        case 0:
            break;
        case 1:
            JD_dev_rba_set_result(dev, JD_RESULT_BADREAD, "Bad read");
            return J_SM_ERROR;
        case 2:
            JD_dev_rba_set_result(dev, JD_RESULT_CANCEL, "Canceled");
            return J_SM_ERROR;
        case 7:
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Encryption failed");
            return J_SM_ERROR;
        case 9:
            JD_dev_rba_set_result(dev, JD_RESULT_DECLINE, "Declined");
            return J_SM_ERROR;
        default:
            JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                                  "Unsupported response (%lld) returned", (long long)status);
            JD_dev_rba_set_result(dev, JD_RESULT_DECLINE, "Declined");
            return J_SM_ERROR;
    }
    if (r.at_end()) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
        return J_SM_ERROR;
    }
    char mode = (char)r.p[r.pos++];
    if (mode != 'H') {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned",
                              mode);
        return J_SM_ERROR;
    }
    std::string_view keyed((const char *)r.p + r.pos, r.left());
    return decode_keyed(dev, keyed) ? J_SM_DONE : J_SM_ERROR;
}

// --- "Keyed CVV", "Keyed ZIP" --------------------------------------------------------------

int cvv_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "21.00304155" + rba::fs() + "%z%m3%M4", kEntryMs);
}

int cvv_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    return rba::keyed_digits(dev, m.reader(), "cv", "Could not parse input response",
                             "Could not determine cvv");
}

int zip_send(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), "21.00509249" + rba::fs() + "%z%m5%M9", kEntryMs);
}

int zip_process(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_NUMERIC));
    if (!m)
        return J_SM_WAIT;
    return rba::keyed_digits(dev, m.reader(), "zip", "Could not parse input response",
                             "Could not determine zip");
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_payment_keyed(void) {
    return J_state_machine_from_table(0, "Keyed Payment", J_SM_FLAG_DEFAULT, kPaymentKeyed);
}

J_state_machine_t *JD_dev_rba_flow_keyed_account(void) {
    return J_state_machine_from_table(0, "Keyed account", J_SM_FLAG_DEFAULT, kKeyedAccount);
}

J_state_machine_t *JD_dev_rba_flow_keyed_cvv(void) {
    return J_state_machine_from_table(0, "Keyed CVV", J_SM_FLAG_DEFAULT, kKeyedCvv);
}

J_state_machine_t *JD_dev_rba_flow_keyed_zip(void) {
    return J_state_machine_from_table(0, "Keyed ZIP", J_SM_FLAG_DEFAULT, kKeyedZip);
}

int JD_dev_rba_keyed(JD_dev_t *dev, int trantype, uint64_t amount, unsigned checks) {
    return JD_dev_rba_entry(
        dev, JD_RBA_ENTRY_MAY_RUN | JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL,
        JD_dev_rba_flow_payment_keyed, [=](JD_dev_t *d) {
            d->params->insert_uint(JD_RBA_KEY_TRANTYPE, (uint64_t)trantype);
            d->params->insert_uint(JD_RBA_KEY_AMOUNT, amount);
            d->params->insert_uint(JD_RBA_KEY_KEYED_VERIFY, checks);
            return (int)JD_RESULT_SUCCESS;
        });
}
