// The device load and the end-to-end key package. The load puts the EMV
// files on the terminal (the contact file with the PIN-bypass table after
// it, the two contactless files), stores the load identifier and, for a
// full load, the settings, forms and MSD file; the key package puts the
// card-data encryption keys and the terminal id on the terminal.
//
// The contactless files are checked before any EMV file goes up, so load
// data they must refuse leaves the terminal's configuration as it was. The
// key package arrives whole at run time and lives only in the operation's
// wiping dictionary; nothing of it reaches the log.
#include <strings.h>

#include <string>
#include <vector>

#include "jdevices/jd_load.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "rba/rba_emv_xml.h"
#include "rba/rba_flows.h"

namespace {

using jd::id;

// clang-format off
// --- device load -------------------------------------------------------------------------

enum class Load : uint64_t {
    Display = 1,
    EmvContact = 2,
    EmvCless = 3,
    LoadId = 4,
    NeedsFull = 5,
    Settings = 6,
    Forms = 7,
    MsdConfig = 8,
};

// These declarations let the tables below name their handlers before the definitions, which stand
// in the second unnamed namespace after the public constructors.
bool full_only_pre(void *data, int *, uint64_t *);
bool loading_text_pre(void *data, int *, uint64_t *);
bool contact_pre(void *data, int *status, uint64_t *);
int needs_full(void *data, uint64_t *);
// The rows are not in id order: Settings has id 6 but stands first, guarded by full_only_pre,
// while the other full-load steps, Forms and MsdConfig, come after the NeedsFull row. The load
// identifier is stored after both EMV rows, so a failed EMV upload does not leave a new identifier
// behind. Moving a row changes what a partial load does.
const J_state_row kLoad[] = {
    {.id = id(Load::Settings), .descr = "Configuring device settings",
     .sub = JD_rba_flow_settings, .pre = full_only_pre},
    {.id = id(Load::Display), .descr = "Display wait message",
     .sub = JD_rba_flow_display_string, .pre = loading_text_pre},
    {.id = id(Load::EmvContact), .descr = "Uploading EMV contact configuration",
     .sub = JD_rba_flow_upload_emv_contact, .pre = contact_pre},
    {.id = id(Load::EmvCless), .descr = "Uploading EMV contactless configuration",
     .sub = JD_rba_flow_upload_emv_cless},
    {.id = id(Load::LoadId), .descr = "Storing Loadid", .sub = JD_rba_flow_set_loadid},
    {.id = id(Load::NeedsFull), .descr = "Checking if the device needs full load",
     .fn = needs_full},
    {.id = id(Load::Forms), .descr = "Uploading forms", .sub = JD_rba_flow_upload_forms},
    {.id = id(Load::MsdConfig), .descr = "Uploading MSD contactless configuration",
     .sub = JD_rba_flow_upload_msd_config},
};

enum class UploadContact : uint64_t {
    Start = 1,
    Generate = 2,
    Upload = 3,
    Bypass = 4,
    BypassAnswer = 5,
};

int contact_start(void *data, uint64_t *);
int contact_generate(void *data, uint64_t *);
int contact_uploaded(void *data, int sub, uint64_t *);
int bypass_send(void *data, uint64_t *);
int bypass_answer(void *data, uint64_t *);
// Each Generate row prepares the file that the Upload row after it sends, so the two must stay
// adjacent. The PIN-bypass message goes out only once contact_uploaded has accepted the upload.
const J_state_row kContact[] = {
    {.id = id(UploadContact::Start), .descr = "Starting EMV contact configuration upload",
     .fn = contact_start},
    {.id = id(UploadContact::Generate), .descr = "Generating EMV contact configuration",
     .fn = contact_generate},
    {.id = id(UploadContact::Upload), .descr = "Uploading", .sub = JD_rba_flow_upload,
     .post = contact_uploaded},
    {.id = id(UploadContact::Bypass), .descr = "Configuring EMV PIN bypass", .fn = bypass_send},
    {.id = id(UploadContact::BypassAnswer), .descr = "Configuring EMV PIN bypass",
     .fn = bypass_answer},
};

enum class UploadCless : uint64_t {
    Start = 1,
    Generate = 2,
    Upload = 3,
    GeneratePanRetrieval = 4,
    UploadPanRetrieval = 5,
};

int cless_start(void *data, uint64_t *);
int cless_generate(void *data, uint64_t *);
int cless_uploaded(void *data, int sub, uint64_t *);
int cless_generate_pr(void *data, uint64_t *);
// Two prepare-and-upload pairs run one after the other, first EMVCLESS.XML and then EMVCLPR.XML.
// Both uploads share cless_uploaded, so a failure of either ends in the same result text.
const J_state_row kCless[] = {
    {.id = id(UploadCless::Start), .descr = "Starting EMV contactless configuration upload",
     .fn = cless_start},
    {.id = id(UploadCless::Generate), .descr = "Generating EMV contactless configuration",
     .fn = cless_generate},
    {.id = id(UploadCless::Upload), .descr = "Uploading", .sub = JD_rba_flow_upload,
     .post = cless_uploaded},
    {.id = id(UploadCless::GeneratePanRetrieval),
     .descr = "Generating EMV contactless pan retrieval configuration", .fn = cless_generate_pr},
    {.id = id(UploadCless::UploadPanRetrieval), .descr = "Uploading", .sub = JD_rba_flow_upload,
     .post = cless_uploaded},
};

enum class SetLoadid : uint64_t { Send = 1, Answer = 2 };

int loadid_write(void *data, uint64_t *);
const J_state_row kSetLoadid[] = {
    {.id = id(SetLoadid::Send), .descr = "Sending request", .fn = loadid_write},
    {.id = id(SetLoadid::Answer), .descr = "Processing response", .fn = rba::ack_state,
     .cleanup = JD_rba_cleanup_reset_always},
};

// --- end-to-end key package --------------------------------------------------------------

enum class E2e : uint64_t { Type = 1, IngenicoRsa = 2, Display = 3 };

int e2e_type(void *data, uint64_t *);
int e2e_loaded(void *, int sub, uint64_t *);
// NEXT from e2e_type leads straight into the IngenicoRsa row, which works only because that is the
// one key type accepted. Another type would need its own row and an explicit jump to it.
const J_state_row kE2e[] = {
    {.id = id(E2e::Type), .descr = "Determining E2E package type", .fn = e2e_type},
    {.id = id(E2e::IngenicoRsa), .descr = "Loading IngenicRSA E2E package",
     .sub = JD_rba_flow_e2e_load_ingenico_rsa, .post = e2e_loaded},
    {.id = id(E2e::Display), .descr = "Display wait message", .sub = JD_rba_flow_display_string,
     .pre = loading_text_pre},
};

enum class IngenicoRsa : uint64_t {
    Verify = 1,
    SecCheck = 2,
    SecAnswer = 3,
    SecPrepare = 4,
    SecUpload = 5,
    BinCheck = 6,
    BinAnswer = 7,
    BinPrepare = 8,
    BinUpload = 9,
    TermidCheck = 10,
    TermidAnswer = 11,
    TermidStore = 12,
    TermidStored = 13,
    Encryption = 14,
};

int rsa_verify(void *data, uint64_t *);
int sec_check(void *data, uint64_t *next);
int sec_answer(void *data, uint64_t *next);
int sec_prepare(void *data, uint64_t *);
int key_uploaded(void *data, int sub, uint64_t *);
int bin_check(void *data, uint64_t *next);
int bin_answer(void *data, uint64_t *next);
int bin_prepare(void *data, uint64_t *);
int termid_check(void *data, uint64_t *next);
int termid_answer(void *data, uint64_t *next);
int termid_store(void *data, uint64_t *);
int termid_stored(void *data, uint64_t *);
int set_encryption(void *data, uint64_t *);
// SECURITY, SECBIN and TERMID each follow the same pattern: ask the terminal what it holds,
// compare, and write only on a difference. An unchanged SECURITY goes SecCheck, SecAnswer,
// BinCheck; a changed one goes SecCheck, SecAnswer, SecPrepare, SecUpload, BinCheck. A forced load
// jumps from each check row directly to the write. Verify must stay first, since later handlers
// use package values without a null check.
const J_state_row kIngenicoRsa[] = {
    {.id = id(IngenicoRsa::Verify), .descr = "Verifying package data", .fn = rsa_verify,
     .cleanup = JD_rba_cleanup_reset_always},
    {.id = id(IngenicoRsa::SecCheck), .descr = "Checking if SECURITY needs to be uploaded",
     .fn = sec_check},
    {.id = id(IngenicoRsa::SecAnswer), .descr = "Processing Response", .fn = sec_answer},
    {.id = id(IngenicoRsa::SecPrepare), .descr = "Uploading SECURITY", .fn = sec_prepare},
    {.id = id(IngenicoRsa::SecUpload), .descr = "Uploading", .sub = JD_rba_flow_upload,
     .post = key_uploaded},
    {.id = id(IngenicoRsa::BinCheck), .descr = "Checking if SECBIN needs to be uploaded",
     .fn = bin_check},
    {.id = id(IngenicoRsa::BinAnswer), .descr = "Processing Response", .fn = bin_answer},
    {.id = id(IngenicoRsa::BinPrepare), .descr = "Uploading SECBIN", .fn = bin_prepare},
    {.id = id(IngenicoRsa::BinUpload), .descr = "Uploading", .sub = JD_rba_flow_upload,
     .post = key_uploaded},
    {.id = id(IngenicoRsa::TermidCheck), .descr = "Checking if TERMID needs to be stored",
     .fn = termid_check},
    {.id = id(IngenicoRsa::TermidAnswer), .descr = "Processing Response", .fn = termid_answer},
    {.id = id(IngenicoRsa::TermidStore), .descr = "Storing TERMID", .fn = termid_store,
     .cleanup = JD_rba_cleanup_reset_always},
    {.id = id(IngenicoRsa::TermidStored), .descr = "Processing Response", .fn = termid_stored},
    {.id = id(IngenicoRsa::Encryption), .descr = "Setting encryption type", .fn = set_encryption},
};
// clang-format on

}  // namespace

