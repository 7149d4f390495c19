// The RBA message layer on a device object that is not connected: the
// frames the block builders hand to the link are caught at the link's frame
// writer, and received payloads are put on the link's receive queue.
#include "jdevices/jd_kvs.h"
#include "jstdlib/text.h"
#include "rba_fixture.h"

namespace {

// Payloads in the order the builders produced them, before any framing. It sits at file scope
// because capture() is installed as a plain function and has nowhere else to put them, so SetUp(),
// upload() and print() each clear it to keep one run's blocks out of the next.
std::vector<std::string> g_sent;

// Records the bare payload, then hands on to the default wrapper so that the builder still gets a
// real frame and its length back and carries on as usual.
unsigned char *capture(JD_dev_t *dev, const unsigned char *payload, size_t len, size_t *frame_len) {
    g_sent.emplace_back((const char *)payload, len);
    return JD_messaging_default_wrap(dev, payload, len, frame_len);
}

class RbaMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        JD_init();
        loop = J_event_create();
        g_sent.clear();
    }
    void TearDown() override {
        // The devices were created on the loop, so they go before it, and JD_deinit() comes last
        // to match JD_init().
        for (JD_dev_t *d : devs) JD_destroy(d, nullptr, nullptr);
        J_event_destroy(loop);
        JD_deinit();
    }
    JD_dev_t *device(JD_conn_t conn, uint32_t version = 210000) {
        JD_dev_t *d = JD_create(loop, conn, JD_DEV_TYPE_INGENICO_RBA, "x", nullptr, 0);
        EXPECT_NE(d, nullptr);
        d->fan->wrapper = capture;
        // No connection is opened here, so nothing would read a version from a terminal. It is set
        // by hand because the upload block size depends on it.
        JD_dev_rba_data(d)->version = version;
        devs.push_back(d);
        return d;
    }
    // Every block of an upload, until the builder says nothing is left.
    std::vector<std::string> upload(JD_dev_t *d, const std::string &data, const char *name) {
        g_sent.clear();
        EXPECT_EQ(JD_rba_prepare_file_upload_data(d, (const unsigned char *)data.data(),
                                                  data.size(), name),
                  JD_RESULT_SUCCESS);
        // A nonzero return means nothing is left to send. The cap makes a builder that never
        // finishes end in a failed assertion rather than a hung test.
        for (int i = 0; i < 10000 && !JD_rba_add_file_upload_message(d); i++) {
        }
        return g_sent;
    }
    std::vector<std::string> print(JD_dev_t *d, const std::string &data) {
        g_sent.clear();
        EXPECT_EQ(JD_rba_prepare_print_data(d, (const unsigned char *)data.data(), data.size()),
                  JD_RESULT_SUCCESS);
        for (int i = 0; i < 10000 && !JD_rba_add_print_message(d); i++) {
        }
        return g_sent;
    }
    // Queues a payload as if the link had already stripped its frame. Entries are read from the
    // front, so the order of calls is the order of arrival.
    void receive(JD_dev_t *d, const std::string &payload) {
        JD_fan_entry e;
        e.bytes.assign(payload.begin(), payload.end());
        d->fan->recv_queue.push_back(e);
    }
    // An acknowledgement is an entry of its own in the same queue, with the mark set and no bytes.
    void receive_ack(JD_dev_t *d) {
        JD_fan_entry e;
        e.ack = true;
        d->fan->recv_queue.push_back(e);
    }

    J_event_t *loop = nullptr;
    std::vector<JD_dev_t *> devs;
};

// Block head: "62." type, "8", sequence, "0000", unpack flag, "1".
std::string head62(const std::string &b) {
    // 3 + 1 + 1 + 2 + 4 + 1 + 1 = 13 characters. This puts the type at index 3, the sequence at 5
    // and 6 and the unpack flag at 11, which the tests below index directly.
    return b.substr(0, 13);
}

TEST_F(RbaMessages, UploadOverHidIsCutInto4000ByteBlocksLessTheNameInTheFirst) {
    JD_dev_t *d = device(JD_CONN_HID);
    std::vector<std::string> blocks = upload(d, std::string(5000, 'A'), "forms.k3z0");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(head62(blocks[0]), "62.1801000011");
    EXPECT_EQ(blocks[0].substr(13, 11), "FORMS.K3Z0\x1C");
    // The overhead of 24 is the 13-byte head, the 10-letter name and its separator. Only the name
    // counts against the limit: 4000 - 10 = 3990 data bytes, which leaves 5000 - 3990 = 1010 for
    // the second block.
    EXPECT_EQ(blocks[0].size() - 24, 3990u);
    EXPECT_EQ(head62(blocks[1]), "62.3802000011");
    EXPECT_EQ(blocks[1].size() - 13, 1010u);
    // Once the last block is built, the stored data and name are gone from the device's
    // parameters.
    EXPECT_FALSE(d->params->has(JD_RBA_KEY_BLOCK_DATA));
    EXPECT_FALSE(d->params->has(JD_RBA_KEY_UPLOAD_NAME));
}

