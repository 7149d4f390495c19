// Bluetooth RFCOMM through BlueZ. The service's channel is looked up by SDP
// on the worker thread of the client (SDP blocks for seconds), then the
// socket connects without blocking like any other client.
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "io_internal.h"

namespace {

// Used when the caller gives no UUID: the 16-bit id of the standard Serial Port service class.
constexpr uint16_t kSerialPort = 0x1101;

// "1101", "0x1101", an 8-digit 32-bit id, or the full 128-bit form.
bool parse_uuid(const std::string &text, uuid_t *out) {
    std::string s = text;
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0)
        s = s.substr(2);
    std::string hex;
    for (char c : s) {
        if (c == '-')
            continue;
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
        hex += c;
    }
    if (hex.size() == 4) {
        sdp_uuid16_create(out, static_cast<uint16_t>(strtoul(hex.c_str(), nullptr, 16)));
        return true;
    }
    if (hex.size() == 8) {
        sdp_uuid32_create(out, static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16)));
        return true;
    }
    if (hex.size() != 32)
        return false;
    uint128_t v;
    // Two digits make one byte, kept in text order: in "00001101-..." byte 2 is 0x11 and byte 3 is
    // 0x01.
    for (int i = 0; i < 16; ++i)
        v.data[i] =
            static_cast<uint8_t>(strtoul(hex.substr(size_t(i) * 2, 2).c_str(), nullptr, 16));
    sdp_uuid128_create(out, &v);
    return true;
}

// The RFCOMM channel of the service, or 0.
int find_channel(const bdaddr_t &target, const uuid_t &uuid, std::string *error) {
    bdaddr_t any = {{0, 0, 0, 0, 0, 0}};
    sdp_session_t *session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
    if (!session) {
        *error = std::string("SDP: ") + jstd::errno_text(errno);
        return 0;
    }
    // The SDP lists store pointers, not copies, so u and range must outlive the request. Both are
    // locals, which is why the lists are freed without a destructor for their data.
    uuid_t u = uuid;
    sdp_list_t *search = sdp_list_append(nullptr, &u);
    // A range packs the first attribute id in the high 16 bits and the last in the low 16, so this
    // asks for 0x0000 to 0xffff.
    uint32_t range = 0x0000ffff;
    sdp_list_t *attrs = sdp_list_append(nullptr, &range);
    sdp_list_t *found = nullptr;
    int channel = 0;
    if (sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attrs, &found) == 0) {
        // Stops at the first record that yields a channel; a record without RFCOMM gives 0 and the
        // search goes on.
        for (sdp_list_t *r = found; r && channel == 0; r = r->next) {
            sdp_record_t *rec = static_cast<sdp_record_t *>(r->data);
            sdp_list_t *protos = nullptr;
            if (sdp_get_access_protos(rec, &protos) == 0) {
                channel = sdp_get_proto_port(protos, RFCOMM_UUID);
                // The protocol list is a list of lists: the inner ones go first, then the outer.
                // Their elements still belong to the record, so this comes before sdp_record_free.
                for (sdp_list_t *p = protos; p; p = p->next)
                    sdp_list_free(static_cast<sdp_list_t *>(p->data), nullptr);
                sdp_list_free(protos, nullptr);
            }
            sdp_record_free(rec);
        }
    }
    sdp_list_free(found, nullptr);
    sdp_list_free(search, nullptr);
    sdp_list_free(attrs, nullptr);
    sdp_close(session);
    // A failed request and a search without a match both end here, with channel still 0.
    if (channel <= 0) {
        *error = "service not found on the device";
        return 0;
    }
    return channel;
}

}  // namespace

int J_io_bluetooth_create(J_io_t **out, const char *address, const char *uuid) {
    if (!out)
        return J_IO_ERR_INVALID;
    *out = nullptr;
    bdaddr_t target;
    if (!address || bachk(address) < 0 || str2ba(address, &target) != 0)
        return J_IO_ERR_INVALID;
    uuid_t service;
    // Null and empty both select the serial port service; a malformed UUID is an error, not a
    // reason to fall back.
    if (uuid && *uuid) {
        if (!parse_uuid(uuid, &service))
            return J_IO_ERR_INVALID;
    } else {
        sdp_uuid16_create(&service, kSerialPort);
    }
    // Captures by value, because the lookup runs after this call has returned and the caller's
    // strings may be gone.
    jstd::Resolver r = [target, service](std::string *error) {
        std::vector<jstd::ConnectAddr> list;
        int channel = find_channel(target, service, error);
        // The empty list, with *error already set by find_channel, is what makes the client report
        // a failed lookup.
        if (channel == 0)
            return list;
        jstd::ConnectAddr a;
        sockaddr_rc *rc = reinterpret_cast<sockaddr_rc *>(&a.addr);
        rc->rc_family = AF_BLUETOOTH;
        rc->rc_bdaddr = target;
        rc->rc_channel = static_cast<uint8_t>(channel);
        // connect(2) gets this length, so it is the size of the RFCOMM address and not of the
        // larger storage around it.
        a.len = sizeof *rc;
        a.family = AF_BLUETOOTH;
        a.protocol = BTPROTO_RFCOMM;
        list.push_back(a);
        return list;
    };
    *out = jstd::io_new_client(std::move(r), address);
    return J_IO_OK;
}

// Blocks for the whole inquiry and then for a name request per device found, so keep it off a loop
// thread.
std::vector<J_bluetooth_info> J_io_bluetooth_list(void) {
    std::vector<J_bluetooth_info> list;
    int dev = hci_get_route(nullptr);
    if (dev < 0)
        return list;  // no adapter
    int sock = hci_open_dev(dev);
    if (sock < 0)
        return list;
    const int max = 255;
    // hci_inquiry fills a buffer passed to it and allocates one only for a null pointer, so the
    // vector keeps ownership and max must match its size.
    std::vector<inquiry_info> found(max);
    inquiry_info *ii = found.data();
    // About 10 s (8 x 1.28 s): the length of a standard inquiry.
    int n = hci_inquiry(dev, 8, max, nullptr, &ii, IREQ_CACHE_FLUSH);
    // A failed inquiry gives a negative n, so the loop is skipped and the list stays empty.
    for (int i = 0; i < n; ++i) {
        char addr[19] = "";
        char name[248] = "";
        ba2str(&ii[i].bdaddr, addr);
        // A device that doesn't tell its name is still listed, with an empty one.
        if (hci_read_remote_name(sock, &ii[i].bdaddr, sizeof name, name, 0) < 0)
            strcpy(name, "");
        list.push_back(J_bluetooth_info{addr, name});
    }
    close(sock);
    return list;
}
