// What the extension modules share at the interpreter boundary: owned
// references, the state a module keeps for its interpreter, the guard that
// keeps C++ exceptions out of the interpreter, argument binding with the
// messages of a Python function, conversion of sizes, and turning a failure
// of the core into an exception.
//
// Only host-interface code includes this header (it includes Python.h).
// Everything is inline, and each module is its own shared object, so each
// keeps its own copy; the one piece of state, ModuleState, is a global that
// each module defines for itself.
//
// Messages are made by the interpreter (PyErr_Format, PyUnicode_FromFormat)
// from fixed formats, never by C++ strings: making one can fail only as the
// interpreter's own allocations do, with MemoryError set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <initializer_list>
#include <new>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "failure.hpp"

namespace host {

// An owned reference; null is allowed and means "none".
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) noexcept : obj_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { reset(); }

    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept {
        PyObject* o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset(PyObject* o = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = o;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

inline Ref new_ref(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
}

inline bool is_instance_of(PyObject* obj, PyTypeObject* type) noexcept {
    return PyType_IsSubtype(Py_TYPE(obj), type) != 0;
}

// Raises `type` with a single `str` argument.
inline void raise_message(PyObject* type, std::string_view message) noexcept {
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
}

// Raises `type` with a message whose one `%U` is the qualified name of the
// type of `obj`.
inline void raise_naming_type(PyObject* type, const char* format, PyObject* obj) noexcept {
    const Ref name(PyType_GetQualName(Py_TYPE(obj)));
    if (name) PyErr_Format(type, format, name.get());
}

// ---------------------------------------------------------------------------
// Internal failures

// Reports an internal failure: a diagnostic on standard error naming the
// module, then `panic_type` with the message (SystemError when the module
// has no PanicException: once its interpreter has dropped it).
inline void raise_panic(PyObject* panic_type, const char* module, std::string_view message, const char* file,
                        unsigned line) noexcept {
    if (file != nullptr) {
        std::fprintf(stderr, "%s: internal failure at %s:%u: %.*s\n", module, file, line,
                     static_cast<int>(message.size()), message.data());
    } else {
        std::fprintf(stderr, "%s: internal failure: %.*s\n", module, static_cast<int>(message.size()), message.data());
    }
    std::fflush(stderr);
    raise_message(panic_type != nullptr ? panic_type : PyExc_SystemError, message);
}

// raise_panic for an internal failure of the host module itself, at the
// caller's source location.
inline void raise_internal(PyObject* panic_type, const char* module, std::string_view message,
                           std::source_location where = std::source_location::current()) noexcept {
    raise_panic(panic_type, module, message, where.file_name(), static_cast<unsigned>(where.line()));
}

// A failure of the core as the exception of its kind, with its message.
inline void raise_failure(const orvik5::Failure& failure, PyObject* panic_type, const char* module) noexcept {
    const orvik5::FailureMessage message = orvik5::failure_message(failure);
    switch (failure.kind()) {
        case orvik5::FailureKind::value_error: raise_message(PyExc_ValueError, message.view()); return;
        case orvik5::FailureKind::no_memory: PyErr_NoMemory(); return;
        case orvik5::FailureKind::panic:
            raise_panic(panic_type, module, message.view(), failure.file, failure.line);
            return;
    }
}

// ---------------------------------------------------------------------------
// A picture that cannot be had

// The size of a width x height picture of `pixel_size` bytes a pixel, as
// the command line gives sizes: "640 bytes", then KiB, MiB, GiB and TiB with
// one decimal ("27.9 GiB"), the same divisions of the same double (exact
// below 2^64 bytes, the figures' own product beyond).
inline void format_picture_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t pixel_size,
                                 std::span<char> out) noexcept {
    std::uint64_t pixels = 0, bytes = 0;
    double size = 0;
    if (!__builtin_mul_overflow(width, height, &pixels) && !__builtin_mul_overflow(pixels, pixel_size, &bytes)) {
        if (bytes < 1024) {
            std::snprintf(out.data(), out.size(), "%llu bytes", static_cast<unsigned long long>(bytes));
            return;
        }
        size = static_cast<double>(bytes);
    } else {
        size = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(pixel_size);
    }
    for (const char* unit : {"KiB", "MiB", "GiB"}) {
        size /= 1024;
        if (size < 1024) {
            std::snprintf(out.data(), out.size(), "%.1f %s", size, unit);
            return;
        }
    }
    std::snprintf(out.data(), out.size(), "%.1f TiB", size / 1024);
}

// MemoryError for a picture that cannot be had, naming its size as the
// command line does: "not enough memory for a 100000 x 100000 picture
// (27.9 GiB)".
inline void raise_no_picture_memory(std::uint64_t width, std::uint64_t height, std::uint64_t pixel_size) noexcept {
    char size[64];
    format_picture_bytes(width, height, pixel_size, size);
    // Fails only with MemoryError set, which will do as well.
    PyErr_Format(PyExc_MemoryError, "not enough memory for a %llu x %llu picture (%s)",
                 static_cast<unsigned long long>(width), static_cast<unsigned long long>(height), size);
}

// ---------------------------------------------------------------------------
// Module state

// What a module keeps between calls: the interpreter that owns it, its
// module object and its PanicException.
//
// It is the state of one interpreter's module, and lasts exactly as long as
// that module object. The interpreter holds every module of single-phase
// initialisation in its table of modules by definition (the one that
// PyState_FindModule reads) until it finalises, so within its life the
// module is never deallocated. When it finalises, the module is, and the
// definition's m_free hook calls `forget`: the module, the exception class
// and the owner are dropped while the interpreter still works (Py_CLEAR is
// safe), and a later interpreter in the same process imports the module
// afresh. For m_free to run, nothing here may own the module: `module` is
// borrowed.
//
// m_free rather than a callback registered with atexit: atexit callbacks
// run first in finalisation, and code runs after them (callbacks registered
// before this one, finalisers of objects) that may still use the module; and
// a program may clear the callbacks. The module's deallocation is the
// moment its last user is gone, and PyModuleDef's m_free is in the limited
// API. The class is made with the module, never later, so no late
// failure can make one that outlives the interpreter.
//
// A module of multi-phase initialisation keeps its objects in its own
// per-module state instead, one for each interpreter; its ModuleState only
// names it for the guard below, and `find_panic` gives the guard the
// PanicException of the calling interpreter's module.
struct ModuleState {
    const char* name;                     // "quell_bridge._orvik5"
    const char* panic_name;               // "quell_bridge._orvik5.PanicException"
    std::atomic<std::int64_t> owner{-1};  // the ID of the owning interpreter, -1 when none
    PyObject* module = nullptr;           // borrowed; null when the module is not made
    PyObject* panic = nullptr;            // owned; made with the module
    // A new reference to the calling interpreter's PanicException, or null
    // (no error set) when it has none; unset for single-phase modules.
    PyObject* (*find_panic)() noexcept = nullptr;

    // The m_free of the module's definition.
    void forget(void* dying) noexcept {
        // A module whose initialisation failed never became this state's.
        if (dying != module) return;
        module = nullptr;
        Py_CLEAR(panic);
        owner.store(-1);
    }
};

// The body of a module's PyInit: the module the interpreter already has, or
// a new one from `make(module)` that fills in a new module object. Refuses
// every interpreter but the first one to import the module while that one
// lives (the state is the process's, not the interpreter's).
template <typename Make>
PyObject* init_module(ModuleState& state, PyModuleDef& def, Make&& make) {
    static_assert(noexcept(make(std::declval<PyObject*>())), "the failure path below must run");
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    if (!state.owner.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_Format(PyExc_ImportError,
                     "%s does not support sub-interpreters: it can be imported only in the interpreter that "
                     "first imported it",
                     state.name);
        return nullptr;
    }
    if (state.module != nullptr) {
        if (PyState_FindModule(&def) == state.module) return new_ref(state.module).release();
        // The module of an earlier interpreter with the same ID that a
        // leaked reference kept past its finalisation, so m_free never ran.
        // Its objects belong to that interpreter: they are left alone.
        state.module = nullptr;
        state.panic = nullptr;
    }

    state.panic =
        PyErr_NewExceptionWithDoc(state.panic_name,
                                  "Raised when the module's native code hits an internal failure.\n\n"
                                  "Like SystemExit, it derives from BaseException rather than Exception, so that it "
                                  "usually propagates all the way up and ends the interpreter.",
                                  PyExc_BaseException, nullptr);
    Ref module(state.panic != nullptr ? PyModule_Create2(&def, PYTHON_ABI_VERSION) : nullptr);
    if (!module || !make(module.get())) {
        module.reset();  // runs m_free, which leaves the state alone
        Py_CLEAR(state.panic);
        return nullptr;
    }
    state.module = module.get();
    return module.release();
}

// ---------------------------------------------------------------------------
// The guard of every entry point

// Whether the exception being handled is not a C++ exception: with libc++abi,
// whose handlers of any exception also catch the unwinding of a thread being
// ended (libstdc++ names that one abi::__forced_unwind, handled apart). Call
// only from a handler.
inline bool is_thread_ending() noexcept {
#if defined(_LIBCPPABI_VERSION)
    return abi::__cxa_current_exception_type() == nullptr;
#else
    return false;
#endif
}

// The exception being handled as a Python exception: MemoryError for
// std::bad_alloc, else an internal failure. Call only from a handler.
inline void raise_current_exception(const ModuleState& state) noexcept {
    const Ref found(state.find_panic != nullptr ? state.find_panic() : nullptr);
    PyObject* panic = state.find_panic != nullptr ? found.get() : state.panic;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(panic, state.name, e.what(), nullptr, 0);
    } catch (...) {
        raise_panic(panic, state.name, "unknown C++ exception", nullptr, 0);
    }
}

