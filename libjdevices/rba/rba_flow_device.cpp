// Files stored on the terminal: the upload machine that sends the "62."
// blocks and waits for each acknowledgement and the final answer; the
// upload-file operation callers use for their own files; the forms and
// images the driver keeps on every terminal, chosen by model; and the MSD
// contactless configuration for terminals that cannot do EMV contactless.
//
// Form and MSD uploads leave the device marked as needing a reboot; the
// terminal service decides when.
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jd_strings.h"
#include "rba/rba_flows.h"
#include "rba/rba_forms.h"
#include "rba/rba_steps.h"

namespace {

using jd::go;
using jd::id;
using rba::dev_of;

constexpr int64_t kResponseMs = 5000;
constexpr int64_t kOgzFinalMs = 200000;  // the terminal unpacks a package before it answers
constexpr int64_t kMsdAskMs = 1000;
constexpr size_t kMaxBaseName = 12;
constexpr size_t kExtension = 3;
const char kMsdName[] = "EMVCLESS.XML";

// --- upload -----------------------------------------------------------------------

enum class Upload : uint64_t { Verify = 1, Send = 2, Ack = 3, Final = 4 };
int up_verify(void *data, uint64_t *);
int up_send(void *data, uint64_t *next);
int up_ack(void *data, uint64_t *next);
int up_final(void *data, uint64_t *);
// clang-format off
const J_state_row kUpload[] = {
    {.id = id(Upload::Verify), .descr = "Verifying data", .fn = up_verify},
    {.id = id(Upload::Send), .descr = "Sending data", .fn = up_send},
    {.id = id(Upload::Ack), .descr = "Parsing fast response", .fn = up_ack},
    {.id = id(Upload::Final), .descr = "Parsing final response", .fn = up_final},
};
// clang-format on

int file_start(void *data, uint64_t *);
bool please_wait_pre(void *data, int *, uint64_t *);
int file_uploaded(void *data, int sub, uint64_t *);
enum class UploadFile : uint64_t { Start = 1, Display = 2, Upload = 3 };
// clang-format off
const J_state_row kUploadFile[] = {
    {.id = id(UploadFile::Start), .descr = "Starting file upload", .fn = file_start},
    {.id = id(UploadFile::Display), .descr = "Display wait message",
     .sub = JD_dev_rba_flow_display_string, .pre = please_wait_pre},
    {.id = id(UploadFile::Upload), .descr = "Uploading", .sub = JD_dev_rba_flow_upload,
     .post = file_uploaded},
};
// clang-format on

// --- forms ------------------------------------------------------------------------

enum class UploadForms : uint64_t {
    Start = 1,
    Ask = 2,
    Answer = 3,
    Decide = 4,
    Prepare = 5,
    Upload = 6,
};
int forms_start(void *data, uint64_t *next);
int forms_ask(void *data, uint64_t *next);
int forms_answer(void *data, uint64_t *next);
int forms_decide(void *data, uint64_t *);
int forms_prepare(void *data, uint64_t *next);
int form_uploaded(void *data, int sub, uint64_t *next);
// clang-format off
const J_state_row kUploadForms[] = {
    {.id = id(UploadForms::Start), .descr = "Starting form upload", .fn = forms_start},
    {.id = id(UploadForms::Ask), .descr = "Requesting existing forms", .fn = forms_ask},
    {.id = id(UploadForms::Answer), .descr = "Parsing response", .fn = forms_answer},
    {.id = id(UploadForms::Decide), .descr = "Determining what forms need uploading",
     .fn = forms_decide},
    {.id = id(UploadForms::Prepare), .descr = "Preparing form data", .fn = forms_prepare},
    {.id = id(UploadForms::Upload), .descr = "Uploading", .sub = JD_dev_rba_flow_upload,
     .post = form_uploaded},
};
// clang-format on

// --- MSD contactless configuration ----------------------------------------------------

enum class UploadMsd : uint64_t { Start = 1, Ask = 2, Answer = 3, Prepare = 4, Upload = 5 };
int msd_start(void *data, uint64_t *next);
int msd_ask(void *data, uint64_t *);
int msd_answer(void *data, uint64_t *);
int msd_prepare(void *data, uint64_t *);
int msd_uploaded(void *data, int sub, uint64_t *);
// clang-format off
const J_state_row kUploadMsd[] = {
    {.id = id(UploadMsd::Start), .descr = "Starting MSD configuration upload", .fn = msd_start},
    {.id = id(UploadMsd::Ask), .descr = "Requesting if MSD configuration exists", .fn = msd_ask},
    {.id = id(UploadMsd::Answer), .descr = "Parsing response ", .fn = msd_answer},
    {.id = id(UploadMsd::Prepare), .descr = "Preparing configuration data", .fn = msd_prepare},
    {.id = id(UploadMsd::Upload), .descr = "Uploading MSD configuration",
     .sub = JD_dev_rba_flow_upload, .post = msd_uploaded},
};
// clang-format on

// --- upload states -----------------------------------------------------------------

J_parser_t *data_left(JD_dev_t *dev) {
    return (J_parser_t *)dev->params->get_obj(JD_RBA_KEY_BLOCK_DATA);
}

int up_verify(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    J_parser_t *p = data_left(dev);
    if (p && J_parser_len(p) > 0)
        return J_SM_NEXT;
    dev->params->remove(JD_RBA_KEY_BLOCK_DATA);
    return J_SM_DONE;
}

int up_send(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!data_left(dev) || JD_dev_rba_add_file_upload_message(dev) == 1) {
        bool ogz = dev->params->get_bool(JD_RBA_KEY_UPLOAD_OGZ);
        JD_dev_rba_arm_timer(dev, ogz ? kOgzFinalMs : kResponseMs);
        return go(next, Upload::Final);
    }
    JD_dev_rba_arm_timer(dev, kResponseMs);
    return J_SM_NEXT;
}

