// The Augusta's firmware update: the image is checked, the reader sent into
// its boot loader (which comes back under another address), the boot
// loader's status read, and the image sent block by block; the reader then
// restarts with the new firmware and is opened again on its own address.
//
// The update runs as three machines. The start checks the image and takes
// the ACK of the start command, after which the library reconnects. The
// verify, installed on the reconnect, asks the boot loader's status. The
// update sends a block and takes its ACK until the image is sent, after
// which the library reconnects again.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "augusta/augusta_internal.h"
#include "jstdlib/wipe.h"

namespace {

enum class Update : uint64_t {
    Check = 1,
    StartAck = 2,
    StatusRequest = 3,
    Status = 4,
    Block = 5,
    BlockAck = 6
};
using jd::id;

int check_and_start(void *, uint64_t *);
int start_ack(void *, uint64_t *);
// clang-format off
const J_state_row kStart[] = {
    {.id = id(Update::Check), .descr = "Sending start update command", .fn = check_and_start},
    {.id = id(Update::StartAck), .descr = "Receiving start update ack", .fn = start_ack},
};
// clang-format on
int status_request(void *, uint64_t *);
int status_receive(void *, uint64_t *);
// clang-format off
const J_state_row kVerify[] = {
    {.id = id(Update::StatusRequest), .descr = "Requesting bootloader status",
     .fn = status_request},
    {.id = id(Update::Status), .descr = "Receiving bootloader status", .fn = status_receive},
};
// clang-format on
int block_send(void *, uint64_t *);
int block_ack(void *, uint64_t *);
// clang-format off
const J_state_row kUpdate[] = {
    {.id = id(Update::Block), .descr = "Sending data block", .fn = block_send},
    {.id = id(Update::BlockAck), .descr = "Receiving send data block ack", .fn = block_ack},
};
// clang-format on

constexpr size_t kPreamble = 64;                             // never sent on its own
constexpr size_t kHeaderBlock = 256;                         // two of them, and the footer
constexpr size_t kFixedPart = kPreamble + 3 * kHeaderBlock;  // 832
constexpr size_t kSizeStep = 1024;
constexpr size_t kStatusSize = 28;
constexpr int64_t kBlockAnswerMs = 12000;
constexpr uint64_t kBlockResendMs = 3000;
const char kBootloaderAddress[] = "Bootloader0001";

using jd::dev_of;

void put_le32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

bool starts_nocase(const std::string &text, const char *prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// The address the reader's own firmware answers on comes back, and the
// boot loader's is forgotten.
void restore_address(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d || !d->bootloader)
        return;
    free(dev->address);
    dev->address = strdup(d->saved_address.c_str());
    d->bootloader = false;
}

int report_end(JD_dev_t *dev);

// The update ends while the boot loader is on the line (it refused the
// image, or a block failed). The end is kept, the boot loader's connection
// dropped and the reader's own firmware, which comes back once its boot
// loader gives up waiting, reconnected and opened again; the operation then
// ends with what was kept (report_end). Left on the boot loader, the device
// object would hand the next sale's requests to it. When the reader does
// not come back within the reconnect attempts the operation ends with the
// reconnect's timeout and the device closed.
int leave_bootloader(JD_dev_t *dev, JD_result_t code, const std::string &text) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    d->fw_refused =
        code == JD_RESULT_NONE || code == JD_RESULT_SUCCESS ? JD_RESULT_GENERICFAIL : code;
    d->fw_refusal = text;
    JD_dev_log(dev, JD_LOG_WARN, "Firmware update stopped on the boot loader: %s", text.c_str());
    dev->result = JD_RESULT_SUCCESS;
    if (dev->kvs)
        J_kvs_remove(dev->kvs, "error");
    restore_address(dev);
    JD_mark_auto_reboot(dev, nullptr, report_end);
    return J_SM_DONE;
}

