// State machines.
//
// A machine is a definition (its states, in insertion order) plus the
// progress of one run through it. Sub-machine states own a copy of their
// sub-machine, and states with a cleanup own a copy of the cleanup machine;
// copies carry the definition only.
//
// Cleanups: each machine keeps a journal of its states with a cleanup,
// newest last; a state goes to the end each time it is entered anew (not
// when it is re-entered after WAIT), and is there once. A sub-machine that
// ends hands its journal up to its parent, so the root of a run ends up with
// every state entered at any depth. A cancel (J_SM_RESET_CANCEL at the root) runs the
// root's journal together with those of the sub-machines still active,
// newest first; a done end of a machine made with J_SM_FLAG_CLEANUP_ON_DONE
// runs its own journal (for a sub-machine, before its post step). Each
// cleanup runs as a fresh copy of the cleanup machine, one at a time; their
// own answers do not change how the machine ends.
#include "jstdlib/state.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum class Phase { NotStarted, Running, Cleanup, Ended };

// Internal answer of a nested run: the root was reset meanwhile; unwind to
// it without ending anything.
constexpr int kUnwind = -100;

struct State {
    uint64_t id = 0;
    int status_number = 0;
    std::string descr;
    J_state_fn fn = nullptr;
    std::unique_ptr<J_state_machine> cleanup;
    std::unique_ptr<J_state_machine> sub;
    J_state_pre_fn pre = nullptr;
    J_state_post_fn post = nullptr;
};

struct RunCtx {
    J_state_machine *root;  // the machine run was called on: holds a pending reset
    J_state_trace_cb trace;
    void *trace_data;
    J_state_machine *top;  // the caller's machine (root, or the one whose cleanup runs)
};

}  // namespace

struct J_state_machine {
    // Definition.
    int status_number = 0;
    std::string descr;
    unsigned flags = 0;
    bool is_cleanup = false;  // made by J_state_machine_cleanup_create; runs the same
    std::vector<std::unique_ptr<State>> states;  // pointers stay put as states are added
    std::unordered_map<uint64_t, size_t> index;  // id -> position

    // Progress of the current run.
    Phase phase = Phase::NotStarted;
    size_t cur = 0;
    bool fresh = true;  // the current state is entered anew (not resumed after WAIT)
    int sub_end = 0;    // the current sub-machine's end, waiting for post (0: none)
    int end_result = 0;
    int pending_reset = -1;  // reason of a reset not yet acted on
    bool in_run = false;
    bool dying = false;  // destroyed from inside its own run: freed when the run returns

    // Journal of states with a cleanup, newest last.
    std::vector<const State *> journal;
    size_t cleanups_left = 0;  // journal entries not yet run, from the end
    std::unique_ptr<J_state_machine> cleanup_run;
    int end_after_cleanup = 0;

    J_state_trace_cb trace = nullptr;
    void *trace_data = nullptr;
};

namespace {

std::unique_ptr<J_state_machine> copy_definition(const J_state_machine *m) {
    auto c = std::make_unique<J_state_machine>();
    c->status_number = m->status_number;
    c->descr = m->descr;
    c->flags = m->flags;
    c->is_cleanup = m->is_cleanup;
    c->index = m->index;
    c->states.reserve(m->states.size());
    for (const auto &s : m->states) {
        auto n = std::make_unique<State>();
        n->id = s->id;
        n->status_number = s->status_number;
        n->descr = s->descr;
        n->fn = s->fn;
        n->pre = s->pre;
        n->post = s->post;
        if (s->cleanup)
            n->cleanup = copy_definition(s->cleanup.get());
        if (s->sub)
            n->sub = copy_definition(s->sub.get());
        c->states.push_back(std::move(n));
    }
    return c;
}

// Back to the start, as if never run (the definition stays).
void restart(J_state_machine *m) {
    m->phase = Phase::NotStarted;
    m->cur = 0;
    m->fresh = true;
    m->sub_end = 0;
    m->end_result = 0;
    m->pending_reset = -1;
    m->journal.clear();
    m->cleanups_left = 0;
    m->cleanup_run.reset();
    m->end_after_cleanup = 0;
    for (auto &s : m->states)
        if (s->sub && s->sub->phase != Phase::NotStarted)
            restart(s->sub.get());
}

int finish(J_state_machine *m, int result) {
    restart(m);
    m->phase = Phase::Ended;
    m->end_result = result;
    return result;
}

void trace(const RunCtx &ctx, int kind, const State &s, int result) {
    if (ctx.trace)
        ctx.trace(ctx.trace_data, kind, s.id, s.status_number, s.descr.c_str(), result);
}

void journal_add(J_state_machine *m, const State *s) {
    auto &j = m->journal;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (*it == s) {
            j.erase(it);
            break;
        }
    }
    j.push_back(s);
}

