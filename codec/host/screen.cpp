// The interpreter's view of a live screen: the `_screen` extension module.
//
// A `Screen` is a picture that frames are painted onto, one after another,
// with the decoding tables that every screen of the process shares. Painting runs with the
// interpreter lock released, under the screen's own mutex; a frame that
// fails is undone from the saved cells, so the picture is always the result
// of whole frames. The picture is exported through the buffer protocol as a
// read-only (height, width, channels) array of bytes, (height, width) for L.
#include "host.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>

#include "decoder.hpp"

namespace {

using host::Ref;

constexpr const char* MODULE_NAME = "quell_bridge._screen";

// ---------------------------------------------------------------------------
// The screen's state: plain C++, made and dropped under the interpreter lock,
// painted under `painting` with the lock released.

struct FreeBytes {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

// The storage of an empty picture: never written (no cell of it lies inside
// the picture), but an address for the buffer protocol.
std::uint8_t empty_picture[1] = {0};

struct ScreenState {
    std::unique_ptr<orvik5::Decoder> decoder;
    std::unique_ptr<std::uint8_t, FreeBytes> storage;  // null for an empty picture
    std::size_t size = 0;                              // width * height * pixel size
    orvik5::Target target;
    orvik5::SavedCells saved;
    // Serialises the frames painted onto this screen. It is only ever waited
    // for with the interpreter lock released, so holding it while taking the
    // lock back cannot deadlock.
    std::mutex painting;
    // The exported array's shape and strides (the first two for L); false
    // when the width, the height or a row's length is beyond Py_ssize_t
    // (only for empty pictures).
    bool exportable = false;
    int ndim = 3;
    Py_ssize_t shape[3] = {0, 0, 3};
    Py_ssize_t strides[3] = {0, 3, 1};

