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
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nga_peer.h"

namespace spfake {

enum class Pinpad { Absent, Connected, Paired };

struct Config {
    std::string serial = "SP000001";
    std::string model = "Spectrum Pro";
    std::string firmware = "1.01.005";
    std::string kernel = "4.3.2";
    std::string loadid;  // empty: no terminal data loaded
    Pinpad pinpad = Pinpad::Paired;
    int reboot_ms = 1500;  // gone (HID: unplugged; serial: silent) for this long
};

struct Options {
    int answer_delay_ms = 5;
    // Key: the request's first bytes in hex (for example "764625"); value:
    // how many of the next copies get no answer at all.
    std::map<std::string, int> silence;
    // Key as above: the NAK code every copy gets until cleared.
    std::map<std::string, uint16_t> nak;
    bool coalesce = false;        // the frames of one answer in one write
    bool corrupt_next = false;    // the next answer frame with a bad check
    bool display_before = false;  // a display message in front of every reader answer
    // EMV load: check each CA key's SHA-1 checksum as the reader does (NAK
    // 0xF208 on a mismatch). Off by default: most test keys carry a made-up
    // checksum.
    bool check_capk_hash = false;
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
    ngapeer::Peer::Answer reader_command(const std::string &cmd, const std::string &data);
    ngapeer::Peer::Answer pinpad_command(const std::string &request);
    std::string identity(bool session) const;
    // EMV load, pairing and firmware transfer (requests past the length
    // field; the answer in *out). False when the command is none of theirs.
    bool load_command(const std::string &cmd, const std::string &data,
                      ngapeer::Peer::Answer *out);
    bool firmware_command(const std::string &cmd, const std::string &data,
                          ngapeer::Peer::Answer *out);
    void reboot();

    std::unique_ptr<ngapeer::Peer> peer_;
    bool hid_ = false;
    mutable std::mutex mu_;
    Config cfg_;
    Options opts_;
    State st_;
    std::vector<std::string> events_;
    std::thread reboot_thread_;
};

}  // namespace spfake
