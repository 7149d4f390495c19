// State machines.
//
// A machine is a definition (its states, in insertion order) plus the
// progress of one run through it. Definitions never change once a second
// machine shares them: copies, sub-machine states and cleanups share the
// definition they were made from, and a machine that gets a state inserted
// while it shares its definition takes a copy of it first. So a copy costs one
// allocation, and a sub-machine's progress is made the first time its state
// is entered (most runs enter few of a flow's branches).
//
// Tables: a machine built from a table is kept (by the rows' address, and
// checked against their contents) and later builds of the same table share
// its definition, sub-machines and cleanups included. A flow built per
// transaction is thus built once per process.
//
// Cleanups: each machine keeps a journal of its states with a cleanup,
// newest last; a state goes to the end each time it is entered anew (not
// when it is re-entered after WAIT), and is there once. A journal entry names
// the machine and the position of the state, never the shared definition's
// state alone, so that one definition used in two places of a tree keeps two
// entries. A sub-machine that ends hands its journal up to its parent, so the
// root of a run ends up with every state entered at any depth. A cancel
// (J_SM_RESET_CANCEL at the root) runs the root's journal together with those
// of the sub-machines still active, newest first; a done end of a machine
// made with J_SM_FLAG_CLEANUP_ON_DONE runs its own journal (for a
// sub-machine, before its post step); an error end runs the entries whose
// cleanup was made with J_SM_FLAG_CLEANUP_ON_ERROR and hands the others up,
// as an error end without such entries does. Each cleanup runs as a fresh
// machine of the cleanup's definition, one at a time; their own answers do
// not change how the machine ends.
#include "jstdlib/state.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum class Phase { NotStarted, Running, Cleanup, Ended };

// Internal answer of a nested run: the root was reset meanwhile; unwind to
// it without ending anything.
constexpr int kUnwind = -100;

struct Def;

struct State {
    uint64_t id = 0;
    int status_number = 0;
    std::string descr;
    J_state_fn fn = nullptr;
    std::shared_ptr<const Def> cleanup;
    std::shared_ptr<const Def> sub;
    J_state_pre_fn pre = nullptr;
    J_state_post_fn post = nullptr;
};

// What a machine is, apart from any run of it.
struct Def {
    int status_number = 0;
    std::string descr;
    unsigned flags = 0;
    bool is_cleanup = false;  // made as a cleanup machine; runs the same
    std::vector<State> states;
    std::unordered_map<uint64_t, size_t> index;  // id -> position
};

struct RunCtx {
    J_state_machine *root;  // the machine run was called on: holds a pending reset
    J_state_trace_cb trace;
    void *trace_data;
    J_state_machine *top;  // the caller's machine (root, or the one whose cleanup runs)
};

// A state with a cleanup that was entered: the machine it belongs to (which
// lives as long as the root of the run) and its position there.
struct Entered {
    const J_state_machine *owner;
    size_t pos;
    bool operator==(const Entered &o) const { return owner == o.owner && pos == o.pos; }
};

}  // namespace

struct J_state_machine {
    std::shared_ptr<Def> def;

    // Progress of the current run.
    Phase phase = Phase::NotStarted;
    size_t cur = 0;
    bool fresh = true;  // the current state is entered anew (not resumed after WAIT)
    int sub_end = 0;    // the current sub-machine's end, waiting for post (0: none)
    int end_result = 0;
    int pending_reset = -1;  // reason of a reset not yet acted on
    bool in_run = false;
    bool dying = false;  // destroyed from inside its own run: freed when the run returns

    // The sub-machines of sub-machine states, by position; made on first entry.
    std::vector<std::unique_ptr<J_state_machine>> subs;

    // Journal of states with a cleanup, newest last.
    std::vector<Entered> journal;
    size_t cleanups_left = 0;  // journal entries not yet run, from the end
    std::unique_ptr<J_state_machine> cleanup_run;
    int end_after_cleanup = 0;
    bool error_end = false;  // the cleanups of an error end: only those made to run on it

    J_state_trace_cb trace = nullptr;
    void *trace_data = nullptr;
};

