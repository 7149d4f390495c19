// Descriptors, pseudo-terminals, the loopback listener, LRC frames and the
// command loop of the fakes.
#include "fake_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "jstdlib/event.h"

namespace sim::common {

int64_t now_ms() {
    // The platform's clock, so the fakes' delays run on the simulated clock
    // when a test installed one (the real monotonic clock otherwise).
    return J_time_ms_monotonic();
}

void set_nonblock(int fd) {
    // The flags are read first and only O_NONBLOCK is added, so the descriptor's other status
    // flags survive.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    size_t off = 0;
    // A negative descriptor makes the call a no-op. A short write only moves off forward, and the
    // next round sends the rest.
    while (fd >= 0 && off < n) {
        ssize_t w = ::write(fd, p + off, n - off);
        if (w > 0) {
            off += (size_t)w;
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The poll's result is not looked at: after a timeout or a hang-up the next write is
            // what decides whether to go on or give up.
            pollfd q{fd, POLLOUT, 0};
            ::poll(&q, 1, 100);
        } else {
            return;
        }
    }
}

bool open_pty(int *master, int *slave, std::string *path) {
    char name[256] = "";
    if (openpty(master, slave, name, nullptr, nullptr) != 0)
        return false;
    // Neither end may be inherited by a program a test starts meanwhile: a
    // service holding the terminal's end would never see it unplugged.
    fcntl(*master, F_SETFD, FD_CLOEXEC);
    fcntl(*slave, F_SETFD, FD_CLOEXEC);
    termios tio;
    if (tcgetattr(*slave, &tio) == 0) {
        // Without raw mode the terminal would echo the master's bytes back to it and translate
        // line ends and control characters, which breaks binary frames.
        cfmakeraw(&tio);
        tcsetattr(*slave, TCSANOW, &tio);
    }
    set_nonblock(*master);
    *path = name;
    return true;
}

bool point_link(const std::string &link, const std::string &target) {
    std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    // symlink fails when its path exists, hence the unlink of a leftover before it. rename then
    // replaces link atomically.
    return ::symlink(target.c_str(), tmp.c_str()) == 0 && ::rename(tmp.c_str(), link.c_str()) == 0;
}

int listen_loopback(uint16_t *port, bool reuse_port) {
    // Not inherited by a program a test starts meanwhile.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted fake bind its port again while connections of the last run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    if (::bind(fd, (sockaddr *)&a, sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    // With port 0 the kernel chose the number at bind, so it is read back from the socket.
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    set_nonblock(fd);
    return fd;
}

bool wake_pipe(int *rd, int *wr) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    *rd = fds[0];
    *wr = fds[1];
    // A wake written to a full pipe then fails at once instead of blocking, and nothing is lost,
    // as the pipe is readable already. The reader can likewise drain it until empty.
    set_nonblock(*rd);
    set_nonblock(*wr);
    return true;
}

unsigned char lrc(const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned char x = 0;
    for (size_t i = 0; i < n; i++) x ^= p[i];
    return x;
}

std::string lrc_frame(const std::string &payload) {
    std::string f(1, (char)STX);
    f += payload;
    f.push_back((char)ETX);
    // Skips the STX at index 0. Payload "A" gives 02 41 03 and then 41 ^ 03 = 42.
    f.push_back((char)lrc(f.data() + 1, f.size() - 1));
    return f;
}

Taken take_lrc_frame(std::string &rx, std::string *payload) {
    // The first ETX after the STX ends the payload, so a payload must not hold the byte 03. The
    // LRC may be 03 itself, since it is taken by position. An empty rx finds nothing and counts as
    // Partial.
    size_t etx = rx.find((char)ETX, 1);
    if (etx == std::string::npos || etx + 1 >= rx.size())
        return Taken::Partial;
    // etx is also the number of bytes from index 1 through the ETX. For 02 41 03 42 it is 2: 41 ^
    // 03 is compared with rx[3], and four bytes are erased below.
    bool ok = lrc(rx.data() + 1, etx) == (unsigned char)rx[etx + 1];
    *payload = rx.substr(1, etx - 1);
    rx.erase(0, etx + 2);
    return ok ? Taken::Good : Taken::BadLrc;
}

std::string escape(const std::string &in) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two digits rather
    // than sign-extended.
    for (unsigned char c : in) {
        if (c < 0x20 || c >= 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

std::string unescape(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        // Needs all four characters of \xHH; a cut-off or different sequence is copied as it
        // stands.
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            out.push_back((char)strtol(in.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

void serve_stdin(const Command &command) {
    bool quit = false;
    std::string line;
    while (!quit && std::getline(std::cin, line)) {
        printf("%s\n", command(line, &quit).c_str());
        // Output to a pipe is buffered in blocks, so a program waiting for the answer would not
        // see it without the flush.
        fflush(stdout);
    }
}

void serve_control(const char *prog, const char *path, const Command &command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    // A socket file left by an earlier run would make bind fail.
    unlink(path);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
        fprintf(stderr, "%s: cannot listen on %s\n", prog, path);
        exit(1);
    }
    bool quit = false;
    while (!quit) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            continue;
        FILE *io = fdopen(c, "r+");
        char buf[4096];
        // Ends when the client closes, and the outer loop accepts the next one. A command that
        // sets quit still gets its answer before both loops end.
        while (!quit && fgets(buf, sizeof buf, io)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            fprintf(io, "%s\n", command(line, &quit).c_str());
            fflush(io);
        }
        // Closes c too, which the stream has owned since fdopen.
        fclose(io);
    }
    close(fd);
    unlink(path);
}

}  // namespace sim::common
