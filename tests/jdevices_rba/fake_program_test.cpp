// The fake-rba program as the main-job script and a person use it: a
// profile file sets the terminal up, the first line out says where it is,
// and commands on its control socket arm faults and read the transcript.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fake_rba.h"

namespace {

// Waits until at least `want` bytes are there or ms have passed, and returns what came. One read
// takes up to 4096 bytes, so the result can be longer than `want`; want = 1 means "the next piece,
// whatever its size".
std::string read_some(int fd, size_t want, int ms = 3000) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        // Polling in slices of 20 ms lets the loop look at its deadline again while the line is
        // silent.
        ssize_t n = poll(&p, 1, 20) > 0 ? read(fd, buf, sizeof buf) : 0;
        if (n > 0)
            got.append(buf, (size_t)n);
        else if (n < 0)
            break;
    }
    return got;
}

// One command on the control socket; the answer ends with "ok" or "error...".
std::string control(const std::string &path, const std::string &cmd) {
    // Each command gets a connection of its own, closed once its answer is in.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Up to 200 tries 10 ms apart give the program about 2 s to start listening on its socket.
    for (int i = 0; i < 200 && connect(fd, (sockaddr *)&a, sizeof a) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string line = cmd + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end && out.find("ok\n") == std::string::npos &&
           out.find("error") == std::string::npos)
        out += read_some(fd, 1, 50);
    close(fd);
    return out;
}

TEST(FakeRbaProgram, ProfileSetsTheTerminalUpAndTheControlSocketArmsFaults) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char dir[] = "/tmp/fake-rba-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string profile = std::string(dir) + "/profile", sock = std::string(dir) + "/control";
    // The temporary stream closes at the end of this statement, so the whole profile is on disk
    // before the program starts.
    std::ofstream(profile) << "# a terminal that is not the default\nmodel = iPP350\n"
                              "serial = 87654321\nconfig.4.10 = 87654321\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(FAKE_RBA_PROGRAM, FAKE_RBA_PROGRAM, "--tcp", "--profile", profile.c_str(),
              "--control", sock.c_str(), (char *)nullptr);
        // Reached only if execl failed. _exit leaves without running the test process's exit
        // handlers a second time in the child.
        _exit(127);
    }
    // With the parent's write end closed, only the child's side holds the pipe open for writing.
    close(out[1]);
    std::string first = read_some(out[0], 1);
    // The line may come in pieces. An empty piece means 3 s of silence and ends the loop, so the
    // check below reports what there was.
    while (first.find('\n') == std::string::npos) {
        std::string more = read_some(out[0], 1);
        if (more.empty())
            break;
        first += more;
    }
    ASSERT_EQ(first.rfind("127.0.0.1:", 0), 0u) << first;
    uint16_t port = (uint16_t)atoi(first.c_str() + 10);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);

    // The literal is split because a hex escape takes in every hex digit after it: "\x1D10" would
    // be one escape and not 0x1D followed by "10".
    std::string req = fakerba::Terminal::frame(
        "61.4\x1D"
        "10");
    ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
    // 87654321 is what the profile's config.4.10 line set, so this answer shows that the file was
    // read.
    std::string want = "\x06" + fakerba::Terminal::frame(
                                    "61.24\x1D"
                                    "10\x1D"
                                    "87654321");
    EXPECT_EQ(read_some(fd, want.size()), want);
    // Without this ACK the terminal would send its answer again, and the copy would get into the
    // reads below.
    ASSERT_EQ(write(fd, "\x06", 1), 1);

    EXPECT_EQ(control(sock, "arm nak 11"), "ok\n");
    req = fakerba::Terminal::frame("11.");
    ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
    EXPECT_EQ(read_some(fd, 1), "\x15");
    // The transcript prints control bytes as text such as \x1d, hence the doubled backslashes
    // below. ">" marks frames to the terminal and "<" frames from it; the frame answered with NAK
    // is listed too.
    std::string t = control(sock, "transcript");
    EXPECT_NE(t.find("> 61.4\\x1d10\n"), std::string::npos) << t;
    EXPECT_NE(t.find("< 61.24\\x1d10\\x1d87654321\n"), std::string::npos) << t;
    EXPECT_NE(t.find("> 11.\n"), std::string::npos) << t;
    EXPECT_EQ(control(sock, "arm bogus 11"), "error: usage: arm KIND ID|* [COUNT [ARG]]\n");
    EXPECT_EQ(control(sock, "answer-delay 11"), "error: usage: answer-delay ID|* MS\n");
    EXPECT_EQ(control(sock, "answer-delay 23 50"), "ok\n");

    // A card in the slot answers the card request.
    EXPECT_EQ(control(sock, "card nosuch"), "error: unknown card profile\n");
    EXPECT_EQ(control(sock, "card visa_swipe"), "ok\n");
    req = fakerba::Terminal::frame(
        "23.SWIPE\x1CKWCCOD.K3Z\x1C"
        "1\x1CM");
    ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
    std::string card = read_some(fd, 1);
    // The length of the card answer is not known here, so pieces are added until the ETX (0x03)
    // that ends the payload.
    while (card.find('\x03') == std::string::npos) {
        std::string more = read_some(fd, 1);
        if (more.empty())
            break;
        card += more;
    }
    EXPECT_EQ(card.rfind("\x06\x02"
                         "23.0MB4761739001010010^",
                         0),
              0u)
        << card;

    control(sock, "quit");
    int status = 0;
    // Up to 300 looks 10 ms apart, about 3 s, for the program to exit.
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the loop already collected the child, this call returns -1 and nothing is killed. It
    // returns 0 only while the program still runs.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "fake-rba did not stop on quit";
    }
    close(fd);
    close(out[0]);
    // rmdir takes only an empty directory, so the profile has to go first.
    unlink(profile.c_str());
    rmdir(dir);
}

}  // namespace
