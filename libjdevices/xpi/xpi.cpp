// The XPI driver's face towards the device library: the create function,
// the slots it fills and the slots that answer without a machine
// (capabilities, device information, levels of approval); below them the
// rules every flow consults: the model table and capabilities, the version
// check, the driver's entry rules for the core's gate and the state clears.
//
// Every slot that starts a machine goes through the gate: clear the
// driver's per-operation state, store its arguments, install the machine. The
// machine is put inside a guard whose only state runs it: a flow that ends
// in error without having recorded a result must not reach the caller as
// SUCCESS (the result the engine sets when an operation starts).
#include <strings.h>

#include <cstring>
#include <functional>

#include "jdevices/jd_strings.h"
#include "jstdlib/io.h"
#include "jstdlib/text.h"
#include "xpi/xpi_flows.h"

namespace {

constexpr int64_t kCardTimeoutMs = 150000;
constexpr size_t kDisplayMax = 127;
constexpr int64_t kWriteLatencyMs = 50;

// --- guard -------------------------------------------------------------------------

int guard_post(void *data, int sub, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (sub == J_SM_DONE)
        return J_SM_DONE;
    if (dev->result == JD_RESULT_SUCCESS || dev->result == JD_RESULT_NONE)
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, nullptr);
    return J_SM_ERROR;
}

}  // namespace

J_state_machine_t *JD_xpi_guarded(J_state_machine_t *flow) {
    if (!flow)
        return nullptr;
    const char *descr = J_state_machine_active_state_descr(flow);
    std::string name = descr ? descr : "XPI";
    J_state_machine_t *m = J_state_machine_create(0, name.c_str(), J_SM_FLAG_DEFAULT);
    int rc =
        J_state_machine_insert_sub_state_machine(m, 1, 0, name.c_str(), flow, nullptr, guard_post);
    J_state_machine_destroy(flow);
    if (rc != 0) {
        J_state_machine_destroy(m);
        return nullptr;
    }
    return m;
}

namespace {

using Flow = J_state_machine_t *(*)(void);

using Clear = JD_clear;

int entry(JD_dev_t *dev, Clear clear, Flow flow, const std::function<int(JD_dev_t *)> &store = {}) {
    return JD_gate_enter(dev, {.clear = clear}, flow, store);
}

// What the terminal sent between operations answers none of the next one.
void drop_stale(JD_dev_t *dev) {
    JD_messaging_clear_pending_messages(dev);
}

int ok() {
    return JD_RESULT_SUCCESS;
}

// --- slots ---------------------------------------------------------------------------

uint64_t slot_caps(JD_dev_t *dev) {
    JD_xpi_data_t *xd = JD_dev_xpi_data(dev);
    return xd ? JD_xpi_caps(xd->model) : 0;
}

int slot_open(JD_dev_t *dev) {
    // A line that dropped in download mode ran no cleanup: the new
    // connection must not inherit its framing.
    if (JD_dev_xpi_data(dev))
        JD_xpi_restore_link(dev, false);
    if (JD_dev_xpi_data(dev) &&
        JD_xpi_check_text(dev, "idle message", JD_xpi_idle_message(dev)) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    return entry(dev, Clear::All, JD_xpi_flow_open);
}
int slot_open_reboot(JD_dev_t *dev) {
    return entry(dev, Clear::All, JD_xpi_flow_open_reboot);
}
int slot_reset(JD_dev_t *dev) {
    return entry(dev, Clear::All, JD_xpi_flow_reset);
}
int slot_reboot(JD_dev_t *dev) {
    return entry(dev, Clear::All, JD_xpi_flow_reboot);
}

int slot_keyed(JD_dev_t *dev, int /*trantype*/, uint64_t /*amount*/, unsigned verify) {
    return entry(dev, Clear::All, JD_xpi_flow_keyed, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_XPI_KEY_KEYED_VERIFY, verify);
        return ok();
    });
}

void store_payment(JD_dev_t *d, int trantype, uint64_t amount, unsigned interfaces) {
    d->params->insert_uint(JD_XPI_KEY_TRANTYPE, (uint64_t)trantype);
    d->params->insert_uint(JD_XPI_KEY_AMOUNT, amount);
    d->params->insert_uint(JD_XPI_KEY_INTERFACES, interfaces);
}

