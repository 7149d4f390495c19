// XML-over-HTTP framing of POS requests and replies.
#include "quilvar/pos/comm_xml.h"

#include <malloc.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jstdlib/wipe.h"
#include "quilvar/pos/comm_http.h"
#include "quilvar/pos/comm_std_resume.h"

namespace {

// Some HTTP head beyond the largest body we take.
constexpr size_t MAX_HTTP_MESSAGE = COMM_MAX_REQUEST + 64 * 1024;

comm_resume::Table<comm_http_wait> resume;

// Nodes a document may have whatever its size: room for every key a request
// may carry, each with its text, and the frame around them.
constexpr size_t MAX_NODES_FLOOR = 4 * COMM_MAX_KEYS + 64;

// An upper bound on the nodes a document makes: each element, comment or
// instruction opens with '<', each attribute has an '='.
size_t markup_count(std::string_view body) {
    size_t n = 0;
    for (char c : body) n += (c == '<') + (c == '=');
    return n;
}

bool ieq(const char *a, const char *b) {
    for (; *a && *b; a++, b++) {
        char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Reply keys become element names. The service's own keys are plain names,
// but a passthrough reply carries whatever keys the payment server sent, and
// one that is not an XML name would make the whole document unreadable for
// the POS; such characters are written as '_'.
std::string element_name(std::string_view key) {
    std::string name;
    for (unsigned char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c >= 0x80;
        name.push_back(ok ? char(c) : '_');
    }
    if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.')
        name.insert(name.begin(), '_');
    return name;
}

// Length of the valid UTF-8 sequence at s[i] (shortest form, no surrogates,
// at most U+10FFFF), or 0.
size_t utf8_len(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else
        return 0;
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; k++)
        if ((at(i + k) & 0xc0) != 0x80)
            return 0;
    return n;
}

// The reply document is UTF-8, but texts reach a reply in Latin-1 too: the
// payment server's and the tester's. One byte of them would make the whole
// document unreadable for a POS whose XML reader checks its input, so a byte
// that does not begin valid UTF-8 is written as the Latin-1 character it is;
// valid UTF-8 is kept as it is. The result may hold card data: the caller
// wipes it (it is made in one block, never grown).
//
// XML 1.0 has no form at all, not even a character reference, for the C0
// controls other than TAB, LF and CR, nor for U+FFFE and U+FFFF: a request
// value echoed in an error text could carry one and leave the POS with a
// document its reader refuses. Those are written as U+FFFD.
bool xml_forbidden(std::string_view s, size_t i, size_t n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 1)
        return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    return n == 3 && c == 0xef && static_cast<unsigned char>(s[i + 1]) == 0xbf &&
           static_cast<unsigned char>(s[i + 2]) >= 0xbe;
}

std::string utf8_text(std::string_view s) {
    std::string out;
    out.reserve(3 * s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_len(s, i);
        if (n && xml_forbidden(s, i, n)) {
            out.append("\xef\xbf\xbd");
            i += n;
        } else if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            const unsigned char c = static_cast<unsigned char>(s[i++]);
            out.push_back(char(0xc0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

struct WipedText {
    std::string text;
    explicit WipedText(std::string_view s) : text(utf8_text(s)) {}
    ~WipedText() { J_wipe(text.data(), text.size()); }
    const char *c_str() const { return text.c_str(); }
};

// A reply may carry card data. The document is written into a J_buf, which
// wipes what it leaves behind as it grows, and the XML library's own blocks
// (where it keeps the texts of a document being built) are wiped as they are
// given back: the library then allocates through here for the whole program,
// set up before main so that no document is alive when it changes.
struct buf_writer : pugi::xml_writer {
    J_buf_t *out = J_buf_create();
    ~buf_writer() { J_buf_destroy(out); }
    void write(const void *data, size_t size) override { J_buf_append(out, data, size); }
};

void *xml_alloc(size_t size) {
    return std::malloc(size);
}
void xml_free(void *p) {
    if (p)
        J_wipe(p, malloc_usable_size(p));
    std::free(p);
}
const bool xml_wipes = [] {
    pugi::set_memory_management_functions(xml_alloc, xml_free);
    return true;
}();

// Every XML reader folds a raw CR LF into LF, so a value's CR would be lost
// on the POS side; as a character reference it survives. The writer's own
// line ends are bare LF, so every CR it writes is a value's.
void append_cr_escaped(J_buf_t *out, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t cr = text.find('\r', at);
        size_t end = cr == std::string_view::npos ? text.size() : cr;
        J_buf_append(out, text.data() + at, end - at);
        if (cr == std::string_view::npos)
            break;
        J_buf_append_str(out, "&#13;");
        at = cr + 1;
    }
}

// A value this long is not put into the document: the document holds a
// token in its place, and the value is written escaped straight into the
// reply in pieces of this size. A reply then stays at about twice its size
// on its way out (the dictionary and the reply bytes) instead of six times
// (converted copy, document, written text, escaped text, HTTP message).
constexpr size_t XML_BIG_TEXT = 64 * 1024;

// Writes text as the XML writer writes element text (converted and escaped
// by it, piece by piece), and answers how many bytes that is; out NULL only
// counts.
size_t write_big_text(J_buf_t *out, std::string_view text) {
    size_t total = 0;
    for (size_t at = 0; at < text.size();) {
        // Cut before a byte that cannot continue a UTF-8 sequence, so no
        // sequence is split and each piece converts as the whole would.
        size_t cut = std::min(text.size(), at + XML_BIG_TEXT);
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80 &&
               cut < at + XML_BIG_TEXT + 4)
            cut++;
        pugi::xml_document piece;
        piece.append_child("x").text() = WipedText(text.substr(at, cut - at)).c_str();
        buf_writer w;
        piece.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        std::string_view written(reinterpret_cast<const char *>(J_buf_data(w.out)),
                                 J_buf_len(w.out));
        // "<x>" text "</x>"; an empty text is written "<x/>".
        std::string_view inner = written.size() >= 7 ? written.substr(3, written.size() - 7) : "";
        J_buf_t *tmp = J_buf_create();
        append_cr_escaped(tmp, inner);
        total += J_buf_len(tmp);
        if (out)
            J_buf_append(out, J_buf_data(tmp), J_buf_len(tmp));
        J_buf_destroy(tmp);
        at = cut;
    }
    return total;
}

// A token no value can hold by chance: letters and digits, which the writer
// leaves as they are, with 128 random bits.
std::string big_text_token(size_t index) {
    unsigned char r[16];
    if (RAND_bytes(r, sizeof r) != 1)
        for (size_t i = 0; i < sizeof r; i++) r[i] = static_cast<unsigned char>(std::rand());
    static const char hex[] = "0123456789abcdef";
    std::string t = "QVBIG";
    for (unsigned char c : r) {
        t.push_back(hex[c >> 4]);
        t.push_back(hex[c & 15]);
    }
    return t + "X" + std::to_string(index) + "X";
}

void write_reply(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict, const char *csv) {
    std::vector<std::pair<std::string, std::string_view>> big;  // token, text
    auto text_of = [&](std::string_view v) {
        if (v.size() < XML_BIG_TEXT)
            return WipedText(v);
        big.emplace_back(big_text_token(big.size()), v);
        return WipedText(big.back().first);
    };
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("PelloxResp");
    root.append_child("DataTransferStatus").append_attribute("code") = "SUCCESS";
    pugi::xml_node resp = root.append_child("Resp");
    resp.append_attribute("identifier") = WipedText(cs ? cs->identifier : std::string()).c_str();
    if (csv) {
        resp.append_child("code").text() = "SUCCESS";
        resp.append_child("DataBlock").text() = text_of(csv).c_str();
    } else if (dict) {
        for (const auto &[key, value] : dict->items)
            resp.append_child(WipedText(element_name(key)).c_str()).text() =
                text_of(std::string_view(value.c_str())).c_str();
    }
    buf_writer w;
    doc.save(w, "  ", pugi::format_indent, pugi::encoding_utf8);
    buf_writer escaped;
    append_cr_escaped(
        escaped.out,
        std::string_view(reinterpret_cast<const char *>(J_buf_data(w.out)), J_buf_len(w.out)));
    std::string_view small(reinterpret_cast<const char *>(J_buf_data(escaped.out)),
                           J_buf_len(escaped.out));

    // The document with each token in place of its text: its length first,
    // for the head, then its bytes.
    size_t length = small.size();
    for (const auto &[token, text] : big) length += write_big_text(nullptr, text) - token.size();
    comm_http_t *msg = comm_http_new();
    comm_http_set_version(msg, 0);
    comm_http_set_resp_code(msg, 200, "OK");
    comm_http_set_content(msg, "", 0);
    comm_http_set_header(msg, "Content-Length", std::to_string(length).c_str(), 1);
    std::optional<std::string> head = comm_http_gen_resp(msg);
    comm_http_free(msg);
    if (!head)
        return;
    buf->bytes.reserve(J_buf_len(buf) + head->size() + length);
    J_buf_append(buf, head->data(), head->size());
    size_t at = 0;
    for (const auto &[token, text] : big) {
        size_t where = small.find(token, at);
        if (where == std::string_view::npos)
            continue;
        J_buf_append(buf, small.data() + at, where - at);
        write_big_text(buf, text);
        at = where + token.size();
    }
    J_buf_append(buf, small.data() + at, small.size() - at);
}

}  // namespace

int comm_parse_xml(J_parser_t *parser, J_kvs_t *dict, comm_state_t *cs, char *err, size_t errlen) {
    if (err && errlen > 0)
        err[0] = '\0';
    const size_t len = J_parser_len(parser);
    const unsigned char *data = J_parser_data(parser);
    // Parsed only once it can be whole, which the reader tells from the bytes
    // that came since its last look.
    comm_http_wait wait;
    wait.max_body = COMM_MAX_REQUEST;
    resume.find(parser, data, len, &wait);
    std::unique_ptr<comm_http_t, void (*)(comm_http_t *)> msg(nullptr, comm_http_free);
    const int ready = comm_http_ready(data, len, &wait);
    if (ready == COMM_HTTP_READY) {
        char diag[256];
        msg.reset(comm_http_parse(data, len, 0, diag, sizeof diag));
    }
    if (!msg) {
        // Past the limits nothing tells where this request ends: all of it
        // goes, and the connection with it. A head over its limits (a flood
        // of header lines, not a request) goes without an answer; a body
        // over the limit is refused as soon as the head announces it, not
        // once it has arrived.
        if (ready == COMM_HTTP_HEAD_TOO_LARGE) {
            resume.forget(parser);
            J_parser_consume(parser, len);
            return COMM_PARSE_FATAL;
        }
        // A head that can never be read would hold the connection for good:
        // the POS waits for its answer and every request it sends after it
        // waits behind it. It is answered, and since where it ends cannot be
        // told (its length may be the broken part), the connection goes with
        // it, as for a request over the limits.
        if (ready == COMM_HTTP_MALFORMED) {
            resume.forget(parser);
            J_parser_consume(parser, len);
            return comm_parse_fail(err, errlen, COMM_BAD_HTTP_TEXT, COMM_PARSE_FATAL);
        }
        if (ready == COMM_HTTP_BODY_TOO_LARGE || len > MAX_HTTP_MESSAGE) {
            resume.forget(parser);
            J_parser_consume(parser, len);
            return comm_parse_fail(err, errlen, COMM_TOO_LARGE_TEXT, COMM_PARSE_FATAL);
        }
        resume.save(parser, data, len, wait);
        return COMM_PARSE_INCOMPLETE;
    }
    // The message is whole: every buffered byte goes, also any that follow it.
    resume.forget(parser);
    J_parser_consume(parser, len);

    std::string body;
    if (comm_http_get_content(msg.get(), &body) == 0)
        return comm_parse_fail(err, errlen, "No content returned");
    // Parsed in place, so the texts (a password among them) stay in body,
    // which is wiped on every way out.
    struct Wipe {
        std::string &s;
        ~Wipe() { J_wipe(s.data(), s.size()); }
    } wipe{body};
    // Each element and attribute costs the XML library a node of 40 to 64
    // bytes, far more than the few bytes it may take in the body: a body of
    // nothing but empty elements would cost sixteen times its size. Beyond a
    // node for every 16 bytes (and a floor that leaves room for every key a
    // request may carry) the body is refused unread, so a document costs at
    // most about four times its size.
    if (markup_count(body) > MAX_NODES_FLOOR + body.size() / 16)
        return comm_parse_fail(err, errlen, COMM_TOO_MANY_KEYS_TEXT);
    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return comm_parse_fail(err, errlen, "Could not parse XML data");

    pugi::xml_node trans;
    int count = 0;
    for (pugi::xml_node top : doc.children()) {
        if (top.type() != pugi::node_element || !ieq(top.name(), "PelloxTrans"))
            continue;
        for (pugi::xml_node t : top.children()) {
            if (t.type() == pugi::node_element && ieq(t.name(), "Trans")) {
                trans = t;
                count++;
            }
        }
    }
    if (count != 1)
        return comm_parse_fail(
            err, errlen, "Multiple XML transactions detected! Only one XML transaction is allowed");

    const char *identifier = trans.attribute("identifier").value();
    if (!*identifier)
        return comm_parse_fail(err, errlen, "XML transaction missing identifier");
    if (cs)
        cs->identifier = identifier;

    size_t pairs = 0;
    for (pugi::xml_node child : trans.children()) {
        if (child.type() != pugi::node_element || !*child.name())
            continue;
        pugi::xml_node only = child.first_child();
        if (!only || only.next_sibling())
            continue;
        if (only.type() != pugi::node_pcdata && only.type() != pugi::node_cdata)
            continue;
        if (++pairs > COMM_MAX_KEYS) {
            J_kvs_clear(dict);
            return comm_parse_fail(err, errlen, COMM_TOO_MANY_KEYS_TEXT);
        }
        std::string_view value = trim_ws(only.value());
        J_kvs_setn(dict, child.name(), value.data(), value.size());
    }
    return COMM_PARSE_COMPLETE;
}

void comm_write_io_xml_kvs(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict) {
    write_reply(buf, cs, dict, nullptr);
}

void comm_write_io_xml_csv(J_buf_t *buf, const comm_state_t *cs, const char *csv) {
    write_reply(buf, cs, nullptr, csv ? csv : "");
}

void comm_write_io_xml(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict, const char *csv) {
    write_reply(buf, cs, dict, csv);
}
