// Opening a TCPX terminal: what it is (serial number, versions, model,
// contactless reader), the load identifier it keeps, and the VEGA session
// every payment uses. After a reboot only the versions are asked again.
//
// A serial number already known from an earlier open that now reads
// differently means another terminal sits on the line: the open fails with
// DEVICE_SWAPPED and both numbers, and the stored one stays.
//
// The VEGA EMV session is opened by every open and closed by close. VEGA
// answers an open with 7 when a session is open already (one left by an
// earlier connection); the driver closes it and opens again, once, and uses
// the existing session when the second open says 7 too.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jstdlib/text.h"
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::go;
using tcpx::id;

// Row ids for the full open and the shorter reboot open, which reuses three of them with the same
// handlers. The handlers of both tables choose no row themselves: they return J_SM_NEXT, so the
// order of the table is the order of the conversation, each ask directly before its answer.
enum class Open : uint64_t {
    Flush = 1,
    CancelInput,
    SerialAsk,
    SerialAnswer,
    VersionAsk,
    VersionAnswer,
    ModelAsk,
    ModelAnswer,
    ClessAsk,
    ClessAnswer,
    LoadId,
    Session,
};
// One set of ids for two tables: the first three are rows of the session open, the last two of the
// session close. Each send handler passes the id of its reply row along, so the ids and the rows
// must stay matched.
enum class Session : uint64_t { Open = 1, OpenReply, CloseFirst, Close, CloseReply };

int flush(void *, uint64_t *);
int serial_ask(void *, uint64_t *);
int serial_answer(void *, uint64_t *);
int version_ask(void *, uint64_t *);
int version_answer(void *, uint64_t *);
int model_ask(void *, uint64_t *);
int model_answer(void *, uint64_t *);
int cless_ask(void *, uint64_t *);
int cless_answer(void *, uint64_t *);
int session_open_send(void *, uint64_t *);
int session_open_reply(void *, uint64_t *);
// Unlike the others this is a .post hook, run after the row's sub-machine, hence the extra int
// parameter.
int session_reopen(void *, int, uint64_t *);
int session_close_send(void *, uint64_t *);
int session_close_reply(void *, uint64_t *);

// clang-format off
const J_state_row kOpen[] = {
    {.id = id(Open::Flush), .status_number = 1, .descr = "Clearing any old leftover reads",
     .fn = flush},
    {.id = id(Open::CancelInput), .status_number = 2,
     .descr = "Close any hanging input or MSR commands", .sub = JD_tcpx_flow_cancel_input_noerr},
    {.id = id(Open::SerialAsk), .status_number = 3, .descr = "Requesting serial number",
     .fn = serial_ask},
    {.id = id(Open::SerialAnswer), .status_number = 4, .descr = "Receiving serial number",
     .fn = serial_answer},
    {.id = id(Open::VersionAsk), .status_number = 5, .descr = "Requesting TCPX version number",
     .fn = version_ask},
    {.id = id(Open::VersionAnswer), .status_number = 6,
     .descr = "Receiving TCPX version number", .fn = version_answer},
    {.id = id(Open::ModelAsk), .status_number = 7, .descr = "Requesting device model",
     .fn = model_ask},
    {.id = id(Open::ModelAnswer), .status_number = 8, .descr = "Receiving device model",
     .fn = model_answer},
    {.id = id(Open::ClessAsk), .status_number = 9, .descr = "Checking for contactless support",
     .fn = cless_ask},
    {.id = id(Open::ClessAnswer), .status_number = 10,
     .descr = "Receiving contactless support status", .fn = cless_answer},
    {.id = id(Open::LoadId), .status_number = 11,
     .descr = "Retrieving loadid from device (if any)", .sub = JD_tcpx_flow_get_loadid},
    {.id = id(Open::Session), .status_number = 12, .descr = "Opening session",
     .sub = JD_tcpx_flow_session_open},
};
// clang-format on

// clang-format off
const J_state_row kOpenReboot[] = {
    {.id = id(Open::VersionAsk), .status_number = 5, .descr = "Requesting TCPX version number",
     .fn = version_ask},
    {.id = id(Open::VersionAnswer), .status_number = 6,
     .descr = "Receiving TCPX version number", .fn = version_answer},
    {.id = id(Open::Session), .status_number = 12, .descr = "Opening session",
     .sub = JD_tcpx_flow_session_open},
};
// clang-format on

