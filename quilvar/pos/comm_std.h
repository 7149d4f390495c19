#pragma once
// POS framings, part 1: the connection context of one request and the STX
// framing (STX, identifier, FS, key=value lines, ETX).
//
// The readers and writers here do no I/O: a reader takes bytes from the
// connection's parser, a writer appends the reply bytes to a buffer that the
// connection layer sends.
#include <cstddef>
#include <string>

#include "jstdlib/buffer.h"
#include "jstdlib/kvs.h"

typedef struct J_io J_io_t;

enum { COMM_FRAMING_STX = 1, COMM_FRAMING_XML = 2 };

// Connection context of one POS request, owned by its transaction. The
// identifier is echoed in the reply so the POS can match replies on one
// connection; it may hold any byte but FS.
struct comm_state {
    int framing = COMM_FRAMING_STX;
    std::string identifier;
    J_io_t *io = nullptr;  // none once the connection is gone or the reply handed over
};
typedef struct comm_state comm_state_t;
comm_state_t *comm_state_create(J_io_t *io);
void comm_state_destroy(comm_state_t *cs);

// Results of the framing readers.
enum {
    COMM_PARSE_INCOMPLETE = 0,  // nothing consumed; wait for more bytes
    COMM_PARSE_COMPLETE = 1,    // a request was read and its bytes consumed
    COMM_PARSE_MALFORMED = 2,   // error text in err; the offending bytes are consumed
    // Malformed, and where the request ends cannot be known (it is over the
    // size limit): error text in err, every buffered byte consumed. The
    // connection layer answers and then closes the connection, since whatever
    // follows is the rest of that request and must not be read as new ones.
    COMM_PARSE_FATAL = 3,
};

// Puts a reader's error text into the caller's buffer (cut to fit) and
// answers COMM_PARSE_MALFORMED (or the result given).
int comm_parse_fail(char *err, size_t errlen, const char *text, int result = COMM_PARSE_MALFORMED);

// Largest request either reader buffers. A firmware image sent for upload is
// the biggest thing a POS legitimately sends; anything beyond this is refused
// instead of being held in memory while more arrives.
constexpr size_t COMM_MAX_REQUEST = 32u * 1024u * 1024u;
#define COMM_TOO_LARGE_TEXT "Request too large: over 32 MiB"

// Most key/value pairs either reader takes from one request. Every pair is
// copied into the transaction, merged into the request sent upstream and
// looked over by the flows: a few hundred thousand short pairs, well inside
// the size limit, would cost the event loop (and every other POS) far more
// than any request of ours needs; none comes near this many.
constexpr size_t COMM_MAX_KEYS = 4096;
#define COMM_TOO_MANY_KEYS_TEXT "Request has too many keys: over 4096"

// STX reader. Reads at most one frame from the front of parser into dict
// (which the caller creates, normally without regard to letter case) and keeps
// the frame's identifier in cs. err receives the error text on 2 (errlen is
// normally 256).
int comm_parse_std(J_parser_t *parser, J_kvs_t *dict, comm_state_t *cs, char *err, size_t errlen);

// STX writer: a CSV text when csv is not NULL, else the dictionary as
// key=value lines. cs NULL gives an empty identifier.
void comm_write_io_std(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict, const char *csv);
void comm_write_io_std_kvs(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict);
void comm_write_io_std_csv(J_buf_t *buf, const comm_state_t *cs, const char *csv);

// Turns every pair of double quotes into one, in place.
void UnescapeQuotes(char *text);
void UnescapeQuotes(std::string *text);
