// The key package load: the download-mode frames and messages against
// known bytes, the package check, the packet size, and whole runs on the
// fake terminal through download mode, its restart and the resume.
#include <unistd.h>

#include "jstdlib/text.h"
#include "xpi_rig.h"

namespace {

using namespace xpitest;

std::string hexs(const std::string &b) {
    return J_hex_encode((const unsigned char *)b.data(), b.size());
}
// Wraps a payload in one of the two download framings, with or without an ETX before the CRC. The
// wrapper hands back a malloc'd buffer that the caller owns, so it is copied and freed here.
std::string framed(bool etx, const std::string &payload) {
    size_t n = 0;
    unsigned char *f = (etx ? JD_xpi_ddl_wrapper_etx : JD_xpi_ddl_wrapper_noetx)(
        nullptr, (const unsigned char *)payload.data(), payload.size(), &n);
    std::string out((const char *)f, n);
    free(f);
    return out;
}

TEST(XpiDownloadFrames, KnownBytes) {
    // 0xFEE8 is the usual check value for the CRC-16 with polynomial 0x8005, start value 0 and no
    // bit reflection. The empty input shows the start value.
    EXPECT_EQ(JD_xpi_ddl_crc16((const unsigned char *)"123456789", 9), 0xFEE8);
    EXPECT_EQ(JD_xpi_ddl_crc16(nullptr, 0), 0);
    // The CRC covers the payload and the ETX but not the STX, and goes out high byte first. For
    // "C" the byte 43 gives 8189, and the ETX 03 turns that into 8A0C.
    EXPECT_EQ(hexs(framed(true, "C")), "0243038A0C");
    EXPECT_EQ(hexs(framed(true, "S")), "0253036A0F");
    EXPECT_EQ(hexs(framed(true, "U")), "0255037E0F");
    const unsigned char abc[] = {0x61, 0x62, 0x63};
    // A data message is "W", a two-byte length, a four-byte offset and the raw bytes, with both
    // numbers high byte first. It goes without ETX, since the length already tells where the data
    // ends; here the CRC DEBF follows the 63 directly.
    EXPECT_EQ(hexs(framed(false, JD_xpi_ddl_data(abc, 3, 0))),
              "02570003000000006162"
              "63DEBF");
    // The offset has four different bytes, so a swapped byte order would show.
    EXPECT_EQ(hexs(JD_xpi_ddl_data(abc, 2, 0x01020304)),
              "57000201020304"
              "6162");

    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 126 and 11 must come out as 2026 and
    // 12 in the header.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 19;
    t.tm_hour = 8;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(JD_xpi_ddl_header(2500, "XPIPubKey.PEM", t),
              "OD0000250000000000"
              "20261219080509"
              "XXXXXXXX"
              "XPIPubKey.PEM");
}

// The reader reports a result code and how many bytes to drop from the input. A whole frame is
// dropped even when its CRC is wrong, so the stream can move on; an incomplete one takes 0 bytes
// and stays until more arrive.
TEST(XpiDownloadFrames, Reader) {
    struct Case {
        std::string bytes;
        int rc;
        size_t taken;
        std::string payload;
    };
    std::string good = framed(true, "1,2,3");
    std::string bad = good;
    // Flips one bit in the last CRC byte. The payload and the ETX stay intact, so only the
    // checksum comparison can refuse the frame.
    bad.back() ^= 1;
    // The good frame is 9 bytes: STX, five of payload, ETX and two of CRC. With 8 of them the ETX
    // is seen but the CRC is short, which is a different code from having no ETX at all. An EOT in
    // front of a frame is delivered alone, with 1 byte taken, and the frame is left for the next
    // call.
    const Case cases[] = {
        {good + "xx", J_STXETX_OK, good.size(), "1,2,3"},
        {bad, J_STXETX_LRC_FAILED, bad.size(), ""},
        {good.substr(0, good.size() - 1), J_STXETX_NO_LRC, 0, ""},
        {"\x02"
         "1234",
         J_STXETX_NO_ETX, 0, ""},
        {"\x04", J_STXETX_NO_DATA, 0, ""},  // an EOT waits for five bytes
        {std::string("\x04") + good, J_STXETX_OK, 1, "\x04"},
        {"x1234", J_STXETX_NO_STX, 0, ""},
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a reader that leaves it unset on a failure is
        // noticed.
        size_t taken = 99;
        std::string payload;
        EXPECT_EQ(JD_xpi_ddl_unwrap_bytes((const unsigned char *)c.bytes.data(), c.bytes.size(),
                                          &taken, &payload),
                  c.rc)
            << hexs(c.bytes);
        EXPECT_EQ(taken, c.taken) << hexs(c.bytes);
        if (c.rc == J_STXETX_OK) {
            EXPECT_EQ(payload, c.payload);
        }
    }
}

// Hex is tried first and Base64 second. "AB12" would pass as either and is read as the two bytes
// AB 12, while "QUJD" holds letters outside the hex digits and falls through to Base64.
TEST(XpiKeyPackage, FileTextIsHexOnlyWhenItCanBeNothingElse) {
    struct Case {
        const char *text;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        {"DEADBEEF", true, "\xDE\xAD\xBE\xEF"},
        {"AB12", true, "\xAB\x12"},  // Base64 of hex digits only: read as hex
        {"QUJD", true, "ABC"},
        {"QUI=", true, "AB"},
        {"ABC", false, ""},  // odd and not Base64 either
        {"!!!!", false, ""},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> out;
        EXPECT_EQ(JD_xpi_decode_file(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
        }
    }
}

// The key type is judged before the pieces, and its name and value match in any letter case.
// KEYID, KEY, KEYIDP7S, KEYP7S and TERMID must be there; CERTIF and SPONSOR may be absent, though
// the message for a missing piece lists them too.
TEST(XpiKeyPackage, Check) {
    struct Case {
        const char *package;
        JD_result_t result;
        std::string text;
    };
    const std::string base = "KEYID:K1|KEY:QUJD|KEYIDP7S:QUJD|TERMID:1234";
    // Each text ends in "|" because the base items are appended to it; the base leaves out the key
    // type and KEYP7S, which the cases vary.
    const Case cases[] = {
        {"KEYTYPE:VerifoneRSA|KEYP7S:QUJD|", JD_RESULT_SUCCESS, ""},
        {"keytype:verifonersa|KEYP7S:0102|CERTIF:QUJD|SPONSOR:QUJD|", JD_RESULT_SUCCESS, ""},
        {"KEYP7S:QUJD|", JD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
        {"keytype:IngenicoRSA|KEYP7S:QUJD|", JD_RESULT_PARAMNOTSUPPORTED,
         "E2E key type (IngenicoRSA) not supported"},
        {"keytype:VerifoneRSA|", JD_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=found, KEYP7S=missing, "
         "CERTIF=missing, SPONSOR=missing, TERMID=found"},
        // Only absence counts: present but not decodable, or empty, is found
        // (its upload step skips it), and so are empty optional files.
        {"keytype:VerifoneRSA|KEYP7S:!!!!|", JD_RESULT_SUCCESS, ""},
        {"keytype:VerifoneRSA|KEYP7S:|CERTIF:|", JD_RESULT_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        J_kvs_t *pkg = JD_parse_key_package((std::string(c.package) + base).c_str());
        JD_xpi_outcome o = JD_xpi_check_package(pkg);
        EXPECT_EQ(o.result, c.result) << c.package;
        EXPECT_EQ(o.text, c.text) << c.package;
        J_kvs_destroy(pkg);
    }
    EXPECT_EQ(JD_xpi_check_package(nullptr).text, "E2E package is empty");
    // Both sides of the KEYID limit: 32 characters pass and 33 are refused.
    for (size_t n : {32u, 33u}) {
        std::string p = "keytype:VerifoneRSA|KEYID:" + std::string(n, 'K') +
                        "|KEY:QUJD|KEYIDP7S:QUJD|KEYP7S:QUJD|TERMID:1";
        J_kvs_t *pkg = JD_parse_key_package(p.c_str());
        EXPECT_EQ(JD_xpi_check_package(pkg).text,
                  n == 32 ? "" : "KEYID cannot exceed 32 characters");
        J_kvs_destroy(pkg);
    }
}

// The packet size is the eighth comma-separated field, and 4 of its bytes are not available for
// data: 1028 gives chunks of 1024. A reply that is refused leaves the chunk at 0.
TEST(XpiKeyPackage, PacketSize) {
    struct Case {
        const char *reply;
        uint64_t chunk;
        const char *text;
    };
    // The bounds come from the chunk that is left. Size 5 gives 1 byte and size 4 would give none;
    // 65539 gives 65535, the largest number the two-byte length of a data message can hold, so
    // 65540 is refused.
    const Case cases[] = {
        {"a,b,c,d,e,f,g,1028", 1024, ""},
        {"a,b,c,d,e,f,g,65539,i", 65535, ""},
        {"a,b,c,d,e,f,g,5", 1, ""},
        {"a,b,c,d,e,f,1028", 0, "Packet size not returned"},
        {"a,b,c,d,e,f,g,x", 0, "Could not parser packet size"},
        {"a,b,c,d,e,f,g,0", 0, "Could not parser packet size"},
        {"a,b,c,d,e,f,g,4", 0, "Packet size 4 not supported"},
        {"a,b,c,d,e,f,g,65540", 0, "Packet size 65540 not supported"},
    };
    for (const Case &c : cases) {
        uint64_t chunk = 0;
        JD_xpi_outcome o = JD_xpi_parse_packet_size(c.reply, &chunk);
        EXPECT_EQ(o.text, c.text) << c.reply;
        EXPECT_EQ(chunk, c.chunk) << c.reply;
    }
}

// --- on the fake terminal -------------------------------------------------------------

std::string bytes_of(size_t n, unsigned seed) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += (char)((i * 31 + seed) & 0xFF);
    return s;
}
std::string b64(const std::string &s) {
    return J_base64_encode((const unsigned char *)s.data(), s.size());
}

// A rig with an opened terminal and three files of known content. The terminal's encryption and
// key id are set before the open, so they are in place from the first exchange. The constructor
// uses ADD_FAILURE because the ASSERT macros return from the function and can't be used in a
// constructor.
struct Keys : Rig {
    std::string key = bytes_of(2500, 1), keyp7s = bytes_of(300, 2), keyidp7s = bytes_of(40, 3);
    explicit Keys(const std::string &encryption = "NOE", const std::string &key_id = "OLDKEY") {
        if (!make())
            return;
        term->with_state([&](fakexpi::State &s) {
            s.encryption = encryption;
            s.key_id = key_id;
        });
        if (open().result != JD_RESULT_SUCCESS)
            ADD_FAILURE() << "terminal did not open";
    }
    // KEYP7S goes in as hex and the other two files as Base64, so a load covers both ways of
    // decoding. CERTIF and SPONSOR are present but empty, which passes the check and uploads
    // nothing.
    std::string package(const std::string &keyid = "KEY0002") const {
        return "keytype:VerifoneRSA|KEYID:" + keyid + "|KEY:" + b64(key) +
               "|KEYP7S:" + J_hex_encode((const unsigned char *)keyp7s.data(), keyp7s.size()) +
               "|KEYIDP7S:" + b64(keyidp7s) + "|TERMID:1234|CERTIF:|SPONSOR:";
    }
    Outcome load(const std::string &pkg, bool reload = false) {
        return run(
            [&](JD_done_cb cb, void *d) {
                return JD_dev_load_e2e_keys(dev, pkg.c_str(), reload ? 1 : 0, cb, d);
            },
            60000);
    }
    // After a failed download: the terminal restarts; the device object
    // opens it again at 115200 and is usable.
    void expect_usable(int reboots_before) {
        // The count passed in has to be taken before the load starts; read afterwards, it could
        // already include the restart, and this wait would then run out.
        ASSERT_TRUE(term->wait_for([&] { return term->reboots() > reboots_before; }, 10000));
        EXPECT_EQ(dev->fan->unwrapper, JD_xpi_unwrapper);
        EXPECT_EQ(dev->fan->wrapper, nullptr);
        // The restart drops the connection; the caller opens the terminal again.
        ASSERT_TRUE(until([&] { return !dev->open && !dev->op_running; }, 20000));
        usleep(800 * 1000);
        Outcome o = open();
        EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        // A plain display command after the open shows that ordinary framing works again in both
        // directions.
        Outcome r =
            run([&](JD_done_cb cb, void *d) { return JD_dev_display_string(dev, "HELLO", cb, d); });
        EXPECT_EQ(r.result, JD_RESULT_SUCCESS);
    }
};

TEST(XpiKeyLoad, WritesTheFilesRestartsAndResumes) {
    // The terminal's key id differs from the package's KEY0002, so the load can't stop early as
    // already done.
    Keys rig("TRA", "OLDKEY");
    Outcome o = rig.load(rig.package());
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    fakexpi::State st = rig.term->state();
    EXPECT_TRUE(st.download_problems.empty()) << st.download_problems.front();
    EXPECT_EQ(st.downloads, 1);
    // "S" is the exit frame after a success; the failure tests expect "U" in its place.
    EXPECT_EQ(st.exit_code, "S");
    EXPECT_EQ(st.files.size(), 4u);
    EXPECT_EQ(st.files["XPIPubKey.PEM"], rig.key);
    EXPECT_EQ(st.files["XPIPubKey.PEM.p7s"], rig.keyp7s);
    EXPECT_EQ(st.files["XPIPubKeyID.DAT.p7s"], rig.keyidp7s);
    // This file has no item of its own in the package: its content is the KEYID text itself.
    EXPECT_EQ(st.files["XPIPubKeyID.DAT"], "KEY0002");
    EXPECT_EQ(st.files.count("Certif.crt"), 0u);
    // The 2500-byte key in chunks of 1024 (packet size 1028).
    // KEYP7S (300 bytes) and KEYIDP7S (40) went first, one chunk each.
    ASSERT_EQ(st.chunk_sizes.size(), 6u);
    EXPECT_EQ(st.chunk_sizes[0], 300u);
    // Two single-chunk files come before the key, so its chunks sit at index 2 to 4: 1024 + 1024 +
    // 452 = 2500. The one chunk left of the six belongs to the key id file. Offsets count within a
    // file, so the key starts again at 0.
    size_t key_first = 2;
    std::vector<size_t> sizes;
    std::vector<uint32_t> offsets;
    sizes.assign(st.chunk_sizes.begin() + key_first, st.chunk_sizes.begin() + key_first + 3);
    offsets.assign(st.chunk_offsets.begin() + key_first, st.chunk_offsets.begin() + key_first + 3);
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 1024, 2048}));
    // The package's TERMID 1234 arrives padded with zeros to eight digits.
    EXPECT_EQ(st.termid, "00001234");
    EXPECT_EQ(st.encryption, "TRA");
    EXPECT_EQ(st.reboots, 1);
    EXPECT_EQ(JD_dev_xpi_data(rig.dev)->encryption, JD_XPI_ENC_TRA);
    EXPECT_EQ(rig.dev->fan->unwrapper, JD_xpi_unwrapper);

