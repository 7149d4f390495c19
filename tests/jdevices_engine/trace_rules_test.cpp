// Each driver's rules for its byte trace: where its units end and which of
// their bytes are card data, on the frames that carry it.
#include <gtest/gtest.h>

#include <string>

#include "idtech/idtech_internal.h"
#include "rba/rba_internal.h"
#include "tcpx/tcpx_internal.h"
#include "xpi/xpi_internal.h"

namespace {

std::string masked_by(const JD_traffic_rules &rules, int kind, std::string unit, unsigned *state) {
    rules.mask(kind, (unsigned char *)unit.data(), unit.size(), state);
    return unit;
}

size_t unit_of(const JD_traffic_rules &rules, const std::string &bytes) {
    return rules.unit_len((const unsigned char *)bytes.data(), bytes.size());
}

// TCPX card-reader and VEGA frames carry tracks and tags in the six-bit
// armour: their payload is masked whole, other frames are left alone.
TEST(TraceRules, TcpxMasksTheArmouredPayloadOfCardFramesOnly) {
    const JD_traffic_rules &r = JD_tcpx_traffic_rules;
    std::string swipe = std::string(
                            "\x02"
                            "F0.@ExD@BHDApXA\x03") +
                        "\x09";
    ASSERT_EQ(unit_of(r, swipe + "\x06"), swipe.size());
    unsigned state = 0;
    EXPECT_EQ(masked_by(r, J_IO_TRACE_READ, swipe, &state), std::string("\x02"
                                                                        "F0.************\x03") +
                                                                "\x09");
    std::string vega =
        "\x02"
        "F1.@@D@\x03\x10";
    EXPECT_EQ(masked_by(r, J_IO_TRACE_WRITE, vega, &state),
              "\x02"
              "F1.****\x03\x10");
    std::string prompt =
        "\x02"
        "58.A040PURCHASE\x03\x33";
    EXPECT_EQ(masked_by(r, J_IO_TRACE_WRITE, prompt, &state), prompt);
    EXPECT_EQ(unit_of(r,
                      "\x02"
                      "F0.@Ex"),
              0u)
        << "an unfinished frame waits";
}

// The RBA PIN entry answers the PIN block and its key serial number, the
// numeric entry a gift card's PIN or a CVV, in plain hex and digits: their
// data is masked, their status and every other frame left alone.
TEST(TraceRules, RbaMasksThePinAndNumericEntriesAnswers) {
    JD_dev_t tcp;
    tcp.conn = JD_CONN_IP;
    JD_rba_set_traffic_rules(&tcp);
    const JD_traffic_rules &r = *tcp.traffic_rules;
    unsigned state = 0;
    std::string pin =
        "\x02"
        "31.07A3C19E0B2D45F860102030405E000000007\x03\x11";
    EXPECT_EQ(masked_by(r, J_IO_TRACE_READ, pin, &state),
              "\x02"
              "31.0" +
                  std::string(36, '*') + "\x03\x11");
    std::string gift =
        "\x02"
        "21.01234\x03\x22";
    EXPECT_EQ(masked_by(r, J_IO_TRACE_READ, gift, &state),
              "\x02"
              "21.0****\x03\x22");
    std::string request =
        "\x02"
        "31.D*14\x1c"
        "4761739001010119\x1cPIN\x03\x33";
    EXPECT_EQ(masked_by(r, J_IO_TRACE_WRITE, request, &state), request)
        << "what goes out is the library rule's (the account in it)";
    std::string other =
        "\x02"
        "24.0123\x03\x44";
    EXPECT_EQ(masked_by(r, J_IO_TRACE_READ, other, &state), other);
}

// Over USB HID the same answers come in 32-byte reports, a frame's header
// or data cut anywhere by a report boundary: the unit waits for the report
// that ends the frame, and the masks land on the data bytes, never on a
// report's id or count.
TEST(TraceRules, RbaOverHidMasksEntriesAcrossTheReportsTheySpan) {
    JD_dev_t hid;
    hid.conn = JD_CONN_HID;
    JD_rba_set_traffic_rules(&hid);
    const JD_traffic_rules &r = *hid.traffic_rules;
    // The stream cut into reports of at most `cut` data bytes.
    auto reports = [](const std::string &stream, size_t cut) {
        std::string out;
        for (size_t at = 0; at < stream.size(); at += cut) {
            std::string rep(32, '\0');
            std::string piece = stream.substr(at, cut);
            rep[0] = 0x02;
            rep[1] = (char)piece.size();
            rep.replace(2, piece.size(), piece);
            out += rep;
        }
        return out;
    };
    // The data bytes of a run of reports.
    auto data_of = [](const std::string &reps) {
        std::string out;
        for (size_t at = 0; at + 32 <= reps.size(); at += 32)
            out += reps.substr(at + 2, (unsigned char)reps[at + 1]);
        return out;
    };
    const std::string ack = "\x06";
    struct Row {
        const char *name;
        std::string stream, shown;
        size_t cut;
    } rows[] = {
        {"a security code in one report",
         ack + "\x02"
               "21.0987654\x03\x11",
         ack + "\x02"
               "21.0******\x03\x11",
         30},
        {"the header cut after its STX",
         "\x02"
         "21.0987654\x03\x11",
         "\x02"
         "21.0******\x03\x11",
         1},
        {"a PIN block and key serial number over two reports",
         "\x02"
         "31.00123456789ABCDEF9876543210E000000012\x03\x22",
         "\x02"
         "31.0" +
             std::string(36, '*') + "\x03\x22",
         30},
        {"a check byte that looks like an STX, then a gift card's PIN",
         "\x02"
         "24.0123\x03\x02"
         "\x02"
         "21.04321\x03\x33",
         "\x02"
         "24.0123\x03\x02"
         "\x02"
         "21.0****\x03\x33",
         7},
        {"an account cut by a report header",
         "\x02"
         "23.0B4761739001010010^A/B^2512?\x03\x44",
         "\x02"
         "23.0B476173******0010^" +
             std::string(8, '*') + "?\x03\x44",
         10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string wire = reports(row.stream, row.cut);
        EXPECT_EQ(unit_of(r, wire.substr(0, wire.size() - 32)), 0u)
            << "the frame's last report is not in yet";
        ASSERT_EQ(unit_of(r, wire + reports(ack, 30)), wire.size());
        unsigned state = 0;
        std::string masked = masked_by(r, J_IO_TRACE_READ, wire, &state);
        for (size_t at = 0; at < wire.size(); at += 32)
            EXPECT_EQ(masked.substr(at, 2), wire.substr(at, 2)) << "report at " << at;
        EXPECT_EQ(data_of(masked), row.shown);
    }
}

// XPI chip replies are counted: their TLV data may hold 0x03, which must not
// end the unit before the card's tags are in it.
TEST(TraceRules, XpiCutsCountedRepliesByTheirLength) {
    const JD_traffic_rules &r = JD_xpi_traffic_rules;
    std::string data = std::string("\x5A\x08\x47\x61\x73\x90\x01\x01\x03\x19", 10);
    std::string body = std::string("C3100") + '\0' + (char)data.size() + data + "\x03";
    unsigned char lrc = 0;
    for (char c : body) lrc ^= (unsigned char)c;
    std::string frame = "\x02" + body + (char)lrc;
    EXPECT_EQ(unit_of(r, frame.substr(0, 12)), 0u) << "cut at the 0x03 inside the data";
    EXPECT_EQ(unit_of(r, frame + "\x06"), frame.size());
    EXPECT_EQ(unit_of(r,
                      "\x06\x02"
                      "S2"),
              1u)
        << "an ACK before the next frame";
    std::string eot(1, JD_EOT);
    EXPECT_EQ(unit_of(r, eot + "\x02"), 1u);
}

// An ID TECH reader answers with ACK or NAK first; a card report (the
// stripe record) does not: over USB HID its payload is masked over every
// report it spans, and the next answer is shown again.
TEST(TraceRules, IdtechMasksCardReportsOverTheReportsTheySpan) {
    JD_dev_t hid;
    hid.conn = JD_CONN_HID;
    JD_idtech_set_traffic_rules(&hid);
    const JD_traffic_rules &r = *hid.traffic_rules;
    auto report = [](unsigned char control, const std::string &data) {
        std::string rep(65, '\0');
        rep[1] = (char)control;
        rep.replace(2, data.size(), data);
        return rep;
    };
    // A 70-byte card report: 60 bytes of it in the first report (after 02,
    // length, length), 10 in the second, then XOR, SUM and 03.
    std::string card(70, '\x11');
    card[0] = (char)0x80;
    std::string first = report(0x80 | 63, std::string("\x02\x46\x00", 3) + card.substr(0, 60));
    std::string second = report(13, card.substr(60) + "\x5A\x5B\x03");
    unsigned state = 0;
    EXPECT_EQ(unit_of(r, first.substr(0, 40)), 0u);
    EXPECT_EQ(unit_of(r, first + second), 65u);
    std::string a = masked_by(r, J_IO_TRACE_READ, first, &state);
    EXPECT_EQ(a.substr(0, 5), first.substr(0, 5));
    EXPECT_EQ(a.substr(5, 60), std::string(60, '*'));
    std::string b = masked_by(r, J_IO_TRACE_READ, second, &state);
    EXPECT_EQ(b.substr(2, 10), std::string(10, '*'));
    EXPECT_EQ(b.substr(12, 3), "\x5A\x5B\x03");
    std::string ack = report(7, std::string("\x02\x01\x00\x06\x06\x06\x03", 7));
    EXPECT_EQ(masked_by(r, J_IO_TRACE_READ, ack, &state), ack);

    JD_dev_t serial;
    serial.conn = JD_CONN_SERIAL;
    JD_idtech_set_traffic_rules(&serial);
    const JD_traffic_rules &s = *serial.traffic_rules;
    std::string frame = std::string("\x02\x04\x00\x80\x25\x42\x34\x01\x02\x03", 10);
    EXPECT_EQ(unit_of(s, frame + "\x02"), frame.size());
    EXPECT_EQ(masked_by(s, J_IO_TRACE_READ, frame, &state),
              std::string("\x02\x04\x00****\x01\x02\x03", 10));
    std::string answer = std::string("\x02\x02\x00\x06\x41\x47\x47\x03", 8);
    EXPECT_EQ(masked_by(s, J_IO_TRACE_READ, answer, &state), answer);
}

}  // namespace
