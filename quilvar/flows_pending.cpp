// Steps of a sale whose flows are not in this build yet: the session passes
// over them. Delete a line here when its flow lands with a constructor of its
// own.
#include "flows.h"
#include "txn.h"

J_state_machine_t *b_create_state_machine_passed_over(void) {
    static const J_state_row rows[] = {
        {.id = 1,
         .status_number = 0,
         .descr = "Passed over",
         .fn = [](void *, uint64_t *) { return static_cast<int>(J_SM_DONE); }},
    };
    return J_state_machine_from_table(0, "Passed over", J_SM_FLAG_DEFAULT, rows);
}

// The security code and ZIP code are not asked on the terminal yet.
#define QV_PASSED_OVER_FLOW(name)                            \
    J_state_machine_t *b_create_state_machine_##name(void) { \
        return b_create_state_machine_passed_over();         \
    }

QV_PASSED_OVER_FLOW(seccode)
QV_PASSED_OVER_FLOW(device_reqzip)
