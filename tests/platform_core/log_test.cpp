/*
 * Exercises the C logging interface end to end: a log hands each written entry to the modules
 * whose tag mask and filter accept it, and the tests read the result back from files or from a
 * taken buffer. Small owning wrappers release the log, the taken text and a temporary directory.
 * Most expected lines are compared after cutting off the timestamp, the part that differs from run
 * to run. Taking a buffer empties it, so a later take returns just what was written in between.
 */
#include "jstdlib/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tags are single bits, so a module's mask is an OR of them: ERR | INFO is 5 and leaves out IO. A
// tag that was given no name is printed in hex, hence the 0x4 and 0x20 expected below.
enum : unsigned { ERR = 1, INFO = 4, IO = 32 };

struct LogDel {
    void operator()(J_log_t *l) const { J_log_destroy(l); }
};
using Log = std::unique_ptr<J_log_t, LogDel>;

// Taken text belongs to the caller and goes back through std::free, not delete.
struct Taken {
    void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Taken>;

// Declare it before the log in a test: locals are destroyed in reverse order, so the log lets go
// of its files before they are unlinked.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/platcore-log-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        // rmdir removes only an empty directory, so each file made in it must have been named
        // through file(). A name asked for twice is listed twice; its second unlink fails and is
        // ignored.
        for (const auto &f : files_) unlink(f.c_str());
        rmdir(path_.c_str());
    }
    // Only records the path for the destructor; the file itself is made by whoever opens it.
    std::string file(const std::string &name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// getline yields no extra empty line for a final newline, so two terminated lines count as two.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string, which the callers' line counts then
    // catch.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What follows the timestamp ("YYYY-MM-DD HH:MM:SS.mmm ").
std::string after_time(const std::string &line) {
    // Ten characters of date, a blank, twelve of time and a blank make 24. A line with nothing
    // after that gives an empty string.
    return line.size() > 24 ? line.substr(24) : "";
}

// Compares addresses, not text: the owner registered with the filter against the data pointer
// given with the entry.
bool only_owner(void *owner, unsigned, void *entry_data) {
    return entry_data == owner;
}
void owner_prefix(void *owner, unsigned, void *, std::string *out) {
    *out += " [";
    *out += static_cast<const char *>(owner);
    *out += "]: ";
}

// The device library's shape: one log shared by many owners, each owner's
// modules filtered to its own entries.
TEST(Log, TwoOwnersFilesHoldOnlyTheirOwnLines) {
    TempDir dir;
    Log log(J_log_create());
    J_log_set_tag_name(log.get(), INFO, "INFO  ");
    // Each array serves twice: its address identifies the owner to the filter, and its text names
    // the file and fills the prefix.
    char a[] = "A", b[] = "B";
    for (char *owner : {a, b}) {
        J_log_module_t *m =
            J_log_add_file_module(log.get(), dir.file(owner).c_str(), ERR | INFO, 1 << 20);
        ASSERT_NE(m, nullptr);
        J_log_module_set_filter_cb(log.get(), m, only_owner, owner);
        J_log_module_set_prefix_cb(log.get(), m, owner_prefix, owner);
    }
    for (int i = 0; i < 3; i++) {
        J_log_write(log.get(), INFO, a, "from a %d", i);
        J_log_write(log.get(), INFO, b, "from b %d", i);
    }
    // Owner a would pass its filter, but IO (32) shares no bit with ERR | INFO (5), so its file
    // stays at three lines.
    J_log_write(log.get(), IO, a, "not in mask");
    log.reset();  // closes the files

    for (const char *owner : {"A", "B"}) {
        auto lines = lines_of(read_file(dir.file(owner)));
        ASSERT_EQ(lines.size(), 3u) << owner;
        for (int i = 0; i < 3; i++) {
            // Of the three blanks, two end the tag name and one starts the prefix. Adding 32 turns
            // 'A' (65) into 'a' (97).
            EXPECT_EQ(after_time(lines[i]), std::string("INFO   [") + owner + "]: from " +
                                                char(owner[0] + 32) + " " + std::to_string(i));
        }
    }
}

TEST(Log, FileModuleAppendsToWhatIsThere) {
    TempDir dir;
    std::string path = dir.file("append.log");
    { std::ofstream(path) << "old line\n"; }
    Log log(J_log_create());
    ASSERT_NE(J_log_add_file_module(log.get(), path.c_str(), INFO, 0), nullptr);
    J_log_write(log.get(), INFO, nullptr, "new line");
    // Reaches the file while the log is still open.
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_EQ(after_time(lines[1]), "0x4 new line");
    EXPECT_EQ(J_log_add_file_module(log.get(), "/nonexistent-dir/x.log", INFO, 0), nullptr);
}

TEST(Log, BufferIsHandedOverOnceThenNoneUntilNewLines) {
    Log log(J_log_create());
    J_log_set_tag_name(log.get(), ERR, "ERROR ");
    J_log_module_t *m = J_log_add_buffer_module(log.get(), ERR, 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(J_log_take_buffer(log.get(), m)), nullptr);
    J_log_write(log.get(), ERR, nullptr, "one");
    J_log_write(log.get(), INFO, nullptr, "filtered out");
    // The newline ending this message adds no empty line: the count below stays at two.
    J_log_write(log.get(), ERR, nullptr, "two\n");
    Text first(J_log_take_buffer(log.get(), m));
    ASSERT_NE(first, nullptr);
    auto lines = lines_of(first.get());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_time(lines[0]), "ERROR  one");
    EXPECT_EQ(after_time(lines[1]), "ERROR  two");
    EXPECT_EQ(Text(J_log_take_buffer(log.get(), m)), nullptr);
    J_log_write(log.get(), ERR, nullptr, "three");
    Text again(J_log_take_buffer(log.get(), m));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lines_of(again.get()).size(), 1u);

    J_log_module_t *file_like = J_log_add_console_module(log.get(), 0, 0);
    EXPECT_EQ(file_like, nullptr);  // no tags, no module
    EXPECT_EQ(J_log_remove_module(log.get(), m), 0);
    EXPECT_EQ(J_log_remove_module(log.get(), m), -1);
}

