/*
 * Puts a byte vector with a read/write position behind libtiff's client I/O hooks, so TIFF files
 * are built and parsed without touching the disk. libtiff passes the memfile back as the handle,
 * and reads, writes and seeks move its one shared position. The two readers copy the given file
 * into a local memfile, and the writer moves the finished bytes out of one. That memfile has to
 * outlive the TIFF handle, so TIFFClose comes before it is emptied or leaves scope.
 */
#pragma once
// libtiff reading and writing bilevel TIFF files in memory, as
// the outside reference for our codec (tests and benchmarks only).
#include <tiffio.h>

#include <cstring>
#include <string>
#include <vector>

namespace libtiff_mem {

using Bytes = std::vector<unsigned char>;

struct memfile {
    Bytes data;
    toff_t pos = 0;
};

// Gives a short count at the end: with 10 bytes and pos 8, a request for 4 copies 2. The early
// return also keeps size() - pos from wrapping after a seek past the end.
inline tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t n) {
    memfile *m = static_cast<memfile *>(h);
    if (m->pos >= m->data.size())
        return 0;
    size_t k = std::min<size_t>(size_t(n), m->data.size() - m->pos);
    std::memcpy(buf, m->data.data() + m->pos, k);
    m->pos += k;
    return tsize_t(k);
}

inline tsize_t mem_write(thandle_t h, tdata_t buf, tsize_t n) {
    memfile *m = static_cast<memfile *>(h);
    // A write past the end grows the vector; one inside it overwrites in place, as when libtiff
    // goes back to put the directory offset in the header.
    if (m->pos + size_t(n) > m->data.size())
        m->data.resize(m->pos + size_t(n));
    std::memcpy(m->data.data() + m->pos, buf, size_t(n));
    m->pos += toff_t(n);
    return n;
}

// toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back.
inline toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    memfile *m = static_cast<memfile *>(h);
    if (whence == SEEK_SET)
        m->pos = off;
    else if (whence == SEEK_CUR)
        m->pos += off;
    else
        m->pos = m->data.size() + off;
    return m->pos;
}

inline int mem_close(thandle_t) {
    return 0;
}
inline toff_t mem_size(thandle_t h) {
    return static_cast<memfile *>(h)->data.size();
}
// Returning 0 tells libtiff there is no mapping, so it reads through mem_read.
inline int mem_map(thandle_t, tdata_t *, toff_t *) {
    return 0;
}
inline void mem_unmap(thandle_t, tdata_t, toff_t) {
}

inline TIFF *open(memfile *m, const char *mode) {
    return TIFFClientOpen("memory", mode, m, mem_read, mem_write, mem_seek, mem_close, mem_size,
                          mem_map, mem_unmap);
}

// A file of a bitmap with byte-aligned rows, in strips of rows_per_strip
// rows (0: one strip), each coded on its own as TIFF requires; compression
// is COMPRESSION_CCITTFAX4 or COMPRESSION_ADOBE_DEFLATE.
inline bool write(const Bytes &bits, uint32_t width, uint32_t height, int compression, Bytes *file,
                  uint32_t rows_per_strip = 0) {
    if (rows_per_strip == 0 || rows_per_strip > height)
        rows_per_strip = height;
    const size_t row_bytes = (width + 7) / 8;
    memfile m;
    TIFF *t = open(&m, "w");
    if (!t)
        return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    bool ok = true;
    for (uint32_t row = 0, strip = 0; ok && row < height; row += rows_per_strip, strip++) {
        // The last strip takes what is left: 11 rows in strips of 4 give 4, 4 and 3.
        uint32_t rows = height - row < rows_per_strip ? height - row : rows_per_strip;
        ok = TIFFWriteEncodedStrip(t, strip,
                                   const_cast<unsigned char *>(bits.data()) + row * row_bytes,
                                   tsize_t(rows * row_bytes)) >= 0;
    }
    // Closing writes the directory, so the bytes are complete only after this.
    TIFFClose(t);
    *file = std::move(m.data);
    return ok;
}

// The first strip of a file, decoded by libtiff.
inline bool read(const Bytes &file, uint32_t *width, uint32_t *height, Bytes *bits) {
    memfile m;
    m.data = file;
    TIFF *t = open(&m, "r");
    if (!t)
        return false;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, height);
    // Sized for the whole picture, so a file of several strips gives a short count below and the
    // result is false.
    bits->assign(size_t((*width + 7) / 8) * *height, 0);
    tsize_t n = TIFFReadEncodedStrip(t, 0, bits->data(), tsize_t(bits->size()));
    TIFFClose(t);
    return n == tsize_t(bits->size());
}

// The first strip as stored (the coded bytes).
inline bool read_raw(const Bytes &file, Bytes *raw) {
    memfile m;
    m.data = file;
    TIFF *t = open(&m, "r");
    if (!t)
        return false;
    uint64_t *counts = nullptr;
    bool ok = TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts;
    if (ok) {
        raw->assign(size_t(counts[0]), 0);
        ok = TIFFReadRawStrip(t, 0, raw->data(), tsize_t(raw->size())) == tsize_t(raw->size());
    }
    TIFFClose(t);
    return ok;
}

}  // namespace libtiff_mem
