#ifndef JD_LOG_H
#define JD_LOG_H
/* Per-device logging: up to three modules per device object (a file, a
 * memory buffer, the console), each taking only that device's lines with the
 * tags (JD_loglevel_t bits) given. Raw terminal traffic is logged only under
 * JD_LOG_IO, so it appears only where a caller asks for that tag. */
#include "jd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a file module for path was added (replacing an earlier one); 0
 * without the library log, device, its record, path or tags. */
int JD_dev_logging_enable_file(JD_dev_t *dev, const char *path, unsigned tags);
/* Replaces the memory-buffer module; size and time bound what it keeps
 * (bytes, seconds; 0 keeps everything). Nothing without tags. */
void JD_dev_logging_enable_buffer(JD_dev_t *dev, unsigned tags, size_t size, int64_t time);
/* Replaces the console module (standard output). Nothing without tags. */
void JD_dev_logging_enable_console(JD_dev_t *dev, unsigned tags);
/* The memory module's text (free() it); the module is taken away with it.
 * NULL when there is no memory module. */
char *JD_dev_logging_get_buffer(JD_dev_t *dev);
void JD_dev_logging_cancel_file(JD_dev_t *dev);
void JD_dev_logging_cancel_buffer(JD_dev_t *dev);
void JD_dev_logging_cancel_console(JD_dev_t *dev);
/* Removes all three modules. */
void JD_dev_logging_cancel(JD_dev_t *dev);

#ifdef __cplusplus
}
#endif
#endif
