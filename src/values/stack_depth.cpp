#include "values/stack_depth.hpp"

#include <cstdint>
#include <algorithm>
#include <new>
#include <vector>

#include "core/handle.hpp"
#include "values/bytecode.hpp"

namespace vexo {

namespace {

constexpr int unknown = -2;  // not reached (yet)
constexpr int cache = -1;    // a cache unit, no instruction

// One entry of the exception table: where control goes, at what depth.
struct Handler {
    int target;
    int depth;
};

// The table's entries: start, length, target and depth-with-lasti, each a
// number in 6-bit groups, high group first, 64 marking another group.
bool handlers_of(PyObject* table, std::vector<Handler>& out) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(table));
    Py_ssize_t size = PyBytes_GET_SIZE(table), at = 0;
    auto number = [&](long& value) {
        if (at >= size) return false;
        std::uint8_t byte = bytes[at++];
        value = byte & 63;
        while ((byte & 64) != 0) {
            if (at >= size || value > (1L << 24)) return false;
            byte = bytes[at++];
            value = (value << 6) | (byte & 63);
        }
        return true;
    };
    while (at < size) {
        long start, length, target, depth_lasti;
        if (!number(start) || !number(length) || !number(target) || !number(depth_lasti)) return false;
        // A handler starts with the lasti (if kept) and the exception pushed.
        out.push_back({int(target), int(depth_lasti >> 1) + int(depth_lasti & 1) + 1});
    }
    return true;
}

// The depth before every code unit (cache for cache units, unknown where
// unreached), or nothing where the code is refused.
std::vector<int> depths_of(PyCodeObject* code) {
    if (!PyBytes_Check(code->co_exceptiontable)) return {};
    Ref bytes = Ref::steal(PyCode_GetCode(code));
    if (!bytes) return PyErr_Clear(), std::vector<int>();
    const auto* units = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    const int count = int(PyBytes_GET_SIZE(bytes.get()) / 2);
    std::vector<Handler> work{{0, 0}};
    if (!handlers_of(code->co_exceptiontable, work)) return {};
    std::vector<int> depth(std::size_t(count), unknown);
    int deepest = 0;
    auto effect = [](int opcode, int arg, int jump) { return PyCompile_OpcodeStackEffectWithJump(opcode, arg, jump); };
    while (!work.empty()) {
        auto [at, d] = work.back();
        work.pop_back();
        while (at < count) {
            if (at < 0) return {};
            if (depth[std::size_t(at)] != unknown) {
                if (depth[std::size_t(at)] != d) return {};
                break;
            }
            depth[std::size_t(at)] = d;
            int last = at, opcode = units[2 * at], arg = units[2 * at + 1];
            while (opcode == EXTENDED_ARG) {
                if (++last >= count || arg > (1 << 16)) return {};
                depth[std::size_t(last)] = d;
                opcode = units[2 * last];
                arg = (arg << 8) | units[2 * last + 1];
            }
            if (opcode == CACHE) return {};
            int next = last + 1 + bytecode::cache_units(opcode);
            if (next > count) return {};
            for (int unit = last + 1; unit < next; ++unit) {
                if (units[2 * unit] != 0 || units[2 * unit + 1] != 0) return {};
                depth[std::size_t(unit)] = cache;
            }
            if (bytecode::jumps(opcode)) {
                int jumped = effect(opcode, arg, 1);
                if (jumped == PY_INVALID_STACK_EFFECT || d + jumped < 0) return {};
                work.push_back({bytecode::jumps_backward(opcode) ? next - arg : next + arg, d + jumped});
                deepest = std::max(deepest, d + jumped);
            }
            if (bytecode::ends_flow(opcode)) break;
            int fallen = effect(opcode, arg, 0);
            if (fallen == PY_INVALID_STACK_EFFECT || d + fallen < 0) return {};
            d += fallen;
            deepest = std::max(deepest, d);
            at = next;
        }
    }
    if (deepest != code->co_stacksize) return {};
    return depth;
}

// Each code's depths kept with the code (its extra slot), freed with it.
void free_depths(void* depths) { delete static_cast<std::vector<int>*>(depths); }

Py_ssize_t depths_index() {
    static Py_ssize_t index = -2;
    if (index == -2) index = PyUnstable_Eval_RequestCodeExtraIndex(free_depths);
    return index;
}

const std::vector<int>* kept_depths(PyCodeObject* code) {
    Py_ssize_t index = depths_index();
    if (index < 0) return nullptr;
    void* extra = nullptr;
    auto* obj = reinterpret_cast<PyObject*>(code);
    if (PyUnstable_Code_GetExtra(obj, index, &extra) < 0) return PyErr_Clear(), nullptr;
    if (extra != nullptr) return static_cast<const std::vector<int>*>(extra);
    auto* depths = new std::vector<int>(depths_of(code));  // empty: refused
    if (PyUnstable_Code_SetExtra(obj, index, depths) < 0) {
        PyErr_Clear();
        delete depths;
        return nullptr;
    }
    return depths;
}

}  // namespace

int stack_depth_before(PyCodeObject* code, int unit) noexcept {
    const std::vector<int>* depth = nullptr;
    try {
        depth = kept_depths(code);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (depth == nullptr || unit < 0 || std::size_t(unit) >= depth->size()) return -1;
    int found = (*depth)[std::size_t(unit)];
    return found >= 0 ? found : -1;
}

}  // namespace vexo
