// Linked into the test programs that need the service's fall-back port 8123,
// which is fixed by design: before main, the program (and so every service
// and fake it starts) moves into a network namespace of its own with only
// its own loopback, so its 8123 is free whatever else runs on the machine,
// a second test run included. That takes root (CAP_SYS_ADMIN); without it
// the program stays on the machine's network, the tests skip when 8123 is
// taken, and the CTest resource lock keeps one run's tests apart.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

const bool g_private_net = [] {
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr,
                     "note: no network namespace of this test's own (%s); port 8123 is "
                     "the machine's\n",
                     std::strerror(errno));
        return false;
    }
    if (!loopback_up()) {
        std::fprintf(stderr, "note: the private loopback did not come up\n");
        return false;
    }
    return true;
}();

}  // namespace
