#ifndef JDEVICES_H
#define JDEVICES_H
/* The device library's C interface. */
#include "jd_device.h"
#include "jd_enumerate.h"
#include "jd_icc.h"
#include "jd_image.h"
#include "jd_ipserver.h"
#include "jd_kvs.h"
#include "jd_load.h"
#include "jd_log.h"
#include "jd_ops.h"
#include "jd_strings.h"
#include "jd_types.h"
#endif