namespace {

std::unique_ptr<J_state_machine> instance_of(std::shared_ptr<const Def> def) {
    auto m = std::make_unique<J_state_machine>();
    // Shared definitions are never changed (see own_def), so dropping const
    // here only lets this machine hold the same pointer type as one that
    // owns its definition alone.
    m->def = std::const_pointer_cast<Def>(std::move(def));
    return m;
}

// The definition, for a change: copied first while anyone else shares it.
Def &own_def(J_state_machine *m) {
    if (m->def.use_count() > 1)
        m->def = std::make_shared<Def>(*m->def);
    return *m->def;
}

const State &state_at(const J_state_machine *m, size_t pos) {
    return m->def->states[pos];
}

// The sub-machine of the sub-machine state at pos, made when first needed.
J_state_machine *sub_at(J_state_machine *m, size_t pos) {
    if (m->subs.size() <= pos)
        m->subs.resize(m->def->states.size());
    if (!m->subs[pos])
        m->subs[pos] = instance_of(state_at(m, pos).sub);
    return m->subs[pos].get();
}

// The sub-machine at pos if it was ever made.
J_state_machine *sub_if_made(const J_state_machine *m, size_t pos) {
    return pos < m->subs.size() ? m->subs[pos].get() : nullptr;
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
    m->error_end = false;
    for (auto &s : m->subs)
        if (s && s->phase != Phase::NotStarted)
            restart(s.get());
}

int finish(J_state_machine *m, int result) {
    restart(m);
    m->phase = Phase::Ended;
    m->end_result = result;
    return result;
}

// The entry's cleanup also runs when its machine ends with error.
bool runs_on_error(const Entered &e) {
    return (state_at(e.owner, e.pos).cleanup->flags & J_SM_FLAG_CLEANUP_ON_ERROR) != 0;
}

void trace(const RunCtx &ctx, int kind, const State &s, int result) {
    if (ctx.trace)
        ctx.trace(ctx.trace_data, kind, s.id, s.status_number, s.descr.c_str(), result);
}

void journal_add(J_state_machine *m, Entered e) {
    auto &j = m->journal;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (*it == e) {
            j.erase(it);
            break;
        }
    }
    j.push_back(e);
}

bool valid_answer(int a) {
    return a == J_SM_NEXT || a == J_SM_NEXT_TOO || a == J_SM_ERROR || a == J_SM_WAIT ||
           a == J_SM_DONE;
}

int step(J_state_machine *m, void *data, const RunCtx &ctx, J_state_machine *parent);

