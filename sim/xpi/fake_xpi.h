#pragma once
// A fake Verifone XPI terminal: the terminal's side of the framed link
// (STX payload ETX LRC, each frame answered with ACK or NAK; a lone EOT when
// it gives up on a request) and a small model of the XPI application behind
// it that answers the commands of the open, device information, prompts,
// keyed entry and payments, keeps the EMV tables the configuration upload
// writes (each record read at its offsets), and has the download mode in
// which key files are written (its own framing at 9600 baud, then a
// restart).
//
// Transport: a pseudo-terminal behind a stable path (a symbolic link in a
// directory of the fake's own): the device opens the path as a serial
// port. "M421" restarts the terminal: the pty is closed, the link removed,
// and after `reboot_ms` a new pty is made and the link points at it again.
//
// Link, as the terminal keeps it: every good host frame gets an ACK (or a
// NAK, or nothing, as the link mode says) before it is answered, a frame
// with a bad LRC gets a NAK; the terminal's frames go out one at a time,
// each waiting for the host's ACK, sent again at once on a NAK and after
// `resend_ms` of silence (at most 3 times). NAKs from the host that come
// while no terminal frame waits (the host's answer to silence) are counted.
//
// Answers leave `answer_ms` after the ACK. Faults are armed per command
// (or for any) and used up one message at a time. Every frame and control
// byte each way goes into the transcript. Runs on a thread of its own with
// plain POSIX descriptors; written from the wire format alone and shares no
// code with the device library.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fake_io.h"
#include "fake_thread.h"

namespace fakexpi {

constexpr char FS = 0x1C;
constexpr char EOT = 0x04;

struct TranscriptEntry {
    enum Kind { Frame, Ack, Nak, Eot, BadFrame };
    bool from_host = false;
    Kind kind = Frame;
    std::string payload;  // Frame
    bool resend = false;  // a copy the terminal sent again
};

enum class LinkMode {
    Ack,     // every good frame is acknowledged and answered
    Nak,     // every frame is refused
    Silent,  // nothing is answered, not even an ACK
};

enum class FaultKind {
    Nak,     // NAK; the frame is not looked at
    NoAck,   // the frame is lost: no ACK, no answer
    Mute,    // ACK, never an answer
    Delay,   // ACK, the answer only after `ms`
    Eot,     // ACK, a lone EOT in place of the answer
    BadLrc,  // ACK, the answer goes out once with a wrong LRC
    Split,   // ACK, the answer's frame is written in pieces cut at `offsets`
    Reply,   // ACK, `payload` in place of the answer
    Drop,    // the line goes down at once (the pty is closed and made anew)
};

struct Fault {
    FaultKind kind = FaultKind::Nak;
    std::string command;  // a host payload beginning with this; empty: any
    int count = 1;        // messages it takes; -1 every one until cleared
    int ms = 0;
    std::vector<size_t> offsets;
    std::string payload;
};

// What the cardholder does at one prompt.
struct Answer {
    std::string payload;  // the reply; empty with hold: none
    bool hold = false;    // the prompt stays up until cancelled
};

// One table record as the terminal read it: its fields at their offsets
// (texts without their 0x00 padding, binary fields as hex).
using Record = std::map<std::string, std::string>;

// The EMV tables the configuration upload wrote.
struct Tables {
    std::map<int, int> declared;        // "D16": table id -> record count
    std::map<int, int> written;         // records received per table (D15, D14, D17, D19)
    std::vector<Record> schemes;        // D15
    std::vector<Record> capks;          // D11
    std::vector<Record> aids;           // D13
    std::vector<Record> mvt;            // D14
    std::vector<Record> eest;           // D17
    std::vector<Record> emvt;           // D19
    std::vector<Record> paypass;        // D21, then D23
    std::vector<std::string> sequence;  // every D command name, in order
    // Records of the wrong size, counts that do not match what was declared
    // (checked at "D18").
    std::vector<std::string> problems;
    std::string flags;  // the "D25" data
    int capk_clears = 0;
};

struct State {
    std::string model = "mx915";
    std::string xpi_version = "08.23";
    std::string library = "LIB010203";  // 9 characters
    std::string kernel = "EMV070100";   // 9 characters
    std::string serial = "80112233";    // up to 16, padded with spaces
    std::string encryption = "NOE";     // "NOE" or "TRA" (or anything, to test)
    std::string key_id = "FFFF9876543210E00001";
    std::string key_id_code = "00";
    std::string info_reply;  // when set, the whole "S95" answer

