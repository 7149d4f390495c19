// Byte string, vector and bit stream: growth rules, the edges of the checked
// calls, and file round trips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sigcap/bitarray.h"
#include "sigcap/bytestring.h"

namespace {

// Copies the bytes by length, so zero bytes survive. The pointer from bytestring_contents is not
// freed here.
std::string str(const bytestring *s) {
    unsigned char *p;
    size_t n;
    bytestring_contents(s, &p, &n);
    return std::string(reinterpret_cast<char *>(p), n);
}

}  // namespace

TEST(Bytestring, CapacityGrowsToPowersOfTwoFromSixteen) {
    bytestring *a = bytestring_empty();
    // Sixteen bytes fill the smallest capacity exactly; the seventeenth doubles it to 32. Cutting
    // to three bytes brings it back to 16, not lower.
    ASSERT_EQ(bytestring_append_bytes(a, "0123456789abcdef", 16), 1);
    EXPECT_EQ(bytestring_capacity(a), 16u);
    ASSERT_EQ(bytestring_snoc(a, 'g'), 1);
    EXPECT_EQ(bytestring_capacity(a), 32u);
    EXPECT_EQ(str(a), "0123456789abcdefg");
    ASSERT_EQ(bytestring_truncate(a, 3), 1);
    EXPECT_EQ(bytestring_capacity(a), 16u);
    // Truncating must shorten: a length equal to or above the current one is refused and the
    // contents stay.
    EXPECT_EQ(bytestring_truncate(a, 3), 0);
    EXPECT_EQ(bytestring_truncate(a, 4), 0);
    EXPECT_EQ(str(a), "012");
    bytestring_destroy(a);
}

TEST(Bytestring, SplitTakeAndDropAtEveryBoundary) {
    bytestring *s = bytestring_from_bytes("0123456789", 10);
    struct Case {
        size_t at;
        const char *first, *rest;
    };
    // A split point past the end, 20 of 10, still succeeds and acts like a split at the end. Both
    // halves are strings of their own, and s stays whole for the next case.
    const Case cases[] = {{3, "012", "3456789"},
                          {0, "", "0123456789"},
                          {10, "0123456789", ""},
                          {20, "0123456789", ""}};
    for (const Case &c : cases) {
        bytestring *first = nullptr, *rest = nullptr;
        ASSERT_EQ(bytestring_split_at(s, c.at, &first, &rest), 1);
        EXPECT_EQ(str(first), c.first) << c.at;
        EXPECT_EQ(str(rest), c.rest) << c.at;
        bytestring_destroy(first);
        bytestring_destroy(rest);
    }
    bytestring_destroy(s);
}

TEST(Bytestring, CheckedAccessLeavesOutputsAloneWhenOutOfRange) {
    bytestring *s = bytestring_empty();
    // A marker value: if a refused call wrote to its output, the check after these calls would
    // show it.
    unsigned char b = 0x55;
    EXPECT_EQ(bytestring_head(s, &b), 0);
    EXPECT_EQ(bytestring_tail(s, &b), 0);
    EXPECT_EQ(bytestring_get(s, 0, &b), 0);
    EXPECT_EQ(bytestring_set(s, 0, 1), 0);
    EXPECT_EQ(b, 0x55);
    // Cons adds at the front, so 'b' and then 'a' reads "ab".
    ASSERT_EQ(bytestring_cons(s, 'b'), 1);
    ASSERT_EQ(bytestring_cons(s, 'a'), 1);
    EXPECT_EQ(str(s), "ab");
    EXPECT_EQ(bytestring_head(s, &b), 1);
    EXPECT_EQ(b, 'a');
    EXPECT_EQ(bytestring_tail(s, &b), 1);
    EXPECT_EQ(b, 'b');
    bytestring *other = bytestring_replicate(3, 'z');
    // After the merge other is not destroyed, nor is s after the unpack; what gets freed is the
    // buffer that unpack hands out, with plain free.
    ASSERT_EQ(bytestring_merge(s, other), 1);
    EXPECT_EQ(str(s), "abzzz");
    unsigned char *buf;
    size_t n;
    bytestring_unpack(s, &buf, &n);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), "abzzz");
    std::free(buf);
}

