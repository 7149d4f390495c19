// HTTP messages: reader, response and request writers, URL coding.
#include "quilvar/pos/comm_http.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <memory>
#include <string_view>

#include "jstdlib/text.h"
#include "jstdlib/wipe.h"

namespace {

// ASCII letters alone change, whatever the locale; other bytes, those above 127 included, come
// back as they went in.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool ieq(std::string_view a, std::string_view b) {
    return J_str_ieq(a, b);
}

// The length test comes first, so a text shorter than the prefix is a plain no.
bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ieq(s.substr(0, prefix.size()), prefix);
}

// Offset of the first match in any case at or after from, or npos. The loop adds to i rather than
// subtracting sizes, so a from beyond the end ends the search instead of wrapping around.
size_t ifind(std::string_view s, std::string_view needle, size_t from = 0) {
    if (needle.size() > s.size())
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= s.size(); i++)
        if (ieq(s.substr(i, needle.size()), needle))
            return i;
    return std::string_view::npos;
}

// Leading decimal digits with an optional sign, after optional blanks, as
// atoi reads them. False when there are no digits.
bool read_decimal(std::string_view s, int64_t *out) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    bool neg = false;
    // A sign counts once: "-5" gives -5, while "--5" has no digit after the first sign and is
    // refused.
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        neg = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
        return false;
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        // The bound leaves room for one more digit: below it v * 10 + 9 still fits an int64_t.
        // Digits after saturation are not looked at, and the sign is applied afterwards, so the
        // lowest result is -INT64_MAX.
        if (v > (INT64_MAX - 9) / 10) {
            v = INT64_MAX;  // saturate: far more than any buffer holds
            break;
        }
        v = v * 10 + (s[i] - '0');
    }
    *out = neg ? -v : v;
    // Text after the digits is no error: "12abc" reads as 12.
    return true;
}

// Gives the value of the match numbered index, counted from 0 in message order. The pointer goes
// into msg->headers, so adding or erasing a header can invalidate it.
const std::string *find_header(const comm_http_t *msg, std::string_view name, size_t index) {
    if (!msg || name.empty())
        return nullptr;
    // The name is compared before index is counted down, so headers with other names do not use up
    // the count.
    for (const auto &[n, v] : msg->headers)
        if (ieq(n, name) && index-- == 0)
            return &v;
    return nullptr;
}

// Why parse_one found no message, for comm_http_ready.
struct Why {
    // HEAD means the head has not ended yet, NEVER that more bytes will not help, NEED that a
    // Content-Length body is short, CHUNKS that a chunked body may still grow, and TOO_LARGE that
    // the head is over the limits.
    enum { HEAD, NEVER, NEED, CHUNKS, TOO_LARGE } kind = HEAD;
    size_t at = 0;        // NEED: bytes the message takes; CHUNKS: where its body starts
    size_t head_end = 0;  // NEED: where the body starts
};

// Size line of a chunk (without its CR LF): hexadecimal digits, blanks and
// tabs ignored, anything from ';' on ignored. False when it has no digits,
// any other character, or a size past SIZE_MAX.
bool read_chunk_size(const unsigned char *line, size_t n, size_t *out) {
    size_t size = 0;
    // Digits are counted apart from the value, since a size of 0 is legal and an empty line is
    // not, yet both leave size at 0.
    size_t digits = 0;
    for (size_t k = 0; k < n && line[k] != ';'; k++) {
        unsigned char c = line[k];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c == ' ' || c == '\t')
            continue;
        else
            return false;
        // A size with any of its top four bits set would lose them in the shift below, so it is
        // refused here before it can wrap to a small number.
        if (size > (SIZE_MAX >> 4))
            return false;
        // For "1a;x" size goes 0, 1, then 16 + 10 = 26, and the loop ends at the ';'.
        size = (size << 4) | size_t(d);
        digits++;
    }
    *out = size;
    return digits > 0;  // no size at all is not the last chunk
}

