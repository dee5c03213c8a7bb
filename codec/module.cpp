// The interpreter's view of the decoder: the `_orvik5` extension module.
//
// This is the only file that knows about Python. It binds and converts the
// arguments of `decode_frame`, calls the decoding core, and turns its picture
// or failure into a `bytes` object or an exception. Every new reference has
// one owner (`Ref`), so every way out of a function gives it back.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "decoder.hpp"

namespace {

constexpr std::string_view VERSION = "quell_bridge._orvik5 1.0.1";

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

// Concatenation without the temporaries of operator+.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

Ref new_ref(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
}

// ---------------------------------------------------------------------------
// Module-wide state: created once under the interpreter lock, kept for the
// life of the process.

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* module_object = nullptr;
PyObject* panic_exception = nullptr;
PyObject* str_name = nullptr;  // "__name__"
PyObject* str_all = nullptr;   // "__all__"

PyObject* interned(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        PyObject* s = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(std::strlen(text)));
        if (s == nullptr) return nullptr;
        PyUnicode_InternInPlace(&s);
        slot = s;
    }
    return slot;
}

PyObject* get_panic_exception() {
    if (panic_exception == nullptr) {
        panic_exception = PyErr_NewExceptionWithDoc(
            "quell_bridge._orvik5.PanicException",
            "Raised when the module's native code hits an internal failure.\n\n"
            "Like SystemExit, it derives from BaseException rather than Exception, so that it "
            "usually propagates all the way up and ends the interpreter.",
            PyExc_BaseException, nullptr);
    }
    return panic_exception;
}

// Raises `type` with a single `str` argument.
void raise_message(PyObject* type, std::string_view message) {
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
}

// Reports an internal failure: a diagnostic on standard error, then
// PanicException with the failure's message.
void raise_panic(std::string_view message, const char* file, unsigned line) {
    std::fprintf(stderr, "quell_bridge._orvik5: internal failure at %s:%u: %.*s\n", file, line,
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    PyObject* type = get_panic_exception();
    if (type != nullptr) raise_message(type, message);
}

#define RAISE_PANIC(message) raise_panic((message), __FILE__, __LINE__)

// The interpreter could not make a result object: print its error (which
// clears it) and fail with PanicException.
PyObject* result_creation_failed() {
    PyErr_Print();
    RAISE_PANIC("Python API call failed");
    return nullptr;
}

bool is_instance_of(PyObject* obj, PyTypeObject* type) {
    return PyType_IsSubtype(Py_TYPE(obj), type) != 0;
}

// The qualified name of an object's type, for messages.
std::string type_name(PyObject* obj) {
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
// decoder_version()

PyObject* decoder_version(PyObject*, PyObject*) {
    PyObject* s = PyUnicode_FromStringAndSize(VERSION.data(), static_cast<Py_ssize_t>(VERSION.size()));
    return s != nullptr ? s : result_creation_failed();
}

// ---------------------------------------------------------------------------
// decode_frame(codec_data, width, height)

constexpr const char* PARAMETERS[3] = {"codec_data", "width", "height"};

// Binds the fast-call arguments to the three parameters, with the messages
// of a Python function of that signature. Returns false with TypeError set.
bool bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&bound)[3]) {
    if (nargs > 3) {
        raise_message(PyExc_TypeError, join({"decode_frame() takes 3 positional arguments but ",
                                             std::to_string(nargs), " were given"}));
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];

    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GetItem(kwnames, i);
        if (key == nullptr) return false;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        int index = -1;
        if (text == nullptr) {
            PyErr_Clear();
        } else {
            const std::string_view name(text, static_cast<std::size_t>(size));
            for (int p = 0; p < 3; ++p) {
                if (name == PARAMETERS[p]) index = p;
            }
        }
        if (index < 0) {
            Ref message(PyUnicode_FromFormat("decode_frame() got an unexpected keyword argument '%S'", key));
            if (message) PyErr_SetObject(PyExc_TypeError, message.get());
            return false;
        }
        if (bound[index] != nullptr) {
            raise_message(PyExc_TypeError,
                          join({"decode_frame() got multiple values for argument '", PARAMETERS[index], "'"}));
            return false;
        }
        bound[index] = args[nargs + i];
    }

    std::string missing[3];
    int count = 0;
    for (int p = 0; p < 3; ++p) {
        if (bound[p] == nullptr) missing[count++] = join({"'", PARAMETERS[p], "'"});
    }
    if (count == 0) return true;
    std::string list;
    if (count == 1) {
        list = missing[0];
    } else if (count == 2) {
        list = join({missing[0], " and ", missing[1]});
    } else {
        list = join({missing[0], ", ", missing[1], ", and ", missing[2]});
    }
    raise_message(PyExc_TypeError,
                  count == 1 ? join({"decode_frame() missing 1 required positional argument: ", list})
                             : join({"decode_frame() missing ", std::to_string(count),
                                     " required positional arguments: ", list}));
    return false;
}

