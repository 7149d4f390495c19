#pragma once
// The NGA peer both ID TECH fakes stand on: the reader's side of the wire.
// It speaks NGA frames (02 | length, low byte first | payload | XOR | SUM8 |
// 03) over a HID stand-in (65-byte reports through the platform's HID test
// seam) or over the master side of a pseudo-terminal, logs every request
// payload, answers from a scripted queue (or a handler), and can be told to
// fall silent, NAK every request, coalesce answers or corrupt them.
//
// Written from the wire formats alone: it shares no code with the driver
// library it is used to test (its own framing, checks and report codec).
// The peer runs on its own thread with poll(2) on real descriptors; every
// call may be made from any thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_thread.h"

namespace ngapeer {

// ---- wire codecs (the peer's own)
std::string frame(const std::string &payload);
enum class Unframe { Ok, NeedMore, Junk };
// Takes one frame off the front of buf (payload out). Junk: the first byte
// is no STX, the length is impossible or the checks or ETX are wrong; the
// bytes are left for the caller to drop.
Unframe unframe(std::string &buf, std::string *payload);
// A message (one frame) as 65-byte reports: id 0, control byte, 63 data bytes.
std::vector<std::string> to_reports(const std::string &message);
// Puts reports back together; answers true with a whole message.
class Assembler {
  public:
    bool feed(const std::string &report, std::string *message);

  private:
    std::string partial_;
    bool dropping_ = false;
};
std::string hex(const std::string &bytes);
std::string unhex(const std::string &text);

// ---- encrypted magnetic-stripe record (what follows the format byte)
struct MsrRecord {
    unsigned track_len[3] = {0, 0, 0};
    unsigned char masked_status = 0;    // bit 4 AES, 5 fallback, 7 serial; 0-2 per track
    unsigned char enc_status = 0;       // 0-2 encrypted, 3-5 hashed, 7 key serial number
    bool options = false;               // an options part after the status bytes
    unsigned char options_lead = 1;     // must not be 0 for the options byte to count
    unsigned char options_byte = 0;     // bit 0 hash 32, 1 type in 2-4, 5 MAC
    std::string serial = "0123456789";  // 10 characters
    std::string ksn;                    // empty: 10 (11 for TransArmor) bytes made up
    std::string mac = "MACBYTES";
    std::string trailing;  // bytes after the record (a fault)
    // Masked tracks are printable stand-ins ('*' but the sentinels); the
    // encrypted ones are counted bytes 0x01, 0x02, ...
    std::string build() const;
    // The encryption type the record announces (1 Drovelle, 2 AES, 3 TransArmor, ...).
    unsigned type() const;
    unsigned encrypted_length(unsigned t) const;
    std::string masked_track(int i) const;
    std::string encrypted_track(int i) const;
    std::string key_serial() const;
};

// ---- where a HID stand-in's far end goes
// By default the peer registers its end of the socket pair with the
// platform's HID test seam itself. A piece of test equipment that sits
// between the reader and the platform (the fault link) takes the end
// instead, and registers a pair of its own under the same identity. The
// plug is called with the peer's identity and the descriptor (now the
// plug's); an empty plug puts the default back. Every peer made or replugged
// after the call uses it.
struct HidIdentity {
    std::string path;
    uint16_t vendor = 0, product = 0;
    std::string serial, maker, product_name;
    size_t report_size = 65;
};
using HidPlug = std::function<void(const HidIdentity &id, int fd)>;
void set_hid_plug(HidPlug plug);

// ---- the peer
class Peer {
  public:
    struct Options {
        bool silent = false;      // never answer
        uint16_t nak_code = 0;    // not 0: answer every request with NAK + code
        bool coalesce = false;    // the frames of one answer in one write
        bool corrupt = false;     // the next answer frame with a wrong XOR
        int answer_delay_ms = 5;  // before each answer
        // The next this many answer frames (pty only) go out in three pieces
        // with trickle_gap_ms between them, as a slow line delivers them.
        int trickle_frames = 0;
        int trickle_gap_ms = 0;
    };
    // Answers to one request: each payload goes out as its own frame.
    using Answer = std::vector<std::string>;
    using Handler = std::function<Answer(const std::string &request)>;

    // A HID stand-in under this identity (registered with the platform until
    // unplugged or the peer goes). nullptr when no socket pair.
    static std::unique_ptr<Peer> hid(uint16_t vendor, uint16_t product, const std::string &serial,
                                     const std::string &product_name = "ID TECH reader",
                                     const std::string &maker = "ID TECH");
    // A pseudo-terminal; the device opens slave_path().
    static std::unique_ptr<Peer> pty();
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    std::string slave_path() const { return slave_path_; }
    std::string hid_path() const { return hid_path_; }

    void set_options(const Options &o);
    Options options() const;
    // Answers in order; when none is queued the handler (default: ACK) answers.
    void queue_answer(const Answer &a);
    void on_request(Handler h);
    // Bytes straight onto the wire (any framing or none).
    void send_raw(const std::string &bytes);
    void send_frames(const Answer &a);

    // HID only: the device goes away (its connection ends); replug brings it
    // back, under another serial number when one is given.
    void unplug();
    void replug(const std::string &serial = "");

    std::vector<std::string> requests() const;  // payloads received, in order
    size_t request_count() const;
    size_t bad_frames() const;                          // requests that failed the peer's checks
    std::vector<std::string> reports_received() const;  // HID: every report
    std::vector<std::string> transcript() const;        // "-> hex" / "<- hex"
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;

  private:
    Peer() = default;
    void start();
    void turn();
    void handle_bytes(const std::string &bytes);
    void handle_report(const std::string &report);
    void handle_request(const std::string &payload);
    void write_now(const std::string &bytes);  // peer thread
    void write_frames(const Answer &a);        // peer thread
    void plug(const std::string &serial);

    enum class Kind { Hid, Pty } kind_ = Kind::Pty;
    int fd_ = -1;        // pty master, or our end of the socket pair
    int slave_fd_ = -1;  // pty: kept open so the master never sees a hang-up
    std::string slave_path_, hid_path_;
    uint16_t vendor_ = 0, product_ = 0;
    std::string serial_, product_name_, maker_;

    // The peer's thread; its lock guards what the tests' calls reach.
    sim::common::Loop loop_;
    Options opts_;
    std::deque<Answer> answers_;
    Handler handler_;
    std::vector<std::string> requests_, reports_;
    sim::common::Transcript<std::string> transcript_{loop_};
    size_t bad_ = 0;

    std::string rx_;  // peer thread
    Assembler assembler_;
};

}  // namespace ngapeer
