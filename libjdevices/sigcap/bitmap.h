#ifndef JD_SIGCAP_BITMAP_H
#define JD_SIGCAP_BITMAP_H
/* Bilevel bitmap: pixel (x, y) is bit x + y * width of a bit array, 1 ink and
 * 0 white. With a width that is a multiple of 8 its bytes are whole rows. */
#include <stddef.h>
#include <stdint.h>

#include "sigcap/bitarray.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bitmap bitmap;

bitmap *bitmap_new(uint32_t width, uint32_t height);
void bitmap_destroy(bitmap *b);
/* The pixel bytes; frees the bitmap. */
bytestring *bitmap_unpack(bitmap *b);
uint32_t bitmap_width(const bitmap *b);
uint32_t bitmap_height(const bitmap *b);
int bitmap_contains(const bitmap *b, uint32_t x, uint32_t y);
int bitmap_put_pixel(bitmap *b, uint32_t x, uint32_t y, int value);
int bitmap_get_pixel(const bitmap *b, uint32_t x, uint32_t y, int *value);
void bitmap_unsafe_put_pixel(bitmap *b, uint32_t x, uint32_t y, int value);
int bitmap_unsafe_get_pixel(const bitmap *b, uint32_t x, uint32_t y);
/* Bresenham line, both ends set; both ends must lie inside the bitmap. */
void bitmap_unsafe_draw_line(bitmap *b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
/* A line `pen` pixels thick: copies below a mostly horizontal line, right of
 * a mostly vertical one. Stops at the first copy with an end outside the
 * bitmap; 1 when every copy was drawn, else whether any was. */
int bitmap_draw_line(bitmap *b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t pen);

#ifdef __cplusplus
}
#endif
#endif