J_state_machine_t *JD_rba_flow_load(void) {
    return J_state_machine_from_table(0, "Device load", J_SM_FLAG_DEFAULT, kLoad);
}

J_state_machine_t *JD_rba_flow_upload_emv_contact(void) {
    return J_state_machine_from_table(0, "Upload EMV contact configuration", J_SM_FLAG_DEFAULT,
                                      kContact);
}

J_state_machine_t *JD_rba_flow_upload_emv_cless(void) {
    return J_state_machine_from_table(0, "Upload EMV contactless configuration", J_SM_FLAG_DEFAULT,
                                      kCless);
}

// The description is the one the terminal service has always shown for it.
J_state_machine_t *JD_rba_flow_set_loadid(void) {
    // J_SM_FLAG_CLEANUP_ON_DONE is passed here and for the IngenicoRSA package, the two machines
    // whose tables have rows with a cleanup handler.
    return J_state_machine_from_table(0, "Clear pole display",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kSetLoadid);
}

J_state_machine_t *JD_rba_flow_e2e_load(void) {
    return J_state_machine_from_table(0, "Load E2E keys", J_SM_FLAG_DEFAULT, kE2e);
}

J_state_machine_t *JD_rba_flow_e2e_load_ingenico_rsa(void) {
    return J_state_machine_from_table(0, "IngenicoRSA E2E package load",
                                      J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE, kIngenicoRsa);
}