// Entry<State, f>::call is f for the interpreter: the same parameters, but
// no C++ exception leaves it. One that f lets out is raised as a Python
// exception, and the call returns what tells the interpreter so (null or
// -1). Every function, method and slot that the interpreter calls goes
// through it, even one that cannot throw today: C++ unwinding through the
// interpreter's C frames would end the process.
//
// One unwinding passes: that of a thread being ended. While the interpreter
// finalises, a thread other than the finalising one that asks for the
// interpreter lock back (PyEval_RestoreThread, or the interpreter's own
// hand-over of the lock inside any call that runs Python code) is ended
// there with pthread_exit, which unwinds its stack. On Linux the module's
// personality routine lets that unwinding pass each of the module's frames
// untouched, as if it were C (thread_exit.cpp): no handler sees it, and no
// destructor runs without the interpreter lock. Where that routine is not
// linked in, the unwinding must not be caught (the C++ runtime aborts the
// process when a handler does not rethrow it), must not meet a noexcept
// function (the runtime terminates), and runs the destructors on the way
// without the interpreter lock. So `call` is not noexcept, rethrows it, and
// code that releases the lock takes it back where no destructor is pending
// (see screen.cpp's apply).
template <ModuleState& State, auto Body>
struct Entry;

template <ModuleState& State, typename R, typename... A, R (*Body)(A...)>
struct Entry<State, Body> {
    static_assert(std::is_pointer_v<R> || std::is_same_v<R, int>, "an entry point returns an object or a status");

