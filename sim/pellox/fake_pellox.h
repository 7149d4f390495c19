#pragma once
// Runs the fake payment server (fake_pellox.py) as a child process for a
// test: its own temporary directory, a fresh self-signed certificate for
// localhost / 127.0.0.1, a rules file the test rewrites at will, and the
// record of the requests the server received.
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

// A self-signed certificate and its key, written as PEM files into dir.
struct TlsIdentity {
    std::string cert_file;
    std::string key_file;
};
// false when the files could not be made.
bool make_tls_identity(const std::string &dir, const std::string &name, TlsIdentity *out);

// The terminal-load answers the server gives with a fixture variant ("" for
// the plain fixtures), by item (capks, aidlist, cardparams as rows; loadid,
// termparams, interackeys, e2ekeys as pairs), so a test can check what a
// terminal was loaded with against them. Null when they could not be read.
nlohmann::json termload_fixtures(const std::string &variant = "");

class FakePellox {
  public:
    struct Options {
        bool admin_port = false;  // a second listener, for the administrative interface
        std::string cert_file;    // empty: a fresh identity of its own
        std::string key_file;
        nlohmann::json rules = nlohmann::json::object();
    };

    FakePellox();
    explicit FakePellox(const Options &options);
    ~FakePellox();
    FakePellox(const FakePellox &) = delete;
    FakePellox &operator=(const FakePellox &) = delete;

    // false (with error()) when the server did not come up.
    bool ok() const { return port_ != 0; }
    const std::string &error() const { return error_; }
    uint16_t port() const { return port_; }
    uint16_t admin_port() const { return admin_port_; }
    // The certificate the server presents; trust it as a CA file.
    const std::string &cert_file() const { return cert_file_; }
    const std::string &dir() const { return dir_; }

    // Replaces the rules; the server reads them before its next answer.
    void set_rules(const nlohmann::json &rules);
    // Every request received so far (passwords masked), oldest first:
    // {"listener": "main"|"admin", "id": ..., "params": {...}}.
    std::vector<nlohmann::json> requests() const;
    // The same, each request's parameter names in the order they came on
    // the wire (requests() keeps them sorted).
    std::vector<std::vector<std::string>> request_key_orders() const;
    // The parameters of the requests from this user, oldest first; only
    // those with this action when one is given.
    std::vector<nlohmann::json> params_of(const std::string &user,
                                          const std::string &action = "") const;
    // The money the server has moved for this user, oldest first: each
    // approval it wrote out of a sale-like request ({"kind": "charge",
    // "action", "ttid", "amount", "cashbackamount", "id"}) and each approved
    // reversal or void ({"kind": "reversal" | "void", "ttid", "id"}).
    std::vector<nlohmann::json> ledger_of(const std::string &user) const;

    void stop();

  private:
    std::string dir_;
    std::string cert_file_, key_file_;
    std::string rules_file_, record_file_, ledger_file_;
    pid_t pid_ = -1;
    uint16_t port_ = 0, admin_port_ = 0;
    std::string error_;
};

}  // namespace sim