namespace {

using jd::go;
using rba::dev_of;
using rba::kResponseMs;

// Serves both as the longest TERMID that rsa_verify accepts and as the width to which termid8
// pads, so a verified id always comes out of termid8 at exactly this length.
constexpr size_t kTermidMax = 8;
const char kContactFailed[] = "Failed to upload EMV contact configuration";
const char kClessFailed[] = "Failed to upload EMV cless configuration";

// A forced load is also the full load: this one flag lets the Settings, Forms and MsdConfig rows
// run, and in the key package it replaces each comparison with an unconditional write.
bool forced(JD_dev_t *dev) {
    return dev->params->get_bool(JD_RBA_KEY_FORCE);
}

// The post of an upload whose file the terminal takes at its next restart.
int uploaded(JD_dev_t *dev, int sub, const char *failure) {
    // Any outcome other than DONE is turned into a device error with the caller's text, replacing
    // the sub-flow's own status. The reboot flag is set only on the success path, and nothing here
    // clears it, so it stays set when a later step fails.
    if (sub != J_SM_DONE) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", failure);
        return J_SM_ERROR;
    }
    dev->needs_reboot = true;
    return J_SM_NEXT;
}

// --- load -------------------------------------------------------------------------------

bool full_only_pre(void *data, int *, uint64_t *) {
    // Returning false leaves the status argument untouched, so the row is passed over without an
    // error. Compare contact_pre, which sets the status before it returns false.
    return forced(dev_of(data));
}

