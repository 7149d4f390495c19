// Signature and bitmap images as Group 4 TIFF files.
#include "sigcap/sigcaputil.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sigcap/bitmap.h"
#include "sigcap/fax4.h"
#include "sigcap/tiff.h"

namespace {

// Signatures are scaled into this box, so a bitmap never exceeds 96 KiB.
const uint32_t k_sig_width = 1024;
const uint32_t k_sig_height = 768;
// Passed to the line drawing for each segment; the image size is taken from the points and makes
// no allowance for it.
const uint32_t k_pen = 4;

// A TIFF rational is a numerator and a denominator, here 100/1.
const uint32_t k_resolution[2] = {100, 1};
const uint16_t k_compression_g4 = 4;
// Zero bits are white, which matches the Group 4 coder, where set bits form the black runs.
const uint16_t k_photometric_white_is_zero = 0;

const tiff_attrib default_attrs[] = {
    {J_TIFF_TAG_XRESOLUTION, J_TIFF_RATIONAL, k_resolution},
    {J_TIFF_TAG_YRESOLUTION, J_TIFF_RATIONAL, k_resolution},
    {J_TIFF_TAG_COMPRESSION, J_TIFF_SHORT, &k_compression_g4},
    {J_TIFF_TAG_PHOTOMETRIC, J_TIFF_SHORT, &k_photometric_white_is_zero},
};

// Lets the early returns below free the whole TIFF structure.
struct tiff_deleter {
    void operator()(J_TIFF_t *t) const { J_TIFF_Free(t); }
};
using tiff_ptr = std::unique_ptr<J_TIFF_t, tiff_deleter>;

// Callback for sigcap_visit_linestrips, with the bitmap as data. That walk ignores the result, so
// a segment that fails to draw does not stop the rest.
int draw_segment(const vertex *from, const vertex *to, void *data) {
    return bitmap_draw_line(static_cast<bitmap *>(data), uint32_t(from->x), uint32_t(from->y),
                            uint32_t(to->x), uint32_t(to->y), k_pen);
}

// A one-directory TIFF file holding Group 4 data with the standard entries.
unsigned char *tiff_file(const unsigned char *g4, size_t g4_len, uint32_t width, uint32_t height,
                         size_t *file_len, char *err, size_t err_size, bool check_attribs) {
    *file_len = 0;
    tiff_ptr tiff(J_TIFF_New());
    if (!tiff)
        return nullptr;
    J_TIFF_Directory_t *dir = J_TIFF_AddDirectory(tiff.get());
    if (!dir || !J_TIFF_Directory_AddImage(dir, g4, g4_len))
        return nullptr;
    // With check_attribs false the file is written even if an entry could not be added. Signatures
    // pass true, ready-made bitmaps pass false.
    if (!tiff_set_attribs(dir, width, height) && check_attribs)
        return nullptr;
    return J_TIFF_Write(tiff.get(), file_len, err, err_size);
}

// A file split into strips codes each strip on its own: a Group 4 strip
// starts again from a white reference line and ends in its own EOFB, a
// Deflate strip is a stream of its own. Decoded as one joined stream, every
// strip after the first would be lost (white, or cut off), so each strip is
// decoded into its own band of rows. A strip that does not decode fails the
// image; Group 4 needs every band, while Deflate data that runs short ends
// the image there, as a short single strip does.
unsigned char *decode_strips(const J_TIFF_Directory_t *dir, const J_TIFF_IFDEntry_t *counts,
                             uint32_t compression, uint32_t width, uint32_t height,
                             size_t *out_length) {
    const J_TIFF_IFDEntry_t *rps_entry =
        J_TIFF_FindIFDEntry(const_cast<J_TIFF_Directory_t *>(dir), J_TIFF_TAG_ROWSPERSTRIP);
    uint32_t rows_per_strip = rps_entry ? J_TIFF_IFDEntry_intval(rps_entry, 0) : 0;
    // A missing, zero or oversized value means one band covering the full height.
    if (rows_per_strip == 0 || rows_per_strip > height)
        rows_per_strip = height;
    const size_t row_bytes = (size_t(width) + 7) / 8;
    // Zeroed, so rows no strip reaches stay white. The caller has already limited the size to
    // FAX4_MAX_IMAGE_BYTES, which keeps the product in range.
    unsigned char *out = static_cast<unsigned char *>(std::calloc(row_bytes * height, 1));
    if (!out)
        return nullptr;
    size_t at = 0, filled = 0;
    uint32_t row = 0;
    bool ok = true;
    for (uint32_t i = 0; i < counts->count && row < height; i++) {
        size_t n = J_TIFF_IFDEntry_intval(counts, i);
        // The strips lie one after another in dir->image. Since at never passes the image size,
        // the subtraction cannot wrap, while at + n could.
        if (n > dir->image.size() - at) {
            ok = false;
            break;
        }
        const unsigned char *strip = dir->image.data() + at;
        at += n;
        // The last band may be shorter: 100 rows at 32 per strip give 32, 32, 32 and 4.
        uint32_t rows = height - row < rows_per_strip ? height - row : rows_per_strip;
        size_t band = row_bytes * rows;
        // In and out for decompress_raw: the room in the band, then the bytes produced. The Group
        // 4 decoder leaves it alone because it returns a full band of byte-aligned rows.
        size_t got = band;
        unsigned char *bits = compression == 4 ? JD_decode_image_fax4(strip, n, width, rows, 1)
                                               : decompress_raw(strip, n, &got);
        if (!bits) {
            ok = false;
            break;
        }
        std::memcpy(out + size_t(row) * row_bytes, bits, got);
        std::free(bits);
        filled = size_t(row) * row_bytes + got;
        row += rows;
        // Only Deflate data can come up short here. Going on would leave a gap inside the length
        // that is reported.
        if (got < band)
            break;
    }
    if (!ok || filled == 0 || (compression == 4 && row < height)) {
        std::free(out);
        return nullptr;
    }
    *out_length = filled;
    return out;
}

}  // namespace

