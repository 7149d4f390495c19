// The fake reader's payments: the card in its slot (the cardholder putting
// it in and pulling it out, a stripe read on the way out), the card data
// requests, and the chip transaction of the EMV script with the display
// messages the reader shows at each step. Its own records and TLV items:
// nothing here is shared with the driver.
#include <cstring>

#include "spectrum_pro_fake.h"

namespace spfake {

namespace {

using Answer = ngapeer::Peer::Answer;

constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
constexpr uint16_t kNoCardData = 0x8500;
constexpr uint16_t kCardRemoved = 0x9032;
constexpr uint16_t kNothingToCancel = 0x9061;
constexpr uint16_t kBadData = 0x6C00;
constexpr unsigned char kFormatEncrypted = 0x80;

std::string nak(uint16_t code) {
    return std::string{NAK, char(code >> 8), char(code & 0xFF)};
}
std::string le16(size_t n) {
    return std::string{char(n & 0xFF), char((n >> 8) & 0xFF)};
}

// A BER-TLV item (short or one-byte long length); the encrypted form
// carries bit 0x20 in its long-form length byte, as the reader marks them.
std::string item(const std::string &tag_hex, const std::string &value) {
    size_t n = value.size();
    std::string len = n < 0x80    ? std::string(1, char(n))
                      : n < 0x100 ? std::string{char(0x81), char(n)}
                                  : std::string{char(0x82), char(n >> 8), char(n & 0xFF)};
    return ngapeer::unhex(tag_hex) + len + value;
}
std::string secret_item(const std::string &tag_hex, const std::string &value) {
    return ngapeer::unhex(tag_hex) + char(0xA1) + char(value.size()) + value;
}
std::string code_item(uint16_t code) {
    return item("DFEE25", std::string{char(code >> 8), char(code & 0xFF)});
}

// The reader's display message with coded lines (mode 3: no input).
std::string coded_display(const std::vector<unsigned> &codes) {
    std::string body;
    unsigned line = 0;
    for (unsigned c : codes) body += std::string{char(0x80 | line++), char(c), '\x1C'};
    std::string rest = std::string(1, '\x03') + le16(0) + le16(body.size()) + body;
    return ngapeer::unhex("2746B0") + le16(rest.size()) + rest;
}

Answer with_messages(const std::vector<unsigned> &codes, const std::string &last) {
    Answer a;
    for (unsigned c : codes) a.push_back(coded_display({c}));
    a.push_back(last);
    return a;
}

// ACK, the answer's header, two 16-bit values, the items.
std::string step_answer(const char *header_hex, const std::string &items) {
    return std::string(1, ACK) + ngapeer::unhex(header_hex) + le16(0) + le16(0) + items;
}

}  // namespace

void Reader::set_card(Card c) {
    std::lock_guard<std::mutex> lock(mu_);
    card_ = c;
}

void Reader::set_card_tracks(const std::string &track1, const std::string &track2) {
    std::lock_guard<std::mutex> lock(mu_);
    track1_ = track1;
    track2_ = track2;
}

void Reader::set_emv_script(const EmvScript &s) {
    std::lock_guard<std::mutex> lock(mu_);
    emv_ = s;
}

void Reader::insert_card() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("card in");
    st_.card_inserted = st_.card_seated = true;
    st_.polls_until_insert = -1;
}

void Reader::pull_card() {
    std::lock_guard<std::mutex> lock(mu_);
    card_out();
}

void Reader::present_card(Card c) {
    std::lock_guard<std::mutex> lock(mu_);
    card_ = c;
    st_.polls_until_insert = 2;
    st_.pull_after_clear = c == Card::Stripe;
    st_.pull_after_end = c != Card::Stripe;
}

// mu_ held. The stripe passes the head as the card comes out.
void Reader::card_out() {
    if (!st_.card_inserted && !st_.card_seated)
        return;
    events_.push_back("card out");
    st_.card_inserted = st_.card_seated = false;
    st_.pull_after_clear = st_.pull_after_end = st_.pull_next_poll = false;
    if (card_ != Card::Chip)
        st_.msr = stripe_record();
}

// mu_ held. The encrypted stripe record as the reader sends it: format
// byte, then the record with the masked tracks of the card, the encrypted
// and hashed tracks, the reader's serial number (the record has room for
// ten characters) and a key serial number that grows with every read.
std::string Reader::stripe_record() {
    ngapeer::MsrRecord r;
    r.track_len[0] = unsigned(track1_.size());
    r.track_len[1] = unsigned(track2_.size());
    r.masked_status = 0x03;
    r.enc_status = 0x03 | 0x18 | 0x80;
    if (cfg_.serial.size() == r.serial.size()) {
        r.masked_status |= 0x80;
        r.serial = cfg_.serial;
    }
    uint32_t n = ++st_.ksn_counter;
    r.ksn = ngapeer::unhex("FFFF9876543210") +
            std::string{char(0xE0 | ((n >> 16) & 0x1F)), char((n >> 8) & 0xFF), char(n & 0xFF)};
    std::string rec = r.build();
    // The builder's masked tracks are stand-ins of the right length: the
    // card's own take their place (status bytes first, no options part).
    size_t at = 6;
    rec.replace(at, track1_.size(), track1_);
    rec.replace(at + track1_.size(), track2_.size(), track2_);
    return std::string(1, char(kFormatEncrypted)) + rec;
}

