#include "jstdlib/kvs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct KvsDel {
    void operator()(J_kvs_t *k) const { J_kvs_destroy(k); }
};
using Kvs = std::unique_ptr<J_kvs_t, KvsDel>;

std::vector<std::string> keys(const J_kvs_t *k) {
    std::vector<std::string> out;
    for (size_t i = 0; i < J_kvs_count(k); i++) out.push_back(J_kvs_key_at(k, i));
    return out;
}

TEST(Kvs, MatchesKeysExactlyOrIgnoringAsciiCase) {
    Kvs exact(J_kvs_create(0));
    Kvs nocase(J_kvs_create(1));
    for (J_kvs_t *k : {exact.get(), nocase.get()}) {
        ASSERT_EQ(J_kvs_set(k, "Amount", "1.00"), 0);
        ASSERT_EQ(J_kvs_set(k, "AMOUNT", "2.00"), 0);
    }
    EXPECT_EQ(J_kvs_count(exact.get()), 2u);
    EXPECT_STREQ(J_kvs_get(exact.get(), "Amount"), "1.00");
    EXPECT_STREQ(J_kvs_get(exact.get(), "AMOUNT"), "2.00");
    EXPECT_EQ(J_kvs_get(exact.get(), "amount"), nullptr);

    // A repeated key keeps its last value, at its first place, under its first spelling.
    EXPECT_EQ(J_kvs_count(nocase.get()), 1u);
    EXPECT_STREQ(J_kvs_get(nocase.get(), "aMoUnT"), "2.00");
    EXPECT_STREQ(J_kvs_key_at(nocase.get(), 0), "Amount");
    EXPECT_EQ(J_kvs_get(nocase.get(), "Amoun"), nullptr);
    EXPECT_EQ(J_kvs_get(nocase.get(), "Amounts"), nullptr);
}

TEST(Kvs, KeepsInsertionOrderThroughReplaceRemoveAndMerge) {
    Kvs k(J_kvs_create(1));
    for (const char *key : {"action", "user", "amount", "account", "expdate"})
        J_kvs_set(k.get(), key, key);
    J_kvs_set(k.get(), "USER", "bob");
    EXPECT_EQ(J_kvs_remove(k.get(), "Amount"), 1);
    EXPECT_EQ(J_kvs_remove(k.get(), "amount"), 0);
    EXPECT_EQ(keys(k.get()), (std::vector<std::string>{"action", "user", "account", "expdate"}));
    EXPECT_STREQ(J_kvs_value_at(k.get(), 1), "bob");
    EXPECT_STREQ(J_kvs_value_at(k.get(), 2), "account");
    EXPECT_EQ(J_kvs_key_at(k.get(), 4), nullptr);

    Kvs src(J_kvs_create(0));
    J_kvs_set(src.get(), "EXPDATE", "1299");
    J_kvs_set(src.get(), "zip", "12345");
    J_kvs_merge(k.get(), src.get());
    EXPECT_EQ(keys(k.get()),
              (std::vector<std::string>{"action", "user", "account", "expdate", "zip"}));
    EXPECT_STREQ(J_kvs_get(k.get(), "expdate"), "1299");

    Kvs copy(J_kvs_copy(k.get()));
    J_kvs_clear(k.get());
    EXPECT_EQ(J_kvs_count(k.get()), 0u);
    EXPECT_EQ(keys(copy.get()),
              (std::vector<std::string>{"action", "user", "account", "expdate", "zip"}));
    EXPECT_STREQ(J_kvs_get(copy.get(), "ZIP"), "12345");
}

TEST(Kvs, StoresValuesWithEmbeddedBytesAndRefusesMissingKeys) {
    Kvs k(J_kvs_create(0));
    EXPECT_EQ(J_kvs_set(k.get(), nullptr, "x"), -1);
    EXPECT_EQ(J_kvs_set(nullptr, "x", "x"), -1);
    EXPECT_EQ(J_kvs_set(k.get(), "empty", nullptr), 0);
    EXPECT_STREQ(J_kvs_get(k.get(), "empty"), "");
    ASSERT_EQ(J_kvs_setn(k.get(), "track", "AB\0CD", 5), 0);
    EXPECT_EQ(std::string_view(k->items[1].second), std::string_view("AB\0CD", 5));
    EXPECT_EQ(J_kvs_get(k.get(), nullptr), nullptr);
    EXPECT_EQ(J_kvs_count(k.get()), 2u);
}

