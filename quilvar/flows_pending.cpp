// Flows not in this build yet: each answers INTERNAL_ERROR "Not available".
// Delete a line here when its flow lands with a constructor of its own.
#include "flows.h"
#include "txn.h"

namespace {
int state_not_available(void *data, uint64_t *) {
    b_txn_set_result(static_cast<b_txn_t *>(data), B_ERR_INTERNAL_ERROR, "Not available");
    return J_SM_ERROR;
}
}  // namespace

J_state_machine_t *b_create_state_machine_not_available(void) {
    static const J_state_row rows[] = {
        {.id = 1, .status_number = 0, .descr = "Not available", .fn = state_not_available},
    };
    return J_state_machine_from_table(0, "Not available", J_SM_FLAG_DEFAULT, rows);
}

J_state_machine_t *b_create_state_machine_passed_over(void) {
    static const J_state_row rows[] = {
        {.id = 1,
         .status_number = 0,
         .descr = "Passed over",
         .fn = [](void *, uint64_t *) { return static_cast<int>(J_SM_DONE); }},
    };
    return J_state_machine_from_table(0, "Passed over", J_SM_FLAG_DEFAULT, rows);
}

#define QV_PENDING_FLOW(name)                                \
    J_state_machine_t *b_create_state_machine_##name(void) { \
        return b_create_state_machine_not_available();       \
    }


// Steps that a terminal session or a payment passes over until their flows
// land: the cardholder is asked nothing (no tip, PIN, cashback,
// confirmation or signature) and no MAC is made.
#define QV_PASSED_OVER_FLOW(name)                            \
    J_state_machine_t *b_create_state_machine_##name(void) { \
        return b_create_state_machine_passed_over();         \
    }

QV_PASSED_OVER_FLOW(seccode)
QV_PASSED_OVER_FLOW(device_reqzip)