// Shared by the device load and the key package. The text has to be in place before
// JD_rba_flow_display_string starts, which is why it is set in the pre handler. It returns true in
// every case, so the message is shown on partial loads too.
bool loading_text_pre(void *data, int *, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    rba::set_text(dev, JD_msg_to_string_dev(dev, JD_MSG_LOADING));
    return true;
}

// The contactless file is checked before any EMV file goes up, so load
// data it must refuse leaves the terminal's configuration as it was.
bool contact_pre(void *data, int *status, uint64_t *) {
    // The XML built here serves only as a check and is dropped on return; cless_generate builds it
    // again when its turn comes. A terminal that cannot take contactless EMV skips the check,
    // because cless_start will end that flow anyway.
    JD_dev_t *dev = dev_of(data);
    std::string xml;
    if (!JD_rba_can_emv_cless(dev) || JD_rba_emv_cless_xml(dev, false, &xml))
        return true;
    JD_dev_log(dev, JD_LOG_ERROR, "Load data holds a contactless value that is not plain hex");
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to upload EMV cless configuration");
    *status = J_SM_ERROR;
    // False together with an error status stops the load before the contact upload begins. With
    // the status left alone, false would only pass over this row.
    return false;
}

int needs_full(void *data, uint64_t *) {
    // For a partial load, DONE finishes the whole machine here, right after the load identifier is
    // stored, so the forms and MSD rows are not reached.
    return forced(dev_of(data)) ? J_SM_NEXT : J_SM_DONE;
}

// --- EMV files ---------------------------------------------------------------------------

int prepare(JD_dev_t *dev, const std::string &text, const char *name, const char *failure) {
    // Only gets the file ready for the JD_rba_flow_upload row that follows; success here does not
    // mean that the terminal has it. The failure text is the one the matching post handler uses,
    // so callers see the same message whichever half fails.
    if (JD_rba_prepare_file_upload_data(dev, (const unsigned char *)text.data(), text.size(),
                                        name) != JD_RESULT_SUCCESS) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "%s", failure);
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

int contact_start(void *data, uint64_t *) {
    // With no RIDs in the load data, DONE ends the flow at its first row. That also skips the
    // PIN-bypass rows, so neither the file nor the table is sent.
    return JD_rba_emv_has_rids(dev_of(data)) ? J_SM_NEXT : J_SM_DONE;
}

int contact_generate(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    std::string xml = JD_rba_emv_contact_xml(dev);
    JD_dev_log(dev, JD_LOG_DEBUG, "EMV Contact XML:\n%s", xml.c_str());
    return prepare(dev, xml, "EMVCONTACT.XML", kContactFailed);
}

int contact_uploaded(void *data, int sub, uint64_t *) {
    return uploaded(dev_of(data), sub, kContactFailed);
}

int bypass_send(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    return rba::send_armed(dev, JD_rba_pin_bypass_message(dev), kResponseMs);
}

int bypass_answer(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Until the configuration-write response is there, the message is empty and the state waits,
    // to be entered again. Once it arrives, only status digit 2 counts as success; another digit
    // or an answer that cannot be parsed fails the flow.
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_WRITE));
    if (!m)
        return J_SM_WAIT;
    unsigned digit = 0;
    if (JD_rba_parse_status_digit(m.reader(), &digit) && digit == 2)
        return J_SM_NEXT;
    JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Could not configure PIN Bypass");
    return J_SM_ERROR;
}

int cless_start(void *data, uint64_t *) {
    // DONE here is a normal end, not a failure: a terminal without contactless EMV gets neither of
    // the two files.
    return JD_rba_can_emv_cless(dev_of(data)) ? J_SM_NEXT : J_SM_DONE;
}