// The card wait of this payment (negative: the default). The key outlives
// operations, so every payment that reads a card sets it: a begin has no
// timeout of its own and must not inherit the last start's, nor wait with
// no timer on a fresh device object.
void store_card_timeout(JD_dev_t *d, int64_t timeout_ms) {
    d->params->remove(JD_XPI_KEY_CARD_TIMEOUT);
    d->params->insert_uint(JD_XPI_KEY_CARD_TIMEOUT,
                           timeout_ms < 0 ? (uint64_t)kCardTimeoutMs : (uint64_t)timeout_ms);
}

int slot_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    return entry(dev, Clear::All, JD_xpi_flow_payment_begin, [=](JD_dev_t *d) {
        store_payment(d, trantype, amount, interfaces);
        store_card_timeout(d, -1);
        return ok();
    });
}

int slot_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                       int64_t timeout_ms) {
    return entry(dev, Clear::All, JD_xpi_flow_payment_start, [=](JD_dev_t *d) {
        store_payment(d, trantype, amount, interfaces);
        store_card_timeout(d, timeout_ms);
        return ok();
    });
}

int slot_nonfinancial_swipe(JD_dev_t *dev) {
    return slot_payment_start(dev, JD_TRANTYPE_ADMIN, 0, JD_INTERFACE_MSR, -1);
}

int slot_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit) {
    return entry(dev, Clear::Partial, JD_xpi_flow_payment_continue, [=](JD_dev_t *d) {
        d->params->insert_bool(JD_XPI_KEY_IS_DEBIT, isdebit != 0);
        d->params->insert_uint(JD_XPI_KEY_AMOUNT, amount);
        return ok();
    });
}

// The core's host-unreachable flag is a search of the whole text, which
// finds an "unreachable" 8A inside another tag's value; the card's decision
// is taken from the parsed host data instead.
int slot_payment_complete(JD_dev_t *dev, const char *icc_hex, int /*unable_to_go_online*/) {
    std::string host = icc_hex ? icc_hex : "";
    return entry(dev, Clear::None, JD_xpi_flow_payment_complete, [=](JD_dev_t *d) {
        d->params->remove(JD_XPI_KEY_HOST_TLV);
        d->params->insert_str(JD_XPI_KEY_HOST_TLV, host.c_str());
        return ok();
    });
}

int slot_remove_card(JD_dev_t *dev) {
    return entry(dev, Clear::All, JD_xpi_flow_remove_card);
}

int slot_pin(JD_dev_t *dev, const char *account, JD_pin_type_t type) {
    return entry(dev, Clear::All, JD_xpi_flow_pin, [=](JD_dev_t *d) {
        if (account)
            d->params->insert_str(JD_XPI_KEY_ACCOUNT, account);
        d->params->insert_uint(JD_XPI_KEY_PIN_TYPE, (uint64_t)type);
        return ok();
    });
}

int slot_input(JD_dev_t *dev, JD_inputtype_t type) {
    if (!JD_dev_xpi_data(dev))
        return JD_RESULT_INVALIDUSE;
    JD_xpi_clear_state(dev, JD_clear::All);
    if (type == 0)
        return JD_RESULT_INVALIDUSE;
    return entry(dev, Clear::None, JD_xpi_flow_request_input, [=](JD_dev_t *d) {
        uint64_t prompt = type == 1   ? JD_MSG_ENTER_PHONE_NUMBER
                          : type == 2 ? JD_MSG_ENTER_INVOICE_NUMBER
                          : type == 3 ? JD_MSG_ENTER_ZIP_CODE
                                      : 0;
        const char *text = prompt ? JD_msg_to_string_dev(d, prompt) : nullptr;
        if (text)
            d->params->insert_str(JD_XPI_KEY_TEXT, text);
        d->params->insert_str(JD_XPI_KEY_RESULT_NAME, "input");
        return ok();
    });
}

void kvs_free(void *p) {
    J_kvs_destroy((J_kvs_t *)p);
}