// One message starting at data[0]. Sets *used to the bytes it took (head and
// body) so a 100 Continue can be skipped.
comm_http_t *parse_one(const unsigned char *data, size_t len, int keep_partial, char *err,
                       size_t errlen, bool *interim, size_t *used, Why *why = nullptr) {
    // Callers that don't ask for the reason get a local to write to, so the code below sets why
    // without testing it.
    Why ignored;
    if (!why)
        why = &ignored;
    // Stays HEAD until the empty line is found, which tells comm_http_ready that the head is still
    // open.
    why->kind = Why::HEAD;
    *interim = false;
    std::string_view all(reinterpret_cast<const char *>(data), len);

    // Head: lines cut at LF with CR removed, ending at the first empty line.
    // Each line is a view into data; only a line with a CR inside it (not
    // just before its LF) is copied, to take the CR out.
    std::string_view lines[COMM_HTTP_MAX_HEADERS + 1];
    size_t nlines = 0;
    std::forward_list<std::string> copies;  // nodes stay put: views into them hold
    size_t pos = 0;
    size_t head_end = std::string_view::npos;
    while (pos < all.size()) {
        size_t lf = all.find('\n', pos);
        // A last line without its LF is not taken, as the rest of it may still come.
        if (lf == std::string_view::npos)
            break;
        std::string_view line = all.substr(pos, lf - pos);
        pos = lf + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The usual line is used in place. One with an inner CR is rebuilt in copies, which lives
        // until the function returns, so the view stored in lines stays valid.
        if (line.find('\r') != std::string_view::npos) {
            std::string &c = copies.emplace_front();
            for (char ch : line)
                if (ch != '\r')
                    c.push_back(ch);
            line = c;
        }
        if (line.empty()) {
            head_end = pos;
            break;
        }
        // Tested before the store, since lines has room for the start line and
        // COMM_HTTP_MAX_HEADERS more: with 101 stored, one further non-empty line is too many.
        if (nlines == COMM_HTTP_MAX_HEADERS + 1 || pos > COMM_HTTP_MAX_HEAD) {
            why->kind = Why::TOO_LARGE;
            return nullptr;
        }
        lines[nlines++] = line;
    }
    if (head_end == std::string_view::npos) {
        // Without an end in sight the head is at least as long as the bytes held, so passing the
        // limit settles it now.
        if (all.size() > COMM_HTTP_MAX_HEAD)
            why->kind = Why::TOO_LARGE;
        return nullptr;
    }
    // The empty line leaves the loop before the limit test there, so the final length is checked
    // here. The nlines test also keeps lines[0] and nlines - 1 below meaningful.
    if (nlines == 0 || head_end > COMM_HTTP_MAX_HEAD) {
        if (head_end > COMM_HTTP_MAX_HEAD)
            why->kind = Why::TOO_LARGE;
        return nullptr;
    }
    // From here on the head is whole: more bytes can only complete the body.
    why->kind = Why::NEVER;

    // Held by a unique_ptr so that the failing returns below free it; release() hands it to the
    // caller.
    auto msg = std::make_unique<comm_http_t>();
    const std::string_view start = lines[0];
    // The version is looked for anywhere in the start line, which serves both a request, where it
    // comes last, and a response, where it comes first.
    if (ifind(start, "HTTP/1.1") != std::string_view::npos)
        msg->version = 1;
    else if (ifind(start, "HTTP/1.0") != std::string_view::npos)
        msg->version = 0;
    else
        return nullptr;

    // A start line with neither method in front is read as a status line.
    if (istarts(start, "GET") || istarts(start, "POST")) {
        size_t method = istarts(start, "GET") ? 3 : 4;
        msg->kind = method == 3 ? COMM_HTTP_GET : COMM_HTTP_POST;
        // The search starts after the method. In "GET /a HTTP/1.1" method is 3 and " HTTP" is at
        // 6, so the three characters from 3 are " /a", and the path becomes "/a" once its blank is
        // dropped.
        size_t http = ifind(start, " HTTP", method);
        if (http == std::string_view::npos)
            return nullptr;
        std::string_view path = start.substr(method, http - method);
        while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
        msg->path.assign(path);
    } else {
        // The code sits at a fixed place: "HTTP/1.1 " takes 9 characters, the code the next 3, and
        // the reason starts at 13. A shorter line, or one without digits there, leaves code at 0
        // and is refused, which keeps 0 free to mean a request.
        int64_t code = 0;
        if (start.size() > 11)
            read_decimal(start.substr(9, 3), &code);
        if (code <= 0 || code > 999)
            return nullptr;
        msg->status = int32_t(code);
        if (start.size() > 13)
            msg->reason.assign(start.substr(13));
    }

    msg->headers.reserve(nlines - 1);
    for (size_t i = 1; i < nlines; i++) {
        const std::string_view line = lines[i];
        // The first colon splits the line, so "Host: a:80" gives the value "a:80".
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') v++;
            msg->headers.emplace_back(line.substr(0, colon), line.substr(v));
        } else if (line[0] == ' ' || line[0] == '\t') {
            size_t v = line.find_first_not_of(" \t");
            if (v != std::string_view::npos && !msg->headers.empty())
                msg->headers.back().second += line.substr(v);
        }
    }
    // Counted from the start of this message, not of the caller's buffer: blanks or a 100 Continue
    // before it are not included.
    msg->head_len = head_end;

    // A 100 response is reported through interim and used, not as a message; the caller moves on
    // by used and reads again.
    if (msg->status == 100) {
        *interim = true;
        *used = head_end;
        return nullptr;
    }

    const size_t available = len - head_end;
    // Starts as everything after the head; a positive Content-Length narrows it below.
    size_t body_len = available;
    int64_t clen = 0;
    const std::string *cl = find_header(msg.get(), "Content-Length", 0);
    if (cl && read_decimal(*cl, &clen)) {
        // Negative lengths go first, which makes the casts to unsigned below exact.
        if (clen < 0) {
            J_set_error(err, errlen, "invalid content length");
            return nullptr;
        }
        if (uint64_t(clen) > available) {
            // The text is set even when a partial message is then returned, so err can be filled
            // on a non-null result.
            J_set_error(err, errlen, "need more bytes, expecting %zu have %zu", size_t(clen),
                        available);
            if (!keep_partial) {
                why->kind = Why::NEED;
                // Counted from data[0] of this call: a head of 40 bytes with a length of 10 gives
                // 50, whether 0 or 9 of the body bytes are there.
                why->at = head_end + size_t(clen);
                why->head_end = head_end;
                return nullptr;
            }
            // The body so far goes in as it stands, before any look at Transfer-Encoding, and
            // complete stays 0.
            msg->content.assign(all.substr(head_end));
            *used = len;
            return msg.release();
        }
        if (clen > 0) {
            // Surplus bytes are noted in err but do not fail the message; they stay out of
            // content.
            if (uint64_t(clen) < available)
                J_set_error(err, errlen, "more bytes in buffer, expecting %zu have %zu",
                            size_t(clen), available);
            body_len = size_t(clen);
        }
    }
    std::string_view body = all.substr(head_end, body_len);

    const std::string *te = find_header(msg.get(), "Transfer-Encoding", 0);
    // The whole value has to be "chunked", in any case; a list of codings does not match and the
    // body is then taken as it is.
    if (te && ieq(*te, "chunked")) {
        // A body that is all the bytes there are may still grow; one of a
        // given length is what it is.
        if (clen == 0) {
            // Set before decoding starts, so a failure below tells comm_http_ready to walk the
            // chunks itself and judge whether they are short or bad. With a positive length the
            // reason stays NEVER.
            why->kind = Why::CHUNKS;
            why->at = head_end;
        }
        if (body.empty())
            return nullptr;
        // Decoded in one block (it is never longer than the body), since a
        // body carries a password: growing would leave copies in the blocks
        // given back, and a body that fails is wiped before it goes.
        std::string decoded;
        decoded.reserve(body.size());
        struct Wipe {
            std::string &s;
            ~Wipe() { J_wipe(s.data(), s.size()); }
        } wipe{decoded};
        size_t off = 0;
        for (;;) {
            size_t consumed = 0;
            // Running out of bytes before the zero-size chunk is a failure too, so a cut-off
            // chunked body is not returned as a message, even with keep_partial.
            if (off >= body.size() ||
                !comm_http_process_chunksection(
                    reinterpret_cast<const unsigned char *>(body.data()) + off, body.size() - off,
                    &decoded, &consumed))
                return nullptr;
            // Zero consumed marks the last chunk; bytes after its size line are not decoded.
            if (consumed == 0)
                break;
            off += consumed;
        }
        msg->content = std::move(decoded);
    } else {
        msg->content.assign(body);
    }
    msg->complete = 1;
    *used = head_end + body_len;
    return msg.release();
}

}  // namespace

