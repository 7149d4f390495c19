// POS client: request encoding, reply decoding, one exchange over TLS.
#include "pos_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <pugixml.hpp>

namespace sim::pos {

namespace {

// Encodes a request as an STX frame or an XML post, sends it over TLS and decodes the answer into
// a Reply. send() drives the exchange: it connects, writes the encoded request, then appends what
// it reads to a buffer and runs the matching decoder over it until that reports a complete reply.
// Bytes beyond the reply are carried over, so options.more can continue with another request on
// the same connection. A session kept in options.session lets a later call offer to resume.
constexpr char STX = 0x02, ETX = 0x03, FS = 0x1C;

std::string xml_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\r':
                out += "&#13;";
                break;  // a raw CR would be folded into the line end
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Reports the oldest queued OpenSSL error and clears the rest, so that leftovers do not turn up in
// the message of a later failure.
std::string ssl_error() {
    unsigned long e = ERR_get_error();
    if (!e)
        return "TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Lines end at LF (a CR before it is dropped); a bare CR stays in the value.
void decode_kv(const std::string &body, Pairs *out) {
    // Each round takes one line from pos. For a=1, CR LF, b="x""y", CR LF the pairs are a with 1
    // and b with x"y. Repeated keys are kept in the order they come.
    size_t pos = 0;
    while (pos < body.size()) {
        size_t eq = body.find('=', pos);
        size_t lf = body.find('\n', pos);
        if (lf == std::string::npos)
            lf = body.size();
        // The next '=' lies beyond this line or does not exist, so the line holds no pair and is
        // skipped.
        if (eq == std::string::npos || eq > lf) {
            pos = lf + 1;
            continue;
        }
        std::string key = body.substr(pos, eq - pos);
        std::string value;
        size_t v = eq + 1;
        if (v < body.size() && body[v] == '"') {
            // Inside quotes a doubled quote stands for one quote, and line ends belong to the
            // value. Without a closing quote the value runs to the end of the body.
            size_t i = v + 1;
            for (; i < body.size(); i++) {
                if (body[i] == '"') {
                    if (i + 1 < body.size() && body[i + 1] == '"') {
                        value.push_back('"');
                        i++;
                        continue;
                    }
                    break;
                }
                value.push_back(body[i]);
            }
            // The line end found earlier may lie inside the quoted value, so it is looked for
            // again from the closing quote; text between that quote and the line end is dropped.
            lf = body.find('\n', i);
            if (lf == std::string::npos)
                lf = body.size();
        } else {
            value = body.substr(v, lf - v);
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
        }
        out->emplace_back(key, value);
        pos = lf + 1;
    }
}

// Runs one blocking TLS call again while a signal cut it short. A socket
// with a receive timeout is not restarted after a signal, and any signal to
// the process can land on this thread (the SIGCHLD of another thread's
// system() does, as that thread blocks it): that is not the peer going away.
// A real timeout (EAGAIN) or failure ends it, and so does the deadline.
template <class Call>
int ssl_call(SSL *ssl, std::chrono::steady_clock::time_point deadline, Call call) {
    for (;;) {
        // A stale EINTR from an earlier call would otherwise look like an interruption of this
        // one.
        errno = 0;
        int n = call();
        if (n > 0)
            return n;
        int e = SSL_get_error(ssl, n);
        bool interrupted = errno == EINTR && (e == SSL_ERROR_WANT_READ ||
                                              e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_SYSCALL);
        // The deadline is consulted only after an interruption; while the call blocks, the socket
        // timeouts limit the wait.
        if (!interrupted || std::chrono::steady_clock::now() >= deadline)
            return n;
    }
}

}  // namespace

// Writes STX, the identifier, FS, one key=value line per pair and ETX. A value holding a quote, CR
// or LF is quoted with its quotes doubled, which decode_kv() undoes: a"b goes out as "a""b". Keys
// and the identifier are written as they are.
std::string encode_stx(const std::string &identifier, const Pairs &pairs) {
    std::string out(1, STX);
    out += identifier;
    out += FS;
    for (const auto &[k, v] : pairs) {
        out += k + "=";
        if (v.find_first_of("\"\r\n") != std::string::npos) {
            out += '"';
            for (char c : v) {
                if (c == '"')
                    out += '"';
                out += c;
            }
            out += '"';
        } else {
            out += v;
        }
        out += "\r\n";
    }
    out += ETX;
    return out;
}

std::string encode_xml_post(const std::string &identifier, const Pairs &pairs,
                            const std::string &host) {
    // The body is built first because the header states its length in bytes, including the final
    // newline. Keys become element names without escaping, so they must be valid XML names.
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PelloxTrans><Trans identifier=\"" +
        xml_escape(identifier) + "\">";
    for (const auto &[k, v] : pairs) body += "<" + k + ">" + xml_escape(v) + "</" + k + ">";
    body += "</Trans></PelloxTrans>\n";
    return "POST / HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// True with *complete false means that more bytes are needed; true with *complete true is a reply;
// false is a malformed one, with *error set. decode_xml_http() keeps the same contract, so send()
// treats both alike.
bool decode_stx(const std::string &bytes, bool *complete, Reply *out, std::string *error) {
    *complete = false;
    size_t stx = bytes.find(STX);
    if (stx == std::string::npos)
        return true;
    // The first ETX after the STX ends the frame, even if it stands inside a quoted value.
    size_t etx = bytes.find(ETX, stx);
    if (etx == std::string::npos)
        return true;
    *complete = true;
    std::string frame = bytes.substr(stx + 1, etx - stx - 1);
    size_t fs = frame.find(FS);
    if (fs == std::string::npos) {
        *error = "reply without FS";
        return false;
    }
    out->identifier = frame.substr(0, fs);
    std::string body = frame.substr(fs + 1);
    // The first line decides the kind of body: "a,b,c" has no '=' and makes the whole body CSV,
    // while "code=0" makes it pairs. An empty body gives no pairs.
    std::string first = body.substr(0, body.find_first_of("\r\n"));
    if (!first.empty() && first.find('=') == std::string::npos) {
        out->is_csv = true;
        out->csv = body;
    } else {
        decode_kv(body, &out->pairs);
    }
    // raw starts at the beginning of the buffer, including anything ahead of the STX, so its size
    // is the number of bytes used up; send() cuts the remainder off by that size.
    out->raw = bytes.substr(0, etx + 1);
    return true;
}

bool decode_xml_http(const std::string &bytes, bool *complete, Reply *out, std::string *error) {
    *complete = false;
    size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return true;
    std::string head = bytes.substr(0, head_end);
    size_t body_at = head_end + 4;
    // Just the protocol prefix is tested; the status code plays no part in the result.
    if (head.rfind("HTTP/1.", 0) != 0) {
        *complete = true;
        *error = "reply is not HTTP";
        return false;
    }
    long length = -1;
    // p stands on the CR LF ahead of each header, so the status line is passed over. On the last
    // header the inner find returns npos, and substr() cuts the huge count down to what is left.
    // If the length is given twice, the later one counts.
    for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
        std::string line = head.substr(p + 2, head.find("\r\n", p + 2) - (p + 2));
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
            length = std::atol(line.c_str() + 15);
    }
    if (length < 0) {
        *complete = true;
        *error = "reply without Content-Length";
        return false;
    }
    // body_at cannot exceed the buffer size, as the blank line was found, so the subtraction does
    // not wrap. With body_at 64 and length 100, decoding waits for 164 bytes.
    if (bytes.size() - body_at < size_t(length))
        return true;
    *complete = true;
    std::string body = bytes.substr(body_at, size_t(length));
    out->raw = bytes.substr(0, body_at + size_t(length));
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) {
        *error = "reply is not well-formed XML";
        return false;
    }
    pugi::xml_node resp = doc.child("PelloxResp").child("Resp");
    if (!resp) {
        *error = "reply without PelloxResp/Resp";
        return false;
    }
    out->identifier = resp.attribute("identifier").value();
    // A DataBlock makes the reply CSV, and its sibling elements are then not read.
    if (pugi::xml_node block = resp.child("DataBlock")) {
        out->is_csv = true;
        out->csv = block.text().get();
        return true;
    }
    // Comments and stray text between the elements are not pairs; an element without text gives an
    // empty value.
    for (pugi::xml_node child : resp.children())
        if (child.type() == pugi::node_element)
            out->pairs.emplace_back(child.name(), child.text().get());
    return true;
}

namespace {

// Reads what else comes within ms (up to the peer's close).
void linger(SSL *ssl, int fd, int ms, std::string *into) {
    // Splits milliseconds for timeval: 2500 becomes 2 s and 500000 µs. The timeout applies to each
    // wait on the socket, so newly arriving data starts it again.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return;
        into->append(buf, size_t(n));
    }
}

}  // namespace