// The same, with the failure a state has just recorded.
int leave_after_failure(JD_dev_t *dev) {
    const char *e = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
    return leave_bootloader(dev, dev->result, e ? e : "");
}

// The boot loader's status refused the image. The verify machine runs in
// the library's reconnect, so the refusal is kept and acted on once the
// library hands the operation back (reboot_done).
int refuse(JD_dev_t *dev, JD_result_t code, const std::string &text) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    d->fw_refused = code;
    d->fw_refusal = text;
    dev->result = JD_RESULT_SUCCESS;
    if (dev->kvs)
        J_kvs_remove(dev->kvs, "error");
    return J_SM_NEXT;
}

int fail(JD_dev_t *dev, JD_result_t code, const char *text) {
    JD_dev_set_result(dev, code, "%s", text);
    return J_SM_ERROR;
}

int check_and_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    const std::vector<unsigned char> &img = d->fw_data;
    size_t n = img.size();
    if (n <= kFixedPart || (n - kFixedPart) % kSizeStep != 0)
        return fail(dev, JD_RESULT_INVALIDUSE,
                    "invalid firmware file, file is truncated or wrong format");
    size_t at = kPreamble;
    if (img[at++] != 0x01)
        return fail(dev, JD_RESULT_INVALIDUSE,
                    "invalid firmware file, wrong format for firmware version field");
    size_t v = img[at++];
    if (at + v > n)
        return fail(dev, JD_RESULT_INVALIDUSE,
                    "invalid firmware file, couldn't read firmware version");
    std::string version(reinterpret_cast<const char *>(&img[at]), v);
    at += v;
    if (!starts_nocase(version, "Version"))
        return fail(dev, JD_RESULT_INVALIDUSE,
                    "invalid firmware file, couldn't read firmware version");
    JD_dev_log(dev, JD_LOG_INFO, "Loading Augusta firmware: %s", version.c_str());
    JD_dev_log(dev, JD_LOG_INFO, "Firmware image %s: %zu bytes, SHA-256 %s", d->fw_name.c_str(), n,
               JD_idtech_sha256_hex(img.data(), n).c_str());
    if (img[at++] != 0x02)
        return fail(dev, JD_RESULT_INVALIDUSE,
                    "invalid firmware file, wrong format for device name field");
    size_t dn = img[at++];
    if (at + dn > n)
        return fail(dev, JD_RESULT_INVALIDUSE, "invalid firmware file, couldn't read device name");
    std::string name(reinterpret_cast<const char *>(&img[at]), dn);
    if (!starts_nocase(name, "Augusta")) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE,
                          "invalid firmware file, device name was '%s', expected 'Augusta'",
                          name.c_str());
        return J_SM_ERROR;
    }
    return JD_augusta_send_standard_request(dev, "78467A495246570000000000000000");
}

int reboot_open(JD_dev_t *dev);
int reboot_done(JD_dev_t *dev);

int start_ack(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int r = JD_augusta_receive_empty_response(dev, "receive start update ack", nullptr, 0);
    if (r != J_SM_NEXT)
        return r;
    JD_augusta_data_t *d = JD_augusta_data(dev);
    d->saved_address = dev->address ? dev->address : "";
    free(dev->address);
    dev->address = strdup(kBootloaderAddress);
    d->bootloader = true;
    JD_mark_auto_reboot(dev, reboot_open, reboot_done);
    return J_SM_NEXT;
}

int status_request(void *data, uint64_t *) {
    return JD_augusta_send_standard_request(dev_of(data), "784601");
}