    std::string idle_prompt;  // the last "Z8" text
    std::string screen;       // what the terminal shows ("idle", a message, a prompt)
    int reboots = 0;

    // Card data the payment commands answer with (binary where the wire
    // carries binary). Empty reply texts: the built-in answer from these.
    std::string chip_tlv;  // C31 code 00: the card's tags
    std::string track1 = "%B4761739001010010^TEST/CARD^29121011000?";
    std::string track2 = ";4761739001010010=29121011000?";
    bool swipe_cless = false;
    std::string transarmor;    // E07 payload (before Base64); empty: built for the card
    std::string continue_tlv;  // C33: the card's tags after the final amount
    std::string online_pin;    // C33: "KSN<FS>PINBLOCK" as a 9FA005 item; empty: none
    std::string data_tlv;      // C36: the tags read
    std::string complete_tlv;  // C34: the card's tags after the decision
    int remove_ms = 200;       // I02: until the card is out

    // What the host asked of the card, as the terminal read it.
    std::vector<std::string> c30_items;  // values of the C1 items of the last C30
    int c34_decision = -1;               // decision byte of the last C34
    // The host's tags the last C34 carried in its E1 item (tag -> value,
    // hex), and what in that request did not hold together.
    std::map<std::string, std::string> c34_host_tags;
    std::vector<std::string> c34_problems;
    std::vector<std::string> scripts;  // C25 data, in order

    // Scripted answers per command ("S11", "S13", "Z50", "Z62", "S16",
    // "C30", "S20", "C32"),
    // used up in order; when none is left the default answer goes out.
    std::map<std::string, std::deque<Answer>> answers;
    std::string held;  // the command whose prompt is up (hold), empty if none

    Tables tables;
    // Result code of the next answer to a table command ("D14" -> 8); used up.
    std::map<std::string, int> table_error;
    int load_busy = 0;          // "S95" is answered "99" this many times first
    bool d18_ack_only = false;  // D18 and D25: the ACK, no coded answer
    bool d25_ack_only = false;
    int d18_ms = 0;  // the D18 answer comes this much later

    // Download mode ("*01P00" to "S" or "U"): frames carry a CRC-16, the
    // host sets 9600 baud, ENQ asks for the packet size, files are written
    // by header, data at offsets and "C"; "S" or "U" restarts the terminal.
    bool download = false;
    int packet_size = 1028;
    // When set, the answer to ENQ goes out one byte at a time, this many
    // ms apart (a terminal that trickles); 0: as one frame.
    int enq_trickle_ms = 0;
    std::string enq_reply;                     // when set, the whole answer to ENQ
    std::map<std::string, std::string> files;  // closed files, by name
    std::vector<size_t> chunk_sizes;           // data frames, in order
    std::vector<uint32_t> chunk_offsets;
    std::vector<std::string> download_problems;  // wrong speed, offsets, sizes, CRCs
    std::string exit_code;                       // "S" or "U", the last one
    int downloads = 0;                           // times download mode was entered
    int download_abandoned = 0;                  // times it was left for lack of host frames
    std::string termid;                          // the "E16" TID value
    // Answer codes of the next "E16" and whether "E10" is refused; used up.
    std::string termid_code = "00";
    bool refuse_tra = false;
};

class Terminal {
  public:
    struct Options {
        int resend_ms = 1000;
        int resend_limit = 3;
        // Each answer leaves answer_ms plus a seeded share of jitter_ms
        // after the ACK (well within every timer the host keeps); the same
        // seed gives the same delays, so a failing run can be run again.
        int answer_ms = 30;
        int jitter_ms = 20;
        uint32_t seed = 0x58504931;
        int reboot_ms = 400;
        int split_gap_ms = 30;
        // Download mode with nothing from the host for this long: the
        // terminal leaves it by restarting (longer than any host step).
        int download_idle_ms = 8000;
    };
    // Replaces the built-in answer of the commands beginning with `command`;
    // runs on the terminal's thread and answers with reply().
    using Handler = std::function<void(Terminal &t, const std::string &payload)>;