    static R call(A... args) {
        try {
            return Body(args...);
        }
#if defined(__GLIBCXX__)
        catch (abi::__forced_unwind&) {
            throw;
        }
#endif
        catch (...) {
            if (is_thread_ending()) throw;
            raise_current_exception(State);
        }
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return -1;
        }
    }
};

template <ModuleState& State, auto Body>
inline constexpr auto entry = &Entry<State, Body>::call;

// A METH_FASTCALL | METH_KEYWORDS or METH_NOARGS function as PyMethodDef
// holds it.
template <typename F>
PyCFunction as_method(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---------------------------------------------------------------------------
// Argument binding

// A callable's name as its messages show it ("decode_frame()") and its
// parameters: positional-or-keyword, except the last `keyword_only`, which
// can be given only by keyword and may be left out. Of the others, the first
// `required` are required (all by default); the rest may be left out too.
struct Signature {
    const char* name;
    std::span<const char* const> parameters;
    std::size_t keyword_only = 0;
    std::size_t required = static_cast<std::size_t>(-1);

    std::size_t positional() const noexcept { return parameters.size() - keyword_only; }
    std::size_t required_count() const noexcept { return std::min(required, positional()); }
};

// Binds arguments to a signature the way a Python function of that
// signature does, with its messages: positions first, then keywords by
// name. `bound` has one slot per parameter, null until bound; it borrows.
class Binder {
public:
    Binder(const Signature& signature, std::span<PyObject*> bound) noexcept : sig_(signature), bound_(bound) {}

    // TypeError when there are more positions than parameters.
    bool fits(Py_ssize_t nargs) noexcept {
        const auto count = static_cast<Py_ssize_t>(sig_.positional());
        if (nargs <= count) return true;
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional argument%s but %zd were given", sig_.name, count,
                     count == 1 ? "" : "s", nargs);
        return false;
    }

    // Binds the i-th position (after `fits`).
    void position(std::size_t i, PyObject* value) noexcept { bound_[i] = value; }

    bool keyword(PyObject* key, PyObject* value) noexcept {
        // The comparison neither allocates nor fails, whatever the key holds.
        std::size_t index = sig_.parameters.size();
        if (is_instance_of(key, &PyUnicode_Type)) {
            for (std::size_t p = 0; p < sig_.parameters.size(); ++p) {
                if (PyUnicode_CompareWithASCIIString(key, sig_.parameters[p]) == 0) index = p;
            }
        }
        if (index == sig_.parameters.size()) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig_.name, key);
            return false;
        }
        if (bound_[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig_.name,
                         sig_.parameters[index]);
            return false;
        }
        bound_[index] = value;
        return true;
    }

    // Every parameter bound, or TypeError naming the missing ones.
    bool finish() noexcept {
        const std::size_t total = count_missing();
        if (total == 0) return true;
        Ref list(PyUnicode_FromStringAndSize("", 0));
        std::size_t missing = 0;
        for (std::size_t p = 0; p < sig_.required_count() && list; ++p) {
            if (bound_[p] != nullptr) continue;
            ++missing;
            const char* separator = missing == 1 ? "" : total == 2 ? " and " : missing == total ? ", and " : ", ";
            list.reset(PyUnicode_FromFormat("%U%s'%s'", list.get(), separator, sig_.parameters[p]));
        }
        if (!list) return false;
        if (total == 1) {
            PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: %U", sig_.name, list.get());
        } else {
            PyErr_Format(PyExc_TypeError, "%s missing %zu required positional arguments: %U", sig_.name, total,
                         list.get());
        }
        return false;
    }

