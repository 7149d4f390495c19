#pragma once
// A fake Ingenico RBA terminal: the terminal's side of the framed link
// (STX payload ETX LRC, each frame answered with ACK or NAK) and a small
// model of the terminal behind it that answers RBA messages.
//
// Link, as the terminal keeps it: every good frame from the host is
// acknowledged before anything is answered; a frame with a bad LRC gets a
// NAK; the terminal's own frames go out one at a time, each waiting for the
// host's ACK, sent again at once on a NAK and after `resend_ms` of silence
// (at most `resend_limit` times, then given up); unsolicited frames keep a
// gap of `gap_ms` after the frame before them.
//
// Transports: a pseudo-terminal (the fake holds the master; the device opens
// the slave path as a serial port), a listener on 127.0.0.1 (port picked by
// the kernel), a connection out to host:port (a terminal that dials in to an
// IP server; it keeps trying until the server answers), and the USB HID
// stand-in: a SOCK_SEQPACKET pair whose far end the test registers as a HID
// node (J_io_hid_test_add, report size 32). Over HID the byte stream travels
// in 32-byte reports: id 0x02, data length 1 to 30, data, zero padding.
//
// Faults are armed per message id (or for any message) and used up one
// message at a time. Apart from faults, a terminal takes its time: an answer
// delay per message id (or for every message without one of its own) holds
// the answer back after the frame's ACK, as a terminal does while the
// cardholder acts or its application works. Every payload each way goes into the transcript.
// Nothing is random: the same script gives the same bytes.
//
// Runs on a thread of its own with plain POSIX descriptors; written from
// the wire format alone and shares no code with the device library.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_io.h"
#include "fake_thread.h"

namespace fakerba {

constexpr char FS = 0x1C, GS = 0x1D;

struct TranscriptEntry {
    bool from_host = false;  // true: the host sent it; false: the terminal did
    std::string payload;
    bool resend = false;   // a copy the terminal sent again
    bool bad_lrc = false;  // a host frame that failed its check
};

enum class FaultKind {
    NoAck,      // the frame is lost: no ACK, no answer (the host resends)
    Nak,        // NAK, the frame is not looked at
    BadLrc,     // ACK, the answer goes out once with a wrong LRC
    DropByte,   // ACK, the answer goes out once with a byte missing
    Junk,       // ACK, bytes that are no frame come before the answer
    Split,      // ACK, the answer goes out one byte per write
    DoubleAck,  // two ACKs, then the answer
    Mute,       // ACK, never an answer
    Delay,      // ACK and answer only after `ms`
    Inject,     // ACK, the unsolicited frame `payload`, then the answer
    Drop,       // the connection goes down at once
};

struct Fault {
    FaultKind kind = FaultKind::Nak;
    int id = -1;          // message id it waits for; -1 any message
    int count = 1;        // messages it takes; -1 every one until cleared
    int ms = 0;           // Delay
    std::string payload;  // Inject
};

// A card the slot can hold; later flows read what they need from it.
struct CardProfile {
    std::string track1, track2;
    std::string emv_tlv;  // the card's ICC data as TLV hex
    std::map<std::string, std::string> extra;
};

struct State {
    // Unit data ("07."): model, serial number, RBA version text, kernel.
    std::string model = "iSC250";
    std::string serial = "12345678";
    std::string version = "21000";
    std::string kernel = "526";
    std::string status = "00";                          // "11." answer
    std::map<std::pair<int, int>, std::string> config;  // (group, index) -> value
    // Entries that hold at most so many characters: a longer value written
    // keeps its first ones. Entries not named hold any length.
    std::map<std::pair<int, int>, size_t> config_width;
    std::map<int, std::string> variables;
    std::map<std::string, std::string> files;  // upper-case name -> contents
    std::vector<std::string> stored;           // names of the files uploaded, in order
    std::map<std::string, CardProfile> profiles;
    std::map<std::string, std::vector<std::string>> emv_scripts;  // name -> payloads in order
    std::string card;                  // profile in the slot; empty: no card
    std::vector<std::string> printed;  // finished print jobs
    State();
};

uint32_t crc32(const std::string &bytes);

class Terminal {
  public:
    struct Options {
        int resend_ms = 3000;
        int resend_limit = 3;
        int gap_ms = 20;
        int redial_ms = 200;  // a terminal that dials in calls again after a drop
    };
    // Called on the terminal's thread for each message (id -1: no two-digit
    // id); answers with reply(). Replaces the built-in answer for that id.
    using Handler = std::function<void(Terminal &t, int id, const std::string &payload)>;

