#ifndef JD_SIGCAP_SIGCAP_H
#define JD_SIGCAP_SIGCAP_H
/* Signature model: an ordered list of pen strokes (line strips), each an
 * ordered list of integer points, with the geometry the rasteriser needs.
 * Coordinates are 32-bit integers; the bounding box and scaling treat them as
 * unsigned, so a negative coordinate counts as a very large one. */
#include <stddef.h>
#include <stdint.h>

#include "sigcap/bitarray.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t x;
    int32_t y;
} vertex;

typedef struct {
    uint32_t min_x;
    uint32_t max_x;
    uint32_t min_y;
    uint32_t max_y;
} bounding_box;

/* The empty box: nothing has been seen yet. */
#define BOUNDS_INFINITY \
    { 0xFFFFFFFFu, 0u, 0xFFFFFFFFu, 0u }

typedef struct linestrip linestrip;
typedef struct sigcap sigcap;

typedef int (*linestrip_vertex_fn)(const vertex *v, void *data);
typedef int (*linestrip_line_fn)(const vertex *from, const vertex *to, void *data);

/* Decodes an Ingenico terminal's signature point stream: 1 and a new
 * signature (possibly without strokes), or 0 and nothing on a malformed
 * stream. */
int ingenico_read_sigcap_from_bitstream(bitstream *bits, sigcap **out);

sigcap *sigcap_create(uint32_t width, uint32_t height);
void sigcap_destroy(sigcap *s);
size_t sigcap_num_strips(const sigcap *s);
int sigcap_linestrip_begin(sigcap *s, int32_t x, int32_t y);
int sigcap_linestrip_add_vertex(sigcap *s, int32_t x, int32_t y);
int sigcap_linestrip_add_relative_vertex(sigcap *s, int32_t dx, int32_t dy);
/* linestrip_visit_lines on every strip in order; 1. */
int sigcap_visit_linestrips(sigcap *s, linestrip_line_fn function, void *data);
/* The strip at index, or NULL. */
linestrip *sigcap_linestrip(const sigcap *s, size_t index);
int sigcap_bounding_box(const sigcap *s, bounding_box *box);
void sigcap_translate(sigcap *s, int32_t tx, int32_t ty);
/* Moves the drawing to (0, 0) and scales it by a whole factor to fit width x
 * height: up by the largest factor that fits, down by the smallest divisor
 * that fits. 0 when there is no vertex. */
int sigcap_normalize(sigcap *s, uint32_t width, uint32_t height);

linestrip *linestrip_create(int32_t x, int32_t y);
void linestrip_destroy(linestrip *strip);
size_t linestrip_num_vertices(const linestrip *strip);
int linestrip_add_vertex(linestrip *strip, int32_t x, int32_t y);
int linestrip_add_relative_vertex(linestrip *strip, int32_t dx, int32_t dy);
/* The vertex at index, or NULL. */
const vertex *linestrip_vertex(const linestrip *strip, size_t index);
/* Calls function on every vertex in order; the number of vertices. */
size_t linestrip_visit_vertices(linestrip *strip, linestrip_vertex_fn function, void *data);
/* One call per pair of consecutive vertices; the last call's result, or the
 * vertex count when there was none. */
int linestrip_visit_lines(linestrip *strip, linestrip_line_fn function, void *data);

#ifdef __cplusplus
}
#endif
#endif