// clang-format off
const J_state_row kSessionOpen[] = {
    {.id = id(Session::Open), .status_number = 1, .descr = "Open VEGA EMV session",
     .fn = session_open_send},
    {.id = id(Session::OpenReply), .status_number = 2,
     .descr = "Receiving VEGA EMV open session ack", .fn = session_open_reply},
    {.id = id(Session::CloseFirst), .status_number = 3,
     .descr = "Closing existing session before calling open again",
     .sub = JD_tcpx_flow_session_close, .post = session_reopen},
};
// clang-format on

// clang-format off
const J_state_row kSessionClose[] = {
    {.id = id(Session::Close), .status_number = 4, .descr = "Close VEGA EMV session",
     .fn = session_close_send},
    {.id = id(Session::CloseReply), .status_number = 5,
     .descr = "Receiving VEGA EMV close session ack", .fn = session_close_reply},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_tcpx_flow_open(void) {
    return J_state_machine_from_table(0, "open", J_SM_FLAG_DEFAULT, kOpen);
}

// Serial number, model, contactless flag and load identifier are not read here, so what an earlier
// full open stored stays in force. No check for a swapped terminal happens on this path either.
J_state_machine_t *JD_tcpx_flow_open_reboot(void) {
    return J_state_machine_from_table(0, "open - reboot", J_SM_FLAG_DEFAULT, kOpenReboot);
}

J_state_machine_t *JD_tcpx_flow_session_open(void) {
    return J_state_machine_from_table(0, "session open", J_SM_FLAG_DEFAULT, kSessionOpen);
}

// Runs as a sub-machine of the session open as well, when VEGA reports a session already there.
J_state_machine_t *JD_tcpx_flow_session_close(void) {
    return J_state_machine_from_table(0, "session close", J_SM_FLAG_DEFAULT, kSessionClose);
}

namespace {

// Width of the serial number in the reply, padding included; one more character stands before it.
constexpr size_t kSerialField = 16;
// The two component ids version_answer picks out of the version list; entries with other ids are
// passed over.
constexpr unsigned kKernelComponent = 3065;
constexpr unsigned kAppComponent = 829635;

// The info dictionary outlives a single open's answers: the serial number kept here is what the
// next open compares with. The TCPX data must already exist, as the pointer is followed directly.
J_kvs_t *info_of(JD_dev_t *dev) {
    return JD_dev_tcpx_data(dev)->info;
}

// Has to come before the first request, or a reply left from earlier traffic could be read as the
// answer to it.
int flush(void *data, uint64_t *) {
    JD_tcpx_flush_reads(dev_of(data));
    return J_SM_NEXT;
}

int serial_ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "51", "S", JD_TCPX_REQUEST_MS);
}

// "123456 000000AB" (the form some acquirers' terminals report) is the
// serial number AB123456.
bool normalise_serial(JD_dev_t *dev, std::string *serial) {
    // A number without a space is already in the standard form and passes unchanged.
    if (serial->find(' ') == std::string::npos)
        return true;
    // 6 digits, a space, six zeros and 2 characters make 15. Any other text with a space in it is
    // refused rather than stored, since a wrongly built number would later look like a swapped
    // terminal.
    if (serial->size() != 15 || serial->compare(6, 7, " 000000") != 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "invalid serial number format (given: '%s')",
                          serial->c_str());
        return false;
    }
    JD_dev_log(dev, JD_LOG_INFO,
               "Moneris serial number found: '%s', normalizing to standard format",
               serial->c_str());
    *serial = serial->substr(13, 2) + serial->substr(0, 6);
    return true;
}

