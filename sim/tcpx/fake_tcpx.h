#pragma once
// A fake Ingenico TCPX terminal with its VEGA EMV application: the
// terminal's side of the framed link (STX payload ETX LRC, each frame
// answered with ACK or NAK) over a pseudo-terminal, the TCPX messages
// ("ID.data"; F0 and F1 data in the six-bit armour) and a small model of
// the terminal behind them.
//
// The pty sits behind a stable path: a symlink that the fake points at the
// present pty. A reboot (or drop_line with a new line) makes a new pty and
// re-points the link, so the device reconnects to the same path as it would
// to a terminal that comes back on its serial port.
//
// Link, as the terminal keeps it: every good frame is acknowledged (after
// `ack_ms`) before it is looked at; a frame with a bad LRC gets a NAK; the
// terminal's frames go out after `reply_ms`, and a NAK from the host makes
// it send its last frame again.
//
// VEGA: EMV packets carry sequence ids, the host's and VEGA's own. VEGA
// acknowledges each host packet with a short (type 5) or long (type 6) ACK
// as scripted (by default short), answers sync commands (session open and
// close, auto-initialisation) with a status, answers EMV packets with the
// packets scripted for their service code, ACKs repeats of a packet without
// handling them again, and sends its own packets with its own ids, again on
// demand.
//
// Faults are armed per message id ("58", "F1", "*" for any) and used up one
// message at a time. Every payload each way goes into the transcript,
// decoded, with the time since the fake started. Answer delays may be drawn
// (Options::jitter_ms) from a generator seeded by Options::seed, so a run
// that failed can be run again with the same draws; answers keep their
// order, as a terminal that does one thing at a time sends them.
//
// Runs on a thread of its own with plain POSIX descriptors; written from
// the wire format alone and shares no code with the device library.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fake_thread.h"