int status_receive(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    d->fw_refused = JD_RESULT_NONE;
    d->fw_refusal.clear();
    J_parser_t *m = nullptr;
    int r = JD_augusta_receive(dev, "receive bootloader status", nullptr, 0, &m, nullptr);
    if (r == J_SM_WAIT)
        return r;
    JD_messaging_idtech_stop_resending(d->messenger);
    JD_augusta_response_timer(dev, 0);
    if (r != J_SM_NEXT) {
        J_parser_destroy(m);
        const char *e = dev->kvs ? J_kvs_get(dev->kvs, "error") : nullptr;
        return refuse(dev, dev->result, e ? e : "");
    }
    std::string s(reinterpret_cast<const char *>(J_parser_data(m)), J_parser_len(m));
    J_parser_destroy(m);
    size_t block = 0;
    if (s.size() != kStatusSize)
        return refuse(dev, JD_RESULT_DEVICE_ERROR,
                      "Incorrect bootloader status response (the switch to bootloader mode "
                      "earlier may have failed).");
    if (s.compare(0, 14, "Bootloader FW ") != 0)
        return refuse(dev, JD_RESULT_DEVICE_ERROR,
                      "Incorrect initial string in bootloader status response");
    JD_dev_log(dev, JD_LOG_INFO, "Loading with Augusta bootloader version %s",
               s.substr(15, 7).c_str());
    block = size_t(static_cast<unsigned char>(s[22])) | size_t(static_cast<unsigned char>(s[23]))
                                                            << 8;
    if (block < kSizeStep || block % kSizeStep != 0)
        return refuse(dev, JD_RESULT_DEVICE_ERROR,
                      "Invalid block size in bootloader status response");
    // The data part goes in whole blocks: one that is not a multiple of the
    // block size would have the last block and the footer read past the
    // image. It is refused before anything of it is sent.
    if ((d->fw_data.size() - kFixedPart) % block != 0)
        return refuse(dev, JD_RESULT_INVALIDUSE,
                      "invalid firmware file, data part is not a multiple of the bootloader's "
                      "block size (" +
                          std::to_string(block) + " bytes)");
    const unsigned char *p = &d->fw_data[18];
    uint64_t address = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    dev->params->remove(JD_AUG_KEY_FW_BLOCK);
    dev->params->insert_int(JD_AUG_KEY_FW_BLOCK, -2);
    dev->params->remove(JD_AUG_KEY_FW_ADDRESS);
    dev->params->insert_uint(JD_AUG_KEY_FW_ADDRESS, address);
    dev->params->remove(JD_AUG_KEY_FW_OFFSET);
    dev->params->insert_uint(JD_AUG_KEY_FW_OFFSET, kPreamble);
    dev->params->remove(JD_AUG_KEY_FW_BLOCK_SIZE);
    dev->params->insert_uint(JD_AUG_KEY_FW_BLOCK_SIZE, block);
    return J_SM_NEXT;
}

int send_block(JD_dev_t *dev);

int block_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    int r = send_block(dev);
    return r == J_SM_ERROR ? leave_after_failure(dev) : r;
}

