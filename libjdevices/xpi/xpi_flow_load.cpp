// The EMV configuration load: the device's load data written into the
// terminal's EMV tables, every record a "D" command whose coded answer is
// checked against the table result codes (the load stops at the first
// failure), then the contactless reader, the option flags, the wait until
// the terminal applied it, the timer values and a reset.
//
// The load shows the loading prompt (57) and runs the upload. The upload
// clears the CA keys (D12), creates the EST table (D16 01, one per RID) and
// adds the CA keys (D15 and D11 per RID), updates the contact AIDs (D13),
// creates the MVT table (D16 02, one per RID) and writes it per RID (D14),
// creates the EEST table (D16 03, every AID) and writes it per known-scheme
// AID (D17), creates the EMVT table (D16 04, one per RID) and writes it per
// RID (D19); then PayPass (D21, D23), the contactless reader (D18), the
// optional flags (D25), the wait for the load (S95 polling), the timer
// values (S07) and a reset of the screen. A table creation has a pre check
// and is skipped when the check answers false.
//
// The record machines walk the load data with the loop counters of the
// parameter store (LOOP_1 RID index, LOOP_2 key counter or EEST record
// number, LOOP_3 AID index) and send one record per pass.
#include <strings.h>

#include <string>

#include "jdevices/jd_load.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "xpi/xpi_flows.h"

namespace {

int walk_setup(void *data, uint64_t *);
int rid_setup(void *data, uint64_t *);

enum class Load : uint64_t { Display = 1, Upload };
// clang-format off
const J_state_row kLoad[] = {
    {.id = xpi::id(Load::Display), .descr = "Display message",
     .sub = JD_xpi_flow_display_string, .pre = xpi::loading_prompt, .post = xpi::pass_on},
    {.id = xpi::id(Load::Upload), .descr = "Uploading EMV configuration",
     .sub = JD_xpi_flow_upload_emv, .post = xpi::pass_on},
};
// clang-format on

enum class Upload : uint64_t {
    ClearCapk = 1,
    EstTable,
    Capks,
    Aids = 5,
    MvtTable,
    Mvt,
    EestTable,
    Eest,
    EmvtTable,
    Emvt,
    PayPass,
    Ctls,
    Flags,
    Wait,
    Timers,
    Reset,
};
bool est_pre(void *data, int *, uint64_t *);
bool mvt_pre(void *data, int *, uint64_t *);
bool eest_pre(void *data, int *, uint64_t *);
bool emvt_pre(void *data, int *, uint64_t *);
// clang-format off
const J_state_row kUpload[] = {
    {.id = xpi::id(Upload::ClearCapk), .descr = "Clearing CAPKs",
     .sub = JD_xpi_flow_clear_capk, .post = xpi::pass_on},
    {.id = xpi::id(Upload::EstTable), .descr = "Creating EST table",
     .sub = JD_xpi_flow_create_emv_table, .pre = est_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Capks), .descr = "Adding CAPKs",
     .sub = JD_xpi_flow_add_capks, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Aids), .descr = "Updating AID",
     .sub = JD_xpi_flow_update_aid, .post = xpi::pass_on},
    {.id = xpi::id(Upload::MvtTable), .descr = "Creating MVT table",
     .sub = JD_xpi_flow_create_emv_table, .pre = mvt_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Mvt), .descr = "Updating MVT",
     .sub = JD_xpi_flow_update_mvt, .post = xpi::pass_on},
    {.id = xpi::id(Upload::EestTable), .descr = "Creating EEST table",
     .sub = JD_xpi_flow_create_emv_table, .pre = eest_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Eest), .descr = "Updating EEST",
     .sub = JD_xpi_flow_update_eest, .post = xpi::pass_on},
    {.id = xpi::id(Upload::EmvtTable), .descr = "Creating EMVT table",
     .sub = JD_xpi_flow_create_emv_table, .pre = emvt_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Emvt), .descr = "Updating EMVT",
     .sub = JD_xpi_flow_update_emvt, .post = xpi::pass_on},
    {.id = xpi::id(Upload::PayPass), .descr = "Updating PayPass",
     .sub = JD_xpi_flow_update_paypass, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Ctls), .descr = "Initializing contactless",
     .sub = JD_xpi_flow_init_ctls_reader, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Flags), .descr = "Setting optional flags",
     .sub = JD_xpi_flow_opt_flags, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Wait), .descr = "Waiting for load to complete",
     .sub = JD_xpi_flow_wait_for_load, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Timers), .descr = "Setting timer values",
     .sub = JD_xpi_flow_set_timer, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Reset), .descr = "Resetting screen", .sub = JD_xpi_flow_reset,
     .post = xpi::pass_on},
};
// clang-format on