// The caller owns the result and gives it back through comm_http_free, which also wipes the
// content.
comm_http_t *comm_http_new(void) {
    return new comm_http_t();
}

// Null is accepted. The wipe has to come before delete, while the content still belongs to the
// message.
void comm_http_free(comm_http_t *msg) {
    if (!msg)
        return;
    if (!msg->content.empty())
        J_wipe(msg->content.data(), msg->content.size());  // POS bodies carry passwords
    delete msg;
}

comm_http_t *comm_http_parse(const unsigned char *data, size_t len, int keep_partial, char *err,
                             size_t errlen) {
    if (err && errlen > 0)
        err[0] = '\0';
    if (!data || len == 0 || data[0] == '\0')
        return nullptr;
    // Each round starts at off, past leading blanks and any 100 Continue heads already read, so
    // several of them in a row are skipped.
    size_t off = 0;
    for (;;) {
        while (off < len && (data[off] == '\r' || data[off] == '\n' || data[off] == ' ')) off++;
        if (off >= len)
            return nullptr;
        bool interim = false;
        size_t used = 0;
        comm_http_t *msg =
            parse_one(data + off, len - off, keep_partial, err, errlen, &interim, &used);
        if (!interim)
            return msg;
        // used is the length of a whole head here, so off grows each time and the loop ends.
        off += used;  // 100 Continue has no body: read what follows it
    }
}

