// The Augusta's firmware update against the fake reader and its boot
// loader: the image checks, the way through the boot loader and back, the
// blocks the boot loader receives, and the device's address afterwards.
#include "augusta_rig.h"
#include "jd_strings.h"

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

TEST(AugustaFirmware, ABlockSizeThatDoesNotFitIsRefusedBeforeAnyBlock) {
    struct Row {
        uint16_t block;
        JD_result_t result;
        const char *error;
    };
    const Row rows[] = {
        // 832 + 3 x 1024 bytes cannot go in blocks of 2048.
        {2048, JD_RESULT_INVALIDUSE,
         "invalid firmware file, data part is not a multiple of the bootloader's block size "
         "(2048 bytes)"},
        {1536, JD_RESULT_DEVICE_ERROR, "Invalid block size in bootloader status response"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.block);
        fakeaug::Options o;
        o.bootloader_block = r.block;
        Rig rig(o);
        ASSERT_EQ(rig.open().result, JD_RESULT_SUCCESS);
        Done d = upload(rig, image(3 * 1024));
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(d.kv("error"), r.error);
        EXPECT_EQ(rig.fake->count("784601"), 1u) << "the boot loader was asked";
        EXPECT_TRUE(rig.fake->firmware_blocks().empty());
        EXPECT_STREQ(rig.dev->address, "AUG0000001");
    }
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