enum class ClearCapk : uint64_t { Send = 1, Answer };
int clear_send(void *data, uint64_t *);
int clear_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kClearCapk[] = {
    {.id = xpi::id(ClearCapk::Send), .descr = "Sending D12 command", .fn = clear_send},
    {.id = xpi::id(ClearCapk::Answer), .descr = "Processing response", .fn = clear_answer},
};
// clang-format on

enum class CreateTable : uint64_t { Send = 1, Answer };
int table_send(void *data, uint64_t *);
int table_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kCreateTable[] = {
    {.id = xpi::id(CreateTable::Send), .descr = "Sending D16 command", .fn = table_send},
    {.id = xpi::id(CreateTable::Answer), .descr = "Parsing D16 response", .fn = table_answer},
};
// clang-format on

enum class Capk : uint64_t { Setup = 1, SendScheme, SchemeAnswer, SendKey, KeyAnswer };
int capk_setup(void *data, uint64_t *);
int capk_scheme(void *data, uint64_t *);
int capk_scheme_answer(void *data, uint64_t *next);
int capk_key(void *data, uint64_t *next);
int capk_key_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kCapk[] = {
    {.id = xpi::id(Capk::Setup), .descr = "Setting up CAPK data", .fn = capk_setup},
    {.id = xpi::id(Capk::SendScheme), .descr = "Sending D15", .fn = capk_scheme},
    {.id = xpi::id(Capk::SchemeAnswer), .descr = "Waiting for ACK D15",
     .fn = capk_scheme_answer},
    {.id = xpi::id(Capk::SendKey), .descr = "Sending D11", .fn = capk_key},
    {.id = xpi::id(Capk::KeyAnswer), .descr = "Waiting for ACK D11", .fn = capk_key_answer},
};
// clang-format on

enum class Aid : uint64_t { Setup = 1, Send, Answer };
int aid_send(void *data, uint64_t *);
int aid_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kAid[] = {
    {.id = xpi::id(Aid::Setup), .descr = "Setting up AID data", .fn = walk_setup},
    {.id = xpi::id(Aid::Send), .descr = "Sending D13", .fn = aid_send},
    {.id = xpi::id(Aid::Answer), .descr = "Waiting for ACK", .fn = aid_answer},
};
// clang-format on

enum class Eest : uint64_t { Setup = 1, Send, Answer };
int eest_send(void *data, uint64_t *);
int eest_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kEestRows[] = {
    {.id = xpi::id(Eest::Setup), .descr = "Setting up EEST data", .fn = walk_setup},
    {.id = xpi::id(Eest::Send), .descr = "Sending D17", .fn = eest_send},
    {.id = xpi::id(Eest::Answer), .descr = "Waiting for ACK", .fn = eest_answer},
};
// clang-format on

enum class Mvt : uint64_t { Setup = 1, Send, Answer };
int mvt_send(void *data, uint64_t *);
int mvt_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kMvtRows[] = {
    {.id = xpi::id(Mvt::Setup), .descr = "Setting up MVT data", .fn = rid_setup},
    {.id = xpi::id(Mvt::Send), .descr = "Sending D14", .fn = mvt_send},
    {.id = xpi::id(Mvt::Answer), .descr = "Waiting for ACK", .fn = mvt_answer},
};
// clang-format on

enum class Emvt : uint64_t { Setup = 1, Send, Answer };
int emvt_send(void *data, uint64_t *);
int emvt_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kEmvtRows[] = {
    {.id = xpi::id(Emvt::Setup), .descr = "Setting up EMVT data", .fn = rid_setup},
    {.id = xpi::id(Emvt::Send), .descr = "Sending D19", .fn = emvt_send},
    {.id = xpi::id(Emvt::Answer), .descr = "Waiting for ACK", .fn = emvt_answer},
};
// clang-format on