namespace faketcpx {

constexpr char FS = 0x1C;

struct TranscriptEntry {
    int64_t ms = 0;          // since the fake started
    bool from_host = false;  // true: the host sent it
    std::string kind;        // "frame", "ack", "nak", "badlrc", "junk"
    std::string payload;     // frame payload as sent
    std::string decoded;     // readable form (F0/F1 data decoded)
};

enum class FaultKind {
    NoAck,     // the frame is lost: no ACK, not looked at (the host resends)
    Nak,       // NAK, not looked at
    LateAck,   // ACK only after `ms`, then as usual
    BadLrc,    // the answer goes out once with a wrong LRC
    DropByte,  // the answer goes out once with a byte missing
    Junk,      // bytes that are no frame come before the answer
    Split,     // the answer goes out in two writes `ms` apart (default 30)
    Silence,   // ACK, never an answer
    Delay,     // the answer only after `ms`
    Drop,      // the line goes down on receipt
    Double,    // the answer goes out twice, back to back (doubled on the line)
    Resend,    // the answer goes out again `ms` later, as after a lost ACK
};

struct Fault {
    FaultKind kind = FaultKind::Nak;
    std::string id = "*";  // message id it waits for ("58"), or a longer payload prefix
    int count = 1;         // messages it takes; -1 every one until cleared
    int ms = 0;
};

// How VEGA acknowledges the host's next EMV packet.
enum class AckMode {
    Short,     // type 5 with the packet's id
    Long,      // type 6 with `status`
    None,      // no ACK: the packet is taken as lost (the host resends)
    WrongSeq,  // type 5 with an id two past the packet's
    Stale,     // type 5 with the id before the packet's, then the right one
};
struct AckScript {
    AckMode mode = AckMode::Short;
    int status = 0;
};

// A VEGA EMV packet (data, before packing).
struct VegaPacket {
    int scode = 0;
    int reason = 0;
    std::string data;
    int status = 0;  // 4: VEGA closed its EMV session
};

// What the host sent VEGA.
struct HostPacket {
    int type = 0;  // 2, 3, 16 sync; 4 EMV; 5 ACK
    int seq = 0;
    int scode = 0, reason = 0;
    std::string data;
};

struct CardReply {
    int command = 0;  // F0 command the reply answers (4 swipe, 5 hybrid, 7 insert/removal)
    int status = 0;
    std::string data;
    int after_ms = 0;      // after the wait is armed (on top of the usual answer delay)
    bool inserts = false;  // the card stays in the reader afterwards (a chip insert)
};

// Card events as the readers report them.
namespace cards {
// The MSR block: track 2 length and characters (four-bit form, '0' taken
// off), then track 1 status, length and characters (six-bit form, ' '
// taken off). Track texts without their sentinels.
std::string msr_block(const std::string &track2, const std::string &track1, int t1_status = 0);
// A swipe on the swipe head (F0 4) or on the hybrid reader (F0 5, with the
// MSR status byte before the block).
CardReply swipe(const std::string &track2, const std::string &track1, bool hybrid = false,
                int msr_status = 0);
// A chip card in the insert head (F0 7), the status either direct or, as
// some readers send it, after a 0x00 status and one more byte.
CardReply insert(char status = '0', bool zero_prefix = false);
// A chip card in the hybrid reader (F0 5 status 1).
CardReply hybrid_insert();
}  // namespace cards

// One step of VEGA's side of a transaction: when the host's next EMV
// packet has this service code (and reason, when not -1), VEGA ACKs it and
// sends `packets`, each `gap_ms` after the one before.
struct VegaStep {
    int on_scode = 0;
    int on_reason = -1;
    std::vector<VegaPacket> packets;
    int gap_ms = 15;
    // All packets in one write, `gap_ms` after the ACK: the host reads
    // them at once.
    bool together = false;
};

// VEGA's init data as the fake took it apart, values as upper-case hex.
struct InitRid {
    struct Key {
        std::string index, modulus, exponent, checksum;
    };
    std::string rid;
    std::vector<Key> keys;
    bool cless = false;
};
struct InitAid {
    int partial = 0;
    bool cless = false;
    std::string aid, rid, version, tac_default, tac_deny, tac_online, max_pct, target_pct;
    uint32_t threshold = 0, floor = 0;
    std::string tdol, ddol;
};
struct InitImage {
    int chunks = 0;         // chunks taken so far
    bool complete = false;  // the last chunk came and the image parsed
    std::string error;      // why it did not parse
    size_t size = 0;
    std::string termcaps, addltermcaps, country, termtype, currency, currency_exp;
    std::string pin_prompt, rid_list;
    std::vector<InitRid> rids;
    std::vector<InitAid> aids;
};
InitImage parse_init_image(const std::string &image);

struct State {
    std::string serial = "12345678";  // as sent in the 16-character field
    std::string model = "iPP320";
    std::string version = "0/TCPX/0512/3065=410/829635=512";
    int contactless_status = '0';  // '0' then " C" or " N"; another status: no data
    bool contactless = false;
    std::string device_data;       // the 300-character table (load identifier first)
    char save_status = '0';        // the answer to a "60" save; not '0': nothing saved
    std::map<int, bool> bitmaps;   // id -> present
    std::deque<char> keys;         // key presses for "58" waits; empty: 'F' (yes)
    std::deque<std::string> menu;  // answers to "6C", status first; empty: "001"
    std::string pin_block = "0123456789ABCDEF";
    char pin_status = '0';
    bool card_in_reader = false;  // a removal wait ends at once without one
    // When a removal wait is armed with the card in: the cardholder takes
    // the card out this long after (-1: the card is left in).
    int remove_after_ms = -1;
    std::vector<int> cancelled_waits;  // reader heads of each F0 7/18 cancel (5 or 7)
    bool answer_pin = true;            // false: the PIN entry waits (for a "72")
    std::deque<CardReply> cards;       // card events, taken by the matching F0 wait
    // Sync command -> the statuses of its answers in turn; the last one
    // stays (absent: 0).
    std::map<int, std::deque<int>> sync_status;
    bool rebooted = false;
    InitImage init;          // the last EMV_INIT upload
    std::string init_bytes;  // its bytes so far
    // VEGA takes every packet (the link ACKs its frame) and says nothing:
    // no VEGA ACK, no answer, no sync reply.
    bool vega_silent = false;
    // VEGA goes silent (as above) on the host's first EMV packet with this
    // service code, that packet included (-1: never).
    int vega_silent_from = -1;
    // VEGA sends its own EMV packet again this often until the host ACKs it
    // (0: never), at most vega_resends times.
    int vega_resend_ms = 0;
    int vega_resends = 3;
    // Every frame the terminal sends goes out twice, the copy this long
    // after (0: back to back), as from a terminal that resends after an
    // ACK it lost (-1: once).
    int double_frames_ms = -1;
    // The host's next this many VEGA ACK packets (written past the link's
    // turn) get no link ACK, as from a terminal that lost them: no byte
    // follows them.
    int vega_acks_unanswered = 0;
};

class Terminal {
  public:
    struct Options {
        int ack_ms = 2;         // before the ACK of a good frame
        int reply_ms = 15;      // before an answer
        int reboot_ms = 200;    // without a line after a reboot
        std::string link_path;  // empty: a new temporary directory's "tty"
        int jitter_ms = 0;      // each answer up to this much later, drawn
        uint32_t seed = 1;      // of the draws
    };
    static std::unique_ptr<Terminal> pty(Options o);
    static std::unique_ptr<Terminal> pty() { return pty(Options()); }
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    std::string device_path() const { return link_path_; }

    void with_state(const std::function<void(State &)> &fn);
    State state() const;

