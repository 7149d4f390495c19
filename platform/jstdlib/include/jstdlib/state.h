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
// *next starts as J_SM_NO_ID on every call. Any other answer is a fault of
// the state and counts as J_SM_ERROR. A state that names itself as next is
// entered anew at once (a sub-machine state starts its sub-machine over, pre
// step included), with or without J_SM_FLAG_SELF_NEXT: the flag is accepted
// and changes nothing, since flows made with J_SM_FLAG_DEFAULT alone send
// their post steps back to their own state.
//
// A sub-machine state runs a copy of another machine with the same data.
// pre(data, &status, &next), when given, runs before it is entered; false
// skips it and the state answers the status pre set (NEXT if none; a skip
// that answers WAIT asks pre again on the next run). post(data, sub-machine
// status, &next) gives the state's answer from the sub-machine's end (6 or
// 4); without post, DONE counts as NEXT and ERROR as ERROR. A post that
// answers WAIT is asked again on the next run. A WAIT inside the
// sub-machine makes the state wait; the next run resumes inside it.
//
// Cleanup machines belong to states. J_state_machine_reset(m, J_SM_RESET_CANCEL)
// cancels: the
// next run runs, newest first, the cleanup machine of every state that was
// entered (sub-machines' states included, once per state, ordered by its
// latest entry), then the machine ends as failed (J_SM_ERROR). Cleanups may
// WAIT like any machine; their answers do not change the end. A second
// J_SM_RESET_CANCEL while they run ends the one that is running (through its
// own cleanups) and goes on with the rest, so a cleanup stuck waiting can
// always be ended; J_SM_RESET_DROP drops the rest. A reset with
// J_SM_RESET_DROP runs none. With flag J_SM_FLAG_CLEANUP_ON_DONE the cleanups also run when the
// machine ends as done (for a sub-machine made with it: before its post
// step). An ERROR end runs only the cleanups made with
// J_SM_FLAG_CLEANUP_ON_ERROR (newest first, for a sub-machine before its
// post step): most undo a flow that was canceled, while a state that fails
// has already set what it wants reported; those made with the flag put the
// peer back into a known state however the flow ended. The other states
// stay recorded, so a cancel of the enclosing machine still runs them.
// A reset may also come from inside a state; the machine then acts on it as
// soon as that state returns.
//
// Machines and sub-machines given to insert calls are copied; the caller keeps
// and destroys its own. Copies carry the states, not the progress nor the
// trace: a copy starts from its first state. A copy is cheap: the states are
// shared until one side has a state inserted.
#include <cstddef>
#include <cstdint>
#include <type_traits>

typedef struct J_state_machine J_state_machine_t;

enum { J_SM_NEXT = 1, J_SM_NEXT_TOO = 3, J_SM_ERROR = 4, J_SM_WAIT = 5, J_SM_DONE = 6 };

