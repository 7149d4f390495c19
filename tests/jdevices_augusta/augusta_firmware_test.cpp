// The Augusta's firmware update against the fake reader and its boot
// loader: the image checks, the way through the boot loader and back, the
// blocks the boot loader receives, and the device's address afterwards.
#include "augusta_rig.h"
#include "jdevices/jd_strings.h"

using namespace augtest;

namespace {

// An image of 832 + data bytes: preamble (first load address 0x00010000 at
// bytes 18 to 21), version and device name fields, counted filler.
std::vector<unsigned char> image(size_t data, const std::string &name = "augusta",
                                 const std::string &version = "Version 2.2.0") {
    std::vector<unsigned char> img(832 + data);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 7 + 3);
    img[18] = 0x00;
    img[19] = 0x01;
    img[20] = 0x00;
    img[21] = 0x00;
    size_t at = 64;
    img[at++] = 0x01;
    img[at++] = static_cast<unsigned char>(version.size());
    for (char c : version) img[at++] = static_cast<unsigned char>(c);
    img[at++] = 0x02;
    img[at++] = static_cast<unsigned char>(name.size());
    for (char c : name) img[at++] = static_cast<unsigned char>(c);
    return img;
}

std::string hex_of(const std::vector<unsigned char> &img, size_t from, size_t n) {
    return ngapeer::hex(std::string(reinterpret_cast<const char *>(&img[from]), n));
}

Done upload(Rig &rig, const std::vector<unsigned char> &img, int timeout_ms = 30000) {
    Done d;
    EXPECT_EQ(JD_dev_upload_file_data(rig.dev, img.data(), img.size(), "augusta.fw", Done::cb, &d),
              JD_RESULT_SUCCESS);
    EXPECT_TRUE(rig.wait(d, timeout_ms));
    return d;
}

// A stripe-only sale on the device as it stands: the swipe must reach the
// reader's own firmware.
Done swipe_sale(Rig &rig) {
    Done d;
    EXPECT_EQ(JD_dev_payment_start(rig.dev, JD_TRANTYPE_PURCHASE, 1000, JD_IDTECH_IF_MSR, 10000,
                                   Done::cb, Done::status, &d),
              JD_RESULT_SUCCESS);
    if (rig.pump([&] { return rig.fake->armed() || d.calls > 0; })) {
        ngapeer::MsrRecord r;
        r.track_len[1] = 37;
        r.masked_status = 0x02 | 0x80;
        r.enc_status = 0x02 | 0x80;
        r.serial = "AUG0000001";
        rig.fake->swipe(r);
    }
    EXPECT_TRUE(rig.wait(d));
    return d;
}

}  // namespace

TEST(AugustaFirmware, AnImageGoesThroughTheBootLoaderAndTheReaderComesBack) {
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    const std::vector<unsigned char> img = image(1024);
    ASSERT_EQ(img.size(), 1856u);
    Done d = upload(rig, img);
    EXPECT_EQ(d.result, JD_RESULT_SUCCESS) << d.kv("error");
    const std::vector<std::string> blocks = rig.fake->firmware_blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], "4200000000" + hex_of(img, 64, 256));
    EXPECT_EQ(blocks[1], "4201000000" + hex_of(img, 320, 256));
    EXPECT_EQ(blocks[2], "4200000100" + hex_of(img, 576, 1024)) << "at the image's load address";
    EXPECT_EQ(blocks[3], "42FFFFFFFF" + hex_of(img, 1600, 256));
    EXPECT_FALSE(rig.fake->in_bootloader());
    EXPECT_STREQ(rig.dev->address, "AUG0000001");
    Done info;
    ASSERT_EQ(JD_dev_info(rig.dev, Done::cb, &info), JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.wait(info));
    EXPECT_EQ(info.kv("device_fwver"), "2.2.0") << "reopened on the new firmware";
}

TEST(AugustaFirmware, BadImagesAreRefusedWithNothingSent) {
    struct Row {
        std::vector<unsigned char> img;
        const char *error;
    };
    std::vector<unsigned char> no_version = image(1024);
    no_version[64] = 0x05;
    const Row rows[] = {
        {image(1025), "invalid firmware file, file is truncated or wrong format"},
        {image(0), "invalid firmware file, file is truncated or wrong format"},
        {no_version, "invalid firmware file, wrong format for firmware version field"},
        {image(1024, "augusta", "Release 2"),
         "invalid firmware file, couldn't read firmware version"},
        {image(1024, "Spectrum"),
         "invalid firmware file, device name was 'Spectrum', expected 'Augusta'"},
    };
    Rig rig;
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    size_t sent = rig.fake->commands().size();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.error);
        Done d = upload(rig, r.img);
        EXPECT_EQ(d.result, JD_RESULT_INVALIDUSE);
        EXPECT_EQ(d.kv("error"), r.error);
    }
    EXPECT_EQ(rig.fake->commands().size(), sent);
}