    void arm(const Fault &fault);
    void clear_faults();
    // VEGA: acknowledgements of the next host EMV packets, in order (then short).
    void script_acks(const std::vector<AckScript> &acks);
    // Packets VEGA sends when a host packet with this service code is
    // acknowledged, each after the one before (replaces earlier ones).
    void script_replies(int scode, const std::vector<VegaPacket> &packets);
    // A packet VEGA sends now, with its next own id.
    void vega_send(const VegaPacket &p);
    // VEGA's last packet again, same id.
    void vega_retransmit();
    // VEGA's next own id.
    void vega_set_next_seq(int seq);
    // VEGA's side of the next transaction, step by step (replaces what is
    // left of an earlier one). Host packets no step expects fall back to
    // script_replies; a host STOP_TRANSACTION no step expects is answered
    // with VEGA's own stop (reason 0).
    void script_transaction(const std::vector<VegaStep> &steps);
    void script_step(const VegaStep &step);  // one more step at the end
    size_t transaction_steps_left() const;
    // The next message with `id` is answered only after VEGA sent `p`.
    void vega_before_reply(const std::string &id, const VegaPacket &p);
    void card_event(const CardReply &c);
    // Frames (payloads as sent) that go out just before, or just after, the
    // answer to the next host message starting with `prefix`, `gap_ms`
    // apart: a cancelled wait's own report racing the cancel's answer.
    void frames_before_answer(const std::string &prefix, const std::vector<std::string> &payloads,
                              int gap_ms = 5);
    void frames_after_answer(const std::string &prefix, const std::vector<std::string> &payloads,
                             int gap_ms = 5);
    // A frame sent now (after `ms`), answering nothing the host asked.
    void send_unasked(const std::string &payload, int ms = 0);
    // Frames sent now (after `ms`) in one write, answering nothing.
    void send_unasked_together(const std::vector<std::string> &payloads, int ms = 0);
    // A card reader reply as a payload ("F0." and the armoured bytes).
    static std::string card_payload(int command, int status, const std::string &data = "");
    // The cardholder takes the card out of the reader.
    void remove_card();

    // Host packets seen, in order; ACKs from the host.
    std::vector<HostPacket> host_packets() const;
    int host_acks_of(int seq) const;
    std::vector<TranscriptEntry> transcript() const;
    std::vector<std::string> received() const;  // good host frames in order
    int received_count(const std::string &prefix) const;
    int link_acks_received() const;
    int link_naks_received() const;
    int lines() const;  // ptys made so far
    void drop_line(bool new_line = true);
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;

    // Test helpers for the wire forms (also used by the program).
    static std::string frame(const std::string &payload, bool bad_lrc = false);
    static std::string armour(const std::string &bytes);
    static std::string dearmour(const std::string &text);
    static std::string pack(const VegaPacket &p, int seq);

  private:
    explicit Terminal(Options o) : opt_(o) {}
    bool open_line();
    void start();
    void turn();
    void later(int ms, std::function<void()> fn);
    void write_bytes(const std::string &bytes);
    void input(const unsigned char *p, size_t n);
    void on_frame(const std::string &payload);
    void handle(const std::string &payload, const Fault *fault);
    void reply(const std::string &payload, const Fault *fault, int extra_ms = 0,
               const std::string &asked = "");
    void send_frame_now(const std::string &payload, const Fault *fault);
    void send_frames_together(const std::vector<std::string> &payloads);
    void on_f0(const std::string &data, const Fault *fault, const std::string &asked);
    void on_f1(const std::string &data);
    void send_vega(const VegaPacket &p, int seq, int ms);
    void send_f1(const std::string &bytes, int ms);
    void serve_card_wait();
    void remove_card_now();
    void reboot();
    void close_line();
    void record(bool from_host, const std::string &kind, const std::string &payload);
    bool take_fault(const std::string &payload, Fault *out);
    std::string decode(const std::string &payload) const;

    Options opt_;
    std::string dir_, link_path_, slave_path_;
    int master_fd_ = -1, slave_fd_ = -1;
    int64_t t0_ = 0;

    // The terminal's thread; its lock guards what the tests' calls reach.
    sim::common::Loop loop_;
    std::deque<Fault> faults_;
    State state_;
    sim::common::Transcript<TranscriptEntry> transcript_{loop_};
    std::vector<HostPacket> host_packets_;
    std::map<int, int> host_acks_;
    int link_acks_ = 0, link_naks_ = 0, lines_ = 0;

    // Terminal thread only (and under the lock for what the API reads).
    std::string rx_;
    std::string last_frame_;  // for a NAK from the host
    // Due in time order: answers keep the order of their times.
    sim::common::Timers later_{sim::common::Timers::Order::Due};
    std::deque<AckScript> acks_;
    std::map<int, std::vector<VegaPacket>> replies_;
    std::map<std::string, std::deque<VegaPacket>> before_reply_;
    int vega_next_seq_ = 0x20;
    std::string vega_last_;        // VEGA's last EMV packet, packed
    int host_expected_seq_ = -1;   // -1: any (no session opened yet)
    int host_last_seq_ = -1;       // last host EMV packet handled
    std::vector<int> card_waits_;  // F0 commands of the waits armed
    std::deque<VegaStep> steps_;   // under the lock
    bool pending_removal_ = false;
    int64_t line_busy_until_ = 0;  // answers keep their order
    std::mt19937 draws_;
    struct Extra {
        std::string prefix;
        std::vector<std::string> payloads;
        int gap_ms = 5;
        bool before = true;
    };
    std::deque<Extra> extras_;
    void vega_resend_later(const std::string &packed, int seq, int acked, int left);
};

}  // namespace faketcpx