TEST_F(RbaMessages, UploadBlockSizesFollowTheLineAndTheVersion) {
    struct Case {
        JD_conn_t conn;
        uint32_t version;
        size_t data;
        std::vector<size_t> sizes;  // data bytes per block
        std::string types;
    };
    // The type digit is 0 for a lone block, 1 for the first, 2 for a middle one and 3 for the
    // last. "A.BIN" takes 5 bytes from the first block, so 600 bytes in 247-byte blocks go as 242,
    // 247 and 111. The two serial rows sit on either side of the version where the larger block
    // begins. Empty data still gives one block.
    const Case cases[] = {
        {JD_CONN_SERIAL, 160002, 600, {247 - 5, 247, 600 - 242 - 247}, "123"},
        {JD_CONN_SERIAL, 160003, 600, {600}, "0"},
        {JD_CONN_IP, 160002, 4000 - 5, {3995}, "0"},  // exactly fits: one block
        {JD_CONN_IP, 160002, 4000 - 4, {3995, 1}, "13"},
        {JD_CONN_IP, 160002, 3995 + 8001, {3995, 4000, 4000, 1}, "1223"},
        {JD_CONN_IP, 160002, 0, {0}, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.conn) + "/" + std::to_string(c.version) + "/" +
                     std::to_string(c.data));
        JD_dev_t *d = device(c.conn, c.version);
        std::vector<std::string> blocks = upload(d, std::string(c.data, 'z'), "A.BIN");
        ASSERT_EQ(blocks.size(), c.sizes.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            EXPECT_EQ(blocks[i][3], c.types[i]);
            // The first block also carries the five-letter name and its separator.
            size_t overhead = 13 + (i == 0 ? 6 : 0);
            EXPECT_EQ(blocks[i].size() - overhead, c.sizes[i]) << i;
        }
    }
}

TEST_F(RbaMessages, UploadSequenceWrapsFrom99To1AndNeverSays00) {
    JD_dev_t *d = device(JD_CONN_SERIAL, 0);  // 247-byte blocks
    // The name takes one byte of the first block, so this data spills into a 102nd block, well
    // past the wrap.
    std::vector<std::string> blocks = upload(d, std::string(247 * 101, 'q'), "N");
    ASSERT_GE(blocks.size(), 101u);
    for (size_t i = 0; i < blocks.size(); i++) {
        char want[3];
        // Index 98 gives 99 and index 99 gives 01 again.
        snprintf(want, sizeof want, "%02zu", i % 99 + 1);
        EXPECT_EQ(blocks[i].substr(5, 2), want) << "block " << i + 1;
    }
}

TEST_F(RbaMessages, UploadEscapesTheDataAndMarksOgzFilesForUnpacking) {
    JD_dev_t *d = device(JD_CONN_HID);
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once.
    std::vector<std::string> blocks = upload(d, std::string("\x00\x41\xFF", 3), "pack.ogz");
    ASSERT_EQ(blocks.size(), 1u);
    // A zero byte goes out as FF 20 and FF as FF FF, while 41 passes unchanged. The flag before
    // the final 1 of the head is 0 for an .ogz name, matched here in lower case.
    EXPECT_EQ(blocks[0], std::string("62.0801000001PACK.OGZ\x1C\xFF\x20\x41\xFF\xFF", 27));
    // Only the end of the name counts: .OGZ in the middle leaves the flag at 1.
    blocks = upload(d, "x", "PACK.OGZ.TXT");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0][11], '1');
}

