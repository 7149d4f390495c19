// The loads: the EMV configuration and the key package.
//
// EMV configuration upload: the device's load data written into the
// terminal's EMV tables, every record a "D" command whose coded answer is
// checked against the table result codes (the load stops at the first
// failure), then the contactless reader, the option flags, the wait until
// the terminal applied it, the timer values and a reset.
//
//   Load ("Loading")
//   | Display | "Display message"              | display string, prompt 57 |
//   | Upload  | "Uploading EMV configuration"  | upload                    |
//
//   Upload ("Upload EMV contact configuration"); a step with a pre check
//   is skipped when the check answers false
//   | ClearCapk | "Clearing CAPKs"                | D12                       |
//   | EstTable  | "Creating EST table"            | D16 01, one per RID (pre) |
//   | Capks     | "Adding CAPKs"                  | D15 and D11 per RID       |
//   | Aids      | "Updating AID"                  | D13 per contact AID       |
//   | MvtTable  | "Creating MVT table"            | D16 02, one per RID (pre) |
//   | Mvt       | "Updating MVT"                  | D14 per RID               |
//   | EestTable | "Creating EEST table"           | D16 03, every AID (pre)   |
//   | Eest      | "Updating EEST"                 | D17 per known-scheme AID  |
//   | EmvtTable | "Creating EMVT table"           | D16 04, one per RID (pre) |
//   | Emvt      | "Updating EMVT"                 | D19 per RID               |
//   | PayPass   | "Updating PayPass"              | D21, D23                  |
//   | Ctls      | "Initializing contactless"      | D18                       |
//   | Flags     | "Setting optional flags"        | D25                       |
//   | Wait      | "Waiting for load to complete"  | S95 polling               |
//   | Timers    | "Setting timer values"          | S07                       |
//   | Reset     | "Resetting screen"              | reset                     |
//
// The record machines walk the load data with the loop counters of the
// parameter store (LOOP_1 RID index, LOOP_2 key counter or EEST record
// number, LOOP_3 AID index) and send one record per pass.
//
// Key package load: the package's files are written into the terminal in
// its download mode (9600 baud, frames with a CRC-16), which the terminal
// leaves with a restart; on the new connection the terminal id is stored,
// the encryption set to TRA and the key id checked. A terminal that
// already reports the package's key id in TRA mode gets nothing.
//
//   KeyLoad ("Load E2E keys begin")
//   | Check        | "Determining E2E package type"                | package check        |
//   | Display      | "Display message"                             | prompt 57            |
//   | KeyIdSend    | "Checking if encryption is set"               | E14                  |
//   | KeyIdAnswer  | "Checking if encryption is set"               | same id: Certif      |
//   | Enter        | "Entering download mode"                      | *01P00               |
//   | EnterAck     | "Entering download mode"                      | ACK; exit cleanup    |
//   | Handler      | "Setting messaging handler for download mode" | 9600, CRC framing    |
//   | Enq          | "Determining max packet size"                 | ENQ every 500 ms     |
//   | PacketSize   | "Determining max packet size"                 | the 8th field        |
//   | Certif..KeyId| "Uploading ..."                               | file upload, 6 files |
//   | Finish       | "Marking upload as finished"                  | finished flag        |
//
//   File upload ("Load E2E File"): Header, HeaderAck, Chunk, ChunkAck,
//   Close, CloseAck; one frame in flight, each waits for its ACK.
//
//   Exit download mode (cleanup of EnterAck): "S" after the last file,
//   "U" otherwise, then the restart is expected (after a success) or the
//   normal link is put back at once.
//
//   Open after reboot: Restore (normal link), Open (the open machine).
//   Resume: TermId, TermIdAnswer, Tra, TraAnswer, KeyCheck, KeyCheckAnswer,
//   Info, Reset; its cleanup drops the download record.
#include <strings.h>

#include <ctime>
#include <memory>

#include "jdevices/jd_load.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/io.h"
#include "jstdlib/text.h"
#include "xpi/xpi_flows.h"

namespace {

// --- EMV configuration ---------------------------------------------------------------

int walk_setup(void *data, uint64_t *);
int rid_setup(void *data, uint64_t *);

enum class Load : uint64_t { Display = 1, Upload };
// clang-format off
const J_state_row kLoad[] = {
    {.id = xpi::id(Load::Display), .descr = "Display message",
     .sub = JD_xpi_flow_display_string, .pre = xpi::loading_prompt, .post = xpi::pass_on},
    {.id = xpi::id(Load::Upload), .descr = "Uploading EMV configuration",
     .sub = JD_xpi_flow_upload_emv, .post = xpi::pass_on},
};
// clang-format on

enum class Upload : uint64_t {
    ClearCapk = 1,
    EstTable,
    Capks,
    Aids = 5,
    MvtTable,
    Mvt,
    EestTable,
    Eest,
    EmvtTable,
    Emvt,
    PayPass,
    Ctls,
    Flags,
    Wait,
    Timers,
    Reset,
};
bool est_pre(void *data, int *, uint64_t *);
bool mvt_pre(void *data, int *, uint64_t *);
bool eest_pre(void *data, int *, uint64_t *);
bool emvt_pre(void *data, int *, uint64_t *);
// clang-format off
const J_state_row kUpload[] = {
    {.id = xpi::id(Upload::ClearCapk), .descr = "Clearing CAPKs",
     .sub = JD_xpi_flow_clear_capk, .post = xpi::pass_on},
    {.id = xpi::id(Upload::EstTable), .descr = "Creating EST table",
     .sub = JD_xpi_flow_create_emv_table, .pre = est_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Capks), .descr = "Adding CAPKs",
     .sub = JD_xpi_flow_add_capks, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Aids), .descr = "Updating AID",
     .sub = JD_xpi_flow_update_aid, .post = xpi::pass_on},
    {.id = xpi::id(Upload::MvtTable), .descr = "Creating MVT table",
     .sub = JD_xpi_flow_create_emv_table, .pre = mvt_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Mvt), .descr = "Updating MVT",
     .sub = JD_xpi_flow_update_mvt, .post = xpi::pass_on},
    {.id = xpi::id(Upload::EestTable), .descr = "Creating EEST table",
     .sub = JD_xpi_flow_create_emv_table, .pre = eest_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Eest), .descr = "Updating EEST",
     .sub = JD_xpi_flow_update_eest, .post = xpi::pass_on},
    {.id = xpi::id(Upload::EmvtTable), .descr = "Creating EMVT table",
     .sub = JD_xpi_flow_create_emv_table, .pre = emvt_pre, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Emvt), .descr = "Updating EMVT",
     .sub = JD_xpi_flow_update_emvt, .post = xpi::pass_on},
    {.id = xpi::id(Upload::PayPass), .descr = "Updating PayPass",
     .sub = JD_xpi_flow_update_paypass, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Ctls), .descr = "Initializing contactless",
     .sub = JD_xpi_flow_init_ctls_reader, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Flags), .descr = "Setting optional flags",
     .sub = JD_xpi_flow_opt_flags, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Wait), .descr = "Waiting for load to complete",
     .sub = JD_xpi_flow_wait_for_load, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Timers), .descr = "Setting timer values",
     .sub = JD_xpi_flow_set_timer, .post = xpi::pass_on},
    {.id = xpi::id(Upload::Reset), .descr = "Resetting screen", .sub = JD_xpi_flow_reset,
     .post = xpi::pass_on},
};
// clang-format on

