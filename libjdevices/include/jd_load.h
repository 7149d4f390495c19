#ifndef JD_LOAD_H
#define JD_LOAD_H
/* EMV load data and CA public keys. */
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JD_loaddata JD_loaddata_t;

JD_loaddata_t *JD_load_create(void);
JD_loaddata_t *JD_load_duplicate(const JD_loaddata_t *ld);
void JD_load_destroy(JD_loaddata_t *ld);

#ifdef __cplusplus
}
#endif
#endif
