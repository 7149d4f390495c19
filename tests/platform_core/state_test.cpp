/*
 * Checks a state machine library by scripting what the states answer and comparing the order in
 * which they ran. A World is passed to each run as the data pointer; the state functions and the
 * pre and post steps look up their answers in it and record themselves there. One string such as
 * "1 2 | 2 3" thus shows a whole course, with a bar between runs. Tables of rows cover plain
 * machines, sub-machines and cleanups; later tests cover resets, destruction from inside a state,
 * copies and machines built from static tables. A waiting machine goes on only when it is run
 * again.
 */
#include "jstdlib/state.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// An Sm frees the one machine it owns. Inserts are given get() and not release(), because the
// receiving machine keeps a copy and the caller still has to free the original.
struct SmDel {
    void operator()(J_state_machine_t *m) const { J_state_machine_destroy(m); }
};
using Sm = std::unique_ptr<J_state_machine_t, SmDel>;

// One scripted reply. With next left at J_SM_NO_ID the state names no successor and the machine
// picks it.
struct Answer {
    int result;
    uint64_t next = J_SM_NO_ID;
};

// The data every state sees: scripted answers per state id, and a record of
// what ran.
struct World {
    // Answers are used up from the front, one for each call of the state. Once a queue is empty
    // the state answers J_SM_NEXT, so a test scripts only the steps that differ from that.
    std::map<uint64_t, std::deque<Answer>> script;
    std::vector<std::string> visits;  // state ids in the order entered
    // Filled by trace(), one string per callback, and only when a test enables tracing.
    std::vector<std::string> traces;
    // Set only by tests whose states must reach the outermost machine, to ask for its active state
    // or to reset or destroy it.
    J_state_machine_t *root = nullptr;
    std::vector<std::string> seen_active;  // "descr/status" read inside states 11 and 21

    // Pre and post steps of the sub-machine state.
    bool pre_runs = true;
    // Zero means that pre leaves the status it was handed untouched.
    int pre_status = 0;
    uint64_t pre_next = J_SM_NO_ID;
    int pre_calls = 0;
    std::vector<Answer> post_answers;  // by call; after the last, NEXT
    // The sub-machine results handed to post, in call order. Its length also tells post which of
    // its answers is due.
    std::vector<int> post_got;

    // Common body of the scripted states: records the visit first, so that even a state that fails
    // or waits shows up, then plays the next answer.
    int call(uint64_t id, uint64_t *next) {
        visits.push_back(std::to_string(id));
        // Asked while the state function is still running, which shows that the machine updates
        // its active state before the call and not after it.
        if ((id == 11 || id == 21) && root)
            seen_active.push_back(std::string(J_state_machine_active_state_descr(root)) + "/" +
                                  std::to_string(J_state_machine_active_status(root)));
        // Looking up an id without a script creates an empty queue, which then means plain next.
        auto &q = script[id];
        if (q.empty())
            return J_SM_NEXT;
        Answer a = q.front();
        q.pop_front();
        // *next is written only when the script names an id; otherwise the value set up by the
        // machine stands.
        if (a.next != J_SM_NO_ID)
            *next = a.next;
        return a.result;
    }
    std::string joined() const {
        std::string out;
        for (const auto &v : visits) out += (out.empty() ? "" : " ") + v;
        return out;
    }
};

// A state function receives the data and the next pointer but not its own id. Making the id a
// template argument gives each state a distinct function that knows which one it is.
template <uint64_t Id>
int S(void *data, uint64_t *next) {
    return static_cast<World *>(data)->call(Id, next);
}

// Scripted step before a sub-machine. The return value decides whether the sub-machine runs at
// all; *status and *next are written only if the test set them, so the machine's defaults are
// covered as well.
bool pre(void *data, int *status, uint64_t *next) {
    World *w = static_cast<World *>(data);
    w->pre_calls++;
    w->visits.push_back("pre");
    if (w->pre_status)
        *status = w->pre_status;
    if (w->pre_next != J_SM_NO_ID)
        *next = w->pre_next;
    return w->pre_runs;
}

int post(void *data, int sub_status, uint64_t *next) {
    World *w = static_cast<World *>(data);
    w->visits.push_back("post");
    // Read before the push below, so the first call uses answer 0.
    size_t i = w->post_got.size();
    w->post_got.push_back(sub_status);
    // Past the last scripted answer the step says next, whatever the sub-machine ended with. An
    // empty list therefore turns even a failed sub-machine into a normal step.
    if (i >= w->post_answers.size())
        return J_SM_NEXT;
    if (w->post_answers[i].next != J_SM_NO_ID)
        *next = w->post_answers[i].next;
    return w->post_answers[i].result;
}

// Flattens one trace call into text. State 1 with status 11 returning 1 gives "4:1:11:one=1";
// other kinds leave out the result, since only a return has one.
void trace(void *data, int kind, uint64_t id, int status, const char *descr, int result) {
    static_cast<World *>(data)->traces.push_back(
        std::to_string(kind) + ":" + std::to_string(id) + ":" + std::to_string(status) + ":" +
        descr + (kind == J_SM_TRACE_RETURNED ? "=" + std::to_string(result) : ""));
}