enum class PayPass : uint64_t { Setup = 1, SendFirst, FirstAnswer, SendSecond, SecondAnswer };
int paypass_setup(void *data, uint64_t *);
int paypass_first(void *data, uint64_t *);
int paypass_first_answer(void *data, uint64_t *);
int paypass_second(void *data, uint64_t *);
int paypass_second_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kPayPass[] = {
    {.id = xpi::id(PayPass::Setup), .descr = "Setting up PayPass data", .fn = paypass_setup},
    {.id = xpi::id(PayPass::SendFirst), .descr = "Sending D21", .fn = paypass_first},
    {.id = xpi::id(PayPass::FirstAnswer), .descr = "Waiting for ACK",
     .fn = paypass_first_answer},
    {.id = xpi::id(PayPass::SendSecond), .descr = "Sending D23", .fn = paypass_second},
    {.id = xpi::id(PayPass::SecondAnswer), .descr = "Waiting for ACK",
     .fn = paypass_second_answer},
};
// clang-format on

enum class Ctls : uint64_t { Send = 1, Answer };
int ctls_send(void *data, uint64_t *);
int ctls_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kCtls[] = {
    {.id = xpi::id(Ctls::Send), .descr = "Sending D18", .fn = ctls_send},
    {.id = xpi::id(Ctls::Answer), .descr = "Waiting for ACK", .fn = ctls_answer},
};
// clang-format on

enum class Flags : uint64_t { Send = 1, Answer };
int flags_send(void *data, uint64_t *);
int flags_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kFlags[] = {
    {.id = xpi::id(Flags::Send), .descr = "Sending D25", .fn = flags_send},
    {.id = xpi::id(Flags::Answer), .descr = "Waiting for ACK", .fn = flags_answer},
};
// clang-format on

enum class WaitLoad : uint64_t { Start = 1, Send, Answer, Finish };
int wait_start(void *data, uint64_t *);
int wait_send(void *data, uint64_t *);
int wait_answer(void *data, uint64_t *next);
int wait_finish(void *data, uint64_t *);
// clang-format off
const J_state_row kWaitLoad[] = {
    {.id = xpi::id(WaitLoad::Start), .descr = "Starting", .fn = wait_start},
    {.id = xpi::id(WaitLoad::Send), .descr = "Sending S95", .fn = wait_send},
    {.id = xpi::id(WaitLoad::Answer), .descr = "Waiting for ACK", .fn = wait_answer},
    {.id = xpi::id(WaitLoad::Finish), .descr = "Finishing", .fn = wait_finish},
};
// clang-format on