bool valid_answer(int a) {
    return a == J_SM_NEXT || a == J_SM_NEXT_TOO || a == J_SM_ERROR || a == J_SM_WAIT ||
           a == J_SM_DONE;
}

int step(J_state_machine *m, void *data, const RunCtx &ctx, J_state_machine *parent);

// Enters (or resumes) the current state once and answers what it answered.
int enter_state(J_state_machine *m, State &s, void *data, const RunCtx &ctx, uint64_t *next,
                bool *retry_fresh) {
    *next = J_SM_NO_ID;
    *retry_fresh = false;
    trace(ctx, J_SM_TRACE_ENTERED, s, 0);
    if (m->fresh && s.cleanup)
        journal_add(m, &s);
    int answer;
    if (s.fn) {
        answer = s.fn(data, next);
    } else {
        bool skipped = false;
        answer = J_SM_NEXT;
        if (m->fresh) {
            m->sub_end = 0;
            restart(s.sub.get());
            if (s.pre) {
                int st = 0;
                uint64_t nx = J_SM_NO_ID;
                if (!s.pre(data, &st, &nx)) {
                    skipped = true;
                    answer = st == 0 ? J_SM_NEXT : st;
                    *next = nx;
                    // A skip that waits asks the pre step again next time.
                    *retry_fresh = answer == J_SM_WAIT;
                }
            }
        }
        if (!skipped) {
            if (m->sub_end == 0) {
                int r = step(s.sub.get(), data, ctx, m);
                if (r == kUnwind)
                    return kUnwind;
                if (r == J_SM_WAIT) {
                    trace(ctx, J_SM_TRACE_RETURNED, s, J_SM_WAIT);
                    return J_SM_WAIT;
                }
                m->sub_end = r;
            }
            if (s.post)
                answer = s.post(data, m->sub_end, next);
            else
                answer = m->sub_end == J_SM_DONE ? J_SM_NEXT : J_SM_ERROR;
        }
    }
    // Anything that is not an answer is a fault of the state; it must not
    // pass for success.
    if (!valid_answer(answer))
        answer = J_SM_ERROR;
    trace(ctx, J_SM_TRACE_RETURNED, s, answer);
    return answer;
}

// Runs the journal from the end. Answers WAIT while a cleanup waits.
int run_cleanups(J_state_machine *m, void *data, const RunCtx &ctx) {
    for (;;) {
        if (!m->cleanup_run) {
            if (m->cleanups_left == 0)
                return J_SM_DONE;
            m->cleanups_left--;
            m->cleanup_run = copy_definition(m->journal[m->cleanups_left]->cleanup.get());
        }
        RunCtx inner{m->cleanup_run.get(), ctx.trace, ctx.trace_data, ctx.top};
        int r = step(m->cleanup_run.get(), data, inner, nullptr);
        if (r == J_SM_WAIT || r == kUnwind || ctx.top->dying)
            return J_SM_WAIT;
        m->cleanup_run.reset();
    }
}

// The cleanups still to run in an active sub-machine chain below m, oldest
// first, appended to out.
void gather_active(const J_state_machine *m, std::vector<const State *> *out) {
    if (m->phase == Phase::Cleanup) {
        out->insert(out->end(), m->journal.begin(), m->journal.begin() + long(m->cleanups_left));
        return;
    }
    if (m->phase != Phase::Running)
        return;
    for (const State *s : m->journal) out->push_back(s);
    const State *cur = m->states[m->cur].get();
    if (cur->sub)
        gather_active(cur->sub.get(), out);
}

