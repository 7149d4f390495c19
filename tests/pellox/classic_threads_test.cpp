// The tester drives one classic connection per worker thread at the same
// time (transaction, status poll, cancel); the connections share nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_pellox.h"
#include "pellox.h"

TEST(ClassicThreads, ConnectionsOnSeveralThreadsRunAtOnce) {
    sim::FakePellox fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    J_InitEngine_ex(2);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 3; n++) {
        // n is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals
        // end.
        threads.emplace_back([&, n] {
            J_CONN conn = nullptr;
            J_InitConn(&conn);
            J_SetSSL(&conn, "127.0.0.1", fake.port());
            J_SetSSLTrust(&conn, fake.cert_file().c_str(), nullptr);
            J_SetBlocking(&conn, 0);
            if (J_Connect(&conn)) {
                for (int round = 0; round < 3; round++) {
                    int id = J_TransNew(&conn);
                    J_TransKeyVal(&conn, id, "action", "chkpwd");
                    J_TransKeyVal(&conn, id, "worker", std::to_string(n).c_str());
                    J_TransSend(&conn, id);
                    for (int i = 0; i < 1000 && J_CheckStatus(&conn, id) == J_TRANS_PENDING; i++)
                        if (J_Monitor_ex(&conn, 10000) != 1)
                            break;
                    const char *code = J_ResponseParam(&conn, id, "code");
                    // A lost link or a wait that runs out leaves code null, so that round is not
                    // counted and shows up below as a total under 9. The text is read before
                    // J_DeleteTrans removes its transaction.
                    if (code && std::string(code) == "AUTH")
                        answered++;
                    J_DeleteTrans(&conn, id);
                }
            }
            J_DestroyConn(&conn);
        });
    }
    for (auto &t : threads) t.join();
    // Three threads with three rounds each make 9 answers, and the server must have recorded as
    // many requests.
    EXPECT_EQ(answered.load(), 9);
    EXPECT_EQ(fake.requests().size(), 9u);
}
