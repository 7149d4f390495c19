#pragma once
// POS framings, part 2: XML inside an HTTP request, answered by an XML
// document inside an HTTP response.
//
// Request body: <PelloxTrans><Trans identifier="..."><key>value</key>...</Trans></PelloxTrans>
// Reply: <PelloxResp><DataTransferStatus code="SUCCESS"/><Resp
// identifier="...">...</Resp></PelloxResp>
#include "quilvar/pos/comm_std.h"

// XML reader. Waits (0, nothing consumed) until a whole HTTP message is
// buffered, then consumes every buffered byte and reads the one Trans
// element into dict. A head that can never become a message is refused with
// COMM_BAD_HTTP_TEXT as fatal (every buffered byte consumed).
int comm_parse_xml(J_parser_t *parser, J_kvs_t *dict, comm_state_t *cs, char *err, size_t errlen);

// XML writer: the whole HTTP response (HTTP/1.0 200 OK) carrying the reply.
void comm_write_io_xml(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict, const char *csv);
void comm_write_io_xml_kvs(J_buf_t *buf, const comm_state_t *cs, const J_kvs_t *dict);
void comm_write_io_xml_csv(J_buf_t *buf, const comm_state_t *cs, const char *csv);

#define COMM_BAD_HTTP_TEXT "Malformed HTTP request"
