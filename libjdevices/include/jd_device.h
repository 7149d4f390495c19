#ifndef JD_DEVICE_H
#define JD_DEVICE_H
/* Library set-up, device objects, opening, closing, the operation engine. */
#include "jd_types.h"
#include "jd_load.h"

#ifdef __cplusplus
extern "C" {
#endif

void JD_init(void);
void JD_deinit(void);

#ifdef __cplusplus
}
#endif
#endif
