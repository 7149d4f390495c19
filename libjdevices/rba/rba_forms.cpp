// Which built-in file each model gets for each form. Forms are laid out per
// screen size; a set is named after the model it was first made for, and
// models with the same screen share it.
#include <zlib.h>

#include <string>

#include "core/jd_resources.h"
#include "rba/rba_internal.h"

namespace {

// Turns a form id and a terminal model into the bytes of a built-in resource. The form table gives
// the path and upload name, the model table gives the file set, and JD_rba_form_data joins them
// into a resource name for jd_resource_find. The tables are constant, so the lookups need no order
// of calls; only the checksum of the contactless configuration is computed once and then kept.
const std::vector<JD_rba_form> kForms = {
    {JD_RBA_FORM_KWCSEL, "/HOST/KWCSEL.K3Z", "KWCSEL.K3Z"},
    {JD_RBA_FORM_KWASEL, "/HOST/KWASEL.K3Z", "KWASEL.K3Z"},
    {JD_RBA_FORM_KWCCOD, "/HOST/KWCCOD.K3Z", "KWCCOD.K3Z"},
    {JD_RBA_FORM_KWAD, "/HOST/KWAD.K3Z", "KWAD.K3Z"},
    {JD_RBA_FORM_LOGO, "/HOST/KWAD.PNG", "KWAD.PNG"},
    {JD_RBA_FORM_HWCNF, "/HOST/HWCNF.PAR", "HWCNF.PAR"},
};

struct ModelFiles {
    uint32_t models;
    const char *set;  // resource prefix of forms 1 to 4
    bool has_kwcsel, has_kwasel;
    const char *logo;  // resource name of form 5
    bool has_hwcnf;
};

// A later model can borrow a set and still differ in its flags: the IWL250 row uses the "ipp350"
// files but also gets the hardware configuration.
const ModelFiles kModelFiles[] = {
    {JD_RBA_MODEL_IPP320, "ipp320", true, true, "logo_128x64_bw.png", false},
    {JD_RBA_MODEL_IPP350, "ipp350", true, true, "logo_320x240.png", false},
    {JD_RBA_MODEL_ISC250, "isc250", true, true, "logo_800x480.png", false},
    {JD_RBA_MODEL_ISC350, "isc350", true, true, "logo_640x480.png", false},
    {JD_RBA_MODEL_ISC480 | JD_RBA_MODEL_ISC480A, "isc480", true, true, "logo_800x480.png", false},
    {JD_RBA_MODEL_IMP350 | JD_RBA_MODEL_IMP352 | JD_RBA_MODEL_ICM122, "icm122", true, true,
     "logo_128x64_bw.png", true},
    {JD_RBA_MODEL_IMP657, "imp657", true, true, "logo_320x240.png", true},
    {JD_RBA_MODEL_IUP250, "iup250", true, false, "logo_128x64_bw.bmp", false},
    {JD_RBA_MODEL_IWL250, "ipp350", true, true, "logo_320x240.png", true},
    {JD_RBA_MODEL_IUC285, "iuc285", false, false, "logo_128x64_bw.bmp", false},
};

// Tests bits, so a value with several model bits set gets the first matching row in table order.
const ModelFiles *files_of(uint32_t model) {
    for (const ModelFiles &f : kModelFiles)
        if (model & f.models)
            return &f;
    return nullptr;
}

}  // namespace

const std::vector<JD_rba_form> &JD_rba_forms(void) {
    return kForms;
}

const JD_rba_form *JD_rba_form_by_id(uint64_t id) {
    for (const JD_rba_form &f : kForms)
        if (f.id == id)
            return &f;
    return nullptr;
}

const unsigned char *JD_rba_form_data(uint64_t id, uint32_t model, size_t *len) {
    // Cleared first, so the early null returns leave a length of 0.
    if (len)
        *len = 0;
    const ModelFiles *mf = model ? files_of(model) : nullptr;
    const JD_rba_form *form = JD_rba_form_by_id(id);
    if (!mf || !form)
        return nullptr;
    // Stays empty when the model gets no such file, which becomes the null return at the end.
    std::string name;
    switch (id) {
        case JD_RBA_FORM_KWCSEL:
            if (mf->has_kwcsel)
                name = std::string(mf->set) + "_" + form->name;
            break;
        case JD_RBA_FORM_KWASEL:
            if (mf->has_kwasel)
                name = std::string(mf->set) + "_" + form->name;
            break;
        case JD_RBA_FORM_KWCCOD:
        case JD_RBA_FORM_KWAD:
            // No flag guards these two forms, so each row's set must contain both. IWL250 with
            // JD_RBA_FORM_KWAD gives "ipp350_KWAD.K3Z".
            name = std::string(mf->set) + "_" + form->name;
            break;
        case JD_RBA_FORM_LOGO:
            name = mf->logo;
            break;
        case JD_RBA_FORM_HWCNF:
            if (mf->has_hwcnf)
                name = form->name;
            break;
        default:
            break;
    }
    return name.empty() ? nullptr : jd_resource_find(name.c_str(), len);
}

const unsigned char *JD_rba_msd_data(size_t *len) {
    return jd_resource_find("KWMSDCLESS.XML", len);
}

uint32_t JD_rba_msd_crc32(void) {
    // The static initialiser runs once, on the first call, and later calls return the stored
    // value.
    static const uint32_t crc = [] {
        size_t len = 0;
        const unsigned char *bytes = JD_rba_msd_data(&len);
        return (uint32_t)::crc32(0L, bytes, (uInt)len);
    }();
    return crc;
}
