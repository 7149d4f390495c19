// deviceupload through the shipped quilvar-nogui against the fake Spectrum
// Pro reader, in both POS framings: a firmware image reaches the reader
// whole, and one whose name fits neither processor is refused with nothing
// sent to the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jstdlib/text.h"
#include "sp_e2e_rig.h"

using namespace spe2e;
using sim::pos::Framing;
using sim::pos::get;

namespace {

// Uploads generated firmware images through the service and judges the outcome by the fake
// reader's own record as well as the reply. image() makes the bytes, b64() turns them into the
// b_b64data text, and firmware_requests() shows whether an upload reached the reader. Byte i of an
// image is (13 * i + seed) mod 256, so seed 1 starts 1, 14, 27 and the pattern covers every byte
// value, zero included, before it repeats after 256 bytes.
std::string image(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + size_t(seed)) & 0xFF);
    return s;
}

std::string b64(const std::string &bytes) {
    return J_base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// Counts over the whole list that commands() returns, so one request is judged by the difference
// between two calls.
size_t firmware_requests(const spfake::Reader &reader) {
    std::vector<std::string> c = reader.commands();
    return size_t(std::count_if(c.begin(), c.end(), [](const std::string &s) {
        // rfind with position 0 matches only at the start of a command, so the same digits further
        // inside one do not count.
        return s.rfind("724680", 0) == 0 || s.rfind("764680", 0) == 0;
    }));
}

TEST_F(SpectrumProE2E, DeviceUploadPutsTheFirmwareImageOnTheReader) {
    int seed = 0;
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        // A new seed for each framing, 1 and then 2, so the image stored in the first pass cannot
        // satisfy the comparison in the second.
        const std::string img = image(4500, ++seed);
        size_t images = rig()->reader->state().fw_images.size();
        sim::pos::Reply r = rig()->ask(
            rig()->request(user("upload"), "deviceupload",
                           {{"b_b64data", b64(img)}, {"b_filename", "SP K21 APP V1.00.000.bin"}}),
            f);
        EXPECT_EQ(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "verbiage"), "Data uploaded") << r.raw;
        spfake::Reader::State st = rig()->reader->state();
        // An assert, because back() on an empty list would be undefined.
        ASSERT_EQ(st.fw_images.size(), images + 1);
        EXPECT_EQ(st.fw_images.back(), img);
        EXPECT_EQ(st.fw_name, "SP K21 APP V1.00.000");
    }
}

TEST_F(SpectrumProE2E, DeviceUploadOfAnImageForNoProcessorSendsNothing) {
    for (Framing f : {Framing::Stx, Framing::Xml}) {
        SCOPED_TRACE(name(f));
        // The reader is open once the service has talked to it.
        sim::pos::Reply info = rig()->ask(rig()->request(user("info"), "deviceinfo"), f);
        ASSERT_EQ(get(info, "b_errorcode"), "SUCCESS") << info.raw;
        // Read after the deviceinfo exchange, so only the upload itself lies between the two
        // counts. The name sent differs from the accepted form only in K22, which leaves the
        // target as the reason for the refusal.
        size_t before = firmware_requests(*rig()->reader);
        sim::pos::Reply r = rig()->ask(rig()->request(user("upload"), "deviceupload",
                                                      {{"b_b64data", b64(image(4500, 9))},
                                                       {"b_filename", "SP K22 APP V1.00.000.bin"}}),
                                       f);
        EXPECT_NE(get(r, "b_errorcode"), "SUCCESS") << r.raw;
        EXPECT_EQ(get(r, "verbiage"),
                  "Data upload failed: invalid firmware file name, must look like: SP [targ] APP "
                  "Vx.xx.xxx.bin, where [targ] is K21 or MAX")
            << r.raw;
        EXPECT_EQ(firmware_requests(*rig()->reader), before);
    }
}

}  // namespace