// However the boot loader turns the image down (the data part does not go
// in its blocks, its block size or its status text is wrong, it refuses a
// block), the update ends with that refusal and the device object talks to
// the reader's own firmware again: the next sale's swipe is read.
TEST(AugustaFirmware, EveryRefusalOnTheBootLoaderEndsBackOnTheReader) {
    struct Row {
        const char *name;
        uint16_t block;
        const char *banner;
        uint16_t footer_nak;
        JD_result_t result;
        const char *error;
        size_t blocks;  // the boot loader took
    };
    const Row rows[] = {
        // 832 + 3 x 1024 bytes cannot go in blocks of 2048.
        {"size", 2048, "Bootloader FW ", 0, JD_RESULT_INVALIDUSE,
         "invalid firmware file, data part is not a multiple of the bootloader's block size "
         "(2048 bytes)",
         0},
        {"block size", 1536, "Bootloader FW ", 0, JD_RESULT_DEVICE_ERROR,
         "Invalid block size in bootloader status response", 0},
        {"status text", 1024, "Boot-loader V1 ", 0, JD_RESULT_DEVICE_ERROR,
         "Incorrect initial string in bootloader status response", 0},
        {"refused block", 1024, "Bootloader FW ", 0x5036, JD_RESULT_GENERICFAIL,
         "receive send block ack failed: [Bootloader] Firmware checksum mismatch", 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fakeaug::Options o;
        o.bootloader_block = r.block;
        o.bootloader_banner = std::string(r.banner).substr(0, 14);
        o.footer_nak = r.footer_nak;
        Rig rig(o);
        ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
        Done d = upload(rig, image(3 * 1024), 60000);
        EXPECT_EQ(d.result, r.result) << JD_result_to_str(d.result);
        EXPECT_EQ(d.kv("error"), r.error);
        EXPECT_EQ(rig.fake->count("784601"), 1u) << "the boot loader was asked";
        EXPECT_EQ(rig.fake->firmware_blocks().size(), r.blocks);
        EXPECT_STREQ(rig.dev->address, "AUG0000001");
        EXPECT_FALSE(rig.fake->in_bootloader());
        EXPECT_TRUE(rig.dev->open);
        Done sale = swipe_sale(rig);
        EXPECT_EQ(sale.result, JD_RESULT_SUCCESS) << sale.kv("error");
        EXPECT_FALSE(sale.kv("e_trackdata").empty());
    }
}

// A boot loader that stops answering mid-image ends the update with
// TIMEOUT and the device closed, not left talking to the boot loader: the
// next open finds the reader's own firmware once its boot loader gave up.
TEST(AugustaFirmware, ABootLoaderThatFallsSilentLeavesTheDeviceClosed) {
    fakeaug::Options o;
    o.bootloader_idle_ms = 20000;  // it gives up well after the block's 12 s
    Rig rig(o);
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    const std::vector<unsigned char> img = image(1024);
    Done d;
    ASSERT_EQ(JD_dev_upload_file_data(rig.dev, img.data(), img.size(), "augusta.fw", Done::cb, &d),
              JD_RESULT_SUCCESS);
    ASSERT_TRUE(rig.pump([&] { return !rig.fake->firmware_blocks().empty() || d.calls > 0; }));
    ngapeer::Peer::Options quiet = rig.fake->peer().options();
    quiet.silent = true;
    rig.fake->peer().set_options(quiet);
    ASSERT_TRUE(rig.wait(d, 60000));
    EXPECT_EQ(d.result, JD_RESULT_TIMEOUT) << d.kv("error");
    EXPECT_FALSE(rig.dev->open);
    EXPECT_STREQ(rig.dev->address, "AUG0000001");
    quiet.silent = false;
    rig.fake->peer().set_options(quiet);
    ASSERT_TRUE(rig.pump([&] { return !rig.fake->in_bootloader(); }, 60000));
    rig.pump_for(500);  // the reader's own firmware is plugged in again
    Done reopen = rig.open();
    EXPECT_EQ(reopen.result, JD_RESULT_SUCCESS) << reopen.kv("error");
    Done sale = swipe_sale(rig);
    EXPECT_EQ(sale.result, JD_RESULT_SUCCESS) << sale.kv("error");
}

TEST(AugustaFirmware, ABootLoaderThatNeverComesRestoresTheAddress) {
    fakeaug::Options o;
    o.bootloader_returns = false;
    Rig rig(o);
    ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
    rig.dev->max_attempts = 3;  // not a minute of tries
    Done d = upload(rig, image(1024));
    EXPECT_EQ(d.result, JD_RESULT_TIMEOUT) << JD_result_to_str(d.result);
    EXPECT_NE(d.kv("error").find("Reconnect timeout"), std::string::npos) << d.kv("error");
    EXPECT_STREQ(rig.dev->address, "AUG0000001");
    EXPECT_TRUE(rig.fake->firmware_blocks().empty());
}

TEST(AugustaFirmware, ImagesAreLoggedUnderTheirSha256) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(JD_idtech_sha256_hex(abc, 3),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(JD_idtech_sha256_hex(nullptr, 0),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}