int cless_file(JD_dev_t *dev, bool pan_retrieval) {
    const char *name = pan_retrieval ? "EMVCLPR.XML" : "EMVCLESS.XML";
    std::string xml;
    // The builder returns false when a value is not plain hex. The log names the file concerned,
    // while the result keeps the general contactless text.
    if (!JD_rba_emv_cless_xml(dev, pan_retrieval, &xml)) {
        JD_dev_log(dev, JD_LOG_ERROR, "Load data for %s holds a value that is not plain hex", name);
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, kClessFailed);
        return J_SM_ERROR;
    }
    JD_dev_log(dev, JD_LOG_DEBUG, "EMV Cless XML (%s):\n%s", name, xml.c_str());
    return prepare(dev, xml, name, kClessFailed);
}

int cless_generate(void *data, uint64_t *) {
    return cless_file(dev_of(data), false);
}

int cless_generate_pr(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // The flag is set before cless_file runs, so it is already in the parameters while the XML is
    // built and uploaded. Removing an earlier value first leaves a single entry when the flow runs
    // more than once on the same parameters.
    dev->params->remove(JD_RBA_KEY_CLESS_PAN_FILE);
    dev->params->insert_bool(JD_RBA_KEY_CLESS_PAN_FILE, true);
    return cless_file(dev, true);
}

int cless_uploaded(void *data, int sub, uint64_t *) {
    return uploaded(dev_of(data), sub, kClessFailed);
}

// --- load identifier ---------------------------------------------------------------------

int loadid_write(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Without load data, or without an identifier in it, the write still goes out with an empty
    // last field. The local id hides jd::id inside this function.
    const char *id = dev->ld ? JD_load_get_emvfield(dev->ld, "", JD_LOAD_FIELD_LOADID, 0) : nullptr;
    return rba::send_armed(dev, "60.14" + rba::gs() + "3" + rba::gs() + (id ? id : ""),
                           kResponseMs);
}

// --- end-to-end key package ----------------------------------------------------------------

J_kvs_t *package_of(JD_dev_t *dev) {
    return (J_kvs_t *)dev->params->get_obj(JD_RBA_KEY_E2E_PACKAGE);
}

// Null means either that there is no package or that the package lacks the key. Callers that must
// tell these apart test package_of first, as e2e_type and rsa_verify do.
const char *pkg(JD_dev_t *dev, const char *key) {
    J_kvs_t *p = package_of(dev);
    return p ? J_kvs_get(p, key) : nullptr;
}

int e2e_type(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    if (!package_of(dev)) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "E2E package is empty");
        return J_SM_ERROR;
    }
    const char *type = pkg(dev, "keytype");
    if (!type) {
        JD_dev_set_result(dev, JD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
        return J_SM_ERROR;
    }
    // The comparison ignores case, so "ingenicorsa" is accepted as well.
    if (strcasecmp(type, "IngenicoRSA") == 0)
        return J_SM_NEXT;
    JD_dev_set_result(dev, JD_RESULT_PARAMNOTSUPPORTED, "E2E key type (%s) not supported", type);
    return J_SM_ERROR;
}

int e2e_loaded(void *, int sub, uint64_t *) {
    // A failure is passed on unchanged and no result is set, because the rows of the sub-flow have
    // already recorded a more precise one, such as the list of missing pieces.
    return sub == J_SM_DONE ? J_SM_NEXT : sub;
}

// The terminal id as the terminal keeps it: eight characters,
// right-justified with "0".
std::string termid8(JD_dev_t *dev) {
    const char *t = pkg(dev, "TERMID");
    std::string id = t ? t : "";
    // For example, "1234" has four characters, so four zeros go in front and the result is
    // "00001234". An id of eight or more characters is returned as it is, which also keeps the
    // subtraction from wrapping below zero.
    return id.size() >= kTermidMax ? id : std::string(kTermidMax - id.size(), '0') + id;
}