    const orvik5::PictureView& picture() const noexcept { return target.picture; }
};

struct ScreenObject {
    PyObject_HEAD
    ScreenState* state;  // owned; null only while being made
};

ScreenState& state_of(PyObject* self) { return *reinterpret_cast<ScreenObject*>(self)->state; }

// ---------------------------------------------------------------------------
// The module's state: one per module object, so one per interpreter that
// imports it (multi-phase initialisation; the module works in
// sub-interpreters, also those with their own interpreter lock). The
// decoding tables are the process's: immutable, so every interpreter reads
// them at once.

struct ModuleState {
    PyObject* screen_type;  // owned: the Screen type, made from its spec for this module
    PyObject* panic;        // owned: this module's PanicException
};

extern PyModuleDef module_def;

ModuleState* module_state_of(PyObject* module) noexcept {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module whose Screen type `self` is an instance of (the
// type is final: Py_TYPE(self) is that Screen).
ModuleState& state_of_screen_type(PyObject* self) noexcept {
    return *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
}

// The calling interpreter's PanicException, for the guard of entry points
// that have no `self` at hand.
PyObject* find_panic() noexcept {
    const Ref name(PyUnicode_FromString(MODULE_NAME));
    Ref module(name ? PyImport_GetModule(name.get()) : nullptr);
    PyObject* panic = nullptr;
    if (module && PyModule_Check(module.get()) && PyModule_GetDef(module.get()) == &module_def) {
        panic = host::new_ref(module_state_of(module.get())->panic).release();
    }
    PyErr_Clear();
    return panic;
}

host::ModuleState guard_state{MODULE_NAME, "quell_bridge._screen.PanicException", {-1}, nullptr, nullptr,
                              find_panic};

template <auto Body>
constexpr auto entry = host::entry<guard_state, Body>;

void raise_failure(PyObject* self, const orvik5::Failure& failure) noexcept {
    host::raise_failure(failure, state_of_screen_type(self).panic, MODULE_NAME);
}

void raise_internal(PyObject* self, std::string_view message,
                    std::source_location where = std::source_location::current()) noexcept {
    host::raise_internal(state_of_screen_type(self).panic, MODULE_NAME, message, where);
}

// ---------------------------------------------------------------------------
// Screen(width, height, layout="RGB")

constexpr const char* SCREEN_PARAMETERS[] = {"width", "height", "layout"};
constexpr host::Signature SCREEN_SIGNATURE{"Screen()", SCREEN_PARAMETERS, 2};

// The layouts by the names that Python uses for them (Pillow's modes).
struct LayoutName {
    const char* name;
    orvik5::Layout layout;
};
constexpr LayoutName LAYOUTS[] = {
    {"RGB", orvik5::Layout::rgb},   {"BGR", orvik5::Layout::bgr}, {"RGBA", orvik5::Layout::rgba},
    {"BGRA", orvik5::Layout::bgra}, {"L", orvik5::Layout::l},
};

const char* layout_name(orvik5::Layout layout) noexcept {
    for (const LayoutName& l : LAYOUTS) {
        if (l.layout == layout) return l.name;
    }
    return "RGB";
}

// The layout that `obj` names (RGB when null: not given). False with
// TypeError (not a str) or ValueError (no such layout) set.
bool convert_layout(PyObject* obj, orvik5::Layout& out) noexcept {
    if (obj == nullptr) return true;
    if (!host::is_instance_of(obj, &PyUnicode_Type)) {
        host::raise_naming_type(PyExc_TypeError, "Screen() argument 'layout' must be str, not '%U'", obj);
        return false;
    }
    for (const LayoutName& l : LAYOUTS) {
        if (PyUnicode_CompareWithASCIIString(obj, l.name) == 0) {
            out = l.layout;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "Screen() layout must be 'RGB', 'BGR', 'RGBA', 'BGRA' or 'L', not %R", obj);
    return false;
}

// Black pixels over the zero bytes of a new picture: for formats with
// alpha, every pixel's alpha at 255.
void make_black(std::uint8_t* data, std::size_t size, orvik5::Layout layout) noexcept {
    orvik5::with_format(layout, [&](auto format) {
        using Format = decltype(format);
        if constexpr (Format::ALPHA != orvik5::NO_CHANNEL) {
            const std::uint32_t black = Format::pack(0, 0, 0);
            for (std::size_t at = 0; at + Format::SIZE <= size; at += Format::SIZE) {
                orvik5::store_pixel<Format>(data + at, black);
            }
        }
    });
}

// Sizes and allocates everything a screen holds: the black picture and the
// decoder (on the process's tables, built by the first screen). False with
// MemoryError set.
bool make_state(ScreenState& s, std::uint64_t width, std::uint64_t height, orvik5::Layout layout) {
    const std::optional<std::size_t> size = orvik5::picture_size(width, height, layout);
    if (!size || *size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return false;
    }
    std::uint8_t* data = empty_picture;
    if (*size > 0) {
        // calloc: black, and for a large picture fresh pages that cost
        // nothing until painted.
        s.storage.reset(static_cast<std::uint8_t*>(std::calloc(*size, 1)));
        if (!s.storage) {
            PyErr_NoMemory();
            return false;
        }
        data = s.storage.get();
        make_black(data, *size, layout);
    }
    s.size = *size;
    s.target.picture = orvik5::PictureView(data, width, height, layout);
    s.target.saved = &s.saved;  // every frame can be undone
    s.decoder = orvik5::Decoder::create_shared();
    if (!s.decoder) {
        PyErr_NoMemory();
        return false;
    }
    constexpr auto max = static_cast<std::uint64_t>(PY_SSIZE_T_MAX);
    const std::size_t pixel = s.target.picture.pixel_size;
    s.exportable = width <= max / pixel && height <= max;
    if (s.exportable) {
        s.ndim = pixel == 1 ? 2 : 3;
        s.shape[0] = static_cast<Py_ssize_t>(height);
        s.shape[1] = static_cast<Py_ssize_t>(width);
        s.shape[2] = static_cast<Py_ssize_t>(pixel);
        s.strides[0] = static_cast<Py_ssize_t>(width * pixel);
        s.strides[1] = static_cast<Py_ssize_t>(pixel);
    }
    return true;
}

PyObject* screen_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (!host::bind_tuple(SCREEN_SIGNATURE, args, kwargs, bound)) return nullptr;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    orvik5::Layout layout = orvik5::Layout::rgb;
    if (!host::convert_size(bound[0], "width", width)) return nullptr;
    if (!host::convert_size(bound[1], "height", height)) return nullptr;
    if (!convert_layout(bound[2], layout)) return nullptr;

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref self(alloc(type, 0));  // state null: the dealloc of a half-made screen frees nothing
    if (!self) return nullptr;
    auto* state = new (std::nothrow) ScreenState;
    if (state == nullptr) return PyErr_NoMemory();
    reinterpret_cast<ScreenObject*>(self.get())->state = state;
    if (!make_state(*state, width, height, layout)) return nullptr;  // `self` takes the state with it
    return self.release();
}

// Nothing here can throw, so it needs no guard: the state's destructor
// cannot (checked here), and the rest is the interpreter's C.
static_assert(std::is_nothrow_destructible_v<ScreenState>);

void screen_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<ScreenObject*>(self)->state;
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* screen_width(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(state_of(self).picture().width); }
PyObject* screen_height(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(state_of(self).picture().height); }

PyObject* screen_layout(PyObject* self, void*) { return PyUnicode_FromString(layout_name(state_of(self).picture().layout)); }

PyObject* screen_repr(PyObject* self) {
    const orvik5::PictureView& p = state_of(self).picture();
    if (p.layout == orvik5::Layout::rgb) {
        return PyUnicode_FromFormat("<quell_bridge.Screen %llux%llu>", static_cast<unsigned long long>(p.width),
                                    static_cast<unsigned long long>(p.height));
    }
    return PyUnicode_FromFormat("<quell_bridge.Screen %llux%llu %s>", static_cast<unsigned long long>(p.width),
                                static_cast<unsigned long long>(p.height), layout_name(p.layout));
}

// ---------------------------------------------------------------------------
// screen.apply(codec_data)

constexpr const char* APPLY_PARAMETERS[] = {"codec_data"};
constexpr host::Signature APPLY_SIGNATURE{"Screen.apply()", APPLY_PARAMETERS};

// The frame's bytes, borrowed from any C-contiguous buffer and held (its
// exporter cannot resize or free it) until this is dropped.
class FrameBuffer {
public:
    FrameBuffer() = default;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False with an exception set: TypeError for an object without a
    // buffer or with one that is not C-contiguous, else the exporter's own.
    bool acquire(PyObject* obj, const char* parameter = "codec_data") {
        if (!PyObject_CheckBuffer(obj)) {
            raise_argument_type("argument '%s': a bytes-like object is required, not '%U'", parameter, obj);
            return false;
        }
        // The most permissive request, so that any exporter can answer it;
        // the layout is checked here rather than by the exporter.
        if (PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) < 0) return false;
        held_ = true;
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            raise_argument_type("argument '%s': the buffer of a '%U' object is not C-contiguous", parameter, obj);
            return false;
        }
        return true;
    }

    std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    // TypeError from `format`, whose %s is the parameter's name and whose
    // %U is the name of the type of `obj`.
    static void raise_argument_type(const char* format, const char* parameter, PyObject* obj) noexcept {
        const Ref name(PyType_GetQualName(Py_TYPE(obj)));
        if (name) PyErr_Format(PyExc_TypeError, format, parameter, name.get());
    }

    Py_buffer view_{};
    bool held_ = false;
};

// Appends (x, y, w, h) to the list; false with an exception set.
bool append_rectangle(PyObject* list, std::initializer_list<std::uint64_t> figures) {
    Ref rect(PyTuple_New(4));
    if (!rect) return false;
    Py_ssize_t i = 0;
    for (const std::uint64_t v : figures) {
        PyObject* n = PyLong_FromUnsignedLongLong(v);
        if (n == nullptr) return false;
        PyTuple_SetItem(rect.get(), i++, n);  // steals n
    }
    return PyList_Append(list, rect.get()) == 0;
}

// The cells that the last frame painted, as pixel rectangles (x, y, w, h)
// clipped to the picture: one per run of painted cells in a row of cells.
// A painted cell lies inside the picture, so its row is below the height,
// the picture has at least one row, and every figure here is below the
// width or height of a picture that fits in memory.
Ref painted_rectangles(const ScreenState& s) {
    const std::uint64_t cell = s.target.painted.cell();
    Ref list(PyList_New(0));
    if (!list) return list;
    const std::uint64_t width = s.picture().width;
    const std::uint64_t height = s.picture().height;
    bool ok = true;
    s.target.painted.for_each_run(true, [&](std::uint64_t row, std::uint64_t begin, std::uint64_t end) {
        if (!ok) return;
        const std::uint64_t x = begin * cell, y = row * cell;
        const std::uint64_t w = std::min(end * cell, width) - x;
        const std::uint64_t h = std::min(cell, height - y);
        ok = append_rectangle(list.get(), {x, y, w, h});
    });
    if (!ok) list.reset();
    return list;
}

PyObject* screen_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1] = {nullptr};
    if (!host::bind_fastcall(APPLY_SIGNATURE, args, nargs, kwnames, bound)) return nullptr;
    FrameBuffer frame;
    if (!frame.acquire(bound[0])) return nullptr;
    ScreenState& s = state_of(self);
    const std::span<const std::uint8_t> data = frame.bytes();

