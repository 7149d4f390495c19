#pragma once
// The one way into a driver operation that starts a machine, and what a
// driver tells it. Each driver has one constant descriptor; the driver puts
// it on the device together with its data, and from then on the gate, the
// typed data getter and the result setter read it there.
//
// An entry runs, in this order: the driver's data must be there (else
// INVALIDUSE); the driver's own readiness check; the EMV precondition
// (CANNOTRUN); the clear of the per-operation state; the drop of what the
// terminal sent between operations; the store of the arguments (its refusal
// is the answer, the clear and the drop have happened then); the machine is
// built and installed in dev->sm.
#include <cstddef>
#include <functional>

#include "core/jd_internal.h"

// What an entry clears of the driver's per-operation state before it stores
// its arguments: nothing, the operation's own keys, or those and the
// context of the EMV transaction as well.
enum class JD_clear { None, Partial, All };
// The two levels a clear takes when it is asked for one.
inline JD_clear JD_clear_level(bool all) {
    return all ? JD_clear::All : JD_clear::Partial;
}

// What an entry asks of the EMV transaction on the terminal: nothing, that
// it is open, or that it is not.
enum class JD_emv { Any, Open, Closed };

// A driver names what it has; the rest keeps these defaults.
typedef struct JD_gate {
    JD_dev_type_t type = JD_DEV_TYPE_NONE;  // the device type the driver serves
    // Names the driver in the log line of a result text:
    // "<tag> error message: <text>".
    const char *tag = "";
    size_t text_limit = 512;  // result texts are cut to fit it with their nul
    // JD_RESULT_SUCCESS, or the refusal of an entry whose own bits are
    // `need` (JD_gate_rules::need). NULL: every entry may run.
    int (*ready)(JD_dev_t *dev, unsigned need) = nullptr;
    bool (*in_emv)(JD_dev_t *dev) = nullptr;                 // NULL: never open
    void (*clear)(JD_dev_t *dev, JD_clear level) = nullptr;  // never asked for None
    // Drops what the terminal sent between operations. NULL: nothing is.
    void (*drop_stale)(JD_dev_t *dev) = nullptr;
    // Puts a built machine inside what the driver runs it in. NULL: as built.
    J_state_machine_t *(*wrap)(J_state_machine_t *m) = nullptr;
    int no_flow = JD_RESULT_GENERICFAIL;  // the answer when no machine is built
    // While it answers true, the result already set stands: a later one is
    // only logged at DEBUG. NULL: never.
    bool (*keeps_result)(JD_dev_t *dev) = nullptr;
} JD_gate_t;

// The rules of one entry.
struct JD_gate_rules {
    JD_emv emv = JD_emv::Any;
    JD_clear clear = JD_clear::All;
    // What the terminal sent stays for the machine: it carries on what was
    // going on before (an open EMV transaction, a restart it asked for).
    bool keep_input = false;
    unsigned need = 0;  // the driver's own bits, for its readiness check
};

// The entry of the device's driver (dev->gate) under `rules`: see the top of
// this file. flow builds the machine after the store (it may choose by what
// the store found); an empty flow, or one that builds nothing, answers the
// driver's no_flow.
int JD_gate_enter(JD_dev_t *dev, const JD_gate_rules &rules,
                  const std::function<J_state_machine_t *()> &flow,
                  const std::function<int(JD_dev_t *)> &store = nullptr);

// True when dev carries gate: the driver made its data.
inline bool JD_gate_owns(const JD_dev_t *dev, const JD_gate_t &gate) {
    return dev && dev->gate == &gate && dev->type == gate.type;
}
// The data of dev's own driver (the one whose descriptor it carries), NULL
// without a device, a descriptor or the data.
inline void *JD_gate_dev_data(JD_dev_t *dev) {
    return dev && dev->gate && JD_gate_owns(dev, *dev->gate) ? dev->driver_data : nullptr;
}
// The driver's data of dev, NULL without a device or for a device of
// another driver.
template <class T>
T *JD_gate_data(JD_dev_t *dev, const JD_gate_t &gate) {
    return JD_gate_owns(dev, gate) ? static_cast<T *>(dev->driver_data) : nullptr;
}

// Sets the operation's result; a non-empty text goes under "error"
// (replacing an earlier one), cut to the driver's limit, and to the log at
// INFO as "<tag> error message: <text>". While the driver keeps the result
// already set, the text is logged at DEBUG only. A device without a
// descriptor (a stand-in driver) is named "Device" and keeps 1023 bytes.
void JD_dev_set_result(JD_dev_t *dev, JD_result_t result, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
