// EMV continue: the final amount goes to the card ("C32"); its answer
// ("C33") carries the card's tags, its language and, for an online PIN,
// the key serial number and PIN block; then the tags the authorization
// needs are read ("C36"). Sets whether the transaction goes online and
// whether payment complete must follow.
#include "jd_icc.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "xpi/xpi_flows.h"

namespace {

// Runs its five steps in row order with no jumps: two requests, each followed by the step that
// takes its answer. The C32 body is built from the amount and a fixed hex block, while C36 sends a
// constant tag list. continue_answer does the deciding: it stores the card's data, then derives
// "needcomplete" and "goonline" from the debit, contactless and transaction type parameters, which
// must be set before the flow starts.
enum class EmvContinue : uint64_t { Begin = 1, Send, Answer, Tags, TagsAnswer };
int begin(void *, uint64_t *);
int continue_send(void *data, uint64_t *);
int continue_answer(void *data, uint64_t *);
int tags_send(void *data, uint64_t *);
int tags_answer(void *data, uint64_t *);
// clang-format off
const J_state_row kEmvContinue[] = {
    {.id = xpi::id(EmvContinue::Begin), .descr = "Starting", .fn = begin,
     .cleanup = JD_dev_xpi_cleanup_emv_state},
    {.id = xpi::id(EmvContinue::Send), .descr = "Sending C32", .fn = continue_send},
    {.id = xpi::id(EmvContinue::Answer), .descr = "Processing response", .fn = continue_answer},
    {.id = xpi::id(EmvContinue::Tags), .descr = "Sending C36", .fn = tags_send},
    {.id = xpi::id(EmvContinue::TagsAnswer), .descr = "Processing response", .fn = tags_answer},
};
// clang-format on

constexpr int64_t kContinueMs = 150000, kTagsMs = 5000;
// Seven one-byte C1 fields, then E1 with length 16 hex for the 22 bytes after it. That length is
// part of the text, so a change to the tags here must change it as well; for kTagList, tags_send
// works it out.
const char kContinueFixed[] =
    "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E";
const char kTagList[] =
    "5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349f359F379F409F419F4C9F539F669F6B9F6E"
    "9F7C9F089F119F5B9F6C9F6D71729F7C";

void append_hex(J_buf_t *b, const char *hex) {
    std::vector<unsigned char> bytes;
    J_hex_decode(hex, &bytes);
    J_buf_append(b, bytes.data(), bytes.size());
}

int begin(void *, uint64_t *) {
    return J_SM_NEXT;
}

int continue_send(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    J_buf_t *b = J_buf_create();
    J_buf_append_byte(b, 0xC1);
    append_amount(b, dev->params->get_uint(JD_XPI_KEY_AMOUNT));
    // The second field is present but empty: C1 with length 0.
    J_buf_append_byte(b, 0xC1);
    J_buf_append_byte(b, 0x00);
    append_hex(b, kContinueFixed);
    // Stays ahead of the send, as a drain after it could take the answer to C32.
    xpi::drain_before_card_wait(dev);
    int rc = xpi::send_counted(dev, "C32", J_buf_data(b), J_buf_len(b), kContinueMs);
    J_buf_destroy(b);
    return rc;
}

// Whether the card already decided offline: a refund or the like that is
// not a debit.
bool offline_kind(JD_dev_t *dev) {
    // A debit is never of this kind, whatever its type. The range from activation to admin
    // includes both ends.
    uint64_t t = dev->params->get_uint(JD_XPI_KEY_TRANTYPE);
    return !dev->params->get_bool(JD_XPI_KEY_IS_DEBIT) &&
           (t == JD_TRANTYPE_REFUND || (t >= JD_TRANTYPE_ACTIVATION && t <= JD_TRANTYPE_ADMIN));
}

int continue_answer(void *data, uint64_t *) {
    JD_dev_t *dev = xpi::dev_of(data);
    J_parser_t *raw = nullptr;
    int rc = JD_dev_xpi_response_emv_data(dev, &raw);
    if (rc != J_SM_NEXT)
        return rc;
    xpi::Message m(raw);
    // Done before C33 is parsed, so the stored tags are set even when the answer turns out to be a
    // failure.
    JD_icc_set(dev, dev->params->get_str(JD_XPI_KEY_EMV_TAGS), 0);
    JD_xpi_continue_data c;
    JD_xpi_outcome o = JD_xpi_parse_c33(m.view(), &c);
    if (!o.ok())
        return xpi::finish(dev, o);
    xpi::card_language(dev, c.language);
    // The PIN block is stored just when a key serial number came with it; without one neither name
    // is set.
    if (!c.ksn.empty()) {
        xpi::set_kvs(dev, "ksn", c.ksn);
        xpi::set_kvs(dev, "pin", c.pin);
    }
    JD_icc_set(dev, c.tlv.c_str(), 1);
    // Must stay below the last use of these strings, the JD_icc_set call above.
    for (std::string *s : {&c.tlv, &c.ksn, &c.pin}) J_wipe_clear(*s);
    bool debit = dev->params->get_bool(JD_XPI_KEY_IS_DEBIT);
    bool offline = offline_kind(dev);
    bool cless = dev->params->get_bool(JD_XPI_KEY_EMV_CLESS);
    // A debit gets both marks, contactless or not. Otherwise a refund gets neither, a contactless
    // payment outside the offline kinds gets just "goonline", and the same payment by contact gets
    // both.
    if (debit || (!offline && !cless))
        xpi::set_kvs(dev, "needcomplete", "yes");
    if (debit || !offline)
        xpi::set_kvs(dev, "goonline", "yes");
    return J_SM_NEXT;
}

int tags_send(void *data, uint64_t *) {
    std::vector<unsigned char> tags;
    J_hex_decode(kTagList, &tags);
    // The size is taken before the insert, so it counts the tags alone: 62 bytes here, giving E1
    // 3E in front.
    tags.insert(tags.begin(), {0xE1, (unsigned char)tags.size()});
    return xpi::send_counted(xpi::dev_of(data), "C36", tags.data(), tags.size(), kTagsMs);
}

int tags_answer(void *data, uint64_t *) {
    return xpi::tlv_reply(xpi::dev_of(data), JD_xpi_parse_c36, true);
}

}  // namespace

J_state_machine_t *JD_dev_xpi_flow_emv_continue(void) {
    return J_state_machine_from_table(0, "EMV continue", J_SM_FLAG_DEFAULT, kEmvContinue);
}
