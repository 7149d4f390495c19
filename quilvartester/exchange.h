#pragma once
// One exchange with Quilvar or with the payment server's administrative
// interface over the classic client interface: its own TLS connection,
// non-blocking, polled in 100 ms steps. The handle owns the connection and
// the transaction and releases both however the exchange ends.
//
// Trust: the server's certificate and name are always verified. The CA
// file named by the environment variable QUILVARTESTER_CAFILE (one file,
// which may hold several certificates: Quilvar's server.cert and the payment
// server's CA) is the trust when it is set; otherwise the system's store.
// There is no way to turn the check off.
#include <QString>
#include <functional>

#include "formatter.h"
#include "pellox.h"

namespace tester {

// Environment variable naming the tester's trusted CA file.
constexpr const char *kTrustFileVariable = "QUILVARTESTER_CAFILE";

// One wait step: the pause between polls and the longest wait for I/O.
constexpr int kStepMs = 100;

// How long an exchange waits before it gives up on its peer. A peer that
// takes the TCP connection and never finishes the handshake, or finishes it
// and never answers, would otherwise hold the exchange (and, for the lists
// fetched on the window's thread, the window's work) for good.
struct TimeLimits {
    int connectMs;      // TCP connect and TLS handshake together
    int replyMs;        // each answer: lists, status, cancel, jadmin
    int transactionMs;  // the answer to a sent request, which may wait on a
                        // person at the terminal and on the payment server
};
constexpr TimeLimits kDefaultTimeLimits = {15000, 30000, 600000};
TimeLimits timeLimits();
// Tests shorten them; every exchange started afterwards uses the new ones.
void setTimeLimits(const TimeLimits &limits);

class Exchange {
  public:
    Exchange() = default;
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // Connects to host:port; an empty text on success, else the error
    // ("Error: ..."), also when the handshake is not done within the
    // connect limit. keepGoing is asked between steps while the connect
    // and handshake run; false ends the wait with the text "Stopped".
    QString open(const QString &host, quint16 port, const std::function<bool()> &keepGoing = {});

    // A new transaction (the previous one, if any, is deleted first).
    bool newTrans();
    void add(const QString &key, const QString &value);
    bool send();

    // The polled wait for the answer: until the answer is in, the
    // connection is lost or limitMs (the reply limit when 0) has passed
    // (false, with the reason in *error) or keepGoing answers false (false,
    // *error empty). Each step processes the calling thread's events, so
    // queued calls into it run. withMonitorEx: wait for I/O up to a step;
    // else one I/O pass and a 100 ms pause.
    bool wait(bool withMonitorEx, QString *error, const std::function<bool()> &keepGoing = {},
              int limitMs = 0);

    bool isCsv();
    QString csv();
    // Reads the CSV answer into rows; false when it does not parse.
    bool parseCsv();
    int numRows();
    // A cell of a data row (from 0) under a header column; empty when absent.
    QString cell(const char *column, int row);
    // The answer's keys lower-cased (a later key equal ignoring case wins).
    KeyValues response();
    // A key of the answer; null when absent.
    QString param(const char *key);
    bool hasParam(const char *key);

    QString connectionError();
    void close();

    // Told, on the calling thread, what the exchange waits for and for how
    // long at most, each time a connect or a wait for an answer begins
    // ("Waiting for 127.0.0.1:8123 to answer seriallist … up to 30 s"), so
    // a person watching the progress page knows what it waits on.
    void onWait(std::function<void(const QString &)> report);

  private:
    void report(const QString &text);

    J_CONN conn_ = nullptr;
    int id_ = 0;
    QString host_;
    quint16 port_ = 0;
    QString action_;  // b_action of the request, else its action
    std::function<void(const QString &)> report_;
};

// The status poll and the cancel address a running transaction by its b_id
// with the same credentials: whether all that is set, and the request.
bool controlSettingsComplete(const QString &username, const QString &password, const QString &id,
                             const QString &host, quint16 port);
void addControlRequest(Exchange &x, const QString &username, const QString &password,
                       const QString &id, const char *action, const QString &secret);

// Told once, at the program's end: every exchange still connecting or
// waiting gives up within a step ("Stopped"), so the client library can be
// shut down after the workers' threads have ended.
// allowRequests lifts it again once every worker has ended.
void requestStop();
void allowRequests();
bool stopRequested();

// Registers "QMap<QString, QString>", the form the workers' maps travel in
// between threads; safe to call more than once.
void registerRunnerTypes();

}  // namespace tester