void begin_cleanups(J_state_machine *m, int end_after) {
    // Nothing of the states runs again; sub-machines start over if entered.
    for (auto &s : m->states)
        if (s->sub && s->sub->phase != Phase::NotStarted)
            restart(s->sub.get());
    m->phase = Phase::Cleanup;
    m->cleanups_left = m->journal.size();
    m->cleanup_run.reset();
    m->end_after_cleanup = end_after;
}

// A machine ends: a sub-machine's journal goes up to its parent first.
int end_with(J_state_machine *m, J_state_machine *parent, int result) {
    if (parent)
        for (const State *s : m->journal) journal_add(parent, s);
    return finish(m, result);
}

// Done: with J_SM_FLAG_CLEANUP_ON_DONE the cleanups run first (0 answers
// "go on with them").
int end_done(J_state_machine *m, J_state_machine *parent) {
    if ((m->flags & J_SM_FLAG_CLEANUP_ON_DONE) && !m->journal.empty()) {
        begin_cleanups(m, J_SM_DONE);
        return 0;
    }
    return end_with(m, parent, J_SM_DONE);
}

int step(J_state_machine *m, void *data, const RunCtx &ctx, J_state_machine *parent) {
    const bool is_root = ctx.root == m;
    if (is_root && m->pending_reset >= 0) {
        int reason = m->pending_reset;
        m->pending_reset = -1;
        if (m->phase == Phase::Cleanup) {
            // Already cleaning up: a reset without cleanups drops the rest
            // of them; a cancel ends the cleanup that is running (through
            // its own cleanups, if it has any) and the others still run.
            // The device engine cancels again when a cleanup's response
            // timer runs out, and a cleanup waiting for a terminal that
            // never answers would otherwise wait for ever.
            if (reason != J_SM_RESET_CANCEL)
                return finish(m, J_SM_ERROR);
            if (m->cleanup_run)
                J_state_machine_reset(m->cleanup_run.get(), J_SM_RESET_CANCEL);
        } else if (m->phase == Phase::Running) {
            if (reason != J_SM_RESET_CANCEL)
                return finish(m, J_SM_ERROR);
            std::vector<const State *> all;
            gather_active(m, &all);
            m->journal.clear();
            for (const State *s : all) journal_add(m, s);
            if (m->journal.empty())
                return finish(m, J_SM_ERROR);
            begin_cleanups(m, J_SM_ERROR);
        } else if (m->phase == Phase::NotStarted) {
            return finish(m, J_SM_ERROR);
        }
    }
    if (m->phase == Phase::Ended)
        return m->end_result;
    if (m->phase == Phase::NotStarted) {
        if (m->states.empty())
            return end_with(m, parent, J_SM_DONE);
        m->phase = Phase::Running;
        m->cur = 0;
        m->fresh = true;
        m->journal.clear();
    }
    for (;;) {
        // Destroyed from inside a state: nothing more may run, and what is
        // left is freed by the outermost run once the stack unwinds.
        if (ctx.top->dying)
            return is_root ? J_SM_WAIT : kUnwind;
        if (ctx.root->pending_reset >= 0) {
            if (!is_root)
                return kUnwind;
            return step(m, data, ctx, parent);  // act on the reset now
        }
        if (m->phase == Phase::Cleanup) {
            if (run_cleanups(m, data, ctx) == J_SM_WAIT)
                return J_SM_WAIT;
            if (ctx.root->pending_reset >= 0)
                continue;
            return finish(m, m->end_after_cleanup);
        }
        State &s = *m->states[m->cur];
        uint64_t next = J_SM_NO_ID;
        bool retry_fresh = false;
        int answer = enter_state(m, s, data, ctx, &next, &retry_fresh);
        if (answer == kUnwind) {
            if (!is_root)
                return kUnwind;
            continue;
        }
        if (ctx.root->pending_reset >= 0)
            continue;  // reset from inside the state
        size_t target = m->states.size();
        switch (answer) {
            case J_SM_WAIT:
                m->fresh = retry_fresh;
                return J_SM_WAIT;
            case J_SM_ERROR:
                // A failed machine runs no cleanups: they undo a flow that was
                // canceled, while a state that fails has already set what it
                // wants reported. The journal stays with the parent, so a later
                // cancel still runs them.
                return end_with(m, parent, J_SM_ERROR);
            case J_SM_DONE:
                break;
            default:  // NEXT
                if (next == J_SM_NO_ID) {
                    target = m->cur + 1;
                } else {
                    auto it = m->index.find(next);
                    if (it != m->index.end())
                        target = it->second;
                }
                break;
        }
        if (target >= m->states.size()) {  // done, or next past the end or to an unknown id
            if (end_done(m, parent) == J_SM_DONE)
                return J_SM_DONE;
            continue;
        }
        // Naming the current state enters it anew, sub-machine and pre step
        // included, with or without J_SM_FLAG_SELF_NEXT.
        m->cur = target;
        m->fresh = true;
        m->sub_end = 0;
    }
}

