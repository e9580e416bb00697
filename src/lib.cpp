// Module entry and class registration.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "entry.hpp"
#include "ops/ops.hpp"

namespace vexo {
namespace {

// ---------------------------------------------------------------------------
// Argument descriptions
// ---------------------------------------------------------------------------

constexpr ArgSpec one(const char* name, const char* param, Conv conv = Conv::Any) {
    // The two trailing numbers are how many parameters the method takes and how many of them are
    // required, so 1, 1 makes the single argument mandatory.
    return {name, {{{param, conv}}}, 1, 1};
}

// One parameter, none required, so enumerate() may be called bare. The descriptions sit at
// namespace scope because fastcall takes them as template arguments by reference, which needs
// objects with static storage.
constexpr ArgSpec enumerate_args{"enumerate", {{{"start_index", Conv::Count}}}, 1, 0};
constexpr ArgSpec select_args = one("select", "func");
constexpr ArgSpec where_args = one("where", "predicate");
constexpr ArgSpec of_type_args = one("of_type", "ty", Conv::Type);
constexpr ArgSpec order_by_args = one("order_by", "key");
constexpr ArgSpec group_by_args = one("group_by", "key_func");
// Two parameters with one required: at(3) and at(3, x) both bind, at() does not. Required
// parameters come first, since only the trailing ones can be left out.
constexpr ArgSpec at_args{"at", {{{"index", Conv::Index}, {"default", Conv::NoneIsOmitted}}}, 2, 1};
constexpr ArgSpec first_args{"first", {{{"default", Conv::NoneIsOmitted}}}, 1, 0};
constexpr ArgSpec last_args{"last", {{{"default", Conv::NoneIsOmitted}}}, 1, 0};
constexpr ArgSpec append_args = one("append", "item");
constexpr ArgSpec prepend_args = one("prepend", "item");
// All three are required. Their order is the positional order, and the names repeat those in the
// signature text of the method table, so a rename has to be made in both places.
constexpr ArgSpec join_args{
    "join", {{{"other", Conv::Any}, {"outer_key_func", Conv::Any}, {"inner_key_func", Conv::Any}}}, 3, 3};
constexpr ArgSpec concat_args = one("concat", "other");
constexpr ArgSpec union_args = one("union", "other");
constexpr ArgSpec intersect_args = one("intersect", "other");
constexpr ArgSpec differ_args = one("differ", "other");
// The one description that sets its own access mode; the others keep ArgSpec's default.
// fastcall_entry passes it to the AccessGuard, which is held while the arguments are converted and
// the operation runs.
constexpr ArgSpec skip_args{"skip", {{{"n", Conv::Count}}}, 1, 1, Access::Exclusive};
constexpr ArgSpec take_args = one("take", "n", Conv::Count);
constexpr ArgSpec zip_args{"zip", {{{"other", Conv::Any}, {"until_exhausted", Conv::Flag}}}, 2, 1};
// `others` is one argument holding the further sequences, not a variable number of arguments, so
// two parameters are enough however many sequences are combined.
constexpr ArgSpec zips_args{"zips", {{{"others", Conv::List}, {"until_exhausted", Conv::Flag}}}, 2, 1};
constexpr ArgSpec cast_args{"cast", {{{"ty", Conv::Type}, {"silent", Conv::Flag}}}, 2, 1};
constexpr ArgSpec to_dict_args{"to_dict", {{{"key_func", Conv::Any}, {"value_func", Conv::Any}}}, 2, 2};
// The seed may be left out, so aggregate(func) and aggregate(func, seed) both bind to the same
// operation.
constexpr ArgSpec aggregate_args{"aggregate", {{{"func", Conv::Any}, {"seed", Conv::NoneIsOmitted}}}, 2, 1};
constexpr ArgSpec skip_while_args = one("skip_while", "predicate");
constexpr ArgSpec take_while_args = one("take_while", "predicate");
constexpr ArgSpec distinct_by_args = one("distinct_by", "key_selector");
constexpr ArgSpec except_by_args{"except_by", {{{"other", Conv::Any}, {"key_selector", Conv::Any}}}, 2, 2};
constexpr ArgSpec intersect_by_args{"intersect_by", {{{"other", Conv::Any}, {"key_selector", Conv::Any}}}, 2, 2};
constexpr ArgSpec union_by_args{"union_by", {{{"other", Conv::Any}, {"key_selector", Conv::Any}}}, 2, 2};
constexpr ArgSpec min_by_args = one("min_by", "key_selector");
constexpr ArgSpec max_by_args = one("max_by", "key_selector");
constexpr ArgSpec chunk_args = one("chunk", "chunk_size", Conv::Count);

// ---------------------------------------------------------------------------
// Method table
// ---------------------------------------------------------------------------

// Names of the methods that may take a dying receiver's references over.
constexpr char list_name[] = "list";
constexpr char tuple_name[] = "tuple";
constexpr char rev_name[] = "rev";

template <NoArgsHandoverOp op, const char* name>
constexpr PyMethodDef noargs_handover(const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(noargs_handover_entry<op, name>), METH_NOARGS, doc};
}

template <NoArgsOp op>
constexpr PyMethodDef noargs(const char* name, const char* doc) {
    // The operation is a template argument, so each method gets an entry function of its own and
    // needs no lookup at run time. METH_NOARGS makes the interpreter reject arguments before the
    // entry runs; the entry ignores its second parameter.
    return {name, reinterpret_cast<PyCFunction>(noargs_entry<op>), METH_NOARGS, doc};
}

template <const ArgSpec& desc, HandoverOp op>
constexpr PyMethodDef handover(const char* doc) {
    return {desc.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handover_entry<desc, op>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// Builds a table row from a description and the operation that receives the converted arguments.
// The Python name comes from the description, so the row and the binding code cannot disagree on
// it; noargs has no description and is given the name directly.
template <const ArgSpec& desc, ArgsOp op>
constexpr PyMethodDef fastcall(const char* doc) {
    // The entry takes four parameters where PyCFunction has two. Passing through void (*)() keeps
    // compilers from warning about the mismatched cast. The flags tell the interpreter the real
    // signature to call with, so they must change together with fastcall_entry's parameters.
    return {desc.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<desc, op>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

PyMethodDef methods[] = {
    noargs_handover<ops::list, list_name>("list($self)\n--\n\nReturns a Python list containing all items in the sequence."),
    noargs_handover<ops::tuple, tuple_name>("tuple($self)\n--\n\nReturns a Python tuple containing all items in the sequence."),
    noargs<ops::set>("set", "set($self)\n--\n\nReturns a Python set containing all items in the sequence."),
    fastcall<enumerate_args, ops::enumerate>(
        "enumerate($self, start_index=0)\n--\n\nReturns a new sequence where each element is a tuple of (index, value)."),
    noargs<ops::iter>("iter", "iter($self)\n--\n\nReturns a Python iterator over the sequence."),
    noargs<ops::len>("len", "len($self)\n--\n\nReturns the number of items in the sequence."),
    noargs<ops::empty>("empty", "empty($self)\n--\n\nReturns true if the sequence is empty."),
    noargs_handover<ops::rev, rev_name>("rev($self)\n--\n\nReverses the sequence."),
    handover<select_args, ops::select>(
        "select($self, func)\n--\n\nReturns a new sequence applying the given function to each item."),
    handover<where_args, ops::where>(
        "where($self, predicate)\n--\n\nReturns a new sequence filtering items based on the given predicate."),
    fastcall<of_type_args, ops::of_type>(
        "of_type($self, ty)\n--\n\nReturns a new sequence filtering items based on the given type."),
    handover<order_by_args, ops::order_by>(
        "order_by($self, key)\n--\n\nOrders the sequence based on the given key function."),
    fastcall<group_by_args, ops::group_by>("group_by($self, key_func)\n--\n\n"),
    fastcall<at_args, ops::at>("at($self, index, default=None)\n--\n\nReturns the element at the given index, or the "
                               "default value if the index is out of bounds."),
    fastcall<first_args, ops::first>("first($self, default=None)\n--\n\nReturns the first element in the sequence, or "
                                     "the default value if the sequence is empty."),
    fastcall<last_args, ops::last>("last($self, default=None)\n--\n\nReturns the last element in the sequence, or the "
                                   "default value if the sequence is empty."),
    fastcall<append_args, ops::append>("append($self, item)\n--\n\nAdds an item to the end of the sequence."),
    fastcall<prepend_args, ops::prepend>("prepend($self, item)\n--\n\nAdds an item to the beginning of the sequence."),
    fastcall<join_args, ops::join>(
        "join($self, other, outer_key_func, inner_key_func)\n--\n\nJoins this sequence with another sequence based on "
        "matching keys.\nouter_key_func extracts keys from this sequence.\ninner_key_func extracts keys from the input "
        "sequence.\nReturns a new sequence with pairs of matching elements."),
    noargs<ops::distinct>("distinct", "distinct($self)\n--\n\nReturns a new sequence with duplicate elements removed."),
    handover<concat_args, ops::concat>(
        "concat($self, other)\n--\n\nConcatenates this sequence with another sequence, list, or tuple."),
    fastcall<union_args, ops::union_>("union($self, other)\n--\n\nReturns a new sequence with elements from both "
                                      "sequences, removing duplicates."),
    fastcall<intersect_args, ops::intersect>(
        "intersect($self, other)\n--\n\nReturns a new sequence with elements that exist in both sequences."),
    fastcall<differ_args, ops::differ>("differ($self, other)\n--\n\nReturns a new sequence with elements from this "
                                       "sequence that don't exist in the other sequence."),
    fastcall<skip_args, ops::skip>(
        "skip($self, n)\n--\n\nSkips the next n items in the sequence, advancing the pointer."),
    noargs<ops::restart>("restart", "restart($self)\n--\n\nRestarts the sequence by resetting the pointer to zero."),
    fastcall<take_args, ops::take>(
        "take($self, n)\n--\n\nTakes the next n items from the current position.\nReturns a tuple containing:\n- A new "
        "sequence with the next n items (or fewer if less are available)\n- The original sequence with the pointer "
        "advanced"),
    fastcall<zip_args, ops::zip>(
        "zip($self, other, until_exhausted=False)\n--\n\nCombines elements from this sequence with elements from "
        "another sequence.\nIf until_exhausted is True, continues until both sequences are exhausted,\nfilling in None "
        "for missing values. If False (default), stops when the shorter sequence is exhausted."),
    fastcall<zips_args, ops::zips>(
        "zips($self, others, until_exhausted=False)\n--\n\nCombines elements from this sequence with elements from "
        "other sequences.\nReturns a new sequence with tuples containing corresponding elements from each "
        "sequence.\nIf until_exhausted is True, continues until all sequences are exhausted,\nfilling in None for "
        "missing values. If False (default), stops when the shortest sequence is exhausted."),
    noargs<ops::flatten>("flatten", "flatten($self)\n--\n\n"),
    noargs<ops::sum>("sum", "sum($self)\n--\n\nReturns the sum of all elements. Warns if non-numeric elements are "
                            "present."),
    noargs<ops::average>("average", "average($self)\n--\n\nReturns the average of all elements. Warns if non-numeric "
                                    "elements are present."),
    noargs<ops::max>("max", "max($self)\n--\n\nReturns the maximum value in the sequence. Warns if non-numeric "
                            "elements are present."),
    noargs<ops::min>("min", "min($self)\n--\n\nReturns the minimum value in the sequence. Warns if non-numeric "
                            "elements are present."),
    fastcall<cast_args, ops::cast>(
        "cast($self, ty, silent=False)\n--\n\nAttempts to cast all items in the sequence to the specified type.\nIf "
        "silent is True, items that can't be cast will be skipped instead of raising an error."),
    handover<to_dict_args, ops::to_dict>(
        "to_dict($self, key_func, value_func)\n--\n\nCreates a dictionary from the sequence using key_func to generate "
        "keys and value_func to generate values."),
    fastcall<aggregate_args, ops::aggregate>(
        "aggregate($self, func, seed=None)\n--\n\nApplies an accumulator function over a sequence.\nThe function "
        "should take two parameters: accumulator and item."),
    fastcall<skip_while_args, ops::skip_while>(
        "skip_while($self, predicate)\n--\n\nSkips elements as long as a condition is true."),
    fastcall<take_while_args, ops::take_while>(
        "take_while($self, predicate)\n--\n\nTakes items from the current position as long as they satisfy the "
        "predicate.\nReturns a tuple containing:\n- A new sequence with the items that satisfy the predicate\n- The "
        "original sequence with the pointer advanced past those items"),
    fastcall<distinct_by_args, ops::distinct_by>(
        "distinct_by($self, key_selector)\n--\n\nReturns a new sequence with elements having distinct values according "
        "to the key selector function."),
    fastcall<except_by_args, ops::except_by>(
        "except_by($self, other, key_selector)\n--\n\nReturns a new sequence with elements from this sequence whose "
        "keys don't exist in the other sequence."),
    fastcall<intersect_by_args, ops::intersect_by>(
        "intersect_by($self, other, key_selector)\n--\n\nReturns a new sequence with elements that exist in both "
        "sequences, comparing by keys."),
    fastcall<union_by_args, ops::union_by>(
        "union_by($self, other, key_selector)\n--\n\nReturns a new sequence with elements from both sequences, "
        "removing duplicates based on keys."),
    fastcall<min_by_args, ops::min_by>("min_by($self, key_selector)\n--\n\nReturns the element with the minimum value "
                                       "as determined by the key selector."),
    fastcall<max_by_args, ops::max_by>("max_by($self, key_selector)\n--\n\nReturns the element with the maximum value "
                                       "as determined by the key selector."),
    fastcall<chunk_args, ops::chunk>(
        "chunk($self, chunk_size)\n--\n\nSplits the sequence into chunks of the specified size.\nReturns a new "
        "sequence containing subsequences (as VexoSeq objects) of the specified size.\nThe last chunk may contain "
        "fewer elements if the sequence length is not divisible by the chunk_size."),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The type and the module
// ---------------------------------------------------------------------------

PyTypeObject* cached_type = nullptr;
// Holds a strong reference of its own once the first import succeeds, so the module stays alive
// even when Python drops it from sys.modules.
PyObject* cached_module = nullptr;
// The interpreter that first loaded the module, or -1 while none has. The cached type and module
// are process-wide and belong to that interpreter alone. Atomic because separate interpreters need
// not share one lock.
std::atomic<std::int64_t> interpreter_id{-1};

// Only a signature line, in the same form as the method docs, with no description after it.
const char class_doc[] = "VexoSeq(items)\n--\n\n";

// Size 0 because the state lives in the statics above and not in the module. There are no module
// functions and no slots, so this is single-phase initialisation: PyInit_vexo returns a finished
// module, which register_class has filled.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vexo", "C#-like querying module", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Puts the class on the module and its name in `__all__`. Each failure leaves as a PyFailure or
// another C++ exception, which the boundary around init_module turns into the import's error.
void register_class(PyObject* module) {
    PyTypeObject* type = seq_type();
    if (type == nullptr) {
        // The original error is taken out first, because setting the RuntimeError would otherwise
        // replace it. The result reads in Python like `raise RuntimeError(...) from cause`.
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class VexoSeq");
        PyObject* error = PyErr_GetRaisedException();
        // Steals the reference to `cause`, so it must not be released here.
        PyException_SetCause(error, cause);
        // Thrown directly and not through throw_pending: the exception object is already in hand
        // and nothing is pending in the interpreter.
        throw PyFailure(Ref::steal(error));
    }
    Ref name = check(PyUnicode_FromString("VexoSeq"));
    // A null result is expected here, so it is adopted without check(), which would throw at once.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute means that the list has to be made; another error from the
        // lookup is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        all = check(PyList_New(0));
        // The module takes its own reference to this same list object, so the append below shows
        // up in `__all__` without setting the attribute again.
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    // Tested by hand and not through check_status, so that the failure can be reported with a
    // message saying which step went wrong.
    if (PyList_Append(as_list(all.get()), name.get()) < 0) {
        Ref reason = take_raised_exception();
        throw_internal("could not append __name__ to __all__: " + object_text(reason.get()));
    }
    // The module takes its own reference to the type; the one from its creation stays with
    // cached_type.
    check_status(PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)));
}

// Claims the process for this interpreter, then builds the module once and hands the same one to
// later calls. If registration throws, nothing is cached and the half-built module is released, so
// a later import starts over, reusing the type if it was already made.
Ref init_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) throw_pending();
    // A failed exchange writes the stored id into `expected`. First import in interpreter 0: -1 is
    // replaced by 0 and the exchange succeeds. Again in 0: it fails, `expected` becomes 0, equal
    // to `id`, and loading goes on. In interpreter 1: `expected` becomes 0, which differs from 1,
    // and ImportError is raised.
    std::int64_t expected = -1;
    if (!interpreter_id.compare_exchange_strong(expected, id) && expected != id)
        throw_error(PyExc_ImportError, "vexo cannot be loaded in more than one interpreter per process");
    if (cached_module != nullptr) return Ref::borrow(cached_module);

    Ref module = check(PyModule_Create2(&module_def, 1013));
    register_class(module.get());
    // Looked at again because registering calls back into the interpreter. If the cache was filled
    // meanwhile, that module wins and the one built here is released, so the cache is not
    // overwritten.
    if (cached_module != nullptr) return Ref::borrow(cached_module);
    // Cached only after registration has succeeded. The new reference belongs to the cache; the
    // one in `module` goes to the caller.
    cached_module = Py_NewRef(module.get());
    return module;
}

}  // namespace

PyTypeObject* create_seq_type() {
    // The array can be local because PyType_FromSpec reads it during the call. What it points to
    // is another matter: the method table must outlive the type.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc)},
        {Py_tp_new, reinterpret_cast<void*>(seq_new)},
        {Py_tp_methods, methods},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(seq_dealloc)},
        {0, nullptr},
    };
    // The part before the last dot becomes the type's `__module__`, so the class reports itself as
    // belonging to builtins. Item size 0 gives every instance the fixed size of SeqObject. Without
    // Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
    PyType_Spec type_spec = {"builtins.VexoSeq", int(sizeof(SeqObject)), 0, Py_TPFLAGS_DEFAULT, slots};
    // On failure this is null with the Python exception left pending, which register_class relies
    // on to find the cause.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

// Makes the type on first use and returns a borrowed pointer, so callers must not release it. A
// failed creation leaves the cache null: the caller gets null with an exception set, and the next
// call tries again.
PyTypeObject* seq_type() {
    if (cached_type == nullptr) cached_type = create_seq_type();
    return cached_type;
}

}  // namespace vexo

// The import system looks this symbol up by name, so the part after PyInit_ must match the
// module's name.
PyMODINIT_FUNC PyInit_vexo(void) {
    // The interpreter calls this from C, so no C++ exception may get out. boundary hands over the
    // module's reference, or gives null with the Python exception set, as the import system
    // expects.
    return vexo::boundary([] { return vexo::init_module(); });
}