enum class Timer : uint64_t { Send = 1, Answer };
int timer_send(void *data, uint64_t *);
int timer_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kTimer[] = {
    {.id = xpi::id(Timer::Send), .descr = "Sending S07", .fn = timer_send},
    {.id = xpi::id(Timer::Answer), .descr = "Waiting for ACK", .fn = timer_answer},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_xpi_flow_load(void) {
    return xpi::machine("Loading", kLoad);
}
J_state_machine_t *JD_xpi_flow_upload_emv(void) {
    return xpi::machine("Upload EMV contact configuration", kUpload);
}
J_state_machine_t *JD_xpi_flow_clear_capk(void) {
    return xpi::machine("Clearing CAPK files", kClearCapk);
}
J_state_machine_t *JD_xpi_flow_create_emv_table(void) {
    return xpi::machine("Creating EMV table", kCreateTable);
}
J_state_machine_t *JD_xpi_flow_add_capks(void) {
    return xpi::machine("Adding CAPK values", kCapk);
}
J_state_machine_t *JD_xpi_flow_update_aid(void) {
    return xpi::machine("Updating AIDs in EST", kAid);
}
J_state_machine_t *JD_xpi_flow_update_mvt(void) {
    return xpi::machine("Updating MVTs", kMvtRows);
}
J_state_machine_t *JD_xpi_flow_update_eest(void) {
    return xpi::machine("Updating AIDs in EEST", kEestRows);
}
J_state_machine_t *JD_xpi_flow_update_emvt(void) {
    return xpi::machine("Updating EMVTs", kEmvtRows);
}
J_state_machine_t *JD_xpi_flow_update_paypass(void) {
    return xpi::machine("Updating PayPass", kPayPass);
}
J_state_machine_t *JD_xpi_flow_init_ctls_reader(void) {
    return xpi::machine("Initializing contactless reader", kCtls);
}
J_state_machine_t *JD_xpi_flow_opt_flags(void) {
    return xpi::machine("Optional flags", kFlags);
}
J_state_machine_t *JD_xpi_flow_wait_for_load(void) {
    return xpi::machine("Waiting for device load", kWaitLoad);
}
J_state_machine_t *JD_xpi_flow_set_timer(void) {
    return xpi::machine("Setting timer values", kTimer);
}

namespace {

constexpr int64_t kRecordMs = 5000;
constexpr int64_t kCtlsMs = 60000;
constexpr int64_t kLoadWaitMs = 60000;
constexpr uint64_t kPollMs = 5000;
// D18 and D25 are answered with a coded reply by some terminals and with
// the link's ACK alone by others: after the ACK a coded answer is waited
// for this long, then the ACK stands for success.
constexpr uint64_t kAckGraceMs = 1500;

enum Table : uint64_t { kEst = 1, kMvt = 2, kEest = 3, kEmvt = 4 };

void set_u(JD_dev_t *dev, JD_xpi_key key, uint64_t v) {
    dev->params->remove(key);
    dev->params->insert_uint(key, v);
}
uint64_t get_u(JD_dev_t *dev, JD_xpi_key key) {
    return dev->params->get_uint(key, 0);
}

// Owns a list of the core.
struct List {
    JD_strlist_t *l;
    explicit List(JD_strlist_t *x) : l(x) {}
    ~List() { JD_strlist_destroy(l); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    size_t size() const { return l ? JD_strlist_count(l) : 0; }
    const char *operator[](size_t i) const { return JD_strlist_get(l, i); }
};

List rids(JD_dev_t *dev) {
    return List(JD_load_get_rids(dev->ld));
}

// The reply step of every table record: the coded answer, then `back`.
template <typename E>
int record_reply(JD_dev_t *dev, int64_t number, uint64_t *next, E back) {
    int rc = JD_xpi_response_file(dev, 'D', number);
    if (rc != J_SM_NEXT)
        return rc;
    return xpi::go(next, back);
}

int send_record(JD_dev_t *dev, const char *command, const std::string &data, bool counted) {
    if (counted)
        return xpi::send_counted(dev, command, data.data(), data.size(), kRecordMs);
    return xpi::send_armed(dev, command, kRecordMs, data);
}

// --- upload ----------------------------------------------------------------------------

// A skipped step goes on with the next one.
bool table_pre(JD_dev_t *dev, int *status, Table table, size_t count, bool always) {
    if (count == 0 && !always) {
        *status = J_SM_NEXT;
        return false;
    }
    set_u(dev, JD_XPI_KEY_TABLE, table);
    set_u(dev, JD_XPI_KEY_TABLE_COUNT, count);
    return true;
}
bool est_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return table_pre(dev, status, kEst, rids(dev).size(), false);
}
bool mvt_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return table_pre(dev, status, kMvt, rids(dev).size(), false);
}
bool eest_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    List r = rids(dev);
    size_t total = 0;
    for (size_t i = 0; i < r.size(); i++)
        total += List(JD_load_get_aids(dev->ld, r[i], JD_LOAD_CONTACT | JD_LOAD_CLESS)).size();
    return table_pre(dev, status, kEest, total, true);
}
bool emvt_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return table_pre(dev, status, kEmvt, rids(dev).size(), false);
}

// --- clear CA public keys, create table -----------------------------------------------

int clear_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "D1200", kRecordMs);
}
int clear_answer(void *data, uint64_t *) {
    return JD_xpi_response_file(xpi::dev_of(data), 'D', 12);
}

int table_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    char body[16];
    snprintf(body, sizeof body, "%02u%03u", (unsigned)(get_u(dev, JD_XPI_KEY_TABLE) % 100),
             (unsigned)(get_u(dev, JD_XPI_KEY_TABLE_COUNT) % 1000));
    return xpi::send_armed(dev, "D16", kRecordMs, body);
}
int table_answer(void *data, uint64_t *) {
    return JD_xpi_response_file(xpi::dev_of(data), 'D', 16);
}

// --- CA public keys: D15 per RID, then D11 per key -------------------------------------

int capk_setup(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    set_u(dev, JD_XPI_KEY_LOOP_1, 0);
    set_u(dev, JD_XPI_KEY_LOOP_2, 0);
    return J_SM_NEXT;
}
int capk_scheme(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    set_u(dev, JD_XPI_KEY_LOOP_2, 0);
    List r = rids(dev);
    size_t i = get_u(dev, JD_XPI_KEY_LOOP_1);
    if (i >= r.size())
        return J_SM_DONE;
    return send_record(dev, "D15", JD_xpi_record_d15(dev->ld, r[i], i), true);
}
int capk_scheme_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 15, next, Capk::SendKey);
}
int capk_key(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    List r = rids(dev);
    size_t i = get_u(dev, JD_XPI_KEY_LOOP_1), k = get_u(dev, JD_XPI_KEY_LOOP_2);
    List keys(i < r.size() ? JD_loaddata_capk_key_indexes(dev->ld, r[i]) : nullptr);
    if (k >= keys.size()) {
        set_u(dev, JD_XPI_KEY_LOOP_1, i + 1);
        return xpi::go(next, Capk::SendScheme);
    }
    set_u(dev, JD_XPI_KEY_LOOP_2, k + 1);
    std::string rec;
    if (!JD_xpi_record_d11(dev->ld, r[i], keys[k], &rec)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Invalid CAPK data for %s", r[i]);
        return J_SM_ERROR;
    }
    return send_record(dev, "D11", rec, true);
}
int capk_key_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 11, next, Capk::SendKey);
}

