// The entry gate and the result setter every driver shares.
#include "core/jd_gate.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "jdevices/jd_strings.h"

namespace {

// For devices of stand-in drivers: the longest text any driver keeps.
const JD_gate_t kNoGate = {
    .tag = "Device",
    .text_limit = 1024,
};

}  // namespace

int JD_gate_enter(JD_dev_t *dev, const JD_gate_rules &rules,
                  const std::function<J_state_machine_t *()> &flow,
                  const std::function<int(JD_dev_t *)> &store) {
    // The getter also answers null for a missing descriptor or a type that differs from it, so
    // dev->gate needs no check of its own below.
    if (!JD_gate_dev_data(dev))
        return JD_RESULT_INVALIDUSE;
    const JD_gate_t *g = dev->gate;
    if (g->ready) {
        int rc = g->ready(dev, rules.need);
        if (rc != JD_RESULT_SUCCESS)
            return rc;
    }
    if (rules.emv != JD_emv::Any) {
        // Without in_emv the transaction counts as closed: a Closed rule passes and an Open rule
        // is refused.
        bool open = g->in_emv && g->in_emv(dev);
        if (open != (rules.emv == JD_emv::Open))
            return JD_RESULT_CANNOTRUN;
    }
    // The refusals above return before this point, so they leave the earlier operation's state
    // intact. The clear must come before the store, or it could wipe the arguments just stored.
    if (rules.clear != JD_clear::None && g->clear)
        g->clear(dev, rules.clear);
    if (!rules.keep_input && g->drop_stale)
        g->drop_stale(dev);
    if (store) {
        int rc = store(dev);
        if (rc != JD_RESULT_SUCCESS)
            return rc;
    }
    J_state_machine_t *m = flow ? flow() : nullptr;
    // wrap is given built machines only; a null one goes on to the install, which then answers
    // no_flow.
    if (m && g->wrap)
        m = g->wrap(m);
    return JD_dev_install_flow(dev, m, g->no_flow);
}

void JD_dev_set_result(JD_dev_t *dev, JD_result_t result, const char *fmt, ...) {
    if (!dev)
        return;
    const JD_gate_t &g = dev->gate ? *dev->gate : kNoGate;
    va_list ap;
    va_start(ap, fmt);
    if (g.keeps_result && g.keeps_result(dev)) {
        // At least one zeroed byte, so that an empty format still logs as a terminated string.
        std::vector<char> text(g.text_limit ? g.text_limit : 1, '\0');
        if (fmt && *fmt)
            vsnprintf(text.data(), text.size(), fmt, ap);
        JD_dev_log(dev, JD_LOG_DEBUG, "%s error while ending (%s kept): %s", g.tag,
                   JD_result_to_str(dev->result), text.data());
    } else {
        JD_dev_set_result_ap(dev, result, g.tag, fmt, ap, g.text_limit);
    }
    va_end(ap);
}
