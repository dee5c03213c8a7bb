// What the extension modules share at the interpreter boundary: owned
// references, argument binding with the messages of a Python function,
// conversion of sizes, and turning a failure of the core into an exception.
//
// Only host-interface code includes this header (it includes Python.h).
// Everything is inline, and each module is its own shared object, so each
// keeps its own copy; nothing here holds state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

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

// Concatenation without the temporaries of operator+.
inline std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

inline bool is_instance_of(PyObject* obj, PyTypeObject* type) {
    return PyType_IsSubtype(Py_TYPE(obj), type) != 0;
}

// Raises `type` with a single `str` argument.
inline void raise_message(PyObject* type, std::string_view message) {
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
}

// The qualified name of an object's type, for messages.
inline std::string type_name(PyObject* obj) {
    Ref name(PyType_GetQualName(Py_TYPE(obj)));
    if (name) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return "<failed to extract type name>";
}

// ---------------------------------------------------------------------------
// Argument binding

// A callable's name as its messages show it ("decode_frame()") and its
// parameters, all positional-or-keyword and required.
struct Signature {
    const char* name;
    std::span<const char* const> parameters;
};

// Binds arguments to a signature the way a Python function of that
// signature does, with its messages: positions first, then keywords by
// name. `bound` has one slot per parameter, null until bound; it borrows.
class Binder {
public:
    Binder(const Signature& signature, std::span<PyObject*> bound) noexcept
        : sig_(signature), bound_(bound) {}

    // TypeError when there are more positions than parameters.
    bool fits(Py_ssize_t nargs) {
        const auto count = static_cast<Py_ssize_t>(sig_.parameters.size());
        if (nargs <= count) return true;
        raise_message(PyExc_TypeError,
                      join({sig_.name, " takes ", std::to_string(count),
                            count == 1 ? " positional argument but " : " positional arguments but ",
                            std::to_string(nargs), " were given"}));
        return false;
    }

    // Binds the i-th position (after `fits`).
    void position(std::size_t i, PyObject* value) noexcept { bound_[i] = value; }

    bool keyword(PyObject* key, PyObject* value) {
        std::size_t index = sig_.parameters.size();
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) {
            PyErr_Clear();
        } else {
            const std::string_view name(text, static_cast<std::size_t>(size));
            for (std::size_t p = 0; p < sig_.parameters.size(); ++p) {
                if (name == sig_.parameters[p]) index = p;
            }
        }
        if (index == sig_.parameters.size()) {
            Ref message(PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'", sig_.name, key));
            if (message) PyErr_SetObject(PyExc_TypeError, message.get());
            return false;
        }
        if (bound_[index] != nullptr) {
            raise_message(PyExc_TypeError, join({sig_.name, " got multiple values for argument '",
                                                 sig_.parameters[index], "'"}));
            return false;
        }
        bound_[index] = value;
        return true;
    }

    // Every parameter bound, or TypeError naming the missing ones.
    bool finish() {
        std::string list;
        std::size_t missing = 0;
        const std::size_t total = count_missing();
        for (std::size_t p = 0; p < sig_.parameters.size(); ++p) {
            if (bound_[p] != nullptr) continue;
            ++missing;
            if (missing > 1) list += total == 2 ? " and " : (missing == total ? ", and " : ", ");
            list += join({"'", sig_.parameters[p], "'"});
        }
        if (total == 0) return true;
        raise_message(PyExc_TypeError,
                      total == 1 ? join({sig_.name, " missing 1 required positional argument: ", list})
                                 : join({sig_.name, " missing ", std::to_string(total),
                                         " required positional arguments: ", list}));
        return false;
    }

private:
    std::size_t count_missing() const noexcept {
        std::size_t n = 0;
        for (PyObject* b : bound_) n += b == nullptr ? 1 : 0;
        return n;
    }

    const Signature& sig_;
    std::span<PyObject*> bound_;
};

// Binds vectorcall arguments (METH_FASTCALL | METH_KEYWORDS). Returns false
// with TypeError set.
inline bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, std::span<PyObject*> bound) {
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
                       std::span<PyObject*> bound) {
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
inline void remap_conversion_error(const char* parameter) {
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
inline bool convert_size(PyObject* obj, const char* parameter, std::uint64_t& out) {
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

// ---------------------------------------------------------------------------
// Failures

// Reports an internal failure: a diagnostic on standard error naming the
// module, then `panic_type` (if it could be made) with the message.
inline void raise_panic(PyObject* panic_type, const char* module, std::string_view message, const char* file,
                        unsigned line) {
    std::fprintf(stderr, "%s: internal failure at %s:%u: %.*s\n", module, file != nullptr ? file : "?", line,
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    if (panic_type != nullptr) raise_message(panic_type, message);
}

// A failure of the core as the exception of its kind, with its message.
inline void raise_failure(const orvik5::Failure& failure, PyObject* panic_type, const char* module) {
    const orvik5::FailureMessage message = orvik5::failure_message(failure);
    switch (failure.kind()) {
        case orvik5::FailureKind::value_error:
            raise_message(PyExc_ValueError, message.view());
            return;
        case orvik5::FailureKind::no_memory:
            PyErr_NoMemory();
            return;
        case orvik5::FailureKind::panic:
            raise_panic(panic_type, module, message.view(), failure.file, failure.line);
            return;
    }
}

}  // namespace host