    std::optional<orvik5::Failure> failure;
    std::unique_lock<std::mutex> lock(s.painting, std::defer_lock);
    PyThreadState* thread = PyEval_SaveThread();
    try {
        lock.lock();
    } catch (...) {
        PyEval_RestoreThread(thread);
        raise_internal(self, "could not lock the screen");
        return nullptr;
    }
    failure = s.decoder->paint(data, s.target);
    PyEval_RestoreThread(thread);
    // Still holding `painting`: the record of painted cells and the saved
    // cells are this frame's until the result is made.
    if (failure) {
        raise_failure(self, *failure);
        return nullptr;
    }
    Ref result = painted_rectangles(s);
    if (!result) {
        // The frame is undone rather than left painted without its result.
        s.saved.restore(s.picture());
        return nullptr;
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// screen.load(picture) and screen.copy(): a screen's picture set from bytes,
// or a second screen with the same picture, for a screen that starts from
// a saved picture instead of black.

constexpr const char* LOAD_PARAMETERS[] = {"picture"};
constexpr host::Signature LOAD_SIGNATURE{"Screen.load()", LOAD_PARAMETERS};

// Runs `body()` with the interpreter lock released and the screen's
// `painting` held, so that it never meets a frame half painted. False with
// an exception set when the mutex cannot be had.
template <typename Body>
bool with_picture(PyObject* self, ScreenState& s, Body body) {
    std::unique_lock<std::mutex> lock(s.painting, std::defer_lock);
    PyThreadState* thread = PyEval_SaveThread();
    try {
        lock.lock();
    } catch (...) {
        PyEval_RestoreThread(thread);
        raise_internal(self, "could not lock the screen");
        return false;
    }
    body();
    PyEval_RestoreThread(thread);
    return true;
}

PyObject* screen_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1] = {nullptr};
    if (!host::bind_fastcall(LOAD_SIGNATURE, args, nargs, kwnames, bound)) return nullptr;
    FrameBuffer picture;
    if (!picture.acquire(bound[0], "picture")) return nullptr;
    ScreenState& s = state_of(self);
    const std::span<const std::uint8_t> bytes = picture.bytes();
    if (bytes.size() != s.size) {
        PyErr_Format(PyExc_ValueError, "argument 'picture': %zu bytes, not the %zu of a %llu x %llu screen",
                     bytes.size(), s.size, static_cast<unsigned long long>(s.picture().width),
                     static_cast<unsigned long long>(s.picture().height));
        return nullptr;
    }
    // memmove: the picture may be this screen's own.
    if (!with_picture(self, s, [&] {
            if (s.size > 0) std::memmove(s.picture().data, bytes.data(), s.size);
        })) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* screen_copy(PyObject* self, PyObject*) {
    ScreenState& s = state_of(self);
    PyTypeObject* type = Py_TYPE(self);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref copy(alloc(type, 0));
    if (!copy) return nullptr;
    auto* state = new (std::nothrow) ScreenState;
    if (state == nullptr) return PyErr_NoMemory();
    reinterpret_cast<ScreenObject*>(copy.get())->state = state;
    if (!make_state(*state, s.picture().width, s.picture().height, s.picture().layout)) return nullptr;
    if (!with_picture(self, s, [&] {
            if (s.size > 0) std::memcpy(state->picture().data, s.picture().data, s.size);
        })) {
        return nullptr;
    }
    return copy.release();
}

// ---------------------------------------------------------------------------
// The buffer protocol

// The picture, read-only, as a C-contiguous (height, width, channels) or,
// for L, (height, width) array of unsigned bytes. The picture never moves and lives as long as the screen,
// which the view holds, so there is nothing to release.
int screen_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ScreenState& s = state_of(self);
    view->obj = nullptr;  // until the view is made
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        host::raise_message(PyExc_BufferError, "Screen is read-only");
        return -1;
    }
    if (!s.exportable) {
        host::raise_message(PyExc_BufferError, "the screen's shape does not fit in Py_ssize_t");
        return -1;
    }
    view->obj = host::new_ref(self).release();  // the view's reference
    view->buf = s.picture().data;
    view->len = static_cast<Py_ssize_t>(s.size);
    view->readonly = 1;
    view->itemsize = 1;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("B") : nullptr;
    const bool nd = (flags & PyBUF_ND) == PyBUF_ND;
    view->ndim = nd ? s.ndim : 1;
    view->shape = nd ? s.shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? s.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// The type and the module

