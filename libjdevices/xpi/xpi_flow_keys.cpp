// The key package load: the package's files are written into the terminal
// in its download mode (9600 baud, frames with a CRC-16), which the
// terminal leaves with a restart; on the new connection the terminal id is
// stored, the encryption set to TRA and the key id checked. A terminal that
// already reports the package's key id in TRA mode gets nothing.
//
// The load checks the package and shows the loading prompt (57). A terminal
// in TRA mode (without a reload asked for) is asked its key id (E14): the
// package's own goes on past the files with no download record, so nothing
// is written. Otherwise the load enters download mode (*01P00; the ACK
// state's cleanup leaves it again), sets 9600 baud and the CRC framing,
// learns the packet size (an ENQ every 500 ms, the answer's 8th field),
// uploads the six files and marks the upload finished. A file goes as a
// header, chunks and a close, one frame in flight, each waiting for its ACK.
//
// Leaving download mode: "S" after the last file, "U" otherwise, then the
// restart is expected (after a success) or the normal link is put back at
// once. The open after the restart puts the normal link back and runs the
// open; the resume stores the terminal id, sets TRA, checks the key id,
// refreshes the device information and resets the screen. The resume's
// cleanup drops the download record.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "jdevices/jd_strings.h"
#include "jstdlib/io.h"
#include "jstdlib/text.h"
#include "xpi/xpi_flows.h"

namespace {

// clang-format off
enum class KeyLoad : uint64_t {
    Check = 1, Display, KeyIdSend, KeyIdAnswer, Enter, EnterAck, Handler, Enq, PacketSize,
    Certif, Sponsor, KeyP7s, KeyIdP7s, Key, KeyId, Finish,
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