// mu_ held. True when the command is a payment one (answered in *out) or
// one whose answer the card changes first; false leaves it to the rest.
bool Reader::payment_command(const std::string &cmd, const std::string &data, Answer *out) {
    for (auto it = opts_.nak_once.begin(); it != opts_.nak_once.end(); ++it)
        if (cmd.rfind(it->first, 0) == 0) {
            *out = {nak(it->second)};
            events_.push_back("nak " + it->first);
            opts_.nak_once.erase(it);
            return true;
        }
    if (cmd == "764625") {
        // The cardholder acts between two looks of the reader.
        if (st_.polls_until_insert > 0 && --st_.polls_until_insert == 0) {
            events_.push_back("card in");
            st_.card_inserted = st_.card_seated = true;
            st_.polls_until_insert = -1;
        } else if (st_.pull_next_poll) {
            card_out();
        }
        return false;
    }
    if (cmd == "764630") {
        if (!data.empty()) {
            *out = {nak(kBadData)};
            return true;
        }
        // The same request clears and fetches: whatever is held goes out
        // once and is gone.
        if (st_.card_seated) {
            ++st_.card_clears;
            st_.pull_next_poll = st_.pull_after_clear;
        } else {
            ++st_.card_reads;
        }
        if (st_.msr.empty()) {
            *out = {nak(kNoCardData)};
        } else {
            *out = {st_.msr};
            st_.msr.clear();
        }
        return true;
    }
    if (cmd == "724606") {
        if (!data.empty()) {
            *out = {nak(kBadData)};
            return true;
        }
        ++st_.emv_cancels;
        st_.pull_next_poll = st_.pull_after_end && st_.card_seated;
        if (st_.emv_phase == 0) {
            *out = {nak(kNothingToCancel)};
        } else {
            st_.emv_phase = 0;
            *out = {std::string(1, ACK) + ngapeer::unhex("274606") + le16(0)};
        }
        return true;
    }
    int step = cmd == "72460501" ? 1 : cmd == "72460502" ? 2 : cmd == "72460503" ? 3 : 0;
    if (step == 0)
        return false;
    *out = emv_step(step, data);
    return true;
}

// mu_ held. One step of the chip transaction.
Answer Reader::emv_step(int step, const std::string &data) {
    events_.push_back("emv step " + std::to_string(step));
    if (data.empty())
        return {nak(kBadData)};
    if (step == 1) {
        if (st_.polls_until_insert > 0) {  // the reader itself waits for the card
            st_.card_inserted = st_.card_seated = true;
            st_.polls_until_insert = -1;
        }
        if (opts_.pull_during_start) {
            card_out();
            st_.emv_phase = 0;
            return with_messages(emv_.start_messages, nak(kCardRemoved));
        }
        if (card_ != Card::Chip) {
            // No chip to read: the stripe is read instead (on the way out
            // for a stripe card) and no transaction stays open.
            uint16_t code = card_ == Card::Stripe ? 0x0011 : 0x0007;
            if (card_ == Card::Stripe)
                card_out();
            std::string record = card_ == Card::Stripe ? st_.msr : stripe_record();
            st_.msr.clear();
            st_.emv_phase = 0;
            return with_messages(
                {19},
                step_answer("27460501", code_item(code) + item("DFEE23", ngapeer::frame(record))));
        }
        st_.emv_phase = 1;
        uint32_t n = ++st_.ksn_counter;
        std::string items =
            code_item(emv_.start_code) + item("DFEE26", std::string(1, '\0')) + item("5F2D", "en") +
            item("9F26", ngapeer::unhex("1122334455667788")) + item("82", ngapeer::unhex("5C00")) +
            secret_item("57", std::string(19, '\x5A')) +
            secret_item("DFEF4D", std::string(40, '\x3C')) +
            item("DFEE12",
                 ngapeer::unhex("FFFF9876543210") + std::string{char(0xE0), char(n >> 8), char(n)});
        if (emv_.start_code != 0x0010)
            st_.emv_phase = 0;
        return with_messages(emv_.start_messages, step_answer("27460501", items));
    }
    if (st_.emv_phase == 0)
        return {nak(kNothingToCancel)};
    if (step == 2) {
        st_.emv_phase = emv_.continue_code == 0x0004 ? 2 : 0;
        std::string items = code_item(emv_.continue_code) + item("9F27", std::string(1, '\x80')) +
                            item("95", std::string(5, '\0'));
        return with_messages(emv_.continue_messages, step_answer("27460502", items));
    }
    st_.host_answer = ngapeer::hex(data);
    uint16_t code = emv_.complete_code;
    if (code == 0)
        code = st_.host_answer.find("8A023030") != std::string::npos ? 0x0002 : 0x0003;
    st_.emv_phase = 0;
    st_.pull_next_poll = st_.pull_after_end;
    std::string items = code_item(code) + item("9F27", std::string(1, '\x40'));
    return with_messages(emv_.complete_messages, step_answer("27460503", items));
}

}  // namespace spfake
