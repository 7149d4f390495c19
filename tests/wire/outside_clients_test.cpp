// Outside clients against a listener made from the codec: openssl s_client
// with an STX frame, curl POSTing the XML body, and our own POS client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "codec_listener.h"
#include "fake_pellox.h"
#include "pos_client.h"

// POSIX leaves this declaration to the program; posix_spawnp gets it so that children inherit PATH
// and the rest of the environment.
extern char **environ;

namespace {

// The shell looks the name up on PATH and exits with 0 when it is found, so a machine without the
// tool skips the test instead of failing it.
bool have_tool(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A value of -1 means there is nothing to release. A test that closes a pipe end or reaps the
// process itself must put -1 back, because finish acts on whatever is still set.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
};

// Starts argv with its stdin and stdout on pipes.
Child spawn(std::vector<std::string> args) {
    int in[2], out[2];
    Child c;
    // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would hold
    // the write end of its own stdin and never see it end. The copies made by adddup2 as
    // descriptors 0 and 1 do stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return c;
    // The pointers lead into args, which is held by value and so outlives the spawn call; argv
    // must end with a null pointer.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. If it kept out[1] open, reading c.out would never reach
    // EOF after the child exits.
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// Reads until stop(bytes) holds, EOF, or 15 s.
template <typename Stop>
std::string read_until(int fd, Stop stop) {
    std::string bytes;
    // stop is tested before each round, also on the empty string. A round waits at most 100 ms and
    // reads at most 4096 bytes, so 150 rounds bound both the time and the amount read.
    for (int i = 0; i < 150 && !stop(bytes); i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        bytes.append(buf, size_t(n));
    }
    return bytes;
}

// s_client stays connected after its reply, so it is ended with SIGTERM, and waitpid then reaps it
// so that no zombie is left.
void finish(Child &c) {
    if (c.in >= 0)
        close(c.in);
    if (c.out >= 0)
        close(c.out);
    if (c.pid > 0) {
        kill(c.pid, SIGTERM);
        waitpid(c.pid, nullptr, 0);
    }
}

class OutsideClients : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("wire_listener." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(sim::make_tls_identity(dir_, "server", &id_));
        listener_ = std::make_unique<CodecListener>(id_.cert_file, id_.key_file);
        ASSERT_TRUE(listener_->ok()) << listener_->error();
    }
    void TearDown() override {
        // The listener goes first, which joins its thread, before the directory with its key and
        // certificate files is removed.
        listener_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    sim::TlsIdentity id_;
    std::unique_ptr<CodecListener> listener_;
};

TEST_F(OutsideClients, OpensslSClientSendsAnStxFrameAndGetsTheReplyFrame) {
    if (!have_tool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    // The server's own certificate is the trust anchor, and a failed check ends the handshake.
    // With -quiet no session details are printed, so stdout holds the reply bytes alone.
    Child c =
        spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener_->port()),
               "-CAfile", id_.cert_file, "-verify_return_error", "-quiet"});
    ASSERT_GT(c.pid, 0);
    // The literal is split because a hex escape swallows every hex digit after it: \x02 directly
    // followed by A1 would be read as one escape, and so would \x1c followed by b.
    const std::string frame =
        "\x02"
        "A1\x1c"
        "b_action=ping\r\nnote=\"two\r\nlines\"\r\n\x03";
    ASSERT_EQ(write(c.in, frame.data(), frame.size()), ssize_t(frame.size()));
    // The connection stays open after the reply, so ETX marks the end rather than EOF.
    std::string reply =
        read_until(c.out, [](const std::string &b) { return b.find('\x03') != std::string::npos; });
    finish(c);
    EXPECT_EQ(reply,
              "\x02"
              "A1\x1c"
              "b_errorcode=SUCCESS\r\nb_action=ping\r\nnote=\"two\r\nlines\"\r\n\x03");
}

TEST_F(OutsideClients, CurlPostsTheXmlBodyAndGetsAWellFormedDocument) {
    if (!have_tool("curl"))
        GTEST_SKIP() << "curl is not installed";
    const std::string body_file = (dir_ / "body.xml").string();
    // The blanks around 1.00 and the escaped characters are deliberate: the amount must come back
    // trimmed, and the verbiage must survive one decoding by the reader and one encoding by the
    // writer.
    std::ofstream(body_file) << "<?xml version=\"1.0\"?>\n<PelloxTrans><Trans identifier=\"42\">"
                                "<b_action>txnrequest</b_action><amount> 1.00 </amount>"
                                "<verbiage>a &amp; b &lt;c&gt;</verbiage></Trans></PelloxTrans>\n";
    Child c = spawn({"curl", "-sS", "--max-time", "15", "--cacert", id_.cert_file, "-H",
                     "Content-Type: text/xml", "--data-binary", "@" + body_file,
                     "https://127.0.0.1:" + std::to_string(listener_->port()) + "/"});
    ASSERT_GT(c.pid, 0);
    close(c.in);
    c.in = -1;
    // A stop that never holds reads up to EOF, which comes when curl exits.
    std::string out = read_until(c.out, [](const std::string &) { return false; });
    int status = 0;
    waitpid(c.pid, &status, 0);
    // The process is already reaped, and its id could belong to another one by now, so finish must
    // not signal it.
    c.pid = -1;
    finish(c);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(out.c_str())) << out;
    // pugixml returns an empty node or string for anything absent, so a missing element fails a
    // comparison below instead of crashing.
    pugi::xml_node resp = doc.child("PelloxResp").child("Resp");
    EXPECT_STREQ(doc.child("PelloxResp").child("DataTransferStatus").attribute("code").value(),
                 "SUCCESS");
    EXPECT_STREQ(resp.attribute("identifier").value(), "42");
    EXPECT_STREQ(resp.child("b_errorcode").text().get(), "SUCCESS");
    EXPECT_STREQ(resp.child("amount").text().get(), "1.00");
    EXPECT_STREQ(resp.child("verbiage").text().get(), "a & b <c>");
}

