#pragma once
// INI files that survive being written back: every line of the file is kept
// as read (comments, blank lines, order, spacing), and a write changes only
// the lines of the keys that were set or removed. Keys are addressed as
// "section/key", split at the first '/' (so a key may itself hold '/'); a
// text without '/' addresses a key above the first section. Section and key
// names match without regard to ASCII letter case; values are kept exactly.
//
// Syntax: "[section]"; "key=value" with blanks around either side ignored;
// lines starting with ';' or '#' are comments. A key or value may be quoted
// with the quote character; inside quotes the escape character protects the
// next character (when escape equals quote, a quote is written twice). An
// unquoted value runs to the end of the line, '#' and ';' included; a quoted
// one may be followed by a comment.
//
// Lookups walk the lines: O(lines) each, which is nothing for configuration
// files of a few dozen lines.
#include <string>
#include <vector>

typedef struct J_ini J_ini_t;
typedef struct J_ini_settings J_ini_settings_t;

// Duplicate keys in one section, on reading.
enum {
    J_INI_DUP_FAIL = 0,  // the read fails
    J_INI_DUP_KEEP = 2,  // every value is kept in file order; J_ini_get answers the first
};
// How a key with several values is written.
enum { J_INI_MULTI_LINES = 0 };  // one "key=value" line per value

J_ini_settings_t *J_ini_settings_create(char quote, char escape, int dup_mode, int multi_mode);
void J_ini_settings_destroy(J_ini_settings_t *settings);

J_ini_t *J_ini_create(void);
J_ini_t *J_ini_dup(const J_ini_t *ini);
void J_ini_destroy(J_ini_t *ini);

// Parses text. strict: a line that is none of the forms above fails the read;
// otherwise such a line is kept as it is and means nothing. On failure NULL,
// and *bad_line (when given) is the 1-based number of the offending line (0
// when the file could not be read at all).
J_ini_t *J_ini_read_string(const std::string &text, const J_ini_settings_t *settings, bool strict,
                           int *bad_line);
J_ini_t *J_ini_read_file(const char *path, const J_ini_settings_t *settings, bool strict,
                         int *bad_line);

// The first value of the key, or NULL. Valid until the key is changed.
const char *J_ini_get(const J_ini_t *ini, const char *key);
std::vector<std::string> J_ini_get_all(const J_ini_t *ini, const char *key);
bool J_ini_has(const J_ini_t *ini, const char *key);
// Sets the key to this one value (its other values go). A new key goes after
// the last key of its section; a new section at the end of the file. Answers
// 0, or -1 when the key is empty, names an empty key, or the key or value
// holds CR, LF or NUL (they would end the line and let the rest be read as
// other settings), or the section name holds '[' or ']' or starts or ends
// with a blank.
int J_ini_set(J_ini_t *ini, const char *key, const char *value);
// Every value of the key goes. 1 when there was one, 0 otherwise.
int J_ini_remove(J_ini_t *ini, const char *key);
// Every "section/key" with at least one value, in file order.
std::vector<std::string> J_ini_keys(const J_ini_t *ini);

// Three-way merge for writing back a file that may have been edited by hand:
// every key whose values differ between live and base (set, changed or removed
// since base was read) is applied to a copy of fresh (the file as it is on
// disk now); every other line of fresh stays as it is. Answers the new copy.
J_ini_t *J_ini_merge(const J_ini_t *live, const J_ini_t *fresh, const J_ini_t *base,
                     const J_ini_settings_t *settings);

std::string J_ini_write_string(const J_ini_t *ini, const J_ini_settings_t *settings);
// Replaces the file as a whole (J_fs_file_replace: never torn, keeps its mode).
// 0 or -1.
int J_ini_write_file(const J_ini_t *ini, const char *path, const J_ini_settings_t *settings);

// Truth test of a setting: "1", "true", "yes", "on" are true and "0",
// "false", "no", "off" false (any letter case, blanks ignored); anything else,
// and NULL, answers dflt.
bool J_ini_truth(const char *value, bool dflt);