TEST(Bytestring, FileRoundTripAndHexDump) {
    char path[] = "/tmp/sigcap_bytes_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used to reserve a unique name; the writing and reading below go by path.
    close(fd);
    // Longer than one 4096-byte read piece, and not a multiple of it.
    bytestring *s = bytestring_replicate(9000, 'q');
    // The total is 9001 bytes: two full pieces of 4096 and a last one of 809. The differing final
    // byte would reveal a lost or repeated tail.
    bytestring_snoc(s, 'X');
    ASSERT_EQ(bytestring_write_path(path, s), 1);
    bytestring *back = nullptr;
    ASSERT_EQ(bytestring_from_path(path, &back), 1);
    EXPECT_EQ(str(back), str(s));
    bytestring_destroy(back);
    bytestring_destroy(s);
    std::remove(path);
    EXPECT_EQ(bytestring_from_path("/nonexistent/dir/file", &back), 0);

    // Eighteen bytes give one full row and a row of two. The short row is padded with three spaces
    // for each of its 14 absent bytes, which keeps the text column in line, and the unprintable
    // 0x01 appears as a dot.
    bytestring *d = bytestring_from_bytes("ABCDEFGHIJKLMNOP\x01Z", 18);
    FILE *mem = std::tmpfile();
    ASSERT_EQ(bytestring_dump_file(mem, d), 1);
    std::rewind(mem);
    char text[256] = "";
    size_t got = std::fread(text, 1, sizeof text - 1, mem);
    std::fclose(mem);
    EXPECT_EQ(std::string(text, got),
              "0000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "0000010: 01 5a " +
                  std::string(14 * 3, ' ') + " .Z\n");
    bytestring_destroy(d);
}

TEST(Vector, GrowsAndShrinksByPowersOfTwo) {
    // With a second argument of 0 the capacity doubles: the third push takes it from 2 to 4 and
    // the fifth from 4 to 8.
    vector *v = vector_create(2, 0);
    int items[8];
    for (int i = 0; i < 3; i++) vector_push(v, &items[i]);
    EXPECT_EQ(vector_capacity(v), 4u);
    for (int i = 3; i < 5; i++) vector_push(v, &items[i]);
    EXPECT_EQ(vector_capacity(v), 8u);
    for (int i = 5; i < 8; i++) vector_push(v, &items[i]);
    // Traced from 8: counts 7 to 4 keep it, count 3 halves it to 4 since 6 < 8, count 2 keeps 4,
    // count 1 halves it to 2, and count 0 leaves it at 2.
    std::vector<size_t> caps;
    void *e;
    while (vector_pop(v, &e)) caps.push_back(vector_capacity(v));
    // Counts 7..0 after each pop: halves while 2 x count < capacity, count > 0.
    EXPECT_EQ(caps, (std::vector<size_t>{8, 8, 8, 8, 4, 4, 2, 2}));
    // The pop that failed on the empty vector left e at the last element taken.
    EXPECT_EQ(e, &items[0]);
    vector_destroy(v, nullptr);

    // A step of 5 adds a fixed amount instead: 0, 5, then 10 at the sixth push.
    vector *stepped = vector_create(0, 5);
    for (int i = 0; i < 6; i++) vector_push(stepped, &items[i]);
    EXPECT_EQ(vector_capacity(stepped), 10u);
    vector_destroy(stepped, nullptr);
}

