// The one wipe (see jstdlib/wipe.h).
#include "jstdlib/wipe.h"

#include <openssl/crypto.h>

void J_wipe(void *p, size_t n) {
    if (p && n)
        OPENSSL_cleanse(p, n);
}