int slot_cardclass(JD_dev_t *dev, unsigned classes) {
    return entry(dev, Clear::All, JD_xpi_flow_select_from_list, [=](JD_dev_t *d) {
        struct Row {
            unsigned bit;
            uint64_t prompt;
        };
        static const Row kRows[] = {{1, JD_MSG_CREDIT},
                                    {2, JD_MSG_DEBIT},
                                    {4, JD_MSG_EBTCB},
                                    {8, JD_MSG_EBTFS},
                                    {16, JD_MSG_GIFT}};
        J_kvs_t *list = J_kvs_create(0);
        for (const Row &r : kRows)
            if (classes & r.bit) {
                const char *label = JD_msg_to_string_dev(d, r.prompt);
                J_kvs_set(list, label ? label : "", std::to_string(r.bit).c_str());
            }
        d->params->insert_obj(JD_XPI_KEY_LIST, list, kvs_free);
        const char *title = JD_msg_to_string_dev(d, JD_MSG_SELECT_PAYMENT_TYPE);
        d->params->insert_str(JD_XPI_KEY_TEXT, title ? title : "");
        d->params->insert_str(JD_XPI_KEY_RESULT_NAME, "cardclass");
        return ok();
    });
}

int slot_select_amount(JD_dev_t *dev, int seltype, int /*trantype*/, uint64_t /*amount*/,
                       const uint64_t *amounts, size_t count, int other) {
    return entry(dev, Clear::All, JD_xpi_flow_select_amount, [=](JD_dev_t *d) {
        d->params->insert_uint(JD_XPI_KEY_SELECT_TYPE, (uint64_t)seltype);
        for (size_t i = 0; amounts && i < count; i++)
            d->params->insert_uint(JD_XPI_KEY_AMOUNTS, amounts[i]);
        d->params->insert_bool(JD_XPI_KEY_OTHER_ALLOWED, other != 0);
        return ok();
    });
}

