// Request parameters (a password among them) leave no copy in freed memory,
// however many parameters a request gets.
#include <gtest/gtest.h>

#include <string>

#include "../jtlv/freed_memory.h"
#include "jstdlib/event.h"
#include "pellox.h"

namespace {

TEST(PelloxSecrets, ParametersLeaveNoCopyInFreedMemory)
{
    J_event_t *loop = J_event_create();
    LP_conn_t *conn = LP_conn_init(loop, nullptr, "127.0.0.1", 9);
    ASSERT_NE(conn, nullptr);
    const std::string password = "Pw-Secret-99";  // short: kept inside the string object itself
    // A moved-from short string keeps all but its first byte.
    freed_memory::watch(password.substr(1));
    LP_trans_t *t = LP_trans_new(conn);
    ASSERT_NE(LP_trans_set_param(t, "password", password.c_str()), 0);
    for (int i = 0; i < 40; i++)
        ASSERT_NE(LP_trans_set_param(t, ("key" + std::to_string(i)).c_str(), "value"), 0);
    LP_trans_delete(t);
    EXPECT_EQ(freed_memory::hits(), 0);
    freed_memory::watch("");
    LP_conn_destroy(conn);
    J_event_destroy(loop);
}

}  // namespace