// Enters (or resumes) the current state once and answers what it answered.
int enter_state(J_state_machine *m, void *data, const RunCtx &ctx, uint64_t *next,
                bool *retry_fresh) {
    const size_t pos = m->cur;
    // Held for the call: a state that inserts into its own machine then
    // changes a copy, and s stays valid.
    std::shared_ptr<const Def> keep = m->def;
    const State &s = keep->states[pos];
    *next = J_SM_NO_ID;
    *retry_fresh = false;
    trace(ctx, J_SM_TRACE_ENTERED, s, 0);
    if (m->fresh && s.cleanup)
        journal_add(m, {m, pos});
    int answer;
    if (s.fn) {
        answer = s.fn(data, next);
    } else {
        J_state_machine *sub = sub_at(m, pos);
        bool skipped = false;
        answer = J_SM_NEXT;
        if (m->fresh) {
            m->sub_end = 0;
            restart(sub);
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
                int r = step(sub, data, ctx, m);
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
            const Entered &e = m->journal[m->cleanups_left];
            if (m->error_end && !runs_on_error(e))
                continue;
            m->cleanup_run = instance_of(state_at(e.owner, e.pos).cleanup);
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
void gather_active(const J_state_machine *m, std::vector<Entered> *out) {
    if (m->phase == Phase::Cleanup) {
        // Not run yet; after an error end also those it passes over.
        for (size_t i = 0; i < m->journal.size(); i++)
            if (i < m->cleanups_left || (m->error_end && !runs_on_error(m->journal[i])))
                out->push_back(m->journal[i]);
        return;
    }
    if (m->phase != Phase::Running)
        return;
    out->insert(out->end(), m->journal.begin(), m->journal.end());
    if (const J_state_machine *sub = sub_if_made(m, m->cur))
        gather_active(sub, out);
}

void begin_cleanups(J_state_machine *m, int end_after) {
    // Nothing of the states runs again; sub-machines start over if entered.
    for (auto &s : m->subs)
        if (s && s->phase != Phase::NotStarted)
            restart(s.get());
    m->phase = Phase::Cleanup;
    m->cleanups_left = m->journal.size();
    m->cleanup_run.reset();
    m->end_after_cleanup = end_after;
    m->error_end = false;
}

// A machine ends: a sub-machine's journal goes up to its parent first.
int end_with(J_state_machine *m, J_state_machine *parent, int result) {
    if (parent)
        for (const Entered &e : m->journal) journal_add(parent, e);
    return finish(m, result);
}

// Done: with J_SM_FLAG_CLEANUP_ON_DONE the cleanups run first (0 answers
// "go on with them").
int end_done(J_state_machine *m, J_state_machine *parent) {
    if ((m->def->flags & J_SM_FLAG_CLEANUP_ON_DONE) && !m->journal.empty()) {
        begin_cleanups(m, J_SM_DONE);
        return 0;
    }
    return end_with(m, parent, J_SM_DONE);
}

// Error: the cleanups made to run on it run first (0 answers "go on with
// them"); the others stay recorded for a cancel of the enclosing machine.
int end_error(J_state_machine *m, J_state_machine *parent) {
    for (const Entered &e : m->journal) {
        if (runs_on_error(e)) {
            begin_cleanups(m, J_SM_ERROR);
            m->error_end = true;
            return 0;
        }
    }
    return end_with(m, parent, J_SM_ERROR);
}

// The cleanups ran: what an error end passed over goes up to the parent.
int end_after_cleanups(J_state_machine *m, J_state_machine *parent) {
    if (m->error_end && parent)
        for (const Entered &e : m->journal)
            if (!runs_on_error(e))
                journal_add(parent, e);
    return finish(m, m->end_after_cleanup);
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
            std::vector<Entered> all;
            gather_active(m, &all);
            m->journal.clear();
            for (const Entered &e : all) journal_add(m, e);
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
        if (m->def->states.empty())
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
            return end_after_cleanups(m, parent);
        }
        uint64_t next = J_SM_NO_ID;
        bool retry_fresh = false;
        int answer = enter_state(m, data, ctx, &next, &retry_fresh);
        if (answer == kUnwind) {
            if (!is_root)
                return kUnwind;
            continue;
        }
        if (ctx.root->pending_reset >= 0)
            continue;  // reset from inside the state
        const size_t count = m->def->states.size();
        size_t target = count;
        switch (answer) {
            case J_SM_WAIT:
                m->fresh = retry_fresh;
                return J_SM_WAIT;
            case J_SM_ERROR:
                // A failed machine runs only the cleanups made for it: most
                // undo a flow that was canceled, while a state that fails has
                // already set what it wants reported. The rest of the journal
                // stays with the parent, so a later cancel still runs them.
                if (end_error(m, parent) == J_SM_ERROR)
                    return J_SM_ERROR;
                continue;
            case J_SM_DONE:
                break;
            default:  // NEXT
                if (next == J_SM_NO_ID) {
                    target = m->cur + 1;
                } else {
                    auto it = m->def->index.find(next);
                    if (it != m->def->index.end())
                        target = it->second;
                }
                break;
        }
        if (target >= count) {  // done, or next past the end or to an unknown id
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

int insert(J_state_machine *m, State s) {
    if (s.id == J_SM_NO_ID || m->def->index.count(s.id))
        return -1;
    Def &d = own_def(m);
    d.index.emplace(s.id, d.states.size());
    d.states.push_back(std::move(s));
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
    if (m->phase != Phase::Running || m->cur >= m->def->states.size())
        return nullptr;
    const State *s = &state_at(m, m->cur);
    if (const J_state_machine *sub = s->sub ? sub_if_made(m, m->cur) : nullptr) {
        const J_state_machine *sub_owner = nullptr;
        if (const State *in = innermost(sub, &sub_owner))
            return in;
    }
    return s;
}

// Whether m, or a sub-machine it is running, is running cleanups.
bool cleaning_up(const J_state_machine *m) {
    if (m->phase == Phase::Cleanup)
        return true;
    if (m->phase != Phase::Running || m->cur >= m->def->states.size())
        return false;
    const State &s = state_at(m, m->cur);
    const J_state_machine *sub = s.sub ? sub_if_made(m, m->cur) : nullptr;
    return sub && cleaning_up(sub);
}

Active active(const J_state_machine *m) {
    const J_state_machine *owner = m;
    if (const State *s = innermost(m, &owner))
        return {s->descr.c_str(), s->status_number, s->id};
    return {owner->def->descr.c_str(), owner->def->status_number, J_SM_NO_ID};
}

J_state_machine_t *create(int status_number, const char *descr, unsigned flags, bool cleanup) {
    auto def = std::make_shared<Def>();
    def->status_number = status_number;
    def->descr = descr ? descr : "";
    def->flags = flags;
    def->is_cleanup = cleanup;
    return instance_of(std::move(def)).release();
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
    State s;
    s.id = id;
    s.status_number = status_number;
    s.descr = descr ? descr : "";
    s.fn = fn;
    if (cleanup)
        s.cleanup = cleanup->def;
    return insert(m, std::move(s));
}

int J_state_machine_insert_sub_state_machine(J_state_machine_t *m, uint64_t id, int status_number,
                                             const char *descr, const J_state_machine_t *sub,
                                             J_state_pre_fn pre, J_state_post_fn post) {
    if (!m || !sub || sub == m)
        return -1;
    State s;
    s.id = id;
    s.status_number = status_number;
    s.descr = descr ? descr : "";
    s.sub = sub->def;
    s.pre = pre;
    s.post = post;
    return insert(m, std::move(s));
}

namespace {

// The definition of the machine a row's constructor builds; the machine
// itself is freed. NULL when it builds none.
std::shared_ptr<const Def> built_by(J_state_machine_ctor ctor) {
    J_state_machine_t *m = ctor();
    if (!m)
        return nullptr;
    std::shared_ptr<const Def> def = m->def;
    J_state_machine_destroy(m);
    return def;
}

// One row into m; false when the row is malformed or its id is taken.
bool insert_row(J_state_machine_t *m, const J_state_row &r) {
    if (!r.fn == !r.sub)
        return false;
    State s;
    s.id = r.id;
    s.status_number = r.status_number;
    s.descr = r.descr ? r.descr : "";
    if (r.fn) {
        s.fn = r.fn;
        if (r.cleanup && !(s.cleanup = built_by(r.cleanup)))
            return false;
    } else {
        if (!(s.sub = built_by(r.sub)))
            return false;
        s.pre = r.pre;
        s.post = r.post;
    }
    return insert(m, std::move(s)) == 0;
}

// Tables already built, by the address of their rows. Rows on the stack may
// come back at one address with other contents, so each entry keeps what it
// was built from and a build takes it only when all of that is the same.
struct Built {
    std::vector<J_state_row> rows;
    std::vector<std::string> descrs;  // each row's text (the row's pointer may be reused)
    int status_number = 0;
    std::string descr;
    unsigned flags = 0;
    bool is_cleanup = false;
    std::shared_ptr<const Def> def;
};
constexpr size_t kBuiltPerAddress = 8;  // a stack address reused by many tables keeps the latest

std::mutex built_mu;
std::unordered_map<const J_state_row *, std::vector<Built>> &built_tables() {
    static auto *tables = new std::unordered_map<const J_state_row *, std::vector<Built>>();
    return *tables;  // never freed: machines may be built until the very end
}

bool same_text(const char *a, const std::string &b) {
    return strcmp(a ? a : "", b.c_str()) == 0;
}

bool built_from(const Built &b, int status_number, const char *descr, unsigned flags,
                const J_state_row *rows, size_t count, bool is_cleanup) {
    if (b.rows.size() != count || b.status_number != status_number || b.flags != flags ||
        b.is_cleanup != is_cleanup || !same_text(descr, b.descr))
        return false;
    for (size_t i = 0; i < count; i++) {
        const J_state_row &x = rows[i], &y = b.rows[i];
        if (x.id != y.id || x.status_number != y.status_number || x.fn != y.fn ||
            x.cleanup != y.cleanup || x.sub != y.sub || x.pre != y.pre || x.post != y.post ||
            !same_text(x.descr, b.descrs[i]))
            return false;
    }
    return true;
}

std::shared_ptr<const Def> find_built(int status_number, const char *descr, unsigned flags,
                                      const J_state_row *rows, size_t count, bool is_cleanup) {
    std::lock_guard<std::mutex> lock(built_mu);
    auto it = built_tables().find(rows);
    if (it == built_tables().end())
        return nullptr;
    for (const Built &b : it->second)
        if (built_from(b, status_number, descr, flags, rows, count, is_cleanup))
            return b.def;
    return nullptr;
}

void keep_built(int status_number, const char *descr, unsigned flags, const J_state_row *rows,
                size_t count, bool is_cleanup, std::shared_ptr<const Def> def) {
    Built b;
    b.rows.assign(rows, rows + count);
    for (size_t i = 0; i < count; i++) b.descrs.emplace_back(rows[i].descr ? rows[i].descr : "");
    b.status_number = status_number;
    b.descr = descr ? descr : "";
    b.flags = flags;
    b.is_cleanup = is_cleanup;
    b.def = std::move(def);
    std::lock_guard<std::mutex> lock(built_mu);
    auto &list = built_tables()[rows];
    if (list.size() >= kBuiltPerAddress)
        list.erase(list.begin());
    list.push_back(std::move(b));
}

J_state_machine_t *from_table(int status_number, const char *descr, unsigned flags,
                              const J_state_row *rows, size_t count, bool is_cleanup) {
    if (!rows && count)
        return nullptr;
    if (count) {
        if (auto def = find_built(status_number, descr, flags, rows, count, is_cleanup))
            return instance_of(std::move(def)).release();
    }
    J_state_machine_t *m = create(status_number, descr, flags, is_cleanup);
    m->def->states.reserve(count);
    for (size_t i = 0; i < count; i++) {
        if (!insert_row(m, rows[i])) {
            J_state_machine_destroy(m);
            return nullptr;
        }
    }
    if (count)
        keep_built(status_number, descr, flags, rows, count, is_cleanup, m->def);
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
    return m ? instance_of(m->def).release() : nullptr;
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

bool J_state_machine_cleaning_up(const J_state_machine_t *m) {
    return m && cleaning_up(m);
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
