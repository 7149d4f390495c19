// The byte trace of a TCPX link: frames cut at STX ... ETX and the LRC.
// Card-reader and VEGA frames (ids F0 and F1) carry their data in the
// six-bit armour, where tracks and the card's tags pass every rule that
// looks for them in plain bytes: their armoured payload is masked whole.
// The driver logs each of those frames decoded, card data masked, as
// "READ (CONVERTED FROM P1.6)" and the like, so nothing of the exchange is
// lost to the reader of the log.
#include "jstdlib/buffer.h"
#include "tcpx/tcpx_internal.h"

namespace {

void mask_armoured(int /*kind*/, unsigned char *u, size_t n, unsigned * /*state*/) {
    if (n < 5 || u[0] != J_STX || u[1] != 'F' || (u[2] != '0' && u[2] != '1') || u[3] != '.')
        return;
    for (size_t i = 4; i < n && u[i] != J_ETX; i++) u[i] = '*';
}

}  // namespace

extern const JD_traffic_rules JD_tcpx_traffic_rules = {JD_traffic_stx_etx_unit_len, mask_armoured};