TEST_F(OutsideClients, PosClientRoundTripsBothFramingsAndCsv) {
    sim::pos::Options opt;
    opt.port = listener_->port();
    opt.ca_file = id_.cert_file;
    opt.timeout_ms = 10000;
    // The note needs quoting in the STX framing, since it holds both quotes and a line break; the
    // same pairs then go through XML.
    const sim::pos::Pairs req = {
        {"b_action", "status"}, {"note", "say \"hi\"\r\nbye"}, {"amount", "2.50"}};
    for (auto framing : {sim::pos::Framing::Stx, sim::pos::Framing::Xml}) {
        sim::pos::Reply r;
        std::string err;
        ASSERT_TRUE(sim::pos::send(opt, framing, "id-7", req, &r, &err)) << err;
        EXPECT_EQ(r.identifier, "id-7");
        std::map<std::string, std::string> got(r.pairs.begin(), r.pairs.end());
        EXPECT_EQ(got["b_errorcode"], "SUCCESS");
        EXPECT_EQ(got["note"], "say \"hi\"\r\nbye");
        EXPECT_EQ(got["amount"], "2.50");

        sim::pos::Reply csv;
        ASSERT_TRUE(sim::pos::send(opt, framing, "c", {{"b_action", "csvlist"}}, &csv, &err))
            << err;
        EXPECT_TRUE(csv.is_csv);
        EXPECT_EQ(csv.csv, CodecListener::kCsv);
    }
}

// The listener presents the "server" identity while the client trusts just "other", so the
// handshake must fail with a certificate error. The second send shows that the same listener still
// serves after that failure.
TEST_F(OutsideClients, PosClientRefusesAnUntrustedServerUnlessInsecure) {
    sim::TlsIdentity other;
    ASSERT_TRUE(sim::make_tls_identity(dir_, "other", &other));
    sim::pos::Options opt;
    opt.port = listener_->port();
    opt.ca_file = other.cert_file;
    opt.timeout_ms = 10000;
    sim::pos::Reply r;
    std::string err;
    EXPECT_FALSE(
        sim::pos::send(opt, sim::pos::Framing::Stx, "1", {{"b_action", "ping"}}, &r, &err));
    EXPECT_NE(err.find("certificate"), std::string::npos) << err;
    opt.ca_file.clear();
    opt.insecure = true;
    EXPECT_TRUE(sim::pos::send(opt, sim::pos::Framing::Stx, "1", {{"b_action", "ping"}}, &r, &err))
        << err;
}

// send returns true because a readable reply arrived; the refusal is found in the reply's pairs,
// not in err.
TEST_F(OutsideClients, MalformedFrameIsAnsweredWithTheReaderError) {
    sim::pos::Options opt;
    opt.port = listener_->port();
    opt.ca_file = id_.cert_file;
    opt.timeout_ms = 10000;
    sim::pos::Reply r;
    std::string err;
    // An empty identifier: the reader refuses the frame.
    ASSERT_TRUE(sim::pos::send(opt, sim::pos::Framing::Stx, "", {{"b_action", "ping"}}, &r, &err))
        << err;
    std::map<std::string, std::string> got(r.pairs.begin(), r.pairs.end());
    EXPECT_EQ(got["b_errorcode"], "INVALID_USE");
    EXPECT_EQ(got["verbiage"], "Missing FS");
}

TEST_F(OutsideClients, QvPosProgramPrintsTheReplyAsKeyValueLines) {
    const std::string where = "127.0.0.1:" + std::to_string(listener_->port());
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // The second = in note=a=b belongs to the value, since the first one ends the key. The CSV
    // case expects the text unchanged, with no key in front.
    const Case cases[] = {
        {{"--cafile", id_.cert_file, "--id", "Z9", where, "b_action=ping", "note=a=b"},
         "b_errorcode=SUCCESS\nb_action=ping\nnote=a=b\n"},
        {{"--xml", "--insecure", where, "b_action=csvlist"}, CodecListener::kCsv},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {QV_POS_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child child = spawn(argv);
        ASSERT_GT(child.pid, 0);
        close(child.in);
        child.in = -1;
        std::string out = read_until(child.out, [](const std::string &) { return false; });
        int status = 0;
        waitpid(child.pid, &status, 0);
        child.pid = -1;
        finish(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(out, c.want);
    }

    // An untrusted server: no reply printed, exit status 1.
    sim::TlsIdentity other;
    ASSERT_TRUE(sim::make_tls_identity(dir_, "other", &other));
    Child child = spawn({QV_POS_BINARY, "--cafile", other.cert_file, where, "b_action=ping"});
    close(child.in);
    child.in = -1;
    EXPECT_EQ(read_until(child.out, [](const std::string &) { return false; }), "");
    int status = 0;
    waitpid(child.pid, &status, 0);
    child.pid = -1;
    finish(child);
    // WIFEXITED is checked too, so that a crash does not pass for an ordinary failure exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
