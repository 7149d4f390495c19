/*
 * Checks a dictionary that keeps its values encrypted, through its plain calls and through the raw
 * stored bytes. Each test builds its own dictionary, so no state passes between them. Values read
 * out are separate strings that go back through b_enc_dict_free_value, while the raw calls give
 * access to the stored bytes themselves.
 */
#include "quilvar/encdict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// unique_ptr calls this for a non-null pointer only, so a failed create leaves nothing to destroy.
struct DictDeleter {
    void operator()(b_enc_dict *d) const { b_enc_dict_destroy(d); }
};
using Dict = std::unique_ptr<b_enc_dict, DictDeleter>;

// Copies the value before giving it back, so callers hold no library memory. For a missing name
// the free call receives null.
std::string get(const b_enc_dict *d, const char *name) {
    char *v = b_enc_dict_get_direct(d, name);
    std::string out = v ? v : "<none>";
    b_enc_dict_free_value(v);
    return out;
}

}  // namespace

TEST(EncryptedDictionary, StoresAndReadsBackValuesByNameIgnoringCase) {
    Dict d(b_enc_dict_create());
    ASSERT_TRUE(d);
    EXPECT_EQ(b_enc_dict_insert(d.get(), "Password", "s3cret"), 1);
    EXPECT_EQ(get(d.get(), "password"), "s3cret");
    // A name that differs only in case replaces the entry: the count stays at 1 and the new value
    // is read.
    EXPECT_EQ(b_enc_dict_insert(d.get(), "PASSWORD", "other"), 1);
    EXPECT_EQ(b_enc_dict_count(d.get()), 1u);
    EXPECT_EQ(get(d.get(), "password"), "other");
    b_enc_dict_remove(d.get(), "pAssword");
    EXPECT_EQ(b_enc_dict_get(d.get(), "password", nullptr), 0);
}

// A refused insert returns 0 and leaves the earlier value; an empty value does not act as a
// removal.
TEST(EncryptedDictionary, EmptyNameOrValueChangesNothing) {
    Dict d(b_enc_dict_create());
    b_enc_dict_insert(d.get(), "account", "4111111111111111");
    EXPECT_EQ(b_enc_dict_insert(d.get(), "account", ""), 0);
    EXPECT_EQ(b_enc_dict_insert(d.get(), "", "x"), 0);
    EXPECT_EQ(get(d.get(), "account"), "4111111111111111");
    EXPECT_EQ(b_enc_dict_get(d.get(), "", nullptr), 0);
    // A non-null start value that must not be dereferenced: the null check below then proves that
    // the failed lookup wrote to out.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(b_enc_dict_get(d.get(), "missing", &out), 0);
    EXPECT_EQ(out, nullptr);
}

// The lengths fit one extra byte per value plus at least one byte of padding: 14 + 1 + 1 fills one
// 16-byte block, while 15 + 1 leaves no room for padding and takes a second. The other 16 bytes
// are the IV.
TEST(EncryptedDictionary, StoredBytesAreIvPlusPaddedCiphertextWithoutThePlaintext) {
    Dict d(b_enc_dict_create());
    const std::string v14(14, 'a'), v15(15, 'b');
    b_enc_dict_insert(d.get(), "v14", v14.c_str());
    b_enc_dict_insert(d.get(), "v15", v15.c_str());
    size_t len = 0;
    b_enc_dict_raw(d.get(), "v14", &len);
    EXPECT_EQ(len, 16u + 16u);
    b_enc_dict_raw(d.get(), "v15", &len);
    EXPECT_EQ(len, 16u + 32u);

    const char *pan = "4111111111111111";
    b_enc_dict_insert(d.get(), "a", pan);
    b_enc_dict_insert(d.get(), "b", pan);
    size_t la = 0, lb = 0;
    const unsigned char *ra = b_enc_dict_raw(d.get(), "a", &la);
    const unsigned char *rb = b_enc_dict_raw(d.get(), "b", &lb);
    ASSERT_EQ(la, lb);
    EXPECT_NE(std::memcmp(ra, rb, la), 0) << "same text must not give the same bytes";
    std::string stored(reinterpret_cast<const char *>(ra), la);
    EXPECT_EQ(stored.find("4111"), std::string::npos);
}

TEST(EncryptedDictionary, ValuesCannotBeReadThroughAnotherDictionary) {
    Dict a(b_enc_dict_create()), b(b_enc_dict_create());
    b_enc_dict_insert(a.get(), "pin", "1234");
    size_t len = 0;
    const unsigned char *raw = b_enc_dict_raw(a.get(), "pin", &len);
    // Copied out so the bytes can be planted in the other dictionary.
    std::string copy(reinterpret_cast<const char *>(raw), len);
    // Seal the same name in b, then swap in a's bytes: b's key must not open them.
    b_enc_dict_insert(b.get(), "pin", "0000");
    size_t blen = 0;
    unsigned char *braw = const_cast<unsigned char *>(b_enc_dict_raw(b.get(), "pin", &blen));
    // The copy below overwrites len bytes inside b's own storage, so both entries must be equally
    // long; "0000" matches "1234" for that reason.
    ASSERT_EQ(blen, len);
    std::memcpy(braw, copy.data(), len);
    // Either a failed read or garbled text passes; only the original value is ruled out.
    EXPECT_NE(get(b.get(), "pin"), "1234");
}

// Ownership differs between the calls: the merge takes plain and creates the dictionary because d
// is null, so plain is not destroyed here, while b_enc_dict_from_unenc leaves back to the test.
TEST(EncryptedDictionary, PlainDictionaryConversionsAndMerge) {
    J_kvs_t *plain = J_kvs_create(1);
    J_kvs_set(plain, "account", "5454545454545454");
    J_kvs_set(plain, "ksn", "FFFF0001");
    b_enc_dict *d = nullptr;
    EXPECT_EQ(b_enc_dict_merge_dict(&d, plain), 0);  // takes plain over
    ASSERT_NE(d, nullptr);
    Dict owner(d);
    EXPECT_EQ(get(d, "KSN"), "FFFF0001");

    J_kvs_t *back = b_enc_dict_to_unenc(d);
    EXPECT_EQ(J_kvs_count(back), 2u);
    EXPECT_STREQ(J_kvs_get(back, "Account"), "5454545454545454");
    Dict again(b_enc_dict_from_unenc(back));
    J_kvs_destroy(back);
    EXPECT_EQ(get(again.get(), "account"), "5454545454545454");
}

TEST(EncryptedDictionary, EnumerationSnapshotsNamesAndSkipsRemovedOnes) {
    Dict d(b_enc_dict_create());
    b_enc_dict_insert(d.get(), "a", "1");
    b_enc_dict_insert(d.get(), "b", "2");
    b_enc_dict_insert(d.get(), "c", "3");
    b_enc_dict_iter *it = nullptr;
    // The count is that of the moment of the call. Removing "b" afterwards makes the walk pass
    // over it, giving a and c.
    EXPECT_EQ(b_enc_dict_enumerate(d.get(), &it), 3u);
    b_enc_dict_remove(d.get(), "b");
    std::string seen;
    const char *name = nullptr;
    char *value = nullptr;
    while (b_enc_dict_enumerate_next(d.get(), it, &name, &value)) {
        seen += std::string(name) + "=" + value + ";";
        b_enc_dict_free_value(value);
    }
    b_enc_dict_enumerate_free(it);
    EXPECT_EQ(seen, "a=1;c=3;");
}
