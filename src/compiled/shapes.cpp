// Whole programs common enough to run without the step loop, and the walks
// over many items: one row of the shape table per shape.
#include <cstddef>
#include <span>

#include "compiled/program.hpp"
#include "compiled/reads.hpp"
#include "compiled/runners.hpp"
#include "compiled/steps.hpp"
#include "values/interpreter_layout.hpp"
#include "values/kinds.hpp"
#include "values/unobserved.hpp"

namespace vexo::compiled {

namespace {

// --- two-clause shapes -------------------------------------------------------------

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
// each after the pending-work test a call would make on entry.
template <class Answer>
std::size_t answer_each(const Program& program, PyThreadState* tstate, std::span<PyObject* const> items,
                        PyObject** out, Answer answer) {
    std::size_t done = 0;
    for (; done < items.size(); ++done) {
        if (!nothing_pending(program.source, tstate)) break;
        PyObject* value = answer(items[done]);
        if (value == nullptr) break;
        out[done] = value;
    }
    return done;
}

// Items kept in order where `truth` (1, 0, or -1 to stop, leaving an answer
// that is not a bool in `undecided`) says so, each after the pending-work test.
template <class Truth>
Filtered keep_each(const Program& program, PyThreadState* tstate, std::span<PyObject* const> items, PyObject** out,
                   Truth truth) {
    Filtered done;
    for (; done.taken < items.size(); ++done.taken) {
        if (!nothing_pending(program.source, tstate)) break;
        PyObject* item = items[done.taken];
        int verdict = truth(item, done.undecided);
        if (verdict < 0) break;
        if (verdict == 1) out[done.kept++] = Py_NewRef(item);
    }
    return done;
}

// run() for every shape but the commonest, kept apart so that one needs no frame.
[[gnu::noinline]] PyObject* run_shape(const Program& program, PyObject* func, PyObject* const* args) {
    const Instr& head = program.code[0];
    switch (program.shape) {
        case Shape::ArgAttr: return load_attr(program.sites[head.site], args[head.arg], head.obj);
        case Shape::ArgItem: return arg_item(program, head, args[head.arg]);
        case Shape::ArgAttrCompare: {
            int truth = attr_compared_truth(program.sites[head.site], args[head.arg], head.obj, program.code[2], func);
            return truth < 0 ? nullptr : verdict(truth != 0);
        }
        case Shape::ArgItemCompare: return compared(arg_item(program, head, args[head.arg]), program.code[3], func);
        case Shape::TermCompare: {
            int truth = term_truth(program, program.terms[0], args, func);
            return truth < 0 ? nullptr : verdict(truth != 0);
        }
        case Shape::And:
        case Shape::Or: return two_clauses(program, func, args);
        case Shape::General: break;
    }
    return run_steps(program, func, args);
}

}  // namespace

PyObject* run(const Program& program, PyObject* func, PyObject* const* args) {
    if (program.shape != Shape::ArgAttr) return run_shape(program, func, args);
    const Instr& head = program.code[0];
    return load_attr(program.sites[head.site], args[head.arg], head.obj);
}

std::size_t answer_items(const Program& program, PyObject* func, PyThreadState* tstate,
                         std::span<PyObject* const> items, PyObject** out) {
    const Instr& head = program.code[0];
    switch (program.shape) {
        case Shape::ArgAttr: {
            AttrSite& site = program.sites[head.site];
            SettledSlot slot(site);
            return answer_each(program, tstate, items, out, [&](PyObject* item) -> PyObject* {
                if (PyObject* value = slot.held(item)) return Py_NewRef(value);
                PyObject* value = load_attr(site, item, head.obj);
                slot.settle(item);
                return value;
            });
        }
        case Shape::ArgItem: {
            // Where the dicts keep the key, held apart from the program for
            // the walk: storing a reference then cannot seem to change it.
            Py_ssize_t& kept_at = program.entries[std::size_t(head.site)];
            Py_ssize_t entry = kept_at;
            return answer_each(program, tstate, items, out, [&](PyObject* item) -> PyObject* {
                if (PyDict_CheckExact(item))
                    if (PyObject* value = dict_value_at(item, head.obj, entry)) return Py_NewRef(value);
                PyObject* value = arg_item(program, head, item);
                entry = kept_at;
                return value;
            });
        }
        default:
            return answer_each(program, tstate, items, out,
                               [&](PyObject* item) { return run(program, func, &item); });
    }
}

Filtered keep_items(const Program& program, PyObject* func, PyThreadState* tstate, std::span<PyObject* const> items,
                    PyObject** out) {
    const Instr& head = program.code[0];
    switch (program.shape) {
        case Shape::ArgAttrCompare: {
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
        case Shape::ArgItemCompare: {
            const Instr& compare_step = program.code[3];
            // A constant index that fits a word, read once for the walk.
            Py_ssize_t index = 0;
            bool word = word_index(head.obj, index);
            return keep_each(program, tstate, items, out, [&](PyObject* item, PyObject*&) {
                PyObject* value = word && PyTuple_CheckExact(item) ? held_at(item, /*tuple=*/true, index)
                                                                  : held_item(program, head, item);
                return value != nullptr ? held_compared_truth(value, compare_step, func) : -1;
            });
        }
        default:
            break;
    }
    if (program.shape == Shape::TermCompare) {
        const Term& term = program.terms[0];
        return keep_each(program, tstate, items, out,
                         [&](PyObject* item, PyObject*&) { return term_truth(program, term, &item, func); });
    }
    if (compares_both(program)) {
        return keep_each(program, tstate, items, out,
                         [&](PyObject* item, PyObject*&) { return two_clause_truth(program, func, &item); });
    }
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

}  // namespace vexo::compiled
