// The interpreter's view of the decoder: the `_orvik5` extension module.
//
// With screen.cpp and their host.hpp, one of the host modules, the only code
// that knows about Python. It binds and converts the arguments of
// `decode_frame`, calls the decoding core, and turns its picture or failure
// into a `bytes` object or an exception. Every new reference has
// one owner (`Ref`), so every way out of a function gives it back.
#include "host.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "decoder.hpp"

namespace {

using host::is_instance_of;
using host::Ref;

constexpr std::string_view VERSION = "quell_bridge._orvik5 1.0.1";

// The module's state, for the life of the interpreter that imported it
// (see host::ModuleState).
host::ModuleState module_state{"quell_bridge._orvik5", "quell_bridge._orvik5.PanicException"};

template <auto Body>
constexpr auto entry = host::entry<module_state, Body>;

// Reports an internal failure: a diagnostic on standard error, then
// PanicException with the failure's message.
void raise_panic(std::string_view message, std::source_location where = std::source_location::current()) noexcept {
    host::raise_internal(module_state.panic, module_state.name, message, where);
}

// The interpreter could not make a result object: MemoryError passes as it
// is; any other error is printed (which clears it) and fails with
// PanicException.
PyObject* result_creation_failed() noexcept {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Print();
    raise_panic("Python API call failed");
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

// The result of decode_frame while it is made: the `bytes` object, and
// whether the interpreter refused to make it.
struct PictureResult {
    Ref bytes;
    bool refused = false;
};

// Picture storage for the decoder: a new `bytes` object of `len` bytes,
// owned by the PictureResult that `context` points to, left uninitialised: the decoder
// writes every byte (decode_frame_into's AllocatePicture), so zeroing it
// first would only write the picture twice. A failure to make it is a lack of
// memory, whatever the interpreter said.
std::uint8_t* allocate_result(void* context, std::size_t len) noexcept {
    auto& result = *static_cast<PictureResult*>(context);
    result.bytes.reset(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    char* data = result.bytes ? PyBytes_AsString(result.bytes.get()) : nullptr;
    if (data == nullptr) {
        result.bytes.reset();
        result.refused = true;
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
        host::raise_naming_type(PyExc_TypeError, "argument 'codec_data': '%U' object cannot be converted to 'PyBytes'",
                                codec_data);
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
    PictureResult picture;
    const auto failure = orvik5::decode_frame_into(view, width, height, allocate_result, &picture);
    if (failure && picture.refused) {
        host::raise_no_picture_memory(width, height, 3);
        return nullptr;
    }
    if (failure) {
        host::raise_failure(*failure, module_state.panic, module_state.name);
        return nullptr;  // the result object, if made, goes with it
    }
    Ref result = std::move(picture.bytes);
    if (!result) {
        // An empty picture needs no storage; its result is an empty object.
        result.reset(PyBytes_FromStringAndSize("", 0));
        if (!result) return result_creation_failed();
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// Module initialisation

PyMethodDef decoder_version_def = {"decoder_version", host::as_method(entry<decoder_version>), METH_NOARGS,
                                   "decoder_version()\n--\n\n"};

PyMethodDef decode_frame_def = {"decode_frame", host::as_method(entry<decode_frame>), METH_FASTCALL | METH_KEYWORDS,
                                // The signature alone: the documentation lives in the package (quell_bridge/__init__.py
                                // and its typing stub).
                                "decode_frame(codec_data, width, height)\n--\n\n"};

void free_module(void* module) noexcept { module_state.forget(module); }

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_orvik5", "", 0, nullptr, nullptr, nullptr, nullptr, free_module,
};

// Creates a function bound to the module, appends its name to `__all__` and
// sets it as the module attribute of that name.
bool register_function(PyObject* module, PyMethodDef* def) noexcept {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return false;

    const Ref key_name(PyUnicode_InternFromString("__name__"));
    const Ref key_all(PyUnicode_InternFromString("__all__"));
    if (!key_name || !key_all) return false;

    Ref name(PyObject_GetAttr(function.get(), key_name.get()));
    if (!name) return false;
    if (!is_instance_of(name.get(), &PyUnicode_Type)) {
        host::raise_naming_type(PyExc_TypeError, "'%U' object cannot be converted to 'PyString'", name.get());
        return false;
    }

    Ref all(PyObject_GetAttr(module, key_all.get()));
    if (!all) {
        Ref error(PyErr_GetRaisedException());
        if (!PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError)) {
            PyErr_SetRaisedException(error.release());
            return false;
        }
        all.reset(PyList_New(0));
        if (!all) return false;
        if (PyObject_SetAttr(module, key_all.get(), all.get()) < 0) return false;
    }
    if (!is_instance_of(all.get(), &PyList_Type)) {
        host::raise_naming_type(PyExc_TypeError, "'%U' object cannot be converted to 'PyList'", all.get());
        return false;
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
        Ref error(PyErr_GetRaisedException());
        Ref message(PyUnicode_FromFormat("could not append __name__ to __all__: %S", error.get()));
        Py_ssize_t size = 0;
        const char* text = message ? PyUnicode_AsUTF8AndSize(message.get(), &size) : nullptr;
        if (text == nullptr) return false;  // MemoryError set
        raise_panic(std::string_view(text, static_cast<std::size_t>(size)));
        return false;
    }
    return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

PyObject* init() {
    return host::init_module(module_state, module_def, [](PyObject* module) noexcept {
        return register_function(module, &decoder_version_def) && register_function(module, &decode_frame_def);
    });
}

}  // namespace

PyMODINIT_FUNC PyInit__orvik5() { return entry<init>(); }
