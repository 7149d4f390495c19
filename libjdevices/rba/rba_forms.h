#pragma once
// The files the driver keeps on every RBA terminal (forms, the idle-screen
// logo, the mobiles' hardware configuration) and the MSD contactless
// configuration, all built into the library and chosen by model bit.
#include <cstddef>
#include <cstdint>
#include <vector>

enum JD_rba_form_id : uint64_t {
    JD_RBA_FORM_KWCSEL = 1,  // card-class selection
    JD_RBA_FORM_KWASEL = 2,  // amount and percent selection
    JD_RBA_FORM_KWCCOD = 3,  // card entry, named in the card request
    JD_RBA_FORM_KWAD = 4,    // idle screen
    JD_RBA_FORM_LOGO = 5,    // idle-screen image
    JD_RBA_FORM_HWCNF = 6,   // hardware configuration of the mobile models
};

struct JD_rba_form {
    uint64_t id;
    const char *path;  // on the terminal
    const char *name;  // sent in the upload
};

// The forms in id order (index i holds id i+1).
const std::vector<JD_rba_form> &JD_rba_forms(void);
const JD_rba_form *JD_rba_form_by_id(uint64_t id);
// The built-in file of a form for a model, or NULL when the model gets none.
const unsigned char *JD_rba_form_data(uint64_t id, uint32_t model, size_t *len);

// The MSD contactless configuration and the CRC-32 of exactly its bytes,
// which a terminal reports for its stored copy.
const unsigned char *JD_rba_msd_data(size_t *len);
uint32_t JD_rba_msd_crc32(void);
