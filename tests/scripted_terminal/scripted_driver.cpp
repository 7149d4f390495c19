// The scripted terminal, device side: a test-only driver put in place of
// every device type of the driver table (model, maker, connection kinds and
// capabilities kept, so the lists read as in the shipped build; no framing). Each operation the
// service starts is run by the real operation engine: the driver writes one JSON line with the
// operation's name and arguments to its connection and waits for one JSON line back, which gives
// the result code, the result dictionary and the status codes to report first. The other end of the
// connection is the test (scripted_peer.h), which records and answers.
//
// Linked only into test builds (quilvar-nogui-test); never into the shipped
// library or service.
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/jd_internal.h"
#include "jdevices/jd_load.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"

namespace {

using json = nlohmann::json;

struct Data {
    std::string op;  // the operation waiting for its answer
    json args;
    bool sent = false;
    uint64_t caps = 0;                  // last capabilities an answer gave
    J_event_timer_t *linger = nullptr;  // an ended operation whose end is kept back
};

Data *dd(JD_dev_t *dev) {
    return static_cast<Data *>(dev->driver_data);
}

void send_line(JD_dev_t *dev, const json &j) {
    if (!dev->io)
        return;
    std::string line = j.dump() + "\n";
    J_buf_append(dev->write_buf, line.data(), line.size());
    JD_dev_write(dev);
}

int result_of(const json &r) {
    if (r.is_number_integer())
        return r.get<int>();
    if (r.is_string()) {
        std::string name = r.get<std::string>();
        for (int i = 0; i <= JD_RESULT_DEVICENOTLOADED; ++i)
            if (name == JD_result_to_str(i))
                return i;
    }
    return JD_RESULT_SUCCESS;
}

// The line that lets a lingering operation's end go (see st_exchange).
void linger_tick(J_event_t *, int type, J_io_t *, void *data) {
    if (type != J_EVENT_OTHER)
        return;
    JD_dev_t *dev = static_cast<JD_dev_t *>(data);
    Data *d = dd(dev);
    const char *bytes = reinterpret_cast<const char *>(J_parser_data(dev->read_parser));
    std::string have(bytes, J_parser_len(dev->read_parser));
    size_t nl = have.find('\n');
    if (nl == std::string::npos)
        return;
    J_parser_consume(dev->read_parser, nl + 1);
    J_event_timer_remove(d->linger);
    d->linger = nullptr;
    JD_enqueue_done_cb(dev);
}

// Sends the request once, then waits for a whole answer line.
int st_exchange(void *data, uint64_t *) {
    JD_dev_t *dev = static_cast<JD_dev_t *>(data);
    Data *d = dd(dev);
    if (!d->sent) {
        d->sent = true;
        send_line(dev, {{"op", d->op}, {"args", d->args}});
        return J_SM_WAIT;
    }
    const char *bytes = reinterpret_cast<const char *>(J_parser_data(dev->read_parser));
    std::string have(bytes, J_parser_len(dev->read_parser));
    size_t nl = have.find('\n');
    if (nl == std::string::npos)
        return J_SM_WAIT;
    J_parser_consume(dev->read_parser, nl + 1);
    d->sent = false;
    json answer = json::parse(have.substr(0, nl), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        dev->result = JD_RESULT_GENERICFAIL;
        JD_set_error(dev, "scripted terminal: answer is not a JSON object");
        return J_SM_DONE;
    }
    if (answer.contains("caps") && answer["caps"].is_number_unsigned())
        d->caps = answer["caps"].get<uint64_t>();
    if (answer.contains("needs_reboot") && answer["needs_reboot"].is_boolean())
        dev->needs_reboot = answer["needs_reboot"].get<bool>();
    if (answer.contains("status") && answer["status"].is_array())
        for (const json &s : answer["status"])
            if (s.is_number_integer())
                JD_emvstatus_update(dev, static_cast<JD_emvstatus_t>(s.get<int>()));
    if (answer.contains("kvs") && answer["kvs"].is_object())
        for (auto &[k, v] : answer["kvs"].items())
            J_kvs_set(dev->kvs, k.c_str(),
                      v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str());
    dev->result = static_cast<JD_result_t>(result_of(answer.value("result", json("SUCCESS"))));
    if (answer.value("linger", false)) {
        // The operation has ended here, as when its completion is queued on
        // the caller's loop but not yet run: no machine is left to cancel,
        // while the operation still counts as running. The peer's next line
        // lets the completion go; it is told when the end is kept back.
        send_line(dev, {{"op", "lingering"}, {"args", {{"of", d->op}}}});
        J_state_machine_destroy(dev->sm);  // freed when this run returns
        dev->sm = nullptr;
        d->linger = J_event_timer_add(dev->loop, linger_tick, dev);
        J_event_timer_start(d->linger, 5);
        return J_SM_WAIT;
    }
    return J_SM_DONE;
}

// A cancel (or time limit) while waiting: the peer is told, and a late
// answer to the ended request is not taken for the next one's.
int st_cancel(void *data, uint64_t *) {
    JD_dev_t *dev = static_cast<JD_dev_t *>(data);
    Data *d = dd(dev);
    if (d->sent)
        send_line(dev, {{"op", "cancel"}, {"args", {{"of", d->op}}}});
    d->sent = false;
    return J_SM_DONE;
}

int install(JD_dev_t *dev, const char *op, json args = json::object()) {
    Data *d = dd(dev);
    d->op = op;
    d->args = std::move(args);
    d->sent = false;
    J_state_machine_t *cleanup = J_state_machine_cleanup_create(0, "cancel", J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(cleanup, 1, 0, "cancel", st_cancel, nullptr);
    J_state_machine_t *m = J_state_machine_create(0, op, J_SM_FLAG_DEFAULT);
    J_state_machine_insert_state(m, 1, 0, op, st_exchange, cleanup);
    J_state_machine_destroy(cleanup);
    J_state_machine_destroy(dev->sm);
    dev->sm = m;
    return JD_RESULT_SUCCESS;
}

std::string text(const char *s) {
    return s ? s : "";
}

int s_open(JD_dev_t *dev) {
    return install(dev, "open",
                   {{"conn", JD_conn_to_string(dev->conn)},
                    {"type", JD_dev_type_to_str(dev->type)},
                    {"address", text(dev->address)}});
}
int s_open_reboot(JD_dev_t *dev) {
    return install(dev, "open_reboot");
}
int s_close(JD_dev_t *dev) {
    return install(dev, "close");
}
int s_info(JD_dev_t *dev) {
    return install(dev, "info");
}
int s_reboot(JD_dev_t *dev) {
    return install(dev, "reboot");
}
int s_loas(JD_dev_t *dev) {
    return install(dev, "loas");
}
int s_loadid(JD_dev_t *dev) {
    return install(dev, "get_loadidentifier");
}
int s_remove_card(JD_dev_t *dev) {
    return install(dev, "remove_card");
}
int s_signature(JD_dev_t *dev) {
    return install(dev, "signature");
}
int s_nonfinancial(JD_dev_t *dev) {
    return install(dev, "nonfinancial_swipe");
}
int s_start_cancel(JD_dev_t *dev) {
    return install(dev, "payment_start_cancel");
}
int s_datetime(JD_dev_t *dev, int64_t now) {
    return install(dev, "set_datetime", {{"now", now}});
}
// What a real terminal would be loaded with: the CA public keys (RID,
// index, checksum), the global field values and the contact fields per AID.
json load_summary(const JD_loaddata_t *ld) {
    json capks = json::array(), global = json::object(), aids = json::object();
    JD_strlist_t *rids = JD_load_capks_rids(ld);
    for (size_t i = 0; i < JD_strlist_count(rids); ++i) {
        const char *rid = JD_strlist_get(rids, i);
        JD_strlist_t *idx = JD_loaddata_capk_key_indexes(ld, rid);
        for (size_t j = 0; j < JD_strlist_count(idx); ++j) {
            const char *k = JD_strlist_get(idx, j);
            capks.push_back({{"rid", rid},
                             {"index", k},
                             {"modulus", text(JD_load_capk_modulus(ld, rid, k))},
                             {"exponent", text(JD_load_capk_exponent(ld, rid, k))},
                             {"checksum", text(JD_load_capk_checksum(ld, rid, k))}});
        }
        JD_strlist_destroy(idx);
    }
    JD_strlist_destroy(rids);
    JD_idlist_t *ids = JD_load_get_emvfields(ld, "", 0);
    for (size_t i = 0; i < JD_idlist_count(ids); ++i) {
        uint64_t id = JD_idlist_get(ids, i);
        global[std::to_string(id)] =
            text(JD_load_get_emvfield(ld, "", static_cast<JD_load_field_t>(id), 0));
    }
    JD_idlist_destroy(ids);
    JD_strlist_t *all = JD_load_get_rids(ld);
    for (size_t i = 0; i < JD_strlist_count(all); ++i) {
        JD_strlist_t *list = JD_load_get_aids(ld, JD_strlist_get(all, i), JD_LOAD_CONTACT);
        for (size_t j = 0; j < JD_strlist_count(list); ++j) {
            const char *aid = JD_strlist_get(list, j);
            json fields = json::object();
            JD_idlist_t *f = JD_load_get_emvfields(ld, aid, 0);
            for (size_t n = 0; n < JD_idlist_count(f); ++n) {
                uint64_t id = JD_idlist_get(f, n);
                fields[std::to_string(id)] =
                    text(JD_load_get_emvfield(ld, aid, static_cast<JD_load_field_t>(id), 0));
            }
            JD_idlist_destroy(f);
            aids[aid] = fields;
        }
        JD_strlist_destroy(list);
    }
    JD_strlist_destroy(all);
    return {{"capks", capks}, {"global", global}, {"aids", aids}};
}

int s_load(JD_dev_t *dev, int full) {
    return install(dev, "load", {{"full", full}, {"ld", load_summary(dev->ld)}});
}
int s_payment_begin(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces) {
    return install(dev, "payment_begin",
                   {{"trantype", trantype}, {"amount", amount}, {"interfaces", interfaces}});
}
int s_payment_start(JD_dev_t *dev, int trantype, uint64_t amount, unsigned interfaces,
                    int64_t timeout_ms) {
    return install(dev, "payment_start",
                   {{"trantype", trantype},
                    {"amount", amount},
                    {"interfaces", interfaces},
                    {"timeout_ms", timeout_ms}});
}
int s_payment_continue(JD_dev_t *dev, uint64_t amount, int isdebit) {
    return install(dev, "payment_continue", {{"amount", amount}, {"isdebit", isdebit}});
}
int s_payment_complete(JD_dev_t *dev, const char *icc, int unable) {
    return install(dev, "payment_complete", {{"icc", text(icc)}, {"unable_to_go_online", unable}});
}
int s_keyed(JD_dev_t *dev, int trantype, uint64_t amount, unsigned verify) {
    return install(dev, "keyed", {{"trantype", trantype}, {"amount", amount}, {"verify", verify}});
}
// The account is the card's: the peer gets its length only.
int s_pin(JD_dev_t *dev, const char *account, JD_pin_type_t type) {
    return install(dev, "pin", {{"account_len", text(account).size()}, {"type", type}});
}
int s_input(JD_dev_t *dev, JD_inputtype_t type) {
    return install(dev, "input", {{"type", type}});
}
int s_cardclass(JD_dev_t *dev, unsigned classes) {
    return install(dev, "cardclass", {{"classes", classes}});
}
int s_select_amount(JD_dev_t *dev, int seltype, int trantype, uint64_t amount,
                    const uint64_t *amounts, size_t count, int other) {
    json list = json::array();
    for (size_t i = 0; i < count; ++i) list.push_back(amounts[i]);
    return install(dev, "select_amount",
                   {{"seltype", seltype},
                    {"trantype", trantype},
                    {"amount", amount},
                    {"amounts", list},
                    {"other", other}});
}
int s_confirm(JD_dev_t *dev, const char *prompt) {
    return install(dev, "confirm", {{"prompt", text(prompt)}});
}
int s_display(JD_dev_t *dev, const char *t) {
    return install(dev, "display_string", {{"text", text(t)}});
}
int s_macgen(JD_dev_t *dev, const char *macdata) {
    return install(dev, "macgen", {{"data", text(macdata)}});
}
int s_macverify(JD_dev_t *dev, const char *macdata, const char *mac) {
    return install(dev, "macverify", {{"data", text(macdata)}, {"mac", text(mac)}});
}
// Keys are secrets: the peer learns whether they were given.
int s_load_ms(JD_dev_t *dev, const char *pin, const char *mac, const char *data) {
    return install(
        dev, "load_ms_keys",
        {{"pin_key", pin && *pin}, {"mac_key", mac && *mac}, {"data_key", data && *data}});
}
int s_load_e2e(JD_dev_t *dev, const char *package, int reload) {
    return install(dev, "load_e2e_keys",
                   {{"package_len", text(package).size()}, {"reload", reload}});
}
int s_upload(JD_dev_t *dev, const unsigned char *, size_t len, const char *file) {
    return install(dev, "upload_file", {{"len", len}, {"file", text(file)}});
}
int s_print(JD_dev_t *dev, const unsigned char *bytes, size_t len) {
    return install(dev, "print",
                   {{"text", std::string(reinterpret_cast<const char *>(bytes), len)}});
}
int s_pole(JD_dev_t *dev, const char *t) {
    send_line(dev, {{"op", "update_pole"}, {"args", {{"text", text(t)}}}});
    return JD_RESULT_SUCCESS;
}
int s_set_language(JD_dev_t *dev) {
    return install(dev, "set_language", {{"language", JD_lang_to_string(dev->current_language)}});
}
uint64_t s_caps(JD_dev_t *dev) {
    return dd(dev)->caps;
}
void s_destroy(JD_dev_t *dev) {
    J_event_timer_remove(dd(dev)->linger);
    delete dd(dev);
    dev->driver_data = nullptr;
}

int create(JD_dev_t *dev) {
    dev->driver_data = new Data();
    dev->ops = {};
    JD_dev_ops_t &o = dev->ops;
    o.caps = s_caps;
    o.set_language = s_set_language;
    o.open = s_open;
    o.open_ipclient = s_open;
    o.open_reboot = s_open_reboot;
    o.close = s_close;
    o.destroy = s_destroy;
    o.reboot = s_reboot;
    o.payment_begin = s_payment_begin;
    o.payment_start = s_payment_start;
    o.payment_start_cancel = s_start_cancel;
    o.payment_continue = s_payment_continue;
    o.payment_complete = s_payment_complete;
    o.nonfinancial_swipe = s_nonfinancial;
    o.keyed = s_keyed;
    o.pin = s_pin;
    o.signature = s_signature;
    o.input = s_input;
    o.cardclass = s_cardclass;
    o.select_amount = s_select_amount;
    o.confirm = s_confirm;
    o.load_e2e_keys = s_load_e2e;
    o.load_ms_keys = s_load_ms;
    o.macgen = s_macgen;
    o.macverify = s_macverify;
    o.display_string = s_display;
    o.upload_file = s_upload;
    o.print = s_print;
    o.info = s_info;
    o.loas = s_loas;
    o.set_datetime = s_datetime;
    o.get_loadidentifier = s_loadid;
    o.load = s_load;
    o.remove_card = s_remove_card;
    o.update_pole = s_pole;
    dev->baud = 115200;
    return 1;
}

// Every type of the table, at start-up of the test build.
struct Register {
    Register() {
        for (int t = JD_DEV_TYPE_INGENICO_RBA; t <= JD_DEV_TYPE_IDTECH_AUGUSTA; ++t) {
            const JD_driver_entry_t *builtin = jd_driver_find(static_cast<JD_dev_type_t>(t));
            if (!builtin)
                continue;
            JD_driver_entry_t e = *builtin;
            e.create = create;
            e.messaging = JD_MESSAGING_NONE;
            jd_driver_register_test(static_cast<JD_dev_type_t>(t), &e);
        }
        // Pseudo-terminals a test made, for the serial port list: "path=description;...".
        if (const char *ports = getenv("QV_TEST_SERIAL_PORTS")) {
            std::string all = ports;
            size_t at = 0;
            while (at < all.size()) {
                size_t end = all.find(';', at);
                if (end == std::string::npos)
                    end = all.size();
                std::string one = all.substr(at, end - at);
                size_t eq = one.find('=');
                if (!one.empty())
                    J_io_serial_test_add(
                        {one.substr(0, eq), eq == std::string::npos ? "" : one.substr(eq + 1)});
                at = end + 1;
            }
        }
    }
} register_scripted_terminal;

}  // namespace
