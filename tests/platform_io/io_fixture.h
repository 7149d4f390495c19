#pragma once
// Shared pieces of the I/O tests: a temporary directory, a throw-away TLS
// identity, and an event recorder that plays the owner of an object.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jstdlib/io.h"

namespace iotest {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/platio_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Self-signed certificate for "localhost" and 127.0.0.1, made once per
// program with the openssl tool.
struct Identity {
    TempDir dir;
    std::string cert, key;
    bool ok = false;
    Identity() {
        cert = dir.path + "/cert.pem";
        key = dir.path + "/key.pem";
        std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        ok = system(cmd.c_str()) == 0;
    }
    static const Identity &get() {
        static Identity id;
        return id;
    }
};

// Records what an object's owner sees and collects what it reads.
struct Owner {
    std::vector<int> events;
    J_parser_t got;
    std::string error;
    // Called after recording; may act on the object (reply, destroy, ...).
    std::function<void(J_io_t *, int)> on;

    std::string text() const {
        return std::string(got.bytes.begin() + long(got.pos), got.bytes.end());
    }
    int count(int type) const { return int(std::count(events.begin(), events.end(), type)); }
    bool saw(int type) const { return count(type) > 0; }

    static void cb(J_event_t *, int type, J_io_t *io, void *data) {
        auto *o = static_cast<Owner *>(data);
        o->events.push_back(type);
        if (type == J_EVENT_READ)
            J_io_read_into_parser(io, &o->got);
        if (type == J_EVENT_ERROR)
            o->error = J_io_get_error(io);
        if (o->on)
            o->on(io, type);
    }
};

// Runs the loop in short slices until done() holds or about 10 s passed.
template <class F>
bool run_until(J_event_t *loop, F done) {
    for (int i = 0; i < 2000 && !done(); ++i) J_event_loop(loop, 5);
    return done();
}

inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

}  // namespace iotest
