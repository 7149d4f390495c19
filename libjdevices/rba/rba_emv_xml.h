#pragma once
// The terminal's EMV configuration files in its "tlvtree" XML form, made
// from the device's load data: the contact file, the contactless file and
// its PAN-retrieval twin, and the PIN-bypass table message.
#include <pugixml.hpp>
#include <string>

#include "jdevices/jd_load.h"
#include "rba/rba_internal.h"

// Adds node `tag` under parent with the value as the value rules make it
// (amount rule, zero padding to width, at most 31 characters, the last
// width characters). 1 when a node was added, 0 when no text resulted.
int JD_rba_add_xml_node(pugi::xml_node parent, const char *value, const char *dflt, size_t width,
                        const char *tag, int amount);
// The same with the value read from the device's load data for key.
int JD_rba_add_xml_node_field(JD_dev_t *dev, pugi::xml_node parent, JD_load_field_t field,
                              const char *key, const char *dflt, size_t width, const char *tag,
                              int amount, int cless);

// The files as text. The contactless ones are written without escaping,
// so every load value in them must be plain hexadecimal (amounts decimal):
// false, and *out empty, when one is not.
std::string JD_rba_emv_contact_xml(JD_dev_t *dev);
bool JD_rba_emv_cless_xml(JD_dev_t *dev, bool pan_retrieval, std::string *out);
// "60." with one PIN-bypass record per known AID.
std::string JD_rba_pin_bypass_message(JD_dev_t *dev);
// Whether the load data names any RID: without one there is no contact file.
bool JD_rba_emv_has_rids(JD_dev_t *dev);
