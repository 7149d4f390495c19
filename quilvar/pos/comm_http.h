#pragma once
// A small HTTP/1.0 and HTTP/1.1 message: the reader that turns buffered bytes
// into a request or response (headers with continuation lines, body by
// Content-Length or chunked transfer coding), and the writers.
//
// Owned texts are returned as std::string; "none" is an empty optional.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum { COMM_HTTP_GET = 0, COMM_HTTP_POST = 1, COMM_HTTP_CONNECT = 2 };

struct comm_http {
    int version = 0;            // 0 HTTP/1.0, 1 HTTP/1.1
    int kind = COMM_HTTP_POST;  // request kind
    std::string path;
    std::string host;
    uint16_t port = 0;
    int32_t status = 0;  // 0 for a request
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order; names match in any case
    std::string content;  // std::string keeps a NUL after the bytes
    size_t head_len = 0;
    int complete = 0;
};
typedef struct comm_http comm_http_t;

comm_http_t *comm_http_new(void);
void comm_http_free(comm_http_t *msg);

// A complete message from data, or NULL when the bytes are not (yet) a whole
// usable message (a head over the limits never is); err (cleared on entry)
// may get a diagnostic. keep_partial
// non-zero also returns a message whose body is still short (complete 0).
comm_http_t *comm_http_parse(const unsigned char *data, size_t len, int keep_partial, char *err,
                             size_t errlen);

// Limits of a head (start line, header lines and the empty line): no head of
// ours comes near them, and the reader takes none beyond them, so neither the
// bytes held for a head nor the work to read one grows with what a peer sends.
// Continuation lines count as header lines.
constexpr size_t COMM_HTTP_MAX_HEAD = 64 * 1024;
constexpr size_t COMM_HTTP_MAX_HEADERS = 100;

// Answers of comm_http_ready.
enum {
    COMM_HTTP_WAIT = 0,            // not yet, or never for these bytes
    COMM_HTTP_READY = 1,           // parse now
    COMM_HTTP_HEAD_TOO_LARGE = 2,  // a head over the limits above: never a message
    COMM_HTTP_BODY_TOO_LARGE = 3,  // the head announces a body over max_body
    // A whole head (or a body of the length it gave) that is never a message
    // however many bytes follow: no HTTP/1.0 or HTTP/1.1 on the start line, a
    // request line without " HTTP", a negative Content-Length, chunks that
    // cannot be decoded. Where such a request ends cannot be told either.
    COMM_HTTP_MALFORMED = 4,
};

// Whether comm_http_parse (keep partial 0) can find a message in data yet,
// looking only at what came since the last call with the same w (start
// with a new comm_http_wait for a new buffer; valid while the buffer is only
// appended to). It reads a head in full only once it is whole and a chunked
// body chunk by chunk, so a big request in many small reads costs O(n)
// instead of O(n^2).
struct comm_http_wait {
    size_t max_body = SIZE_MAX;  // a Content-Length over this is refused at once
    enum { START, HEAD, BODY, CHUNKS } phase = START;
    size_t need = 0;          // no other answer before this many bytes; SIZE_MAX: never
    size_t msg = 0;           // where the message starts (past blanks and 100 Continue heads)
    size_t scan = 0;          // where the look for the head end or a chunk's size line goes on
    bool after_lf = false;    // the bytes from the last LF up to scan are all CR
    size_t lines = 0;         // lines of the head so far
    size_t chunk = 0;         // the first chunk not yet whole
    size_t line = 0;          // its size line, 0 until past the blanks before it
    bool size_known = false;  // its size line was read
    size_t size = 0, eol = 0;
};
int comm_http_ready(const unsigned char *data, size_t len, comm_http_wait *w);

int comm_http_set_header(comm_http_t *msg, const char *name, const char *value, int replace);
std::optional<std::string> comm_http_get_header_str(const comm_http_t *msg, const char *name,
                                                    size_t index);
int32_t comm_http_get_header_int(const comm_http_t *msg, const char *name, size_t index);
int comm_http_set_content(comm_http_t *msg, const void *bytes, size_t len);
int comm_http_set_resp_code(comm_http_t *msg, int32_t code, const char *reason);
int comm_http_set_version(comm_http_t *msg, int version);
int comm_http_set_hosttype(comm_http_t *msg, int kind, const char *path, const char *host,
                           uint16_t port);

std::optional<std::string> comm_http_gen_resp(comm_http_t *msg);
std::optional<std::string> comm_http_gen_request(comm_http_t *msg);
size_t comm_http_get_resp_len(const comm_http_t *msg);
// A copy of the content in out; the content length (0 without content).
size_t comm_http_get_content(const comm_http_t *msg, std::string *out);

// Decodes one chunk of chunked transfer coding from data: 1 with the chunk's
// bytes appended to out and *consumed the offset after them (0 for the last,
// zero-size chunk); 0 when the chunk is not all there or cannot be read.
int comm_http_process_chunksection(const unsigned char *data, size_t len, std::string *out,
                                   size_t *consumed);

std::string comm_http_urlencode(const std::string &text);
std::string comm_http_urldecode(const std::string &text);

const std::string &comm_http_get_path(const comm_http_t *msg);
int32_t comm_http_get_status(const comm_http_t *msg);
const std::string &comm_http_get_reason(const comm_http_t *msg);
size_t comm_http_get_content_len(const comm_http_t *msg);
int comm_http_get_kind(const comm_http_t *msg);
size_t comm_http_get_head_len(const comm_http_t *msg);
int comm_http_get_version(const comm_http_t *msg);
int comm_http_is_complete(const comm_http_t *msg);
