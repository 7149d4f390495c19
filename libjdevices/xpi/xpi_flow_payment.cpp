// The payment operations: begin (start and, for a chip card, continue in
// one operation), start (chip card request or swipe, by interfaces and load
// data), continue and complete (the EMV machines of their own files).
#include "jd_load.h"
#include "jstdlib/text.h"
#include "xpi/xpi_flows.h"

namespace {

enum class Begin : uint64_t { Start = 1, Continue };
bool continue_pre(void *data, int *, uint64_t *);
// clang-format off
const J_state_row kBegin[] = {
    {.id = xpi::id(Begin::Start), .descr = "Starting payment",
     .sub = JD_dev_xpi_flow_payment_start, .post = xpi::pass_on},
    {.id = xpi::id(Begin::Continue), .descr = "Continuing payment",
     .sub = JD_dev_xpi_flow_payment_continue, .pre = continue_pre, .post = xpi::pass_on},
};
// clang-format on

enum class Start : uint64_t { Choose = 1, Reset, Chip, Swipe };
int choose(void *data, uint64_t *next);
int chip_post(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kStart[] = {
    {.id = xpi::id(Start::Choose), .descr = "Starting payment", .fn = choose},
    {.id = xpi::id(Start::Reset), .descr = "Resetting display", .sub = JD_dev_xpi_flow_reset,
     .post = xpi::pass_on},
    {.id = xpi::id(Start::Chip), .descr = "Requesting card", .sub = JD_dev_xpi_flow_emv_start,
     .post = chip_post},
    {.id = xpi::id(Start::Swipe), .descr = "Requesting card", .sub = JD_dev_xpi_flow_swipe,
     .post = xpi::pass_on},
};
// clang-format on

enum class Continue : uint64_t { Update = 1 };
// clang-format off
const J_state_row kContinue[] = {
    {.id = xpi::id(Continue::Update), .descr = "Updating card data",
     .sub = JD_dev_xpi_flow_emv_continue, .post = xpi::pass_on},
};
// clang-format on

enum class Complete : uint64_t { Complete = 1 };
// clang-format off
const J_state_row kComplete[] = {
    {.id = xpi::id(Complete::Complete), .descr = "Completing payment",
     .sub = JD_dev_xpi_flow_emv_complete, .post = xpi::pass_on},
};
// clang-format on

bool continue_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    const char *need = dev->kvs ? J_kvs_get(dev->kvs, "needcontinue") : nullptr;
    bool yes = need && J_str_ieq(need, "yes");
    if (dev->kvs)
        J_kvs_remove(dev->kvs, "needcontinue");
    if (!yes)
        *status = J_SM_DONE;
    return yes;
}

int choose(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    unsigned interfaces = (unsigned)dev->params->get_uint(JD_XPI_KEY_INTERFACES, JD_INTERFACE_MSR);
    if ((interfaces & JD_INTERFACE_CONTACT) && dev->ld && JD_load_has_contact(dev->ld, ""))
        return J_SM_NEXT;
    return xpi::go(next, Start::Swipe);
}

// The chip request's end is the payment start's end: the swipe is not tried.
int chip_post(void *, int sub, uint64_t *) {
    return sub == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_payment_begin(void) {
    return J_state_machine_from_table(0, "Begin payment", J_SM_FLAG_DEFAULT, kBegin);
}
J_state_machine_t *JD_dev_xpi_flow_payment_start(void) {
    return J_state_machine_from_table(0, "Starting payment", J_SM_FLAG_DEFAULT, kStart);
}
J_state_machine_t *JD_dev_xpi_flow_payment_continue(void) {
    return J_state_machine_from_table(0, "Continue payment", J_SM_FLAG_DEFAULT, kContinue);
}
J_state_machine_t *JD_dev_xpi_flow_payment_complete(void) {
    return J_state_machine_from_table(0, "Complete payment", J_SM_FLAG_DEFAULT, kComplete);
}