// Reads the fixed-width field, trims it, brings it to the standard form and only then compares it
// with the stored number, so both spellings of one serial number count as the same terminal.
int serial_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply_ok(dev, "serial number request", "51",
                                   "serial number request failed", &r);
    if (rc != J_SM_NEXT)
        return rc;
    // At least 17 characters are needed: the leading one and the field of 16. This also keeps the
    // substr(1) below within the data.
    if (r.data.size() < 1 + kSerialField) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "serial number request failed");
        return J_SM_ERROR;
    }
    std::string serial(J_str_trim(std::string_view(r.data).substr(1, kSerialField)));
    if (!normalise_serial(dev, &serial))
        return J_SM_ERROR;
    // Null when no serial number has been stored yet; then there is nothing to compare and the
    // number read is accepted.
    const char *known = J_kvs_get(info_of(dev), "serialnum");
    if (known && serial != known) {
        // Both numbers go to dev->kvs for the caller. The info dictionary is left alone, so
        // another open still compares with the old number.
        J_kvs_set(dev->kvs, "serialnum_previous", known);
        J_kvs_set(dev->kvs, "serialnum", serial.c_str());
        JD_dev_set_result(dev, JD_RESULT_DEVICE_SWAPPED, "Device swapped!");
        return J_SM_ERROR;
    }
    J_kvs_set(info_of(dev), "serialnum", serial.c_str());
    JD_dev_log(dev, JD_LOG_INFO, "serialnum: '%s'", serial.c_str());
    return J_SM_NEXT;
}

// Version, model and contactless requests all use message 5D and differ only in their data, so the
// reply id cannot tell them apart. Each answer must be taken before the next 5D request is sent.
int version_ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "5D", "4", JD_TCPX_REQUEST_MS);
}

// "<id><separator><version in hundredths>", both decimal; false when the
// part does not read that way.
bool component(const std::string &part, unsigned long *cid, unsigned long *version) {
    // Traced for "829635-1234": the first strtoul stops at the "-", the loop steps over it, and
    // the second reads 1234 up to the end. "829635" and "829635-" have no version and give false,
    // as does "829635-12x" for its trailing text.
    const char *p = part.c_str();
    char *end = nullptr;
    // strtoul would accept leading blanks or a sign, so the first character must be a digit.
    if (!*p || *p < '0' || *p > '9')
        return false;
    *cid = strtoul(p, &end, 10);
    if (!*end)
        return false;
    while (*end && (*end < '0' || *end > '9')) end++;
    if (!*end)
        return false;
    *version = strtoul(end, &end, 10);
    return *end == '\0';
}

// Stores the kernel and application versions found in a list separated by slashes. A list with
// neither of them is no error: the open goes on and the stored versions stay as they were.
int version_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply_ok(dev, "version request", "5D", "version request failed", &r);
    if (rc != J_SM_NEXT)
        return rc;
    std::vector<std::string> parts = J_str_split(r.data.size() > 1 ? r.data.substr(1) : "", '/');
    // The first three parts are never looked at; components are searched from the fourth on.
    for (size_t i = 3; i < parts.size(); i++) {
        unsigned long cid = 0, v = 0;
        if (!component(parts[i], &cid, &v) || (cid != kKernelComponent && cid != kAppComponent))
            continue;
        char text[32];
        // The version counts hundredths: 1234 becomes "12.34" and 5 becomes "00.05".
        snprintf(text, sizeof text, "%02lu.%02lu", v / 100, v % 100);
        if (cid == kKernelComponent) {
            J_kvs_set(info_of(dev), "device_kernver", text);
            JD_dev_log(dev, JD_LOG_INFO, "device_kernver: EMV DC Kernel %s", text);
        } else {
            J_kvs_set(info_of(dev), "device_appver", text);
            JD_dev_log(dev, JD_LOG_INFO, "device_appver: TCPX %s", text);
        }
    }
    return J_SM_NEXT;
}

int model_ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "5D", "3", JD_TCPX_REQUEST_MS);
}

int model_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc =
        JD_tcpx_step_reply_ok(dev, "device model request", "5D", "device model request failed", &r);
    if (rc != J_SM_NEXT)
        return rc;
    // The first character is not part of the model name. A shorter reply gives an empty model, not
    // a failure.
    std::string model = r.data.size() > 1 ? r.data.substr(1) : "";
    J_kvs_t *info = info_of(dev);
    J_kvs_set(info, "device_model", model.c_str());
    // Manufacturer and application are fixed texts, not read from the terminal.
    J_kvs_set(info, "device_manuf", "Ingenico");
    J_kvs_set(info, "device_app", "TCPX");
    JD_dev_log(dev, JD_LOG_INFO, "device_model: '%s'\ndevice_manuf: Ingenico\ndevice_app: TCPX",
               model.c_str());
    return J_SM_NEXT;
}

int cless_ask(void *data, uint64_t *) {
    return JD_tcpx_step_request(dev_of(data), "5D", "5", JD_TCPX_REQUEST_MS);
}

