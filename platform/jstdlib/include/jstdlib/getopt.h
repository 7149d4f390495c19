#pragma once
// Command-line option parser: options are registered with a handler each, then
// one parse walks argv and calls the handlers with the caller's context.
//
// Accepted forms: "-p 9000", "-p9000", "--port 9000", "--port=9000"; boolean
// options take no value ("-s", "--silent-startup") and may be grouped ("-sv").
// "--" ends the options; every later word is a bare argument. A handler that
// answers false, an unknown option, a missing value or an integer that is not
// a whole decimal number in the int range fails the parse.
#include <string>

typedef struct J_getopt J_getopt_t;

// Bare arguments (words that are not options). Without a handler they are ignored.
typedef bool (*J_getopt_nonopt_cb)(const char *arg, void *ctx);
// short_opt is 0 for options without a short letter. value is NULL when an
// optional value was not given.
typedef bool (*J_getopt_int_cb)(char short_opt, const char *long_name, const int *value, void *ctx);
typedef bool (*J_getopt_str_cb)(char short_opt, const char *long_name, const char *value,
                                void *ctx);
typedef bool (*J_getopt_bool_cb)(char short_opt, const char *long_name, bool value, void *ctx);

J_getopt_t *J_getopt_create(J_getopt_nonopt_cb nonopt);
void J_getopt_destroy(J_getopt_t *opts);
// short_opt 0: long form only. long_name NULL or "": short form only. 0, or -1
// when neither is given or the option is already registered.
int J_getopt_addinteger(J_getopt_t *opts, char short_opt, const char *long_name,
                        bool value_required, const char *help, J_getopt_int_cb cb);
int J_getopt_addstring(J_getopt_t *opts, char short_opt, const char *long_name, bool value_required,
                       const char *help, J_getopt_str_cb cb);
int J_getopt_addboolean(J_getopt_t *opts, char short_opt, const char *long_name, const char *help,
                        J_getopt_bool_cb cb);
// argv[0] is the program and never an argument. 0 on success; otherwise -1 and,
// when failed_arg is given, the word that failed.
int J_getopt_parse(J_getopt_t *opts, int argc, char **argv, std::string *failed_arg, void *ctx);
// One line per option: "  -p, --port <integer>  Port override".
std::string J_getopt_help(const J_getopt_t *opts);
