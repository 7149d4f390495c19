// The Spectrum Pro's firmware update. The reader holds two processors with
// their own firmware; the image's file name chooses which one takes it and
// so the command byte of every request (0x72 the K21 hub, 0x76 the MAXQ1050).
// The image goes in numbered blocks, each acknowledged: block 0 carries the
// first 256 bytes, every later one the next 4096. The finish request makes
// the reader check and take the image.
//
// The update sends the start command and takes its ACK, sends a block and
// takes its ACK until the image is sent, then sends the finish command,
// takes its ACK and waits while the reader processes the image.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jstdlib/text.h"
#include "spectrum_pro/spectrum_pro_internal.h"

namespace {

enum class Update : uint64_t {
    Start = 1,
    StartAck = 2,
    Block = 3,
    BlockAck = 4,
    Finish = 5,
    FinishAck = 6,
    Processing = 7
};
using jd::id;

int start(void *, uint64_t *);
int start_ack(void *, uint64_t *);
int block(void *, uint64_t *);
int block_ack(void *, uint64_t *);
int finish(void *, uint64_t *);
int finish_ack(void *, uint64_t *);
int processing(void *, uint64_t *);
// clang-format off
const J_state_row kUpdate[] = {
    {.id = id(Update::Start), .descr = "Sending start update command", .fn = start},
    {.id = id(Update::StartAck), .descr = "Receiving start update ack", .fn = start_ack},
    {.id = id(Update::Block), .descr = "Sending data block", .fn = block},
    {.id = id(Update::BlockAck), .descr = "Receiving send data block ack", .fn = block_ack},
    {.id = id(Update::Finish), .descr = "Sending finish update command", .fn = finish},
    {.id = id(Update::FinishAck), .descr = "Receiving finish update command ack",
     .fn = finish_ack},
    {.id = id(Update::Processing), .descr = "Waiting for update to finish processing",
     .fn = processing},
};
// clang-format on

struct Target {
    const char *prefix;
    const char *log;
    const char *command;  // hex
    unsigned answer;
};
const Target kTargets[] = {
    {"SP K21 APP V", "Updating firmware for K21 Hub (Spectrum Pro)", "72", 0x27},
    {"SP MAX APP V", "Updating firmware for Maxq1050 processor (Spectrum Pro)", "76", 0x67},
};

constexpr size_t kFirstBlock = 256;
constexpr size_t kBlock = 4096;
// The largest image whose last block number, (size + 3839) / 4096, still
// fits the 16-bit block field.
constexpr size_t kMaxImage = 0x0FFFF100;
// Image kind and layout flags the reader expects in every start request.
const char kStartFixed[] = "01000000000400";
constexpr uint32_t kResends = 3;
constexpr uint64_t kStartResendMs = 500;
constexpr int64_t kStartAnswerMs = 2000;
constexpr uint64_t kBlockResendMs = 1500;
constexpr int64_t kBlockAnswerMs = 6000;
// Checking and writing the whole image takes the reader minutes.
constexpr uint64_t kFinishResendMs = 60000;
constexpr int64_t kFinishAnswerMs = 240000;
constexpr uint64_t kProcessingMs = 1500;

using jd::dev_of;

const std::vector<unsigned char> *image_of(JD_dev_t *dev) {
    const JD_param *p = dev->params->get(JD_SP_KEY_FW_IMAGE);
    return p && p->kind == JD_param::BINARY ? &p->bin : nullptr;
}

size_t last_block(size_t size) {
    return (size + kBlock - kFirstBlock - 1) / kBlock;
}

// The command prefix of this update ("72" or "76") and its byte.
std::string prefix_of(JD_dev_t *dev) {
    const char *p = dev->params->get_str(JD_SP_KEY_FW_PREFIX);
    return p ? p : "";
}
unsigned command_of(JD_dev_t *dev) {
    return static_cast<unsigned>(strtoul(prefix_of(dev).c_str(), nullptr, 16));
}

void set_uint(JD_dev_t *dev, uint64_t key, uint64_t v) {
    dev->params->remove(key);
    dev->params->insert_uint(key, v);
}

std::string text_of(const J_buf_t &buf) {
    return std::string(reinterpret_cast<const char *>(J_buf_data(&buf)), J_buf_len(&buf));
}

int fail(JD_dev_t *dev, const char *text) {
    JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "%s", text);
    return J_SM_ERROR;
}

