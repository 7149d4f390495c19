#pragma once
// A fake ID TECH Spectrum Pro reader with an attached PIN pad, on the NGA
// peer: over a pseudo-terminal or the HID stand-in (vendor 0x0ACD, product
// 0x4010). It takes every request byte by byte as the reader does: reader
// commands carry a 16-bit length that must match their data (else NAK
// 0x6C00), PIN pad commands go through only while passthrough is on and a
// PIN pad is connected (else NAK 0x6A01), anything else gets NAK 0x9031.
//
// Written from the wire formats alone: it links nothing of the driver
// library. Every call may be made from any thread; the answers are made on
// the peer's thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_thread.h"
#include "nga_peer.h"

namespace spfake {

enum class Pinpad { Absent, Connected, Paired };

// Cards the fake cardholder can present.
enum class Card {
    Stripe,      // a stripe-only card: read when it is pulled out through the head
    Chip,        // runs the chip transaction of the EMV script
    FaultyChip,  // the chip fails: the start falls back to the stripe read
};

// What the reader answers to the steps of one chip transaction, and the
// display messages (message codes, e.g. 19 "USE MAGSTRIPE", 39 "REMOVE
// CARD") it shows in front of each answer.
struct EmvScript {
    uint16_t start_code = 0x0010;     // chip read, go to the host
    uint16_t continue_code = 0x0004;  // go online
    // 0: approved when the host's answer carries 8A023030, else declined.
    uint16_t complete_code = 0;
    std::vector<unsigned> start_messages = {3};
    std::vector<unsigned> continue_messages = {27};
    std::vector<unsigned> complete_messages = {3};
};

struct Config {
    std::string serial = "SP000001";
    std::string model = "Spectrum Pro";
    std::string firmware = "1.01.005";
    std::string kernel = "4.3.2";
    std::string loadid;  // empty: no terminal data loaded
    Pinpad pinpad = Pinpad::Paired;
    int reboot_ms = 1500;  // gone (HID: unplugged; serial: silent) for this long
};

// The PIN pad's secure entries: what the cardholder does when asked, and
// how long it takes (well inside the driver's limits).
struct PinScript {
    enum class Outcome { Entered, Cancelled, Error, Silent } outcome = Outcome::Entered;
    std::string ksn = std::string("\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x07", 10);
    std::string block = std::string("\x3A\x5B\x7C\x9D\x1E\x2F\x40\x61", 8);
    uint16_t nak = 0x6A01;  // the Error answer
    int delay_ms = 150;
};
struct InputScript {
    enum class Outcome { Entered, Error, Silent } outcome = Outcome::Entered;
    std::string digits = "12345";
    uint16_t nak = 0x6A01;
    int delay_ms = 150;
};

struct Options {
    int answer_delay_ms = 5;
    // Key: the request's first bytes in hex (for example "764625"); value:
    // how many of the next copies get no answer at all.
    std::map<std::string, int> silence;
    // Key as above: the NAK code every copy gets until cleared.
    std::map<std::string, uint16_t> nak;
    bool coalesce = false;  // the frames of one answer in one write
    // A NAK burst: after nak_burst_after more requests, the next nak_burst
    // requests (whatever they are) get NAK nak_burst_code instead of an
    // answer.
    int nak_burst_after = 0;
    int nak_burst = 0;
    uint16_t nak_burst_code = 0x6F00;
    // The next this many answer frames go out in three pieces, this many ms
    // apart (a slow line).
    int trickle_frames = 0;
    int trickle_gap_ms = 0;
    bool corrupt_next = false;    // the next answer frame with a bad check
    bool display_before = false;  // a display message in front of every reader answer
    // EMV load: check each CA key's SHA-1 checksum as the reader does (NAK
    // 0xF208 on a mismatch). Off by default: most test keys carry a made-up
    // checksum.
    bool check_capk_hash = false;
    // PIN pad prompts: the answers to PIN and numeric entry requests.
    PinScript pin;
    InputScript input;
    // Payments: key as above, value: the NAK code the next copy gets (once).
    std::map<std::string, uint16_t> nak_once;
    bool pull_during_start = false;  // the card comes out while the chip start runs
    // Key as above: every copy's answer goes out this many ms late (a reader
    // busy with it), after whatever is asked in the meantime was read.
    std::map<std::string, int> delay;
    // Key as above: the display messages in front of every copy's answer go
    // out at once, the answer itself this many ms after them (a cardholder
    // at the PIN pad).
    std::map<std::string, int> answer_after_messages;
    // Key as above: this key-press report (its bytes) goes out just in front
    // of every copy's answer, as a key typed while the request was on its way.
    std::map<std::string, std::string> key_before;
};

class Reader {
  public:
    static std::unique_ptr<Reader> pty(const Config &c = Config());
    static std::unique_ptr<Reader> hid(const Config &c = Config());
    ~Reader();

    std::string slave_path() const { return peer_->slave_path(); }
    std::string serial() const;

    void set_options(const Options &o);
    void set_pinpad(Pinpad p);
    void set_logs_full(bool full);
    void set_serial(const std::string &serial);  // the next session start answers it
    // A key-press report (its bytes, e.g. "\x06" "E"): sent now while the
    // PIN pad listens, else queued for the next listening.
    void press_key(const std::string &report);
    // Unsolicited messages: the reader's own display message (mode 3 with
    // text lines) and the 62 46 A3 notice.
    void show_display(const std::vector<std::string> &lines);
    void send_notice(const std::string &data);

