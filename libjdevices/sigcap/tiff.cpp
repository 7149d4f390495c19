// TIFF reader and writer. Values are kept in host byte order and converted
// element by element at the file boundary. Every offset and size read from a
// file is checked in 64-bit arithmetic before it is used, so no 32-bit sum
// can wrap past the end of the data.
#include "sigcap/tiff.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "jstdlib/text.h"

namespace {

// Reads a TIFF file into directories of tagged entries plus image bytes, lets callers edit them,
// and lays them out again as a file. Parsing walks the chain of directories, checks each one
// against the data length and joins its strips into one image. Writing makes two passes: the first
// sorts entries and assigns offsets, the second fills a buffer from those offsets. Both directions
// share the small byte-order helpers below, so entry values stay in host order in between.
// Failures return null or 0, mostly with a message in the caller's error buffer.
bool host_big_endian() {
    const uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    // The first byte in memory of a 16-bit 1 is 1 on a little-endian host and 0 on a big-endian
    // one.
    return b == 0;
}

// Types that J_TIFF_IFDEntry_intval can return as a number. The parser also uses this to refuse
// strip offsets or counts stored as text, fractions or floating point.
bool is_integer_type(uint16_t type) {
    switch (type) {
        case J_TIFF_BYTE:
        case J_TIFF_SHORT:
        case J_TIFF_LONG:
        case J_TIFF_SBYTE:
        case J_TIFF_SSHORT:
        case J_TIFF_SLONG:
            return true;
        default:
            return false;
    }
}

// Size of the units that are byte-swapped: a RATIONAL is two 32-bit numbers.
size_t swap_unit(uint16_t type) {
    // Units, not whole values, are reversed. An 8-byte RATIONAL swapped as one unit would exchange
    // its numerator and denominator, so it counts as two units of 4. Single-byte and unknown types
    // fall to 1, which means no swapping.
    switch (type) {
        case J_TIFF_SHORT:
        case J_TIFF_SSHORT:
            return 2;
        case J_TIFF_LONG:
        case J_TIFF_SLONG:
        case J_TIFF_RATIONAL:
        case J_TIFF_SRATIONAL:
        case J_TIFF_FLOAT:
            return 4;
        case J_TIFF_DOUBLE:
            return 8;
        default:
            return 1;
    }
}

// Copies n bytes of values between file and host order.
void convert(unsigned char *dst, const unsigned char *src, size_t n, uint16_t type, bool swap) {
    // Reversal is its own inverse, so the same routine serves reading and writing. With unit 4,
    // the bytes 00 00 00 2A become 2A 00 00 00. The two buffers must not overlap, because the
    // source is read after parts of the destination are written.
    size_t unit = swap_unit(type);
    if (!swap || unit == 1) {
        std::memcpy(dst, src, n);
        return;
    }
    for (size_t i = 0; i + unit <= n; i += unit)
        for (size_t k = 0; k < unit; k++) dst[i + k] = src[i + unit - 1 - k];
}

// Reads and writes header and directory numbers byte by byte in the file's order, so it depends
// neither on the host's order nor on the alignment of the pointer. The bytes 00 2A give 42 when
// big is true, as do 2A 00 when it is false. Callers check bounds first.
struct file_order {
    bool big;
    uint16_t u16(const unsigned char *p) const {
        return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    uint32_t u32(const unsigned char *p) const {
        return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    void put16(unsigned char *p, uint16_t v) const {
        if (big) {
            p[0] = uint8_t(v >> 8);
            p[1] = uint8_t(v);
        } else {
            p[1] = uint8_t(v >> 8);
            p[0] = uint8_t(v);
        }
    }
    void put32(unsigned char *p, uint32_t v) const {
        // The loop goes from the highest byte to the lowest. For little-endian output the index is
        // mirrored, so the top byte (i = 0) lands in p[3].
        for (int i = 0; i < 4; i++) p[big ? i : 3 - i] = uint8_t(v >> (24 - 8 * i));
    }
};

struct tag_name {
    uint16_t tag;
    const char *name;
};

}  // namespace

// TIFF 6.0 baseline and extension fields, ascending.
static const tag_name J_TIFF_TagName_lookup[] = {
    {254, "NewSubfileType"},
    {255, "SubfileType"},
    {256, "ImageWidth"},
    {257, "ImageLength"},
    {258, "BitsPerSample"},
    {259, "Compression"},
    {262, "PhotometricInterpretation"},
    {263, "Threshholding"},
    {264, "CellWidth"},
    {265, "CellLength"},
    {266, "FillOrder"},
    {269, "DocumentName"},
    {270, "ImageDescription"},
    {271, "Make"},
    {272, "Model"},
    {273, "StripOffsets"},
    {274, "Orientation"},
    {277, "SamplesPerPixel"},
    {278, "RowsPerStrip"},
    {279, "StripByteCounts"},
    {280, "MinSampleValue"},
    {281, "MaxSampleValue"},
    {282, "XResolution"},
    {283, "YResolution"},
    {284, "PlanarConfiguration"},
    {285, "PageName"},
    {286, "XPosition"},
    {287, "YPosition"},
    {288, "FreeOffsets"},
    {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"},
    {291, "GrayResponseCurve"},
    {292, "T4Options"},
    {293, "T6Options"},
    {296, "ResolutionUnit"},
    {297, "PageNumber"},
    {301, "TransferFunction"},
    {305, "Software"},
    {306, "DateTime"},
    {315, "Artist"},
    {316, "HostComputer"},
    {317, "Predictor"},
    {318, "WhitePoint"},
    {319, "PrimaryChromaticities"},
    {320, "ColorMap"},
    {321, "HalftoneHints"},
    {322, "TileWidth"},
    {323, "TileLength"},
    {324, "TileOffsets"},
    {325, "TileByteCounts"},
    {332, "InkSet"},
    {333, "InkNames"},
    {334, "NumberOfInks"},
    {336, "DotRange"},
    {337, "TargetPrinter"},
    {338, "ExtraSamples"},
    {339, "SampleFormat"},
    {340, "SMinSampleValue"},
    {341, "SMaxSampleValue"},
    {342, "TransferRange"},
    {512, "JPEGProc"},
    {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLength"},
    {515, "JPEGRestartInterval"},
    {517, "JPEGLosslessPredictors"},
    {518, "JPEGPointTransforms"},
    {519, "JPEGQTables"},
    {520, "JPEGDCTables"},
    {521, "JPEGACTables"},
    {529, "YCbCrCoefficients"},
    {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {33432, "Copyright"},
};
// Catches a line lost or added by accident when the table is edited. It does not check the
// ascending order, which the binary search in J_TIFF_TagName relies on.
static_assert(sizeof J_TIFF_TagName_lookup / sizeof J_TIFF_TagName_lookup[0] == 74,
              "TIFF 6.0 defines 74 fields");

const char *J_TIFF_TagName(uint16_t tag) {
    const tag_name *begin = J_TIFF_TagName_lookup;
    const tag_name *end = begin + sizeof J_TIFF_TagName_lookup / sizeof J_TIFF_TagName_lookup[0];
    // lower_bound finds the first tag not less than the one asked for, so the match must still be
    // tested. Tag 260 is not in the table: the search stops at 262 and the result is "N/A".
    const tag_name *it =
        std::lower_bound(begin, end, tag, [](const tag_name &t, uint16_t v) { return t.tag < v; });
    return it != end && it->tag == tag ? it->name : "N/A";
}

const char *J_TIFF_TypeName(uint16_t type) {
    static const char *const names[] = {"BYTE",     "ASCII",     "SHORT",     "LONG",
                                        "RATIONAL", "SBYTE",     "UNDEFINED", "SSHORT",
                                        "SLONG",    "SRATIONAL", "FLOAT",     "DOUBLE"};
    // Type numbers start at 1, so type 5 reads names[4], "RATIONAL". Type 0 and types above 12 are
    // rejected before indexing.
    return type >= 1 && type <= 12 ? names[type - 1] : "Unknown";
}

size_t J_TIFF_TypeSize(uint16_t type) {
    // Indexed directly by type, with a 0 in front for the unused type 0. A result of 0 means
    // unknown type: J_TIFF_AddIFDEntry refuses it, while the parser keeps such an entry without
    // values.
    static const unsigned char sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type <= 12 ? sizes[type] : 0;
}

// Has the signature qsort expects, and also supplies the order for the std::sort in J_TIFF_Write.
// Comparing explicitly gives -1, 0 or 1 for all pairs of tags.
int J_TIFF_qsort_callback(const void *a, const void *b) {
    uint16_t ta = static_cast<const J_TIFF_IFDEntry_t *>(a)->tag;
    uint16_t tb = static_cast<const J_TIFF_IFDEntry_t *>(b)->tag;
    return ta < tb ? -1 : ta > tb ? 1 : 0;
}

J_TIFF_t *J_TIFF_New(void) {
    // The nothrow form turns a failed allocation into a null return, which suits callers that
    // expect C-style errors. Release the result with J_TIFF_Free.
    return new (std::nothrow) J_TIFF_t();
}

void J_TIFF_Free(J_TIFF_t *tiff) {
    // Deleting null does nothing, so a null pointer may be passed. The directories belong to the
    // object and go with it.
    delete tiff;
}

// Appends an empty directory and returns a pointer into the owner's array. Because the array may
// move when it grows, don't keep that pointer across a later call that adds or removes
// directories.
J_TIFF_Directory_t *J_TIFF_AddDirectory(J_TIFF_t *tiff) {
    if (!tiff)
        return nullptr;
    try {
        tiff->dirs.emplace_back();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // Moving the array moved the directories; their owner is still this one.
    J_TIFF_Directory_t &d = tiff->dirs.back();
    d.tiff = tiff;
    return &d;
}

int J_TIFF_Directory_AddImage(J_TIFF_Directory_t *dir, const void *data, size_t length) {
    // Null data is accepted only with length 0, which leaves the directory with an empty image.
    // Otherwise the bytes are copied, replacing the previous image, and the caller keeps its own
    // buffer.
    if (!dir || (!data && length))
        return 0;
    try {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        dir->image.assign(p, p + length);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

// A linear search, since entries are only put in tag order by J_TIFF_Write. The pointer refers
// into the entry array, so adding or removing entries can invalidate it.
J_TIFF_IFDEntry_t *J_TIFF_FindIFDEntry(J_TIFF_Directory_t *dir, uint16_t tag) {
    if (!dir)
        return nullptr;
    for (J_TIFF_IFDEntry_t &e : dir->entries)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

// Adds one value per call, given in host byte order. An absent tag is created in any mode. For a
// tag already there, J_TIFF_ADD_NEW fails, J_TIFF_ADD_APPEND needs the same type and extends the
// list, and J_TIFF_ADD_REPLACE drops the old values and may change the type.
int J_TIFF_AddIFDEntry(J_TIFF_Directory_t *dir, int mode, uint16_t tag, uint16_t type,
                       const void *value, char *err, size_t err_size) {
    if (!dir || !value)
        return 0;
    size_t size = J_TIFF_TypeSize(type);
    if (size == 0) {
        J_set_error(err, err_size, "unknown size for type %d specified for IFD 0x%04x", type, tag);
        return 0;
    }
    // Text is measured up to and including its terminating NUL, so value must be NUL-terminated
    // for J_TIFF_ASCII. Other types read exactly one value of their size.
    size_t n = type == J_TIFF_ASCII ? std::strlen(static_cast<const char *>(value)) + 1 : size;
    J_TIFF_IFDEntry_t *e = J_TIFF_FindIFDEntry(dir, tag);
    if (e && mode == J_TIFF_ADD_NEW) {
        J_set_error(err, err_size, "duplicate IFD Entry 0x%04x exists", tag);
        return 0;
    }
    if (e && mode == J_TIFF_ADD_APPEND && e->type != type) {
        J_set_error(err, err_size, "cannot append different type to IFD 0x%04x entry", tag);
        return 0;
    }
    if (!e) {
        try {
            dir->entries.emplace_back();
        } catch (const std::bad_alloc &) {
            J_set_error(err, err_size, "out of memory (AddIFDEntry 0x%04x)", tag);
            return 0;
        }
        e = &dir->entries.back();
        e->tag = tag;
        e->type = type;
    } else if (mode == J_TIFF_ADD_REPLACE) {
        e->values.clear();
        e->count = 0;
        e->type = type;
    }
    try {
        const unsigned char *p = static_cast<const unsigned char *>(value);
        // If this fails on a newly created entry, the entry stays with no values and a count of 0.
        // J_TIFF_Write drops such entries before laying out the file.
        e->values.insert(e->values.end(), p, p + n);
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "out of memory (AddIFDEntry 0x%04x append value)", tag);
        return 0;
    }
    // The count is in values, not bytes. "abc" adds 4 because ASCII has size 1 and the NUL counts,
    // while a RATIONAL adds 8 / 8 = 1.
    e->count += uint32_t(n / size);
    return 1;
}

int J_TIFF_RemoveIFDEntry(J_TIFF_Directory_t *dir, uint16_t tag, char *err, size_t err_size) {
    if (dir) {
        for (auto it = dir->entries.begin(); it != dir->entries.end(); ++it) {
            if (it->tag == tag) {
                // Erasing invalidates the iterator, so the loop returns at once. One match is
                // enough because adding and parsing both keep tags unique within a directory.
                dir->entries.erase(it);
                return 1;
            }
        }
    }
    J_set_error(err, err_size, "IFD Entry matching 0x%04x not found", tag);
    return 0;
}

// Returns 0 for a null entry, an index out of range or a type that is not an integer, so 0 alone
// does not tell a stored zero from a failure. Signed types come back as their raw bits without
// sign extension: an SSHORT of -1 gives 65535.
uint32_t J_TIFF_IFDEntry_intval(const J_TIFF_IFDEntry_t *entry, uint32_t index) {
    if (!entry || index >= entry->count)
        return 0;
    size_t size = J_TIFF_TypeSize(entry->type);
    // The count can be larger than the stored bytes allow, so the byte length is checked as well
    // before reading.
    if (!is_integer_type(entry->type) || entry->values.size() < (size_t(index) + 1) * size)
        return 0;
    const unsigned char *p = entry->values.data() + size_t(index) * size;
    switch (size) {
        case 1:
            return *p;
        case 2: {
            uint16_t v;
            // memcpy avoids an unaligned read, since values is a plain byte array.
            std::memcpy(&v, p, 2);
            return v;
        }
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}

// Returns a calloc buffer that the caller releases with free(), or null with *length 0. It also
// changes tiff: the byte order may be filled in, entries without values are removed, the rest are
// sorted, and the strip entries and offsets are rewritten.
unsigned char *J_TIFF_Write(J_TIFF_t *tiff, size_t *length, char *err, size_t err_size) {
    if (length)
        *length = 0;
    if (!tiff || !length)
        return nullptr;
    // Two zero bytes mean that no order was chosen, and the file becomes big-endian. The order of
    // a parsed file is kept.
    if (tiff->order[0] == 0 && tiff->order[1] == 0)
        tiff->order[0] = tiff->order[1] = 'M';
    bool big;
    if (std::memcmp(tiff->order, "MM", 2) == 0)
        big = true;
    else if (std::memcmp(tiff->order, "II", 2) == 0)
        big = false;
    else {
        J_set_error(err, err_size, "unknown tiff endian specified");
        return nullptr;
    }
    tiff->version = 42;
    if (tiff->dirs.empty()) {
        J_set_error(err, err_size, "No directories in tiff image");
        return nullptr;
    }
    const file_order fo{big};
    const bool swap = big != host_big_endian();

    // Lay out: each IFD, then its out-of-line values, then its image, on
    // even offsets. Positions are 64-bit so a layout past 4 GiB is refused
    // rather than wrapped.
    uint64_t pos = 8;
    tiff->first_offset = 8;
    std::vector<uint64_t> dir_offsets;
    try {
        for (size_t di = 0; di < tiff->dirs.size(); di++) {
            J_TIFF_Directory_t &d = tiff->dirs[di];
            // Entries without values come from zero counts or unknown types in a parsed file.
            // Their original value field was not kept, so there is nothing to write for them.
            d.entries.erase(
                std::remove_if(d.entries.begin(), d.entries.end(),
                               [](const J_TIFF_IFDEntry_t &e) { return e.values.empty(); }),
                d.entries.end());
            uint32_t image_len = uint32_t(d.image.size());
            if (d.image.size() > UINT32_MAX) {
                J_set_error(err, err_size, "image too large for a tiff file");
                return nullptr;
            }
            // The image is written as one strip, so both strip entries become a single LONG,
            // whatever they held before. This has to come before the sort and the size
            // calculation, which depend on the final set of entries. The length stored in
            // StripOffsets is only a placeholder until the image position is known.
            J_TIFF_AddIFDEntry(&d, J_TIFF_ADD_REPLACE, J_TIFF_TAG_STRIPBYTECOUNTS, J_TIFF_LONG,
                               &image_len, nullptr, 0);
            J_TIFF_AddIFDEntry(&d, J_TIFF_ADD_REPLACE, J_TIFF_TAG_STRIPOFFSETS, J_TIFF_LONG,
                               &image_len, nullptr, 0);
            // TIFF requires the entries of a directory to be in ascending tag order.
            std::sort(d.entries.begin(), d.entries.end(),
                      [](const J_TIFF_IFDEntry_t &a, const J_TIFF_IFDEntry_t &b) {
                          return J_TIFF_qsort_callback(&a, &b) < 0;
                      });
            if (d.entries.size() > 0xFFFF) {
                J_set_error(err, err_size, "too many entries in directory");
                return nullptr;
            }
            // Remembered for the second pass, which needs the start of each directory.
            dir_offsets.push_back(pos);
            pos += 2 + 12 * uint64_t(d.entries.size()) + 4;
            for (J_TIFF_IFDEntry_t &e : d.entries) {
                // Values of up to 4 bytes sit inside the entry itself. Offset 0 marks this case
                // for the second pass; it cannot be mistaken for a real position, as the header
                // occupies it.
                if (e.values.size() <= 4) {
                    e.value_offset = 0;
                    continue;
                }
                pos = (pos + 1) & ~uint64_t(1);
                e.value_offset = uint32_t(pos);
                pos += e.values.size();
            }
            pos = (pos + 1) & ~uint64_t(1);
            uint32_t image_at = uint32_t(pos);
            // Replaces the placeholder with the real position, in host order like other values.
            // The size stays 4 bytes, so the layout worked out above still holds.
            J_TIFF_FindIFDEntry(&d, J_TIFF_TAG_STRIPOFFSETS)
                ->values.assign(reinterpret_cast<unsigned char *>(&image_at),
                                reinterpret_cast<unsigned char *>(&image_at) + 4);
            pos += d.image.size();
            // The image is padded to an even length only if another directory follows. A next
            // offset of 0 ends the chain.
            if (di + 1 < tiff->dirs.size()) {
                pos = (pos + 1) & ~uint64_t(1);
                d.next_offset = uint32_t(pos);
            } else {
                d.next_offset = 0;
            }
            // Offsets above were already narrowed to 32 bits, but if any of them lost bits then
            // pos is past the limit too, and the layout is dropped here before a byte is written.
            if (pos > UINT32_MAX) {
                J_set_error(err, err_size, "image too large for a tiff file");
                return nullptr;
            }
        }
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "out of memory");
        return nullptr;
    }

    size_t total = size_t(pos);
    // Zeroed memory supplies the padding between blocks and the unused bytes of short inline
    // values.
    unsigned char *out = static_cast<unsigned char *>(std::calloc(total, 1));
    if (!out) {
        J_set_error(err, err_size, "out of memory");
        return nullptr;
    }
    std::memcpy(out, tiff->order, 2);
    fo.put16(out + 2, 42);
    fo.put32(out + 4, 8);
    for (size_t di = 0; di < tiff->dirs.size(); di++) {
        const J_TIFF_Directory_t &d = tiff->dirs[di];
        unsigned char *p = out + dir_offsets[di];
        fo.put16(p, uint16_t(d.entries.size()));
        p += 2;
        for (const J_TIFF_IFDEntry_t &e : d.entries) {
            fo.put16(p, e.tag);
            fo.put16(p + 2, e.type);
            fo.put32(p + 4, e.count);
            if (e.value_offset == 0) {
                // Inline values are left-justified in the 4-byte field. A SHORT of 1 in a
                // big-endian file gives 00 01 00 00.
                convert(p + 8, e.values.data(), e.values.size(), e.type, swap);
            } else {
                fo.put32(p + 8, e.value_offset);
                convert(out + e.value_offset, e.values.data(), e.values.size(), e.type, swap);
            }
            p += 12;
        }
        fo.put32(p, d.next_offset);
        if (!d.image.empty()) {
            // The first pass kept the image position only in the StripOffsets entry, so it is read
            // back from there. Image bytes are copied as they are, without swapping.
            uint32_t at = 0;
            for (const J_TIFF_IFDEntry_t &e : d.entries)
                if (e.tag == J_TIFF_TAG_STRIPOFFSETS)
                    at = J_TIFF_IFDEntry_intval(&e, 0);
            std::memcpy(out + at, d.image.data(), d.image.size());
        }
    }
    *length = total;
    return out;
}

namespace {

// Reads one IFD at `offset` into a new directory of tiff. `budget` is what
// the joined strips of all directories may still take (see J_TIFF_Parse).
bool parse_directory(J_TIFF_t *tiff, const unsigned char *data, size_t len, uint32_t offset,
                     uint64_t *budget, char *err, size_t err_size) {
    // Relies on the caller having stored the file's order mark in tiff first. On failure a partly
    // filled directory can remain in tiff, so the caller discards the whole object.
    const file_order fo{tiff->order[0] == 'M'};
    const bool swap = fo.big != host_big_endian();
    if (uint64_t(offset) + 2 > len) {
        J_set_error(err, err_size, "dir offset (%u) past end of file", offset);
        return false;
    }
    uint32_t n = fo.u16(data + offset);
    // The directory needs a 2-byte count, 12 bytes per entry and the 4-byte next offset. Checking
    // them together here lets the loop below read entries without further bounds checks.
    if (uint64_t(offset) + 2 + 12 * uint64_t(n) + 4 > len) {
        J_set_error(err, err_size, "ifd count (%u) would exceed file size", n);
        return false;
    }
    J_TIFF_Directory_t *d = J_TIFF_AddDirectory(tiff);
    if (!d) {
        J_set_error(err, err_size, "out of memory (directory realloc)");
        return false;
    }
    try {
        d->entries.reserve(n);
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "out of memory (ifds alloc)");
        return false;
    }
    // One flag per possible 16-bit tag, so finding duplicates takes constant time per entry.
    // Failure to allocate it is caught in J_TIFF_Parse.
    std::vector<bool> seen(65536);
    const unsigned char *p = data + offset + 2;
    for (uint32_t i = 0; i < n; i++, p += 12) {
        J_TIFF_IFDEntry_t e;
        e.tag = fo.u16(p);
        e.type = fo.u16(p + 2);
        e.count = fo.u32(p + 4);
        if (seen[e.tag]) {
            J_set_error(err, err_size, "duplicate tag 0x%04x found", e.tag);
            return false;
        }
        seen[e.tag] = true;
        uint64_t size = uint64_t(e.count) * J_TIFF_TypeSize(e.type);
        // An unknown type or a zero count gives size 0. The entry is kept with its tag, type and
        // count but no values, so an unfamiliar field does not make the file unreadable.
        if (size) {
            const unsigned char *src = p + 8;
            // Up to 4 bytes are stored in the entry's value field itself. For more, that field
            // holds the offset of the values, as with three SHORTs (6 bytes).
            if (size > 4) {
                uint32_t at = fo.u32(p + 8);
                if (uint64_t(at) + size > len) {
                    J_set_error(err, err_size,
                                "ifd 0x%04x value offset would extend past size of file", e.tag);
                    return false;
                }
                src = data + at;
            }
            try {
                e.values.resize(size_t(size));
            } catch (const std::bad_alloc &) {
                J_set_error(err, err_size, "out of memory (ifd value malloc %d)", int(size));
                return false;
            }
            convert(e.values.data(), src, size_t(size), e.type, swap);
        }
        // Room for n entries was reserved above, so this does not reallocate.
        d->entries.push_back(std::move(e));
    }
    d->next_offset = fo.u32(p);

    const J_TIFF_IFDEntry_t *so = J_TIFF_FindIFDEntry(d, J_TIFF_TAG_STRIPOFFSETS);
    if (!so) {
        J_set_error(err, err_size, "no ifd entry for StripOffsets found");
        return false;
    }
    if (so->count == 0) {
        J_set_error(err, err_size, "StripOffsets must not have a count of 0");
        return false;
    }
    if (!is_integer_type(so->type)) {
        J_set_error(err, err_size, "StripOffsets must be an integer datatype");
        return false;
    }
    const J_TIFF_IFDEntry_t *sc = J_TIFF_FindIFDEntry(d, J_TIFF_TAG_STRIPBYTECOUNTS);
    if (!sc) {
        J_set_error(err, err_size, "no ifd entry for StripByteCounts found");
        return false;
    }
    // Offsets and byte counts are paired by index, so the loops below need equally long lists.
    if (sc->count != so->count) {
        J_set_error(err, err_size,
                    "ifd entry StripByteCounts has different count than StripOffsets");
        return false;
    }
    if (!is_integer_type(sc->type)) {
        J_set_error(err, err_size, "StripByteCounts must be an integer datatype");
        return false;
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; i < sc->count; i++) sum += J_TIFF_IFDEntry_intval(sc, i);
    if (sum == 0) {
        J_set_error(err, err_size, "calculated strip size is 0");
        return false;
    }
    for (uint32_t i = 0; i < so->count; i++) {
        uint32_t off = J_TIFF_IFDEntry_intval(so, i), size = J_TIFF_IFDEntry_intval(sc, i);
        // Tested per strip, since a positive sum can still hide an empty strip among others.
        if (off == 0 || size == 0) {
            J_set_error(err, err_size, "strip %d has a zero offset or size", int(i));
            return false;
        }
        if (uint64_t(off) + size > len) {
            J_set_error(err, err_size, "strip %d would read past end of data (offset: %u size: %u)",
                        int(i), off, size);
            return false;
        }
    }
    // Strips that point at the same bytes again and again would let a small
    // file grow into a huge image; well-formed files never join more strip
    // bytes than they hold.
    if (sum > *budget) {
        J_set_error(err, err_size, "strip data (%llu bytes) exceeds file size",
                    static_cast<unsigned long long>(sum));
        return false;
    }
    *budget -= sum;
    try {
        d->image.reserve(size_t(sum));
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "out of memory (strip malloc %d bytes)", int(sum));
        return false;
    }
    // Every range was checked in the loop above before the first byte is copied. The strips are
    // joined in index order, whatever their order in the file.
    for (uint32_t i = 0; i < so->count; i++) {
        uint32_t off = J_TIFF_IFDEntry_intval(so, i), size = J_TIFF_IFDEntry_intval(sc, i);
        d->image.insert(d->image.end(), data + off, data + off + size);
    }
    return true;
}

}  // namespace

// Returns a new object to release with J_TIFF_Free, or null with everything freed. Values and
// image bytes are copied, so data need not outlive the call. At least 8 bytes are needed, the size
// of the header.
J_TIFF_t *J_TIFF_Parse(const unsigned char *data, size_t length, char *err, size_t err_size) {
    if (!data || length < 8) {
        J_set_error(err, err_size, "Not a TIFF. Image data not long enough");
        return nullptr;
    }
    bool big;
    if (data[0] == 'M' && data[1] == 'M')
        big = true;
    else if (data[0] == 'I' && data[1] == 'I')
        big = false;
    else {
        J_set_error(err, err_size, "Not a TIFF. Unknown endian format");
        return nullptr;
    }
    const file_order fo{big};
    uint16_t version = fo.u16(data + 2);
    if (version != 42) {
        J_set_error(err, err_size, "Not a Tiff. Invalid tiff version (%d != 42)", version);
        return nullptr;
    }
    J_TIFF_t *tiff = J_TIFF_New();
    if (!tiff) {
        J_set_error(err, err_size, "out of memory");
        return nullptr;
    }
    // Must be set before the first parse_directory call, which takes the byte order from here. It
    // also makes a later J_TIFF_Write keep the order of the source file.
    std::memcpy(tiff->order, data, 2);
    tiff->first_offset = fo.u32(data + 4);
    uint64_t budget = length;
    try {
        // A chain of next-directory offsets that comes back to one already
        // read would never end: every offset may be read once.
        std::set<uint32_t> visited;
        uint32_t offset = tiff->first_offset;
        for (;;) {
            if (!visited.insert(offset).second) {
                J_set_error(err, err_size, "directory loop at offset %u", offset);
                J_TIFF_Free(tiff);
                return nullptr;
            }
            if (!parse_directory(tiff, data, length, offset, &budget, err, err_size)) {
                J_TIFF_Free(tiff);
                return nullptr;
            }
            // parse_directory appends, so the last directory is the one just read.
            offset = tiff->dirs.back().next_offset;
            if (offset == 0)
                break;
        }
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "out of memory");
        J_TIFF_Free(tiff);
        return nullptr;
    }
    return tiff;
}

// Hands over the entries and image without copying them. Later directories in from move down by
// one index, so a loop that moves them all should keep taking index 0. Moving within one object is
// refused.
int J_TIFF_MoveDirectory(J_TIFF_t *to, J_TIFF_t *from, size_t index, char *err, size_t err_size) {
    if (!to || !from || index >= from->dirs.size()) {
        J_set_error(err, err_size, "Invalid params");
        return 0;
    }
    if (to == from) {
        J_set_error(err, err_size, "Directory already belongs to tiff");
        return 0;
    }
    try {
        to->dirs.push_back(std::move(from->dirs[index]));
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "Out of memory (move directory)");
        return 0;
    }
    // The moved directory still names its old owner, so the link must be updated.
    to->dirs.back().tiff = to;
    from->dirs.erase(from->dirs.begin() + std::ptrdiff_t(index));
    return 1;
}

// Makes an independent copy and appends it only when complete, so a failure while copying leaves
// to unchanged. Because the copy is finished before the array can grow, dir may itself belong to
// to.
int J_TIFF_CopyDirectory(J_TIFF_t *to, const J_TIFF_Directory_t *dir, char *err, size_t err_size) {
    if (!to || !dir) {
        J_set_error(err, err_size, "Invalid params");
        return 0;
    }
    J_TIFF_Directory_t copy;
    try {
        copy.image = dir->image;
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "Out of memory (copy directory, alloc strips)");
        return 0;
    }
    try {
        for (const J_TIFF_IFDEntry_t &e : dir->entries)
            if (!e.values.empty())
                copy.entries.push_back(e);
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "Out of memory (copy directory, alloc ifd value)");
        return 0;
    }
    try {
        to->dirs.push_back(std::move(copy));
    } catch (const std::bad_alloc &) {
        J_set_error(err, err_size, "Out of memory (move directory)");
        return 0;
    }
    to->dirs.back().tiff = to;
    return 1;
}