enum class ClearCapk : uint64_t { Send = 1, Answer };
int clear_send(void *data, uint64_t *);
int clear_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kClearCapk[] = {
    {.id = xpi::id(ClearCapk::Send), .descr = "Sending D12 command", .fn = clear_send},
    {.id = xpi::id(ClearCapk::Answer), .descr = "Processing response", .fn = clear_answer},
};
// clang-format on

enum class CreateTable : uint64_t { Send = 1, Answer };
int table_send(void *data, uint64_t *);
int table_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kCreateTable[] = {
    {.id = xpi::id(CreateTable::Send), .descr = "Sending D16 command", .fn = table_send},
    {.id = xpi::id(CreateTable::Answer), .descr = "Parsing D16 response", .fn = table_answer},
};
// clang-format on

enum class Capk : uint64_t { Setup = 1, SendScheme, SchemeAnswer, SendKey, KeyAnswer };
int capk_setup(void *data, uint64_t *);
int capk_scheme(void *data, uint64_t *);
int capk_scheme_answer(void *data, uint64_t *next);
int capk_key(void *data, uint64_t *next);
int capk_key_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kCapk[] = {
    {.id = xpi::id(Capk::Setup), .descr = "Setting up CAPK data", .fn = capk_setup},
    {.id = xpi::id(Capk::SendScheme), .descr = "Sending D15", .fn = capk_scheme},
    {.id = xpi::id(Capk::SchemeAnswer), .descr = "Waiting for ACK D15",
     .fn = capk_scheme_answer},
    {.id = xpi::id(Capk::SendKey), .descr = "Sending D11", .fn = capk_key},
    {.id = xpi::id(Capk::KeyAnswer), .descr = "Waiting for ACK D11", .fn = capk_key_answer},
};
// clang-format on

enum class Aid : uint64_t { Setup = 1, Send, Answer };
int aid_send(void *data, uint64_t *);
int aid_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kAid[] = {
    {.id = xpi::id(Aid::Setup), .descr = "Setting up AID data", .fn = walk_setup},
    {.id = xpi::id(Aid::Send), .descr = "Sending D13", .fn = aid_send},
    {.id = xpi::id(Aid::Answer), .descr = "Waiting for ACK", .fn = aid_answer},
};
// clang-format on

enum class Eest : uint64_t { Setup = 1, Send, Answer };
int eest_send(void *data, uint64_t *);
int eest_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kEestRows[] = {
    {.id = xpi::id(Eest::Setup), .descr = "Setting up EEST data", .fn = walk_setup},
    {.id = xpi::id(Eest::Send), .descr = "Sending D17", .fn = eest_send},
    {.id = xpi::id(Eest::Answer), .descr = "Waiting for ACK", .fn = eest_answer},
};
// clang-format on

enum class Mvt : uint64_t { Setup = 1, Send, Answer };
int mvt_send(void *data, uint64_t *);
int mvt_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kMvtRows[] = {
    {.id = xpi::id(Mvt::Setup), .descr = "Setting up MVT data", .fn = rid_setup},
    {.id = xpi::id(Mvt::Send), .descr = "Sending D14", .fn = mvt_send},
    {.id = xpi::id(Mvt::Answer), .descr = "Waiting for ACK", .fn = mvt_answer},
};
// clang-format on

enum class Emvt : uint64_t { Setup = 1, Send, Answer };
int emvt_send(void *data, uint64_t *);
int emvt_answer(void *data, uint64_t *next);
// clang-format off
const J_state_row kEmvtRows[] = {
    {.id = xpi::id(Emvt::Setup), .descr = "Setting up EMVT data", .fn = rid_setup},
    {.id = xpi::id(Emvt::Send), .descr = "Sending D19", .fn = emvt_send},
    {.id = xpi::id(Emvt::Answer), .descr = "Waiting for ACK", .fn = emvt_answer},
};
// clang-format on

enum class PayPass : uint64_t { Setup = 1, SendFirst, FirstAnswer, SendSecond, SecondAnswer };
int paypass_setup(void *data, uint64_t *);
int paypass_first(void *data, uint64_t *);
int paypass_first_answer(void *data, uint64_t *);
int paypass_second(void *data, uint64_t *);
int paypass_second_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kPayPass[] = {
    {.id = xpi::id(PayPass::Setup), .descr = "Setting up PayPass data", .fn = paypass_setup},
    {.id = xpi::id(PayPass::SendFirst), .descr = "Sending D21", .fn = paypass_first},
    {.id = xpi::id(PayPass::FirstAnswer), .descr = "Waiting for ACK",
     .fn = paypass_first_answer},
    {.id = xpi::id(PayPass::SendSecond), .descr = "Sending D23", .fn = paypass_second},
    {.id = xpi::id(PayPass::SecondAnswer), .descr = "Waiting for ACK",
     .fn = paypass_second_answer},
};
// clang-format on

enum class Ctls : uint64_t { Send = 1, Answer };
int ctls_send(void *data, uint64_t *);
int ctls_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kCtls[] = {
    {.id = xpi::id(Ctls::Send), .descr = "Sending D18", .fn = ctls_send},
    {.id = xpi::id(Ctls::Answer), .descr = "Waiting for ACK", .fn = ctls_answer},
};
// clang-format on

enum class Flags : uint64_t { Send = 1, Answer };
int flags_send(void *data, uint64_t *);
int flags_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kFlags[] = {
    {.id = xpi::id(Flags::Send), .descr = "Sending D25", .fn = flags_send},
    {.id = xpi::id(Flags::Answer), .descr = "Waiting for ACK", .fn = flags_answer},
};
// clang-format on

