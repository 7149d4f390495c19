#pragma once
// A fake ID TECH Augusta reader on the NGA peer, behind the HID stand-in
// (vendor 0x0ACD, product 0x3820 or 0x3920). It keeps the reader's state --
// EMV tables and major configuration, terminal data, clock, stripe buffer
// (enabled, armed, the swiped record), card slot, EMV transaction phase and
// the chip-bezel LED -- and answers from it: 06 + body, 15 + code, the
// stripe data alone (its format byte first), and its own display messages
// while a chip transaction runs, as the EMV script of the transaction says.
//
// Written from the wire formats alone: its own TLV reading and message
// building, framing through the peer. Every call may come from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_thread.h"
#include "nga_peer.h"

namespace fakeaug {

// What the card does in the next chip transaction.
struct Script {
    enum class Card { None, Chip, Swipe, UseChipReader };
    Card card = Card::Chip;
    int card_after_ms = 80;  // from the start request to the card's first message
    // Display messages the reader shows before the start answer: coded
    // line numbers of the message table (14 "USE CHIP READER", ...).
    std::vector<unsigned> messages = {3};
    ngapeer::MsrRecord swipe;           // a swipe in place of the chip (Card::Swipe)
    uint16_t continue_code = 0x0004;    // go online
    uint16_t complete_code = 0x0002;    // approved
    int step_ms = 60;                   // continue and complete answers after their ACK
    bool remove_after_complete = true;  // the card comes out once the transaction ended
    // Not 0: the cancel is refused with this code (0xF209: the reader holds
    // no transaction to cancel any more); the transaction is over either way.
    uint16_t cancel_nak = 0;
    // The next this many chip LED offs are refused (NAK 0x6D01; the LED
    // stays as it was).
    int led_off_naks = 0;
    // The next this many card-status requests are refused (NAK 0x6A01), and
    // every one when negative: a reader whose slot sensor stopped answering.
    int status_naks = 0;
};

enum class Phase { Idle, WaitingForCard, Started, Continued };

struct Options {
    bool orphaned = false;  // an EMV transaction is open on the reader at start
    bool s_model = false;   // "Augusta S": no clock
    int answer_delay_ms = 15;
    std::string serial = "AUG0000001";
    std::string model = "IDMR-AB93133";
    std::string firmware = "2.1.4";
    std::string kernel = "EMV Common L2 V1.10.037";
    // Boot loader: the block size its status reports, and whether it comes
    // back under "Bootloader0001" after the enter command (or stays away).
    uint16_t bootloader_block = 1024;
    bool bootloader_returns = true;
    // A boot loader that was talked to and then given nothing for this long
    // gives up ("timeout in work state 1") and the reader's own firmware
    // comes back (0: it waits on).
    int bootloader_idle_ms = 3000;
    std::string bootloader_banner = "Bootloader FW ";  // how its status answer begins
    uint16_t footer_nak = 0;  // not 0: the footer block is refused with this code
};

class FakeAugusta {
  public:
    static std::unique_ptr<FakeAugusta> create(uint16_t product = 0x3820,
                                               const Options &o = Options());
    ~FakeAugusta();

    void set_script(const Script &s);
    // A card swiped through the stripe head (taken by the next read while armed).
    void swipe(const ngapeer::MsrRecord &record);
    void insert_card();
    void remove_card();

    // State.
    std::map<std::string, std::string> capks() const;         // RID+index (hex) -> record (hex)
    std::map<std::string, std::string> aids() const;          // AID (hex) -> record (hex)
    std::string terminal() const;                             // the terminal record (hex)
    std::string terminal_item(const std::string &tag) const;  // value (hex) or ""
    std::string major_config() const;                         // LOA byte (hex)
    std::string clock_bcd() const;                            // YYMMDDhhmmss as set, or ""
    bool stripe_enabled() const;
    bool armed() const;
    bool card_seated() const;
    Phase phase() const;
    std::string led() const;  // "off", "on", "blink"
    std::vector<std::string> led_history() const;
    std::vector<std::string> commands() const;  // request payloads (hex), in order
    // Blocks the boot loader took (hex, as sent: 42, index or address, data).
    std::vector<std::string> firmware_blocks() const;
    bool in_bootloader() const;
    std::string firmware() const;  // the version its firmware answers with
    size_t count(const std::string &prefix_hex) const;
    std::vector<std::string> transcript() const;
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;
    ngapeer::Peer &peer() { return *peer_; }

    // A message of the reader's own display (49 72 01 ...): coded lines.
    static std::string display_message(unsigned char mode, const std::vector<unsigned> &codes);

  private:
    FakeAugusta() = default;
    using Answer = ngapeer::Peer::Answer;
    ngapeer::Peer::Answer handle(const std::string &request);
    void later(int ms, ngapeer::Peer::Answer frames, std::function<void()> then = nullptr);
    void card_events();          // mu_ held
    std::string start_answer();  // mu_ held

    std::unique_ptr<ngapeer::Peer> peer_;
    Options opts_;

    mutable std::mutex mu_;
    Script script_;
    std::map<std::string, std::string> capks_, aids_;
    std::string terminal_, major_;
    std::string clock_;
    bool stripe_enabled_ = false, armed_ = false;
    std::string stripe_record_;  // format byte + record, waiting for a read
    bool seated_ = false;
    Phase phase_ = Phase::Idle;
    std::string led_ = "off";
    std::vector<std::string> leds_;
    std::vector<std::string> commands_;
    bool bootloader_ = false;
    std::vector<std::string> fw_blocks_;
    Answer bootloader(const std::string &request);  // mu_ held
    void bootloader_busy();                         // mu_ held: the idle time starts again
    void bootloader_idle(uint64_t seen);
    uint64_t bl_activity_ = 0;
    uint64_t txn_ = 0;  // counts chip transactions: a late event of an old one is dropped

    // Timed card events and the reader's comings and goings.
    sim::common::TimerThread timer_{mu_};
};

}  // namespace fakeaug