// Runs every check on the package before anything is sent, so a package rejected here leaves the
// terminal untouched. The later rows rely on it: sec_answer and bin_answer build a std::string
// straight from the pkg result, which must not be null.
int rsa_verify(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    if (!package_of(dev) || !rd) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "E2E package is empty");
        return J_SM_ERROR;
    }
    char want[16];
    // The package is tied to the leading part of the version number. A version of 230012 divided
    // by 10000 gives 23, so the package must say "RBA23", in either case of letters.
    snprintf(want, sizeof want, "RBA%02u", rd->version / 10000);
    const char *ver = pkg(dev, "ver");
    if (!ver || strcasecmp(ver, want) != 0) {
        JD_dev_set_result(dev, JD_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect RBA version (%s)",
                          ver ? ver : "");
        return J_SM_ERROR;
    }
    const char *names[] = {"KEYID", "SECURITY", "SECBINID", "SECBIN", "TERMID"};
    const char *found[5];
    bool missing = false;
    // The loop does not stop at the first gap, so the message can report the state of all five
    // pieces at once. Only presence is tested; the names and the order of found must match the
    // format string below.
    for (size_t i = 0; i < 5; i++) {
        bool has = pkg(dev, names[i]) != nullptr;
        found[i] = has ? "found" : "missing";
        missing |= !has;
    }
    if (missing) {
        JD_dev_set_result(
            dev, JD_RESULT_PARAMNOTSUPPORTED,
            "E2E Package missing pieces: KEYID=%s, SECURITY=%s, SECBINID=%s, SECBIN=%s, TERMID=%s",
            found[0], found[1], found[2], found[3], found[4]);
        return J_SM_ERROR;
    }
    const char *termid = pkg(dev, "TERMID");
    // strlen is allowed here because the loop above has already turned away a package without
    // TERMID.
    if (strlen(termid) > kTermidMax) {
        JD_dev_set_result(dev, JD_RESULT_PARAMNOTSUPPORTED, "TERMID cannot exceed 8 characters");
        return J_SM_ERROR;
    }
    // The id goes into a configuration write as one field.
    if (JD_rba_check_text(dev, "TERMID", termid, strlen(termid), JD_RBA_TEXT_FIELD) !=
        JD_RESULT_SUCCESS) {
        JD_dev_set_result(dev, JD_RESULT_INVALIDUSE, "TERMID holds control characters");
        return J_SM_ERROR;
    }
    return J_SM_NEXT;
}

std::string config_read(unsigned group, unsigned index) {
    char buf[32];
    // Both numbers are padded to four digits: group 91, index 15 becomes "61.0091", the separator,
    // then "0015". The writes in this file send their numbers without padding.
    snprintf(buf, sizeof buf, "61.%04u%c%04u", group, (char)JD_RBA_GS, index);
    return buf;
}

// Whether the terminal's "61." answer for group/index does not begin with
// the expected value (so the item needs writing). WAIT when no answer yet.
int config_need_upload(JD_dev_t *dev, uint64_t group, uint64_t index, const std::string &value,
                       bool *need) {
    rba::Message m(rba::take_response(dev, JD_RBA_MSG_CONFIG_READ));
    if (!m)
        return J_SM_WAIT;
    JD_rba_reader r = m.reader();
    uint64_t status = 0, g = 0, i = 0;
    // The answer is read strictly in order: status digit 2, group, separator, index, separator,
    // value. The length test comes before strncasecmp so that the comparison stays inside the
    // received bytes. If any part fails, the item counts as different and is written, so an error
    // status or an answer for another setting leads to a write rather than a skipped one.
    bool same = r.digits(1, &status) && status == 2 && r.number(&g) && g == group && r.skip(1) &&
                r.number(&i) && i == index && r.skip(1) && r.left() >= value.size() &&
                strncasecmp((const char *)r.p + r.pos, value.c_str(), value.size()) == 0;
    *need = !same;
    return J_SM_NEXT;
}

int sec_check(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    JD_rba_data_t *rd = JD_dev_rba_data(dev);
    // The key id is worth asking for only when the terminal is already known to run TransArmor
    // encryption. Otherwise SECURITY is uploaded without a query, as it is for a forced load.
    if (forced(dev) || !rd || rd->encryption != JD_RBA_ENC_TRANSARMOR) {
        return go(next, IngenicoRsa::SecPrepare);
    }
    return rba::send_armed(dev, config_read(91, 15), kResponseMs);
}

int sec_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool need = true;
    // The group and index must be the ones sec_check asked for; a mismatch would make
    // config_need_upload report a difference each time. While it returns WAIT, next is left alone
    // and this state is entered again.
    int rc = config_need_upload(dev, 91, 15, pkg(dev, "KEYID"), &need);
    if (rc == J_SM_NEXT)
        *next = need ? id(IngenicoRsa::SecPrepare) : id(IngenicoRsa::BinCheck);
    return rc;
}

