#pragma once
// What the drivers' invariant sweeps share: the simulated clock a seed runs
// on and waiting on it, the walk that makes the first seeds draw every
// combination of a sweep's dimensions once, and the draws kept out while a
// known driver fault waits for its mend.
//
// A seed on the simulated clock:
//   sweep::SimTime clock;             // first: before the loop and the fakes
//   J_event_t *loop = J_event_create();
//   ... the fake terminal, the fault link, the device ...
//   sweep::until(loop, pred, 150000);  // simulated ms: a card wait in full
//   ... destroy the device, the loop, the link and the fake, then the clock.
// The loop holds the clock whenever the test's own code runs (its thread is
// out of J_event_loop), so what the test does between two waits takes no
// simulated time. A wait on a fake from the test thread (wait_for, until)
// stays on real time and must not need time to pass.
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "jstdlib/clock.h"
#include "jstdlib/event.h"

namespace sweep {

// Simulated milliseconds at the start of every seed (far from 0, which some
// fakes read as "not set").
constexpr int64_t kClockStart = 1000000000;

// The simulated clock for one seed; declared before the loop and the fakes
// so it goes after them.
class SimTime {
  public:
    SimTime() : ok_(J_simclock_install(kClockStart) == 0) {}
    ~SimTime() {
        if (ok_)
            J_simclock_uninstall();
    }
    SimTime(const SimTime &) = delete;
    SimTime &operator=(const SimTime &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

inline int64_t now_ms() {
    return J_time_ms_monotonic();
}

// Runs the loop until pred holds (looked at whenever the loop is idle) or
// ms simulated milliseconds passed; answers pred().
inline bool until(J_event_t *loop, const std::function<bool()> &pred, int64_t ms) {
    return J_simclock_run_until(
        loop, [](void *p) { return (*static_cast<const std::function<bool()> *>(p))(); },
        const_cast<std::function<bool()> *>(&pred), ms);
}

// Lets ms simulated milliseconds pass on the loop.
inline void pass(J_event_t *loop, int64_t ms) {
    until(
        loop, [] { return false; }, ms);
}

// The dimensions of a sweep (operation, step, behaviour, cancel point, ...),
// each with its number of values. Seed n from 1 to combos() draws the
// combination n - 1 in mixed radix, the first dimension turning fastest, so
// the first combos() seeds draw every one exactly once; a later seed draws
// each dimension at random from its own generator.
class Walk {
  public:
    explicit Walk(std::vector<int> sizes) : sizes_(std::move(sizes)) {}
    uint64_t combos() const {
        return std::accumulate(sizes_.begin(), sizes_.end(), uint64_t{1},
                               [](uint64_t a, int b) { return a * (uint64_t)b; });
    }
    std::vector<int> draw(uint64_t seed, std::mt19937 &rng) const {
        std::vector<int> out(sizes_.size());
        if (seed >= 1 && seed <= combos()) {
            uint64_t i = seed - 1;
            for (size_t d = 0; d < sizes_.size(); d++) {
                out[d] = (int)(i % (uint64_t)sizes_[d]);
                i /= (uint64_t)sizes_[d];
            }
            return out;
        }
        for (size_t d = 0; d < sizes_.size(); d++)
            out[d] = std::uniform_int_distribution<int>(0, sizes_[d] - 1)(rng);
        return out;
    }

  private:
    std::vector<int> sizes_;
};

// A draw a known driver fault fails until its mend is merged: the sweep
// skips it in CI's share (QV_SWEEP_KNOWN=1 runs it anyway) and says so.
struct KnownFault {
    std::function<bool(const std::vector<int> &draw)> matches;
    std::string what;
};
inline const KnownFault *known_fault(const std::vector<KnownFault> &list,
                                     const std::vector<int> &draw) {
    for (const KnownFault &k : list)
        if (k.matches(draw))
            return &k;
    return nullptr;
}

}  // namespace sweep
