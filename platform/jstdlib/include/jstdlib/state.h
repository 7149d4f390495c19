#pragma once
// State machines: numbered states, each with a status number and a
// description, run one step at a time by J_state_machine_run().
//
// A state function answers what happens next:
//   J_SM_NEXT (1, and 3 alike): go to the id it stored in *next, else to the
//     next state in insertion order; after the last state, or to an id that
//     is not in the machine, the machine ends as done.
//   J_SM_ERROR (4): the machine ends as failed.
//   J_SM_WAIT (5): stop here; the next run enters this state again.
//   J_SM_DONE (6): the machine ends as done.
// *next starts as J_SM_NO_ID on every call.
//
// A sub-machine state runs a copy of another machine with the same data.
// pre(data, &status, &next), when given, runs before it is entered; false
// skips it and the state answers the status pre set (NEXT if none). post(data,
// sub-machine status, &next) gives the state's answer from the sub-machine's
// end; without post, DONE counts as NEXT and ERROR as ERROR.
//
// Cleanup machines belong to states. J_state_machine_reset(m, 4) cancels: the
// next run runs, newest first, the cleanup machine of every state that was
// entered, then the machine ends as failed (4). Cleanups may WAIT like any
// machine. Reset with reason 0 runs none. With flag J_SM_FLAG_CLEANUP_ON_DONE
// the cleanups also run when the machine ends as done.
//
// Machines and sub-machines given to insert calls are copied; the caller keeps
// and destroys its own.
#include <cstdint>

typedef struct J_state_machine J_state_machine_t;

enum { J_SM_NEXT = 1, J_SM_NEXT_TOO = 3, J_SM_ERROR = 4, J_SM_WAIT = 5, J_SM_DONE = 6 };

// Creation flags.
enum {
    J_SM_FLAG_DEFAULT = 0x80,
    J_SM_FLAG_SELF_NEXT = 0x08,        // a state may name itself as next (runs again at once)
    J_SM_FLAG_CLEANUP_ON_DONE = 0x10,  // cleanup machines run on a done end too
};

constexpr uint64_t J_SM_NO_ID = UINT64_MAX;

typedef int (*J_state_fn)(void *data, uint64_t *next);
typedef bool (*J_state_pre_fn)(void *data, int *status, uint64_t *next);
typedef int (*J_state_post_fn)(void *data, int sub_status, uint64_t *next);
// kind 3: state entered (result 0); kind 4: state returned (result = its answer).
enum { J_SM_TRACE_ENTERED = 3, J_SM_TRACE_RETURNED = 4 };
typedef void (*J_state_trace_cb)(void *trace_data, int kind, uint64_t id, int status_number,
                                 const char *descr, int result);

J_state_machine_t *J_state_machine_create(int status_number, const char *descr, unsigned flags);
J_state_machine_t *J_state_machine_cleanup_create(int status_number, const char *descr,
                                                  unsigned flags);
// 0, or -1 (duplicate id, no function).
int J_state_machine_insert_state(J_state_machine_t *m, uint64_t id, int status_number,
                                 const char *descr, J_state_fn fn, const J_state_machine_t *cleanup);
int J_state_machine_insert_sub_state_machine(J_state_machine_t *m, uint64_t id, int status_number,
                                             const char *descr, const J_state_machine_t *sub,
                                             J_state_pre_fn pre, J_state_post_fn post);
J_state_machine_t *J_state_machine_copy(const J_state_machine_t *m);
// 5 waiting, 6 done, 4 failed. A machine that ended answers its end again.
int J_state_machine_run(J_state_machine_t *m, void *data);
// reason 4: cancel with cleanups (see above); 0: cancel without. Either way
// the machine ends on its next run; a machine not yet started ends at once.
int J_state_machine_reset(J_state_machine_t *m, int reason);
// Trace of every state entered and returned, sub-machines included.
int J_state_machine_enable_trace(J_state_machine_t *m, J_state_trace_cb cb, void *trace_data);
// Innermost active state's description and status number (the machine's own
// when no state is active); NULL / -1 without a machine.
const char *J_state_machine_active_state_descr(const J_state_machine_t *m);
int J_state_machine_active_status(const J_state_machine_t *m);
uint64_t J_state_machine_active_state_id(const J_state_machine_t *m);
void J_state_machine_destroy(J_state_machine_t *m);
