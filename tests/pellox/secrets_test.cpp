// Request parameters (a password among them) leave no copy in freed memory,
// however many parameters a request gets.
#include <gtest/gtest.h>

#include <string>

#include "../../platform/libpellox/src/pellox_internal.h"
#include "../jtlv/freed_memory.h"
#include "jstdlib/event.h"
#include "pellox.h"

namespace {

TEST(PelloxSecrets, ParametersLeaveNoCopyInFreedMemory) {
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

// Replies carry key material (MAC and session keys): reading one into a
// dictionary leaves no copy behind either, quoted or plain, on any line.
TEST(PelloxSecrets, ReadingAReplyLeavesNoCopyInFreedMemory) {
    const std::string key = "K3y-Secret-00112233445566778899";
    const std::string bodies[] = {
        "mackey=" + key + "\ncode=AUTH\n",
        "code=AUTH\r\nmackey = \"" + key + "\"\"q\" tail\r\nverbiage=ok",
        "mackey=  " + key + "  ",
    };
    for (const auto &body : bodies) {
        const std::string frame =
            "\x02"
            "7\x1c" +
            body + "\x03";
        J_parser_t *in = J_parser_create();
        J_parser_append(in, frame.data(), frame.size());
        J_kvs_t *out = J_kvs_create(1);
        std::string_view id, got;
        size_t seen = 1, frame_len = 0;
        freed_memory::watch(key);
        ASSERT_EQ(pellox::read_reply(in, &id, &got, &frame_len, &seen), pellox::FRAME_OK);
        EXPECT_FALSE(pellox::body_is_csv(got));
        pellox::parse_kv_body(got, out);
        J_parser_consume(in, frame_len);
        const int hits = freed_memory::hits();
        freed_memory::watch("");
        EXPECT_EQ(hits, 0) << body;
        EXPECT_EQ(std::string(J_kvs_get(out, "mackey")).rfind(key, 0), 0u) << body;
        J_kvs_destroy(out);
        J_parser_destroy(in);
    }
}

}  // namespace

// A key is never read cut short at a NUL byte, where it could stand in for
// another key.
TEST(PelloxReply, KeyWithNulByteIsDropped) {
    J_kvs_t *out = J_kvs_create(1);
    pellox::parse_kv_body(std::string("code\0junk=AUTH\ncode=DENY\nttid=5\n", 32), out);
    EXPECT_STREQ(J_kvs_get(out, "code"), "DENY");
    EXPECT_STREQ(J_kvs_get(out, "ttid"), "5");
    EXPECT_EQ(J_kvs_count(out), 2u);
    J_kvs_destroy(out);
    out = J_kvs_create(1);
    pellox::parse_kv_body(std::string("code\0x=AUTH\n", 12), out);
    EXPECT_EQ(J_kvs_get(out, "code"), nullptr);
    J_kvs_destroy(out);
}
