// The driver table: per device type the driver's create function and the
// constants the rest of the library asks for without a device object (name,
// model, maker, connection kinds, messaging type, USB HID ids, capabilities,
// where the device lists show it). This is the one place in the core that
// names a driver: the type names, the type list and the HID list are all
// built from it.
//
// Drivers are built in; nothing is loaded at run time. Every driver's create
// function is referenced strongly, so linking the table pulls the drivers out
// of the static library. JD_create answers none for a type with no entry.
#include <array>
#include <mutex>

#include "core/jd_internal.h"

// The drivers' create functions (each in its own folder; answer 1, or 0 to
// refuse). Each fills dev->ops, dev->driver_data and its settings.
int JD_dev_create_rba(JD_dev_t *dev);
int JD_dev_create_tcpx(JD_dev_t *dev);
int JD_dev_create_xpi(JD_dev_t *dev);
int JD_dev_create_spectrum_pro(JD_dev_t *dev);
int JD_dev_create_augusta(JD_dev_t *dev);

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
    {.type = JD_DEV_TYPE_INGENICO_RBA,
     .create = JD_dev_create_rba,
     .name = "ingenico_rba",
     .model = "Ingenico RBA 14+",
     .manuf = "Ingenico",
     .conns = kAllConns,
     .messaging = JD_MESSAGING_FRAMED,
     .hid_ids = kRbaHidIds,
     .caps = JD_RBA_CAPS_ANY,
     .listing = JD_LISTED},
    {.type = JD_DEV_TYPE_INGENICO_TCPX,
     .create = JD_dev_create_tcpx,
     .name = "ingenico_tcpx",
     .model = "Ingenico TCPX",
     .manuf = "Ingenico",
     .conns = JD_CONN_SERIAL,
     .messaging = JD_MESSAGING_FRAMED,
     .hid_ids = nullptr,
     .caps = JD_TCPX_GENERIC_CAPS,
     .listing = JD_LISTED_ON_REQUEST},
    {.type = JD_DEV_TYPE_VERIFONE_VX,
     .create = JD_dev_create_xpi,
     .name = "verifone_vx",
     .model = "Verifone XPI",
     .manuf = "Verifone",
     .conns = JD_CONN_SERIAL,
     .messaging = JD_MESSAGING_FRAMED,
     .hid_ids = nullptr,
     .caps = JD_XPI_CAPS_MX,
     .listing = JD_LISTED},
    {.type = JD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
     .create = JD_dev_create_spectrum_pro,
     .name = "idtech_spectrum_pro",
     .model = "ID TECH Spectrum Pro",
     .manuf = "ID TECH",
     .conns = JD_CONN_HID | JD_CONN_SERIAL,
     .messaging = JD_MESSAGING_NONE,
     .hid_ids = kSpectrumHidIds,
     .caps = JD_SP_CAPS_PAIRED,
     .listing = JD_LISTED},
    {.type = JD_DEV_TYPE_IDTECH_AUGUSTA,
     .create = JD_dev_create_augusta,
     .name = "idtech_augusta",
     .model = "ID TECH Augusta",
     .manuf = "ID TECH",
     .conns = JD_CONN_HID,
     .messaging = JD_MESSAGING_NONE,
     .hid_ids = kAugustaHidIds,
     .caps = JD_AUG_CAPS,
     .listing = JD_LISTED},
};

// Entries tests put in place of (or beside) the built-in ones.
constexpr size_t kMaxTestTypes = 16;
std::mutex g_test_mutex;
std::array<bool, kMaxTestTypes> g_test_set{};
std::array<JD_driver_entry_t, kMaxTestTypes> g_test_entries{};

}  // namespace

std::span<const JD_driver_entry_t> jd_drivers(void) {
    return kBuiltin;
}

const JD_driver_entry_t *jd_driver_builtin(JD_dev_type_t type) {
    for (const JD_driver_entry_t &e : kBuiltin)
        if (e.type == type)
            return &e;
    return nullptr;
}

const JD_driver_entry_t *jd_driver_find(JD_dev_type_t type) {
    unsigned t = (unsigned)type;
    if (t > 0 && t < kMaxTestTypes) {
        std::lock_guard<std::mutex> lock(g_test_mutex);
        if (g_test_set[t])
            return &g_test_entries[t];
    }
    return jd_driver_builtin(type);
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
