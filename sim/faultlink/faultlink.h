#pragma once
// A hostile piece of wire between the service (the host) and a fake
// terminal (the device): it forwards the bytes both ways and, on cue, delays,
// drops, doubles or replays frames, floods the host with garbage,
// well-formed frames or NAKs, sends an oversized frame, goes silent, answers
// every host frame with a NAK, or hangs up and comes back.
//
// Transports, each a real descriptor pair:
// - pty: the host opens host_path() (a symbolic link, so a hang-up can put a
//   new pseudo-terminal behind the same name) as its serial port; the link
//   opens the fake's pty slave as its own serial line to the device;
// - tcp: the host connects to 127.0.0.1:port(); each connection is relayed
//   to 127.0.0.1:upstream;
// - hid: a SOCK_SEQPACKET pair registered with the platform's HID test seam
//   under the device's identity on one side, the fake's end of its own pair
//   on the other; 65-byte reports (id, control byte, 63 data bytes) are put
//   back together into messages and cut again on the way out;
// - hid_stream: the same pair, for a terminal whose reports carry a byte
//   stream rather than messages: each report is an id (0x02), a count of 1
//   to report size - 2 and that many bytes, zero padded; the bytes are read
//   as on a serial line and cut into reports again on the way out.
//
// Cues and faults work on frames, which the link recognises itself from the
// link formats: Stx (STX payload ETX LRC, with the lone ACK, NAK and EOT
// control bytes, and the counted-data replies whose binary data may hold
// ETX) or Nga (STX, 16-bit little-endian length, payload, XOR, sum, ETX).
// Bytes that are no frame pass as junk at once. A frame cut short for
// longer than 300 ms passes as junk too, so recognition never stalls a line.
//
// Everything runs on one thread of its own with poll(2); every call may come
// from any thread. Randomness (garbage, frame contents) comes from the seed,
// so a failing run can be run again byte for byte.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_thread.h"

namespace faultlink {

enum class Side { Host, Device };
enum class Framing { Stx, Nga };

struct Frame {
    enum Kind { Data, Ack, Nak, Eot, Junk };
    Side from = Side::Host;
    Kind kind = Data;
    std::string bytes;    // as on the wire
    std::string payload;  // Data: between the framing
    bool forwarded = true;
    int64_t at_ms = 0;  // monotonic clock
};

// ---- recognition (the link's own, from the link formats)
enum class Cut { Frame, NeedMore };
// Takes the first unit off the front of buf: a frame, a control byte, or a
// run of junk up to the next byte that could start one.
Cut cut_stx(std::string &buf, Frame *out);
Cut cut_nga(std::string &buf, Frame *out);
std::string stx_frame(const std::string &payload);  // STX payload ETX LRC
std::string nga_frame(const std::string &payload);  // STX len payload XOR SUM ETX
std::string hex(const std::string &bytes);
std::string unhex(const std::string &text);

enum class Fault {
    Delay,         // the cued frame goes on after ms; what follows waits behind it
    Drop,          // count frames from the cue on are lost
    Double,        // the cued frame goes on twice (the copy after ms)
    Replay,        // earlier frames of the other side that hold `replay`, the last
                   // `count` of them, go to the cue's sender after ms (before it with before)
    FloodGarbage,  // for ms: random bytes to `to`, mixed into the real ones
    FloodFrames,   // for ms: well-formed frames (payload, else random text) to `to`
    FloodNaks,     // for ms: NAKs (Stx: the byte; Nga: a NAK answer frame) to `to`
    Oversize,      // one frame with a payload of count bytes (Nga: its length field
                   // says 0xFFFF and count bytes follow) to `to`
    Silence,       // nothing passes either way, for ms (0: until heal)
    HangUp,        // the host's line is cut; a new one is there after ms
    NakStorm,      // for ms (0: until heal) every host data frame is answered with
                   // a NAK instead of reaching the device
    Behind,        // the frame `payload` (framed by the link) goes on right behind
                   // the cued frame, in the same write, as a line delivers two
                   // frames the sender wrote together: the reader meets both
                   // in one read
};

struct Rule {
    // The cue: the nth frame (data frames; control bytes never cue) from
    // `from` whose payload holds `match` (empty: any). The cued frame itself
    // passes first, except for Delay, Drop, NakStorm and Replay with before.
    Side from = Side::Host;
    std::string match;
    int nth = 1;
    Fault fault = Fault::Delay;
    int ms = 0;
    int count = 1;
    Side to = Side::Host;
    std::string payload;  // FloodFrames: the frames' payload; FloodNaks on Nga: the NAK;
                          // Behind: the frame that rides behind the cued one
    std::string replay;   // Replay: which earlier frames
    bool before = false;  // Replay: ahead of the cued frame
};

// Polls pred every 10 ms until it holds (true) or timeout_ms pass (false).
bool until(const std::function<bool()> &pred, int timeout_ms);

// A rule as one line of words ("from=device match=00; fault=silence ms=0"),
// texts with \xHH escapes: for the program's commands and for a test that
// hands rules to a link in another process.
std::string rule_to_text(const Rule &r);
bool rule_from_text(const std::string &line, Rule *r, std::string *why);

class Link {
  public:
    static std::unique_ptr<Link> pty(const std::string &device_slave_path, Framing f,
                                     uint64_t seed = 1);
    static std::unique_ptr<Link> tcp(uint16_t upstream, Framing f, uint64_t seed = 1);
    // device_fd: the fake's end of a SOCK_SEQPACKET pair (the link owns it);
    // the host's side is registered under path, ids and serial.
    static std::unique_ptr<Link> hid(int device_fd, const std::string &path, uint16_t vendor,
                                     uint16_t product, const std::string &serial,
                                     const std::string &maker, const std::string &product_name,
                                     size_t report_size, Framing f, uint64_t seed = 1);
    static std::unique_ptr<Link> hid_stream(int device_fd, const std::string &path, uint16_t vendor,
                                            uint16_t product, const std::string &serial,
                                            size_t report_size, Framing f, uint64_t seed = 1);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    std::string host_path() const { return host_path_; }  // pty
    uint16_t port() const { return port_; }               // tcp

