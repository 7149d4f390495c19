/*
 * Runs a TLS server on a loopback port from its own event-loop thread and answers every request it
 * can parse. on_server gives each accepted connection a parser, and read events pass through
 * on_conn to serve, which takes requests off that parser until too little is left. parsers_ ties a
 * connection to its parser and is used by the loop thread alone until the destructor has joined
 * it, so it needs no lock.
 */
#include "codec_listener.h"

#include <cstring>

#include "quilvar/pos/comm_std.h"
#include "quilvar/pos/comm_xml.h"

CodecListener::CodecListener(const std::string &cert_file, const std::string &key_file) {
    loop_ = J_event_create();
    ctx_ = J_tls_serverctx_create_from_files(cert_file.c_str(), key_file.c_str(), &error_);
    // An early return leaves port_ at 0, which ok() tests, and no thread running, so the
    // destructor frees just what was made.
    if (!loop_ || !ctx_)
        return;
    if (J_io_net_server_create(&server_, "127.0.0.1", 0, J_NET_IPV4, 16) != J_IO_OK ||
        J_io_tls_server_add(server_, ctx_) != 0 ||
        J_event_add(loop_, server_, on_server, this) != 0) {
        error_ = "listener set-up failed";
        return;
    }
    // Port 0 let the system choose, so the real port is read back before the thread starts.
    port_ = J_io_net_get_local_port(server_);
    thread_ = std::thread([this] { J_event_loop(loop_, 0); });
}

CodecListener::~CodecListener() {
    // Join first: callbacks change parsers_ while the loop runs.
    if (thread_.joinable()) {
        J_event_done_with_disconnect(loop_, 1000);
        thread_.join();
    }
    for (auto &[io, parser] : parsers_) {
        J_io_destroy(io);
        J_parser_destroy(parser);
    }
    if (server_)
        J_io_destroy(server_);
    if (ctx_)
        J_tls_serverctx_destroy(ctx_);
    if (loop_)
        J_event_destroy(loop_);
}

void CodecListener::on_server(J_event_t *loop, int type, J_io_t *io, void *data) {
    auto *self = static_cast<CodecListener *>(data);
    if (type != J_EVENT_ACCEPT)
        return;
    J_io_t *conn = nullptr;
    while (J_io_accept(io, &conn) == J_IO_OK && conn) {
        self->parsers_[conn] = J_parser_create();
        J_event_add(loop, conn, on_conn, self);
        conn = nullptr;
    }
}

void CodecListener::on_conn(J_event_t *, int type, J_io_t *io, void *data) {
    auto *self = static_cast<CodecListener *>(data);
    if (type == J_EVENT_READ) {
        self->serve(io);
    } else if (type == J_EVENT_DISCONNECTED || type == J_EVENT_ERROR) {
        // Erasing the entry keeps the destructor from destroying the same pair again.
        auto it = self->parsers_.find(io);
        if (it != self->parsers_.end()) {
            J_parser_destroy(it->second);
            self->parsers_.erase(it);
        }
        J_io_destroy(io);
    }
}

void CodecListener::serve(J_io_t *io) {
    J_parser_t *parser = parsers_[io];
    J_io_read_into_parser(io, parser);
    // One read can bring several requests or part of one.
    for (;;) {
        // Five bytes cover both method names, so the comparisons stay inside the data.
        const size_t len = J_parser_len(parser);
        if (len < 5)
            return;
        const char *d = reinterpret_cast<const char *>(J_parser_data(parser));
        bool xml = strncasecmp(d, "GET", 3) == 0 || strncasecmp(d, "POST", 4) == 0;
        comm_state_t cs;
        cs.framing = xml ? COMM_FRAMING_XML : COMM_FRAMING_STX;
        J_kvs_t *dict = J_kvs_create(1);
        char err[256];
        int r = xml ? comm_parse_xml(parser, dict, &cs, err, sizeof err)
                    : comm_parse_std(parser, dict, &cs, err, sizeof err);
        if (r == COMM_PARSE_INCOMPLETE) {
            J_kvs_destroy(dict);
            return;
        }
        J_kvs_t *reply = J_kvs_create(1);
        const char *csv = nullptr;
        if (r == COMM_PARSE_COMPLETE) {
            const char *action = J_kvs_get(dict, "b_action");
            if (action && strcmp(action, "csvlist") == 0)
                csv = kCsv;
            // Set before the merge so that it leads the reply; the s_client test compares bytes in
            // this order.
            J_kvs_set(reply, "b_errorcode", "SUCCESS");
            J_kvs_merge(reply, dict);
        } else {
            J_kvs_set(reply, "b_errorcode", "INVALID_USE");
            J_kvs_set(reply, "code", "DENY");
            J_kvs_set(reply, "verbiage", err);
        }
        J_buf_t *out = J_buf_create();
        if (xml)
            comm_write_io_xml(out, &cs, reply, csv);
        else
            comm_write_io_std(out, &cs, reply, csv);
        J_io_write(io, J_buf_data(out), J_buf_len(out));
        J_buf_destroy(out);
        J_kvs_destroy(reply);
        J_kvs_destroy(dict);
    }
}