// A TypeError (exactly that type) from converting an argument is replaced
// by one that names the parameter; any other exception passes unchanged.
void remap_conversion_error(const char* parameter) {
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

// An int (or an object with __index__) as an unsigned 64-bit value.
bool convert_size(PyObject* obj, const char* parameter, std::uint64_t& out) {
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

// Picture storage for the decoder: a new `bytes` object of `len` bytes,
// owned by the Ref that `context` points to, left uninitialised: the decoder
// writes every byte (PictureStorage::uninitialised), so zeroing it first
// would only write the picture twice. A failure to make it is a lack of
// memory, whatever the interpreter said.
std::uint8_t* allocate_result(void* context, std::size_t len) {
    auto& result = *static_cast<Ref*>(context);
    result.reset(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    char* data = result ? PyBytes_AsString(result.get()) : nullptr;
    if (data == nullptr) {
        result.reset();
        PyErr_Clear();
        return nullptr;
    }
    return reinterpret_cast<std::uint8_t*>(data);
}

PyObject* decode_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (!bind_arguments(args, nargs, kwnames, bound)) return nullptr;

    PyObject* codec_data = bound[0];
    if (!is_instance_of(codec_data, &PyBytes_Type)) {
        raise_message(PyExc_TypeError, join({"argument 'codec_data': '", type_name(codec_data),
                                             "' object cannot be converted to 'PyBytes'"}));
        return nullptr;
    }
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    if (!convert_size(bound[1], "width", width)) return nullptr;
    if (!convert_size(bound[2], "height", height)) return nullptr;

    // The bytes are read in place; the interpreter lock, held throughout,
    // keeps them alive and unchanged.
    const char* data = PyBytes_AsString(codec_data);
    const Py_ssize_t size = PyBytes_Size(codec_data);
    if (data == nullptr || size < 0) return nullptr;
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(data),
                                             static_cast<std::size_t>(size));

    // The picture is decoded straight into the result object.
    Ref result;
    const auto failure = orvik5::decode_frame_into(view, width, height, allocate_result, &result);
    if (failure) {
        const orvik5::FailureMessage message = orvik5::failure_message(*failure);
        switch (failure->kind()) {
            case orvik5::FailureKind::value_error:
                raise_message(PyExc_ValueError, message.view());
                break;
            case orvik5::FailureKind::no_memory:
                PyErr_NoMemory();
                break;
            case orvik5::FailureKind::panic:
                raise_panic(message.view(), failure->file != nullptr ? failure->file : "?", failure->line);
                break;
        }
        return nullptr;  // `result`, if made, goes with it
    }
    if (!result) {
        // An empty picture needs no storage; its result is an empty object.
        result.reset(PyBytes_FromStringAndSize("", 0));
        if (!result) return result_creation_failed();
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// Module initialisation

PyMethodDef decoder_version_def = {
    "decoder_version", decoder_version, METH_NOARGS, "decoder_version()\n--\n\n"};

PyMethodDef decode_frame_def = {
    "decode_frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_frame)),
    METH_FASTCALL | METH_KEYWORDS, "decode_frame(codec_data, width, height)\n--\n\n"};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvik5",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Creates a function bound to the module, appends its name to `__all__` and
// sets it as the module attribute of that name.
bool register_function(PyObject* module, PyMethodDef* def) {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return false;

    PyObject* key_name = interned(str_name, "__name__");
    PyObject* key_all = interned(str_all, "__all__");
    if (key_name == nullptr || key_all == nullptr) return false;

    Ref name(PyObject_GetAttr(function.get(), key_name));
    if (!name) return false;
    if (!is_instance_of(name.get(), &PyUnicode_Type)) {
        raise_message(PyExc_TypeError,
                      join({"'", type_name(name.get()), "' object cannot be converted to 'PyString'"}));
        return false;
    }

    Ref all(PyObject_GetAttr(module, key_all));
    if (!all) {
        Ref error(PyErr_GetRaisedException());
        if (!PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError)) {
            PyErr_SetRaisedException(error.release());
            return false;
        }
        all.reset(PyList_New(0));
        if (!all) return false;
        if (PyObject_SetAttr(module, key_all, all.get()) < 0) return false;
    }
    if (!is_instance_of(all.get(), &PyList_Type)) {
        raise_message(PyExc_TypeError,
                      join({"'", type_name(all.get()), "' object cannot be converted to 'PyList'"}));
        return false;
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        Ref error(PyErr_GetRaisedException());
        Ref text(error ? PyObject_Str(error.get()) : nullptr);
        std::string detail;
        if (text) {
            Py_ssize_t size = 0;
            if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &size)) detail.assign(s, static_cast<std::size_t>(size));
        }
        PyErr_Clear();
        RAISE_PANIC(join({"could not append __name__ to __all__: ", detail}));
        return false;
    }
    return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__orvik5() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) return nullptr;

    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        raise_message(PyExc_ImportError,
                      "quell_bridge._orvik5 does not support sub-interpreters: it can be imported "
                      "only in the interpreter that first imported it");
        return nullptr;
    }

    if (module_object != nullptr) return new_ref(module_object).release();

    Ref module(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
    if (!module) return nullptr;
    if (!register_function(module.get(), &decoder_version_def)) return nullptr;
    if (!register_function(module.get(), &decode_frame_def)) return nullptr;

    module_object = new_ref(module.get()).release();
    return module.release();
}
