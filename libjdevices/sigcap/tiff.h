#pragma once
// A small reader and writer of baseline TIFF files with strip images. A file
// is held as an object of directories (IFDs), each with its entries and one
// image: the strips of a parsed file joined in order. Writing lays a file out
// deterministically: header, then per directory the IFD, the values that do
// not fit in an entry, and the image, each on an even offset.
//
// Errors come back as a failing result and a text written into the caller's
// buffer (cut to its size and always terminated; no buffer, no text).
// Buffers returned by J_TIFF_Write come from malloc.
#include <cstddef>
#include <cstdint>
#include <vector>

enum {
    J_TIFF_BYTE = 1,
    J_TIFF_ASCII = 2,
    J_TIFF_SHORT = 3,
    J_TIFF_LONG = 4,
    J_TIFF_RATIONAL = 5,
    J_TIFF_SBYTE = 6,
    J_TIFF_UNDEFINED = 7,
    J_TIFF_SSHORT = 8,
    J_TIFF_SLONG = 9,
    J_TIFF_SRATIONAL = 10,
    J_TIFF_FLOAT = 11,
    J_TIFF_DOUBLE = 12,
};

enum {
    J_TIFF_TAG_IMAGEWIDTH = 256,
    J_TIFF_TAG_IMAGELENGTH = 257,
    J_TIFF_TAG_COMPRESSION = 259,
    J_TIFF_TAG_PHOTOMETRIC = 262,
    J_TIFF_TAG_STRIPOFFSETS = 273,
    J_TIFF_TAG_ROWSPERSTRIP = 278,
    J_TIFF_TAG_STRIPBYTECOUNTS = 279,
    J_TIFF_TAG_XRESOLUTION = 282,
    J_TIFF_TAG_YRESOLUTION = 283,
};

// Modes of J_TIFF_AddIFDEntry.
enum { J_TIFF_ADD_NEW = 0, J_TIFF_ADD_REPLACE = 1, J_TIFF_ADD_APPEND = 2 };

struct J_TIFF;
struct J_TIFF_Directory;

struct J_TIFF_IFDEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value_offset = 0;          // set by the writer; 0: values inside the entry
    std::vector<unsigned char> values;  // count elements in host byte order (ASCII with its NUL)
};

struct J_TIFF_Directory {
    std::vector<J_TIFF_IFDEntry> entries;
    uint32_t next_offset = 0;
    std::vector<unsigned char> image;
    J_TIFF *tiff = nullptr;
};

// Directories live in one array: adding one may move the others, so a
// directory (or entry) pointer is valid until the next directory (entry) is
// added to the same object.
struct J_TIFF {
    char order[2] = {'M', 'M'};  // "MM" big-endian, "II" little-endian
    uint16_t version = 42;
    uint32_t first_offset = 8;
    std::vector<J_TIFF_Directory> dirs;
};

typedef struct J_TIFF J_TIFF_t;
typedef struct J_TIFF_Directory J_TIFF_Directory_t;
typedef struct J_TIFF_IFDEntry J_TIFF_IFDEntry_t;

J_TIFF_t *J_TIFF_New(void);
void J_TIFF_Free(J_TIFF_t *tiff);
J_TIFF_Directory_t *J_TIFF_AddDirectory(J_TIFF_t *tiff);
int J_TIFF_Directory_AddImage(J_TIFF_Directory_t *dir, const void *data, size_t length);

// Adds one value (for ASCII the whole NUL-terminated text) to entry `tag`.
int J_TIFF_AddIFDEntry(J_TIFF_Directory_t *dir, int mode, uint16_t tag, uint16_t type,
                       const void *value, char *err, size_t err_size);
int J_TIFF_RemoveIFDEntry(J_TIFF_Directory_t *dir, uint16_t tag, char *err, size_t err_size);
J_TIFF_IFDEntry_t *J_TIFF_FindIFDEntry(J_TIFF_Directory_t *dir, uint16_t tag);
// Value `index` of an 8, 16 or 32-bit integer entry, unsigned; 0 otherwise.
uint32_t J_TIFF_IFDEntry_intval(const J_TIFF_IFDEntry_t *entry, uint32_t index);

unsigned char *J_TIFF_Write(J_TIFF_t *tiff, size_t *length, char *err, size_t err_size);
J_TIFF_t *J_TIFF_Parse(const unsigned char *data, size_t length, char *err, size_t err_size);

int J_TIFF_MoveDirectory(J_TIFF_t *to, J_TIFF_t *from, size_t index, char *err, size_t err_size);
int J_TIFF_CopyDirectory(J_TIFF_t *to, const J_TIFF_Directory_t *dir, char *err, size_t err_size);

const char *J_TIFF_TagName(uint16_t tag);
const char *J_TIFF_TypeName(uint16_t type);
// Bytes per value of a type; 0 for an unknown type.
size_t J_TIFF_TypeSize(uint16_t type);
// Orders two J_TIFF_IFDEntry_t by tag (qsort shape).
int J_TIFF_qsort_callback(const void *a, const void *b);
