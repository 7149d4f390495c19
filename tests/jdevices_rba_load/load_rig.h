#pragma once
// The open rig with a fixture load data: two contact AIDs under two RIDs,
// contactless data for Visa and Mastercard, and one CA public key.
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "jdevices/jd_load.h"
#include "jdevices_rba_open/open_rig.h"

namespace rbaload {

using fakerba::FS;
using fakerba::GS;
using rbaopen::Outcome;

constexpr const char *kVisa = "A0000000031010";
constexpr const char *kMc = "A0000000041010";
constexpr const char *kModulus = "C1D2E3F40A0B0C0D";

// Contact only unless cless; `tweak` changes it before it is handed over.
inline JD_loaddata_t *fixture_ld(bool cless) {
    JD_loaddata_t *ld = JD_load_create();
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_TERMCAPS, "E0F8C8", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_COUNTRYCODE, "0840", 0);
    JD_load_set_emvfield(ld, "", JD_LOAD_FIELD_LOADID, "LOAD42", 0);
    JD_load_set_emvfield(ld, kVisa, JD_LOAD_FIELD_DESCRIPTION, "VISA CREDIT", 0);
    JD_load_set_emvfield(ld, kVisa, JD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00", 0);
    JD_load_set_emvfield(ld, kMc, JD_LOAD_FIELD_DESCRIPTION, "MASTERCARD", 0);
    JD_load_set_emvfield(ld, kMc, JD_LOAD_FIELD_PINBYPASS_ALLOWED, "1", 0);
    if (cless) {
        JD_load_set_emvfield(ld, kVisa, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "25", 1);
        JD_load_set_emvfield(ld, kMc, JD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "100.00", 1);
        JD_load_set_emvfield(ld, kMc, JD_LOAD_FIELD_TERMCAPS, "E0F0C8", 1);
    }
    JD_load_add_capk(ld, "A000000003", "92", kModulus, "03", "ABCDEF0123");
    return ld;
}

// The node tagged so among parent's children (empty when none).
inline pugi::xml_node child(pugi::xml_node parent, const std::string &tag) {
    return parent.find_child_by_attribute("node", "tag", tag.c_str());
}
inline std::string text(pugi::xml_node parent, const std::string &tag) {
    return child(parent, tag).text().get();
}

struct LoadRig : rbaopen::OpenRig {
    bool start(const std::string &model = "iSC250", bool cless = true) {
        if (!make_blank(rbatest::Wire::Tcp, model))
            return false;
        if (open_flow().result != JD_RESULT_SUCCESS)
            return false;
        set_ld(fixture_ld(cless));
        return true;
    }
    void set_ld(JD_loaddata_t *ld) {
        JD_dev_set_ld(dev, ld, 0);
        JD_load_destroy(ld);
    }
    Outcome load(int full) {
        return run([&](JD_done_cb cb, void *d) { return JD_dev_load(dev, full, cb, d); }, 20000);
    }
    std::string file(const std::string &name) { return term->state().files[name]; }
};

// Names of the files the host uploaded in sent.
inline std::vector<std::string> uploads(const std::vector<std::string> &sent) {
    std::vector<std::string> out;
    for (const std::string &s : sent)
        if (s.size() > 13 && (s.compare(0, 4, "62.0") == 0 || s.compare(0, 4, "62.1") == 0))
            out.push_back(s.substr(13, s.find(FS) - 13));
    return out;
}

}  // namespace rbaload
