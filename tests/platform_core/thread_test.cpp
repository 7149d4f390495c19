/*
 * Starts a thread in both modes and checks how its end is seen: a joinable one through join and
 * its returned pointer, a detached one through the counter it raises.
 */
#include "jstdlib/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

void *add_one(void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return arg;
}

TEST(Thread, JoinableThreadHandsBackItsResult) {
    std::atomic<int> n{0};
    J_thread_attr_t *attr = J_thread_attr_create();
    ASSERT_EQ(J_thread_attr_set_create_joinable(attr), 0);
    J_thread_t *t = nullptr;
    ASSERT_EQ(J_thread_create(&t, attr, add_one, &n), 0);
    J_thread_attr_destroy(attr);
    ASSERT_NE(t, nullptr);
    void *result = nullptr;
    EXPECT_EQ(J_thread_join(t, &result), 0);
    EXPECT_EQ(result, &n);
    EXPECT_EQ(n.load(), 1);
}

TEST(Thread, DetachedThreadHasNoHandle) {
    std::atomic<int> n{0};
    // A non-null start value shows that create itself sets the handle to null.
    J_thread_t *t = reinterpret_cast<J_thread_t *>(1);
    ASSERT_EQ(J_thread_create(&t, nullptr, add_one, &n), 0);
    EXPECT_EQ(t, nullptr);
    // With no handle to join, the counter is polled for a bounded number of rounds.
    for (int i = 0; i < 5000 && n.load() == 0; i++) J_thread_sleep(1000);
    EXPECT_EQ(n.load(), 1);
    EXPECT_EQ(J_thread_join(nullptr, nullptr), -1);
    EXPECT_EQ(J_thread_create(&t, nullptr, nullptr, nullptr), -1);
}

}  // namespace
