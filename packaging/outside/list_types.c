/* A POS vendor's program in miniature: built outside the tree against the
 * installed libjdevices (pkg-config or find_package), it prints the device
 * types the library drives, one a line: name, maker, model, connections. */
#include <jdevices/jdevices.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    JD_init();
    JD_enumerate_types_t *types = JD_enumerate_types_create(1);
    size_t n = JD_enumerate_types_len(types);
    for (size_t i = 0; i < n; i++) {
        JD_dev_type_t type = JD_enumerate_types_type(types, i);
        char *conns = JD_conns_to_string(JD_enumerate_types_conns(type));
        printf("%s: %s %s (%s)\n", JD_dev_type_to_str(type), JD_enumerate_types_manuf(type),
               JD_enumerate_types_model(type), conns ? conns : "?");
        free(conns);
    }
    JD_enumerate_types_destroy(types);
    JD_deinit();
    return n > 0 ? 0 : 1;
}
