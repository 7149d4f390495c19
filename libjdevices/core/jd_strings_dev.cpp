// Prompt texts in a device object's current language.
#include "core/jd_internal.h"
#include "jdevices/jd_strings.h"

extern "C" {

const char *JD_msg_to_string_dev(JD_dev_t *dev, uint64_t id) {
    return JD_msg_to_string(dev ? dev->current_language : JD_LANG_ENGLISH, id);
}

const char *JD_interface_to_display_string(JD_dev_t *dev, uint32_t bits) {
    // Indexed by the interface bits: 1 swipe, 2 insert, 4 tap.
    static const uint64_t prompts[8] = {
        0,
        JD_MSG_SWIPE_CARD,
        JD_MSG_INSERT_CARD,
        JD_MSG_INSERT_OR_SWIPE_CARD,
        JD_MSG_TAP_CARD,
        JD_MSG_SWIPE_OR_TAP_CARD,
        JD_MSG_INSERT_OR_TAP_CARD,
        JD_MSG_INSERT_SWIPE_OR_TAP,
    };
    if (bits == 0 || bits > 7)
        return nullptr;
    return JD_msg_to_string_dev(dev, prompts[bits]);
}

}  // extern "C"
