// The VEGA EMV session: opened by every open, closed by close. VEGA answers
// an open with 7 when a session is open already (one left by an earlier
// connection); the driver closes it and opens again, once, and uses the
// existing session when the second open says 7 too.
#include "tcpx/tcpx_internal.h"

namespace {

using tcpx::dev_of;
using tcpx::go;
using tcpx::id;

enum class Session : uint64_t { Open = 1, OpenReply, CloseFirst, Close, CloseReply };

int open_send(void *data, uint64_t *next);
int open_reply(void *data, uint64_t *next);
int close_first_done(void *data, int sub, uint64_t *next);
int close_send(void *data, uint64_t *next);
int close_reply(void *data, uint64_t *next);

// clang-format off
const J_state_row kOpen[] = {
    {.id = id(Session::Open), .status_number = 1, .descr = "Open VEGA EMV session",
     .fn = open_send},
    {.id = id(Session::OpenReply), .status_number = 2,
     .descr = "Receiving VEGA EMV open session ack", .fn = open_reply},
    {.id = id(Session::CloseFirst), .status_number = 3,
     .descr = "Closing existing session before calling open again",
     .sub = JD_tcpx_flow_session_close, .post = close_first_done},
};
// clang-format on

// clang-format off
const J_state_row kClose[] = {
    {.id = id(Session::Close), .status_number = 4, .descr = "Close VEGA EMV session",
     .fn = close_send},
    {.id = id(Session::CloseReply), .status_number = 5,
     .descr = "Receiving VEGA EMV close session ack", .fn = close_reply},
};
// clang-format on

constexpr uint8_t kStatusAlreadyOpen = 7;
constexpr uint8_t kStatusNotOpen = 3;

int open_send(void *data, uint64_t *next) {
    return JD_vega_send_sync_message(dev_of(data), id(Session::OpenReply), next,
                                     JD_VEGA_SYNC_OPEN_SESSION);
}

int open_reply(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    uint8_t status = 1;
    int rc = JD_vega_receive_sync_response(dev, J_SM_NO_ID, next, JD_VEGA_SYNC_OPEN_SESSION,
                                           "open session", &status);
    if (rc != J_SM_NEXT)
        return rc;
    if (status == 0) {
        JD_vega_session_opened(dev);
        dev->params->remove(JD_TCPX_KEY_REOPEN_TRIED);
        return J_SM_DONE;
    }
    if (status == kStatusAlreadyOpen) {
        if (dev->params->get_bool(JD_TCPX_KEY_REOPEN_TRIED)) {
            JD_dev_log(dev, JD_LOG_WARN,
                       "EMV session already open, and reopen failed. Using existing session");
            return J_SM_DONE;
        }
        dev->params->insert_bool(JD_TCPX_KEY_REOPEN_TRIED, true);
        return go(next, Session::CloseFirst);
    }
    JD_tcpx_log_error(dev, JD_RESULT_DEVICE_ERROR, "open session failed");
    return J_SM_ERROR;
}

int close_first_done(void * /*data*/, int /*sub*/, uint64_t *next) {
    return go(next, Session::Open);
}

int close_send(void *data, uint64_t *next) {
    return JD_vega_send_sync_message(dev_of(data), id(Session::CloseReply), next,
                                     JD_VEGA_SYNC_CLOSE_SESSION);
}

int close_reply(void *data, uint64_t *next) {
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

J_state_machine_t *JD_tcpx_flow_session_open(void) {
    return J_state_machine_from_table(0, "session open", J_SM_FLAG_DEFAULT, kOpen);
}

J_state_machine_t *JD_tcpx_flow_session_close(void) {
    return J_state_machine_from_table(0, "session close", J_SM_FLAG_DEFAULT, kClose);
}
