#pragma once
// The fake RBA terminal's payment side: a card slot with card profiles,
// the card request ("23." / "87."), and EMV scripts that play the
// terminal's half of a chip or contactless transaction.
//
// Profiles (State::profiles, extra["entry"] says how the card is read):
//   "visa_swipe"    clear swipe: "23.0M" track 1 FS track 2
//   "visa_swipe_ta" TransArmor swipe: masked tracks and the encrypted block
//   "visa_chip"     contact Visa chip card (full tag set): "23.0S", script
//   "visa_chipfail" a chip that cannot be read: "23.1S" (fallback to swipe)
//   "visa_cless"    contactless EMV tap: "23.0E", script "cless"
//   "visa_msd"      contactless magnetic-stripe mode: "23.0C" and tracks,
//                   its 9F6E in terminal variable 606
// A profile's extra["script"] names the EMV script its read plays.
//
// EMV scripts (State::emv_scripts) are data: each entry is a trigger line
// and then the payloads the terminal sends, one per line. The entries are
// played in order; an entry is played when the next host message begins
// with its trigger ("*": at once, with the card's answer). "{TAGS}" in a
// payload stands for the card's TLV written as RBA tag fields.
//
// Card status messages: "09.000000" and a letter, "R" when the card is to
// be presented again, "O" when it was taken out.
#include <string>

#include "fake_rba.h"

namespace fakerba {

// Fills in the profiles and scripts (kept when already there) and installs
// the handlers of ids 00, 04, 13, 15, 23, 33 and 87 (in place of the
// set-up handler of 33, whose card-status answer it gives to "33.01"
// itself). An EMV cancel ("00.00", "15.6") ends the script, and the card
// is reported taken out.
void install_payment(Terminal &t);
// Puts a card into the slot (or taps it); an outstanding card request is
// answered at once, else the next one is. A request answers only a card
// its entry modes read ("M" stripe, "S" chip, "C" contactless): a chip
// card in the slot is not read while the chip reader is not enabled.
void insert_card(Terminal &t, const std::string &profile);
// The cardholder presents the card when the terminal asks for one: an
// outstanding card request is answered at once, else the next one puts it
// into the slot (after a reboot too, which empties the slot). Once only.
void present_card(Terminal &t, const std::string &profile);
// Takes the card out: the slot empties and "09.000000O" goes out.
void remove_card(Terminal &t);
// "09.000000R": the terminal wants the card presented again.
void ask_represent(Terminal &t);
// The card's TLV as RBA tag fields ("T<tag>:<len>:h<value>", FS between).
std::string rba_tags_of(const std::string &tlv_hex);

}  // namespace fakerba
