// The byte trace of an RBA link: frames cut at STX ... ETX and the LRC. The
// answers of the PIN entry ("31.": the encrypted PIN block and its key
// serial number) and of the numeric entry ("21.": a gift card's PIN, a
// CVV) keep their status and lose their data, which only the driver could
// tell from other digits; accounts, tracks and the card's tags are the
// library's traffic rule's.
#include "jstdlib/buffer.h"
#include "rba/rba_internal.h"

namespace {

void mask_entries(int kind, unsigned char *u, size_t n, unsigned * /*state*/) {
    if (kind != J_IO_TRACE_READ || n < 6 || u[0] != J_STX || u[3] != '.')
        return;
    if (!((u[1] == '3' || u[1] == '2') && u[2] == '1'))
        return;
    for (size_t i = 5; i < n && u[i] != J_ETX; i++) u[i] = '*';
}

}  // namespace

extern const JD_traffic_rules JD_rba_traffic_rules = {JD_traffic_stx_etx_unit_len, mask_entries};
