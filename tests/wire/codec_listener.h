#pragma once
// A TLS listener built from the POS framings alone, for checking the codec
// against outside clients: it reads each request in the framing its first
// bytes choose and answers in the same framing. The answer echoes the
// request's pairs with b_errorcode SUCCESS; a request whose b_action is
// "csvlist" is answered with a CSV text; a malformed one with INVALID_USE,
// code DENY and the reader's error text as verbiage.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "jstdlib/buffer.h"
#include "jstdlib/event.h"
#include "jstdlib/io.h"

class CodecListener {
  public:
    CodecListener(const std::string &cert_file, const std::string &key_file);
    ~CodecListener();
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string &error() const { return error_; }

    static constexpr const char *kCsv = "name,value\nalpha,1\n\"b,eta\",2\n";

  private:
    static void on_server(J_event_t *loop, int type, J_io_t *io, void *data);
    static void on_conn(J_event_t *loop, int type, J_io_t *io, void *data);
    void serve(J_io_t *io);

    J_event_t *loop_ = nullptr;
    J_tls_ctx_t *ctx_ = nullptr;
    J_io_t *server_ = nullptr;
    std::map<J_io_t *, J_parser_t *> parsers_;
    std::thread thread_;
    uint16_t port_ = 0;
    std::string error_;
};