TEST(Log, BufferSizeLimitDropsTheOldestEntries) {
    Log log(J_log_create());
    // A line is 24 characters of time, 12 of text and a newline, 37 in all, so at most five of the
    // fifty entries (185 bytes) fit into 200.
    J_log_module_t *m = J_log_add_buffer_module(log.get(), INFO, 200, 0);
    for (int i = 0; i < 50; i++) J_log_write(log.get(), INFO, nullptr, "entry %02d", i);
    Text text(J_log_take_buffer(log.get(), m));
    ASSERT_NE(text, nullptr);
    EXPECT_LE(std::strlen(text.get()), 200u);
    auto lines = lines_of(text.get());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(after_time(lines.back()), "0x4 entry 49");
}

TEST(Log, MaskChangesAndLogWideFilterApply) {
    Log log(J_log_create());
    J_log_module_t *m = J_log_add_buffer_module(log.get(), INFO, 0, 0);
    J_log_write(log.get(), IO, nullptr, "io before");
    EXPECT_FALSE(J_log_wants(log.get(), IO, nullptr));
    ASSERT_EQ(J_log_module_set_mask(log.get(), m, INFO | IO), 0);
    EXPECT_TRUE(J_log_wants(log.get(), IO, nullptr));
    J_log_write(log.get(), IO, nullptr, "io after");
    char keep[] = "k";
    // From here on an entry must pass this filter as well as the mask. Null entry data is not the
    // address of keep, so that entry is dropped, while lines already in the buffer stay.
    J_log_set_filter_cb(log.get(), only_owner, keep);
    J_log_write(log.get(), INFO, nullptr, "dropped by filter");
    J_log_write(log.get(), INFO, keep, "kept");
    Text text(J_log_take_buffer(log.get(), m));
    auto lines = lines_of(text.get());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_time(lines[0]), "0x20 io after");
    EXPECT_EQ(after_time(lines[1]), "0x4 kept");
}

