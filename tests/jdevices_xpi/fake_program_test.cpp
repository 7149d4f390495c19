// The fake-xpi program as a person uses it: the first line out is the
// stable device path; the terminal answers on it as its options say, and
// the transcript comes out when it is stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fake_xpi.h"

namespace {

// Gathers output until the needle is in it or the time is up, and returns what it has either way,
// so callers check the result themselves. The search runs over the whole text, so a needle split
// between two reads is still found.
std::string read_until(int fd, const std::string &needle, int ms = 5000) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&p, 1, 20) > 0 ? read(fd, buf, sizeof buf) : 0;
        if (n > 0)
            got.append(buf, (size_t)n);
        else if (n < 0)
            break;
    }
    return got;
}

TEST(FakeXpiProgram, AnswersAsItsOptionsSayAndPrintsItsTranscript) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(FAKE_XPI_PROGRAM, FAKE_XPI_PROGRAM, "--model", "vx820", "--serial", "55554444",
              "--transcript", (char *)nullptr);
        // Reached only when execl fails. The 127 then fails the exit status check below, and _exit
        // keeps the child from running the test program's own exit handlers.
        _exit(127);
    }
    close(out[1]);
    std::string first = read_until(out[0], "\n");
    ASSERT_NE(first.find('\n'), std::string::npos);
    std::string path = first.substr(0, first.find('\n'));
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // The frames carry control bytes, which a terminal line in its default mode would echo,
    // translate or act on.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::string req = fakexpi::Terminal::frame("S95");
    ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
    std::string got = read_until(fd, "55554444");
    EXPECT_EQ(got.substr(0, 1), "\x06");
    EXPECT_NE(got.find("00vx820"), std::string::npos);
    EXPECT_NE(got.find("55554444"), std::string::npos);
    close(fd);
    kill(pid, SIGINT);
    // Read before waitpid, so the program can't block on a full pipe while the test waits for its
    // end.
    std::string rest = read_until(out[0], "term frame 00vx820");
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    // Death by the signal itself would fail here: the program has to catch SIGINT and exit with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(rest.find("host frame S95"), std::string::npos) << rest;
    EXPECT_NE(rest.find("term frame 00vx820"), std::string::npos) << rest;
}

}  // namespace