enum class WaitLoad : uint64_t { Start = 1, Send, Answer, Finish };
int wait_start(void *data, uint64_t *);
int wait_send(void *data, uint64_t *);
int wait_answer(void *data, uint64_t *next);
int wait_finish(void *data, uint64_t *);
// clang-format off
const J_state_row kWaitLoad[] = {
    {.id = xpi::id(WaitLoad::Start), .descr = "Starting", .fn = wait_start},
    {.id = xpi::id(WaitLoad::Send), .descr = "Sending S95", .fn = wait_send},
    {.id = xpi::id(WaitLoad::Answer), .descr = "Waiting for ACK", .fn = wait_answer},
    {.id = xpi::id(WaitLoad::Finish), .descr = "Finishing", .fn = wait_finish},
};
// clang-format on

enum class Timer : uint64_t { Send = 1, Answer };
int timer_send(void *data, uint64_t *);
int timer_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kTimer[] = {
    {.id = xpi::id(Timer::Send), .descr = "Sending S07", .fn = timer_send},
    {.id = xpi::id(Timer::Answer), .descr = "Waiting for ACK", .fn = timer_answer},
};
// clang-format on

// --- key package ---------------------------------------------------------------------

enum class KeyLoad : uint64_t {
    Check = 1,
    Display,
    KeyIdSend,
    KeyIdAnswer,
    Enter,
    EnterAck,
    Handler,
    Enq,
    PacketSize,
    Certif,
    Sponsor,
    KeyP7s,
    KeyIdP7s,
    Key,
    KeyId,
    Finish,
};
int check(void *data, uint64_t *);
int display_post(void *data, int, uint64_t *next);
int keyid_send(void *data, uint64_t *);
int keyid_answer(void *data, uint64_t *next);
int enter(void *data, uint64_t *);
int enter_ack(void *data, uint64_t *);
int handler(void *data, uint64_t *);
int enq(void *data, uint64_t *next);
int packet_size(void *data, uint64_t *);
template <size_t I>
bool file_pre(void *data, int *status, uint64_t *);
int file_post(void *data, int sub, uint64_t *);
int finish_upload(void *data, uint64_t *);
J_state_machine_t *exit_download(void);
// clang-format off
const J_state_row kKeyLoad[] = {
    {.id = xpi::id(KeyLoad::Check), .descr = "Determining E2E package type", .fn = check},
    {.id = xpi::id(KeyLoad::Display), .descr = "Display message",
     .sub = JD_xpi_flow_display_string, .pre = xpi::loading_prompt, .post = display_post},
    {.id = xpi::id(KeyLoad::KeyIdSend), .descr = "Checking if encryption is set", .fn = keyid_send},
    {.id = xpi::id(KeyLoad::KeyIdAnswer), .descr = "Checking if encryption is set",
     .fn = keyid_answer},
    {.id = xpi::id(KeyLoad::Enter), .descr = "Entering download mode", .fn = enter},
    {.id = xpi::id(KeyLoad::EnterAck), .descr = "Entering download mode", .fn = enter_ack,
     .cleanup = exit_download},
    {.id = xpi::id(KeyLoad::Handler), .descr = "Setting messaging handler for download mode",
     .fn = handler},
    {.id = xpi::id(KeyLoad::Enq), .descr = "Determining max packet size", .fn = enq},
    {.id = xpi::id(KeyLoad::PacketSize), .descr = "Determining max packet size", .fn = packet_size},
    {.id = xpi::id(KeyLoad::Certif), .descr = "Uploading Certif",
     .sub = JD_xpi_flow_e2e_load_file, .pre = file_pre<0>, .post = file_post},
    {.id = xpi::id(KeyLoad::Sponsor), .descr = "Uploading SponsorCert",
     .sub = JD_xpi_flow_e2e_load_file, .pre = file_pre<1>, .post = file_post},
    {.id = xpi::id(KeyLoad::KeyP7s), .descr = "Uploading Key P7S",
     .sub = JD_xpi_flow_e2e_load_file, .pre = file_pre<2>, .post = file_post},
    {.id = xpi::id(KeyLoad::KeyIdP7s), .descr = "Uploading Keyid P7S",
     .sub = JD_xpi_flow_e2e_load_file, .pre = file_pre<3>, .post = file_post},
    {.id = xpi::id(KeyLoad::Key), .descr = "Uploading Key", .sub = JD_xpi_flow_e2e_load_file,
     .pre = file_pre<4>, .post = file_post},
    {.id = xpi::id(KeyLoad::KeyId), .descr = "Uploading Keyid",
     .sub = JD_xpi_flow_e2e_load_file, .pre = file_pre<5>, .post = file_post},
    {.id = xpi::id(KeyLoad::Finish), .descr = "Marking upload as finished", .fn = finish_upload},
};
// clang-format on

enum class File : uint64_t { Header = 1, HeaderAck, Chunk, ChunkAck, Close, CloseAck };
int file_header(void *data, uint64_t *);
int file_header_ack(void *data, uint64_t *next);
int file_chunk(void *data, uint64_t *next);
int file_close(void *data, uint64_t *);
int file_close_ack(void *data, uint64_t *);
// clang-format off
const J_state_row kFile[] = {
    {.id = xpi::id(File::Header), .descr = "Uploading file", .fn = file_header},
    {.id = xpi::id(File::HeaderAck), .descr = "Uploading file", .fn = file_header_ack},
    {.id = xpi::id(File::Chunk), .descr = "Uploading file", .fn = file_chunk},
    {.id = xpi::id(File::ChunkAck), .descr = "Uploading file", .fn = file_header_ack},
    {.id = xpi::id(File::Close), .descr = "Uploading file", .fn = file_close},
    {.id = xpi::id(File::CloseAck), .descr = "Uploading file", .fn = file_close_ack},
};
// clang-format on

enum class Exit : uint64_t { Send = 1, Settle };
int exit_send(void *data, uint64_t *next);
int exit_settle(void *data, uint64_t *);
// clang-format off
const J_state_row kExit[] = {
    {.id = xpi::id(Exit::Send), .descr = "Exiting download mode", .fn = exit_send},
    {.id = xpi::id(Exit::Settle), .descr = "Exiting download mode", .fn = exit_settle},
};
// clang-format on