TEST_F(RbaMessages, UploadNameWithControlBytesIsRefusedAndNothingIsStoredOrSent) {
    JD_dev_t *d = device(JD_CONN_HID);
    // The literals are split because a hex escape takes in every hex digit after it, so a B
    // straight after \x1C would become part of the escape.
    for (const char *name : {"A\x03.K3Z",
                             "A\x1C"
                             "B",
                             "A\x1D"
                             "B",
                             "A\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(JD_rba_prepare_file_upload_data(d, (const unsigned char *)"data", 4, name),
                  JD_RESULT_INVALIDUSE);
        EXPECT_FALSE(d->params->has(JD_RBA_KEY_BLOCK_DATA));
        EXPECT_FALSE(d->params->has(JD_RBA_KEY_UPLOAD_NAME));
        // With nothing stored the builder reports at once that it is done, so a refused upload
        // cannot put out a block.
        EXPECT_EQ(JD_rba_add_file_upload_message(d), 1);
    }
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(RbaMessages, PrintIsCutInto1015ByteBlocks) {
    struct Case {
        size_t len;
        std::string types;
    };
    // The lengths sit on the edges: 1015 fits one block, 1016 spills one byte into a second, 3045
    // is exactly three full blocks and 3046 needs a fourth.
    const Case cases[] = {{1015, "0"}, {1016, "13"},  {2031, "123"},
                          {1, "0"},    {3045, "123"}, {3046, "1223"}};
    JD_dev_t *d = device(JD_CONN_IP);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string data(c.len, 'p');
        std::vector<std::string> blocks = print(d, data);
        std::string types, joined;
        for (const std::string &b : blocks) {
            EXPECT_EQ(b.substr(0, 3), "91.");
            // The four bytes taken off are "91." and the type digit.
            EXPECT_LE(b.size() - 4, 1015u);
            types += b[3];
            joined += b.substr(4);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(joined, data);
    }
}

TEST_F(RbaMessages, PrintDataHoldingStxOrEtxIsRefused) {
    JD_dev_t *d = device(JD_CONN_IP);
    for (const std::string &data : {std::string("abc\x03"), std::string("\x02"
                                                                        "abc")}) {
        EXPECT_EQ(JD_rba_prepare_print_data(d, (const unsigned char *)data.data(), data.size()),
                  JD_RESULT_INVALIDUSE);
        EXPECT_EQ(JD_rba_add_print_message(d), 1);
    }
    EXPECT_TRUE(g_sent.empty());
    // Other control bytes are the printer's own (line feeds, escapes).
    EXPECT_EQ(print(d,
                    "TOTAL\n\x1B!\x10"
                    "1.00\x1C")
                  .size(),
              1u);
}

TEST_F(RbaMessages, GetResponseTakesTheWantedIdAndDropsWhatCameBefore) {
    JD_dev_t *d = device(JD_CONN_IP);
    receive_ack(d);
    receive(d, "09.1");
    receive(d, "xx garbage");  // no id: dropped, and what follows still counts
    receive(d, "11.00");
    receive(d, "61.2");
    int ack = 0;
    // The search passes over the mark, 09.1 and the garbage, and stops at the first message with
    // id 11. The parser it returns holds only what follows "11.", and the caller must destroy it.
    J_parser_t *m = JD_rba_get_response(d, 11, &ack);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string((const char *)J_parser_data(m), J_parser_len(m)), "00");
    EXPECT_EQ(ack, 1);
    J_parser_destroy(m);
    // Only 61.2 is left, since messages behind the match stay queued. The next call finds no 11,
    // drops 61.2 on the way and sets ack back to 0.
    ASSERT_EQ(d->fan->recv_queue.size(), 1u);
    EXPECT_EQ(JD_rba_get_response(d, 11, &ack), nullptr);
    EXPECT_EQ(ack, 0);
    EXPECT_TRUE(d->fan->recv_queue.empty());
}

TEST_F(RbaMessages, GetMessageTakesOneAckMarkWithEachMessage) {
    JD_dev_t *d = device(JD_CONN_IP);
    receive_ack(d);
    receive(d, "07.a");
    receive_ack(d);
    receive(d, "60.2");
    int64_t id = 0;
    int ack = 0;
    J_parser_t *m = JD_rba_get_message(d, &id, &ack);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(ack, 1);
    J_parser_destroy(m);
    // The second mark was still queued after the first call, so ack is 1 again here.
    m = JD_rba_get_message(d, &id, &ack);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(id, 60);
    EXPECT_EQ(ack, 1);
    J_parser_destroy(m);
    // An empty queue gives null and sets id to -1, so the 60 of the last call does not linger.
    EXPECT_EQ(JD_rba_get_message(d, &id, &ack), nullptr);
    EXPECT_EQ(id, -1);
}

TEST_F(RbaMessages, GetAckSeesTheMarkAndDropsTheMessagesAround) {
    JD_dev_t *d = device(JD_CONN_IP);
    receive(d, "09.");
    receive_ack(d);
    // The whole queue is drained whether or not a mark is found, so an answer that is still wanted
    // has to be read before this call.
    EXPECT_EQ(JD_rba_get_ack(d), 1);
    EXPECT_TRUE(d->fan->recv_queue.empty());
    receive(d, "11.00");
    EXPECT_EQ(JD_rba_get_ack(d), 0);
    EXPECT_TRUE(d->fan->recv_queue.empty());
}

