#pragma once
// The fake RBA terminal's cardholder side: what a cardholder keys, presses
// and signs, scripted by the test.
//
//  - keyed card entry: a card request ("23." or "87.") whose entry modes
//    are "H" alone is answered with `keyed`; other card requests go on to
//    the handler installed before (the payment side's card slot);
//  - numeric entry ("21."): the next of `numeric`;
//  - forms ("24."): the next of `forms` (status digit and the button's key),
//    except the message form "MSG.K3Z", which only shows a text;
//  - PIN entry ("31."): `pin`;
//  - signature ("20."): `sign_status`; when it is "0" the drawing is put
//    into the terminal variables the host reads with "29.": variable 712
//    holds the number of blocks (one digit), variables 700 to 708 the
//    blocks, the pen points cut into that many pieces in order.
// Each answer is what follows "NN." in the terminal's message. An empty
// answer, or none left, means the cardholder has not answered yet: the
// request only gets its frame ACK.
//
// Pen points as the terminal encodes them: a pen lift 0x60 | bits 9-10 of
// X (in bits 2-3) | bits 9-10 of the turned-over Y (bits 0-1), then per
// point three bytes 0x20 + (x >> 3 & 63), 0x20 + (y >> 3 & 63),
// 0x20 + ((x & 7) << 3 | (y & 7)) of nine-bit values: absolute for the first
// point of a stroke (Y turned over as 1023 - Y), a two's-complement move
// from the last point for the others (the vertical move negated).
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_rba.h"

namespace fakerba {

// One pen stroke: absolute points, X from 0 to 2047, Y from 0 to 1023
// (downwards, as the picture shows it), each at most 255 from the last on
// either axis.
using Stroke = std::vector<std::pair<int, int>>;

struct PromptScript {
    std::string keyed;
    std::deque<std::string> numeric;
    std::deque<std::string> forms;
    std::string pin;
    std::string sign_status = "0";
    std::vector<Stroke> strokes;
    int blocks = 3;  // 0 announces no data
};

// Installs the handlers of ids 20, 21, 24, 31 and the keyed card request.
void install_prompts(Terminal &t);
// Changes the script, under its lock.
void with_prompts(Terminal &t, const std::function<void(PromptScript &)> &fn);
std::string signature_points(const std::vector<Stroke> &strokes);

}  // namespace fakerba