int send_block(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d)
        return J_SM_ERROR;
    if (d->fw_data.empty())
        return fail(dev, JD_RESULT_GENERICFAIL, "lost firmware file data after reboot");
    const size_t size = d->fw_data.size();
    uint64_t block = dev->params->get_uint(JD_AUG_KEY_FW_BLOCK_SIZE, kSizeStep);
    int64_t counter = dev->params->get_int(JD_AUG_KEY_FW_BLOCK, -2);
    uint64_t offset = dev->params->get_uint(JD_AUG_KEY_FW_OFFSET, kPreamble);
    uint64_t address = dev->params->get_uint(JD_AUG_KEY_FW_ADDRESS, 0);
    int64_t blocks = int64_t((size - kFixedPart + block - 1) / block);
    std::string msg = "\x42";
    size_t take = 0;
    if (counter < 0) {
        put_le32(&msg, uint32_t(counter + 2));
        take = kHeaderBlock;
        JD_dev_log(dev, JD_LOG_INFO, "Sending firmware header block %d of 2", int(counter + 3));
    } else if (counter < blocks) {
        put_le32(&msg, uint32_t(address));
        take = block;
        address += block;
        JD_dev_log(dev, JD_LOG_INFO, "Sending firmware data block %d of %d", int(counter + 1),
                   int(blocks));
    } else {
        put_le32(&msg, 0xFFFFFFFFu);
        take = kHeaderBlock;
        JD_dev_log(dev, JD_LOG_INFO,
                   "Sending firmware footer block and verifying firmware integrity");
        if (offset + take != size)
            return fail(dev, JD_RESULT_GENERICFAIL,
                        "size inconsistency after final firmware block, possible software bug");
    }
    if (offset + take > size)
        return fail(dev, JD_RESULT_GENERICFAIL,
                    "size inconsistency after final firmware block, possible software bug");
    msg.append(reinterpret_cast<const char *>(&d->fw_data[offset]), take);
    offset += take;
    counter += 1;
    dev->params->remove(JD_AUG_KEY_FW_BLOCK);
    dev->params->insert_int(JD_AUG_KEY_FW_BLOCK, counter);
    dev->params->remove(JD_AUG_KEY_FW_OFFSET);
    dev->params->insert_uint(JD_AUG_KEY_FW_OFFSET, offset);
    dev->params->remove(JD_AUG_KEY_FW_ADDRESS);
    dev->params->insert_uint(JD_AUG_KEY_FW_ADDRESS, address);
    JD_messaging_idtech_set_max_resends(d->messenger, 3);
    JD_messaging_idtech_set_resend_interval_ms(d->messenger, kBlockResendMs);
    JD_messaging_idtech_send_message(
        d->messenger, reinterpret_cast<const unsigned char *>(msg.data()), msg.size());
    JD_augusta_response_timer(dev, kBlockAnswerMs);
    return J_SM_NEXT;
}

int block_ack(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    int r = JD_augusta_receive_empty_response(dev, "receive send block ack", nullptr, 0);
    if (r == J_SM_ERROR)
        return leave_after_failure(dev);
    if (r != J_SM_NEXT)
        return r;
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (dev->params->get_uint(JD_AUG_KEY_FW_OFFSET, 0) < d->fw_data.size()) {
        *next = id(Update::Block);
        return J_SM_NEXT;
    }
    // The reader restarts with the new firmware; the library reconnects on
    // its own address and opens it again.
    JD_mark_auto_reboot(dev, nullptr, nullptr);
    return J_SM_NEXT;
}

int install(JD_dev_t *dev, J_state_machine_t *m) {
    return JD_dev_install_flow(dev, m);
}

int reboot_open(JD_dev_t *dev) {
    if (JD_augusta_data_t *d = JD_augusta_data(dev))
        d->on_bootloader = true;
    return install(dev,
                   J_state_machine_from_table(0, "verify that reboot into bootloader mode worked",
                                              J_SM_FLAG_DEFAULT, kVerify));
}

int reboot_done(JD_dev_t *dev) {
    restore_address(dev);
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (d && d->fw_refused != JD_RESULT_NONE) {
        JD_result_t code = d->fw_refused;
        std::string text = d->fw_refusal;
        leave_bootloader(dev, code, text);
        return JD_RESULT_SUCCESS;  // no machine: the library drops the boot loader now
    }
    return install(dev,
                   J_state_machine_from_table(0, "update firmware", J_SM_FLAG_DEFAULT, kUpdate));
}

// Back on the reader's own firmware after the update stopped on the boot
// loader: the operation ends with what stopped it.
int report_end(JD_dev_t *dev) {
    JD_augusta_data_t *d = JD_augusta_data(dev);
    if (!d || d->fw_refused == JD_RESULT_NONE)
        return JD_RESULT_GENERICFAIL;
    JD_dev_set_result(dev, d->fw_refused, "%s", d->fw_refusal.c_str());
    d->fw_refused = JD_RESULT_NONE;
    J_wipe_clear(d->fw_refusal);
    return dev->result;
}

}  // namespace

J_state_machine_t *JD_augusta_flow_firmware_update(void) {
    return J_state_machine_from_table(0, "start reboot into bootloader mode", J_SM_FLAG_DEFAULT,
                                      kStart);
}
