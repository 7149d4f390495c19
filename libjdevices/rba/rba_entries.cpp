// Entry functions of the slots whose machines bring the terminal up and
// down and keep its set-up: each follows the driver's one entry pattern
// (JD_dev_rba_entry) with the rules and stored keys of its operation.
#include <cstring>
#include <string>

#include "rba/rba_flows.h"
#include "rba/rba_internal.h"

namespace {

constexpr unsigned kOpenRules = JD_RBA_ENTRY_CLEAR_FULL | JD_RBA_ENTRY_CLEAR_PERSIST;
constexpr unsigned kSetupRules = JD_RBA_ENTRY_NOT_IN_EMV | JD_RBA_ENTRY_CLEAR_FULL;
constexpr size_t kDisplayMax = 24;  // characters the display line takes

}  // namespace

int JD_dev_rba_open(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, kOpenRules, JD_dev_rba_flow_open);
}

int JD_dev_rba_open_ipclient(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, kOpenRules, JD_dev_rba_flow_open_ipclient);
}

int JD_dev_rba_open_reboot(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_dev_rba_flow_open_reboot);
}

int JD_dev_rba_close(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_dev_rba_flow_close);
}

int JD_dev_rba_reboot(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_dev_rba_flow_reboot);
}

int JD_dev_rba_remove_card(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_CLEAR_FULL, JD_dev_rba_flow_remove_card);
}

int JD_dev_rba_set_lang(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, kSetupRules, JD_dev_rba_flow_set_lang);
}

int JD_dev_rba_set_datetime(JD_dev_t *dev, int64_t now) {
    // The time is stored under the key that both the time and the date state read; a value of 0 is
    // refused there.
    return JD_dev_rba_entry(dev, kSetupRules, JD_dev_rba_flow_set_datetime, [now](JD_dev_t *d) {
        d->params->insert_int(JD_RBA_KEY_DATETIME, now);
        return (int)JD_RESULT_SUCCESS;
    });
}

int JD_dev_rba_upload_file(JD_dev_t *dev, const unsigned char *data, size_t len,
                           const char *device_file) {
    // The lambda copies the pointers, not the bytes or the name, so the caller's data has to be
    // valid when it runs.
    return JD_dev_rba_entry(dev, kSetupRules, JD_dev_rba_flow_upload_file, [=](JD_dev_t *d) {
        return JD_dev_rba_prepare_file_upload_data(d, data, len, device_file);
    });
}

int JD_dev_rba_display_string(JD_dev_t *dev, const char *text) {
    // Null counts as empty. The text is cut to 24 characters before the check, so what lies beyond
    // them can neither be shown nor cause a refusal.
    std::string shown = text ? std::string(text).substr(0, kDisplayMax) : "";
    // The check runs only when the device has its private record; without one the call goes on to
    // JD_dev_rba_entry.
    if (JD_dev_rba_data(dev) &&
        JD_dev_rba_check_text(dev, "display text", shown.data(), shown.size(), JD_RBA_TEXT_FIELD) !=
            JD_RESULT_SUCCESS)
        return JD_RESULT_INVALIDUSE;
    // Empty text has a machine of its own, which clears the screen, so no text is stored for it.
    if (shown.empty())
        return JD_dev_rba_entry(dev, kSetupRules, JD_dev_rba_flow_clear_screen);
    // The text is captured by reference, so the lambda has to run before this function returns.
    return JD_dev_rba_entry(dev, kSetupRules, JD_dev_rba_flow_display_string, [&](JD_dev_t *d) {
        d->params->insert_str(JD_RBA_KEY_TEXT, shown.c_str());
        return (int)JD_RESULT_SUCCESS;
    });
}

int JD_dev_rba_get_loadid(JD_dev_t *dev) {
    return JD_dev_rba_entry(dev, JD_RBA_ENTRY_MAY_RUN | kSetupRules, JD_dev_rba_flow_get_loadid);
}