int slot_confirm(JD_dev_t *dev, const char *prompt) {
    if (!JD_dev_xpi_data(dev))
        return JD_RESULT_INVALIDUSE;
    JD_xpi_clear_state(dev, JD_clear::All);
    if (!prompt || !*prompt)
        return JD_RESULT_INVALIDUSE;
    if (JD_xpi_check_text(dev, "confirm prompt", prompt) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    return entry(dev, Clear::None, JD_xpi_flow_confirm, [=](JD_dev_t *d) {
        d->params->insert_str(JD_XPI_KEY_TEXT, prompt);
        return ok();
    });
}

int slot_display_string(JD_dev_t *dev, const char *text) {
    if (!JD_dev_xpi_data(dev))
        return JD_RESULT_INVALIDUSE;
    std::string shown = text ? std::string(text).substr(0, kDisplayMax) : "";
    if (JD_xpi_check_text(dev, "display text", shown) != JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    if (shown.empty())
        return entry(dev, Clear::Partial, JD_xpi_flow_reset);
    return entry(dev, Clear::Partial, JD_xpi_flow_display_string, [&](JD_dev_t *d) {
        d->params->insert_str(JD_XPI_KEY_TEXT, shown.c_str());
        return ok();
    });
}

int slot_signature(JD_dev_t *dev) {
    return JD_dev_xpi_data(dev) ? JD_RESULT_FUNCNOTSUPPORTED : JD_RESULT_INVALIDUSE;
}

int slot_upload(JD_dev_t *dev, const unsigned char *, size_t, const char *) {
    return JD_dev_xpi_data(dev) ? JD_RESULT_FUNCNOTSUPPORTED : JD_RESULT_INVALIDUSE;
}

// A package that gives no "name:value" item is refused before anything
// starts.
int slot_load_e2e(JD_dev_t *dev, const char *package, int reload) {
    std::string text = package ? package : "";
    return entry(dev, Clear::All, JD_xpi_flow_e2e_load, [&](JD_dev_t *d) {
        J_kvs_t *pkg = JD_parse_key_package(text.c_str());
        if (J_kvs_count(pkg) == 0) {
            J_kvs_destroy(pkg);
            return (int)JD_RESULT_GENERICFAIL;
        }
        d->params->insert_obj(JD_XPI_KEY_KEY_PACKAGE, pkg, kvs_free);
        d->params->insert_bool(JD_XPI_KEY_RELOAD, reload != 0);
        return ok();
    });
}

// Every load is complete: the full-load flag changes nothing.
int slot_load(JD_dev_t *dev, int /*full*/) {
    return entry(dev, Clear::All, JD_xpi_flow_load);
}

// The restart that ends download mode: the core installs these in place of
// the open after reboot and then resumes the key load. What the terminal
// says on the new connection is theirs, so nothing is cleared.
int resume(JD_dev_t *dev, Flow flow) {
    return JD_gate_enter(dev, {.clear = Clear::None, .keep_input = true}, flow);
}

int slot_info(JD_dev_t *dev) {
    JD_xpi_data_t *xd = JD_dev_xpi_data(dev);
    return JD_dev_answer_info(dev, xd ? xd->info : nullptr);
}

int slot_loas(JD_dev_t *dev) {
    if (!JD_dev_xpi_data(dev))
        return JD_RESULT_INVALIDUSE;
    dev->result = JD_RESULT_SUCCESS;
    xpi::set_kvs(dev, "loa", JD_xpi_loa_text);
    return JD_RESULT_SUCCESS;
}

int slot_setup_io(JD_dev_t *dev, J_io_t *io) {
    return JD_xpi_add_write_latency(dev, io, kWriteLatencyMs);
}

void slot_op_done(JD_dev_t *dev, int reason) {
    if (!JD_dev_xpi_data(dev))
        return;
    // The security code entry keeps the connection's trace quiet; give it back.
    if (dev->io)
        J_io_set_trace_data(dev->io, dev);
    JD_xpi_clear_state(dev, JD_clear_level(reason != JD_OPDONE_COMPLETED));
    // An operation that ended with the download framing still in place
    // (its leaving was cut short) and no restart to come must not hand the
    // next one a link that speaks download mode at 9600 baud.
    if (dev->fan && dev->fan->unwrapper == JD_xpi_ddl_unwrapper && !dev->auto_reboot_expected)
        JD_xpi_restore_link(dev, true);
}

void slot_destroy(JD_dev_t *dev) {
    JD_xpi_data_t *xd = (JD_xpi_data_t *)dev->driver_data;
    if (!xd)
        return;
    J_kvs_destroy(xd->info);
    delete xd;
    dev->driver_data = nullptr;
}

}  // namespace

int JD_xpi_e2e_open_reboot(JD_dev_t *dev) {
    return resume(dev, JD_xpi_flow_e2e_reopen);
}

int JD_xpi_e2e_reboot_resume(JD_dev_t *dev) {
    return resume(dev, JD_xpi_flow_e2e_resume);
}

// --- create ----------------------------------------------------------------------------

int JD_dev_create_xpi(JD_dev_t *dev) {
    if (!dev)
        return 0;
    JD_xpi_data_t *xd = new JD_xpi_data_t();
    xd->info = J_kvs_create(0);
    dev->driver_data = xd;
    dev->gate = &jd_xpi_gate;
    JD_dev_set_traffic_rules(dev, &JD_xpi_traffic_rules);

    dev->ops = {};
    dev->ops.caps = slot_caps;
    dev->ops.open = slot_open;
    dev->ops.open_reboot = slot_open_reboot;
    dev->ops.close = slot_reset;
    dev->ops.destroy = slot_destroy;
    dev->ops.reboot = slot_reboot;
    dev->ops.payment_begin = slot_payment_begin;
    dev->ops.payment_start = slot_payment_start;
    dev->ops.payment_start_cancel = slot_reset;
    dev->ops.payment_continue = slot_payment_continue;
    dev->ops.payment_complete = slot_payment_complete;
    dev->ops.nonfinancial_swipe = slot_nonfinancial_swipe;
    dev->ops.remove_card = slot_remove_card;
    dev->ops.keyed = slot_keyed;
    dev->ops.pin = slot_pin;
    dev->ops.signature = slot_signature;
    dev->ops.input = slot_input;
    dev->ops.cardclass = slot_cardclass;
    dev->ops.select_amount = slot_select_amount;
    dev->ops.confirm = slot_confirm;
    dev->ops.display_string = slot_display_string;
    dev->ops.upload_file = slot_upload;
    dev->ops.load = slot_load;
    dev->ops.load_e2e_keys = slot_load_e2e;
    dev->ops.info = slot_info;
    dev->ops.loas = slot_loas;
    dev->ops.setup_io = slot_setup_io;
    dev->ops.op_done = slot_op_done;

    JD_dev_serial_defaults(dev, 60, J_SERIAL_8N1);
    if (dev->fan) {
        dev->fan->resend_mode = JD_FAN_RESEND_NAK;
        dev->fan->eot_start = true;
        dev->fan->unwrapper = JD_xpi_unwrapper;
        // A frame goes again at most as often on NAKs as on silence.
        dev->fan->nak_resend_limit = dev->fan->resend_limit;
    }
    return 1;
}

void JD_xpi_restore_link(JD_dev_t *dev, bool baud) {
    constexpr int kNormalBaud = 115200;
    if (!dev)
        return;
    if (dev->fan) {
        dev->fan->wrapper = nullptr;
        dev->fan->unwrapper = JD_xpi_unwrapper;
    }
    if (baud && dev->io && J_io_serial_set_baud(dev->io, kNormalBaud) != J_IO_OK)
        JD_dev_log(dev, JD_LOG_WARN, "Could not set the port back to %d baud", kNormalBaud);
}

// Every machine runs inside the guard.
const JD_gate_t jd_xpi_gate = {.type = JD_DEV_TYPE_VERIFONE_VX,
                               .tag = "XPI",
                               .clear = JD_xpi_clear_state,
                               .drop_stale = drop_stale,
                               .wrap = JD_xpi_guarded};

// --- models, versions, results and state --------------------------------------------

namespace {

// Indexed by JD_xpi_model_t - 1.
const char *const kModelNames[] = {"e210",  "e255",  "e315",  "e335",   "mx860", "mx870",
                                   "mx880", "mx915", "mx925", "sc5000", "vx805", "vsp200",
                                   "vx700", "vx810", "vx520", "vx680",  "vx820"};
static_assert(sizeof kModelNames / sizeof kModelNames[0] == JD_XPI_MODEL_VX820,
              "one name per model");

// Oldest XPI release whose command set the driver speaks, in hundredths.
constexpr int64_t kFirstVersion = 823;

const uint64_t kOperationKeys[] = {
    JD_XPI_KEY_RELOAD,        JD_XPI_KEY_ACCOUNT,
    JD_XPI_KEY_PIN_TYPE,      JD_XPI_KEY_KEYED_VERIFY,
    JD_XPI_KEY_AMOUNT,        JD_XPI_KEY_INTERFACES,
    JD_XPI_KEY_IS_DEBIT,      JD_XPI_KEY_TABLE_COUNT,
    JD_XPI_KEY_TABLE,         JD_XPI_KEY_LOOP_1,
    JD_XPI_KEY_LOOP_2,        JD_XPI_KEY_LOOP_3,
    JD_XPI_KEY_LIST,          JD_XPI_KEY_RESULT_NAME,
    JD_XPI_KEY_SELECT_TYPE,   JD_XPI_KEY_AMOUNTS,
    JD_XPI_KEY_OTHER_ALLOWED, JD_XPI_KEY_TEXT,
    JD_XPI_KEY_KEY_PACKAGE,   JD_XPI_KEY_ACKED,
    JD_XPI_KEY_EMPTY_ENTRY,   JD_XPI_KEY_CANCEL_ANSWERED,
    JD_XPI_KEY_CANCEL_SENT,
};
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
    if (model >= JD_XPI_MODEL_MX860 && model <= JD_XPI_MODEL_MX925)
        return JD_XPI_CAPS_MX;
    return JD_XPI_CAPS_OTHER;
}

bool JD_xpi_version_is_supported(const char *version) {
    // Compared as a decimal number in hundredths: "8.3" is 8.30, not 8.03,
    // and "08.23" is 8.23. Digits past the hundredths do not lower it.
    std::string_view v = J_str_trim(version ? version : "");
    size_t i = 0;
    int64_t whole = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
        if (whole > 1000000)
            return true;
        whole = whole * 10 + (v[i] - '0');
    }
    if (i == 0)
        return false;
    int64_t frac = 0;
    if (i < v.size()) {
        if (v[i++] != '.')
            return false;
        for (int k = 0; k < 2; k++, i++) {
            int d = i < v.size() ? v[i] - '0' : 0;
            if (d < 0 || d > 9)
                return false;
            frac = frac * 10 + d;
        }
        for (; i < v.size(); i++)
            if (v[i] < '0' || v[i] > '9')
                return false;
    }
    return whole * 100 + frac >= kFirstVersion;
}

void JD_xpi_clear_state(JD_dev_t *dev, JD_clear level) {
    if (!dev || !dev->params || level == JD_clear::None)
        return;
    for (uint64_t k : kOperationKeys) dev->params->remove(k);
    if (level == JD_clear::All)
        for (uint64_t k : kContextKeys) dev->params->remove(k);
}
