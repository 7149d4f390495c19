// A peer that hangs up gives a write an error (EPIPE) in every program of the
// test rig, rather than SIGPIPE, which would kill the program and with it
// every test it runs: this test program itself, which uses nothing that
// would set that up on the side, and the fakes' and the POS client's own
// programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(TestRig, AWriteToAPeerThatHungUpFailsWithoutKillingTheTestProgram) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(write(sv[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

// Whether the running process pid ignores SIGPIPE, from its /proc status.
bool ignores_sigpipe(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    }
    return false;
}

// Waits until fd is readable, for at most 10 s.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

// Each program is started and looked at once it is at work: a fake once it
// printed where it listens, the POS client once it has connected (to a
// listener here that never answers).
TEST(TestRig, FakeAndPosClientProgramsIgnoreSigpipe) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, (sockaddr *)&a, &len), 0);
    std::string pos_target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct Program {
        const char *path;
        std::vector<std::string> args;
        bool connects;  // looked at once it connected here, not once it printed
    } programs[] = {
        {QV_FAKE_RBA_PROGRAM, {"--tcp"}, false},
        {QV_LINKPEER_PROGRAM, {"--tcp"}, false},
        {QV_POS_PROGRAM, {"--insecure", pos_target, "b_action=ping"}, true},
    };
    for (const Program &p : programs) {
        SCOPED_TRACE(p.path);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Born with SIGPIPE at its default, whatever this program does.
            signal(SIGPIPE, SIG_DFL);
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char *> argv{const_cast<char *>(p.path)};
            for (const std::string &arg : p.args) argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(p.path, argv.data());
            _exit(127);
        }
        close(out[1]);
        int conn = -1;
        if (p.connects) {
            ASSERT_TRUE(readable(listener));
            conn = accept(listener, nullptr, nullptr);
            ASSERT_GE(conn, 0);
        } else {
            ASSERT_TRUE(readable(out[0]));
        }
        EXPECT_TRUE(ignores_sigpipe(pid));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (conn >= 0)
            close(conn);
        close(out[0]);
    }
    close(listener);
}

}  // namespace