// Three plain states 1, 2, 3 (status numbers 11, 12, 13).
Sm plain_machine() {
    // The null at the end of each insert means the state has no cleanup.
    Sm m(J_state_machine_create(0, "Plain", J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(m.get(), 1, 11, "one", S<1>, nullptr);
    J_state_machine_insert_state(m.get(), 2, 12, "two", S<2>, nullptr);
    J_state_machine_insert_state(m.get(), 3, 13, "three", S<3>, nullptr);
    return m;
}

// Runs until the machine ends (or max runs); records each run's answer and
// separates runs in the visit record with "|".
std::vector<int> run_all(J_state_machine_t *m, World *w, int max_runs = 5) {
    std::vector<int> results;
    // The cap keeps a machine that would wait forever from hanging the test.
    for (int i = 0; i < max_runs; i++) {
        // The bar goes in before each run but the first, so it always stands between two runs,
        // even if the later one visits nothing.
        if (i)
            w->visits.push_back("|");
        int r = J_state_machine_run(m, w);
        results.push_back(r);
        if (r != J_SM_WAIT)
            break;
    }
    return results;
}

TEST(StateMachine, StateAnswersDriveTheMachine) {
    // In runs, 6 stands for done, 5 for wait and 4 for failed. A script is used up as it plays: in
    // the row where state 2 names 1, that happens once, and on the second pass state 2 gives plain
    // next, so the visits are 1 2 1 2 3. An unknown next id ends the machine as done, not as
    // failed.
    struct {
        const char *name;
        std::map<uint64_t, std::deque<Answer>> script;
        std::vector<int> runs;
        const char *visits;
    } rows[] = {
        {"next goes in insertion order and ends done", {}, {6}, "1 2 3"},
        {"next-too counts as next", {{1, {{J_SM_NEXT_TOO}}}}, {6}, "1 2 3"},
        {"next to a named id", {{1, {{J_SM_NEXT, 3}}}}, {6}, "1 3"},
        {"named id before the current one", {{2, {{J_SM_NEXT, 1}}}}, {6}, "1 2 1 2 3"},
        {"next to an unknown id ends done", {{1, {{J_SM_NEXT, 99}}}}, {6}, "1"},
        {"a state naming itself runs again at once", {{2, {{J_SM_NEXT, 2}}}}, {6}, "1 2 2 3"},
        {"wait re-enters the same state next run",
         {{2, {{J_SM_WAIT}, {J_SM_WAIT}}}},
         {5, 5, 6},
         "1 2 | 2 | 2 3"},
        {"done ends at once", {{2, {{J_SM_DONE, 1}}}}, {6}, "1 2"},
        {"error ends failed", {{2, {{J_SM_ERROR}}}}, {4}, "1 2"},
        {"an answer that is no answer fails", {{1, {{0}}}}, {4}, "1"},
        {"an unknown answer fails", {{1, {{2}}}}, {4}, "1"},
    };
    for (const auto &r : rows) {
        // Machine and World are new for each row, because both keep progress: the machine its
        // position, the World its remaining answers.
        Sm m = plain_machine();
        World w;
        w.script = r.script;
        EXPECT_EQ(run_all(m.get(), &w), r.runs) << r.name;
        EXPECT_EQ(w.joined(), r.visits) << r.name;
        // An ended machine answers its end again and runs nothing.
        size_t before = w.visits.size();
        // Called directly and not through run_all, so no bar is added and an unchanged visit count
        // really means that no state ran.
        EXPECT_EQ(J_state_machine_run(m.get(), &w), r.runs.back()) << r.name;
        EXPECT_EQ(w.visits.size(), before) << r.name;
    }
}

TEST(StateMachine, RefusesDuplicateIdsAndMissingFunctions) {
    Sm m = plain_machine();
    // Refused inserts answer -1: an id already taken here, then a state without a function and a
    // sub-state without a machine.
    EXPECT_EQ(J_state_machine_insert_state(m.get(), 2, 0, "again", S<2>, nullptr), -1);
    EXPECT_EQ(J_state_machine_insert_state(m.get(), 4, 0, "no fn", nullptr, nullptr), -1);
    EXPECT_EQ(J_state_machine_insert_sub_state_machine(m.get(), 5, 0, "no sub", nullptr, nullptr,
                                                       nullptr),
              -1);
    // With no state to enter there is nothing to wait for or to fail, so the first run ends as
    // done.
    Sm empty(J_state_machine_create(0, "Empty", J_SM_FLAG_DEFAULT));
    World w;
    EXPECT_EQ(J_state_machine_run(empty.get(), &w), J_SM_DONE);
}

// Parent: 1, then 2 = sub-machine {10, 11} (status 9), then 3.
Sm sub_machine_parent(bool with_pre, bool with_post) {
    Sm sub(J_state_machine_create(0, "Sub", J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(sub.get(), 10, 20, "ten", S<10>, nullptr);
    J_state_machine_insert_state(sub.get(), 11, 21, "eleven", S<11>, nullptr);
    Sm m(J_state_machine_create(0, "Parent", J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(m.get(), 1, 11, "one", S<1>, nullptr);
    // Null pre and post steps are allowed; the sub-machine then always runs, and its own result
    // decides how the parent goes on.
    J_state_machine_insert_sub_state_machine(m.get(), 2, 9, "sub", sub.get(),
                                             with_pre ? pre : nullptr, with_post ? post : nullptr);
    J_state_machine_insert_state(m.get(), 3, 13, "three", S<3>, nullptr);
    return m;  // sub is destroyed here: the parent holds its own copy
}

TEST(StateMachine, SubMachinesWithPreAndPostSteps) {
    // post_got lists what post was told, which can differ from the parent's end: when post turns
    // done into error it receives 6 while the run answers 4. When post names its own state 2, pre,
    // 10 and 11 run again; the second post has no scripted answer left and goes on to 3. When post
    // waits, the next run asks post again with the same 6 and does not repeat the sub-machine.
    struct {
        const char *name;
        bool with_pre, with_post;
        bool pre_runs;
        int pre_status;
        uint64_t pre_next;
        std::vector<Answer> post_answers;
        std::map<uint64_t, std::deque<Answer>> script;
        std::vector<int> runs;
        const char *visits;
        std::vector<int> post_got;
    } rows[] = {
        {"done without post counts as next",
         false,
         false,
         true,
         0,
         J_SM_NO_ID,
         {},
         {},
         {6},
         "1 10 11 3",
         {}},
        {"error without post fails the parent",
         false,
         false,
         true,
         0,
         J_SM_NO_ID,
         {},
         {{10, {{J_SM_ERROR}}}},
         {4},
         "1 10",
         {}},
        {"sub done at once",
         false,
         false,
         true,
         0,
         J_SM_NO_ID,
         {},
         {{10, {{J_SM_DONE}}}},
         {6},
         "1 10 3",
         {}},
        {"pre true runs the sub-machine",
         true,
         false,
         true,
         0,
         J_SM_NO_ID,
         {},
         {},
         {6},
         "1 pre 10 11 3",
         {}},
        {"pre false skips with next",
         true,
         false,
         false,
         0,
         J_SM_NO_ID,
         {},
         {},
         {6},
         "1 pre 3",
         {}},
        {"pre false with done ends the parent",
         true,
         false,
         false,
         J_SM_DONE,
         J_SM_NO_ID,
         {},
         {},
         {6},
         "1 pre",
         {}},
        {"pre false with error fails the parent",
         true,
         false,
         false,
         J_SM_ERROR,
         J_SM_NO_ID,
         {},
         {},
         {4},
         "1 pre",
         {}},
        {"pre false goes to the id it named",
         true,
         false,
         false,
         J_SM_NEXT,
         1,
         {},
         {{1, {{J_SM_NEXT}, {J_SM_NEXT, 3}}}},
         {6},
         "1 pre 1 3",
         {}},
        {"pre false with post skips post",
         true,
         true,
         false,
         0,
         J_SM_NO_ID,
         {},
         {},
         {6},
         "1 pre 3",
         {}},
        {"post gets done and names the next state",
         false,
         true,
         true,
         0,
         J_SM_NO_ID,
         {{J_SM_NEXT, 1}},
         {{1, {{J_SM_NEXT}, {J_SM_DONE}}}},
         {6},
         "1 10 11 post 1",
         {6}},
        {"post turns an error into next",
         false,
         true,
         true,
         0,
         J_SM_NO_ID,
         {},
         {{11, {{J_SM_ERROR}}}},
         {6},
         "1 10 11 post 3",
         {4}},
        {"post turns done into error",
         false,
         true,
         true,
         0,
         J_SM_NO_ID,
         {{J_SM_ERROR}},
         {},
         {4},
         "1 10 11 post",
         {6}},
        {"post naming its own state starts the sub-machine over",
         true,
         true,
         true,
         0,
         J_SM_NO_ID,
         {{J_SM_NEXT, 2}},
         {},
         {6},
         "1 pre 10 11 post pre 10 11 post 3",
         {6, 6}},
        {"wait inside the sub-machine resumes there",
         true,
         true,
         true,
         0,
         J_SM_NO_ID,
         {},
         {{11, {{J_SM_WAIT}}}},
         {5, 6},
         "1 pre 10 11 | 11 post 3",
         {6}},
        {"post may wait and is asked again",
         false,
         true,
         true,
         0,
         J_SM_NO_ID,
         {{J_SM_WAIT}, {J_SM_NEXT}},
         {},
         {5, 6},
         "1 10 11 post | post 3",
         {6, 6}},
    };
    for (const auto &r : rows) {
        Sm m = sub_machine_parent(r.with_pre, r.with_post);
        World w;
        // State answers, pre results and post answers are all loaded before the first run, since
        // the steps read them from the World as they go.
        w.script = r.script;
        w.pre_runs = r.pre_runs;
        w.pre_status = r.pre_status;
        w.pre_next = r.pre_next;
        w.post_answers = r.post_answers;
        EXPECT_EQ(run_all(m.get(), &w), r.runs) << r.name;
        EXPECT_EQ(w.joined(), r.visits) << r.name;
        EXPECT_EQ(w.post_got, r.post_got) << r.name;
    }
}

TEST(StateMachine, TracesEveryStateEnteredAndReturnedThroughSubMachines) {
    Sm m = sub_machine_parent(false, false);
    World w;
    // One wait in the inner state splits the course over two runs, so the traces show entering a
    // sub-machine fresh and coming back to it.
    w.script[11] = {{J_SM_WAIT}};
    // Enabled on the parent alone; states 10 and 11 of the sub-machine are expected in the record
    // too.
    J_state_machine_enable_trace(m.get(), trace, &w);
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_DONE);
    // Kind 3 is an entry and 4 a return. The sub-state returns what its machine came to: 5 while
    // state 11 waits, then 1, because a sub-machine that is done counts as next for the parent.
    EXPECT_EQ(w.traces, (std::vector<std::string>{
                            "3:1:11:one", "4:1:11:one=1", "3:2:9:sub", "3:10:20:ten",
                            "4:10:20:ten=1", "3:11:21:eleven", "4:11:21:eleven=5", "4:2:9:sub=5",
                            // next run: both levels are entered again
                            "3:2:9:sub", "3:11:21:eleven", "4:11:21:eleven=1", "4:2:9:sub=1",
                            "3:3:13:three", "4:3:13:three=1"}));
}

TEST(StateMachine, ActiveStateIsTheInnermostOne) {
    Sm m = sub_machine_parent(false, false);
    World w;
    // Without root the states would not record what they see as active.
    w.root = m.get();
    w.script[11] = {{J_SM_WAIT}};
    // Before the first run no state is active, so the machine's own description comes back, with
    // status 0 and no id.
    EXPECT_STREQ(J_state_machine_active_state_descr(m.get()), "Parent");
    EXPECT_EQ(J_state_machine_active_status(m.get()), 0);
    EXPECT_EQ(J_state_machine_active_state_id(m.get()), J_SM_NO_ID);
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    EXPECT_STREQ(J_state_machine_active_state_descr(m.get()), "eleven");
    EXPECT_EQ(J_state_machine_active_status(m.get()), 21);
    EXPECT_EQ(J_state_machine_active_state_id(m.get()), 11u);
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_DONE);
    // Two equal records because state 11 is called twice, once before its wait and once when it
    // resumes.
    EXPECT_EQ(w.seen_active, (std::vector<std::string>{"eleven/21", "eleven/21"}));
    // After the end the answer falls back to the machine's own description again, not to the last
    // state that ran.
    EXPECT_STREQ(J_state_machine_active_state_descr(m.get()), "Parent");
    EXPECT_EQ(J_state_machine_active_state_descr(nullptr), nullptr);
    EXPECT_EQ(J_state_machine_active_status(nullptr), -1);
}

// A cleanup machine whose one state has the given id.
Sm cleanup_of(J_state_fn fn, const char *descr) {
    // The cleanup's single state has id 1, the same as a state of the main machine. That is no
    // clash, as ids need to be unique only within one machine. Status 30 lets a test tell a
    // cleanup from a normal state.
    Sm c(J_state_machine_cleanup_create(30, descr, J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(c.get(), 1, 30, descr, fn, nullptr);
    return c;
}

// 1 (cleanup 101), 2 (cleanup 102), 3 = sub-machine {20 (cleanup 120), 21},
// 4 (no cleanup), 5 (cleanup 105).
Sm machine_with_cleanups(unsigned flags) {
    // A cleanup's visit number is its state's id plus 100, so 102 in a record means that state 2
    // was undone. These locals are freed on return; the machine goes on with its copies.
    Sm c101 = cleanup_of(S<101>, "undo one"), c102 = cleanup_of(S<102>, "undo two"),
       c120 = cleanup_of(S<120>, "undo twenty"), c105 = cleanup_of(S<105>, "undo five");
    Sm sub(J_state_machine_create(0, "Sub", J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(sub.get(), 20, 20, "twenty", S<20>, c120.get());
    J_state_machine_insert_state(sub.get(), 21, 21, "twenty-one", S<21>, nullptr);
    Sm m(J_state_machine_create(0, "Main", flags));
    J_state_machine_insert_state(m.get(), 1, 1, "one", S<1>, c101.get());
    J_state_machine_insert_state(m.get(), 2, 2, "two", S<2>, c102.get());
    J_state_machine_insert_sub_state_machine(m.get(), 3, 3, "sub", sub.get(), nullptr, nullptr);
    J_state_machine_insert_state(m.get(), 4, 4, "four", S<4>, nullptr);
    J_state_machine_insert_state(m.get(), 5, 5, "five", S<5>, c105.get());
    return m;
}

TEST(StateMachine, CleanupsRunForEnteredStatesOnlyAndAsTheEndAsks) {
    // The flags belong to the main machine; its sub-machine is always made with the default ones.
    const unsigned dflt = J_SM_FLAG_DEFAULT,
                   on_done = J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE;
    // A state counts as entered from its first call, even if it only waited: with state 1 waiting,
    // a cancel still runs 101. Entering a state again does not add a second cleanup but moves the
    // one it has: 1 2 20 21 4 1 is undone as 101 120 102. A waiting cleanup gives runs 5, 5, 4:
    // the state waits, 102 waits, then 102 finishes and 101 follows.
    struct {
        const char *name;
        unsigned flags;
        std::map<uint64_t, std::deque<Answer>> script;
        int reset_after_first_run;  // -1: none
        std::vector<int> runs;
        const char *visits;
    } rows[] = {
        {"cancel runs entered states' cleanups, newest first, inner ones too",
         dflt,
         {{21, {{J_SM_WAIT}}}},
         J_SM_RESET_CANCEL,
         {5, 4},
         "1 2 20 21 | 120 102 101"},
        {"cancel after the sub-machine ended still runs its cleanups",
         dflt,
         {{4, {{J_SM_WAIT}}}},
         J_SM_RESET_CANCEL,
         {5, 4},
         "1 2 20 21 4 | 120 102 101"},
        {"re-entering a state moves its cleanup to the newest place",
         dflt,
         {{1, {{J_SM_NEXT}, {J_SM_WAIT}}}, {4, {{J_SM_NEXT, 1}}}},
         J_SM_RESET_CANCEL,
         {5, 4},
         "1 2 20 21 4 1 | 101 120 102"},
        {"a drop runs no cleanups",
         dflt,
         {{21, {{J_SM_WAIT}}}},
         J_SM_RESET_DROP,
         {5, 4},
         "1 2 20 21 |"},
        {"done end runs none without the flag", dflt, {}, -1, {6}, "1 2 20 21 4 5"},
        {"done end with the flag runs them all",
         on_done,
         {},
         -1,
         {6},
         "1 2 20 21 4 5 105 120 102 101"},
        {"done state with the flag runs those entered",
         on_done,
         {{2, {{J_SM_DONE}}}},
         -1,
         {6},
         "1 2 102 101"},
        {"error end runs none, even with the flag",
         on_done,
         {{20, {{J_SM_ERROR}}}},
         -1,
         {4},
         "1 2 20"},
        {"cleanups may wait",
         dflt,
         {{2, {{J_SM_WAIT}}}, {102, {{J_SM_WAIT}}}},
         J_SM_RESET_CANCEL,
         {5, 5, 4},
         "1 2 | 102 | 102 101"},
        {"cancel before any cleanup state ran runs none",
         dflt,
         {{1, {{J_SM_WAIT}}}},
         J_SM_RESET_CANCEL,
         {5, 4},
         "1 | 101"},
    };
    for (const auto &r : rows) {
        Sm m = machine_with_cleanups(r.flags);
        World w;
        w.script = r.script;
        std::vector<int> runs;
        runs.push_back(J_state_machine_run(m.get(), &w));
        if (r.reset_after_first_run >= 0) {
            // The reset itself runs no cleanup. They start in the next run, which is why their ids
            // stand after the bar.
            EXPECT_EQ(J_state_machine_reset(m.get(), r.reset_after_first_run), 0);
        }
        // Goes on only while the machine waits, and for at most six runs, so a cleanup that never
        // finishes fails the comparison and does not hang the test.
        while (runs.back() == J_SM_WAIT && runs.size() < 6) {
            w.visits.push_back("|");
            runs.push_back(J_state_machine_run(m.get(), &w));
        }
        EXPECT_EQ(runs, r.runs) << r.name;
        EXPECT_EQ(w.joined(), r.visits) << r.name;
    }
}

// Cleanups made to run on an error end (101 and 120 below) put a peer back
// into a known state however a flow ended; the others still run only on a
// cancel or a done end that asks for them.
TEST(StateMachine, CleanupsMadeForErrorEndsRunWhenTheMachineFails) {
    // 1 (cleanup 101, on error), 2 (cleanup 102), 3 = sub-machine {20
    // (cleanup 120, on error), 21 (cleanup 121)} with post, 4.
    auto build = [] {
        // Like cleanup_of, but the cleanup machine itself carries the flag that makes it run on an
        // error end.
        auto on_error = [](J_state_fn fn, const char *descr) {
            Sm c(J_state_machine_cleanup_create(30, descr,
                                                J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_ERROR));
            J_state_machine_insert_state(c.get(), 1, 30, descr, fn, nullptr);
            return c;
        };
        Sm c101 = on_error(S<101>, "reset one"), c120 = on_error(S<120>, "reset twenty");
        Sm c102 = cleanup_of(S<102>, "undo two"), c121 = cleanup_of(S<121>, "undo twenty-one");
        Sm sub(J_state_machine_create(0, "Sub", J_SM_FLAG_DEFAULT));
        J_state_machine_insert_state(sub.get(), 20, 20, "twenty", S<20>, c120.get());
        J_state_machine_insert_state(sub.get(), 21, 21, "twenty-one", S<21>, c121.get());
        // Main has only the default flags, so cleanups after an error come from the flag on the
        // cleanups alone.
        Sm m(J_state_machine_create(0, "Main", J_SM_FLAG_DEFAULT));
        J_state_machine_insert_state(m.get(), 1, 1, "one", S<1>, c101.get());
        J_state_machine_insert_state(m.get(), 2, 2, "two", S<2>, c102.get());
        J_state_machine_insert_sub_state_machine(m.get(), 3, 3, "sub", sub.get(), nullptr, post);
        J_state_machine_insert_state(m.get(), 4, 4, "four", S<4>, nullptr);
        return m;
    };
    // Each cleanup runs at most to its end once. In the third row 120 runs when the sub-machine
    // fails, post turns that into next, and the later cancel runs 121, 102 and 101 but not 120
    // again. A cancel while an error cleanup of the main machine's end waits leaves 102 and 121
    // out; if the sub-machine's cleanup is waiting instead, the cancel reaches all the others and
    // post is not called.
    struct {
        const char *name;
        std::map<uint64_t, std::deque<Answer>> script;
        std::vector<Answer> post_answers;
        bool cancel_after_first_run;
        std::vector<int> runs;
        const char *visits;
    } rows[] = {
        {"a failing state runs the error cleanups of all it entered, newest first",
         {{4, {{J_SM_ERROR}}}},
         {},
         false,
         {4},
         "1 2 20 21 post 4 120 101"},
        {"a failing sub-machine runs its own before its post, the parent then its own",
         {{21, {{J_SM_ERROR}}}},
         {{J_SM_ERROR}},
         false,
         {4},
         "1 2 20 21 120 post 101"},
        {"what the error end passed over still runs on a later cancel, once",
         {{21, {{J_SM_ERROR}}}, {4, {{J_SM_WAIT}}}},
         {{J_SM_NEXT}},
         true,
         {5, 4},
         "1 2 20 21 120 post 4 | 121 102 101"},
        {"a cancel ends an error cleanup that waits and the rest still run",
         {{4, {{J_SM_ERROR}}}, {120, {{J_SM_WAIT}, {J_SM_WAIT}}}},
         {},
         true,
         {5, 4},
         "1 2 20 21 post 4 120 | 101"},
        {"a cancel while a sub-machine's error cleanup waits runs all the others",
         {{21, {{J_SM_ERROR}}}, {120, {{J_SM_WAIT}, {J_SM_WAIT}}}},
         {{J_SM_ERROR}},
         true,
         {5, 4},
         "1 2 20 21 120 | 121 102 101"},
        {"a done end runs none of them", {}, {}, false, {6}, "1 2 20 21 post 4"},
    };
    for (const auto &r : rows) {
        Sm m = build();
        World w;
        w.script = r.script;
        w.post_answers = r.post_answers;
        // A failing machine can still answer wait here, as long as one of its error cleanups
        // waits; the 4 comes only after the cleanups are through.
        std::vector<int> runs{J_state_machine_run(m.get(), &w)};
        if (r.cancel_after_first_run)
            J_state_machine_reset(m.get(), J_SM_RESET_CANCEL);
        while (runs.back() == J_SM_WAIT && runs.size() < 6) {
            w.visits.push_back("|");
            runs.push_back(J_state_machine_run(m.get(), &w));
        }
        EXPECT_EQ(runs, r.runs) << r.name;
        EXPECT_EQ(w.joined(), r.visits) << r.name;
    }
}

// A sub-machine made to clean up after itself does so before its post step,
// and those cleanups do not run a second time when the parent ends.
TEST(StateMachine, SubMachineWithCleanupOnDoneCleansUpBeforeItsPost) {
    Sm c120 = cleanup_of(S<120>, "undo twenty");
    Sm c101 = cleanup_of(S<101>, "undo one");
    // The flag on the sub-machine is what places 120 ahead of post; with default flags it would be
    // left to the parent's end.
    Sm sub(J_state_machine_create(0, "Sub", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE));
    J_state_machine_insert_state(sub.get(), 20, 20, "twenty", S<20>, c120.get());
    Sm m(J_state_machine_create(0, "Main", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE));
    J_state_machine_insert_state(m.get(), 1, 1, "one", S<1>, c101.get());
    J_state_machine_insert_sub_state_machine(m.get(), 2, 2, "sub", sub.get(), nullptr, post);
    World w;
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_DONE);
    // 120 appears once although the parent also cleans up when done: its end runs only 101, which
    // was still open.
    EXPECT_EQ(w.joined(), "1 20 120 post 101");
}

TEST(StateMachine, ActiveStateDuringCleanupIsTheCleanupsState) {
    Sm m = machine_with_cleanups(J_SM_FLAG_DEFAULT);
    World w;
    // Course of the runs: 1 and 2 with a wait, then after the cancel 102 waits twice, then the
    // drop ends it.
    w.script[2] = {{J_SM_WAIT}};
    w.script[102] = {{J_SM_WAIT}, {J_SM_WAIT}};
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    J_state_machine_reset(m.get(), J_SM_RESET_CANCEL);
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    EXPECT_STREQ(J_state_machine_active_state_descr(m.get()), "undo two");
    // 30 is the status cleanup_of gives its state, so a caller watching the status sees the
    // cleanup and not the canceled state 2.
    EXPECT_EQ(J_state_machine_active_status(m.get()), 30);
    // A run while the cleanup waits stays in it; reset 0 drops the rest.
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    J_state_machine_reset(m.get(), J_SM_RESET_DROP);
    // A dropped machine still ends as failed, and 101, which had not had its turn, never runs.
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_ERROR);
    EXPECT_EQ(w.joined(), "1 2 102 102");
}

// A cleanup that waits for a terminal that never answers must be ended by
// the next cancel: the device engine cancels again when the cleanup's own
// response timer runs out, and nothing else would ever end the wait. The
// cleanups after it still run, and the machine ends as canceled.
TEST(StateMachine, SecondCancelEndsTheWaitingCleanupAndTheRestStillRun) {
    Sm m = machine_with_cleanups(J_SM_FLAG_DEFAULT);
    World w;
    w.script[2] = {{J_SM_WAIT}};
    // One wait more than is used: after the second cancel 102 is not called again, so the third
    // answer stays in the queue.
    w.script[102] = {{J_SM_WAIT}, {J_SM_WAIT}, {J_SM_WAIT}};
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    J_state_machine_reset(m.get(), J_SM_RESET_CANCEL);
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    ASSERT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    J_state_machine_reset(m.get(), J_SM_RESET_CANCEL);
    // The one run after the second cancel leaves 102, runs 101 and ends.
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_ERROR);
    EXPECT_EQ(w.joined(), "1 2 102 102 101");
}

// The service cancels from its own code, which may run inside a state.
int reset_self(void *data, uint64_t *) {
    World *w = static_cast<World *>(data);
    w->visits.push_back("reset");
    J_state_machine_reset(w->root, J_SM_RESET_CANCEL);
    // Answers next on purpose: going by the answer alone, state 21 would follow, so only the reset
    // can keep it from running.
    return J_SM_NEXT;
}

TEST(StateMachine, ResetFromInsideAStateCancelsBeforeAnyOtherState) {
    Sm c101 = cleanup_of(S<101>, "undo one");
    Sm sub(J_state_machine_create(0, "Sub", J_SM_FLAG_DEFAULT));
    // The reset comes from inside the sub-machine but is made on the outermost machine, so it has
    // to reach through both levels.
    J_state_machine_insert_state(sub.get(), 20, 20, "twenty", reset_self, nullptr);
    J_state_machine_insert_state(sub.get(), 21, 21, "twenty-one", S<21>, nullptr);
    Sm m(J_state_machine_create(0, "Main", J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(m.get(), 1, 1, "one", S<1>, c101.get());
    J_state_machine_insert_sub_state_machine(m.get(), 2, 2, "sub", sub.get(), nullptr, nullptr);
    J_state_machine_insert_state(m.get(), 3, 3, "three", S<3>, nullptr);
    World w;
    // reset_self cancels through this pointer, so it must be set before the run.
    w.root = m.get();
    // No second run is needed: the run already under way notices the reset when the state returns,
    // does the cleanup and ends.
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_ERROR);
    // Neither 21, the next state of the sub-machine, nor 3 of the parent shows up.
    EXPECT_EQ(w.joined(), "1 reset 101");
}

// The device engine completes an operation from inside a state when a
// driver asks it to, and the completion destroys the operation's machine
// while its run is still on the stack. The run must stop there without
// touching the freed machine and without running another state, at any
// depth: a plain state, a state inside a sub-machine, a cleanup's state.
int destroy_root(void *data, uint64_t *) {
    World *w = static_cast<World *>(data);
    w->visits.push_back("destroy");
    J_state_machine_destroy(w->root);
    // Cleared so that the test can tell a machine that is gone from one it still has to free.
    w->root = nullptr;
    return J_SM_NEXT;
}

TEST(StateMachine, DestroyFromInsideAStateEndsTheRunSafely) {
    // The values also index the list of expected visits below, so the order of both must agree.
    enum { PLAIN, IN_SUB, IN_CLEANUP };
    for (int where : {PLAIN, IN_SUB, IN_CLEANUP}) {
        Sm sub(J_state_machine_create(0, "Sub", J_SM_FLAG_DEFAULT));
        J_state_machine_insert_state(sub.get(), 20, 20, "twenty",
                                     where == IN_SUB ? destroy_root : S<20>, nullptr);
        J_state_machine_insert_state(sub.get(), 21, 21, "twenty-one", S<21>, nullptr);
        Sm undo(J_state_machine_cleanup_create(30, "undo", J_SM_FLAG_DEFAULT));
        // The second cleanup state exists to show that nothing more runs: 102 must not appear
        // after the destroy in 101.
        J_state_machine_insert_state(undo.get(), 101, 30, "undo one", destroy_root, nullptr);
        J_state_machine_insert_state(undo.get(), 102, 30, "undo two", S<102>, nullptr);
        // Held by a plain pointer because a state frees it during the run; an owning Sm would free
        // it a second time. The done flag is needed to reach the cleanup case at all, since
        // default flags run no cleanups on a done end.
        J_state_machine_t *m =
            J_state_machine_create(0, "Main", J_SM_FLAG_DEFAULT | J_SM_FLAG_CLEANUP_ON_DONE);
        J_state_machine_insert_state(m, 1, 1, "one", where == PLAIN ? destroy_root : S<1>,
                                     where == IN_CLEANUP ? undo.get() : nullptr);
        J_state_machine_insert_sub_state_machine(m, 2, 2, "sub", sub.get(), nullptr, nullptr);
        J_state_machine_insert_state(m, 3, 3, "three", S<3>, nullptr);
        World w;
        w.root = m;
        // Tracing gives the run one more step after a state returns, and that step must not use
        // the freed machine either.
        J_state_machine_enable_trace(m, trace, &w);
        // A run whose machine was destroyed answers wait, neither done nor failed.
        EXPECT_EQ(J_state_machine_run(m, &w), J_SM_WAIT) << where;
        const char *expect[] = {"destroy", "1 destroy", "1 20 21 3 destroy"};
        EXPECT_EQ(w.joined(), expect[where]);
        // Still set only if the destroying state was never reached.
        if (w.root)
            J_state_machine_destroy(w.root);
    }
}

TEST(StateMachine, ResetOfAMachineNotStartedEndsItAtOnce) {
    // Both reasons must behave alike here: no state was entered, so even a cancel has no cleanup
    // to run.
    for (int reason : {J_SM_RESET_DROP, J_SM_RESET_CANCEL}) {
        Sm m = machine_with_cleanups(J_SM_FLAG_DEFAULT);
        World w;
        EXPECT_EQ(J_state_machine_reset(m.get(), reason), 0);
        EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_ERROR);
        EXPECT_TRUE(w.visits.empty());
    }
}

TEST(StateMachine, InsertedMachinesAreCopies) {
    Sm sub(J_state_machine_create(0, "Sub", J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(sub.get(), 10, 0, "ten", S<10>, nullptr);
    Sm cleanup = cleanup_of(S<101>, "undo");
    Sm m(J_state_machine_create(0, "Main", J_SM_FLAG_DEFAULT));
    J_state_machine_insert_state(m.get(), 1, 0, "one", S<1>, cleanup.get());
    J_state_machine_insert_sub_state_machine(m.get(), 2, 0, "sub", sub.get(), nullptr, nullptr);
    // Changes to (and the end of) the originals do not reach the machine.
    J_state_machine_insert_state(sub.get(), 11, 0, "eleven", S<11>, nullptr);
    // The added states, 11 above and 102 here, would appear in the visits below if the machine
    // shared the originals.
    J_state_machine_insert_state(cleanup.get(), 2, 0, "more", S<102>, nullptr);
    sub.reset();
    cleanup.reset();
    // Copied before m runs and used after m is freed, so it can depend on neither m's progress nor
    // its lifetime.
    Sm copy(J_state_machine_copy(m.get()));
    World w;
    // A single wait, used up by m. The copy shares this World, finds the queue empty and passes
    // through 10 to the end.
    w.script[10] = {{J_SM_WAIT}};
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    J_state_machine_reset(m.get(), J_SM_RESET_CANCEL);
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_ERROR);
    m.reset();
    w.visits.push_back("|");
    // The copy starts from the beginning, whatever the original had done.
    EXPECT_EQ(J_state_machine_run(copy.get(), &w), J_SM_DONE);
    // Before the bar is the original with its cancel, after it the copy: the full course from
    // state 1, and no 101 because a done end runs no cleanups by default.
    EXPECT_EQ(w.joined(), "1 10 101 | 1 10");
}

}  // namespace

namespace {
// A table row names a function that builds the sub-machine, where an insert takes the finished
// machine. The number of rows comes from the array's type, so the array must be passed as such and
// not as a pointer.
J_state_machine_t *table_sub() {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = 10, .status_number = 20, .descr = "ten", .fn = S<10>},
        {.id = 11, .status_number = 21, .descr = "eleven", .fn = S<11>},
    };
    // clang-format on
    return J_state_machine_from_table(9, "Sub", J_SM_FLAG_DEFAULT, rows);
}
// Used as the cleanup function of a row. It returns a cleanup machine, the table counterpart of
// what cleanup_of makes with inserts.
J_state_machine_t *table_cleanup() {
    // clang-format off
    static const J_state_row rows[] = {
        {.id = 30, .status_number = 40, .descr = "undo", .fn = S<30>}};
    return J_state_machine_cleanup_from_table(0, "Undo", J_SM_FLAG_DEFAULT, rows);
}
// Stands for a row's build function that fails.
J_state_machine_t *broken_ctor() {
    return nullptr;
}
}  // namespace

TEST(StateMachine, TableBuiltMachineRunsLikeOneBuiltByInserts) {
    // Fields left out of a row are null or zero, which means no cleanup, pre or post step. A row
    // has either fn or sub, never both.
    const J_state_row rows[] = {
        {.id = 1, .status_number = 11, .descr = "one", .fn = S<1>, .cleanup = table_cleanup},
        {.id = 2, .status_number = 12, .descr = "sub", .sub = table_sub, .pre = pre, .post = post},
        {.id = 3, .status_number = 13, .descr = "three", .fn = S<3>},
    };
    // clang-format on
    Sm m(J_state_machine_from_table(0, "Table", J_SM_FLAG_DEFAULT, rows));
    ASSERT_TRUE(m);
    World w;
    w.script[11] = {{J_SM_WAIT}};
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    EXPECT_STREQ(J_state_machine_active_state_descr(m.get()), "eleven");
    EXPECT_EQ(J_state_machine_active_status(m.get()), 21);
    // A cancel runs the cleanup of the table's first state.
    J_state_machine_reset(m.get(), J_SM_RESET_CANCEL);
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_ERROR);
    // 30 is the state of table_cleanup, attached to row 1. post is missing because the cancel
    // ended the sub-machine while 11 was waiting.
    EXPECT_EQ(w.joined(), "1 pre 10 11 30");
}

TEST(StateMachine, MalformedTableRowsFailTheWholeBuild) {
    // clang-format off
    const J_state_row both[] = {{.id = 1, .descr = "x", .fn = S<1>, .sub = table_sub}};
    // Neither a function nor a sub-machine: there would be nothing to run.
    const J_state_row neither[] = {{.id = 1, .descr = "x"}};
    // The functions and descriptions differ, so the repeated id alone is what has to fail the
    // build.
    const J_state_row twice[] = {{.id = 1, .descr = "a", .fn = S<1>},
                                 {.id = 1, .descr = "b", .fn = S<2>}};
    const J_state_row no_sub[] = {{.id = 1, .descr = "x", .sub = broken_ctor}};
    const J_state_row no_cleanup[] = {{.id = 1, .descr = "x", .fn = S<1>, .cleanup = broken_ctor}};
    // In this loop the arrays decay to pointers, so the count of one row is passed by hand. The
    // table with two rows keeps its array type and needs none.
    for (const auto *rows : {both, neither, no_sub, no_cleanup})
        EXPECT_EQ(J_state_machine_from_table(0, "bad", J_SM_FLAG_DEFAULT, rows, 1), nullptr);
    EXPECT_EQ(J_state_machine_from_table(0, "bad", J_SM_FLAG_DEFAULT, twice), nullptr);
    // No rows at all is not an error, even with a null pointer: the result is a machine that is
    // done on its first run.
    Sm empty(J_state_machine_from_table(0, "empty", J_SM_FLAG_DEFAULT, nullptr, 0));
    ASSERT_TRUE(empty);
    World w;
    EXPECT_EQ(J_state_machine_run(empty.get(), &w), J_SM_DONE);
}

namespace {
// Counts calls of the function below, which shows whether a later build of the same table went
// through its rows again.
int sub_builds = 0;
J_state_machine_t *counted_sub() {
    sub_builds++;
    // Static rows outlive the call and keep one address and content for every build of this table.
    static const J_state_row rows[] = {
        {.id = 20, .status_number = 20, .descr = "twenty", .fn = S<20>, .cleanup = table_cleanup},
    };
    // clang-format on
    return J_state_machine_from_table(0, "Counted", J_SM_FLAG_DEFAULT, rows);
}
// clang-format off
const J_state_row kShared[] = {
    {.id = 1, .status_number = 11, .descr = "one", .fn = S<1>},
    {.id = 2, .status_number = 12, .descr = "sub", .sub = counted_sub},
    {.id = 3, .status_number = 13, .descr = "sub again", .sub = counted_sub},
    {.id = 4, .status_number = 14, .descr = "four", .fn = S<4>},
};
// clang-format on

// Rows made on the stack from arguments, as a helper building one of several
// small machines does: every call may put other rows at the same address.
J_state_machine_t *stack_table(const char *descr, J_state_fn fn) {
    // Lives only until this function returns, so the machine must not read its rows from here
    // afterwards.
    const J_state_row rows[] = {{.id = 1, .status_number = 5, .descr = descr, .fn = fn}};
    return J_state_machine_from_table(0, "Stack", J_SM_FLAG_DEFAULT, rows);
}
}  // namespace

// A table is built once and each later machine of it shares its states, but
// every machine runs, waits and is canceled on its own.
TEST(StateMachine, MachinesOfOneTableShareStatesButNotProgress) {
    Sm a(J_state_machine_from_table(0, "Shared", J_SM_FLAG_DEFAULT, kShared));
    // Read after the first machine exists, so it makes no difference whether another test has
    // already built this table. Only calls made for b would change the count.
    int builds = sub_builds;
    Sm b(J_state_machine_from_table(0, "Shared", J_SM_FLAG_DEFAULT, kShared));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sub_builds, builds) << "the second build ran the rows' constructors again";
    // A state added to one machine is its own.
    J_state_machine_insert_state(a.get(), 5, 15, "five", S<5>, nullptr);

    World wa, wb;
    // Each machine gets its own World, so a wait scripted for a cannot hold up b.
    wa.script[20] = {{J_SM_WAIT}};
    EXPECT_EQ(J_state_machine_run(a.get(), &wa), J_SM_WAIT);
    EXPECT_STREQ(J_state_machine_active_state_descr(a.get()), "twenty");
    EXPECT_EQ(J_state_machine_run(b.get(), &wb), J_SM_DONE);
    // Asked again after b ran to its end: a must still be waiting where it was.
    EXPECT_STREQ(J_state_machine_active_state_descr(a.get()), "twenty");
    J_state_machine_reset(a.get(), J_SM_RESET_CANCEL);
    EXPECT_EQ(J_state_machine_run(a.get(), &wa), J_SM_ERROR);
    // One 30 only, because a had entered just the first of the two states that use the
    // sub-machine.
    EXPECT_EQ(wa.joined(), "1 20 30");
    // 20 stands twice because rows 2 and 3 build their sub-machine with the same function.
    EXPECT_EQ(wb.joined(), "1 20 20 4");

    // Built after a was given its extra state and after it was canceled, so it shows that neither
    // reached what the machines share.
    Sm c(J_state_machine_from_table(0, "Shared", J_SM_FLAG_DEFAULT, kShared));
    World wc;
    EXPECT_EQ(J_state_machine_run(c.get(), &wc), J_SM_DONE);
    EXPECT_EQ(wc.joined(), "1 20 20 4") << "the state added to another machine ran";
}

// One sub-machine used by two states of a flow: entering both leaves two
// cleanups to run on a cancel, not one.
TEST(StateMachine, SharedSubMachineInTwoPlacesRunsBothCleanupsOnCancel) {
    Sm m(J_state_machine_from_table(0, "Shared", J_SM_FLAG_DEFAULT, kShared));
    World w;
    // Waiting in 4 means that both uses of the sub-machine have already ended when the cancel
    // comes.
    w.script[4] = {{J_SM_WAIT}};
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_WAIT);
    J_state_machine_reset(m.get(), J_SM_RESET_CANCEL);
    EXPECT_EQ(J_state_machine_run(m.get(), &w), J_SM_ERROR);
    // Each of the two entries of state 20 owes its own cleanup, so 30 runs twice. Remembering
    // cleanups by the shared state alone would give one.
    EXPECT_EQ(w.joined(), "1 20 20 4 30 30");
}

TEST(StateMachine, OtherRowsAtTheAddressOfAnEarlierTableBuildTheirOwnMachine) {
    // The second round builds both tables again when machines of the same rows were already made
    // and freed.
    for (int round = 0; round < 2; ++round) {
        Sm one(stack_table("first", S<1>));
        Sm two(stack_table("second", S<2>));
        World w;
        EXPECT_EQ(J_state_machine_run(one.get(), &w), J_SM_DONE);
        // Running 2 and not 1 shows that the second table was not mistaken for the first, whose
        // rows may have had the same address.
        EXPECT_EQ(J_state_machine_run(two.get(), &w), J_SM_DONE);
        EXPECT_EQ(w.joined(), "1 2");
        w.script[1] = {{J_SM_WAIT}};
        // Goes back to the first rows after the second ones were used. The wait keeps the state
        // active, so that its description can be checked along with its function.
        Sm again(stack_table("first", S<1>));
        EXPECT_EQ(J_state_machine_run(again.get(), &w), J_SM_WAIT);
        EXPECT_STREQ(J_state_machine_active_state_descr(again.get()), "first");
    }
}
