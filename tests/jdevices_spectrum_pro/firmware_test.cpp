// The Spectrum Pro firmware update through the library's upload call
// against the fake reader: which processor the file name picks, how the
// image is cut into blocks, the names and sizes refused before anything is
// sent, and the reader's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sp_rig.h"

using namespace sptest;

namespace {

// An image whose bytes differ block to block, so a block sent twice or out
// of place shows in the image the reader took.
std::string image(size_t n) {
    std::string s(n, '\0');
    // Since 7 * 256 is a multiple of 256, the first term alone repeats every 256 bytes and would
    // make all full 4096-byte blocks equal. The i / 4096 term moves the pattern on by one per 4096
    // bytes: the blocks starting at offsets 256, 4352 and 8448 begin with 0, 1 and 2.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 4096) & 0xFF);
    return s;
}

// Keeps only the lengths of the recorded blocks, in order, so the cut can be compared separately
// from the content, which the tests check through fw_images.
std::vector<size_t> block_sizes(const spfake::Reader::State &st) {
    std::vector<size_t> out;
    for (const std::string &b : st.fw_blocks) out.push_back(b.size());
    return out;
}

}  // namespace

// 257 bytes is the smallest image accepted here: it fills the 256-byte first block and leaves one
// byte for a second. One byte less is refused, as a later test shows.
TEST(SpectrumProFirmware, A257ByteImageGoesAsTwoBlocksOnTheK21) {
    for (Line l : {Line::Serial, Line::Hid}) {
        SCOPED_TRACE(name(l));
        Rig r(l);
        ASSERT_NE(r.dev, nullptr);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        // Taken after the open, so that commands(from) holds the upload's requests and none from
        // opening the device.
        size_t from = r.reader->commands().size();
        r.capture_log();
        const std::string img = image(257);
        Outcome o = r.upload(img, "SP K21 APP V1.00.000.bin");
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        // One start request (4680), one 4681 per block and a closing 4682, each behind the
        // processor's byte, 72 for the K21.
        EXPECT_EQ(r.commands(from),
                  (std::vector<std::string>{"724680", "724681", "724681", "724682"}));
        spfake::Reader::State st = r.reader->state();
        EXPECT_EQ(st.fw_name, "SP K21 APP V1.00.000");
        EXPECT_EQ(st.fw_size, 257u);
        EXPECT_EQ(block_sizes(st), (std::vector<size_t>{256, 1}));
        ASSERT_EQ(st.fw_images.size(), 1u);
        EXPECT_EQ(st.fw_images[0], img);
        std::string log = r.log_text();
        EXPECT_NE(log.find("Updating firmware for K21 Hub (Spectrum Pro)"), std::string::npos);
        // Block numbers count from zero and the figure after "of" is the last index, not the
        // count, so two blocks read "0 of 1" and "1 of 1".
        EXPECT_NE(log.find("Sending firmware data block 0 of 1"), std::string::npos) << log;
        EXPECT_NE(log.find("Sending firmware data block 1 of 1"), std::string::npos) << log;
        // The expected digest comes from the library's own helper, so this checks that the log
        // covers exactly the bytes of the image, not that the algorithm is right.
        const std::string sha =
            JD_idtech_sha256_hex(reinterpret_cast<const unsigned char *>(img.data()), img.size());
        EXPECT_NE(log.find("Firmware image SP K21 APP V1.00.000.BIN: 257 bytes, SHA-256 " + sha),
                  std::string::npos)
            << log;
    }
}

