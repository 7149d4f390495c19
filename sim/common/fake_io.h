#pragma once
// The plumbing every fake terminal needs, written once: descriptors, the
// pseudo-terminal a driver opens as its serial line, the loopback listener a
// TCP driver connects to, the STX payload ETX LRC frame of the terminal
// links, and the command loop of the fakes' programs. Plain POSIX; fakes stay
// apart from the code they test, so nothing here comes from it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim::common {

constexpr unsigned char STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15;

// Milliseconds of the monotonic clock.
int64_t now_ms();

void set_nonblock(int fd);

// Writes all n bytes to a non-blocking descriptor, waiting (100 ms at a
// time) while it is full; gives up on an error or a closed peer.
void write_all(int fd, const void *data, size_t n);
inline void write_all(int fd, const std::string &bytes) {
    write_all(fd, bytes.data(), bytes.size());
}

// A pseudo-terminal: the master non-blocking, the slave raw (until the
// device sets its own line) and its path in *path. The caller keeps the
// slave open, so the master sees no hang-up between the device's opens.
bool open_pty(int *master, int *slave, std::string *path);

// Points link at target in one step (a symlink made beside it, then renamed
// over it), so the path never dangles while a device looks it up.
bool point_link(const std::string &link, const std::string &target);

// A non-blocking TCP listener on 127.0.0.1 at *port (0: the kernel picks
// one), which is set to the port bound. reuse_port lets a second socket bind
// the same port while the listener lives. -1 on failure.
int listen_loopback(uint16_t *port, bool reuse_port = false);

// A non-blocking pipe for waking a poll loop: false when none could be made.
bool wake_pipe(int *rd, int *wr);

// The XOR of n bytes.
unsigned char lrc(const void *data, size_t n);
// STX payload ETX LRC, the LRC over the payload and the ETX.
std::string lrc_frame(const std::string &payload);

// Takes one frame off the front of rx, which starts with STX.
enum class Taken { Partial, Good, BadLrc };
// Partial: the frame is not all there, nothing taken. Good and BadLrc: the
// frame is taken off rx and its payload (between STX and ETX) put in
// *payload.
Taken take_lrc_frame(std::string &rx, std::string *payload);

// Control bytes and bytes past 0x7E as \xHH, and back.
std::string escape(const std::string &in);
std::string unescape(const std::string &in);

// Runs a fake's commands, one per line, each answered with the text command
// returns and a line end, until command sets *quit: from standard input, or
// (serve_control) from a local socket at path, one connection at a time.
// serve_control ends the program (naming prog) when it cannot listen.
using Command = std::function<std::string(const std::string &line, bool *quit)>;
void serve_stdin(const Command &command);
void serve_control(const char *prog, const char *path, const Command &command);

}  // namespace sim::common