int insert(J_state_machine *m, std::unique_ptr<State> s) {
    if (s->id == J_SM_NO_ID || m->index.count(s->id))
        return -1;
    m->index.emplace(s->id, m->states.size());
    m->states.push_back(std::move(s));
    return 0;
}

struct Active {
    const char *descr;
    int status;
    uint64_t id;
};

// The innermost state that is running or waiting, or none.
const State *innermost(const J_state_machine *m, const J_state_machine **owner) {
    if (m->phase == Phase::Cleanup) {
        if (!m->cleanup_run)
            return nullptr;
        const State *in = innermost(m->cleanup_run.get(), owner);
        if (!in)
            *owner = m->cleanup_run.get();
        return in;
    }
    if (m->phase != Phase::Running || m->cur >= m->states.size())
        return nullptr;
    const State *s = m->states[m->cur].get();
    if (s->sub) {
        const J_state_machine *sub_owner = nullptr;
        if (const State *in = innermost(s->sub.get(), &sub_owner))
            return in;
    }
    return s;
}

Active active(const J_state_machine *m) {
    const J_state_machine *owner = m;
    if (const State *s = innermost(m, &owner))
        return {s->descr.c_str(), s->status_number, s->id};
    return {owner->descr.c_str(), owner->status_number, J_SM_NO_ID};
}

J_state_machine_t *create(int status_number, const char *descr, unsigned flags, bool cleanup) {
    J_state_machine_t *m = new J_state_machine();
    m->status_number = status_number;
    m->descr = descr ? descr : "";
    m->flags = flags;
    m->is_cleanup = cleanup;
    return m;
}

}  // namespace

J_state_machine_t *J_state_machine_create(int status_number, const char *descr, unsigned flags) {
    return create(status_number, descr, flags, false);
}

J_state_machine_t *J_state_machine_cleanup_create(int status_number, const char *descr,
                                                  unsigned flags) {
    return create(status_number, descr, flags, true);
}

int J_state_machine_insert_state(J_state_machine_t *m, uint64_t id, int status_number,
                                 const char *descr, J_state_fn fn,
                                 const J_state_machine_t *cleanup) {
    if (!m || !fn)
        return -1;
    auto s = std::make_unique<State>();
    s->id = id;
    s->status_number = status_number;
    s->descr = descr ? descr : "";
    s->fn = fn;
    if (cleanup)
        s->cleanup = copy_definition(cleanup);
    return insert(m, std::move(s));
}

int J_state_machine_insert_sub_state_machine(J_state_machine_t *m, uint64_t id, int status_number,
                                             const char *descr, const J_state_machine_t *sub,
                                             J_state_pre_fn pre, J_state_post_fn post) {
    if (!m || !sub || sub == m)
        return -1;
    auto s = std::make_unique<State>();
    s->id = id;
    s->status_number = status_number;
    s->descr = descr ? descr : "";
    s->sub = copy_definition(sub);
    s->pre = pre;
    s->post = post;
    return insert(m, std::move(s));
}