int prepare_key_file(JD_dev_t *dev, const char *key, const char *name) {
    // The decoded key bytes stay in a J_wiped holder, so they are cleared on each way out,
    // including the error returns. A plain vector would leave them in freed memory.
    J_wiped<std::vector<unsigned char>> bytes;
    const char *b64 = pkg(dev, key);
    if (!b64 || !J_base64_decode(b64, &bytes.v)) {
        // Names only the package key that failed to decode, not its contents.
        JD_dev_set_result(dev, JD_RESULT_GENERICFAIL, "Could not decode E2E %s", key);
        return J_SM_ERROR;
    }
    int rc = JD_rba_prepare_file_upload_data(dev, bytes.v.data(), bytes.v.size(), name);
    if (rc != JD_RESULT_SUCCESS) {
        JD_dev_set_result(dev, JD_RESULT_DEVICE_ERROR, "Failed to upload configuration data");
        return J_SM_ERROR;
    }
    dev->needs_reboot = true;
    // Leads to the upload row after the caller's own row, so sec_prepare and bin_prepare must each
    // stay directly ahead of their upload.
    return J_SM_NEXT;
}

int sec_prepare(void *data, uint64_t *) {
    return prepare_key_file(dev_of(data), "SECURITY", "SECURITY.PGZ");
}

// Serves both key files. NEXT after SecUpload continues with the SECBIN check, and after BinUpload
// with the TERMID check.
int key_uploaded(void *data, int sub, uint64_t *) {
    return uploaded(dev_of(data), sub, "Failed to upload configuration data");
}

int bin_check(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    // Unlike sec_check, this does not look at the encryption type: SECBIN is decided by its own id
    // alone, whether or not SECURITY was just uploaded.
    if (forced(dev)) {
        return go(next, IngenicoRsa::BinPrepare);
    }
    return rba::send_armed(dev, config_read(92, 2), kResponseMs);
}

int bin_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool need = true;
    // SECBINID is what the terminal reports and is compared here; SECBIN is the file that
    // bin_prepare decodes and sends.
    int rc = config_need_upload(dev, 92, 2, pkg(dev, "SECBINID"), &need);
    if (rc == J_SM_NEXT)
        *next = need ? id(IngenicoRsa::BinPrepare) : id(IngenicoRsa::TermidCheck);
    return rc;
}

int bin_prepare(void *data, uint64_t *) {
    return prepare_key_file(dev_of(data), "SECBIN", "SECBIN.PGZ");
}

int termid_check(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    if (forced(dev)) {
        return go(next, IngenicoRsa::TermidStore);
    }
    // Reads group 4, index 13, the same setting that termid_store writes.
    return rba::send_armed(dev, config_read(4, 13), kResponseMs);
}

// The terminal holds the id in its eight-character form, so that is what
// an unchanged id reads back as.
int termid_answer(void *data, uint64_t *next) {
    JD_dev_t *dev = dev_of(data);
    bool need = true;
    int rc = config_need_upload(dev, 4, 13, termid8(dev), &need);
    if (rc == J_SM_NEXT)
        *next = need ? id(IngenicoRsa::TermidStore) : id(IngenicoRsa::Encryption);
    return rc;
}

int termid_store(void *data, uint64_t *) {
    JD_dev_t *dev = dev_of(data);
    // Sends the padded form, the same one termid_answer compares with. Sending the raw "1234" here
    // while comparing "00001234" could make the next load see a difference that is not there.
    return rba::send_armed(dev, "60.4" + rba::gs() + "13" + rba::gs() + termid8(dev), kResponseMs);
}

int termid_stored(void *data, uint64_t *) {
    return rba::config_written(dev_of(data), "Device settings write failure");
}

int set_encryption(void *data, uint64_t *) {
    // Comes last so that the type changes only after each earlier step has succeeded. If the load
    // breaks off before this, a type that was not yet TransArmor stays so, and the next attempt
    // uploads SECURITY again without asking.
    if (JD_rba_data_t *rd = JD_dev_rba_data(dev_of(data)))
        rd->encryption = JD_RBA_ENC_TRANSARMOR;
    return J_SM_NEXT;
}

}  // namespace
