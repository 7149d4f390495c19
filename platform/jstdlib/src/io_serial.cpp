// Serial ports through termios, raw mode. Works on pseudo-terminals as well,
// which is how the terminal fakes are reached in tests.
#include <errno.h>
#include <fcntl.h>
#include <libserialport.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>

#include "io_internal.h"

namespace {

// Opens a terminal device as a stream object and lists the ports present. To create a port, the
// requested rate is looked up in a fixed table, the device is opened non-blocking, and its termios
// settings are made raw, adjusted and written back before the descriptor is wrapped in a J_io_t. A
// later rate change uses the same table on the open descriptor. Listing is separate: it joins what
// libserialport finds with a mutex-guarded list of entries added by tests.
struct Speed {
    int baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

// Exact matches only: 9600 gives B9600, while 9601 returns false and leaves *out unset, so callers
// must check the result before using the speed.
bool speed_code(int baud, speed_t *out) {
    for (const Speed &s : kSpeeds)
        if (s.baud == baud) {
            *out = s.code;
            return true;
        }
    return false;
}

// mode: bits 0-3 data bits (0 = 8, 1 = 7), bits 4-5 parity (0 none, 1 even,
// 2 odd), bit 6 two stop bits. Anything else is refused rather than guessed.
bool apply_mode(termios *t, int flow, int mode) {
    // Any bit above bit 6 is refused. For example, 0x51 passes: data 1 gives CS7, parity 1 gives
    // even, and bit 6 adds the second stop bit.
    if (mode & ~0x7F)
        return false;
    int data = mode & 0x0F, parity = (mode >> 4) & 0x3;
    if (data > 1 || parity == 3)
        return false;
    // These bits still hold the port's previous settings, so they are cleared before the new
    // choice is OR-ed in.
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t->c_cflag |= (data == 1 ? CS7 : CS8) | CLOCAL | CREAD;
    if (parity)
        t->c_cflag |= PARENB | (parity == 2 ? PARODD : 0);
    if (mode & J_SERIAL_2_STOP_BITS)
        t->c_cflag |= CSTOPB;
    t->c_iflag &= ~(IXON | IXOFF | IXANY);
    switch (flow) {
        case J_SERIAL_FLOW_NONE:
            break;
        case J_SERIAL_FLOW_RTSCTS:
            t->c_cflag |= CRTSCTS;
            break;
        case J_SERIAL_FLOW_XONXOFF:
            t->c_iflag |= IXON | IXOFF;
            break;
        default:
            return false;
    }
    // A read is satisfied by a single byte, with no inter-byte timer.
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    return true;
}

}  // namespace

int J_io_serial_create(J_io_t **out, const char *path, int baud, int flow, int mode, int flags) {
    if (!out)
        return J_IO_ERR_INVALID;
    *out = nullptr;
    (void)flags;  // reserved
    if (!path || !*path || baud <= 0)
        return J_IO_ERR_INVALID;
    speed_t speed;
    if (!speed_code(baud, &speed))
        return J_IO_ERR_CONFIG;
    // O_NOCTTY: a port must never become our controlling terminal, or a
    // hang-up on it would signal the whole service.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENODEV || errno == ENXIO ? J_IO_ERR_NOTFOUND
                                                                    : J_IO_ERR_OPEN;
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return J_IO_ERR_CONFIG;  // not a terminal
    }
    // Must come before apply_mode: cfmakeraw forces CS8 and clears PARENB and IXON, which would
    // undo a 7-bit, parity or XON/XOFF choice.
    cfmakeraw(&t);
    // Everything up to tcsetattr edits only the local copy, so a refused mode or flow leaves the
    // device's settings unchanged.
    if (!apply_mode(&t, flow, mode) || cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return J_IO_ERR_CONFIG;
    }
    tcflush(fd, TCIOFLUSH);  // nothing stale from before we opened it
    J_io_t *io = jstd::io_new_stream(fd);
    *out = io;
    return J_IO_OK;
}

// Starts from the port's current settings, so framing and flow control survive the change. TCSANOW
// applies it without waiting for pending output to drain.
int J_io_serial_set_baud(J_io_t *io, int baud) {
    speed_t speed;
    if (!io || io->fd < 0 || baud <= 0)
        return J_IO_ERR_INVALID;
    if (!speed_code(baud, &speed))
        return J_IO_ERR_CONFIG;
    termios t;
    if (tcgetattr(io->fd, &t) != 0 || cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
        tcsetattr(io->fd, TCSANOW, &t) != 0)
        return J_IO_ERR_CONFIG;
    return J_IO_OK;
}

namespace {
std::mutex test_ports_lock;
std::vector<J_serial_port_info> test_ports;
}  // namespace

void J_io_serial_test_add(const J_serial_port_info &info) {
    std::lock_guard<std::mutex> g(test_ports_lock);
    test_ports.push_back(info);
}

void J_io_serial_test_clear(void) {
    std::lock_guard<std::mutex> g(test_ports_lock);
    test_ports.clear();
}

// When enumeration fails, the result still holds the test entries. They come last, and duplicates
// are kept.
std::vector<J_serial_port_info> J_io_serial_list(void) {
    std::vector<J_serial_port_info> list;
    sp_port **ports = nullptr;
    if (sp_list_ports(&ports) == SP_OK) {
        for (sp_port **p = ports; p && *p; ++p) {
            J_serial_port_info info;
            const char *name = sp_get_port_name(*p);
            const char *descr = sp_get_port_description(*p);
            info.path = name ? name : "";
            info.description = descr ? descr : "";
            if (!info.path.empty())
                list.push_back(std::move(info));
        }
        sp_free_port_list(ports);
    }
    // Taken only after the port scan, so adding or clearing test entries never waits for device
    // enumeration.
    std::lock_guard<std::mutex> g(test_ports_lock);
    list.insert(list.end(), test_ports.begin(), test_ports.end());
    return list;
}