// Creation flags.
enum {
    J_SM_FLAG_DEFAULT = 0x80,
    J_SM_FLAG_SELF_NEXT = 0x08,        // a state may name itself as next (runs again at once)
    J_SM_FLAG_CLEANUP_ON_DONE = 0x10,  // cleanup machines run on a done end too
    // Given to a cleanup machine: it runs also when the machine whose state
    // it belongs to ends with error.
    J_SM_FLAG_CLEANUP_ON_ERROR = 0x20,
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
// A machine meant as a state's cleanup; it is built and runs like any other.
J_state_machine_t *J_state_machine_cleanup_create(int status_number, const char *descr,
                                                  unsigned flags);
// 0, or -1 (duplicate id, J_SM_NO_ID as id, no function or sub-machine).
int J_state_machine_insert_state(J_state_machine_t *m, uint64_t id, int status_number,
                                 const char *descr, J_state_fn fn,
                                 const J_state_machine_t *cleanup);
int J_state_machine_insert_sub_state_machine(J_state_machine_t *m, uint64_t id, int status_number,
                                             const char *descr, const J_state_machine_t *sub,
                                             J_state_pre_fn pre, J_state_post_fn post);
J_state_machine_t *J_state_machine_copy(const J_state_machine_t *m);
// 5 waiting, 6 done, 4 failed. A machine that ended answers its end again.
// A run called from inside one of the machine's own states does nothing and
// answers 5. 4 without a machine.
int J_state_machine_run(J_state_machine_t *m, void *data);
// Reset reasons (the numbers are the platform's): J_SM_RESET_CANCEL cancels
// with cleanups (see above); J_SM_RESET_DROP (or any other number) cancels
// without.
enum { J_SM_RESET_DROP = 0, J_SM_RESET_CANCEL = 4 };
// Either way the machine ends as failed on its next run; a machine not yet
// started ends at once; one that ended stays as it ended. 0, or -1 without a
// machine.
int J_state_machine_reset(J_state_machine_t *m, int reason);

// Flows written down as data: a machine built from a table whose rows are its
// states in order, so a flow's whole shape stands on its first screen:
//
//   const J_state_row kSaleStates[] = {
//       {.id = 1, .status_number = 10, .descr = "Reading card", .fn = read_card},
//       {.id = 2, .status_number = 11, .descr = "Authorizing", .sub = make_auth_machine,
//        .post = auth_done},
//       {.id = 3, .status_number = 12, .descr = "Printing", .fn = print, .cleanup = make_undo},
//   };
//   J_state_machine_t *m = J_state_machine_from_table(5, "Sale", J_SM_FLAG_DEFAULT, kSaleStates);
//
// A row is a plain state (fn, optional cleanup) or a sub-machine state (sub,
// optional pre and post); sub-machines and cleanups are named by the function
// that builds them (what it returns is taken in and freed). A row with both fn
// and sub, or neither, or an id used twice makes the build fail: NULL, nothing
// leaks.
//
// What a table builds is kept for the life of the process: a later build from
// the same rows (same address, same contents) shares the first build's
// states, sub-machines and cleanups and costs one allocation, so a flow may be
// built for every transaction. The rows' constructors run at the first build
// only; each must build the same machine every time, as a table does (a
// choice that depends on settings or on the transaction belongs in a state).
typedef J_state_machine_t *(*J_state_machine_ctor)(void);
struct J_state_row {
    uint64_t id = 0;
    int status_number = 0;
    const char *descr = nullptr;
    J_state_fn fn = nullptr;
    J_state_machine_ctor cleanup = nullptr;  // plain states only
    J_state_machine_ctor sub = nullptr;
    J_state_pre_fn pre = nullptr;
    J_state_post_fn post = nullptr;
};
J_state_machine_t *J_state_machine_from_table(int status_number, const char *descr, unsigned flags,
                                              const J_state_row *rows, size_t count);
// The same, for a machine meant as a state's cleanup.
J_state_machine_t *J_state_machine_cleanup_from_table(int status_number, const char *descr,
                                                      unsigned flags, const J_state_row *rows,
                                                      size_t count);
template <size_t N>
J_state_machine_t *J_state_machine_from_table(int status_number, const char *descr, unsigned flags,
                                              const J_state_row (&rows)[N]) {
    return J_state_machine_from_table(status_number, descr, flags, rows, N);
}
template <size_t N>
J_state_machine_t *J_state_machine_cleanup_from_table(int status_number, const char *descr,
                                                      unsigned flags,
                                                      const J_state_row (&rows)[N]) {
    return J_state_machine_cleanup_from_table(status_number, descr, flags, rows, N);
}

// Trace of every state entered and returned, sub-machines included.
int J_state_machine_enable_trace(J_state_machine_t *m, J_state_trace_cb cb, void *trace_data);
// Innermost active state's description and status number (while cleanups
// run: the running cleanup's; the machine's own when no state is active, and
// J_SM_NO_ID as id); NULL / -1 without a machine.
const char *J_state_machine_active_state_descr(const J_state_machine_t *m);
int J_state_machine_active_status(const J_state_machine_t *m);
uint64_t J_state_machine_active_state_id(const J_state_machine_t *m);
// Whether the machine, or a sub-machine it runs, is running cleanup
// machines (for a cancel, or on a done or error end); false without one.
bool J_state_machine_cleaning_up(const J_state_machine_t *m);
// May be called from inside one of the machine's own states (or its trace,
// pre or post steps): the run then stops as soon as that call returns, runs
// nothing more, frees the machine and answers 5.
void J_state_machine_destroy(J_state_machine_t *m);

// A machine names its states in an enum class of its own whose values are
// the ids its table gives them (traces, logs and status texts show those
// numbers): a row takes id(Machine::State), and a state function jumps with
// go(next, Machine::State), never with a bare number.
template <class E>
requires std::is_enum_v<E>
constexpr uint64_t id(E state) {
    return static_cast<uint64_t>(state);
}
template <class E>
requires std::is_enum_v<E>
inline int go(uint64_t *next, E state) {
    *next = id(state);
    return J_SM_NEXT;
}
