#pragma once
// The clock loops count their time on. Real (the monotonic clock, libevent's
// own timers) unless a test installs the simulated clock, which stands still
// while anything has work to do and jumps to the next due timer once every
// party is idle: a wait of minutes then passes in the time its work takes,
// and a run replays the same way whatever the machine's load.
//
// Parties: every loop created while the simulated clock is installed takes
// part until J_event_destroy(); it counts as busy whenever its thread is not
// inside J_event_loop(), so a test's own code between two runs of the loop
// holds the clock (and a loop that is never run holds it for good). Other threads that wait on
// descriptors with timeouts (the fake terminals' loops, the fault link) join
// as parties of their own and report when they have nothing to do.
//
// Idle means: every party reported idle after a fresh look (no ready
// descriptor on a zero-timeout poll, no queued task or callback), the clock
// then asked each of them again and got the same answer, and no party did
// any work between the two rounds. See clock.cpp for what that cannot see.
#include <cstdint>

#include "jstdlib/event.h"

// Installs the simulated clock at start_ms. Answers 0, or -1 when one is
// installed already. Loops created from now on run on it; loops created
// before keep the real clock (so install it before any).
int J_simclock_install(int64_t start_ms);
// After the last loop on it is destroyed and every party has left.
void J_simclock_uninstall(void);
bool J_simclock_installed(void);

// Runs the loop (like J_event_loop) until pred(data) holds, looked at each
// time the loop has nothing to do, or limit_ms simulated milliseconds
// passed, or (a run whose work never lets the clock move) a minute of real
// time. Answers pred(data). With the real clock: J_event_loop in 5 ms
// slices, pred looked at between them.
bool J_simclock_run_until(J_event_t *loop, bool (*pred)(void *data), void *data, int64_t limit_ms);

// A thread outside the event loops that takes part. wake(data) is called
// from the clock's own thread (or any thread) and must make the party's
// wait return at once (a write to its wake pipe).
typedef struct J_simclock_party J_simclock_party_t;
J_simclock_party_t *J_simclock_join(void (*wake)(void *data), void *data);
void J_simclock_leave(J_simclock_party_t *party);
// The party is about to look for work (poll its descriptors with a zero
// timeout, check its queue): answers the token its J_simclock_idle takes, so
// the clock knows which of its rounds the look belongs to.
uint64_t J_simclock_look(J_simclock_party_t *party);
// The look that began with token found nothing to do; the party waits
// until due_ms (simulated; < 0: no time of its own) or a wake. After every
// wake that finds nothing to do it looks and says so again.
void J_simclock_idle(J_simclock_party_t *party, uint64_t token, int64_t due_ms);
// The party found something to do (bytes, a task, its time came).
void J_simclock_busy(J_simclock_party_t *party);