    // The same package again: the terminal reports its key id; nothing written.
    size_t from = rig.mark();
    Outcome again = rig.load(rig.package());
    EXPECT_EQ(again.result, JD_RESULT_SUCCESS) << again.get("error");
    // Still the one download of the first load. The commands sent since the mark back this up: one
    // E14 and no *01.
    EXPECT_EQ(rig.term->state().downloads, 1);
    std::vector<std::string> cmds = rig.commands(from);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "*01"), 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "E14"), 1);
}

TEST(XpiKeyLoad, FailuresInDownloadModeLeaveItAndRestoreTheLink) {
    struct Case {
        const char *name;
        std::function<void(fakexpi::Terminal &)> arm;
        JD_result_t result;
        const char *text;
    };
    // Both replies are refused by the packet size parser, so the load is already in download mode
    // but has written no file when it fails. "1,2,3" has three fields where the size is expected
    // in the eighth.
    const Case cases[] = {
        {"packet size 4",
         [](fakexpi::Terminal &t) { t.with_state([](fakexpi::State &s) { s.packet_size = 4; }); },
         JD_RESULT_DEVICE_ERROR, "Packet size 4 not supported"},
        {"no packet size",
         [](fakexpi::Terminal &t) {
             t.with_state([](fakexpi::State &s) { s.enq_reply = "1,2,3"; });
         },
         JD_RESULT_DEVICE_ERROR, "Packet size not returned"},
    };
    Keys rig;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.term->clear_faults();
        // The cases share one terminal, so each starts from a usable packet size and no canned
        // reply. The exit code is cleared as well; otherwise the "U" of the first case would
        // satisfy the check in the second.
        rig.term->with_state([](fakexpi::State &s) {
            s.packet_size = 1028;
            s.enq_reply.clear();
            s.exit_code.clear();
        });
        c.arm(*rig.term);
        int reboots = rig.term->reboots();
        Outcome o = rig.load(rig.package());
        EXPECT_EQ(o.result, c.result) << o.get("error");
        if (c.text) {
            EXPECT_EQ(o.get("error"), c.text);
        }
        EXPECT_EQ(rig.term->state().exit_code, "U");
        rig.term->clear_faults();
        rig.expect_usable(reboots);
    }
}

// A cancel or a timeout in download mode sends nothing ("U" is not sent)
// and expects no restart: the link is put back at once, the terminal
// leaves download mode on its own, and the next operation works.
TEST(XpiKeyLoad, CancelOrTimeoutInDownloadModeSendsNothing) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "timeout");
        Keys rig;
        // Without an ACK for its data frame the load is held in the middle of a file, where it can
        // be cancelled or left to time out.
        rig.term->arm(fault(fakexpi::FaultKind::NoAck, "W", -1));
        int reboots = rig.term->reboots();
        std::string pkg = rig.package();
        Outcome o;
        ASSERT_EQ(JD_dev_load_e2e_keys(rig.dev, pkg.c_str(), 0, outcome_cb, &o), 1);
        if (cancel) {
            // Cancelling only after a data frame has reached the terminal makes sure the cancel
            // falls in download mode and not in the steps before it.
            ASSERT_TRUE(rig.until([&] { return rig.term->received_count("W") > 0; }));
            JD_cancel(rig.dev);
        }
        ASSERT_TRUE(rig.until([&] { return o.count > 0; }, 30000));
        EXPECT_EQ(o.result, cancel ? JD_RESULT_CANCEL : JD_RESULT_TIMEOUT) << o.get("error");
        EXPECT_EQ(rig.term->state().exit_code, "");
        for (const std::string &f : rig.term->received())
            EXPECT_TRUE(f != "U" && f != "S") << "exit frame " << f << " was sent";
        // No exit frame went out, so the device object must not be waiting for a restart that it
        // asked for. The terminal still restarts by itself later, which is what the last checks
        // wait for.
        EXPECT_FALSE(rig.dev->auto_reboot_expected);
        EXPECT_EQ(rig.dev->fan->unwrapper, JD_xpi_unwrapper);
        EXPECT_EQ(rig.dev->fan->wrapper, nullptr);
        rig.term->clear_faults();
        rig.expect_usable(reboots);
        EXPECT_EQ(rig.term->state().download_abandoned, 1);
    }
}

// A key id past 63 characters is read as its first 63: a different key,
// so the files are written, where reading it failed the load before.
TEST(XpiKeyLoad, LongKeyIdIsReadAsItsFirst63Characters) {
    Keys rig("TRA", std::string(70, 'Z'));
    Outcome o = rig.load(rig.package());
    EXPECT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    EXPECT_EQ(rig.term->state().downloads, 1);
}

// The terminal names its answer to "E10TRA" E11: the resume takes it.
TEST(XpiKeyLoad, ResumeTakesTheE11Answer) {
    Keys rig("TRA", "OLDKEY");
    Outcome o = rig.load(rig.package());
    ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
    bool answered = false;
    // Only entries sent by the terminal count. Without this check the test could pass on an answer
    // with another name and prove nothing about E11.
    for (const fakexpi::TranscriptEntry &e : rig.term->transcript())
        answered = answered || (!e.from_host && e.payload == "E11TRA");
    EXPECT_TRUE(answered);
    EXPECT_EQ(JD_dev_xpi_data(rig.dev)->encryption, JD_XPI_ENC_TRA);
}

// A package text that gives no "name:value" item is refused before any
// machine starts.
TEST(XpiKeyLoad, PackageWithoutItemsIsRefusedAtOnce) {
    Keys rig;
    size_t from = rig.mark();
    // None of these holds a usable item: "a:b:c" has one colon too many and "d" has none.
    for (const char *pkg : {"", "garbage", "a:b:c|d", "|||"}) {
        Outcome o;
        // The refusal is the return value of the call itself; a load that starts returns 1 and
        // reports through the callback.
        EXPECT_EQ(JD_dev_load_e2e_keys(rig.dev, pkg, 0, outcome_cb, &o), JD_RESULT_GENERICFAIL)
            << pkg;
        EXPECT_FALSE(rig.dev->op_running) << pkg;
    }
    // The condition is never true, so this simply runs for 300 ms and gives a late send the chance
    // to show up before the check.
    rig.until([] { return false; }, 300);
    EXPECT_TRUE(rig.sent(from).empty());
}