// Uses the plain reply step, not the _ok one, because a status other than '0' is a valid answer
// here: it means no contactless reader, and the open continues.
int cless_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_tcpx_reply r;
    int rc = JD_tcpx_step_reply(dev, "contactless check", &r);
    if (rc != J_SM_NEXT)
        return rc;
    // This is the number zero, a reply without a status, and not the character '0' tested below.
    if (r.id != "5D" || r.status == 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "response to contactless check was invalid");
        return J_SM_ERROR;
    }
    JD_tcpx_data_t *td = JD_dev_tcpx_data(dev);
    // Cleared first, so that neither a refusal nor the error return below leaves the value of an
    // earlier open.
    td->contactless = 0;
    if (r.status == '0') {
        if (r.data.size() != 2) {
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "couldn't read contactless status byte");
            return J_SM_ERROR;
        }
        // With status '0' the data is exactly two characters, and only a 'C' in the second one
        // means a reader is present.
        td->contactless = r.data[1] == 'C';
    }
    const char *has = td->contactless ? "true" : "false";
    J_kvs_set(td->info, "device_has_contactless", has);
    JD_dev_log(dev, JD_LOG_INFO, "device_has_contactless: %s", has);
    return J_SM_NEXT;
}

// --- the VEGA session --------------------------------------------------------------------------

constexpr uint8_t kStatusAlreadyOpen = 7;
// The answer to a close when there was no session; it only earns a warning, as the wanted state is
// already reached.
constexpr uint8_t kStatusNotOpen = 3;

int session_open_send(void *data, uint64_t *next) {
    return JD_vega_send_sync_message(dev_of(data), id(Session::OpenReply), next,
                                     JD_VEGA_SYNC_OPEN_SESSION);
}

// Decides between finishing, one close and reopen, and failure. With VEGA answering 7 twice the
// path is open, 7, mark set, close, open, 7, mark found, done with the existing session.
int session_open_reply(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Starts as a value that is neither success nor "already open", so a status left unfilled
    // would end as a failure.
    uint8_t status = 1;
    int rc = JD_vega_receive_sync_response(dev, J_SM_NO_ID, next, JD_VEGA_SYNC_OPEN_SESSION,
                                           "open session", &status);
    if (rc != J_SM_NEXT)
        return rc;
    if (status == 0) {
        JD_vega_session_opened(dev);
        // Without this, a later session open using the same params would find the mark and skip
        // its one reopen.
        dev->params->remove(JD_TCPX_KEY_REOPEN_TRIED);
        return J_SM_DONE;
    }
    if (status == kStatusAlreadyOpen) {
        if (dev->params->get_bool(JD_TCPX_KEY_REOPEN_TRIED)) {
            JD_dev_log(dev, JD_LOG_WARN,
                       "EMV session already open, and reopen failed. Using existing session");
            return J_SM_DONE;
        }
        // The mark lives in params because it must survive the close sub-machine and the second
        // pass through the Open row. It is what stops an endless close and open loop.
        dev->params->insert_bool(JD_TCPX_KEY_REOPEN_TRIED, true);
        return go(next, Session::CloseFirst);
    }
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "open session failed");
    return J_SM_ERROR;
}

// CloseFirst is the last row of its table, so the jump back to Open has to be explicit. The
// sub-machine's value is ignored; the answer to the second open decides.
int session_reopen(void * /*data*/, int /*sub*/, uint64_t *next) {
    return go(next, Session::Open);
}

int session_close_send(void *data, uint64_t *next) {
    return JD_vega_send_sync_message(dev_of(data), id(Session::CloseReply), next,
                                     JD_VEGA_SYNC_CLOSE_SESSION);
}

// Once a reply has been received the machine ends as done whatever the status, so a refused close
// stops neither a device close nor the reopen. Only a failure to receive the reply is passed on.
int session_close_reply(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t status = 1;
    int rc = JD_vega_receive_sync_response(dev, J_SM_NO_ID, next, JD_VEGA_SYNC_CLOSE_SESSION,
                                           "close session", &status);
    if (rc != J_SM_NEXT)
        return rc;
    // Either way the session is of no more use to this connection.
    if (status == kStatusNotOpen)
        JD_dev_log(dev, JD_LOG_WARN, "EMV session isn't open, skipping session close");
    else if (status != 0)
        JD_dev_log(dev, JD_LOG_WARN, "close session failed, session will remain open");
    return J_SM_DONE;
}

}  // namespace
