// The XPI reply parsers (pure functions over a payload, so the fuzz target
// reaches every one of them without a device) and the write stage the
// set-up-I/O slot puts on the terminal's connection.
#include <cstdio>
#include <cstring>
#include <deque>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_int.h"

namespace {

constexpr auto fail = JD_xpi_fail;

std::string trimmed(std::string_view s) {
    return std::string(J_str_trim(s));
}

// Fields of the device information answer.
constexpr size_t kInfoMinLength = 90;  // after the status
constexpr size_t kInfoFields = 4;
// The third field has no separators inside it and is cut by position: library version at 0 to 8,
// kernel version at 9 to 17, serial number at 18 to 33.
constexpr size_t kLibraryWidth = 9, kKernelWidth = 9, kSerialWidth = 16;
constexpr size_t kMaxEntry = 63;
constexpr size_t kPinBlock = 16, kMaxKsn = 31, kMaxAccount = 31, kMaxCv = 31;

}  // namespace

// Checks run in order and stop at the first that fails, and out keeps what was filled up to then.
// With an unsupported version, for instance, model, model_id and appver are already set, so a
// caller can still report them.
JD_xpi_outcome JD_xpi_parse_device_info(std::string_view reply, JD_xpi_device_info *out) {
    int64_t status = JD_xpi_digits(reply, 2);
    // A reply shorter than two characters, or with a non-digit there, gives -1 and also ends here.
    // Past this point two characters are certain, so the substr(2) below cannot throw.
    if (status != 0)
        return fail(JD_RESULT_DEVICE_ERROR,
                    "Could not pull device info: " + std::to_string((long long)status));
    std::string_view rest = reply.substr(2);
    if (rest.size() < kInfoMinLength)
        return fail(JD_RESULT_DEVICE_ERROR, "Invalid response format");
    std::vector<std::string> fields = J_str_split(rest, (char)JD_XPI_FS);
    // Only fields 0 to 2 are read below; requiring four covers those indexes.
    if (fields.size() < kInfoFields)
        return fail(JD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
    // Set before any single field is judged, so it stays true when a later check fails.
    out->has_fields = true;

    // Without a space find gives npos and the whole field is taken; a field that starts with a
    // space gives an empty model and fails.
    std::string model = fields[0].substr(0, fields[0].find(' '));
    if (model.empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read model");
    out->model = model;
    out->model_id = JD_xpi_model_from_str(model.c_str());
    if (!out->model_id)
        return fail(JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: " + model);

    std::string_view version = J_str_trim(fields[1]);
    // Leading zeros are cut before the support check, so "000123" is tested and stored as "123". A
    // version of zeros alone becomes an empty string.
    size_t zeros = 0;
    while (zeros < version.size() && version[zeros] == '0') zeros++;
    out->appver = std::string(version.substr(zeros));
    out->version_ok = JD_dev_xpi_version_is_supported(out->appver.c_str());
    if (!out->version_ok)
        return fail(JD_RESULT_DEVICE_UNSUPPORTED, "Unsupported xpi version: " + out->appver);

    const std::string &f3 = fields[2];
    // A start past the end of the field yields an empty string instead of the exception substr
    // would throw; a field that ends early yields what is left of it. The callers treat empty as
    // missing.
    auto part = [&](size_t at, size_t width) {
        return at < f3.size() ? trimmed(std::string_view(f3).substr(at, width)) : std::string();
    };
    // The library version only has to be present; its value is not stored.
    if (part(0, kLibraryWidth).empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read library version");
    out->kernver = part(kLibraryWidth, kKernelWidth);
    if (out->kernver.empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read EMV Kernel version");
    out->serial = part(kLibraryWidth + kKernelWidth, kSerialWidth);
    if (out->serial.empty())
        return fail(JD_RESULT_DEVICE_ERROR, "Could not read serial number");
    return {};
}

// The answer is "000" followed by a two-digit selection: "00000" sets yes to true and "00002" to
// false, both as success. Other outcomes leave yes untouched. A missing selection reads as -1 and
// ends in the default case.
JD_xpi_outcome JD_xpi_parse_confirm(std::string_view reply, bool *yes) {
    if (reply.substr(0, 3) != "000")
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    int64_t code = JD_xpi_digits(reply.substr(3), 2);
    switch (code) {
        case 0:
            *yes = true;
            return {};
        case 2:
            *yes = false;
            return {};
        case 1:
            return fail(JD_RESULT_CORRECTION, "Correction");
        case 4:
            return fail(JD_RESULT_TIMEOUT, "Timeout");
        default:
            return fail(JD_RESULT_DEVICE_ERROR, "Unsupported selection " + std::to_string(code));
    }
}

// Success has two forms, so again must be looked at before index: code 00 sets again and leaves
// index at -1, while 10 to 13 give the zero-based index 0 to 3, "12" giving 2.
JD_xpi_outcome JD_xpi_parse_list(std::string_view reply, int *index, bool *again) {
    *again = false;
    *index = -1;
    int64_t code = JD_xpi_digits(reply, 2);
    switch (code) {
        case -1:
            return fail(JD_RESULT_DEVICE_ERROR, "Missing response code");
        case 0:
            *again = true;
            return {};
        case 1:
            return fail(JD_RESULT_DEVICE_ERROR, "Could not determine selection");
        case 2:
            return fail(JD_RESULT_TIMEOUT, "Timeout");
        case 3:
            return fail(JD_RESULT_CANCEL, "Canceled");
        case 4:
            return fail(JD_RESULT_CORRECTION, "corection selected");
        case 10:
        case 11:
        case 12:
        case 13:
            *index = (int)(code - 10);
            return {};
        default:
            return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    }
}

// On failure data keeps its old value. A bare "Z51" succeeds with an empty string, since substr(3)
// is valid at the very end.
JD_xpi_outcome JD_xpi_parse_entry(std::string_view reply, std::string *data) {
    if (!reply.empty() && reply[0] == (char)JD_EOT)
        return fail(JD_RESULT_CANCEL, "Canceled");
    if (reply.substr(0, 3) != "Z51")
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    // At most 63 characters are read; what the terminal sent past them is
    // dropped. An empty entry is for the caller to judge.
    std::string_view entered = reply.substr(3, kMaxEntry);
    data->assign(entered.data(), entered.size());
    return {};
}

// After "71" and a status character of '0' come the ksn, of varying length, and the 16-character
// PIN block. The block is therefore taken from the end: 36 characters split into a ksn of 20 and a
// pin of 16. An empty ksn is accepted.
JD_xpi_outcome JD_xpi_parse_pin(std::string_view reply, std::string *ksn, std::string *pin) {
    if (!reply.empty() && reply[0] == (char)JD_EOT)
        return fail(JD_RESULT_CANCEL, "Canceled");
    if (reply.substr(0, 2) != "71")
        return fail(JD_RESULT_DEVICE_ERROR, "Unknown return code");
    unsigned char status = reply.size() > 2 ? (unsigned char)reply[2] : 0;
    std::string_view rest = reply.size() > 3 ? reply.substr(3) : std::string_view();
    switch (status) {
        case '0':
            if (rest.size() < kPinBlock)
                return fail(JD_RESULT_DEVICE_ERROR, "Could not parse pin");
            // The check above keeps this subtraction from wrapping around.
            if (rest.size() - kPinBlock > kMaxKsn)
                return fail(JD_RESULT_DEVICE_ERROR, "Could not parse ksn");
            ksn->assign(rest.substr(0, rest.size() - kPinBlock));
            pin->assign(rest.substr(rest.size() - kPinBlock));
            return {};
        case '1':
            return fail(JD_RESULT_DEVICE_ERROR, "No PIN key loaded in device");
        case '2':
            return fail(JD_RESULT_DEVICE_ERROR, "Missing or invalid account number");
        case '3':
            return fail(JD_RESULT_DEVICE_ERROR, "IPP error, response lenth != 3 and < 8");
        case '9':
            return fail(JD_RESULT_DEVICE_ERROR, "Invalid parameter");
        default:
            // The number shown is the character's numeric value, so a status of '4' reads as 52; a
            // reply that ends before the status shows 0.
            return fail(JD_RESULT_DEVICE_ERROR,
                        "PIN failure: code (" + std::to_string((unsigned long long)status) + ")");
    }
}

// Both length checks come before the first assignment, so a false return leaves out unchanged. An
// expiry sent as "2712" is stored as "1227".
bool JD_xpi_parse_keyed(std::string_view data, JD_xpi_keyed_card *out) {
    size_t fs = data.find((char)JD_XPI_FS);
    if (fs == std::string_view::npos || fs > kMaxAccount)
        return false;
    std::string_view rest = data.substr(fs + 1);
    if (rest.size() < 4)
        return false;
    out->account.assign(data.substr(0, fs));
    // The terminal gives YYMM; callers take MMYY.
    out->expdate = {rest[2], rest[3], rest[0], rest[1]};
    rest.remove_prefix(rest.size() > 5 ? 5 : rest.size());
    // With five characters or fewer after the separator nothing remains here, and out->cv keeps
    // its earlier value.
    if (!rest.empty()) {
        rest.remove_prefix(1);
        out->cv.assign(rest.substr(0, kMaxCv));
    }
    return true;
}

// Data shorter than three characters is returned whole, and empty data gives an empty string.
std::string JD_xpi_parse_encryption(std::string_view data) {
    return std::string(data.substr(0, 3));
}

// --- write stage -------------------------------------------------------------------------
//
// The terminal's serial receiver misses bytes that follow too closely on
// what it just answered (an ACK straight after its reply, a command straight
// after its ACK), so every chunk the host writes leaves a fixed time after
// it was handed down, in order. The layer holds each chunk with its due time
// and a timer of the device's loop hands what is due to the layer below.

namespace {

constexpr char kLatencyLayerName[] = "XPILATENCY";

// State of one layer, reached from both the layer's data pointer and the timer's. latency_ms is
// fixed before registration, so due times never decrease along the queue and looking at the front
// chunk is enough.
struct Latency {
    J_io_layer_t *layer = nullptr;
    J_event_timer_t *timer = nullptr;
    int64_t latency_ms = 0;
    struct Chunk {
        int64_t due;
        J_bytes bytes;
    };
    std::deque<Chunk> held;
};

// One timer serves the whole queue and is set for the front chunk alone. A chunk already overdue
// gets a wait of 0, not a negative one.
void arm_next(Latency *l) {
    if (l->held.empty() || !l->timer)
        return;
    int64_t wait = l->held.front().due - J_time_ms_monotonic();
    J_event_timer_start(l->timer, wait > 0 ? wait : 0);
}

// Clearing the queue alone would free the buffers with their contents still in memory, so each is
// wiped first.
void drop_held(Latency *l) {
    for (auto &c : l->held) J_wipe_clear(c.bytes);
    l->held.clear();
}

int latency_init(J_io_layer_t *layer, void *arg) {
    Latency *l = static_cast<Latency *>(arg);
    l->layer = layer;
    J_io_layer_set_data(layer, l);
    return 0;
}

// Returns len once the chunk is queued, so a later failure of the lower write does not reach this
// caller. With a latency of 50 ms, writes at 1000 and 1020 are due at 1050 and 1070.
long latency_write(J_io_layer_t *layer, const void *buf, size_t len) {
    Latency *l = static_cast<Latency *>(J_io_layer_get_data(layer));
    Latency::Chunk c;
    c.due = J_time_ms_monotonic() + l->latency_ms;
    J_bytes_append(c.bytes, static_cast<const unsigned char *>(buf), len);
    // Taken before the push: when chunks are already waiting, the timer is running for the front
    // one and must not be restarted.
    bool idle = l->held.empty();
    l->held.push_back(std::move(c));
    if (idle)
        arm_next(l);
    return static_cast<long>(len);
}

void latency_destroy(J_io_layer_t *layer) {
    Latency *l = static_cast<Latency *>(J_io_layer_get_data(layer));
    if (!l)
        return;
    // The timer holds l as its callback data, so it has to go before l is deleted.
    if (l->timer)
        J_event_timer_remove(l->timer);
    drop_held(l);
    delete l;
}

void latency_timer_cb(J_event_t *, int type, J_io_t *, void *data) {
    Latency *l = static_cast<Latency *>(data);
    if (type != J_EVENT_OTHER)
        return;
    if (!J_io_is_connected(J_io_layer_get_io(l->layer))) {
        // What was held is for a link that is gone.
        drop_held(l);
        return;
    }
    int64_t now = J_time_ms_monotonic();
    // One firing can find several chunks due, and they go down in the order they were written.
    while (!l->held.empty() && l->held.front().due <= now) {
        J_bytes &b = l->held.front().bytes;
        long r = J_io_layer_write_lower(l->layer, b.data(), b.size());
        // b refers into the front chunk, so it is wiped before the pop and not used after it.
        J_wipe_clear(b);
        l->held.pop_front();
        // After a failed write the remaining chunks are discarded, so nothing follows a gap in the
        // stream.
        if (r < 0) {
            drop_held(l);
            return;
        }
    }
    // What is left is not due yet. If the queue is empty no timer is set, and the next
    // latency_write starts it again.
    arm_next(l);
}

const J_io_layer_callbacks kLatencyLayer = {latency_init, nullptr, latency_write,
                                            nullptr,      nullptr, latency_destroy};

}  // namespace

// Returns 1 when the layer is in place, otherwise 0. The latency and the timer are set before
// registration, so they are ready for the layer's first write.
int JD_dev_xpi_add_write_latency(JD_dev_t *dev, J_io_t *io, int64_t latency_ms) {
    if (!dev || !io || !dev->loop)
        return 0;
    Latency *l = new Latency();
    l->latency_ms = latency_ms;
    l->timer = J_event_timer_add(dev->loop, latency_timer_cb, l);
    // A refused layer still runs destroy, which frees l once init handed it over.
    if (!J_io_layer_register(io, kLatencyLayerName, &kLatencyLayer, l)) {
        if (!l->layer) {
            if (l->timer)
                J_event_timer_remove(l->timer);
            delete l;
        }
        return 0;
    }
    return 1;
}