namespace {

// The same bytes comm_http_parse and the chunk decoder skip; the two sides have to agree, or
// offsets found while waiting would not match those of the reader.
bool skipped_before_head(unsigned char c) {
    return c == '\r' || c == '\n' || c == ' ';
}

// Looks for the empty line that ends a head ("LF CR* LF") from *scan on,
// counting the lines it passes in *lines. Gives the offset just after it, or
// npos with *scan and *after_lf saying where to go on once more bytes are
// there. Stops early (npos) once *lines is past max_lines.
size_t find_head_end(const unsigned char *data, size_t len, size_t *scan, bool *after_lf,
                     size_t *lines, size_t max_lines) {
    size_t i = *scan;
    for (;;) {
        // Checked before each search, so a flood of short lines stops at the limit instead of
        // being scanned to the end.
        if (*lines > max_lines) {
            *scan = i;
            return std::string_view::npos;
        }
        // The CRs after an LF may be split over two reads. With "LF CR" at the end of the bytes,
        // after_lf stays true and the next call goes on at the byte after the CR.
        if (*after_lf) {
            while (i < len && data[i] == '\r') i++;
            if (i >= len) {
                *scan = i;
                return std::string_view::npos;
            }
            if (data[i] == '\n')
                return i + 1;
            *after_lf = false;
        }
        const void *lf = std::memchr(data + i, '\n', len - i);
        // These bytes hold no LF, so the next call starts past them and doesn't search them twice.
        if (!lf) {
            *scan = len;
            return std::string_view::npos;
        }
        i = size_t(static_cast<const unsigned char *>(lf) - data) + 1;
        *after_lf = true;
        // The LF of the closing empty line returns above and is not counted, so lines matches
        // nlines in parse_one.
        ++*lines;
    }
}

}  // namespace

