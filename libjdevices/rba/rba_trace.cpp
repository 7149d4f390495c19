// The byte trace of an RBA link: frames cut at STX ... ETX and the LRC. The
// answers of the PIN entry ("31.": the encrypted PIN block and its key
// serial number) and of the numeric entry ("21.": a gift card's PIN, a
// CVV) keep their status and lose their data, which only the driver could
// tell from other digits; accounts, tracks and the card's tags are the
// library's traffic rule's.
//
// Over USB HID the trace sees the wire's 32-byte reports, and a frame may
// span several of them with a report header in between, where no rule that
// reads frames finds it. There a unit is the run of whole reports up to one
// that ends outside any frame; the frames are read back out of the reports'
// data, masked by the same rules (the library's included, for an account
// cut by a report header), and each masked byte is written back where it
// came from. Holding a frame's reports until its end costs the trace no
// more than the frame.
#include <algorithm>
#include <vector>

#include "jstdlib/buffer.h"
#include "jstdlib/wipe.h"
#include "rba/rba_internal.h"

namespace {

void mask_entries(int kind, unsigned char *u, size_t n, unsigned * /*state*/) {
    if (kind != J_IO_TRACE_READ || n < 6 || u[0] != J_STX || u[3] != '.')
        return;
    if (!((u[1] == '3' || u[1] == '2') && u[2] == '1'))
        return;
    for (size_t i = 5; i < n && u[i] != J_ETX; i++) u[i] = '*';
}

// The data bytes a report carries; a count outside 1 to 30 (which fails
// the link anyway) carries none.
size_t report_count(const unsigned char *report) {
    size_t n = report[1];
    return n <= JD_RBA_HID_DATA ? n : 0;
}

size_t report_unit_len(const unsigned char *b, size_t len) {
    enum { Outside, InFrame, Check } where = Outside;
    for (size_t r = 0; r + JD_RBA_HID_REPORT <= len; r += JD_RBA_HID_REPORT) {
        const unsigned char *data = b + r + 2;
        for (size_t i = 0, n = report_count(b + r); i < n; i++) {
            if (where == Outside && data[i] == J_STX)
                where = InFrame;
            else if (where == InFrame && data[i] == J_ETX)
                where = Check;
            else if (where == Check)
                where = Outside;
        }
        if (where == Outside || report_count(b + r) == 0)
            return r + JD_RBA_HID_REPORT;
    }
    return 0;
}

void mask_reports(int kind, unsigned char *u, size_t n, unsigned *state) {
    std::vector<size_t> at;
    for (size_t r = 0; r + JD_RBA_HID_REPORT <= n; r += JD_RBA_HID_REPORT)
        for (size_t i = 0, c = report_count(u + r); i < c; i++) at.push_back(r + 2 + i);
    std::string data(at.size(), '\0');
    for (size_t i = 0; i < at.size(); i++) data[i] = (char)u[at[i]];
    unsigned char *d = (unsigned char *)data.data();
    for (size_t used = 0; used < data.size();) {
        size_t unit = JD_traffic_stx_etx_unit_len(d + used, data.size() - used);
        if (unit == 0)
            unit = data.size() - used;
        mask_entries(kind, d + used, unit, state);
        used += unit;
    }
    std::string shown = JD_log_mask_traffic(d, data.size());
    for (size_t i = 0; i < at.size(); i++)
        if (shown[i] == '*')
            u[at[i]] = '*';
    J_wipe(data.data(), data.size());
    J_wipe(shown.data(), shown.size());
}

const JD_traffic_rules kFrameRules = {JD_traffic_stx_etx_unit_len, mask_entries};
const JD_traffic_rules kReportRules = {report_unit_len, mask_reports};

}  // namespace

void JD_rba_set_traffic_rules(JD_dev_t *dev) {
    JD_dev_set_traffic_rules(dev, dev->conn == JD_CONN_HID ? &kReportRules : &kFrameRules);
}