int J_TIFF_AddAttribs(J_TIFF_Directory *dir, const tiff_attrib *attribs, size_t count) {
    char err[128] = "";
    for (size_t i = 0; i < count; i++) {
        // Entries added before a failure remain in the directory; nothing is rolled back.
        if (!J_TIFF_AddIFDEntry(dir, J_TIFF_ADD_REPLACE, attribs[i].tag, attribs[i].type,
                                attribs[i].value, err, sizeof err)) {
            std::fprintf(stderr, "%s\n", err);
            return 0;
        }
    }
    return 1;
}

int tiff_set_attribs(J_TIFF_Directory *dir, uint32_t width, uint32_t height) {
    if (!J_TIFF_AddAttribs(dir, default_attrs, sizeof default_attrs / sizeof default_attrs[0]))
        return 0;
    // The entries point at the parameters themselves, which are 32 bits wide as J_TIFF_LONG
    // requires.
    const tiff_attrib size[] = {
        {J_TIFF_TAG_IMAGEWIDTH, J_TIFF_LONG, &width},
        {J_TIFF_TAG_IMAGELENGTH, J_TIFF_LONG, &height},
    };
    return J_TIFF_AddAttribs(dir, size, 2);
}

int compress_encode(bytestring **out, const bytestring *bits, uint32_t width, uint32_t height) {
    unsigned char *buf;
    size_t len;
    // The length is not compared with the dimensions, so the caller must pass height rows of
    // (width + 7) / 8 bytes.
    bytestring_contents(bits, &buf, &len);
    size_t n = 0;
    unsigned char *g4 = JD_encode_image_fax4(buf, width, height, 1, &n);
    if (!g4)
        return 0;
    // The bytestring takes over the encoder's buffer when packing succeeds; on failure it is still
    // ours to free.
    bytestring *s = bytestring_pack(g4, n);
    if (!s) {
        std::free(g4);
        return 0;
    }
    *out = s;
    return 1;
}

unsigned char *decompress_raw(const unsigned char *data, size_t length, size_t *size) {
    if (!size)
        return nullptr;
    // On entry *size is the largest output accepted, on return the length produced. It is cleared
    // first, so failures report 0.
    size_t want = *size;
    *size = 0;
    // uLong is 32 bits on some platforms, so larger lengths are refused before the casts could cut
    // them off.
    if (!data || !length || !want || length > uLong(-1) || want > uLong(-1))
        return nullptr;
    unsigned char *out = static_cast<unsigned char *>(std::malloc(want));
    if (!out)
        return nullptr;
    uLongf got = uLongf(want);
    // Output shorter than want succeeds with the real length in got; a stream that needs more room
    // than want is an error.
    if (uncompress(out, &got, data, uLong(length)) != Z_OK) {
        std::free(out);
        return nullptr;
    }
    *size = got;
    return out;
}