// Runs the phases START, HEAD, BODY and CHUNKS in order and keeps its place in w between calls.
// Offsets in w count from data[0], so the buffer may move when it grows but bytes must not be
// taken off its front.
int comm_http_ready(const unsigned char *data, size_t len, comm_http_wait *w) {
    if (!data || len == 0)
        return 0;
    // comm_http_parse refuses a buffer that begins with NUL, so waiting for more would be in vain.
    if (data[0] == '\0') {
        w->need = SIZE_MAX;
        return 0;
    }
    // The cheap way out for most small reads: nothing can change before need bytes are there, and
    // SIZE_MAX keeps it shut for good.
    if (len < w->need)
        return 0;
    for (;;) {
        switch (w->phase) {
            case comm_http_wait::START:
                while (w->msg < len && skipped_before_head(data[w->msg])) w->msg++;
                if (w->msg >= len) {
                    // One more byte of any kind is worth another look.
                    w->need = len + 1;
                    return 0;
                }
                w->phase = comm_http_wait::HEAD;
                // The head scan starts afresh, as this phase comes round again after a 100
                // Continue and the old line count must not carry over.
                w->scan = w->msg;
                w->after_lf = false;
                w->lines = 0;
                [[fallthrough]];
            case comm_http_wait::HEAD: {
                size_t end = find_head_end(data, len, &w->scan, &w->after_lf, &w->lines,
                                           COMM_HTTP_MAX_HEADERS + 1);
                // An unfinished head is measured by the bytes held so far, a finished one by its
                // end. Both limits are the ones parse_one applies, so a head that passes here is
                // not too large there.
                if (w->lines > COMM_HTTP_MAX_HEADERS + 1 ||
                    (end == std::string_view::npos ? len : end) - w->msg > COMM_HTTP_MAX_HEAD) {
                    w->need = SIZE_MAX;
                    return COMM_HTTP_HEAD_TOO_LARGE;
                }
                if (end == std::string_view::npos) {
                    w->need = len + 1;
                    return 0;
                }
                w->phase = comm_http_wait::BODY;
            }
                [[fallthrough]];
            case comm_http_wait::BODY: {
                // The head is whole (and read once more whenever the body has
                // what the head asked for): what does the reader make of it?
                bool interim = false;
                size_t used = 0;
                Why why;
                // A trial read with partial messages off. Its result is freed at once, since the
                // caller gets the message from comm_http_parse.
                comm_http_t *msg =
                    parse_one(data + w->msg, len - w->msg, 0, nullptr, 0, &interim, &used, &why);
                if (msg) {
                    comm_http_free(msg);
                    return 1;
                }
                if (interim) {
                    // Past the 100 Continue head; the real message is looked for from there, in
                    // the same bytes if they are already here.
                    w->msg += used;
                    w->phase = comm_http_wait::START;
                    continue;
                }
                if (why.kind == Why::NEED) {
                    // The difference is the announced Content-Length, so an oversized body is
                    // refused from its head alone, before its bytes are collected.
                    if (why.at - why.head_end > w->max_body) {
                        w->need = SIZE_MAX;
                        return COMM_HTTP_BODY_TOO_LARGE;
                    }
                    // Turns an offset within the message into one within the buffer: a message at
                    // 2 that takes 50 bytes needs 52.
                    w->need = w->msg + why.at;
                    return 0;
                }
                if (why.kind == Why::TOO_LARGE) {
                    w->need = SIZE_MAX;
                    return COMM_HTTP_HEAD_TOO_LARGE;
                }
                // HEAD cannot be the reason any more, as the end was found above; what is left is
                // NEVER.
                if (why.kind != Why::CHUNKS) {
                    w->need = SIZE_MAX;  // a bad head or body stays bad
                    return COMM_HTTP_MALFORMED;
                }
                w->phase = comm_http_wait::CHUNKS;
                // why.at is where the body starts within the message; chunk offsets are kept from
                // the start of the buffer.
                w->chunk = w->msg + why.at;
                w->scan = w->chunk;
                w->line = 0;
                w->size_known = false;
                continue;
            }
            case comm_http_wait::CHUNKS:
                // The chunks walked as the reader decodes them, without copying,
                // each looked at once; the reader decodes them all once the last
                // one is there.
                for (;;) {
                    // While a chunk's data is awaited its size stays known, so the size line is
                    // not read again on the next call.
                    if (!w->size_known) {
                        if (w->line == 0) {
                            // Also passes over the CR LF that ends the chunk before, which is not
                            // part of that chunk's size.
                            size_t i = std::max(w->scan, w->chunk);
                            while (i < len && skipped_before_head(data[i])) i++;
                            w->scan = i;
                            if (i >= len) {
                                w->need = len + 1;
                                return 0;
                            }
                            w->line = i;  // never 0: a head comes first
                        }
                        size_t eol = std::max(w->scan, w->line);
                        // The pair is tested only where both bytes exist, as the decoder does; an
                        // LF alone does not end a size line.
                        while (eol + 1 < len && !(data[eol] == '\r' && data[eol + 1] == '\n'))
                            eol++;
                        if (eol + 1 >= len) {
                            // Stops on the last byte, not after it: it may be the CR whose LF
                            // comes with the next read.
                            w->scan = eol;
                            w->need = len + 1;
                            return 0;
                        }
                        if (!read_chunk_size(data + w->line, eol - w->line, &w->size)) {
                            w->need = SIZE_MAX;
                            return COMM_HTTP_MALFORMED;
                        }
                        // The zero-size chunk makes the body decodable, so the wait is over
                        // without looking at what follows its line.
                        if (w->size == 0)
                            return 1;
                        w->eol = eol;
                        w->size_known = true;
                    }
                    const size_t start = w->eol + 2;
                    // eol + 1 was below len when the line was found, so start is at most len and
                    // the subtraction can't wrap. Comparing this way also avoids adding a huge
                    // size to start.
                    if (len - start < w->size) {
                        w->need = start + w->size;
                        return 0;
                    }
                    // With a size line "5" at 100, eol is 101, start 103 and the next chunk is
                    // looked for from 108, where this one's closing CR LF stands.
                    w->chunk = start + w->size;
                    w->scan = w->chunk;
                    w->line = 0;
                    w->size_known = false;
                }
        }
    }
}

