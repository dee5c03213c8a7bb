// The interpreter's view of the decoder: the `_orvik5` extension module.
//
// This is the only file that knows about Python. It binds and converts the
// arguments of `decode_frame`, calls the decoding core, and turns its picture
// or failure into a `bytes` object or an exception. Every new reference has
// one owner (`Ref`), so every way out of a function gives it back.
#include "host.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "decoder.hpp"

namespace {

using host::is_instance_of;
using host::join;
using host::new_ref;
using host::raise_message;
using host::Ref;
using host::type_name;

constexpr std::string_view VERSION = "quell_bridge._orvik5 1.0.1";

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

// Reports an internal failure: a diagnostic on standard error, then
// PanicException with the failure's message.
void raise_panic(std::string_view message, const char* file, unsigned line) {
    host::raise_panic(get_panic_exception(), "quell_bridge._orvik5", message, file, line);
}

#define RAISE_PANIC(message) raise_panic((message), __FILE__, __LINE__)

// The interpreter could not make a result object: print its error (which
// clears it) and fail with PanicException.
PyObject* result_creation_failed() {
    PyErr_Print();
    RAISE_PANIC("Python API call failed");
    return nullptr;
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
constexpr host::Signature SIGNATURE{"decode_frame()", PARAMETERS};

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
    if (!host::bind_fastcall(SIGNATURE, args, nargs, kwnames, bound)) return nullptr;

    PyObject* codec_data = bound[0];
    if (!is_instance_of(codec_data, &PyBytes_Type)) {
        raise_message(PyExc_TypeError, join({"argument 'codec_data': '", type_name(codec_data),
                                             "' object cannot be converted to 'PyBytes'"}));
        return nullptr;
    }
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    if (!host::convert_size(bound[1], "width", width)) return nullptr;
    if (!host::convert_size(bound[2], "height", height)) return nullptr;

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
        host::raise_failure(*failure, failure->kind() == orvik5::FailureKind::panic ? get_panic_exception() : nullptr,
                            "quell_bridge._orvik5");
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