enum class Reopen : uint64_t { Restore = 1, Open };
int reopen_restore(void *data, uint64_t *);
int reopen_post(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kReopen[] = {
    {.id = xpi::id(Reopen::Restore), .descr = "Resetting messaging handler", .fn = reopen_restore},
    {.id = xpi::id(Reopen::Open), .descr = "Opening...", .sub = JD_xpi_flow_open,
     .post = reopen_post},
};
// clang-format on

enum class Resume : uint64_t {
    TermId = 3,
    TermIdAnswer,
    Tra,
    TraAnswer,
    KeyCheck,
    KeyCheckAnswer,
    Info,
    Reset,
};
int termid_send(void *data, uint64_t *next);
int termid_answer(void *data, uint64_t *);
int tra_send(void *data, uint64_t *);
int tra_answer(void *data, uint64_t *);
int keycheck_answer(void *data, uint64_t *);
J_state_machine_t *drop_download(void);
// clang-format off
const J_state_row kResume[] = {
    {.id = xpi::id(Resume::TermId), .descr = "Setting terminal id", .fn = termid_send,
     .cleanup = drop_download},
    {.id = xpi::id(Resume::TermIdAnswer), .descr = "Setting terminal id", .fn = termid_answer},
    {.id = xpi::id(Resume::Tra), .descr = "Setting encryption mode", .fn = tra_send},
    {.id = xpi::id(Resume::TraAnswer), .descr = "Setting encryption mode", .fn = tra_answer},
    {.id = xpi::id(Resume::KeyCheck), .descr = "Checking if key id was updated",
     .fn = keyid_send},
    {.id = xpi::id(Resume::KeyCheckAnswer), .descr = "Checking if key id was updated",
     .fn = keycheck_answer},
    {.id = xpi::id(Resume::Info), .descr = "Refreshing device info",
     .sub = JD_xpi_flow_deviceinfo, .post = xpi::pass_on},
    {.id = xpi::id(Resume::Reset), .descr = "Resetting screen", .sub = JD_xpi_flow_reset,
     .post = xpi::pass_on},
};
// clang-format on

enum class Drop : uint64_t { Drop = 1 };
int drop_record(void *data, uint64_t *);
// clang-format off
const J_state_row kDrop[] = {
    {.id = xpi::id(Drop::Drop), .descr = "Cleaning up download mode data", .fn = drop_record},
};
// clang-format on

constexpr unsigned kRunsCleanups = J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE;

J_state_machine_t *exit_download(void) {
    return J_state_machine_cleanup_from_table(
        0, "Exit download mode", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kExit);
}

J_state_machine_t *drop_download(void) {
    return J_state_machine_cleanup_from_table(
        0, "Cleaning up download mode data", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR, kDrop);
}

}  // namespace

J_state_machine_t *JD_xpi_flow_load(void) {
    return xpi::machine("Loading", kLoad);
}
J_state_machine_t *JD_xpi_flow_upload_emv(void) {
    return xpi::machine("Upload EMV contact configuration", kUpload);
}
J_state_machine_t *JD_xpi_flow_clear_capk(void) {
    return xpi::machine("Clearing CAPK files", kClearCapk);
}
J_state_machine_t *JD_xpi_flow_create_emv_table(void) {
    return xpi::machine("Creating EMV table", kCreateTable);
}
J_state_machine_t *JD_xpi_flow_add_capks(void) {
    return xpi::machine("Adding CAPK values", kCapk);
}
J_state_machine_t *JD_xpi_flow_update_aid(void) {
    return xpi::machine("Updating AIDs in EST", kAid);
}
J_state_machine_t *JD_xpi_flow_update_mvt(void) {
    return xpi::machine("Updating MVTs", kMvtRows);
}
J_state_machine_t *JD_xpi_flow_update_eest(void) {
    return xpi::machine("Updating AIDs in EEST", kEestRows);
}
J_state_machine_t *JD_xpi_flow_update_emvt(void) {
    return xpi::machine("Updating EMVTs", kEmvtRows);
}
J_state_machine_t *JD_xpi_flow_update_paypass(void) {
    return xpi::machine("Updating PayPass", kPayPass);
}
J_state_machine_t *JD_xpi_flow_init_ctls_reader(void) {
    return xpi::machine("Initializing contactless reader", kCtls);
}
J_state_machine_t *JD_xpi_flow_opt_flags(void) {
    return xpi::machine("Optional flags", kFlags);
}
J_state_machine_t *JD_xpi_flow_wait_for_load(void) {
    return xpi::machine("Waiting for device load", kWaitLoad);
}
J_state_machine_t *JD_xpi_flow_set_timer(void) {
    return xpi::machine("Setting timer values", kTimer);
}

J_state_machine_t *JD_xpi_flow_e2e_load(void) {
    return J_state_machine_from_table(0, "Load E2E keys begin", kRunsCleanups, kKeyLoad);
}

J_state_machine_t *JD_xpi_flow_e2e_load_file(void) {
    return xpi::machine("Load E2E File", kFile);
}

J_state_machine_t *JD_xpi_flow_e2e_reopen(void) {
    return xpi::machine("Load E2E keys open after reboot", kReopen);
}

J_state_machine_t *JD_xpi_flow_e2e_resume(void) {
    return J_state_machine_from_table(0, "Load E2E keys resume after reboot", kRunsCleanups,
                                      kResume);
}

namespace {

constexpr int64_t kRecordMs = 5000;
constexpr int64_t kCtlsMs = 60000;
constexpr int64_t kLoadWaitMs = 60000;
constexpr uint64_t kPollMs = 5000;
// D18 and D25 are answered with a coded reply by some terminals and with
// the link's ACK alone by others: after the ACK a coded answer is waited
// for this long, then the ACK stands for success.
constexpr uint64_t kAckGraceMs = 1500;

enum Table : uint64_t { kEst = 1, kMvt = 2, kEest = 3, kEmvt = 4 };

void set_u(JD_dev_t *dev, JD_xpi_key key, uint64_t v) {
    dev->params->remove(key);
    dev->params->insert_uint(key, v);
}
uint64_t get_u(JD_dev_t *dev, JD_xpi_key key) {
    return dev->params->get_uint(key, 0);
}

// Owns a list of the core.
struct List {
    JD_strlist_t *l;
    explicit List(JD_strlist_t *x) : l(x) {}
    ~List() { JD_strlist_destroy(l); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    size_t size() const { return l ? JD_strlist_count(l) : 0; }
    const char *operator[](size_t i) const { return JD_strlist_get(l, i); }
};

List rids(JD_dev_t *dev) {
    return List(JD_load_get_rids(dev->ld));
}

// The reply step of every table record: the coded answer, then `back`.
template <typename E>
int record_reply(JD_dev_t *dev, int64_t number, uint64_t *next, E back) {
    int rc = JD_xpi_response_file(dev, 'D', number);
    if (rc != J_SM_NEXT)
        return rc;
    return xpi::go(next, back);
}

int send_record(JD_dev_t *dev, const char *command, const std::string &data, bool counted) {
    if (counted)
        return xpi::send_counted(dev, command, data.data(), data.size(), kRecordMs);
    return xpi::send_armed(dev, command, kRecordMs, data);
}

// --- upload ----------------------------------------------------------------------------

// A skipped step goes on with the next one.
bool table_pre(JD_dev_t *dev, int *status, Table table, size_t count, bool always) {
    if (count == 0 && !always) {
        *status = J_SM_NEXT;
        return false;
    }
    set_u(dev, JD_XPI_KEY_TABLE, table);
    set_u(dev, JD_XPI_KEY_TABLE_COUNT, count);
    return true;
}
bool est_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return table_pre(dev, status, kEst, rids(dev).size(), false);
}
bool mvt_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return table_pre(dev, status, kMvt, rids(dev).size(), false);
}
bool eest_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    List r = rids(dev);
    size_t total = 0;
    for (size_t i = 0; i < r.size(); i++)
        total += List(JD_load_get_aids(dev->ld, r[i], JD_LOAD_CONTACT | JD_LOAD_CLESS)).size();
    return table_pre(dev, status, kEest, total, true);
}
bool emvt_pre(void *data, int *status, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return table_pre(dev, status, kEmvt, rids(dev).size(), false);
}

// --- clear CA public keys, create table -----------------------------------------------

int clear_send(void *data, uint64_t *) {
    return xpi::send_armed(xpi::dev_of(data), "D1200", kRecordMs);
}
int clear_answer(void *data, uint64_t *) {
    return JD_xpi_response_file(xpi::dev_of(data), 'D', 12);
}

int table_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    char body[16];
    snprintf(body, sizeof body, "%02u%03u", (unsigned)(get_u(dev, JD_XPI_KEY_TABLE) % 100),
             (unsigned)(get_u(dev, JD_XPI_KEY_TABLE_COUNT) % 1000));
    return xpi::send_armed(dev, "D16", kRecordMs, body);
}
int table_answer(void *data, uint64_t *) {
    return JD_xpi_response_file(xpi::dev_of(data), 'D', 16);
}

// --- CA public keys: D15 per RID, then D11 per key -------------------------------------

int capk_setup(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    set_u(dev, JD_XPI_KEY_LOOP_1, 0);
    set_u(dev, JD_XPI_KEY_LOOP_2, 0);
    return J_SM_NEXT;
}
int capk_scheme(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    set_u(dev, JD_XPI_KEY_LOOP_2, 0);
    List r = rids(dev);
    size_t i = get_u(dev, JD_XPI_KEY_LOOP_1);
    if (i >= r.size())
        return J_SM_DONE;
    return send_record(dev, "D15", JD_xpi_record_d15(dev->ld, r[i], i), true);
}
int capk_scheme_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 15, next, Capk::SendKey);
}
int capk_key(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    List r = rids(dev);
    size_t i = get_u(dev, JD_XPI_KEY_LOOP_1), k = get_u(dev, JD_XPI_KEY_LOOP_2);
    List keys(i < r.size() ? JD_loaddata_capk_key_indexes(dev->ld, r[i]) : nullptr);
    if (k >= keys.size()) {
        set_u(dev, JD_XPI_KEY_LOOP_1, i + 1);
        return xpi::go(next, Capk::SendScheme);
    }
    set_u(dev, JD_XPI_KEY_LOOP_2, k + 1);
    std::string rec;
    if (!JD_xpi_record_d11(dev->ld, r[i], keys[k], &rec)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Invalid CAPK data for %s", r[i]);
        return J_SM_ERROR;
    }
    return send_record(dev, "D11", rec, true);
}
int capk_key_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 11, next, Capk::SendKey);
}

// --- the AID walks: D13 over contact AIDs, D17 over all ----------------------------------

// The next AID of the walk (RID LOOP_1, AID LOOP_3), stepping to the next
// RID past the last AID; false after the last RID.
bool next_aid(JD_dev_t *dev, int which, size_t *rid_index, std::string *rid, std::string *aid,
              size_t *aid_pos, bool *cless) {
    List r = rids(dev);
    for (;;) {
        size_t i = get_u(dev, JD_XPI_KEY_LOOP_1), a = get_u(dev, JD_XPI_KEY_LOOP_3);
        if (i >= r.size())
            return false;
        List aids(JD_load_get_aids(dev->ld, r[i], which));
        if (a < aids.size()) {
            set_u(dev, JD_XPI_KEY_LOOP_3, a + 1);
            *rid_index = i;
            *rid = r[i];
            *aid = aids[a];
            *aid_pos = a;
            *cless = !JD_load_has_raid(dev->ld, aids[a], JD_LOAD_CONTACT);
            return true;
        }
        set_u(dev, JD_XPI_KEY_LOOP_1, i + 1);
        set_u(dev, JD_XPI_KEY_LOOP_3, 0);
    }
}

int walk_setup(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    set_u(dev, JD_XPI_KEY_LOOP_1, 0);
    set_u(dev, JD_XPI_KEY_LOOP_2, 0);
    set_u(dev, JD_XPI_KEY_LOOP_3, 0);
    return J_SM_NEXT;
}

int aid_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    size_t ri = 0, pos = 0;
    std::string rid, aid;
    bool cless = false;
    if (!next_aid(dev, JD_LOAD_CONTACT, &ri, &rid, &aid, &pos, &cless))
        return J_SM_DONE;
    return send_record(dev, "D13", JD_xpi_record_d13(dev->ld, ri, aid.c_str(), pos), false);
}
int aid_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 13, next, Aid::Send);
}

int eest_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    size_t ri = 0, pos = 0;
    std::string rid, aid, rec;
    bool cless = false;
    // AIDs of schemes the terminal does not know get no record.
    for (;;) {
        if (!next_aid(dev, JD_LOAD_CONTACT | JD_LOAD_CLESS, &ri, &rid, &aid, &pos, &cless))
            return J_SM_DONE;
        size_t n = get_u(dev, JD_XPI_KEY_LOOP_2);
        if (JD_xpi_record_d17(dev->ld, aid.c_str(), n, cless, &rec)) {
            set_u(dev, JD_XPI_KEY_LOOP_2, n + 1);
            return send_record(dev, "D17", rec, true);
        }
        JD_dev_log(dev, JD_LOG_INFO, "No EEST record for AID %s: unknown scheme", aid.c_str());
    }
}
int eest_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 17, next, Eest::Send);
}

// --- per RID: D14 and D19 -------------------------------------------------------------------

int rid_setup(void *data, uint64_t *) {
    set_u(xpi::dev_of(data), JD_XPI_KEY_LOOP_1, 0);
    return J_SM_NEXT;
}

// Sends the RID's record and advances; DONE after the last RID.
template <typename Build>
int rid_send(JD_dev_t *dev, const char *command, Build build) {
    List r = rids(dev);
    size_t i = get_u(dev, JD_XPI_KEY_LOOP_1);
    if (i >= r.size())
        return J_SM_DONE;
    set_u(dev, JD_XPI_KEY_LOOP_1, i + 1);
    return send_record(dev, command, build(r[i], i), true);
}

