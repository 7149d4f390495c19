// BER-TLV as EMV uses it: tags of one or more bytes (low five bits all set in
// the first byte means more bytes follow, each with bit 8 set but the last),
// definite lengths (short form below 0x80, else 0x81..0x84 and that many
// length bytes), constructed tags (bit 6 of the first byte) holding TLV
// themselves. Every read is checked against the end of its own level, so a
// length that runs past its template or the input is an error, not a read.
#include "jtlv/tlv.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"
#include "tlv_internal.h"

namespace {

// TLV data is card data: what is decoded or encoded here is wiped on the way out.
using Bytes = J_wiped<std::vector<unsigned char>>;
using WipedString = J_wiped<std::string>;

void clear_err(char *err, size_t errlen) {
    if (err && errlen)
        err[0] = '\0';
}

char *dup_text(const std::string &s) {
    char *out = static_cast<char *>(malloc(s.size() + 1));
    if (!out)
        return nullptr;
    memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

// Reads a tag at data[*pos], moving *pos past it. end is the end of the
// current level.
bool read_tag(const unsigned char *data, size_t end, size_t *pos, char *err, size_t errlen) {
    size_t p = *pos;
    if (p >= end) {
        J_set_error(err, errlen, "truncated tag");
        return false;
    }
    unsigned char first = data[p++];
    if ((first & 0x1F) == 0x1F) {
        size_t n = 1;
        for (;;) {
            if (p >= end) {
                J_set_error(err, errlen, "truncated tag");
                return false;
            }
            unsigned char b = data[p++];
            if (++n > J_TLV_MAX_TAG_BYTES) {
                J_set_error(err, errlen, "tag too long");
                return false;
            }
            if (!(b & 0x80))
                break;
        }
    }
    *pos = p;
    return true;
}

bool read_length(const unsigned char *data, size_t end, size_t *pos, size_t *len, char *err,
                 size_t errlen) {
    size_t p = *pos;
    if (p >= end) {
        J_set_error(err, errlen, "truncated length");
        return false;
    }
    unsigned char b = data[p++];
    size_t value = b;
    if (b & 0x80) {
        size_t n = b & 0x7F;
        if (n == 0) {
            J_set_error(err, errlen, "indefinite length");
            return false;
        }
        if (n > J_TLV_MAX_LEN_BYTES) {
            J_set_error(err, errlen, "length field too long");
            return false;
        }
        if (end - p < n) {
            J_set_error(err, errlen, "truncated length");
            return false;
        }
        value = 0;
        for (size_t i = 0; i < n; i++) value = (value << 8) | data[p++];
    }
    if (value > end - p) {
        J_set_error(err, errlen, "length past end of data");
        return false;
    }
    *len = value;
    *pos = p;
    return true;
}

// Walks the objects in data[begin, end). With a set, stores each one; without,
// only checks (the content of a template). Depth counts the templates around.
bool parse_level(const unsigned char *data, size_t begin, size_t end, int depth, J_kvs_t *set,
                 char *err, size_t errlen) {
    size_t pos = begin;
    while (pos < end) {
        if (data[pos] == 0x00) {  // padding between objects
            pos++;
            continue;
        }
        size_t tag_at = pos;
        if (!read_tag(data, end, &pos, err, errlen))
            return false;
        size_t tag_len = pos - tag_at;
        size_t len = 0;
        if (!read_length(data, end, &pos, &len, err, errlen))
            return false;
        if (data[tag_at] & 0x20) {
            if (depth + 1 > J_TLV_MAX_DEPTH) {
                J_set_error(err, errlen, "nesting too deep");
                return false;
            }
            if (!parse_level(data, pos, pos + len, depth + 1, nullptr, err, errlen))
                return false;
        }
        if (set) {
            std::string tag = J_hex_encode(data + tag_at, tag_len);
            WipedString value{J_hex_encode(data + pos, len)};
            J_kvs_set(set, tag.c_str(), value.v.c_str());
        }
        pos += len;
    }
    return true;
}

// A tag in hexadecimal to its bytes; false unless it is exactly one
// well-formed tag.
bool tag_bytes(const char *tag, std::vector<unsigned char> *out) {
    if (!tag || !*tag)
        return false;
    std::vector<unsigned char> b;
    if (!J_hex_decode(tag, &b) || b.empty() || b[0] == 0x00)
        return false;
    size_t pos = 0;
    if (!read_tag(b.data(), b.size(), &pos, nullptr, 0) || pos != b.size())
        return false;
    *out = std::move(b);
    return true;
}

void append_object(std::vector<unsigned char> *out, const std::vector<unsigned char> &tag,
                   const std::vector<unsigned char> &value) {
    out->insert(out->end(), tag.begin(), tag.end());
    size_t n = value.size();
    if (n < 0x80) {
        out->push_back(static_cast<unsigned char>(n));
    } else {
        int bytes = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFF ? 3 : 4;
        out->push_back(static_cast<unsigned char>(0x80 | bytes));
        for (int i = bytes - 1; i >= 0; i--)
            out->push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    out->insert(out->end(), value.begin(), value.end());
}

bool append_entry(std::vector<unsigned char> *out, const char *tag, const char *value, char *err,
                  size_t errlen) {
    std::vector<unsigned char> t;
    if (!tag_bytes(tag, &t)) {
        J_set_error(err, errlen, "bad tag %.8s", tag ? tag : "");
        return false;
    }
    Bytes v;
    if (!J_hex_decode(value ? value : "", &v.v)) {
        J_set_error(err, errlen, "bad value of %.8s", tag);
        return false;
    }
    if (v.v.size() > 0xFFFFFFFFu) {
        J_set_error(err, errlen, "value too long");
        return false;
    }
    append_object(out, t, v.v);
    return true;
}

char *output_bytes(const std::vector<unsigned char> &bytes) {
    WipedString hex{J_hex_encode(bytes.data(), bytes.size())};
    return dup_text(hex.v);
}

bool insert_value(J_tlv_set_t *set, const char *tag, const std::string &hex_value, char *err,
                  size_t errlen) {
    std::vector<unsigned char> t;
    if (!set) {
        J_set_error(err, errlen, "no set");
        return false;
    }
    if (!tag_bytes(tag, &t)) {
        J_set_error(err, errlen, "bad tag %.8s", tag ? tag : "");
        return false;
    }
    std::string key = J_hex_encode(t.data(), t.size());
    J_kvs_set(set, key.c_str(), hex_value.c_str());
    clear_err(err, errlen);
    return true;
}

}  // namespace

namespace jtlv {

std::string upper_hex(std::string_view s) {
    return J_str_upper(s);
}

}  // namespace jtlv

J_tlv_set_t *J_tlv_parse_tlv_bin(const unsigned char *data, size_t len, char *err, size_t errlen) {
    J_kvs_t *set = J_kvs_create(1);
    if (!set) {
        J_set_error(err, errlen, "out of memory");
        return nullptr;
    }
    if (len && !data)
        len = 0;
    if (!parse_level(data, 0, len, 0, set, err, errlen)) {
        J_kvs_destroy(set);
        return nullptr;
    }
    clear_err(err, errlen);
    return set;
}

J_tlv_set_t *J_tlv_parse_tlv(const char *hex, char *err, size_t errlen) {
    Bytes b;
    if (hex && !J_hex_decode(hex, &b.v)) {
        J_set_error(err, errlen, "not hexadecimal");
        return nullptr;
    }
    return J_tlv_parse_tlv_bin(b.v.data(), b.v.size(), err, errlen);
}

char *J_tlv_output_tlv(const J_tlv_set_t *set, const char *tag, char *err, size_t errlen) {
    if (!set) {
        J_set_error(err, errlen, "no set");
        return nullptr;
    }
    Bytes out;
    if (tag && *tag) {
        const char *value = J_kvs_get(set, tag);
        if (!value) {
            J_set_error(err, errlen, "tag %.8s not found", tag);
            return nullptr;
        }
        if (!append_entry(&out.v, tag, value, err, errlen))
            return nullptr;
    } else {
        // Room for everything at once: a growing vector frees its old block
        // with the card data in it. Per object the tag is half its key's
        // length, the length field at most 5 bytes, the value half its text.
        size_t room = 0;
        for (size_t i = 0; i < J_kvs_count(set); i++)
            room += strlen(J_kvs_key_at(set, i)) / 2 + 5 + strlen(J_kvs_value_at(set, i)) / 2;
        out.v.reserve(room);
        for (size_t i = 0; i < J_kvs_count(set); i++)
            if (!append_entry(&out.v, J_kvs_key_at(set, i), J_kvs_value_at(set, i), err, errlen))
                return nullptr;
    }
    clear_err(err, errlen);
    return output_bytes(out.v);
}

char *J_tlv_merge_tlv(const char *first, const char *second, char *err, size_t errlen) {
    J_kvs_t *a = J_tlv_parse_tlv(first, err, errlen);
    if (!a)
        return nullptr;
    J_kvs_t *b = J_tlv_parse_tlv(second, err, errlen);
    if (!b) {
        J_kvs_destroy(a);
        return nullptr;
    }
    J_tlv_merge_set(a, b);
    char *out = J_tlv_output_tlv(a, nullptr, err, errlen);
    J_kvs_destroy(a);
    J_kvs_destroy(b);
    return out;
}

void J_tlv_merge_set(J_tlv_set_t *dst, const J_tlv_set_t *src) {
    if (!dst || !src)
        return;
    J_kvs_merge(dst, src);
}

bool J_tlv_tag_insert_ascii(J_tlv_set_t *set, const char *tag, const char *text, char *err,
                            size_t errlen) {
    const char *t = text ? text : "";
    WipedString hex{J_hex_encode(reinterpret_cast<const unsigned char *>(t), strlen(t))};
    return insert_value(set, tag, hex.v, err, errlen);
}

bool J_tlv_tag_insert_binary(J_tlv_set_t *set, const char *tag, const char *hex, char *err,
                             size_t errlen) {
    Bytes b;
    if (!J_hex_decode(hex ? hex : "", &b.v)) {
        J_set_error(err, errlen, "bad value of %.8s", tag ? tag : "");
        return false;
    }
    WipedString norm{J_hex_encode(b.v.data(), b.v.size())};
    return insert_value(set, tag, norm.v, err, errlen);
}

const char *J_tlv_tag_get_data_raw(const J_tlv_set_t *set, const char *tag) {
    if (!set || !tag)
        return nullptr;
    return J_kvs_get(set, tag);
}

bool J_tlv_tag_get_data(const J_tlv_set_t *set, const char *tag, char *buf, size_t bufsize) {
    if (!buf || bufsize == 0)
        return false;
    buf[0] = '\0';
    const char *raw = J_tlv_tag_get_data_raw(set, tag);
    if (!raw)
        return false;
    const jtlv::TagInfo *info = jtlv::find_tag(tag);
    char format = info ? info->format : 'b';
    WipedString text;
    if (format == 'a') {
        Bytes b;
        if (J_hex_decode(raw, &b.v))
            text.v.assign(b.v.begin(), b.v.end());
    } else {
        text.v = raw;
        if (format == 't' || format == 'c') {
            while (!text.v.empty() && text.v.back() == 'F') text.v.pop_back();
            if (format == 't')
                for (char &c : text.v)
                    if (c == 'D')
                        c = '=';
        }
    }
    // A text value may hold a zero byte; the copy ends there like any C text.
    size_t n = strnlen(text.v.c_str(), text.v.size());
    if (n > bufsize - 1)
        n = bufsize - 1;
    memcpy(buf, text.v.data(), n);
    buf[n] = '\0';
    return true;
}

namespace {

// One line per tag, the content of templates below them indented, so that
// card data inside a record template is masked like card data outside it.
// A template whose content does not parse (built by hand) is masked whole.
void dump_set(const J_tlv_set_t *set, int depth, std::string *out) {
    char line[64];
    for (size_t i = 0; i < J_kvs_count(set); i++) {
        const char *tag = J_kvs_key_at(set, i);
        const char *value = J_kvs_value_at(set, i);
        const char *name = J_tlv_tag_name(tag);
        out->append(2 * depth, ' ');
        *out += tag;
        if (*name) {
            *out += ' ';
            *out += name;
        }
        snprintf(line, sizeof line, " [%zu]:", strlen(value) / 2);
        *out += line;
        std::vector<unsigned char> t;
        bool constructed = tag_bytes(tag, &t) && (t[0] & 0x20);
        J_kvs_t *inner = constructed ? J_tlv_parse_tlv(value, nullptr, 0) : nullptr;
        if (inner) {
            *out += '\n';
            dump_set(inner, depth + 1, out);
            J_kvs_destroy(inner);
            continue;
        }
        *out += ' ';
        *out += (constructed || jtlv::is_sensitive(tag)) ? "<masked>" : value;
        *out += '\n';
    }
}

}  // namespace

char *J_tlv_dump(const J_tlv_set_t *set) {
    WipedString out;
    if (set)
        dump_set(set, 0, &out.v);
    return dup_text(out.v);
}

void J_tlv_free(char *text) {
    if (!text)
        return;
    J_wipe(text, strlen(text));
    free(text);
}