private:
    // The required parameters without a value.
    std::size_t count_missing() const noexcept {
        std::size_t n = 0;
        for (std::size_t p = 0; p < sig_.required_count(); ++p) n += bound_[p] == nullptr ? 1u : 0u;
        return n;
    }

    const Signature& sig_;
    std::span<PyObject*> bound_;
};

// Binds vectorcall arguments (METH_FASTCALL | METH_KEYWORDS). Returns false
// with TypeError set.
inline bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          std::span<PyObject*> bound) noexcept {
    Binder binder(signature, bound);
    if (!binder.fits(nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) binder.position(static_cast<std::size_t>(i), args[i]);
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GetItem(kwnames, i);  // borrowed
        if (key == nullptr || !binder.keyword(key, args[nargs + i])) return false;
    }
    return binder.finish();
}

// Binds a tuple of positions and a dict of keywords (or null), as tp_new
// receives them.
inline bool bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs,
                       std::span<PyObject*> bound) noexcept {
    Binder binder(signature, bound);
    const Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 0 || !binder.fits(nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject* value = PyTuple_GetItem(args, i);  // borrowed
        if (value == nullptr) return false;
        binder.position(static_cast<std::size_t>(i), value);
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;    // borrowed
        PyObject* value = nullptr;  // borrowed
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!binder.keyword(key, value)) return false;
        }
    }
    return binder.finish();
}

// ---------------------------------------------------------------------------
// Size conversion

// A TypeError (exactly that type) from converting an argument is replaced
// by one that names the parameter; any other exception passes unchanged.
inline void remap_conversion_error(const char* parameter) noexcept {
    Ref caught(PyErr_GetRaisedException());
    if (!caught) return;
    if (Py_TYPE(caught.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(caught.release());
        return;
    }
    Ref text(PyObject_Str(caught.get()));
    if (!text) return;
    Ref message(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
    if (!message) return;
    PyErr_SetObject(PyExc_TypeError, message.get());
    Ref replacement(PyErr_GetRaisedException());
    if (!replacement) return;
    PyException_SetCause(replacement.get(), PyException_GetCause(caught.get()));
    PyErr_SetRaisedException(replacement.release());
}

// An int (or an object with __index__) as an unsigned 64-bit value:
// OverflowError, as the interpreter raises it, for a negative value or one
// of 2**64 or more.
inline bool convert_size(PyObject* obj, const char* parameter, std::uint64_t& out) noexcept {
    Ref index;
    PyObject* value = obj;
    if (!is_instance_of(obj, &PyLong_Type)) {
        index.reset(PyNumber_Index(obj));
        if (!index) {
            remap_conversion_error(parameter);
            return false;
        }
        value = index.get();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        remap_conversion_error(parameter);
        return false;
    }
    out = v;
    return true;
}

}  // namespace host