int mvt_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_xpi_data_t *xd = JD_dev_xpi_data(dev);
    const char *serial = xd && xd->info ? J_kvs_get(xd->info, "serialnum") : nullptr;
    return rid_send(dev, "D14", [&](const char *rid, size_t i) {
        return JD_xpi_record_d14(dev->ld, rid, i, serial);
    });
}
int mvt_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 14, next, Mvt::Send);
}

int emvt_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return rid_send(dev, "D19",
                    [&](const char *rid, size_t i) { return JD_xpi_record_d19(dev->ld, rid, i); });
}
int emvt_answer(void *data, uint64_t *next) {
    return record_reply(xpi::dev_of(data), 19, next, Emvt::Send);
}

// --- PayPass ------------------------------------------------------------------------------

size_t mc_index(JD_dev_t *dev) {
    List r = rids(dev);
    for (size_t i = 0; i < r.size(); i++)
        if (J_str_ieq(r[i], JD_DEV_XPI_RID_MC))
            return i;
    return 0;
}
int paypass_setup(void *data, uint64_t *) {
    return JD_load_has_cless(xpi::dev_of(data)->ld, JD_DEV_XPI_RID_MC) ? J_SM_NEXT : J_SM_DONE;
}
int paypass_first(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return send_record(dev, "D21", JD_xpi_record_d21(dev->ld, mc_index(dev)), true);
}
int paypass_first_answer(void *data, uint64_t *) {
    return JD_xpi_response_file(xpi::dev_of(data), 'D', 21);
}
int paypass_second(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return send_record(dev, "D23", JD_xpi_record_d23(dev->ld, mc_index(dev)), true);
}
int paypass_second_answer(void *data, uint64_t *) {
    int rc = JD_xpi_response_file(xpi::dev_of(data), 'D', 23);
    return rc == J_SM_NEXT ? J_SM_DONE : rc;
}

// --- D18 and D25: a coded reply or the ACK alone -------------------------------------------

// WAIT until the coded answer came (its code decides) or the ACK was
// followed by kAckGraceMs of nothing.
int reply_or_ack(JD_dev_t *dev, int64_t number) {
    int ack = 0;
    xpi::Message m(JD_xpi_get_response(dev, 'D', number, &ack));
    if (m) {
        JD_op_delay_reset(dev);
        xpi::stop(dev);
        return xpi::finish(dev, JD_xpi_file_outcome(JD_xpi_digits(m.view(), 2)));
    }
    if (ack && !dev->params->has(JD_XPI_KEY_ACKED))
        dev->params->insert_bool(JD_XPI_KEY_ACKED, true);
    if (!dev->params->has(JD_XPI_KEY_ACKED))
        return J_SM_WAIT;
    if (JD_op_delay(dev, kAckGraceMs))
        return J_SM_WAIT;
    if (!dev->delay_expired) {
        // Something else arrived (and was dropped): wait anew.
        JD_op_delay(dev, kAckGraceMs);
        return J_SM_WAIT;
    }
    xpi::stop(dev);
    return J_SM_NEXT;
}

int ctls_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    dev->params->remove(JD_XPI_KEY_ACKED);
    return xpi::send_armed(dev, "D18", kCtlsMs);
}
int ctls_answer(void *data, uint64_t *) {
    return reply_or_ack(xpi::dev_of(data), 18);
}

int flags_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    dev->params->remove(JD_XPI_KEY_ACKED);
    return xpi::send_armed(dev, "D25", kRecordMs, "1100010100000000");
}
int flags_answer(void *data, uint64_t *) {
    return reply_or_ack(xpi::dev_of(data), 25);
}

// --- wait for the load, timer values ---------------------------------------------------------

int wait_start(void *data, uint64_t *) {
    xpi::arm(xpi::dev_of(data), kLoadWaitMs);
    return J_SM_NEXT;
}
int wait_send(void *data, uint64_t *) {
    JD_xpi_send(xpi::dev_of(data), "S95");
    return J_SM_NEXT;
}
int wait_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (JD_op_delay(dev, kPollMs))
        return J_SM_WAIT;
    if (dev->delay_expired) {
        // Nothing for a whole poll: ask again.
        JD_messaging_clear_pending_messages(dev);
        return xpi::go(next, WaitLoad::Send);
    }
    xpi::Message m(JD_xpi_take_plain(dev));
    if (!m)
        return xpi::go(next, WaitLoad::Answer);
    if (m.view().substr(0, 2) == "99")
        return xpi::go(next, WaitLoad::Send);
    return xpi::go(next, WaitLoad::Finish);
}
int wait_finish(void *data, uint64_t *) {
    xpi::stop(xpi::dev_of(data));
    return J_SM_DONE;
}

int timer_send(void *data, uint64_t *) {
    const char fs = (char)JD_XPI_FS;
    return xpi::send_armed(xpi::dev_of(data), "S07", kRecordMs,
                           std::string("00") + fs + "00" + fs + "00");
}
int timer_answer(void *data, uint64_t *) {
    return xpi::ack_step(xpi::dev_of(data));
}

// --- key package: the download record ------------------------------------------------

constexpr int64_t kStepMs = 5000;
constexpr int64_t kTermIdMs = 150000;
constexpr uint64_t kEnqMs = 500;
constexpr uint64_t kExitAckMs = 1000;
constexpr int kDownloadBaud = 9600;
constexpr size_t kKeyIdMax = 63;

// The download-mode record (parameter key 26); it outlives the restart.
struct Download {
    std::vector<unsigned char> content;  // the file being written
    std::string name;
    size_t offset = 0;
    uint64_t chunk = 0;
    bool finished = false;
    std::string keyid, termid;
};

void download_free(void *p) {
    delete (Download *)p;
}
Download *record_of(JD_dev_t *dev) {
    return (Download *)dev->params->get_obj(JD_XPI_KEY_DOWNLOAD);
}
J_kvs_t *package_of(JD_dev_t *dev) {
    return (J_kvs_t *)dev->params->get_obj(JD_XPI_KEY_KEY_PACKAGE);
}
std::string field(JD_dev_t *dev, const char *name) {
    J_kvs_t *p = package_of(dev);
    const char *v = p ? J_kvs_get(p, name) : nullptr;
    return v ? v : "";
}

void framing(JD_dev_t *dev, JD_fan_wrapper_fn wrapper) {
    if (dev->fan)
        dev->fan->wrapper = wrapper;
}