int up_ack(void *data, uint64_t *next) {
    int rc = rba::wait_ack(dev_of(data));
    if (rc == J_SM_NEXT)
        *next = id(Upload::Send);
    return rc;
}

int up_final(void *data, uint64_t *) {
    rba::Message m(rba::take_response(dev_of(data), JD_RBA_MSG_FILE_WRITE));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    return r.take('0') ? J_SM_DONE : J_SM_ERROR;
}

// --- upload-file operation ----------------------------------------------------------

bool ends_with_ogz(const std::string &name) {
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".ogz") == 0;
}

int file_start(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    const char *stored = dev->params->get_str(JD_RBA_KEY_UPLOAD_NAME);
    std::string name = stored ? stored : "";
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Filename is missing extension");
        return J_SM_ERROR;
    }
    if (dot > kMaxBaseName) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Filename cannot exceed 12 characters");
        return J_SM_ERROR;
    }
    if (name.size() - dot - 1 != kExtension) {
        JD_dev_rba_set_result(dev, JD_RESULT_INVALIDUSE, "Filename extension must be 3 characters");
        return J_SM_ERROR;
    }
    // A software package: the terminal unpacks it and restarts, and the
    // next open configures it again.
    if (ends_with_ogz(name)) {
        JD_dev_rba_data(dev)->setup_done = false;
        JD_mark_auto_reboot(dev, nullptr, nullptr);
    }
    return J_SM_NEXT;
}

bool please_wait_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    dev->params->remove(JD_RBA_KEY_TEXT);
    dev->params->insert_str(JD_RBA_KEY_TEXT, JD_msg_to_string_dev(dev, JD_MSG_PLEASE_WAIT));
    return true;
}

int file_uploaded(void *data, int sub, uint64_t *) {
    if (sub == J_SM_DONE)
        return J_SM_DONE;
    JD_dev_rba_set_result(dev_of(data), JD_RESULT_DEVICE_ERROR, "Failed to upload file");
    return J_SM_ERROR;
}

// --- forms states ---------------------------------------------------------------------

uint32_t model_of(JD_dev_t *dev) {
    return JD_dev_rba_data(dev)->model;
}

std::vector<uint64_t> forms_left(JD_dev_t *dev) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < dev->params->count(JD_RBA_KEY_FORMS_LEFT); i++)
        ids.push_back(dev->params->get(JD_RBA_KEY_FORMS_LEFT, i)->u);
    return ids;
}

void store_forms_left(JD_dev_t *dev, const std::vector<uint64_t> &ids) {
    dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
    for (uint64_t id : ids) dev->params->insert_uint(JD_RBA_KEY_FORMS_LEFT, id);
}

void set_index(JD_dev_t *dev, uint64_t index) {
    dev->params->remove(JD_RBA_KEY_FORM_INDEX);
    dev->params->insert_uint(JD_RBA_KEY_FORM_INDEX, index);
}

int forms_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> ids;
    set_index(dev, 0);
    dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
    if (dev->params->get_bool(JD_RBA_KEY_FORCE)) {
        for (const JD_rba_form &f : JD_rba_forms())
            if (JD_rba_form_data(f.id, model_of(dev), nullptr))
                ids.push_back(f.id);
        *next = id(UploadForms::Prepare);
    }
    store_forms_left(dev, ids);
    return J_SM_NEXT;
}

int forms_ask(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (!dev->params->has(JD_RBA_KEY_FORM_INDEX)) {
        return go(next, UploadForms::Decide);
    }
    uint64_t index = dev->params->get_uint(JD_RBA_KEY_FORM_INDEX);
    const std::vector<JD_rba_form> &forms = JD_rba_forms();
    if (index >= forms.size()) {
        return go(next, UploadForms::Decide);
    }
    if (!JD_rba_form_data(forms[index].id, model_of(dev), nullptr)) {
        set_index(dev, index + 1);
        return go(next, UploadForms::Ask);
    }
    return rba::send_armed(dev, std::string("63.") + forms[index].path, kResponseMs);
}