    static std::unique_ptr<Terminal> pty(Options o);
    static std::unique_ptr<Terminal> pty() { return pty(Options()); }
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // The stable path the device opens.
    std::string device_path() const { return link_path_; }

    void with_state(const std::function<void(State &)> &fn);
    State state() const;
    void set_handler(const std::string &command, Handler handler);
    void set_link_mode(LinkMode mode);
    void arm(const Fault &fault);
    void clear_faults();

    // Terminal-side sends (any thread; in call order).
    void send_frame(const std::string &payload, const std::vector<size_t> &split = {});
    void send_eot();
    void send_raw(const std::string &bytes, const std::vector<size_t> &split = {});
    // From a handler: queue an answer frame.
    void reply(const std::string &payload);

    std::vector<TranscriptEntry> transcript() const;
    std::vector<std::string> received() const;  // good host frames, in order
    int received_count(const std::string &prefix) const;
    int acks_received() const;
    int naks_received() const;
    int reboots() const;
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;

    static std::string frame(const std::string &payload, bool bad_lrc = false);
    // A download-mode frame: STX, payload, ETX (when etx), CRC-16/UMTS big-endian.
    static std::string ddl_frame(const std::string &payload, bool etx = true);
    static uint16_t crc16(const std::string &bytes);
    // A reply with counted data: name, result code, 2-byte length, data.
    static std::string counted(const std::string &name, const std::string &code,
                               const std::string &data);
    // The "S95" answer for a state.
    static std::string info_answer(const State &s);
    // A TransArmor payload: header, length, then items of a 3-byte tag, a
    // BER length and the value.
    static std::string transarmor_payload(
        const std::vector<std::pair<std::string, std::string>> &items,
        uint32_t header = 0x02000000);
    // The E07 answer carrying a payload.
    static std::string e07(const std::string &payload, const std::string &key_id = "KEY0001");

  private:
    struct Out {
        std::string bytes;  // whole frame, or one control byte
        bool frame = true;  // waits for the host's ACK
        std::string payload;
        std::vector<size_t> split;
        bool bad_lrc_once = false;
    };

    explicit Terminal(Options o) : opt_(o), rng_(o.seed) {}
    bool open_pty();
    void close_pty();
    void start();
    void turn();
    int next_wait_ms(int64_t now) const;
    void later(int ms, std::function<void()> fn);
    void write_bytes(const std::string &bytes, const std::vector<size_t> &split);
    void input(const unsigned char *p, size_t n);
    void on_frame(const std::string &payload);
    void answer(const std::string &payload);
    void builtin(const std::string &payload);
    void payment(const std::string &payload);
    void table(const std::string &payload);
    void download(const std::string &payload);
    std::string wire(const std::string &payload) const;
    void prompt(const std::string &command, const std::string &dflt);
    void cancel_prompt(bool with_eot);
    void reboot();
    void pump_out();
    void record(TranscriptEntry e);
    bool take_fault(const std::string &payload, Fault *out);
    void queue_out(Out o);

    Options opt_;
    std::string dir_, link_path_;
    int master_fd_ = -1, slave_fd_ = -1;

    // The terminal's thread; its lock guards what the tests' calls reach.
    sim::common::Loop loop_;
    std::map<std::string, Handler> handlers_;
    std::deque<Fault> faults_;
    State state_;
    LinkMode mode_ = LinkMode::Ack;
    sim::common::Transcript<TranscriptEntry> transcript_{loop_};
    int acks_ = 0, naks_ = 0;

    // Terminal thread only.
    std::string rx_;
    std::deque<Out> out_;
    bool in_flight_ = false;
    Out flight_;
    int flight_resends_ = 0;
    int64_t flight_deadline_ = 0;
    int64_t next_answer_at_ = 0;  // commands are handled in the order they came
    sim::common::Timers later_;
    Fault pending_spoil_;
    bool spoil_set_ = false;
    bool down_ = false;  // rebooting: no pty
    bool ddl_ = false;   // in download mode (terminal thread)
    int64_t last_rx_ms_ = 0;
    std::mt19937 rng_;  // answer delays; seeded from the options
    int answer_delay();
    std::string file_name_;
    std::string file_data_;
    size_t file_size_ = 0;
};

}  // namespace fakexpi