    static std::unique_ptr<Terminal> pty(Options o);
    static std::unique_ptr<Terminal> tcp(Options o);
    static std::unique_ptr<Terminal> connect(const std::string &host, uint16_t port, Options o);
    static std::unique_ptr<Terminal> hid(Options o);
    static std::unique_ptr<Terminal> pty() { return pty(Options()); }
    static std::unique_ptr<Terminal> tcp() { return tcp(Options()); }
    static std::unique_ptr<Terminal> hid() { return hid(Options()); }
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    std::string device_path() const { return slave_path_; }  // pty
    uint16_t port() const { return port_; }                  // tcp
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // HID: the device's end of the report pair; the caller owns it.
    int take_hid_fd();

    // The model, under the terminal's lock.
    void with_state(const std::function<void(State &)> &fn);
    State state() const;

    void set_handler(int id, Handler handler);
    // The handler installed for id (empty: the built-in answer), so a
    // later one can pass on what it does not answer itself.
    Handler handler(int id) const;
    void arm(const Fault &fault);
    void clear_faults();
    // The answer to every later message of id (-1: of any id without a
    // delay of its own) goes out ms after its frame ACK; 0 answers that id
    // at once again.
    void set_answer_delay(int id, int ms);
    void clear_answer_delays();
    void send_unsolicited(const std::string &payload);
    void drop_connection();
    // From a handler: queue an answer frame.
    void reply(const std::string &payload);

    std::vector<TranscriptEntry> transcript() const;
    // Good frames from the host, in order.
    std::vector<std::string> received() const;
    int received_count(const std::string &prefix) const;
    int acks_received() const;
    int naks_received() const;
    int connections() const;
    bool connected() const;
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;

    static std::string frame(const std::string &payload);

  private:
    enum class Kind { Pty, Tcp, Connect, Hid };
    struct Out {
        std::string payload;
        bool unsolicited = false;
        // One-time spoiling of the first copy.
        bool bad_lrc = false, drop_byte = false, junk = false, split = false;
    };

    explicit Terminal(Options o) : opt_(o) {}
    void start();
    void turn();
    int data_fd() const;
    void write_bytes(const std::string &bytes);
    void write_split(const std::string &bytes);
    void input(const unsigned char *p, size_t n);
    void on_frame(const std::string &payload);
    void answer(int id, const std::string &payload);
    void answer_in_time(int id, const std::string &payload);
    void builtin(int id, const std::string &payload);
    void pump_out();
    void send_copy(const Out &o, bool first);
    void close_data();
    void try_connect();
    void record(TranscriptEntry e);
    bool take_fault(int id, Fault *out);

    Options opt_;
    Kind kind_ = Kind::Tcp;
    std::string slave_path_, host_;
    uint16_t port_ = 0, connect_port_ = 0;
    int master_fd_ = -1, slave_fd_ = -1, listen_fd_ = -1, conn_fd_ = -1;
    int hid_fd_ = -1, hid_peer_fd_ = -1;
    bool connecting_ = false;
    int64_t connect_retry_at_ = 0;

    // The terminal's thread; its lock guards what the tests' calls reach.
    sim::common::Loop loop_;
    std::map<int, Handler> handlers_;
    std::map<int, int> answer_delays_;  // id (-1 any) -> ms
    std::deque<Fault> faults_;
    State state_;
    sim::common::Transcript<TranscriptEntry> transcript_{loop_};
    int acks_ = 0, naks_ = 0, connections_ = 0;

    // Terminal thread only.
    std::string rx_;
    std::deque<Out> out_;
    bool in_flight_ = false;
    Out flight_;
    int flight_resends_ = 0;
    int64_t flight_deadline_ = 0;
    int64_t gap_until_ = 0;
    sim::common::Timers later_;
    int next_wait_ms(int64_t now) const;
    Out spoil_;  // spoiling to put on the next answer
    bool spoil_set_ = false;
    std::string upload_name_, upload_data_;
    bool upload_ogz_ = false, upload_open_ = false;
    std::string print_job_;
};

}  // namespace fakerba