namespace {

// One row into m; false when the row is malformed or its id is taken. The
// machine a row's constructor builds is new and its own: it is taken as it
// is, where a copy of it would cost a deep copy per level of nesting.
bool insert_row(J_state_machine_t *m, const J_state_row &r) {
    if (!r.fn == !r.sub)
        return false;
    auto s = std::make_unique<State>();
    s->id = r.id;
    s->status_number = r.status_number;
    s->descr = r.descr ? r.descr : "";
    if (r.fn) {
        s->fn = r.fn;
        if (r.cleanup) {
            s->cleanup.reset(r.cleanup());
            if (!s->cleanup)
                return false;
        }
    } else {
        s->sub.reset(r.sub());
        if (!s->sub)
            return false;
        s->pre = r.pre;
        s->post = r.post;
    }
    return insert(m, std::move(s)) == 0;
}

J_state_machine_t *from_table(int status_number, const char *descr, unsigned flags,
                              const J_state_row *rows, size_t count, bool is_cleanup) {
    if (!rows && count)
        return nullptr;
    J_state_machine_t *m = create(status_number, descr, flags, is_cleanup);
    for (size_t i = 0; i < count; i++) {
        if (!insert_row(m, rows[i])) {
            J_state_machine_destroy(m);
            return nullptr;
        }
    }
    return m;
}
}  // namespace

J_state_machine_t *J_state_machine_from_table(int status_number, const char *descr, unsigned flags,
                                              const J_state_row *rows, size_t count) {
    return from_table(status_number, descr, flags, rows, count, false);
}

J_state_machine_t *J_state_machine_cleanup_from_table(int status_number, const char *descr,
                                                      unsigned flags, const J_state_row *rows,
                                                      size_t count) {
    return from_table(status_number, descr, flags, rows, count, true);
}

J_state_machine_t *J_state_machine_copy(const J_state_machine_t *m) {
    return m ? copy_definition(m).release() : nullptr;
}

int J_state_machine_run(J_state_machine_t *m, void *data) {
    if (!m)
        return J_SM_ERROR;
    // A state that runs its own machine again would walk over the progress
    // the outer call is still using.
    if (m->in_run)
        return J_SM_WAIT;
    m->in_run = true;
    RunCtx ctx{m, m->trace, m->trace_data, m};
    int r = step(m, data, ctx, nullptr);
    m->in_run = false;
    if (m->dying) {
        delete m;
        return J_SM_WAIT;
    }
    return r;
}

int J_state_machine_reset(J_state_machine_t *m, int reason) {
    if (!m)
        return -1;
    if (m->phase == Phase::Ended)
        return 0;
    if (m->phase == Phase::NotStarted) {
        finish(m, J_SM_ERROR);
        return 0;
    }
    m->pending_reset = reason == J_SM_RESET_CANCEL ? J_SM_RESET_CANCEL : J_SM_RESET_DROP;
    return 0;
}

int J_state_machine_enable_trace(J_state_machine_t *m, J_state_trace_cb cb, void *trace_data) {
    if (!m)
        return -1;
    m->trace = cb;
    m->trace_data = trace_data;
    return 0;
}

const char *J_state_machine_active_state_descr(const J_state_machine_t *m) {
    return m ? active(m).descr : nullptr;
}

int J_state_machine_active_status(const J_state_machine_t *m) {
    return m ? active(m).status : -1;
}

uint64_t J_state_machine_active_state_id(const J_state_machine_t *m) {
    return m ? active(m).id : J_SM_NO_ID;
}

void J_state_machine_destroy(J_state_machine_t *m) {
    if (!m)
        return;
    // A state (or a trace, pre or post step) may end its own machine: the
    // device engine completes an operation from inside a state, and the
    // completion destroys the operation's machine. The run still on the
    // stack frees it on its way out.
    if (m->in_run) {
        m->dying = true;
        return;
    }
    delete m;
}