PyMethodDef screen_methods[] = {
    {"apply", host::as_method(entry<screen_apply>), METH_FASTCALL | METH_KEYWORDS,
     "apply($self, codec_data)\n--\n\n"
     "Decode one frame onto the screen.\n\n"
     "codec_data is any C-contiguous bytes-like object. Every pixel that the\n"
     "frame paints takes the value decode_frame gives it; every other pixel\n"
     "keeps its value. Returns the painted cells as (x, y, w, h) rectangles in\n"
     "pixels, clipped to the screen: one per run of painted cells in each row\n"
     "of cells, rows from the top, runs from the left; [] when nothing was\n"
     "painted.\n\n"
     "A frame that fails raises what decode_frame raises for it and leaves\n"
     "the screen as it was. The interpreter lock is released while the frame\n"
     "is decoded; calls on one screen run one after another."},
    {"load", host::as_method(entry<screen_load>), METH_FASTCALL | METH_KEYWORDS,
     "load($self, picture)\n--\n\n"
     "Set the whole picture from bytes.\n\n"
     "picture is any C-contiguous bytes-like object of exactly width * height * 3\n"
     "bytes, laid out as the screen's own buffer (another Screen of the same\n"
     "size will do); ValueError for another length. Later frames are painted\n"
     "over it."},
    {"copy", host::as_method(entry<screen_copy>), METH_NOARGS,
     "copy($self, /)\n--\n\n"
     "A new screen of the same size with the same picture and tables of its own."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef screen_getset[] = {
    {"width", entry<screen_width>, nullptr, "The screen's width in pixels.", nullptr},
    {"height", entry<screen_height>, nullptr, "The screen's height in pixels.", nullptr},
    {"layout", entry<screen_layout>, nullptr, "The screen's pixel layout: 'RGB', 'BGR', 'RGBA', 'BGRA' or 'L'.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot screen_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Screen(width, height, layout='RGB')\n--\n\n"
                    "A picture of width x height pixels, black at first, that frames are\n"
                    "painted onto with apply().\n\n"
                    "layout is how the screen holds a pixel: 'RGB' or 'BGR' (3 bytes),\n"
                    "'RGBA' or 'BGRA' (4 bytes, alpha 255), or 'L' (1 byte: the grey of\n"
                    "the pixel's luma alone, so that a grey pixel has L = R = G = B). The\n"
                    "colour layouts hold exactly the bytes of RGB, reordered.\n\n"
                    "The screen is a read-only buffer: a C-contiguous (height, width, 3 or\n"
                    "4) array of unsigned bytes, (height, width) for 'L', so\n"
                    "np.asarray(screen) and memoryview(screen)\n"
                    "see it without a copy (and see later frames as they are applied;\n"
                    "read while another thread applies a frame, they may show it half\n"
                    "painted), while bytes(screen) copies it. The decoding tables are\n"
                    "built once per process and shared by every screen; different screens\n"
                    "decode in parallel.")},
    {Py_tp_new, reinterpret_cast<void*>(entry<screen_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(screen_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<screen_repr>)},
    {Py_tp_methods, screen_methods},
    {Py_tp_getset, screen_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(entry<screen_getbuffer>)},
    {0, nullptr},
};

PyType_Spec screen_spec = {
    "quell_bridge._screen.Screen",
    static_cast<int>(sizeof(ScreenObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    screen_slots,
};

// Fills in a new module object: its PanicException and its Screen type,
// made for this module alone, so that they go with it.
int exec_module(PyObject* module) {
    ModuleState* state = module_state_of(module);
    if (state == nullptr) return -1;
    state->panic = PyErr_NewExceptionWithDoc(
        "quell_bridge._screen.PanicException",
        "Raised when the module's native code hits an internal failure.\n\n"
        "Like SystemExit, it derives from BaseException rather than Exception, so that it "
        "usually propagates all the way up and ends the interpreter.",
        PyExc_BaseException, nullptr);
    if (state->panic == nullptr) return -1;
    state->screen_type = PyType_FromModuleAndSpec(module, &screen_spec, nullptr);
    if (state->screen_type == nullptr || PyModule_AddObjectRef(module, "Screen", state->screen_type) < 0) return -1;
    const Ref all(Py_BuildValue("[s]", "Screen"));
    return all && PyModule_AddObjectRef(module, "__all__", all.get()) == 0 ? 0 : -1;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = module_state_of(module);
    if (state == nullptr) return 0;
    Py_VISIT(state->screen_type);
    Py_VISIT(state->panic);
    return 0;
}

int clear_module(PyObject* module) {
    ModuleState* state = module_state_of(module);
    if (state == nullptr) return 0;
    Py_CLEAR(state->screen_type);
    Py_CLEAR(state->panic);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(entry<exec_module>)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_screen",
    "Screen: a picture that compressed frames are painted onto.",
    static_cast<Py_ssize_t>(sizeof(ModuleState)),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

// Multi-phase initialisation: the interpreter makes the module from its
// definition and runs exec_module on it, once in every interpreter.
PyMODINIT_FUNC PyInit__screen() { return PyModuleDef_Init(&module_def); }