// With replace, all headers of that name go and the new one is added at the end, so its place in
// the order can change. Without it a repeated name is kept as a further header. An empty value is
// allowed, an empty name is not.
int comm_http_set_header(comm_http_t *msg, const char *name, const char *value, int replace) {
    if (!msg || !name || !value || !*name)
        return 0;
    if (replace)
        std::erase_if(msg->headers, [&](const auto &h) { return ieq(h.first, name); });
    msg->headers.emplace_back(name, value);
    return 1;
}

// A copy, so it outlives later changes to the message; an empty optional means no such header,
// while an empty string means one without a value.
std::optional<std::string> comm_http_get_header_str(const comm_http_t *msg, const char *name,
                                                    size_t index) {
    if (!name)
        return std::nullopt;
    const std::string *v = find_header(msg, name, index);
    if (!v)
        return std::nullopt;
    return *v;
}

// 0 stands for a missing header, one without leading digits and a number outside int32_t, so
// "3000000000" gives 0 like a header "0" does. Use the string form to tell them apart.
int32_t comm_http_get_header_int(const comm_http_t *msg, const char *name, size_t index) {
    if (!name)
        return 0;
    const std::string *v = find_header(msg, name, index);
    int64_t n = 0;
    if (!v || !read_decimal(*v, &n) || n > INT32_MAX || n < INT32_MIN)
        return 0;
    return int32_t(n);
}

