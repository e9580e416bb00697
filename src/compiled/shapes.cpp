// The shape table: whole programs common enough to run without the step
// loop, one row per shape. A row says how compilation recognises the shape
// (`matches`, tried in the table's order) and how each runner runs it: one
// call (`run`), select's walk over many items (`answer`) and where's
// (`keep`); a walk left out goes item by item through `run`. Adding a shape
// is adding its enum value (steps.hpp) and its row here.
#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

#include "compiled/program.hpp"
#include "compiled/read_ahead.hpp"
#include "compiled/reads.hpp"
#include "compiled/runners.hpp"
#include "compiled/steps.hpp"
#include "core/seq.hpp"
#include "values/interpreter_layout.hpp"
#include "values/kinds.hpp"
#include "values/unobserved.hpp"

namespace vexo::compiled {

namespace {

// --- terms and two-clause answers -------------------------------------------------

// A term's value before its comparison: a new reference, or NULL to give up.
PyObject* term_value(const Program& program, const Term& term, PyObject* const* args) {
    const Instr& head = program.code[std::size_t(term.head)];
    PyObject* value = head.step == Step::ArgAttr ? load_attr(program.sites[head.site], args[head.arg], head.obj)
                                                 : arg_item(program, head, args[head.arg]);
    for (int k = 0; k < term.attr_count && value != nullptr; ++k) {
        const Instr& step = program.code[std::size_t(term.attrs[std::size_t(k)])];
        PyObject* next = load_attr(program.sites[step.site], value, step.obj);
        Py_DECREF(value);
        value = next;
    }
    return value;
}

PyObject* term_answer(const Program& program, const Term& term, PyObject* const* args, PyObject* func) {
    PyObject* value = term_value(program, term, args);
    return term.compare < 0 ? value : compared(value, program.code[std::size_t(term.compare)], func);
}

// `first and second` (or `or`): the first value where it decides, else the second.
PyObject* two_clauses(const Program& program, PyObject* func, PyObject* const* args) {
    PyObject* first = term_answer(program, program.terms[0], args, func);
    if (first == nullptr) return nullptr;
    PyObject* truth = to_bool(first);
    if (truth == nullptr) {
        Py_DECREF(first);
        return nullptr;
    }
    bool decides = (truth == Py_True) == (program.shape == Shape::Or);
    Py_DECREF(truth);
    if (decides) return first;
    Py_DECREF(first);
    return term_answer(program, program.terms[1], args, func);
}

// The truth of a term that ends in a comparison: 1, 0, or -1 to give up.
// The loads on the way are borrowed where the objects hold their values;
// where one is not, the term is read again by the owning path.
[[gnu::always_inline]] inline int term_truth(const Program& program, const Term& term, PyObject* const* args,
                                            PyObject* func) {
    const Instr& head = program.code[std::size_t(term.head)];
    const Instr& compare_step = program.code[std::size_t(term.compare)];
    PyObject* arg = args[head.arg];
    if (term.attr_count == 0 && head.step == Step::ArgAttr)
        return attr_compared_truth(program.sites[head.site], arg, head.obj, compare_step, func);
    PyObject* base =
        head.step == Step::ArgAttr ? held_attr(program.sites[head.site], arg) : held_item(program, head, arg);
    for (int k = 0; k + 1 < term.attr_count && base != nullptr; ++k)
        base = held_attr(program.sites[program.code[std::size_t(term.attrs[std::size_t(k)])].site], base);
    if (base == nullptr) return compared_truth(term_value(program, term, args), compare_step, func);
    if (term.attr_count == 0) return held_compared_truth(base, compare_step, func);
    const Instr& last = program.code[std::size_t(term.attrs[std::size_t(term.attr_count - 1)])];
    return attr_compared_truth(program.sites[last.site], base, last.obj, compare_step, func);
}

// The truth of a two-clause answer whose terms are both comparisons (so the
// answer is a bool): 1, 0, or -1 to give up.
int two_clause_truth(const Program& program, PyObject* func, PyObject* const* args) {
    int first = term_truth(program, program.terms[0], args, func);
    if (first < 0 || (first == 1) == (program.shape == Shape::Or)) return first;
    return term_truth(program, program.terms[1], args, func);
}

bool compares_both(const Program& program) {
    return (program.shape == Shape::And || program.shape == Shape::Or) && program.terms[0].compare >= 0 &&
           program.terms[1].compare >= 0;
}

// --- runs over many items -------------------------------------------------------------

// A site's slot read for the length of one walk. No user code runs within a
// walk, so no class changes during it: once an item's load has found the
// site resolved to a slot of the item's class, unchanged, every later item
// of that class is read by its type alone. The class is only ever reached
// through a live item: the site does not keep it alive.
class SettledSlot {
public:
    explicit SettledSlot(const AttrSite& site) noexcept : site_(site) {}
    // After a load of `item` through the site, which may have resolved it anew.
    void settle(PyObject* item) noexcept {
        bool current = site_.kind == AttrSite::Kind::Slot && resolved_for(site_, item);
        type_ = current ? site_.type : nullptr;
        offset_ = site_.offset;
    }
    // The slot's value, borrowed, in an item of the settled class; NULL
    // otherwise or where the slot is empty.
    PyObject* held(PyObject* item) const noexcept {
        if (Py_TYPE(item) != type_) return nullptr;
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(item) + offset_);
    }

private:
    const AttrSite& site_;
    PyTypeObject* type_ = nullptr;
    Py_ssize_t offset_ = 0;
};

// Items answered in order by `answer` (a new reference, or NULL to give up),
// each after the pending-work test a call would make on entry. Each item is
// asked for `count_ahead` places ahead, and `ahead(items, at)` may ask for
// more of the items ahead of the one at `at`.
template <class Answer, class Ahead>
std::size_t answer_each(const Program& program, PyThreadState* tstate, std::span<PyObject* const> items,
                        PyObject** out, Answer answer, Ahead ahead) {
    std::size_t done = 0;
    for (; done < items.size(); ++done) {
        if (!nothing_pending(program.source, tstate)) break;
        if (done + count_ahead < items.size()) __builtin_prefetch(items[done + count_ahead]);
        ahead(items, done);
        PyObject* value = answer(items[done]);
        if (value == nullptr) break;
        out[done] = value;
    }
    return done;
}

template <class Answer>
std::size_t answer_each(const Program& program, PyThreadState* tstate, std::span<PyObject* const> items,
                        PyObject** out, Answer answer) {
    return answer_each(program, tstate, items, out, answer, [](std::span<PyObject* const>, std::size_t) {});
}

// Items kept in order where `truth` (1, 0, or -1 to stop, leaving an answer
// that is not a bool in `undecided`) says so, each after the pending-work
// test. Kept rows are often few and far between, and what a test reads of
// a row lies apart from it: each is asked for ahead (read_ahead.hpp), twice
// as far as a copy asks, since a test reads a chain of two or three objects.
template <class Truth>
Filtered keep_each(const Program& program, PyThreadState* tstate, std::span<PyObject* const> items, PyObject** out,
                   Truth truth) {
    const ReadAhead ahead(program, items, 2 * count_ahead, count_ahead);
    Filtered done;
    for (; done.taken < items.size(); ++done.taken) {
        if (!nothing_pending(program.source, tstate)) break;
        ahead(items, done.taken);
        PyObject* item = items[done.taken];
        int verdict = truth(item, done.undecided);
        if (verdict < 0) break;
        if (verdict == 1) out[done.kept++] = Py_NewRef(item);
    }
    return done;
}

// --- the shapes, one call each ------------------------------------------------------

// lambda o: o.name
PyObject* run_arg_attr(const Program& program, PyObject*, PyObject* const* args) {
    const Instr& head = program.code[0];
    return load_attr(program.sites[head.site], args[head.arg], head.obj);
}

// lambda r: r[constant]
PyObject* run_arg_item(const Program& program, PyObject*, PyObject* const* args) {
    const Instr& head = program.code[0];
    return arg_item(program, head, args[head.arg]);
}

// lambda o: o.name < constant, cell or global (any comparison)
PyObject* run_arg_attr_compare(const Program& program, PyObject* func, PyObject* const* args) {
    const Instr& head = program.code[0];
    int truth = attr_compared_truth(program.sites[head.site], args[head.arg], head.obj, program.code[2], func);
    return truth < 0 ? nullptr : verdict(truth != 0);
}

// lambda r: r[constant] < constant, cell or global
PyObject* run_arg_item_compare(const Program& program, PyObject* func, PyObject* const* args) {
    const Instr& head = program.code[0];
    return compared(arg_item(program, head, args[head.arg]), program.code[3], func);
}

// lambda o: o.a.b < constant: one term with loads after its head
PyObject* run_term_compare(const Program& program, PyObject* func, PyObject* const* args) {
    int truth = term_truth(program, program.terms[0], args, func);
    return truth < 0 ? nullptr : verdict(truth != 0);
}

// lambda o: <term> and <term>, <term> or <term>
PyObject* run_two_clauses(const Program& program, PyObject* func, PyObject* const* args) {
    return two_clauses(program, func, args);
}

// --- the shapes' walks ---------------------------------------------------------------

std::size_t answer_arg_attr(const Program& program, PyObject*, PyThreadState* tstate,
                            std::span<PyObject* const> items, PyObject** out) {
    const Instr& head = program.code[0];
    AttrSite& site = program.sites[head.site];
    SettledSlot slot(site);
    return answer_each(program, tstate, items, out, [&](PyObject* item) -> PyObject* {
        if (PyObject* value = slot.held(item)) return Py_NewRef(value);
        PyObject* value = load_attr(site, item, head.obj);
        slot.settle(item);
        return value;
    });
}

std::size_t answer_arg_item(const Program& program, PyObject*, PyThreadState* tstate,
                            std::span<PyObject* const> items, PyObject** out) {
    const Instr& head = program.code[0];
    // Where the dicts keep the key, held apart from the program for
    // the walk: storing a reference then cannot seem to change it.
    Py_ssize_t& kept_at = program.entries[std::size_t(head.site)];
    Py_ssize_t entry = kept_at;
    // A dict's key table lies apart from it, and the entry is found only
    // through the table's head: both of its first lines are asked for at
    // half the distance, once the dict itself has arrived. Inline: a call
    // whose only effect is a prefetch is taken for one without effects,
    // and dropped.
    constexpr std::size_t tables_ahead = count_ahead / 2;
    auto ask_tables = [](std::span<PyObject* const> items, std::size_t at) __attribute__((always_inline)) {
        if (at + tables_ahead < items.size() && PyDict_CheckExact(items[at + tables_ahead]))
            ask_key_table_lines(items[at + tables_ahead]);
    };
    return answer_each(
        program, tstate, items, out,
        [&](PyObject* item) -> PyObject* {
            if (PyDict_CheckExact(item))
                if (PyObject* value = dict_value_at(item, head.obj, entry)) return Py_NewRef(value);
            PyObject* value = arg_item(program, head, item);
            entry = kept_at;
            return value;
        },
        ask_tables);
}

// Any shape's select walk: each item through run().
std::size_t answer_by_run(const Program& program, PyObject* func, PyThreadState* tstate,
                          std::span<PyObject* const> items, PyObject** out) {
    return answer_each(program, tstate, items, out, [&](PyObject* item) { return run(program, func, &item); });
}

Filtered keep_arg_attr_compare(const Program& program, PyObject* func, PyThreadState* tstate,
                               std::span<PyObject* const> items, PyObject** out) {
    const Instr& head = program.code[0];
    AttrSite& site = program.sites[head.site];
    const Instr& compare_step = program.code[2];
    SettledSlot slot(site);
    return keep_each(program, tstate, items, out, [&](PyObject* item, PyObject*&) {
        if (PyObject* value = slot.held(item)) return held_compared_truth(value, compare_step, func);
        int truth = attr_compared_truth(site, item, head.obj, compare_step, func);
        slot.settle(item);
        return truth;
    });
}

Filtered keep_arg_item_compare(const Program& program, PyObject* func, PyThreadState* tstate,
                               std::span<PyObject* const> items, PyObject** out) {
    const Instr& head = program.code[0];
    const Instr& compare_step = program.code[3];
    // A constant index that fits a word, read once for the walk.
    Py_ssize_t index = 0;
    bool word = word_index(head.obj, index);
    auto truth = [&](PyObject* item, PyObject*&) {
        PyObject* value =
            word && PyTuple_CheckExact(item) ? held_at(item, /*tuple=*/true, index) : held_item(program, head, item);
        return value != nullptr ? held_compared_truth(value, compare_step, func) : -1;
    };
    return keep_each(program, tstate, items, out, truth);
}

Filtered keep_term_compare(const Program& program, PyObject* func, PyThreadState* tstate,
                           std::span<PyObject* const> items, PyObject** out) {
    const Term& term = program.terms[0];
    return keep_each(program, tstate, items, out,
                     [&](PyObject* item, PyObject*&) { return term_truth(program, term, &item, func); });
}

// Any shape's where walk: each item through run(), only a bool deciding.
Filtered keep_by_run(const Program& program, PyObject* func, PyThreadState* tstate, std::span<PyObject* const> items,
                     PyObject** out) {
    return keep_each(program, tstate, items, out, [&](PyObject* item, PyObject*& undecided) {
        PyObject* answer = run(program, func, &item);
        if (answer == nullptr) return -1;
        int verdict = bool_verdict(answer);
        if (verdict < 0)
            undecided = answer;
        else
            Py_DECREF(answer);
        return verdict;
    });
}

// Where both terms end in a comparison, the answer is a bool: its truth
// straight away; otherwise item by item.
Filtered keep_two_clauses(const Program& program, PyObject* func, PyThreadState* tstate,
                          std::span<PyObject* const> items, PyObject** out) {
    if (!compares_both(program)) return keep_by_run(program, func, tstate, items, out);
    return keep_each(program, tstate, items, out,
                     [&](PyObject* item, PyObject*&) { return two_clause_truth(program, func, &item); });
}

// --- recognising the shapes at compile time ------------------------------------------

bool fused_compare(Step step) {
    return step == Step::CompareConst || step == Step::CompareCell || step == Step::CompareGlobal;
}

// The term starting at step `at`; the position after it, or -1 if none starts there.
int read_term(const std::vector<Instr>& steps, int at, Term& term) {
    const int size = static_cast<int>(steps.size());
    if (at >= size) return -1;
    int next;
    if (steps[at].step == Step::ArgAttr)
        next = at + 2;
    else if (steps[at].step == Step::ArgItem)
        next = at + 3;
    else
        return -1;
    term.head = at;
    while (next < size && steps[next].step == Step::LoadAttr && term.attr_count < int(term.attrs.size()))
        term.attrs[std::size_t(term.attr_count++)] = next++;
    if (next < size && fused_compare(steps[next].step)) {
        term.compare = next;
        next += 2;
    }
    return next;
}

// The whole code one term ending in a comparison, then Return.
bool compared_term(const std::vector<Instr>& steps, Term& term) {
    Term read;
    int end = read_term(steps, 0, read);
    if (end != static_cast<int>(steps.size()) - 1 || steps[std::size_t(end)].step != Step::Return || read.compare < 0)
        return false;
    term = read;
    return true;
}

// `<term> and <term>` or `<term> or <term>` as the interpreter compiles it:
// the first value copied, tested, and dropped where the second is wanted.
// The shape it is, or General.
Shape two_clause_shape(Program& program) {
    const std::vector<Instr>& steps = program.code;
    const int size = static_cast<int>(steps.size());
    int at = read_term(steps, 0, program.terms[0]);
    if (at < 0 || at + 4 >= size || steps[at].step != Step::Copy || steps[at].arg != 1 ||
        steps[at + 1].step != Step::ToBool || steps[at + 3].step != Step::Pop)
        return Shape::General;
    const Instr& jump = steps[at + 2];
    if (jump.step != Step::JumpIfFalse && jump.step != Step::JumpIfTrue) return Shape::General;
    int end = read_term(steps, at + 4, program.terms[1]);
    if (end != size - 1 || steps[end].step != Step::Return || jump.arg != end) return Shape::General;
    return jump.step == Step::JumpIfFalse ? Shape::And : Shape::Or;
}

bool is_arg_attr(Program& program) {
    const std::vector<Instr>& steps = program.code;
    return steps.size() == 3 && steps[0].step == Step::ArgAttr && steps[2].step == Step::Return;
}

bool is_arg_item(Program& program) {
    const std::vector<Instr>& steps = program.code;
    return steps.size() == 4 && steps[0].step == Step::ArgItem && steps[3].step == Step::Return;
}

bool is_arg_attr_compare(Program& program) {
    const std::vector<Instr>& steps = program.code;
    return steps.size() == 5 && steps[0].step == Step::ArgAttr && fused_compare(steps[2].step) &&
           steps[4].step == Step::Return;
}

bool is_arg_item_compare(Program& program) {
    const std::vector<Instr>& steps = program.code;
    return steps.size() == 6 && steps[0].step == Step::ArgItem && fused_compare(steps[3].step) &&
           steps[5].step == Step::Return;
}

bool is_term_compare(Program& program) { return compared_term(program.code, program.terms[0]); }

bool is_and(Program& program) { return two_clause_shape(program) == Shape::And; }

bool is_or(Program& program) { return two_clause_shape(program) == Shape::Or; }

// --- the table -------------------------------------------------------------------------

using RunOne = PyObject* (*)(const Program&, PyObject* func, PyObject* const* args);
using AnswerWalk = std::size_t (*)(const Program&, PyObject* func, PyThreadState*, std::span<PyObject* const>,
                                   PyObject** out);
using KeepWalk = Filtered (*)(const Program&, PyObject* func, PyThreadState*, std::span<PyObject* const>,
                              PyObject** out);

struct ShapeRow {
    Shape shape;
    bool (*matches)(Program& program);  // none for General, which takes what no row matches
    RunOne run;
    AnswerWalk answer;
    KeepWalk keep;
};

// In the order of Shape, which is also the order in which rows are tried.
constexpr ShapeRow shape_table[] = {
    {Shape::General, nullptr, run_steps, answer_by_run, keep_by_run},
    {Shape::ArgAttr, is_arg_attr, run_arg_attr, answer_arg_attr, keep_by_run},
    {Shape::ArgItem, is_arg_item, run_arg_item, answer_arg_item, keep_by_run},
    {Shape::ArgAttrCompare, is_arg_attr_compare, run_arg_attr_compare, answer_by_run, keep_arg_attr_compare},
    {Shape::ArgItemCompare, is_arg_item_compare, run_arg_item_compare, answer_by_run, keep_arg_item_compare},
    {Shape::TermCompare, is_term_compare, run_term_compare, answer_by_run, keep_term_compare},
    {Shape::And, is_and, run_two_clauses, answer_by_run, keep_two_clauses},
    {Shape::Or, is_or, run_two_clauses, answer_by_run, keep_two_clauses},
};

constexpr bool rows_in_shape_order() {
    for (std::size_t i = 0; i < std::size(shape_table); ++i)
        if (std::size_t(shape_table[i].shape) != i) return false;
    return true;
}
static_assert(rows_in_shape_order(), "a program's shape indexes its row");

const ShapeRow& row_of(const Program& program) { return shape_table[std::size_t(program.shape)]; }

// run() for every shape but the commonest, kept apart so that one needs no frame.
[[gnu::noinline]] PyObject* run_shape(const Program& program, PyObject* func, PyObject* const* args) {
    return row_of(program).run(program, func, args);
}

}  // namespace

Shape classify(Program& program) {
    for (const ShapeRow& row : shape_table)
        if (row.matches != nullptr && row.matches(program)) return row.shape;
    return Shape::General;
}

PyObject* run(const Program& program, PyObject* func, PyObject* const* args) {
    if (program.shape != Shape::ArgAttr) return run_shape(program, func, args);
    const Instr& head = program.code[0];
    return load_attr(program.sites[head.site], args[head.arg], head.obj);
}

std::size_t answer_items(const Program& program, PyObject* func, PyThreadState* tstate,
                         std::span<PyObject* const> items, PyObject** out) {
    return row_of(program).answer(program, func, tstate, items, out);
}

Filtered keep_items(const Program& program, PyObject* func, PyThreadState* tstate, std::span<PyObject* const> items,
                    PyObject** out) {
    return row_of(program).keep(program, func, tstate, items, out);
}

}  // namespace vexo::compiled