int start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const std::vector<unsigned char> *img = image_of(dev);
    const char *stored = dev->params->get_str(JD_SP_KEY_FW_NAME);
    std::string name = stored ? stored : "";
    size_t n = img ? img->size() : 0;
    if (n <= kFirstBlock)
        return fail(dev, "invalid firmware file, file is partial or empty");
    if (n > kMaxImage)
        return fail(dev, "invalid firmware file, file too large (too many 4KiB blocks)");
    const Target *target = nullptr;
    for (const Target &t : kTargets)
        if (name.rfind(t.prefix, 0) == 0)
            target = &t;
    if (!target)
        return fail(dev,
                    "invalid firmware file name, must look like: SP [targ] APP "
                    "Vx.xx.xxx.bin, where [targ] is K21 or MAX");
    JD_dev_log(dev, JD_LOG_INFO, "%s", target->log);
    JD_dev_log(dev, JD_LOG_INFO, "Firmware image %s: %zu bytes, SHA-256 %s", name.c_str(), n,
               JD_idtech_sha256_hex(img->data(), n).c_str());
    dev->params->remove(JD_SP_KEY_FW_PREFIX);
    dev->params->insert_str(JD_SP_KEY_FW_PREFIX, target->command);
    set_uint(dev, JD_SP_KEY_FW_RESPONSE, target->answer);
    set_uint(dev, JD_SP_KEY_FW_SENT, 0);
    set_uint(dev, JD_SP_KEY_FW_BLOCK, 0);

    // The name goes without its extension. A name without ".BIN" goes
    // whole: there is nothing to cut, and cutting at the end of some other
    // text would send a name the reader never saw.
    std::string field = name.substr(0, name.find(".BIN"));
    J_buf_t body;
    JD_nga_write_len(&body, field.size());
    J_buf_append_str(
        &body,
        J_hex_encode(reinterpret_cast<const unsigned char *>(field.data()), field.size()).c_str());
    J_buf_append_str(&body, kStartFixed);
    JD_nga_write_len_ex(&body, n, 4);
    std::string command = std::string(target->command) + "4680";
    return JD_spectrum_pro_send_standard_request_ex(dev, next, id(Update::StartAck),
                                                    command.c_str(), text_of(body).c_str(),
                                                    kResends, kStartResendMs, kStartAnswerMs);
}

int start_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    return JD_spectrum_pro_receive_response_ignore_body(
        dev, next, id(Update::Block), command_of(dev), 0x80, "receive start update ack", nullptr, 0,
        nullptr);
}

int block(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    const std::vector<unsigned char> *img = image_of(dev);
    if (!img)
        return J_SM_ERROR;
    size_t sent = dev->params->get_uint(JD_SP_KEY_FW_SENT, 0);
    uint64_t number = dev->params->get_uint(JD_SP_KEY_FW_BLOCK, 0);
    if (sent >= img->size())
        return J_SM_ERROR;
    size_t count = number == 0 ? kFirstBlock : std::min(kBlock, img->size() - sent);
    JD_dev_log(dev, JD_LOG_INFO, "Sending firmware data block %d of %d", int(number),
               int(last_block(img->size())));
    J_buf_t body;
    JD_nga_write_len(&body, number);
    JD_nga_write_len(&body, count);
    J_buf_append_str(&body, J_hex_encode(img->data() + sent, count).c_str());
    std::string command = prefix_of(dev) + "4681";
    int r = JD_spectrum_pro_send_standard_request_ex(dev, next, id(Update::BlockAck),
                                                     command.c_str(), text_of(body).c_str(),
                                                     kResends, kBlockResendMs, kBlockAnswerMs);
    if (r == J_SM_WAIT)
        return r;  // not sent yet: the block goes again when the state runs again
    set_uint(dev, JD_SP_KEY_FW_SENT, sent + count);
    set_uint(dev, JD_SP_KEY_FW_BLOCK, number + 1);
    return r;
}

int block_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int r = JD_spectrum_pro_receive_empty_response(dev, next, id(Update::Finish), command_of(dev),
                                                   0x81, "receive send block ack", nullptr, 0);
    const std::vector<unsigned char> *img = image_of(dev);
    if (r == J_SM_NEXT && img && dev->params->get_uint(JD_SP_KEY_FW_SENT, 0) < img->size())
        *next = id(Update::Block);
    return r;
}

int finish(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::string command = prefix_of(dev) + "4682";
    return JD_spectrum_pro_send_standard_request_ex(dev, next, id(Update::FinishAck),
                                                    command.c_str(), "", kResends, kFinishResendMs,
                                                    kFinishAnswerMs);
}

int finish_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int r =
        JD_spectrum_pro_receive_empty_response(dev, next, id(Update::Processing), command_of(dev),
                                               0x82, "receive finish update ack", nullptr, 0);
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev);
    if (r == J_SM_NEXT && d && d->delay_timer)
        J_event_timer_start(d->delay_timer, kProcessingMs);
    return r;
}

int processing(void *data, uint64_t *) {
    JD_spectrum_pro_data_t *d = JD_spectrum_pro_data(dev_of(data));
    if (d && d->delay_timer && J_event_timer_get_status(d->delay_timer))
        return J_SM_WAIT;
    return J_SM_DONE;
}

}  // namespace

J_state_machine_t *JD_spectrum_pro_flow_update_fw(void) {
    return J_state_machine_from_table(0, "update firmware", J_SM_FLAG_DEFAULT, kUpdate);
}