// The first block holds 256 bytes and later ones up to 4096. 4352 fills two blocks exactly, 4353
// spills one byte into a third, and 9000 leaves 9000 - 256 - 2 * 4096 = 552 for the fourth.
// Lower-case names are accepted and reach the reader in upper case.
TEST(SpectrumProFirmware, TheNamePicksTheProcessorAndTheSizeTheBlocks) {
    struct Case {
        const char *file;
        size_t size;
        const char *family;  // the command byte every request carries
        const char *name;    // the name field of the start request
        std::vector<size_t> blocks;
        const char *target;  // the INFO line
    } cases[] = {
        {"SP K21 APP V1.00.000.bin",
         4352,
         "72",
         "SP K21 APP V1.00.000",
         {256, 4096},
         "Updating firmware for K21 Hub (Spectrum Pro)"},
        {"sp k21 app v1.00.000.bin",
         4353,
         "72",
         "SP K21 APP V1.00.000",
         {256, 4096, 1},
         "Updating firmware for K21 Hub (Spectrum Pro)"},
        {"SP MAX APP V2.01.003.BIN",
         9000,
         "76",
         "SP MAX APP V2.01.003",
         {256, 4096, 4096, 552},
         "Updating firmware for Maxq1050 processor (Spectrum Pro)"},
        // Without the extension the whole name is the name field.
        {"sp max app v2.01.003",
         300,
         "76",
         "SP MAX APP V2.01.003",
         {256, 44},
         "Updating firmware for Maxq1050 processor (Spectrum Pro)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // A new rig per case starts with no recorded image, so the single entry expected below
        // belongs to this upload.
        Rig r(Line::Serial);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        size_t from = r.reader->commands().size();
        r.capture_log();
        const std::string img = image(c.size);
        Outcome o = r.upload(img, c.file);
        ASSERT_EQ(o.result, JD_RESULT_SUCCESS) << o.get("error");
        std::vector<std::string> want = {std::string(c.family) + "4680"};
        // One data request per expected block: the 9000-byte case gives 764680, four times 764681,
        // then 764682.
        want.insert(want.end(), c.blocks.size(), std::string(c.family) + "4681");
        want.push_back(std::string(c.family) + "4682");
        EXPECT_EQ(r.commands(from), want);
        spfake::Reader::State st = r.reader->state();
        EXPECT_EQ(st.fw_name, c.name);
        EXPECT_EQ(block_sizes(st), c.blocks);
        ASSERT_EQ(st.fw_images.size(), 1u);
        EXPECT_EQ(st.fw_images[0], img);
        std::string log = r.log_text();
        EXPECT_NE(log.find(c.target), std::string::npos) << log;
        std::string last = "Sending firmware data block " + std::to_string(c.blocks.size() - 1) +
                           " of " + std::to_string(c.blocks.size() - 1);
        EXPECT_NE(log.find(last), std::string::npos) << log;
    }
}

TEST(SpectrumProFirmware, ImagesAndNamesTheReaderCannotTakeAreRefusedUnsent) {
    struct Case {
        const char *file;
        size_t size;
        const char *error;
    } cases[] = {
        {"SP K22 APP V1.00.000.bin", 4352,
         "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] "
         "is K21 or MAX"},
        {"firmware.bin", 4352,
         "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] "
         "is K21 or MAX"},
        {"", 4352,
         "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] "
         "is K21 or MAX"},
        {"SP K21 APP V1.00.000.bin", 256, "invalid firmware file, file is partial or empty"},
        {"SP K21 APP V1.00.000.bin", 0, "invalid firmware file, file is partial or empty"},
    };
    // One rig serves all the cases, so the two checks after the loop cover every refusal together.
    // The bad names come with a valid size of 4352, which leaves the name as the only reason to
    // refuse.
    Rig r(Line::Serial);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    size_t from = r.reader->commands().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.size));
        Outcome o = r.upload(image(c.size), c.file);
        EXPECT_EQ(o.result, JD_RESULT_INVALIDUSE);
        EXPECT_EQ(o.get("error"), c.error);
    }
    EXPECT_TRUE(r.commands(from).empty());
    EXPECT_TRUE(r.reader->state().fw_images.empty());
}

TEST(SpectrumProFirmware, TheReadersRefusalEndsTheUpdateWithItsText) {
    struct Case {
        const char *request;
        uint16_t code;
        const char *error;
    } cases[] = {
        {"724682", 0x5036,
         "receive finish update ack failed: [Bootloader] Firmware checksum mismatch"},
        {"724680", 0x5037, "receive start update ack failed: [Bootloader] Device name error"},
        {"724681", 0x5032,
         "receive send block ack failed: [Bootloader] Data error, resend current package data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Rig r(Line::Serial);
        ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
        spfake::Options o;
        o.answer_delay_ms = 30;
        o.nak[c.request] = c.code;
        // Set after the open, so the refusal is in place only for the upload.
        r.reader->set_options(o);
        size_t from = r.reader->commands().size();
        Outcome out = r.upload(image(4352), "SP K21 APP V1.00.000.bin");
        EXPECT_EQ(out.result, JD_RESULT_GENERICFAIL);
        EXPECT_EQ(out.get("error"), c.error);
        std::vector<std::string> sent = r.commands(from);
        // The request and its three resends, and nothing after them.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), c.request), 4);
        EXPECT_EQ(sent.back(), c.request);
        // Even when only the finish request is refused, with both blocks already accepted, no
        // completed image is recorded.
        EXPECT_TRUE(r.reader->state().fw_images.empty());
    }
}

TEST(SpectrumProFirmware, ABlockWhoseAnswerIsLostIsSentAgainAndTakenOnce) {
    Rig r(Line::Serial);
    ASSERT_EQ(r.open().result, JD_RESULT_SUCCESS);
    spfake::Options o;
    o.answer_delay_ms = 30;
    o.silence["724681"] = 1;
    r.reader->set_options(o);
    const std::string img = image(4352);
    Outcome out = r.upload(img, "SP K21 APP V1.00.000.bin");
    ASSERT_EQ(out.result, JD_RESULT_SUCCESS) << out.get("error");
    spfake::Reader::State st = r.reader->state();
    // The repeated first block must not be stored twice, which would show here as 256, 256, 4096
    // and make the image below 256 bytes too long.
    EXPECT_EQ(block_sizes(st), (std::vector<size_t>{256, 4096}));
    ASSERT_EQ(st.fw_images.size(), 1u);
    EXPECT_EQ(st.fw_images[0], img);
}