unsigned char *compress_raw(const unsigned char *data, size_t length, size_t *out_length) {
    if (!out_length)
        return nullptr;
    *out_length = 0;
    if (!data || length > uLong(-1))
        return nullptr;
    // The worst-case size for this input, so compress does not run out of room. The block is not
    // shrunk afterwards; *out_length tells how much of it is used.
    uLongf cap = compressBound(uLong(length));
    unsigned char *out = static_cast<unsigned char *>(std::malloc(cap ? cap : 1));
    if (!out)
        return nullptr;
    if (compress(out, &cap, data, uLong(length)) != Z_OK) {
        std::free(out);
        return nullptr;
    }
    *out_length = cap;
    return out;
}

int sigcaputil_write_tiff(sigcap *sig, bytestring *out) {
    // Changes the caller's signature in place. It fails when there are no points, so an empty
    // signature gives no file.
    if (!sigcap_normalize(sig, k_sig_width, k_sig_height))
        return 0;
    bounding_box box;
    // Measured again because scaling changed the limits.
    if (!sigcap_bounding_box(sig, &box))
        return 0;
    uint32_t w = box.max_x - box.min_x + 1;
    uint32_t h = box.max_y - box.min_y + 1;
    // Rounded up to whole bytes: w = 300 gives width 304 and pad 4, two columns on each side. As w
    // is at most 1024, itself a multiple of 8, rounding cannot leave the box.
    uint32_t width = (w + 7) & ~7u;
    uint32_t pad = width - w;
    // Half the padding on the left, the rest on the right; top row = topmost point.
    sigcap_translate(sig, int32_t(box.min_x - pad / 2), int32_t(box.min_y));

    bitmap *bm = bitmap_new(width, h);
    if (!bm)
        return 0;
    sigcap_visit_linestrips(sig, draw_segment, bm);
    bytestring *pixels = bitmap_unpack(bm);
    bytestring *g4 = nullptr;
    int ok = compress_encode(&g4, pixels, width, h);
    bytestring_destroy(pixels);
    if (!ok)
        return 0;
    unsigned char *data;
    size_t len;
    bytestring_contents(g4, &data, &len);
    char err[128] = "";
    size_t file_len = 0;
    // The Group 4 buffer is released only after the file has been built from it.
    unsigned char *file = tiff_file(data, len, width, h, &file_len, err, sizeof err, true);
    bytestring_destroy(g4);
    if (!file)
        return 0;
    ok = bytestring_append_bytes(out, file, file_len);
    std::free(file);
    return ok;
}

int sigcaputil_sigcap_to_image(int input_format, const unsigned char *data, size_t length,
                               int output_format, unsigned char **out, size_t *out_length) {
    if (out)
        *out = nullptr;
    if (out_length)
        *out_length = 0;
    // Null data is accepted with length 0. The last test keeps length * 8, the size in bits, from
    // overflowing.
    if (input_format != SIGCAP_INPUT_INGENICO_POINTS || output_format != SIGCAP_OUTPUT_TIFF_G4 ||
        !out || !out_length || (!data && length) || length > SIZE_MAX / 8)
        return 0;
    bitstream *bits = bitstream_from_bytes(data, length * 8);
    if (!bits)
        return 0;
    sigcap *sig = nullptr;
    int ok = ingenico_read_sigcap_from_bitstream(bits, &sig);
    // The signature holds its own points, so the stream can go before the result is checked.
    bitstream_destroy(bits);
    if (!ok)
        return 0;
    bytestring *file = bytestring_empty();
    // A stream can decode to a signature without strokes; writing then fails, and the caller gets
    // 0 with the outputs still cleared.
    ok = file && sigcaputil_write_tiff(sig, file);
    sigcap_destroy(sig);
    if (!ok) {
        bytestring_destroy(file);
        return 0;
    }
    bytestring_unpack(file, out, out_length);
    return 1;
}