int forms_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FILE_FIND));
    if (!m)
        return J_SM_WAIT;
    unsigned digit = 0;
    if (!JD_rba_parse_status_digit(m.reader(), &digit)) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu",
                              0ULL);
        return J_SM_ERROR;
    }
    uint64_t index = dev->params->get_uint(JD_RBA_KEY_FORM_INDEX);
    const JD_rba_form &form = JD_rba_forms()[index];
    if (digit != 0) {
        std::vector<uint64_t> ids = forms_left(dev);
        ids.push_back(form.id);
        store_forms_left(dev, ids);
        JD_dev_log(dev, JD_LOG_WARN, "Need to upload form %s", form.name);
    }
    set_index(dev, index + 1);
    if (index + 1 < JD_rba_forms().size())
        *next = id(UploadForms::Ask);
    return J_SM_NEXT;
}

// A missing hardware configuration alone is not worth an upload and the
// reboot it asks for.
int forms_decide(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> ids = forms_left(dev);
    if (ids.empty() || (ids.size() == 1 && ids[0] == JD_RBA_FORM_HWCNF)) {
        dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
        return J_SM_DONE;
    }
    return J_SM_NEXT;
}

// Forms go up from the highest id down.
int forms_prepare(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    std::vector<uint64_t> ids = forms_left(dev);
    if (ids.empty()) {
        dev->params->remove(JD_RBA_KEY_FORMS_LEFT);
        return J_SM_DONE;
    }
    uint64_t id = ids.back();
    ids.pop_back();
    store_forms_left(dev, ids);
    size_t len = 0;
    const unsigned char *bytes = JD_rba_form_data(id, model_of(dev), &len);
    const JD_rba_form *form = JD_rba_form_by_id(id);
    if (!bytes || !form) {
        return go(next, UploadForms::Prepare);
    }
    int rc = JD_dev_rba_prepare_file_upload_data(dev, bytes, len, form->name);
    if (rc != JD_RESULT_SUCCESS) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Failed to upload EMV contact configuration");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int form_uploaded(void *data, int sub, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (sub == J_SM_DONE) {
        dev->needs_reboot = true;
        return go(next, UploadForms::Prepare);
    }
    JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "Failed to upload EMV contact configuration");
    return J_SM_ERROR;
}

// --- MSD states -------------------------------------------------------------------------

int msd_start(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (JD_dev_rba_can_emv_cless(dev))
        return J_SM_DONE;  // the EMV contactless files serve instead
    if (dev->params->get_bool(JD_RBA_KEY_FORCE))
        *next = id(UploadMsd::Prepare);
    return J_SM_NEXT;
}

int msd_ask(void *data, uint64_t *) {
    return rba::send_armed(dev_of(data), std::string("63./HOST/") + kMsdName + rba::fs() + "1",
                           kMsdAskMs);
}

int msd_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_FILE_FIND));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t digit = 0;
    if (!r.digits(1, &digit)) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Device contactless config failure: %llu", 0ULL);
        return J_SM_ERROR;
    }
    if (digit != 0)
        return J_SM_NEXT;
    uint64_t crc = 0;
    r.until(JD_RBA_FS);
    bool read = r.take(JD_RBA_FS) && r.hex(&crc);
    uint32_t builtin = JD_rba_msd_crc32();
    if (read && crc == builtin)
        return J_SM_DONE;
    JD_dev_log(dev, JD_LOG_IO, "crc (%X) for MSD CLESS does not match default (%X)", (unsigned)crc,
               builtin);
    return J_SM_NEXT;
}

int msd_prepare(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    size_t len = 0;
    const unsigned char *bytes = JD_rba_msd_data(&len);
    if (!bytes ||
        JD_dev_rba_prepare_file_upload_data(dev, bytes, len, kMsdName) != JD_RESULT_SUCCESS) {
        JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                              "Failed to upload EMV contact configuration");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int msd_uploaded(void *data, int sub, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (sub == J_SM_DONE) {
        dev->needs_reboot = true;
        return J_SM_DONE;
    }
    JD_dev_rba_set_result(dev, JD_RESULT_DEVICE_ERROR,
                          "Failed to upload EMV contact configuration");
    return J_SM_ERROR;
}

}  // namespace

J_state_machine_t *JD_dev_rba_flow_upload(void) {
    return J_state_machine_from_table(0, "Upload file", J_SM_FLAG_DEFAULT, kUpload);
}

J_state_machine_t *JD_dev_rba_flow_upload_file(void) {
    return J_state_machine_from_table(0, "Upload file", J_SM_FLAG_DEFAULT, kUploadFile);
}

J_state_machine_t *JD_dev_rba_flow_upload_forms(void) {
    return J_state_machine_from_table(0, "Upload forms", J_SM_FLAG_DEFAULT | J_SM_FLAG_SELF_NEXT,
                                      kUploadForms);
}

J_state_machine_t *JD_dev_rba_flow_upload_msd_config(void) {
    return J_state_machine_from_table(0, "Upload MSD configuration", J_SM_FLAG_DEFAULT, kUploadMsd);
}