TEST(XpiKeyLoad, PackageRefusedBeforeAnythingIsSent) {
    Keys rig;
    size_t from = rig.mark();
    // Unlike a text without items, this one parses, so the refusal comes from the package check
    // and names the missing KEYP7S.
    Outcome o = rig.load("keytype:VerifoneRSA|KEYID:K|KEY:QUJD|KEYIDP7S:QUJD|TERMID:1");
    EXPECT_EQ(o.result, JD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_NE(o.get("error").find("KEYP7S=missing"), std::string::npos) << o.get("error");
    EXPECT_TRUE(rig.sent(from).empty());
    EXPECT_EQ(rig.term->state().downloads, 0);
}

}  // namespace

// A terminal that answers ENQ a byte every 600 ms never completes its
// answer within the step's 5 s: the wait for it is counted from the first
// byte, not restarted by every byte that comes.
TEST(XpiKeyLoad, TrickledPacketSizeEndsInTheStepsTime) {
    Keys rig;
    // At 600 ms a byte, about eight bytes fit into 5 s, while seven commas and "1028" alone make
    // 11. Each gap is far shorter than 5 s, so a wait restarted by every byte would not run out
    // between them.
    rig.term->with_state([](fakexpi::State &s) { s.enq_trickle_ms = 600; });
    Outcome o = rig.load(rig.package());
    EXPECT_EQ(o.result, JD_RESULT_TIMEOUT) << o.get("error");
    EXPECT_EQ(rig.dev->fan->unwrapper, JD_xpi_unwrapper);
    EXPECT_EQ(rig.dev->fan->wrapper, nullptr);
}

