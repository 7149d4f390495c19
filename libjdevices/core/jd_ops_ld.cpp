// Operations that work on the device's load data: reading and replacing it,
// and the amount selection, whose choices come from its configuration.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/jd_internal.h"
#include "jdevices/jd_ops.h"

// From jd_ops.cpp.
int jd_ops_start(JD_dev_t *dev, JD_slot_t slot, const char *name, const std::string &detail);
int jd_ops_finish(JD_dev_t *dev, int rc, JD_done_cb cb, void *data);

namespace {

// Terminals show at most this many amount buttons.
constexpr size_t kMaxAmounts = 6;

// A choice is a plain decimal number: digits only, fitting 64 bits.
bool parse_amount(const std::string &part, uint64_t *out) {
    if (part.empty())
        return false;
    for (char ch : part)
        if (!std::isdigit(static_cast<unsigned char>(ch)))
            return false;
    errno = 0;
    unsigned long long v = std::strtoull(part.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    *out = v;
    return true;
}

}  // namespace

extern "C" {

JD_loaddata_t *JD_dev_get_ld(JD_dev_t *dev) {
    return dev ? dev->ld : nullptr;
}

void JD_dev_set_ld(JD_dev_t *dev, const JD_loaddata_t *ld, int merge) {
    // The caller may hand back the device's own data (from JD_dev_get_ld):
    // copying or merging it onto itself changes nothing, and freeing it
    // first would lose it.
    if (!dev || ld == dev->ld)
        return;
    if (merge) {
        JD_load_merge(&dev->ld, ld);
        return;
    }
    JD_loaddata_t *copy = ld ? JD_load_duplicate(ld) : nullptr;
    JD_load_destroy(dev->ld);
    dev->ld = copy;
}

int JD_dev_select_amount(JD_dev_t *dev, int seltype, int trantype, uint64_t amount, JD_done_cb cb,
                         void *data) {
    if (!dev || !cb)
        return JD_RESULT_INVALIDUSE;
    const char *config = JD_load_get_configfield(dev->ld, seltype == JD_SELECT_AMOUNT_TIP
                                                              ? JD_LOAD_CONFIG_TIP_CHOICES
                                                              : JD_LOAD_CONFIG_CASHBACK_CHOICES);
    if (!config || !*config)
        return JD_RESULT_DEVICENOTLOADED;

    std::vector<uint64_t> amounts;
    bool other = false, any_part = false;
    std::string list(config), shown;
    size_t pos = 0;
    for (;;) {
        size_t bar = list.find('|', pos);
        std::string part =
            list.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        if (!part.empty()) {
            any_part = true;
            uint64_t v;
            if (parse_amount(part, &v)) {
                if (amounts.size() < kMaxAmounts) {
                    amounts.push_back(v);
                    if (!shown.empty())
                        shown += '|';
                    shown += std::to_string(v);
                }
            } else if (part[0] == 'o' || part[0] == 'O') {
                other = true;
            }
        }
        if (bar == std::string::npos)
            break;
        pos = bar + 1;
    }
    if (!any_part)
        return JD_RESULT_DEVICENOTLOADED;

    int rc = jd_ops_start(dev, JD_SLOT_SELECT_AMOUNT, "select amount", shown);
    if (rc != JD_RESULT_SUCCESS)
        return rc;
    // The list lives only for the call: drivers copy what they keep.
    rc = dev->ops.select_amount(dev, seltype, trantype, amount, amounts.data(), amounts.size(),
                                other ? 1 : 0);
    return jd_ops_finish(dev, rc, cb, data);
}

}  // extern "C"
