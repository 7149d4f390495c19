#pragma once
// Answers of the fake RBA terminal for what the driver's open and set-up
// flows ask, on top of the built-in model:
//  - a configuration store whose read ("61.") answers every entry it holds
//    and leaves out those it does not (a terminal reports what it has);
//  - a file find ("63.") that looks for the file named at the end of the
//    path, as the upload stored it, with its CRC when asked;
//  - the EMV status question ("33.01") telling whether a card sits in the
//    reader (State::card), so the open's card-removal step has an answer.
// Installed as handlers of their message ids; a later flow that needs more
// of id 33 installs its own handler and may call card_status() for 33.01.
#include <string>

#include "fake_rba.h"

namespace fakerba {

void install_setup_handlers(Terminal &t);
// The "33.01" answer: ten characters after "33.", then 'I' with a card
// inserted, 'R' without.
std::string card_status(bool inserted);

}  // namespace fakerba