// A cancel while the cleanup waits for the ACK of its exit frame ("U"
// after a failure) does not leave the link in download framing.
TEST(XpiKeyLoad, CancelWhileLeavingDownloadModeRestoresTheLink) {
    Keys rig;
    // The unusable packet size makes the load fail on its own, which sends it into the cleanup;
    // the fault armed next then holds it there, waiting for the ACK.
    rig.term->with_state([](fakexpi::State &s) { s.packet_size = 4; });
    rig.term->arm(fault(fakexpi::FaultKind::NoAck, "U"));
    std::string pkg = rig.package();
    Outcome o;
    ASSERT_EQ(JD_dev_load_e2e_keys(rig.dev, pkg.c_str(), 0, outcome_cb, &o), 1);
    // Also ends when the load has already reported, so a run that finishes without the exit frame
    // does not sit here until the limit.
    ASSERT_TRUE(rig.until([&] { return rig.term->received_count("U") > 0 || o.count > 0; }));
    JD_cancel(rig.dev);
    ASSERT_TRUE(rig.until([&] { return o.count > 0; }));
    // The load had failed before the cancel came, so the test leaves open which of the two is
    // reported and only rules out success.
    EXPECT_NE(o.result, JD_RESULT_SUCCESS);
    EXPECT_EQ(rig.dev->fan->unwrapper, JD_xpi_unwrapper);
    EXPECT_EQ(rig.dev->fan->wrapper, nullptr);
    EXPECT_FALSE(rig.dev->auto_reboot_expected);
}