TEST(Log, EntriesNeverCarryRawNulAndMultiLineEntriesStayTogether) {
    Log log(J_log_create());
    J_log_module_t *m = J_log_add_buffer_module(log.get(), INFO, 0, 0);
    J_log_write_text(log.get(), INFO, nullptr, "a\0b", 3);
    J_log_write(log.get(), INFO, nullptr, "%c", 0);
    // Seventeen bytes: one more than a row of sixteen, so that the short last row at offset 0010
    // is covered too.
    const unsigned char bytes[] = {'H', 'i', 0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    J_log_hexdump(log.get(), INFO, nullptr, "READ:", bytes, sizeof bytes);
    J_log_hexdump(log.get(), INFO, nullptr, "", nullptr, 0);
    Text text(J_log_take_buffer(log.get(), m));
    std::string all = text.get();
    EXPECT_EQ(all.find('\0'), std::string::npos);
    auto lines = lines_of(all);
    // One line for each of the first two entries, three for the dump (title and two rows) and one
    // for the empty dump.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(after_time(lines[0]), "0x4 a\\0b");
    EXPECT_EQ(after_time(lines[1]), "0x4 \\0");
    EXPECT_EQ(after_time(lines[2]), "0x4 READ:");
    EXPECT_EQ(lines[3],
              "\t0000  48 69 00 FF 01 02 03 04 05 06 07 08 09 0A 0B 0C  Hi..............");
    EXPECT_EQ(lines[4], "\t0010  0D                                               .");
    EXPECT_EQ(after_time(lines[5]), "0x4 \t<No Data>");
}

TEST(Log, HexdumpTextMarksNoDataAndEmptyInput) {
    const unsigned char b[] = {0x41};
    EXPECT_EQ(J_hexdump_text(nullptr, 5, "\t"), "\t<No Data>\n");
    EXPECT_EQ(J_hexdump_text(b, 0, "\t"), "\n");
    // The padding is 15 absent bytes of three columns each (45) plus the two blanks before the
    // character column.
    EXPECT_EQ(J_hexdump_text(b, 1, ""), "0000  41" + std::string(47, ' ') + "A\n");
}

// Writers on several threads: every entry arrives whole, none lost.
TEST(Log, ConcurrentWritersKeepEveryEntryWhole) {
    TempDir dir;
    std::string path = dir.file("threads.log");
    Log log(J_log_create());
    J_log_module_t *buf = J_log_add_buffer_module(log.get(), INFO, 0, 0);
    // The 4096 does not cap the file: 800 entries of 47 bytes come to 37600, and all of them are
    // expected below.
    ASSERT_NE(J_log_add_file_module(log.get(), path.c_str(), INFO, 4096), nullptr);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run. The rest may
        // be captured by reference, since the threads are joined before it goes away.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; i++)
                J_log_write(log.get(), INFO, nullptr, "t%d line %03d\nsecond", t, i);
        });
    }
    for (auto &w : writers) w.join();
    Text text(J_log_take_buffer(log.get(), buf));
    for (const std::string &all : {std::string(text.get()), read_file(path)}) {
        auto lines = lines_of(all);
        // Four writers times 200 entries times two lines.
        ASSERT_EQ(lines.size(), 1600u);
        for (size_t i = 0; i < lines.size(); i += 2) {
            // The writer's digit is taken from the line itself, so this checks the shape and not
            // who wrote it. With "second" required on each odd line, an entry split by another
            // thread would show up.
            EXPECT_EQ(after_time(lines[i]).substr(0, 12),
                      "0x4 t" + after_time(lines[i]).substr(5, 1) + " line ")
                << lines[i];
            EXPECT_EQ(lines[i + 1], "second");
        }
    }
}

}  // namespace
