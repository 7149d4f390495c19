// Swipe: the magnetic stripe card request ("S20"). A cancelled or
// timed-out request runs the "Cancel" cleanup, which stops it.
#include "jstdlib/wipe.h"
#include "xpi/xpi_flows.h"

namespace {

// Asks the terminal for a card with "S20", stores what was read, then runs the encrypted card data
// sub-machine as a last step. The request carries the amount when there is one. Track data goes to
// the result under "trackdata" before that sub-machine starts.
enum class Swipe : uint64_t { Request = 1, Answer, Encrypted };
int swipe_send(void *data, uint64_t *);
int swipe_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kSwipe[] = {
    {.id = xpi::id(Swipe::Request), .descr = "Requesting swipe", .fn = swipe_send,
     .cleanup = JD_dev_xpi_cleanup_cancel},
    {.id = xpi::id(Swipe::Answer), .descr = "Processing swipe response", .fn = swipe_answer},
    {.id = xpi::id(Swipe::Encrypted), .descr = "Requesting encrypted card data",
     .sub = JD_dev_xpi_flow_enc_card_data, .pre = xpi::tra_only, .post = xpi::pass_on},
};
// clang-format on

constexpr int64_t kResponseMs = 150000;

int swipe_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    uint64_t amount = dev->params->get_uint(JD_XPI_KEY_AMOUNT);
    std::string body = "000";
    // An amount of 1250 gives "000", FS, "1250"; zero sends "000" alone, without a separator.
    if (amount)
        body += std::string(1, (char)JD_XPI_FS) + std::to_string(amount);
    // Has to precede the send: draining afterwards could throw away the answer to this request.
    xpi::drain_before_card_wait(dev);
    return xpi::send_armed(dev, "S20", kResponseMs, body);
}

int swipe_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    J_parser_t *raw = nullptr;
    int rc = JD_dev_xpi_response_msr_keyed(dev, &raw);
    // Only the next code comes with a message to parse; other codes are passed straight to the
    // engine.
    if (rc != J_SM_NEXT)
        return rc;
    xpi::Message m(raw);
    std::string track;
    bool cless = false;
    JD_xpi_outcome o = JD_xpi_parse_swipe(m.view(), &track, &cless);
    if (!o.ok())
        return xpi::finish(dev, o);
    xpi::set_kvs(dev, "trackdata", track);
    J_wipe_clear(track);
    // The key is set only when cless is true, so readers must take its absence as no.
    if (cless)
        xpi::set_kvs(dev, "rfid", "yes");
    return J_SM_NEXT;
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_swipe(void) {
    return J_state_machine_from_table(0, "Starting payment", J_SM_FLAG_DEFAULT, kSwipe);
}