// A literal argument becomes a temporary string that lives to the end of the full expression, so
// the tests parse within the same expression instead of keeping the reader.
JD_rba_reader reader(const std::string &s) {
    return JD_rba_reader((const unsigned char *)s.data(), s.size());
}

TEST(RbaReplies, ConfigurationReadAnswersReadEntryByEntry) {
    unsigned status = 9;
    std::vector<JD_rba_config_entry> e;
    // The first character is the status and the group follows with no separator, so "24" is status
    // 2 and group 4. GS parts group, index and value, and FS starts the next entry, which has no
    // status digit: its 91 is all group.
    ASSERT_TRUE(JD_rba_parse_config_read(reader("24\x1D"
                                                "10\x1D"
                                                "00012345\x1C"
                                                "91\x1D"
                                                "1\x1D"
                                                "0"),
                                         &status, &e));
    EXPECT_EQ(status, 2u);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].group, 4u);
    EXPECT_EQ(e[0].index, 10u);
    EXPECT_EQ(e[0].value, "00012345");
    EXPECT_EQ(e[1].group, 91u);
    EXPECT_EQ(e[1].value, "0");
    // A status alone is a valid answer, and the entries of the previous parse are cleared.
    ASSERT_TRUE(JD_rba_parse_config_read(reader("4"), &status, &e));
    EXPECT_EQ(status, 4u);
    EXPECT_TRUE(e.empty());
    for (const char *bad : {"", "x", "24", "24\x1D",
                            "2a\x1D"
                            "1\x1D"
                            "v",
                            "24\x1D"
                            "10\x1D"
                            "v\x1D"}) {
        SCOPED_TRACE(bad);
        // A value may hold GS; only a broken group or index fails.
        bool ok = JD_rba_parse_config_read(reader(bad), &status, &e);
        EXPECT_EQ(ok, std::string(bad) ==
                          "24\x1D"
                          "10\x1D"
                          "v\x1D");
    }
}

TEST(RbaReplies, StatusFindFileAndUnitDataShapes) {
    unsigned v = 0;
    EXPECT_TRUE(JD_rba_parse_status(reader("15"), &v));
    EXPECT_EQ(v, 15u);
    // This status takes two digits, so one is refused, while the digit form below reads a single
    // one.
    EXPECT_FALSE(JD_rba_parse_status(reader("1"), &v));
    EXPECT_TRUE(JD_rba_parse_status_digit(reader("0"), &v));
    EXPECT_FALSE(JD_rba_parse_status_digit(reader(""), &v));

    bool has = false;
    uint32_t crc = 0;
    EXPECT_TRUE(JD_rba_parse_find_file(reader("0\x1C"
                                              "CBF43926"),
                                       &v, &has, &crc));
    EXPECT_TRUE(has);
    EXPECT_EQ(crc, 0xCBF43926u);
    // The checksum is optional, but a separator promises one: nothing after it fails, and so do
    // nine hex digits, which do not fit in 32 bits.
    EXPECT_TRUE(JD_rba_parse_find_file(reader("9"), &v, &has, &crc));
    EXPECT_EQ(v, 9u);
    EXPECT_FALSE(has);
    EXPECT_FALSE(JD_rba_parse_find_file(reader("0\x1C"), &v, &has, &crc));
    EXPECT_FALSE(JD_rba_parse_find_file(reader("0\x1C"
                                               "1FFFFFFFF"),
                                        &v, &has, &crc));

    // The parser reads fields by position: 1 is the model, 2 the serial, 8 the version and 14 the
    // kernel. The rest is filler that makes up the count of 23.
    std::vector<std::string> f(23, "f");
    f[1] = "iSC250 ";
    f[2] = "12345";
    f[8] = "2101F";
    f[14] = "526";
    std::string text;
    for (size_t i = 0; i < f.size(); i++) text += (i ? "\x1C" : "") + f[i];
    JD_rba_unit_data u;
    ASSERT_TRUE(JD_rba_parse_unit_data(reader(text), &u));
    EXPECT_EQ(J_str_trim(u.model), "iSC250");
    EXPECT_EQ(u.serial, "12345");
    EXPECT_EQ(u.version, "2101F");
    EXPECT_EQ(u.kernel, "526");
    // 22 fields are not enough, even with the four that are read.
    EXPECT_FALSE(JD_rba_parse_unit_data(reader(text.substr(0, text.rfind('\x1C'))), &u));
}

}  // namespace