// --- the AID walks: D13 over contact AIDs, D17 over all ----------------------------------

// The next AID of the walk (RID LOOP_1, AID LOOP_3), stepping to the next
// RID past the last AID; false after the last RID.
bool next_aid(JD_dev_t *dev, int which, size_t *rid_index, std::string *rid, std::string *aid,
              size_t *aid_pos, bool *cless) {
    List r = rids(dev);
    for (;;) {
        size_t i = get_u(dev, JD_XPI_KEY_LOOP_1), a = get_u(dev, JD_XPI_KEY_LOOP_3);
        if (i >= r.size())
            return false;
        List aids(JD_load_get_aids(dev->ld, r[i], which));
        if (a < aids.size()) {
            set_u(dev, JD_XPI_KEY_LOOP_3, a + 1);
            *rid_index = i;
            *rid = r[i];
            *aid = aids[a];
            *aid_pos = a;
            *cless = !JD_load_has_raid(dev->ld, aids[a], JD_LOAD_CONTACT);
            return true;
        }
        set_u(dev, JD_XPI_KEY_LOOP_1, i + 1);
        set_u(dev, JD_XPI_KEY_LOOP_3, 0);
    }
}

int walk_setup(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    set_u(dev, JD_XPI_KEY_LOOP_1, 0);
    set_u(dev, JD_XPI_KEY_LOOP_2, 0);
    set_u(dev, JD_XPI_KEY_LOOP_3, 0);
    return J_SM_NEXT;
}

int aid_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    size_t ri = 0, pos = 0;
    std::string rid, aid;
    bool cless = false;
    if (!next_aid(dev, JD_LOAD_CONTACT, &ri, &rid, &aid, &pos, &cless))
        return J_SM_DONE;
    return send_record(dev, "D13", JD_xpi_record_d13(dev->ld, ri, aid.c_str(), pos), false);
}
int aid_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 13, next, Aid::Send);
}

int eest_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    size_t ri = 0, pos = 0;
    std::string rid, aid, rec;
    bool cless = false;
    // AIDs of schemes the terminal does not know get no record.
    for (;;) {
        if (!next_aid(dev, JD_LOAD_CONTACT | JD_LOAD_CLESS, &ri, &rid, &aid, &pos, &cless))
            return J_SM_DONE;
        size_t n = get_u(dev, JD_XPI_KEY_LOOP_2);
        if (JD_xpi_record_d17(dev->ld, aid.c_str(), n, cless, &rec)) {
            set_u(dev, JD_XPI_KEY_LOOP_2, n + 1);
            return send_record(dev, "D17", rec, true);
        }
        JD_dev_log(dev, JD_LOG_INFO, "No EEST record for AID %s: unknown scheme", aid.c_str());
    }
}
int eest_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 17, next, Eest::Send);
}

// --- per RID: D14 and D19 -------------------------------------------------------------------

int rid_setup(void *data, uint64_t *) {
    set_u(xpi::dev_of(data), JD_XPI_KEY_LOOP_1, 0);
    return J_SM_NEXT;
}

// Sends the RID's record and advances; DONE after the last RID.
template <typename Build>
int rid_send(JD_dev_t *dev, const char *command, Build build) {
    List r = rids(dev);
    size_t i = get_u(dev, JD_XPI_KEY_LOOP_1);
    if (i >= r.size())
        return J_SM_DONE;
    set_u(dev, JD_XPI_KEY_LOOP_1, i + 1);
    return send_record(dev, command, build(r[i], i), true);
}

int mvt_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_xpi_data_t *xd = JD_dev_xpi_data(dev);
    const char *serial = xd && xd->info ? J_kvs_get(xd->info, "serialnum") : nullptr;
    return rid_send(dev, "D14", [&](const char *rid, size_t i) {
        return JD_xpi_record_d14(dev->ld, rid, i, serial);
    });
}
int mvt_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 14, next, Mvt::Send);
}