void restore_link(JD_dev_t *dev) {
    JD_xpi_restore_link(dev, true);
}

// The terminal's key id from an "E14" answer (result code taken off), at
// most 63 characters of it; false when there is none.
bool key_id(std::string_view rest, std::string *out) {
    if (rest.empty())
        return false;
    out->assign(rest.substr(0, kKeyIdMax));
    return true;
}

// --- key load ------------------------------------------------------------------------

// The files in upload order: package field, file name, decoded or as it stands.
struct FileRow {
    KeyLoad state;
    const char *field;
    const char *name;
    bool decoded;
};
const FileRow kFiles[] = {
    {KeyLoad::Certif, "CERTIF", "Certif.crt", true},
    {KeyLoad::Sponsor, "SPONSOR", "SponsorCert.crt", true},
    {KeyLoad::KeyP7s, "KEYP7S", "XPIPubKey.PEM.p7s", true},
    {KeyLoad::KeyIdP7s, "KEYIDP7S", "XPIPubKeyID.DAT.p7s", true},
    {KeyLoad::Key, "KEY", "XPIPubKey.PEM", true},
    {KeyLoad::KeyId, "KEYID", "XPIPubKeyID.DAT", false},
};

int check(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    return xpi::finish(dev, JD_xpi_check_package(package_of(dev)));
}

// The prompt's own outcome does not matter.
int display_post(void *data, int, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    dev->result = JD_RESULT_SUCCESS;
    bool reload = dev->params->get_bool(JD_XPI_KEY_RELOAD);
    if (reload || JD_dev_xpi_data(dev)->encryption != JD_XPI_ENC_TRA)
        return xpi::go(next, KeyLoad::Enter);
    return xpi::go(next, KeyLoad::KeyIdSend);
}

int keyid_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "E14", kStepMs);
}

int keyid_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::coded_reply(dev, 'E', 14);
    if (!m)
        return J_SM_WAIT;
    int64_t code = JD_xpi_digits(m.view(), 2);
    if (code != 0)
        return xpi::go(next, KeyLoad::Enter);
    std::string id;
    if (!key_id(m.view().substr(2), &id)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not read keyid");
        return J_SM_ERROR;
    }
    if (J_str_ieq(id, field(dev, "KEYID")))
        return xpi::go(next, KeyLoad::Certif);  // loaded already: no record, nothing written
    return xpi::go(next, KeyLoad::Enter);
}

int enter(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    auto rec = std::make_unique<Download>();
    rec->keyid = field(dev, "KEYID");
    rec->termid = field(dev, "TERMID");
    dev->params->remove(JD_XPI_KEY_DOWNLOAD);
    dev->params->insert_obj(JD_XPI_KEY_DOWNLOAD, rec.release(), download_free);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "*01P00", kStepMs);
}

int enter_ack(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (!JD_messaging_fan_get_ack(dev))
        return J_SM_WAIT;
    xpi::stop(dev);
    record_of(dev)->finished = false;
    return J_SM_NEXT;
}

int handler(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (!dev->io || J_io_serial_set_baud(dev->io, kDownloadBaud) != J_IO_OK) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not set %d baud", kDownloadBaud);
        return J_SM_ERROR;
    }
    framing(dev, JD_xpi_ddl_wrapper_etx);
    dev->fan->unwrapper = JD_xpi_ddl_unwrapper;
    JD_op_delay_reset(dev);
    xpi::arm(dev, kStepMs);
    return J_SM_NEXT;
}

// ENQ every 500 ms until the terminal says something; the operation
// timer of the previous step bounds the wait.
int enq(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (dev->delay_pending) {
        if (JD_op_delay(dev, kEnqMs))
            return J_SM_WAIT;
        if (dev->delay_interrupted) {
            // The answer has begun: it has the step's time from here, once.
            // Later bytes do not start the timer again, so a terminal that
            // trickles cannot hold the load.
            JD_op_delay_reset(dev);
            xpi::arm(dev, kStepMs);
            return xpi::go(next, KeyLoad::PacketSize);
        }
    }
    JD_op_delay_reset(dev);
    JD_messaging_clear_pending_messages(dev);
    const unsigned char enq_byte = 0x05;
    if (dev->io)
        J_io_write(dev->io, &enq_byte, 1);
    JD_op_delay(dev, kEnqMs);
    return J_SM_WAIT;
}

int packet_size(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::plain_reply(dev);
    if (!m)
        return J_SM_WAIT;
    uint64_t chunk = 0;
    JD_xpi_outcome o = JD_xpi_parse_packet_size(m.view(), &chunk);
    if (!o.ok())
        return xpi::finish(dev, o);
    JD_dev_log(dev, JD_LOG_TRACE, "Packet size = %lld bytes", (long long)(chunk + 4));
    record_of(dev)->chunk = chunk;
    return J_SM_NEXT;
}

template <size_t I>
bool file_pre(void *data, int *status, uint64_t *) {
    static_assert(I < sizeof kFiles / sizeof kFiles[0]);
    JD_dev_t *dev = xpi::dev_of(data);
    const FileRow &row = kFiles[I];
    Download *rec = record_of(dev);
    std::string text = field(dev, row.field);
    if (!rec || text.empty()) {
        *status = J_SM_NEXT;
        return false;
    }
    rec->offset = 0;
    rec->name = row.name;
    if (!row.decoded)
        rec->content.assign(text.begin(), text.end());
    else if (!JD_xpi_decode_file(text, &rec->content))
        rec->content.clear();
    return true;
}

int file_post(void *data, int sub, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (sub == J_SM_DONE)
        return J_SM_NEXT;
    if (Download *rec = record_of(dev))
        rec->finished = false;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "File upload failed");
    return J_SM_ERROR;
}

int finish_upload(void *data, uint64_t *) {
    if (Download *rec = record_of(xpi::dev_of(data)))
        rec->finished = true;
    return J_SM_DONE;
}

// --- file upload ----------------------------------------------------------------------

void forget_file(Download *rec) {
    rec->content.clear();
    rec->name.clear();
    rec->offset = 0;
}

int file_header(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    Download *rec = record_of(dev);
    if (!rec || rec->content.empty() || rec->name.empty()) {
        if (rec)
            forget_file(rec);
        return J_SM_DONE;
    }
    rec->offset = 0;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    framing(dev, JD_xpi_ddl_wrapper_etx);
    std::string header = JD_xpi_ddl_header(rec->content.size(), rec->name, local);
    rec->name.clear();
    return xpi::send_armed(dev, header, kStepMs);
}