// Copying one key's value to another key of the same dictionary passes a
// pointer into the dictionary itself: the set must not read it after it
// wiped or moved it (a new key at full capacity moves every value; a key
// set to its own value wipes it first).
TEST(Kvs, SetsAValueTakenFromTheSameDictionary) {
    const std::string long_value(200, 'L');
    for (int n = 1; n <= 9; n++) {  // crosses the first two growth points
        Kvs k(J_kvs_create(1));
        for (int i = 0; i < n; i++)
            J_kvs_set(k.get(), ("k" + std::to_string(i)).c_str(),
                      i % 2 ? "short" : long_value.c_str());
        J_kvs_set(k.get(), "copy", J_kvs_get(k.get(), "k0"));
        EXPECT_EQ(std::string(J_kvs_get(k.get(), "copy")), long_value) << n << " keys";
        J_kvs_set(k.get(), "k0", J_kvs_get(k.get(), "K0"));
        EXPECT_EQ(std::string(J_kvs_get(k.get(), "k0")), long_value) << n << " keys";
        if (n > 1) {
            J_kvs_set(k.get(), "k1", J_kvs_get(k.get(), "k1"));
            EXPECT_STREQ(J_kvs_get(k.get(), "k1"), "short") << n << " keys";
        }
    }
}

TEST(Kvs, HandlesAHundredKeys) {
    Kvs k(J_kvs_create(1));
    for (int i = 0; i < 100; i++)
        J_kvs_set(k.get(), ("key" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    for (int i = 0; i < 100; i += 2)
        EXPECT_EQ(J_kvs_remove(k.get(), ("KEY" + std::to_string(i)).c_str()), 1);
    ASSERT_EQ(J_kvs_count(k.get()), 50u);
    for (size_t i = 0; i < 50; i++) {
        EXPECT_EQ(std::string(J_kvs_key_at(k.get(), i)), "key" + std::to_string(2 * i + 1));
        EXPECT_STREQ(J_kvs_get(k.get(), ("Key" + std::to_string(2 * i + 1)).c_str()),
                     std::to_string(2 * i + 1).c_str());
    }
}

// Small dictionaries are looked through in order and big ones through an
// index: growing past the point where one gives way to the other, shrinking
// back below it and growing again, every key still answers under any
// spelling, and of two keys that read the same the first one does.
TEST(Kvs, LooksUpRightWhileGrowingAndShrinkingAcrossItsIndexPoint) {
    Kvs k(J_kvs_create(1));
    // Keys 0..upto-1, but for the even ones from gone_from on.
    auto check = [&](int upto, int gone_from) {
        for (int i = 0; i < 40; i++) {
            const char *v = J_kvs_get(k.get(), ("fIELD" + std::to_string(i)).c_str());
            if (i >= upto || (i >= gone_from && i % 2 == 0))
                EXPECT_EQ(v, nullptr) << i;
            else
                EXPECT_STREQ(v, std::to_string(i).c_str()) << i;
        }
    };
    for (int i = 0; i < 40; i++) {
        J_kvs_set(k.get(), ("Field" + std::to_string(i)).c_str(), std::to_string(i).c_str());
        check(i + 1, 40);
    }
    for (int i = 38; i >= 0; i -= 2) {  // down through the index point
        J_kvs_remove(k.get(), ("FIELD" + std::to_string(i)).c_str());
        EXPECT_EQ(J_kvs_get(k.get(), ("field" + std::to_string(i)).c_str()), nullptr);
    }
    check(40, 0);
    ASSERT_EQ(J_kvs_count(k.get()), 20u);
    for (int i = 0; i < 40; i += 2) {  // and up again
        J_kvs_set(k.get(), ("field" + std::to_string(i)).c_str(), std::to_string(i).c_str());
        check(40, i + 1);
    }
}

TEST(Kvs, FirstOfTwoKeysThatReadTheSameAnswersSmallOrBig) {
    for (size_t n : {3u, 20u}) {
        Kvs exact(J_kvs_create(0));
        for (size_t i = 0; i < n; i++)
            J_kvs_set(exact.get(), ("k" + std::to_string(i)).c_str(), "x");
        J_kvs_set(exact.get(), "Dup", "first");
        J_kvs_set(exact.get(), "DUP", "second");
        EXPECT_EQ(J_kvs_get(exact.get(), "dup"), nullptr) << n;
        Kvs c(J_kvs_copy(exact.get()));
        c->nocase = true;
        EXPECT_STREQ(J_kvs_get(c.get(), "dUp"), "first") << n;
    }
}

// A dictionary filled from a peer's message may hold as many pairs as the
// peer sends: each insert and lookup must not cost a look at every key
// before it (300,000 keys by scanning would take minutes). Replacing,
// removing and switching a copy to ignore case keep answering right.
// Dictionaries that go may be kept and handed out again: a new one must
// start empty, with the key rule it was asked for, whatever the last one
// held (small, or indexed past the scan size) and whichever rule it had.
TEST(Kvs, NewDictionaryStartsEmptyWithItsOwnKeyRule) {
    for (int pairs : {2, 40}) {
        for (int rule : {0, 1}) {
            J_kvs_t *old = J_kvs_create(1 - rule);
            J_kvs_set(old, "Account", "4761739001010010");
            for (int i = 0; i < pairs; i++) J_kvs_set(old, ("k" + std::to_string(i)).c_str(), "v");
            J_kvs_destroy(old);
            Kvs k(J_kvs_create(rule));
            EXPECT_EQ(J_kvs_count(k.get()), 0u);
            EXPECT_EQ(J_kvs_get(k.get(), "Account"), nullptr);
            EXPECT_EQ(J_kvs_get(k.get(), "k1"), nullptr);
            ASSERT_EQ(J_kvs_set(k.get(), "Key", "v"), 0);
            EXPECT_EQ(J_kvs_get(k.get(), "key") != nullptr, rule == 1) << "rule " << rule;
            EXPECT_EQ(keys(k.get()), std::vector<std::string>{"Key"});
        }
    }
}

TEST(Kvs, ManyKeysInsertAndLookUpAndStayConsistent) {
    const int n = 300000;
    Kvs k(J_kvs_create(0));
    for (int i = 0; i < n; i++)
        J_kvs_set(k.get(), ("Key" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    J_kvs_set(k.get(), "KEY7", "upper");  // another key while case counts
    ASSERT_EQ(J_kvs_count(k.get()), size_t(n) + 1);
    for (int i = 0; i < n; i += 997)
        ASSERT_STREQ(J_kvs_get(k.get(), ("Key" + std::to_string(i)).c_str()),
                     std::to_string(i).c_str());
    EXPECT_EQ(J_kvs_get(k.get(), "key7"), nullptr);
    EXPECT_EQ(J_kvs_remove(k.get(), "Key5"), 1);
    EXPECT_STREQ(J_kvs_get(k.get(), "Key6"), "6");
    EXPECT_STREQ(J_kvs_key_at(k.get(), 5), "Key6");

    // A copy told to ignore case finds each key under any spelling; of two
    // keys that now read the same, the first one answers.
    Kvs c(J_kvs_copy(k.get()));
    c->nocase = true;
    EXPECT_STREQ(J_kvs_get(c.get(), "KEY123456"), "123456");
    EXPECT_STREQ(J_kvs_get(c.get(), "kEy7"), "7");
    J_kvs_set(c.get(), "KEY8", "replaced");
    EXPECT_STREQ(J_kvs_get(c.get(), "Key8"), "replaced");
    EXPECT_EQ(J_kvs_count(c.get()), size_t(n));
    J_kvs_clear(c.get());
    EXPECT_EQ(J_kvs_get(c.get(), "Key8"), nullptr);
    J_kvs_set(c.get(), "a", "1");
    EXPECT_STREQ(J_kvs_get(c.get(), "A"), "1");
}

}  // namespace

#include "jstdlib/buffer.h"
#include "jtlv/freed_memory.h"

namespace {

// Request, result and link data carry card data, and these containers
// promise to wipe it: nothing freed while they are used may still hold it.
// Short values live inside the string objects, long ones on the heap, so
// both sizes are tried.
TEST(Wiping, DictionaryBufferAndParserLeaveNoSecretInFreedMemory) {
    for (size_t len : {size_t(12), size_t(300)}) {
        std::string secret = "4761739001010010";
        while (secret.size() < len) secret += char('A' + secret.size() % 26);
        const std::string needle = secret.substr(0, 12);
        const std::string longer = secret + secret;
        freed_memory::watch(needle);
        {
            Kvs k(J_kvs_create(1));
            J_kvs_set(k.get(), "account", secret.c_str());
            for (int i = 0; i < 40; i++)
                J_kvs_set(k.get(), ("key" + std::to_string(i)).c_str(), "v");
            J_kvs_set(k.get(), "track", secret.c_str());
            J_kvs_set(k.get(), "account", longer.c_str());  // replaced by a longer one
            J_kvs_remove(k.get(), "key0");
            Kvs copy(J_kvs_copy(k.get()));
            J_kvs_merge(copy.get(), k.get());
            J_kvs_remove(copy.get(), "account");
            J_kvs_clear(k.get());
        }
        {
            J_buf_t *b = J_buf_create();
            for (int i = 0; i < 50; i++) J_buf_append(b, secret.data(), secret.size());
            J_buf_printf(b, "%s", secret.c_str());
            J_buf_consume(b, secret.size() * 3 + 1);
            J_buf_destroy(b);
            J_parser_t *p = J_parser_create();
            for (int i = 0; i < 500; i++) {
                J_parser_append(p, secret.data(), secret.size());
                J_parser_consume(p, secret.size() - 1);
            }
            J_parser_destroy(p);
        }
        int hits = freed_memory::hits();
        freed_memory::watch("");
        EXPECT_EQ(hits, 0) << "value of " << len << " bytes";
    }
}

}  // namespace