TEST(Vector, FindRemoveMapAndHandOver) {
    vector *v = vector_create(2, 0);
    int items[] = {10, 20, 30};
    for (int &i : items) vector_push(v, &i);
    auto is = [](void *e, void *d) {
        return int(*static_cast<int *>(e) == *static_cast<int *>(d));
    };
    // A separate object with the same value as items[1], so a match has to come from the predicate
    // and not from comparing pointers.
    int twenty = 20;
    size_t at = 9;
    ASSERT_EQ(vector_find_first(v, is, &twenty, &at), 1);
    EXPECT_EQ(at, 1u);

    std::vector<int> order;
    auto identity = [](void *e, void *d) -> void * {
        static_cast<std::vector<int> *>(d)->push_back(*static_cast<int *>(e));
        return e;
    };
    // The callback logs the visiting order through its data argument. Results still land at their
    // source index, although the last element is visited first.
    vector *m = vector_map(v, identity, &order);
    EXPECT_EQ(vector_size(m), 3u);
    EXPECT_EQ(order, (std::vector<int>{30, 20, 10}));  // last element first
    EXPECT_EQ(vector_unsafe_get(m, 0), &items[0]);
    vector_destroy(m, nullptr);

    void *e = nullptr;
    // The removed pointer comes back in e, and the gap closes: items[2] moves from index 2 to
    // index 1.
    ASSERT_EQ(vector_remove_first(v, is, &twenty, &e), 1);
    EXPECT_EQ(e, &items[1]);
    EXPECT_EQ(vector_unsafe_get(v, 1), &items[2]);
    int freed = 0;
    // A lambda passed as a plain function pointer cannot capture freed, so it reaches the count
    // through a static pointer.
    static int *counter;
    counter = &freed;
    vector *owned = vector_create(1, 0);
    vector_push(owned, &items[0]);
    vector_push(owned, &items[1]);
    vector_destroy(owned, [](void *) { ++*counter; });
    EXPECT_EQ(freed, 2);

    void **array = nullptr;
    size_t count = 0;
    vector_to_array(v, &array, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(array[0], &items[0]);
    std::free(array);
}

TEST(Bitstream, ReadsWordsAndRefusesToRunPastTheEnd) {
    const unsigned char data[] = {0xA5, 0x0F};
    // The 12 valid bits are 1010 0101 0000, or A, 5, 0 in hex. Once the first four are consumed,
    // the remaining eight read as 0x50.
    bitstream *s = bitstream_from_bytes(data, 12);
    uint64_t w = 0;
    EXPECT_EQ(bitstream_peek_word(s, 4, &w), 1);
    EXPECT_EQ(w, 0xAu);
    EXPECT_EQ(bitstream_skip(s, 13), 0);
    EXPECT_EQ(bitstream_remaining(s), 12u);
    EXPECT_EQ(bitstream_match_word(s, 4, 0xB), 0);  // consumed although different
    EXPECT_EQ(bitstream_remaining(s), 8u);
    EXPECT_EQ(bitstream_check_word(s, 8, 0x50), 1);
    EXPECT_EQ(bitstream_remaining(s), 8u);
    EXPECT_EQ(bitstream_read_word(s, 9, &w), 0);
    EXPECT_EQ(bitstream_read_word(s, 8, &w), 1);
    EXPECT_EQ(w, 0x50u);
    int bit = 7;
    EXPECT_EQ(bitstream_read(s, &bit), 0);
    EXPECT_EQ(bit, 7);
    bitstream_destroy(s);

    bitarray *a = bitarray_replicate(70, 1);
    // Bits 6 to 69 are the last 64 of 70; starting at 7 would need a 71st, so that call fails.
    EXPECT_EQ(bitarray_get_word(a, 6, 64, &w), 1);
    EXPECT_EQ(w, ~uint64_t(0));
    EXPECT_EQ(bitarray_get_word(a, 7, 64, &w), 0);
    EXPECT_EQ(bitarray_set(a, 69, 0), 1);
    EXPECT_EQ(bitarray_set(a, 70, 0), 0);
    // Bits 66 to 69 are 1, 1, 1 and the cleared 0. The lowest index becomes the highest bit of the
    // word, which gives 0xE.
    EXPECT_EQ(bitarray_get_word(a, 66, 4, &w), 1);
    EXPECT_EQ(w, 0xEu);
    bitarray_destroy(a);
}