// Both ACK steps: the next frame goes with ETX unless it is data.
int file_header_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (!JD_messaging_fan_get_ack(dev))
        return J_SM_WAIT;
    xpi::stop(dev);
    framing(dev, JD_xpi_ddl_wrapper_etx);
    return xpi::go(next, File::Chunk);
}

int file_chunk(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    Download *rec = record_of(dev);
    size_t left = rec->offset < rec->content.size() ? rec->content.size() - rec->offset : 0;
    if (left == 0) {
        rec->content.clear();
        rec->offset = 0;
        return xpi::go(next, File::Close);
    }
    JD_dev_log(dev, JD_LOG_TRACE, "UPLOAD bytes remaining: %zu", left);
    size_t n = std::min<size_t>(left, rec->chunk);
    framing(dev, JD_xpi_ddl_wrapper_noetx);
    std::string msg = JD_xpi_ddl_data(rec->content.data() + rec->offset, n, (uint32_t)rec->offset);
    rec->offset += n;
    xpi::send_armed(dev, msg, kStepMs);
    return xpi::go(next, File::ChunkAck);
}

int file_close(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    forget_file(record_of(dev));
    framing(dev, JD_xpi_ddl_wrapper_etx);
    return xpi::send_armed(dev, "C", kStepMs);
}

int file_close_ack(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (!JD_messaging_fan_get_ack(dev))
        return J_SM_WAIT;
    xpi::stop(dev);
    return J_SM_DONE;
}

// --- leaving download mode --------------------------------------------------------------

// "S" after the last file, "U" otherwise: either way the terminal leaves
// download mode and restarts. Its ACK (or a short while without one) is
// waited for, so the frame leaves at 9600 before anything changes. Only
// after a success is the restart expected; after a failure the normal link
// comes back at once, so the next open speaks XPI again.
//
// A cancel or a timeout sends nothing: the normal link is put back and no
// restart is expected. The terminal stays in download mode until its own
// idle limit takes it out; the caller opens it again then.
bool finished_upload(JD_dev_t *dev) {
    Download *rec = record_of(dev);
    return rec && rec->finished && dev->result == JD_RESULT_SUCCESS;
}

int exit_send(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    if (dev->sm_reset_reason == J_SM_RESET_CANCEL) {
        JD_op_delay_reset(dev);
        restore_link(dev);
        return J_SM_DONE;
    }
    framing(dev, JD_xpi_ddl_wrapper_etx);
    JD_xpi_send(dev, finished_upload(dev) ? "S" : "U");
    JD_op_delay_reset(dev);
    return xpi::go(next, Exit::Settle);
}

int exit_settle(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    if (!JD_messaging_fan_get_ack(dev) && JD_op_delay(dev, kExitAckMs))
        return J_SM_WAIT;
    JD_op_delay_reset(dev);
    JD_messaging_clear_pending_messages(dev);
    if (finished_upload(dev))
        JD_mark_auto_reboot(dev, JD_xpi_e2e_open_reboot, JD_xpi_e2e_reboot_resume);
    else
        restore_link(dev);
    return J_SM_DONE;
}

// --- after the restart ---------------------------------------------------------------------

int reopen_restore(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    dev->messaging_type = JD_MESSAGING_FRAMED;
    restore_link(dev);
    return J_SM_NEXT;
}

int reopen_post(void *data, int sub, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    Download *rec = record_of(dev);
    if (!rec || !rec->finished)
        dev->params->remove(JD_XPI_KEY_DOWNLOAD);
    return sub == J_SM_DONE ? J_SM_DONE : J_SM_ERROR;
}

std::string record_text(JD_dev_t *dev, std::string Download::*member) {
    Download *rec = record_of(dev);
    return rec ? rec->*member : std::string();
}

int termid_send(void *data, uint64_t *next) {
    JD_dev_t *dev = xpi::dev_of(data);
    std::string tid = record_text(dev, &Download::termid);
    if (tid.empty())
        return xpi::go(next, Resume::Tra);
    // Eight characters: a longer id keeps its last eight.
    if (tid.size() > 8)
        tid = tid.substr(tid.size() - 8);
    std::string body =
        std::string("TID") + (char)JD_XPI_FS + std::string(8 - tid.size(), '0') + tid;
    return xpi::send_armed(dev, "E16", kTermIdMs, body);
}

int termid_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::coded_reply(dev, 'E', 16);
    if (!m)
        return J_SM_WAIT;
    int64_t code = JD_xpi_digits(m.view(), 2);
    switch (code) {
        case 0:
            return J_SM_NEXT;
        case 1:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Invalid Parameter Name. Name contains unexpected characters");
            return J_SM_ERROR;
        case 2:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Invalid Parameter Value. Value field contains unexpected "
                              "characters or length exceeds specified limit");
            return J_SM_ERROR;
        case 3:
            JD_dev_set_result(
                dev, JD_RESULT_DEVICE_ERROR,
                "Failure. XPI has failed to store the parameter name and its value. This error is "
                "very unlikely to occur and may occur only if XPI runs out of memory to store the "
                "parameter and its value. Report this error to Verifone");
            return J_SM_ERROR;
        case -1:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Setting termid failed");
            return J_SM_ERROR;
        default:
            JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Setting termid failed, unknown response code (%lld)",
                              (long long)code);
            return J_SM_ERROR;
    }
}

int tra_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    JD_messaging_clear_pending_messages(dev);
    return xpi::send_armed(dev, "E10TRA", kStepMs);
}

// The terminal answers "E10TRA" with the reply named E11, the type it took
// right after the name.
int tra_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::coded_reply(dev, 'E', 11);
    if (!m)
        return J_SM_WAIT;
    if (J_str_ieq(m.view().substr(0, 3), "TRA")) {
        JD_dev_xpi_data(dev)->encryption = JD_XPI_ENC_TRA;
        return J_SM_NEXT;
    }
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not set encryption mode to TRA");
    return J_SM_ERROR;
}

int keycheck_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    xpi::Message m = xpi::coded_reply(dev, 'E', 14);
    if (!m)
        return J_SM_WAIT;
    if (JD_xpi_digits(m.view(), 2) != 0) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not pull keyid");
        return J_SM_ERROR;
    }
    std::string id, want = record_text(dev, &Download::keyid);
    if (!key_id(m.view().substr(2), &id)) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not read keyid");
        return J_SM_ERROR;
    }
    if (J_str_ieq(id, want))
        return J_SM_NEXT;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR,
                      "Encryption key not updated. Keyid (%s) does not match package (%s).",
                      id.c_str(), want.c_str());
    return J_SM_ERROR;
}

int drop_record(void *data, uint64_t *) {
    xpi::dev_of(data)->params->remove(JD_XPI_KEY_DOWNLOAD);
    return J_SM_DONE;
}

}  // namespace