int emvt_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return rid_send(dev, "D19",
                    [&](const char *rid, size_t i) { return JD_xpi_record_d19(dev->ld, rid, i); });
}
int emvt_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 19, next, Emvt::Send);
}

// --- PayPass ------------------------------------------------------------------------------

size_t mc_index(JD_dev_t *dev) {
    List r = rids(dev);
    for (size_t i = 0; i < r.size(); i++)
        if (J_str_ieq(r[i], JD_DEV_XPI_RID_MC))
            return i;
    return 0;
}
int paypass_setup(void *data, uint64_t *) {
    return JD_load_has_cless(xpi::dev_of(data)->ld, JD_DEV_XPI_RID_MC) ? J_SM_NEXT : J_SM_DONE;
}
int paypass_first(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return send_record(dev, "D21", JD_xpi_record_d21(dev->ld, mc_index(dev)), true);
}
int paypass_first_answer(void *data, uint64_t *) {
    return JD_xpi_response_file(xpi::dev_of(data), 'D', 21);
}
int paypass_second(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return send_record(dev, "D23", JD_xpi_record_d23(dev->ld, mc_index(dev)), true);
}
int paypass_second_answer(void *data, uint64_t *) {
    int rc = JD_xpi_response_file(xpi::dev_of(data), 'D', 23);
    return rc == J_SM_NEXT ? J_SM_DONE : rc;
}

// --- D18 and D25: a coded reply or the ACK alone -------------------------------------------

// WAIT until the coded answer came (its code decides) or the ACK was
// followed by kAckGraceMs of nothing.
int reply_or_ack(JD_dev_t *dev, int64_t number) {
    int ack = 0;
    xpi::Message m(JD_xpi_get_response(dev, 'D', number, &ack));
    if (m) {
        JD_op_delay_reset(dev);
        xpi::stop(dev);
        return xpi::finish(dev, JD_xpi_file_outcome(JD_xpi_digits(m.view(), 2)));
    }
    if (ack && !dev->params->has(JD_XPI_KEY_ACKED))
        dev->params->insert_bool(JD_XPI_KEY_ACKED, true);
    if (!dev->params->has(JD_XPI_KEY_ACKED))
        return J_SM_WAIT;
    if (JD_op_delay(dev, kAckGraceMs))
        return J_SM_WAIT;
    if (!dev->delay_expired) {
        // Something else arrived (and was dropped): wait anew.
        JD_op_delay(dev, kAckGraceMs);
        return J_SM_WAIT;
    }
    xpi::stop(dev);
    return J_SM_NEXT;
}

int ctls_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    dev->params->remove(JD_XPI_KEY_ACKED);
    return xpi::send_armed(dev, "D18", kCtlsMs);
}
int ctls_answer(void *data, uint64_t *) {
    return reply_or_ack(xpi::dev_of(data), 18);
}

int flags_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    dev->params->remove(JD_XPI_KEY_ACKED);
    return xpi::send_armed(dev, "D25", kRecordMs, "1100010100000000");
}
int flags_answer(void *data, uint64_t *) {
    return reply_or_ack(xpi::dev_of(data), 25);
}

// --- wait for the load, timer values ---------------------------------------------------------

int wait_start(void *data, uint64_t *) {
    xpi::arm(xpi::dev_of(data), kLoadWaitMs);
    return J_SM_NEXT;
}
int wait_send(void *data, uint64_t *) {
    JD_xpi_send(xpi::dev_of(data), "S95");
    return J_SM_NEXT;
}
int wait_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (JD_op_delay(dev, kPollMs))
        return J_SM_WAIT;
    if (dev->delay_expired) {
        // Nothing for a whole poll: ask again.
        JD_messaging_clear_pending_messages(dev);
        return xpi::go(next, WaitLoad::Send);
    }
    xpi::Message m(JD_xpi_take_plain(dev));
    if (!m)
        return xpi::go(next, WaitLoad::Answer);
    if (m.view().substr(0, 2) == "99")
        return xpi::go(next, WaitLoad::Send);
    return xpi::go(next, WaitLoad::Finish);
}
int wait_finish(void *data, uint64_t *) {
    xpi::stop(xpi::dev_of(data));
    return J_SM_DONE;
}

int timer_send(void *data, uint64_t *) {
    const char fs = (char)JD_XPI_FS;
    return xpi::send_armed(xpi::dev_of(data), "S07", kRecordMs,
                           std::string("00") + fs + "00" + fs + "00");
}
int timer_answer(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

}  // namespace
