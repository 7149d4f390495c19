// Any bytes as card data the RBA terminal returned: the first byte picks
// the encryption type and the parser (On-Guard card read or keyed entry,
// the encrypted block of types 2, 3 and 5 with its masked tracks, the
// card response of the card request, the shared track parsers); the rest
// is the data. Nothing may read past the input, and a failure must come
// with its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jdevices/jd_carddata.h"
#include "jstdlib/kvs.h"
#include "rba/rba_internal.h"

namespace {

struct Device {
    J_event_t *loop = J_event_create();
    JD_dev_t *dev = JD_create(loop, JD_CONN_IP, JD_DEV_TYPE_INGENICO_RBA, "x", nullptr, 0);
};

Device &device() {
    static Device d;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    JD_dev_t *dev = device().dev;
    J_kvs_destroy(dev->kvs);
    dev->kvs = J_kvs_create(0);
    unsigned pick = data[0];
    JD_dev_rba_data(dev)->encryption = (int32_t)(pick % 7);
    std::string_view rest((const char *)data + 1, size - 1);
    char err[256] = "";
    bool ok = true;
    switch ((pick / 7) % 3) {
        case 0:
            ok = JD_rba_parse_enc_onguard(dev, rest, (pick & 0x80) != 0, err, sizeof err);
            break;
        case 1: {
            // Block, masked track 1 and masked track 2 split at FS.
            size_t a = rest.find('\x1C');
            size_t b = a == std::string_view::npos ? a : rest.find('\x1C', a + 1);
            std::string_view block = rest.substr(0, a);
            std::string_view t1 = a == std::string_view::npos ? "" : rest.substr(a + 1, b - a - 1);
            std::string_view t2 = b == std::string_view::npos ? "" : rest.substr(b + 1);
            ok = JD_rba_parse_enc(dev, block, t1, t2, err, sizeof err);
            break;
        }
        default: {
            std::string s;
            JD_rba_join_masked(rest.substr(0, rest.size() / 2), rest.substr(rest.size() / 2), rest);
            JD_rba_extract_cardholdername(dev, rest);
            const char *name = J_kvs_get(dev->kvs, "cardholdername");
            if (name && std::string_view(name).size() > rest.size())
                abort();
            // The shared track parsers: every field they point at lies inside
            // the text.
            using Parse = int (*)(const char *, size_t, JD_card_fields_t *);
            for (Parse parse : {JD_card_parse_track1, JD_card_parse_track2, JD_card_parse_tracks}) {
                JD_card_fields_t f;
                if (parse(rest.data(), rest.size(), &f) &&
                    (f.account_len == 0 || f.account_at + f.account_len > rest.size() ||
                     f.expiry_at + f.expiry_len > rest.size() ||
                     f.name_at + f.name_len > rest.size()))
                    abort();
            }
            return 0;
        }
    }
    if (!ok && !err[0])
        abort();
    // What a parser stored comes from the input (and a few added characters).
    for (size_t i = 0; i < J_kvs_count(dev->kvs); i++)
        if (std::string_view(J_kvs_value_at(dev->kvs, i)).size() > 2 * size + 64)
            abort();
    return 0;
}