unsigned char *sigcaputil_bitstring_to_tiffimage(const unsigned char *bits, size_t length,
                                                 uint32_t width, uint32_t height,
                                                 size_t *out_length) {
    if (out_length)
        *out_length = 0;
    if (!bits || !length || !width || !height || !out_length)
        return nullptr;
    // The encoder reads as many bytes as the dimensions imply, so they must match the buffer
    // exactly: 16 x 10 needs 20 bytes. The 64-bit product cannot wrap.
    if (width % 8 != 0 || uint64_t(width / 8) * height != length)
        return nullptr;
    size_t g4_len = 0;
    unsigned char *g4 = JD_encode_image_fax4(bits, width, height, 1, &g4_len);
    if (!g4)
        return nullptr;
    char err[256] = "";
    size_t file_len = 0;
    unsigned char *file = tiff_file(g4, g4_len, width, height, &file_len, err, sizeof err, false);
    std::free(g4);
    *out_length = file ? file_len : 0;
    return file;
}

unsigned char *sigcaputil_tiffimage_to_bitstring(const unsigned char *file, size_t length,
                                                 uint32_t *width, uint32_t *height,
                                                 size_t *out_length) {
    if (!file || !length || !width || !height || !out_length)
        return nullptr;
    *out_length = 0;
    char err[256] = "";
    tiff_ptr tiff(J_TIFF_Parse(file, length, err, sizeof err));
    unsigned char *out = nullptr;
    if (tiff) {
        // Only the first directory is read; further images in the file are ignored.
        J_TIFF_Directory_t *dir = &tiff->dirs[0];
        J_TIFF_IFDEntry_t *comp = J_TIFF_FindIFDEntry(dir, J_TIFF_TAG_COMPRESSION);
        J_TIFF_IFDEntry_t *w = J_TIFF_FindIFDEntry(dir, J_TIFF_TAG_IMAGEWIDTH);
        J_TIFF_IFDEntry_t *h = J_TIFF_FindIFDEntry(dir, J_TIFF_TAG_IMAGELENGTH);
        // A missing entry counts as 0, which the test below rejects along with other compressions.
        // In that case *width and *height are left unwritten.
        uint32_t c = comp ? J_TIFF_IFDEntry_intval(comp, 0) : 0;
        uint32_t wv = w ? J_TIFF_IFDEntry_intval(w, 0) : 0;
        uint32_t hv = h ? J_TIFF_IFDEntry_intval(h, 0) : 0;
        if ((c == 4 || c == 8) && wv && hv && !dir->image.empty()) {
            *width = wv;
            *height = hv;
            // Rows are whole bytes, so a width that is not a multiple of 8
            // still needs (width + 7) / 8 bytes a row.
            uint64_t size = uint64_t((wv + 7ull) / 8) * hv;
            // More than one byte count means separately coded strips. Otherwise the image data is
            // decoded as a single stream.
            const J_TIFF_IFDEntry_t *counts = J_TIFF_FindIFDEntry(dir, J_TIFF_TAG_STRIPBYTECOUNTS);
            if (size <= FAX4_MAX_IMAGE_BYTES && counts && counts->count > 1) {
                out = decode_strips(dir, counts, c, wv, hv, out_length);
            } else if (size <= FAX4_MAX_IMAGE_BYTES) {
                if (c == 8) {
                    // Deflate data may be shorter than the image, so the length reported is what
                    // was unpacked; Group 4 output has the full size.
                    size_t n = size_t(size);
                    out = decompress_raw(dir->image.data(), dir->image.size(), &n);
                    if (out)
                        *out_length = n;
                } else {
                    out = JD_decode_image_fax4(dir->image.data(), dir->image.size(), wv, hv, 1);
                    if (out)
                        *out_length = size_t(size);
                }
            }
        }
    }
    // The directory and its entries go with the TIFF here. The message survives because err is a
    // local array.
    tiff.reset();
    if (err[0])
        std::printf("tiff read error: %s\n", err);
    return out;
}

unsigned char *JD_helper_bitstring_to_tiffimage(const unsigned char *bits, size_t length,
                                                uint32_t width, uint32_t height,
                                                size_t *out_length) {
    // Plain forwarder: same checks, same result, and the caller owns the returned buffer.
    return sigcaputil_bitstring_to_tiffimage(bits, length, width, height, out_length);
}

unsigned char *JD_helper_tiffimage_to_bitstring(const unsigned char *file, size_t length,
                                                uint32_t *width, uint32_t *height,
                                                size_t *out_length) {
    // Plain forwarder as well; the size outputs can be set even when the decoding then fails and
    // null is returned.
    return sigcaputil_tiffimage_to_bitstring(file, length, width, height, out_length);
}
