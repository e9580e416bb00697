// Methods of a sequence called by a compiled function (SeqCall steps): the
// nested function run item by item as its call would run it, into a new
// sequence, a count, or a numeric aggregate, with no sequence between.
#include <cstddef>
#include <span>

#include "compiled/program.hpp"
#include "compiled/read_ahead.hpp"
#include "compiled/reads.hpp"
#include "compiled/runners.hpp"
#include "compiled/steps.hpp"
#include "core/seq.hpp"
#include "values/kinds.hpp"
#include "values/numbers.hpp"
#include "values/unobserved.hpp"

namespace vexo::compiled {

namespace {

// Whether `name` on an instance of `type` finds the type's own C method of
// that name, as the method form of LOAD_ATTR would: the class can be given
// other attributes, its instances cannot.
bool own_method(PyTypeObject* type, PyObject* name) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
        (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0)
        return false;
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMethodDescr_Type) || PyDescr_TYPE(descr) != type) return false;
    const char* own = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method->ml_name;
    return PyUnicode_CompareWithASCIIString(name, own) == 0;
}

// The nested function's answers for the items in order, each run as its
// call would run it, handed to `take` (which owns the answer and says
// whether to go on): false to give up as soon as one item cannot be
// answered so.

template <class Take>
bool each_answer(const Program& nested, PyObject* func, std::span<PyObject* const> items, Take&& take) {
    PyThreadState* tstate = PyThreadState_Get();
    // Groups list their items scattered through memory: each is asked for
    // a few places on, and what a run reads of it nearer (read_ahead.hpp).
    const ReadAhead ahead(nested, items, 2 * read_ahead, read_ahead / 2);
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        ahead(items, i);
        if (!code_unobserved(nested.source, tstate)) return false;
        PyObject* answer = run(nested, func, &item);
        if (answer == nullptr || !take(item, answer)) return false;
    }
    return true;
}

// A where predicate's answer: only a bool decides without a conversion.
int accepted(PyObject* answer) {
    int verdict = bool_verdict(answer);
    Py_DECREF(answer);
    return verdict;
}

// select (keep false) or where (keep true) as a new sequence.
PyObject* through_nested(const Program& nested, PyObject* func, std::span<PyObject* const> items, bool keep) {
    try {
        ItemVec out(items.size());
        bool whole = each_answer(nested, func, items, [&](PyObject* item, PyObject* answer) {
            if (!keep) {
                out.push(Ref::steal(answer));
                return true;
            }
            int verdict = accepted(answer);
            if (verdict == 1) out.push_new(item);
            return verdict >= 0;
        });
        return whole ? make_seq(std::move(out)).release() : nullptr;
    } catch (const PyFailure&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The aggregate of the values fed to it by the operators' numeric fold, each
// read without calling out (so none warns): None for no values, as for an
// empty sequence; NULL where a value cannot be read so. `feed` hands each
// value to the `add` it is given, and stops (false) where that refuses one.
template <NumericAggregate kind, class Feed>
PyObject* fold_with(Feed& feed) {
    NumericFold<kind> fold;
    bool whole = feed([&](PyObject* item) {
        double value;
        if (!value_without_call(item, value)) return false;
        fold.add(value);
        return true;
    });
    if (!whole) return nullptr;
    return fold.count() == 0 ? Py_NewRef(Py_None) : made(PyFloat_FromDouble(fold.value()));
}

template <class Feed>
PyObject* numeric_aggregate(SeqMethod method, Feed&& feed) {
    switch (method) {
        case SeqMethod::Sum: return fold_with<NumericAggregate::Sum>(feed);
        case SeqMethod::Average: return fold_with<NumericAggregate::Average>(feed);
        case SeqMethod::Max: return fold_with<NumericAggregate::Max>(feed);
        default: return fold_with<NumericAggregate::Min>(feed);
    }
}

PyObject* aggregate_numbers(SeqMethod method, std::span<PyObject* const> items) {
    return numeric_aggregate(method, [&](auto add) {
        for (PyObject* item : items)
            if (!add(item)) return false;
        return true;
    });
}

// select(nested) and a numeric aggregate of it, or where(nested) and its
// len(), without the sequence between them.
PyObject* chained(const Instr& first, SeqMethod then, PyObject* func, std::span<PyObject* const> items) {
    if (first.arg == int(SeqMethod::Where)) {
        std::size_t kept = 0;
        bool whole = each_answer(*first.nested, func, items, [&](PyObject*, PyObject* answer) {
            int verdict = accepted(answer);
            kept += verdict == 1;
            return verdict >= 0;
        });
        return whole ? made(PyLong_FromSize_t(kept)) : nullptr;
    }
    return numeric_aggregate(then, [&](auto add) {
        return each_answer(*first.nested, func, items, [&](PyObject*, PyObject* answer) {
            bool added = add(answer);
            Py_DECREF(answer);
            return added;
        });
    });
}

// receiver.<method>(nested) as the call would make it, and `then` (a
// method of its result, fused at compile time) if given: NULL to give up.
}  // namespace

PyObject* seq_method(const Instr& instr, const Instr* then, PyObject* receiver, PyObject* func) {
    PyTypeObject* type = seq_type();
    if (type == nullptr || !Py_IS_TYPE(receiver, type) || !own_method(type, instr.obj)) return nullptr;
    if (then != nullptr && !own_method(type, then->obj)) return nullptr;
    const auto& seq = *reinterpret_cast<SeqObject*>(receiver);
    // Held exclusively, the call raises.
    if (seq.borrow_flag.load() == -1) return nullptr;
    // Making the function reads its module's name and builtins from the
    // globals: by exact strs only, those lookups run nothing of the user's.
    if (instr.nested != nullptr) {
        PyObject* globals = reinterpret_cast<PyFunctionObject*>(func)->func_globals;
        if (!PyDict_CheckExact(globals) || !keys_all_exact_str(globals)) return nullptr;
    }
    auto method = static_cast<SeqMethod>(instr.arg);
    if (then != nullptr) return chained(instr, static_cast<SeqMethod>(then->arg), func, seq.items());
    switch (method) {
        case SeqMethod::Select: return through_nested(*instr.nested, func, seq.items(), false);
        case SeqMethod::Where: return through_nested(*instr.nested, func, seq.items(), true);
        case SeqMethod::Sum:
        case SeqMethod::Average:
        case SeqMethod::Max:
        case SeqMethod::Min: return aggregate_numbers(method, seq.items());
        case SeqMethod::Len: return made(PyLong_FromSize_t(seq.size()));
        case SeqMethod::Empty: return Py_NewRef(seq.size() == 0 ? Py_True : Py_False);
    }
    return nullptr;
}

}  // namespace vexo::compiled