std::string get(const Reply &r, const std::string &key) {
    // The first match wins when a key is repeated.
    for (auto &[k, v] : r.pairs)
        if (k == key)
            return v;
    return "<none>";
}

bool has_key(const Reply &r, const std::string &key) {
    return get(r, key) != "<none>";
}

bool send(const Options &options, Framing framing, const std::string &identifier,
          const Pairs &pairs, Reply *out, std::string *error) {
    // TLS writes through the socket with write(2), which no flag keeps from
    // raising SIGPIPE: a service that hangs up on a request must give this
    // exchange an error, not kill the program the client runs in.
    static std::once_flag sigpipe;
    // The setting holds for the whole process, so it is made once, however many threads call
    // send().
    std::call_once(sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_client_method()),
                                                      SSL_CTX_free);
    if (!ctx) {
        *error = ssl_error();
        return false;
    }
    // With insecure set, neither the certificate chain nor, further down, the host name is
    // checked.
    if (!options.insecure) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        int ok = options.ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx.get())
                     : SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr);
        if (!ok) {
            *error = "cannot load CA file " + options.ca_file + ": " + ssl_error();
            return false;
        }
    }

    // The family stays unspecified, so both IPv4 and IPv6 addresses may come back.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *ai = nullptr;
    std::string port = std::to_string(options.port);
    if (getaddrinfo(options.host.c_str(), port.c_str(), &hints, &ai) != 0 || !ai) {
        *error = "cannot resolve " + options.host;
        return false;
    }
    int fd = -1;
    // Tries the addresses in the resolver's order and stops at the first that connects; a failed
    // socket is closed before the next attempt.
    for (addrinfo *a = ai; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(ai);
    if (fd < 0) {
        *error = "cannot connect to " + options.host + ":" + port + ": " + std::strerror(errno);
        return false;
    }
    timeval tv{options.timeout_ms / 1000, (options.timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::unique_ptr<SSL, void (*)(SSL *)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (!options.insecure) {
        // Large enough for either family; what counts is whether the host parses as an address,
        // since certificates list addresses and DNS names as different kinds of entry.
        in6_addr probe;
        if (inet_pton(AF_INET, options.host.c_str(), &probe) == 1 ||
            inet_pton(AF_INET6, options.host.c_str(), &probe) == 1)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), options.host.c_str());
        else
            SSL_set1_host(ssl.get(), options.host.c_str());
    }
    SSL_set_tlsext_host_name(ssl.get(), options.host.c_str());
    if (options.session && !options.session->empty()) {
        // d2i_SSL_SESSION() moves the pointer it is given, hence the local copy. Bytes it cannot
        // decode give null, and the handshake goes ahead without resumption.
        const unsigned char *der = reinterpret_cast<const unsigned char *>(options.session->data());
        SSL_SESSION *offered = d2i_SSL_SESSION(nullptr, &der, long(options.session->size()));
        if (offered) {
            SSL_set_session(ssl.get(), offered);
            // SSL_set_session() takes its own reference, so this one has to be released.
            SSL_SESSION_free(offered);
        }
    }
    bool ok = false;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    SSL *s = ssl.get();
    if (ssl_call(s, deadline, [s] { return SSL_connect(s); }) != 1) {
        // The verify result tells a rejected certificate from other handshake failures, which
        // would otherwise share one general message.
        long v = SSL_get_verify_result(ssl.get());
        *error = v != X509_V_OK
                     ? std::string("certificate check failed: ") + X509_verify_cert_error_string(v)
                     : "TLS handshake failed: " + ssl_error();
    } else {
        // Copies, because options.more rewrites the identifier and the pairs for the next round
        // while the caller's arguments are const.
        std::string id = identifier;
        Pairs req = pairs;
        std::string bytes;  // received and not yet part of a reply
        for (;;) {
            std::string request = framing == Framing::Stx ? encode_stx(id, req)
                                                          : encode_xml_post(id, req, options.host);
            if (ssl_call(s, deadline, [&] {
                    return SSL_write(s, request.data(), int(request.size()));
                }) != int(request.size())) {
                *error = "send failed: " + ssl_error();
                break;
            }
            // Zero hangs up right after the request, a positive value replaces the wait for the
            // reply, and a negative one leaves timeout_ms in force.
            if (options.give_up_ms == 0) {
                *error = "gave up before the reply";
                break;
            }
            if (options.give_up_ms > 0) {
                deadline = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(options.give_up_ms);
                timeval wait{options.give_up_ms / 1000, (options.give_up_ms % 1000) * 1000};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            }
            char buf[16384];
            for (;;) {
                // Decoding comes before reading, because bytes carried over from the previous
                // round may already hold the next reply. Each pass decodes the whole buffer again,
                // so *out is reset to drop partial results.
                bool complete = false;
                *out = Reply();
                bool decoded = framing == Framing::Stx
                                   ? decode_stx(bytes, &complete, out, error)
                                   : decode_xml_http(bytes, &complete, out, error);
                if (complete) {
                    ok = decoded;
                    if (ok)
                        out->after = bytes.substr(out->raw.size());
                    break;
                }
                int n = ssl_call(s, deadline, [&] { return SSL_read(s, buf, sizeof buf); });
                if (n <= 0) {
                    *error = bytes.empty() ? "no reply (connection closed or timed out)"
                                           : "reply broken off";
                    break;
                }
                bytes.append(buf, size_t(n));
            }
            // Both a failure and a single exchange end here; ok tells them apart.
            if (!ok || !options.more)
                break;
            // Taken before the callback runs, so the next round starts with the surplus bytes. If
            // the callback declines, ok stays true and *out keeps the last reply.
            bytes = out->after;
            if (!options.more(*out, &id, &req))
                break;
            // The next round has to earn its own success: if its send fails, the earlier reply
            // must not make the call return true.
            ok = false;
            deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
        }
        if (ok && options.linger_ms > 0)
            linger(ssl.get(), fd, options.linger_ms, &out->after);
        out->resumed = SSL_session_reused(ssl.get()) == 1;
        if (options.session) {
            // A TLS 1.3 ticket comes after the handshake: by the end of the
            // reply it has been read.
            options.session->clear();
            // SSL_get1_session() returns a reference of its own, released below. The caller's
            // buffer was cleared first, so a session that cannot be resumed leaves it empty and
            // not holding an old one.
            SSL_SESSION *kept = SSL_get1_session(ssl.get());
            int len = kept && SSL_SESSION_is_resumable(kept) ? i2d_SSL_SESSION(kept, nullptr) : 0;
            if (len > 0) {
                options.session->resize(size_t(len));
                // The first i2d call measured the length; this one writes and moves the pointer,
                // so it gets a copy.
                unsigned char *p = reinterpret_cast<unsigned char *>(options.session->data());
                i2d_SSL_SESSION(kept, &p);
            }
            SSL_SESSION_free(kept);
        }
        SSL_shutdown(ssl.get());
    }
    // SSL_set_fd() does not hand over ownership of the descriptor, so it is closed separately,
    // after the SSL object that uses it is gone.
    ssl.reset();
    close(fd);
    return ok;
}

}  // namespace sim::pos
