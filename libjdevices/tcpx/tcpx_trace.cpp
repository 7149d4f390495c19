// The byte trace of a TCPX link: frames cut at STX ... ETX and the LRC.
// Card-reader and VEGA frames (ids F0 and F1) carry their data in the
// six-bit armour, where tracks and the card's tags pass every rule that
// looks for them in plain bytes: their armoured payload is masked whole.
// The driver logs each of those frames decoded, card data masked, as
// "READ (CONVERTED FROM P1.6)" and the like, so nothing of the exchange is
// lost to the reader of the log. The PIN entry's answer carries the PIN
// block: masked after its status.
#include "jstdlib/buffer.h"
#include "tcpx/tcpx_internal.h"

namespace {

void mask_armoured(int kind, unsigned char *u, size_t n, unsigned * /*state*/) {
    if (n < 5 || u[0] != J_STX || u[3] != '.')
        return;
    size_t from = 0;
    if (u[1] == 'F' && (u[2] == '0' || u[2] == '1'))
        from = 4;
    else if (kind == J_IO_TRACE_READ && u[1] == '6' && u[2] == '9')
        from = 5;  // the PIN entry's answer: its status, then the PIN block
    if (!from)
        return;
    for (size_t i = from; i < n && u[i] != J_ETX; i++) u[i] = '*';
}

}  // namespace

extern const JD_traffic_rules JD_tcpx_traffic_rules = {JD_traffic_stx_etx_unit_len, mask_armoured};