    // Rules wait for their cue; each fires once. heal() ends every fault
    // still running (silence, storms, floods) and forgets rules not yet cued.
    void add(const Rule &r);
    void heal();
    // Every unit, the link's own included, takes ms to cross (0, the
    // default: it goes on as soon as it is read). On a simulated clock a
    // wire that takes no time lets two ends that answer each other at once
    // (a resend for every NAK) go on for good without time moving.
    void set_latency(int ms);
    // Whether a rule's cue has come (index in the order added since the last heal).
    bool fired(size_t rule) const;
    size_t fired_count() const;

    std::vector<Frame> frames() const;  // everything seen, both ways, in order
    // Data frames from a side whose payload holds match.
    size_t count(Side from, const std::string &match = "") const;
    // The most copies of one payload a side sent in a row (its resends),
    // among its data frames holding match; control bytes between them do not
    // break a row.
    size_t longest_run(Side from, const std::string &match = "") const;
    size_t naks_sent() const { return naks_; }  // NAKs the link made up
    int hangups() const { return hangups_; }
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;
    // Milliseconds since the link began, then "-> " host to device, "<- "
    // device to host, "!! " the link's own, and the bytes in hex.
    std::vector<std::string> transcript() const;

  private:
    enum class Mode { Pty, Tcp, Hid };
    struct Pending {
        int64_t at;
        Side to;
        std::string bytes;  // whole units; for hid, one message
        bool injected;      // made by the link: dropped when the host is full, or on heal
    };
    struct Flood {
        Fault kind;
        Side to;
        int64_t until;
        std::string payload;
    };
    struct Armed {
        Rule rule;
        int seen = 0;
        bool fired = false;
    };

    Link() = default;
    static std::unique_ptr<Link> hid_link(bool stream, int device_fd, const std::string &path,
                                          uint16_t vendor, uint16_t product,
                                          const std::string &serial, const std::string &maker,
                                          const std::string &product_name, size_t report_size,
                                          Framing f, uint64_t seed);
    bool start_thread();
    void turn();
    bool open_host();  // pty or hid: a new host line
    void close_host();
    void on_bytes(Side from, const std::string &bytes);
    void on_message(Side from, const std::string &message);  // hid
    void on_unit(const Frame &f);
    void send(Side to, const std::string &bytes, int64_t at, bool injected);
    void flush_due(int64_t now);
    void run_floods(int64_t now);
    void write_out(Side to, const std::string &bytes, bool lossy);
    std::string garbage(size_t n);
    std::string random_frame();
    std::string nak_unit();
    uint64_t next_random();
    int next_wait_ms(int64_t now) const;
    void note(const std::string &line);

    Mode mode_ = Mode::Pty;
    Framing framing_ = Framing::Stx;
    uint64_t rng_ = 1;
    int host_fd_ = -1, dev_fd_ = -1, listen_fd_ = -1, host_slave_fd_ = -1;
    std::string dir_, host_path_, device_path_;
    uint16_t port_ = 0, upstream_ = 0;
    // hid
    std::string hid_path_, hid_serial_, hid_maker_, hid_product_name_;
    uint16_t hid_vendor_ = 0, hid_product_ = 0;
    size_t report_size_ = 65;
    bool hid_stream_ = false;  // reports carry a byte stream, not messages
    std::string hid_partial_[2];

    // The link's thread; its lock guards what follows.
    sim::common::Loop loop_;
    std::vector<Armed> rules_;
    std::vector<Frame> frames_;
    std::vector<std::string> transcript_;
    int64_t started_ms_ = 0;
    std::deque<Pending> out_[2];  // by target side
    std::vector<Flood> floods_;
    int64_t silent_until_ = 0;   // -1: until heal
    int64_t storm_until_ = 0;    // -1: until heal
    int64_t reopen_at_ = 0;      // a cut host line comes back then
    int drop_left_[2] = {0, 0};  // by sending side
    // The host's ACKs and NAKs for frames the link made up are the link's
    // business, not the device's: that many are kept from it, for a while.
    int acks_to_swallow_ = 0;
    int64_t swallow_until_ = 0;
    int64_t hangup_at_ = 0;
    int latency_ms_ = 0;
    std::string rx_[2];
    int64_t rx_since_[2] = {0, 0};
    std::atomic<size_t> naks_{0};
    std::atomic<int> hangups_{0};
};

}  // namespace faultlink
