// Linked into every test program (an object library, so nothing can drop
// it): a peer that hangs up while a test, a fake or a test client writes to
// it gives that write an error (EPIPE), as it does in the shipped programs,
// instead of killing the whole program with SIGPIPE. The platform's own
// set-up ignores the signal too, but only once something has made a loop,
// and which test runs first, or alone, is up to the runner.
#include <signal.h>

namespace {

const bool g_sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace
