// The driver table: per device type the driver's create function and the
// constants the rest of the library asks for without a device object (model,
// maker, connection kinds, messaging type, USB HID ids, capabilities).
//
// Drivers are built in; nothing is loaded at run time. Every driver's create
// function is referenced strongly, so linking the table pulls the drivers out
// of the static library. JD_create answers none for a type with no entry.
#include <array>
#include <mutex>

#include "core/jd_internal.h"

namespace {

const uint16_t kRbaProducts[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
const JD_hid_ids_t kRbaHidIds[] = {{0x0B00, kRbaProducts, 5}, {0, nullptr, 0}};
const uint16_t kSpectrumProducts[] = {0x4010};
const JD_hid_ids_t kSpectrumHidIds[] = {{0x0ACD, kSpectrumProducts, 1}, {0, nullptr, 0}};
const uint16_t kAugustaProducts[] = {0x3820, 0x3920};
const JD_hid_ids_t kAugustaHidIds[] = {{0x0ACD, kAugustaProducts, 2}, {0, nullptr, 0}};

const unsigned kAllConns =
    JD_CONN_HID | JD_CONN_SERIAL | JD_CONN_BLUETOOTH | JD_CONN_IP | JD_CONN_IPCLIENT;

const JD_driver_entry_t kBuiltin[] = {
    {JD_DEV_TYPE_INGENICO_RBA, JD_dev_create_rba, "Ingenico RBA 14+", "Ingenico", kAllConns,
     JD_MESSAGING_FRAMED, kRbaHidIds, JD_RBA_CAPS_ANY},
    {JD_DEV_TYPE_INGENICO_TCPX, JD_dev_create_tcpx, "Ingenico TCPX", "Ingenico", JD_CONN_SERIAL,
     JD_MESSAGING_FRAMED, nullptr, JD_TCPX_GENERIC_CAPS},
    {JD_DEV_TYPE_VERIFONE_VX, JD_dev_create_xpi, "Verifone XPI", "Verifone", JD_CONN_SERIAL,
     JD_MESSAGING_FRAMED, nullptr, JD_XPI_CAPS_MX},
    {JD_DEV_TYPE_IDTECH_SPECTRUM_PRO, JD_dev_create_spectrum_pro, "ID TECH Spectrum Pro", "ID TECH",
     JD_CONN_HID | JD_CONN_SERIAL, JD_MESSAGING_NONE, kSpectrumHidIds, JD_SP_CAPS_PAIRED},
    {JD_DEV_TYPE_IDTECH_AUGUSTA, JD_dev_create_augusta, "ID TECH Augusta", "ID TECH", JD_CONN_HID,
     JD_MESSAGING_NONE, kAugustaHidIds, JD_AUG_CAPS},
};

// Entries tests put in place of (or beside) the built-in ones.
constexpr size_t kMaxTestTypes = 16;
std::mutex g_test_mutex;
std::array<bool, kMaxTestTypes> g_test_set{};
std::array<JD_driver_entry_t, kMaxTestTypes> g_test_entries{};

}  // namespace

const JD_driver_entry_t *jd_driver_find(JD_dev_type_t type) {
    unsigned t = (unsigned)type;
    if (t > 0 && t < kMaxTestTypes) {
        std::lock_guard<std::mutex> lock(g_test_mutex);
        if (g_test_set[t])
            return &g_test_entries[t];
    }
    for (const JD_driver_entry_t &e : kBuiltin)
        if (e.type == type)
            return &e;
    return nullptr;
}

void jd_driver_register_test(JD_dev_type_t type, const JD_driver_entry_t *entry) {
    unsigned t = (unsigned)type;
    if (t == 0 || t >= kMaxTestTypes)
        return;
    std::lock_guard<std::mutex> lock(g_test_mutex);
    g_test_set[t] = entry != nullptr;
    if (entry) {
        g_test_entries[t] = *entry;
        g_test_entries[t].type = type;
    }
}