// Keeps Content-Length in step with the body, replacing any earlier one. A null pointer is refused
// even with len 0.
int comm_http_set_content(comm_http_t *msg, const void *bytes, size_t len) {
    if (!msg || !bytes)
        return 0;
    msg->content.assign(static_cast<const char *>(bytes), len);
    char n[32];
    snprintf(n, sizeof n, "%zu", len);
    comm_http_set_header(msg, "Content-Length", n, 1);
    return 1;
}

// An empty reason is refused because comm_http_gen_resp writes nothing without one.
int comm_http_set_resp_code(comm_http_t *msg, int32_t code, const char *reason) {
    if (!msg || code < 0 || !reason || !*reason)
        return 0;
    msg->status = code;
    msg->reason = reason;
    return 1;
}

int comm_http_set_version(comm_http_t *msg, int version) {
    if (!msg || (version != 0 && version != 1))
        return 0;
    msg->version = version;
    return 1;
}

// The range test keeps kind a valid index into the method table of comm_http_gen_request. A
// missing path becomes "/" and a missing host an empty text.
int comm_http_set_hosttype(comm_http_t *msg, int kind, const char *path, const char *host,
                           uint16_t port) {
    if (!msg || kind < COMM_HTTP_GET || kind > COMM_HTTP_CONNECT)
        return 0;
    msg->kind = kind;
    msg->path = (path && *path) ? path : "/";
    msg->host = host ? host : "";
    msg->port = port;
    return 1;
}

// Needs a reason, so comm_http_set_resp_code comes first. Content-Length is written only if it is
// among the headers, as comm_http_set_content puts it there.
std::optional<std::string> comm_http_gen_resp(comm_http_t *msg) {
    if (!msg || msg->reason.empty())
        return std::nullopt;
    char first[256];
    snprintf(first, sizeof first, "HTTP/%s %i %s\r\nServer: %s v%d.%d.%d\r\n",
             msg->version ? "1.1" : "1.0", int(msg->status), msg->reason.c_str(), "JHTTP", 1, 1, 0);
    std::string out = first;
    bool has_type = false;
    for (const auto &[n, v] : msg->headers) {
        out += n + ": " + v + "\r\n";
        // Remembered while writing, so the default type is added once and only when the caller
        // gave none.
        has_type = has_type || ieq(n, "Content-Type");
    }
    if (!has_type)
        out += "Content-Type: text/plain\r\n";
    out += "\r\n";
    // Stored before the content is added, so comm_http_get_resp_len afterwards gives the full size
    // of the text returned here.
    msg->head_len = out.size();
    out += msg->content;
    return out;
}

// Changes the message as it writes: head_len is set, and for HTTP/1.1 a missing Connection header
// is added and stays for the next call.
std::optional<std::string> comm_http_gen_request(comm_http_t *msg) {
    if (!msg)
        return std::nullopt;
    static const char *const methods[] = {"GET ", "POST ", "CONNECT "};
    std::string out = methods[msg->kind];
    // CONNECT names host and port in the request line; the other kinds put the path there.
    if (msg->kind == COMM_HTTP_CONNECT)
        out += msg->host + ":" + std::to_string(msg->port);
    else
        out += msg->path.empty() ? "/" : msg->path;
    out += msg->version ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    if (msg->version) {
        // Added before the header loop below, so it is written along with the rest. A Connection
        // header the caller set is kept.
        if (!find_header(msg, "Connection", 0))
            comm_http_set_header(msg, "Connection", "Keep-Alive", 0);
        out += "Host: " + msg->host;
        // Port 0 means none given, and Host then carries the name alone.
        if (msg->port)
            out += ":" + std::to_string(msg->port);
        out += "\r\n";
    }
    for (const auto &[n, v] : msg->headers) out += n + ": " + v + "\r\n";
    out += "\r\n";
    msg->head_len = out.size();
    out += msg->content;
    return out;
}

