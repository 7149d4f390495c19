// USB HID devices through hidraw, found with libudev.
//
// Reports cross the object whole, always in the form [report id][data]:
// that is what hidraw takes on write(2), and what it gives on read(2) for
// devices with numbered reports. For devices without report ids hidraw
// reads only the data, so the object puts the 0 id in front; the terminal
// layers above then see one form for every device.
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "io_internal.h"

namespace {

struct TestDevice {
    J_hid_info info;
    int fd;
    size_t report_size;
};

std::mutex g_test_mu;
std::vector<TestDevice> g_test_devices;

bool wanted(const J_hid_info &d, uint16_t vendor, const uint16_t *products, size_t count,
            const char *serial) {
    if (d.vendor != vendor)
        return false;
    if (count > 0 && products) {
        bool any = false;
        for (size_t i = 0; i < count; ++i) any = any || products[i] == d.product;
        if (!any)
            return false;
    }
    return !serial || !*serial || d.serial == serial;
}

std::string attr(udev_device *dev, const char *name) {
    const char *v = udev_device_get_sysattr_value(dev, name);
    return v ? v : "";
}

std::vector<J_hid_info> udev_hidraw_devices() {
    std::vector<J_hid_info> list;
    udev *u = udev_new();
    if (!u)
        return list;
    udev_enumerate *e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        udev_device *raw = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!raw)
            continue;
        const char *node = udev_device_get_devnode(raw);
        // The ids, serial number and names live on the USB device two levels up.
        udev_device *usb = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device");
        if (node && usb) {
            J_hid_info info;
            info.path = node;
            info.vendor =
                static_cast<uint16_t>(strtoul(attr(usb, "idVendor").c_str(), nullptr, 16));
            info.product =
                static_cast<uint16_t>(strtoul(attr(usb, "idProduct").c_str(), nullptr, 16));
            info.serial = attr(usb, "serial");
            info.manufacturer = attr(usb, "manufacturer");
            info.product_name = attr(usb, "product");
            list.push_back(std::move(info));
        }
        udev_device_unref(raw);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return list;
}

}  // namespace

// Walks the report descriptor: the longest output report in bytes, and
// whether reports carry ids. Answers 0 when the descriptor says nothing.
size_t jstd::hid_output_report_bytes(const unsigned char *d, size_t n, bool *numbered) {
    struct Globals {
        uint32_t size = 0, count = 0, id = 0;
    } g;
    std::vector<Globals> stack;
    std::map<uint32_t, uint64_t> bits;  // per report id
    *numbered = false;
    for (size_t i = 0; i < n;) {
        unsigned char prefix = d[i];
        if (prefix == 0xFE) {  // long item: size in the next byte
            if (i + 1 >= n)
                break;
            i += 3 + d[i + 1];
            continue;
        }
        size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + len > n)
            break;
        uint32_t v = 0;
        for (size_t k = 0; k < len; ++k) v |= uint32_t(d[i + 1 + k]) << (8 * k);
        int type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == 1) {
            if (tag == 7)
                g.size = v;
            if (tag == 9)
                g.count = v;
            if (tag == 8) {
                g.id = v;
                *numbered = true;
            }
            if (tag == 10)
                stack.push_back(g);
            if (tag == 11 && !stack.empty()) {
                g = stack.back();
                stack.pop_back();
            }
        } else if (type == 0 && tag == 9) {  // Output
            bits[g.id] += uint64_t(g.size) * g.count;
        }
        i += 1 + len;
    }
    uint64_t best = 0;
    for (auto &b : bits) best = std::max(best, b.second);
    return static_cast<size_t>((best + 7) / 8);
}

namespace {

int open_real(J_io_t **out, const J_hid_info &info) {
    int fd = open(info.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? J_IO_ERR_NOTFOUND : J_IO_ERR_OPEN;
    size_t report = 0;
    bool numbered = false;
    int dsize = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &dsize) == 0 && dsize > 0) {
        hidraw_report_descriptor desc{};
        desc.size = static_cast<uint32_t>(dsize);
        if (ioctl(fd, HIDIOCGRDESC, &desc) == 0)
            report = jstd::hid_output_report_bytes(desc.value, desc.size, &numbered);
    }
    // +1: the report id byte (0 for devices without numbered reports).
    J_io_t *io = jstd::io_new_packet(fd, report ? report + 1 : 65);
    if (!numbered)
        jstd::io_packet_prefix_input(io, 0);
    *out = io;
    return J_IO_OK;
}

}  // namespace

std::vector<J_hid_info> J_io_hid_enum(uint16_t vendor, const uint16_t *products, size_t count,
                                      const char *serial) {
    std::vector<J_hid_info> all;
    {
        std::lock_guard<std::mutex> lock(g_test_mu);
        for (const TestDevice &t : g_test_devices) all.push_back(t.info);
    }
    if (all.empty())
        all = udev_hidraw_devices();
    std::vector<J_hid_info> list;
    for (J_hid_info &d : all)
        if (wanted(d, vendor, products, count, serial))
            list.push_back(std::move(d));
    return list;
}

int J_io_hid_create_one(J_io_t **out, uint16_t vendor, const uint16_t *products, size_t count,
                        const char *serial) {
    if (!out)
        return J_IO_ERR_INVALID;
    *out = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_test_mu);
        if (!g_test_devices.empty()) {
            for (const TestDevice &t : g_test_devices) {
                if (!wanted(t.info, vendor, products, count, serial))
                    continue;
                // A hidraw node queues reports per open file: what the
                // device sent while nobody had it open is gone at the next
                // open. The pair's end is shared by every open, so its
                // leftovers are dropped here, or a later session would read
                // the reports a closed one never took.
                char leftover[4096];
                while (recv(t.fd, leftover, sizeof leftover, MSG_DONTWAIT) > 0) {
                }
                // Each open gets its own descriptor, so closing the object
                // leaves the registered device usable for the next open.
                int fd = fcntl(t.fd, F_DUPFD_CLOEXEC, 0);
                if (fd < 0)
                    return J_IO_ERR_RESOURCE;
                *out = jstd::io_new_packet(fd, t.report_size);
                return J_IO_OK;
            }
            return J_IO_ERR_NOTFOUND;
        }
    }
    int last = J_IO_ERR_NOTFOUND;
    for (const J_hid_info &d : J_io_hid_enum(vendor, products, count, serial)) {
        last = open_real(out, d);
        if (last == J_IO_OK)
            return J_IO_OK;
    }
    return last;
}

void J_io_hid_test_add(const J_hid_info &info, int fd, size_t report_size) {
    std::lock_guard<std::mutex> lock(g_test_mu);
    g_test_devices.push_back(TestDevice{info, fd, report_size});
}

bool J_io_hid_test_remove(const char *path) {
    std::lock_guard<std::mutex> lock(g_test_mu);
    for (auto it = g_test_devices.begin(); it != g_test_devices.end(); ++it) {
        if (path && it->info.path == path) {
            close(it->fd);
            g_test_devices.erase(it);
            return true;
        }
    }
    return false;
}

void J_io_hid_test_clear(void) {
    std::lock_guard<std::mutex> lock(g_test_mu);
    for (const TestDevice &t : g_test_devices) close(t.fd);
    g_test_devices.clear();
}