    // The cardholder: insert_card() puts the card in (seated), pull_card()
    // takes it out (a stripe card is read on the way). present_card() does
    // both as a customer would: the card goes in at the second card status
    // poll from now, a stripe card comes out once its card data was cleared,
    // a chip card once its transaction ended or was cancelled.
    void set_card(Card c);
    void set_card_tracks(const std::string &track1, const std::string &track2);
    void set_emv_script(const EmvScript &s);
    void insert_card();
    void pull_card();
    void present_card(Card c);

    struct State {
        bool passthrough = false, session = false, listening = false, logs_full = false;
        bool beeper = true, rebooting = false;
        int beeps = 0, reboots = 0, pinpad_reboots = 0;
        Pinpad pinpad = Pinpad::Paired;
        std::array<std::string, 4> screen;
        std::array<std::string, 4> shown;  // the last text of each line, kept over a clear
        std::string loadid;
        bool terminal_data = false, card_seated = false, card_inserted = false;
        std::string msr;  // the stripe read waiting to be taken
        int emv_phase = 0;
        std::vector<std::string> queued_keys;
        // EMV load tables (at most 16 CA keys and 16 AIDs, as on the reader)
        // and pairing; loadid and terminal_data above follow the terminal
        // data loaded.
        std::map<std::string, std::string> capks;  // RID + index (hex) -> record (hex)
        std::map<std::string, std::string> aids;   // AID (hex) -> record (hex)
        std::string terminal;                      // terminal record as loaded (hex)
        std::string major_config;                  // configuration byte (hex), "" none set
        int pairings = 0;
        // Firmware transfer: the processor's command byte ("72" or "76"),
        // the name and size of the start request, the blocks taken so far,
        // and each image the finish request completed.
        std::string fw_family, fw_name;
        uint32_t fw_size = 0;
        std::vector<std::string> fw_blocks;
        std::vector<std::string> fw_images;
        // PIN pad prompts: the four lines of every screen shown (taken when
        // line 4 is written), each PIN request's language, each numeric
        // entry request, and the PIN aborts received.
        std::vector<std::array<std::string, 4>> screens;
        std::vector<std::string> pin_requests;
        struct InputRequest {
            unsigned most = 0, fewest = 0;
            size_t prompt_len = 0;
        };
        std::vector<InputRequest> input_requests;
        int pin_aborts = 0;
        bool pin_pending = false, input_pending = false;
        // Payments.
        int card_reads = 0, card_clears = 0, emv_cancels = 0;
        uint32_t ksn_counter = 0;     // grows with every stripe read
        std::string host_answer;      // the chip data of the last complete
        int polls_until_insert = -1;  // the cardholder's card goes in at 0
        bool pull_after_clear = false, pull_after_end = false, pull_next_poll = false;
    };
    State state() const;

    std::vector<std::string> requests() const { return peer_->requests(); }
    // The first bytes of each request (command and sub-command), in hex.
    std::vector<std::string> commands() const;
    std::vector<std::string> transcript() const;
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const {
        return peer_->wait_for(pred, timeout_ms);
    }
    ngapeer::Peer &peer() { return *peer_; }

  private:
    explicit Reader(std::unique_ptr<ngapeer::Peer> peer, const Config &c);
    ngapeer::Peer::Answer answer(const std::string &request);
    ngapeer::Peer::Answer answer_locked(const std::string &request);  // mu_ held
    ngapeer::Peer::Answer reader_command(const std::string &cmd, const std::string &data);
    ngapeer::Peer::Answer pinpad_command(const std::string &request);
    std::string identity(bool session) const;
    // EMV load, pairing and firmware transfer (requests past the length
    // field; the answer in *out). False when the command is none of theirs.
    bool load_command(const std::string &cmd, const std::string &data, ngapeer::Peer::Answer *out);
    bool firmware_command(const std::string &cmd, const std::string &data,
                          ngapeer::Peer::Answer *out);
    // PIN pad prompts (their own source file): PIN and numeric entry
    // requests, the PIN abort, screens; nothing when the request is none of
    // them (or only looked at). Answers that come later (the cardholder
    // typing) go out from a thread of their own.
    std::optional<ngapeer::Peer::Answer> prompt_command(const std::string &request);
    std::optional<ngapeer::Peer::Answer> pin_command(const std::string &data);
    std::optional<ngapeer::Peer::Answer> input_command(const std::string &request);
    void send_later(const std::string &kind, int ms, ngapeer::Peer::Answer a);
    void drop_later(const std::string &kind);
    void reboot();
    // Payments (spectrum_pro_fake_payment.cpp).
    bool payment_command(const std::string &cmd, const std::string &data,
                         ngapeer::Peer::Answer *out);
    ngapeer::Peer::Answer emv_step(int step, const std::string &data);
    std::string stripe_record();
    void card_out();

    std::unique_ptr<ngapeer::Peer> peer_;
    bool hid_ = false;
    mutable std::mutex mu_;
    // The answers that go out later (mu_ guards them).
    sim::common::TimerThread later_{mu_};
    Config cfg_;
    Options opts_;
    State st_;
    std::vector<std::string> events_;
    std::thread reboot_thread_;
    bool going_down_ = false;  // a reboot is under way (mu_ guards it)
    // Payments.
    Card card_ = Card::Stripe;
    std::string track1_ = "%B4761********0010^TEST/CARDHOLDER^2512*****************?";
    std::string track2_ = ";4761********0010=2512***************?";
    EmvScript emv_;
};

}  // namespace spfake