// head_len comes from the parser or from the last writer call; headers set after that are not
// counted until the message is written again.
size_t comm_http_get_resp_len(const comm_http_t *msg) {
    return msg ? msg->head_len + msg->content.size() : 0;
}

// Without content out is left as it was, not cleared.
size_t comm_http_get_content(const comm_http_t *msg, std::string *out) {
    if (!msg || msg->content.empty() || !out)
        return 0;
    *out = msg->content;
    return msg->content.size();
}

// For "5 CR LF hello" the size line ends at 1, the data starts at 3 and *consumed is 8. The CR LF
// after the data is left for the next call, whose first loop skips it.
int comm_http_process_chunksection(const unsigned char *data, size_t len, std::string *out,
                                   size_t *consumed) {
    if (!data || !out || !consumed)
        return 0;
    size_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n' || data[i] == ' ')) i++;
    // The size line ends at CR LF only.
    size_t eol = i;
    while (eol + 1 < len && !(data[eol] == '\r' && data[eol + 1] == '\n')) eol++;
    // Here the size line is not finished; the test also makes eol + 2 at most len, on which the
    // subtraction below relies.
    if (eol + 1 >= len)
        return 0;
    size_t size = 0;
    if (!read_chunk_size(data + i, eol - i, &size))
        return 0;
    if (size == 0) {
        *consumed = 0;
        return 1;
    }
    size_t start = eol + 2;
    // Nothing is appended until the chunk is whole, so a failed call leaves out unchanged.
    if (len - start < size)
        return 0;
    out->append(reinterpret_cast<const char *>(data) + start, size);
    *consumed = start + size;
    return 1;
}

// Works on bytes, not characters: a blank becomes "%20", and a UTF-8 letter of two bytes becomes
// two escapes.
std::string comm_http_urlencode(const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127 and indexes hex correctly.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A '%' without two hexadecimal digits after it is copied as it stands, and '+' is not turned into
// a blank.
std::string comm_http_urldecode(const std::string &text) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = lower(c);
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && val(text[i + 1]) >= 0 &&
            val(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The loop's own step passes the '%',
            // i += 2 the digits, so decoded text is not decoded again.
            out.push_back(char(val(text[i + 1]) * 16 + val(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// msg must not be null here, as there is no text to refer to without it. The reference is good
// only as long as the message lives and its path is unchanged.
const std::string &comm_http_get_path(const comm_http_t *msg) {
    return msg->path;
}
// 0 for a null message as well as for a request.
int32_t comm_http_get_status(const comm_http_t *msg) {
    return msg ? msg->status : 0;
}
// As with the path, msg must not be null and the reference goes with the message.
const std::string &comm_http_get_reason(const comm_http_t *msg) {
    return msg->reason;
}
size_t comm_http_get_content_len(const comm_http_t *msg) {
    return msg ? msg->content.size() : 0;
}
// A null message gives 0, which is also COMM_HTTP_GET.
int comm_http_get_kind(const comm_http_t *msg) {
    return msg ? msg->kind : 0;
}
size_t comm_http_get_head_len(const comm_http_t *msg) {
    return msg ? msg->head_len : 0;
}
int comm_http_get_version(const comm_http_t *msg) {
    return msg ? msg->version : 0;
}
// Set by the parser alone: a message built with comm_http_new, or one returned with a short body,
// gives 0.
int comm_http_is_complete(const comm_http_t *msg) {
    return msg ? msg->complete : 0;
}
