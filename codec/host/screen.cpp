// The interpreter's view of a live screen: the `_screen` extension module.
//
// A `Screen` is a picture that frames are painted onto, one after another,
// with the decoding tables that every screen of the process shares. Painting runs with the
// interpreter lock released, under the screen's own mutex; a frame that
// fails is undone from the saved cells, so the picture is always the result
// of whole frames. The picture is exported through the buffer protocol as a
// read-only (height, width, channels) array of bytes, (height, width) for L.
#include "host.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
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
    // The cells whose pixels the last frame changed (for apply(changed=True)).
    orvik5::PaintedCells changed;
    // Serialises the frames painted onto this screen. It is only ever waited
    // for with the interpreter lock released, so holding it while taking the
    // lock back cannot deadlock.
    std::mutex painting;
    // The exported array's shape and strides (the first two for L).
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
    PyObject* screen_type;  // owned: the Screen type, made from its PyType_Spec for this module
    PyObject* panic;        // owned: this module's PanicException
};

extern PyModuleDef module_def;

ModuleState* module_state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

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

host::ModuleState guard_state{MODULE_NAME, "quell_bridge._screen.PanicException", {-1}, nullptr, nullptr, find_panic};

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
constexpr host::Signature SCREEN_SIGNATURE{"Screen()", SCREEN_PARAMETERS, 0, 2};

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
// MemoryError set, naming the picture's size when it is the picture that
// cannot be had.
bool make_state(ScreenState& s, std::uint64_t width, std::uint64_t height, orvik5::Layout layout) {
    const std::optional<std::size_t> size = orvik5::picture_size(width, height, layout);
    if (!size || *size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        host::raise_no_picture_memory(width, height, orvik5::pixel_size(layout));
        return false;
    }
    std::uint8_t* data = empty_picture;
    if (*size > 0) {
        // calloc: black, and for a large picture fresh pages that cost
        // nothing until painted.
        s.storage.reset(static_cast<std::uint8_t*>(std::calloc(*size, 1)));
        if (!s.storage) {
            host::raise_no_picture_memory(width, height, orvik5::pixel_size(layout));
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
    s.ndim = pixel == 1 ? 2 : 3;
    s.shape[2] = static_cast<Py_ssize_t>(pixel);
    s.strides[1] = static_cast<Py_ssize_t>(pixel);
    // A picture that fits in memory has sides and rows within Py_ssize_t. An
    // empty one may not (0 x 2**63): its view is empty too, of shape (0, 0),
    // as decode_frame gives it as b''.
    if (width <= max / pixel && height <= max) {
        s.shape[0] = static_cast<Py_ssize_t>(height);
        s.shape[1] = static_cast<Py_ssize_t>(width);
        s.strides[0] = static_cast<Py_ssize_t>(width * pixel);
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

PyObject* screen_layout(PyObject* self, void*) {
    return PyUnicode_FromString(layout_name(state_of(self).picture().layout));
}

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
// screen.apply(codec_data, *, changed=False)

constexpr const char* APPLY_PARAMETERS[] = {"codec_data", "changed"};
constexpr host::Signature APPLY_SIGNATURE{"Screen.apply()", APPLY_PARAMETERS, 1};

// The frame's bytes, borrowed from any C-contiguous buffer and held (its
// exporter cannot resize or free it) from `acquire` to `release`. Plain
// data without a destructor, so that it can live in screen_apply's frame.
struct FrameBuffer {
    Py_buffer view{};
    bool held = false;

    // False with an exception set: TypeError for an object without a
    // buffer or with one that is not C-contiguous, naming the argument
    // `parameter`, else the exporter's own. Held or not, `release` lets it go.
    bool acquire(PyObject* obj, const char* parameter = "codec_data") noexcept {
        if (!PyObject_CheckBuffer(obj)) {
            raise_argument_type("argument '%s': a bytes-like object is required, not '%U'", parameter, obj);
            return false;
        }
        // The most permissive request, so that any exporter can answer it;
        // the layout is checked here rather than by the exporter.
        if (PyObject_GetBuffer(obj, &view, PyBUF_FULL_RO) < 0) return false;
        held = true;
        if (!PyBuffer_IsContiguous(&view, 'C')) {
            raise_argument_type("argument '%s': the buffer of a '%U' object is not C-contiguous", parameter, obj);
            return false;
        }
        return true;
    }

    void release() noexcept {
        if (!held) return;
        held = false;
        PyBuffer_Release(&view);
    }

    std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
    }

    // TypeError from `format`, whose %s is the parameter's name and whose
    // %U is the name of the type of `obj`.
    static void raise_argument_type(const char* format, const char* parameter, PyObject* obj) noexcept {
        const Ref name(PyType_GetQualName(Py_TYPE(obj)));
        if (name) PyErr_Format(PyExc_TypeError, format, parameter, name.get());
    }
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

// The cells marked in `cells` (the painted or the changed ones of the last
// frame), as pixel rectangles (x, y, w, h) clipped to the picture: one per
// run of marked cells in a row of cells. A marked cell lies inside the
// picture, so its row is below the height, the picture has at least one
// row, and every figure here is below the width or height of a picture
// that fits in memory.
Ref cell_rectangles(const ScreenState& s, const orvik5::PaintedCells& cells) {
    const std::uint64_t cell = cells.cell();
    Ref list(PyList_New(0));
    if (!list) return list;
    const std::uint64_t width = s.picture().width;
    const std::uint64_t height = s.picture().height;
    bool ok = true;
    cells.for_each_run(true, [&](std::uint64_t row, std::uint64_t begin, std::uint64_t end) {
        if (!ok) return;
        const std::uint64_t x = begin * cell, y = row * cell;
        const std::uint64_t w = std::min(end * cell, width) - x;
        const std::uint64_t h = std::min(cell, height - y);
        ok = append_rectangle(list.get(), {x, y, w, h});
    });
    if (!ok) list.reset();
    return list;
}

// Records in s.changed the cells of the last frame whose pixels differ from
// what they were before it: the saved cells hold their old bytes. Throws
// std::bad_alloc.
void record_changed(ScreenState& s) {
    const orvik5::PictureView& picture = s.picture();
    const std::uint64_t cell = s.target.painted.cell();
    s.changed.reset_for(picture, cell);
    // A saved cell lies inside the picture, so its width and stride are not 0.
    const std::size_t stride = picture.stride();
    const std::size_t pixel_bytes = picture.pixel_size;
    s.saved.for_each_changed(picture, [&](std::size_t offset) {
        s.changed.mark(offset % stride / pixel_bytes / cell, offset / stride / cell);
    });
}

// A store of saved cells that grew beyond this is given back when a frame
// ends that used less than a quarter of it. A screen's frames are mostly
// small updates, whose cells take a few KiB; without it, one full frame
// would leave the screen holding a picture's worth of saved cells (6 MiB at
// 1920 x 1080, 830 MiB at 16384 x 16384) for the rest of its life. Large
// frames one after another keep theirs: growing it again from nothing,
// into fresh pages, would add 40% to a full frame at 1920 x 1080.
constexpr std::size_t SAVED_CELLS_KEPT = std::size_t{1} << 20;

// Whether the store of saved cells is to be given back, at the end of a
// frame (whose cells it still holds).
bool gives_back_saved(const orvik5::SavedCells& saved) noexcept {
    return saved.capacity() > SAVED_CELLS_KEPT && saved.size() < saved.capacity() / 4;
}

// One call of apply, from its arguments to its result.
struct ApplyCall {
    ScreenState* screen = nullptr;
    FrameBuffer frame;
    bool changed = false;    // apply(changed=True)
    bool recorded = false;   // the changed cells are recorded
    bool locked = false;     // `painting` is held
    bool give_back = false;  // end_apply left `painting` held for give_back_saved
    std::optional<orvik5::Failure> failure;
    PyObject* self = nullptr;  // borrowed: the screen, which the call's frame holds
};

// Nothing for a destructor to do: see screen_apply.
static_assert(std::is_trivially_destructible_v<ApplyCall>);

// With the interpreter lock: binds the argument and holds the frame's buffer.
int begin_apply(ApplyCall& call, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (!host::bind_fastcall(APPLY_SIGNATURE, args, nargs, kwnames, bound)) return -1;
    call.screen = &state_of(self);
    call.self = self;
    const int changed = bound[1] != nullptr ? PyObject_IsTrue(bound[1]) : 0;
    if (changed < 0) return -1;
    call.changed = changed != 0;
    if (!call.frame.acquire(bound[0])) {
        call.frame.release();
        return -1;
    }
    return 0;
}

// Without the interpreter lock: waits for the screen and paints the frame.
void paint_frame(ApplyCall& call) noexcept {
    ScreenState& s = *call.screen;
    try {
        s.painting.lock();
    } catch (...) {
        return;  // std::system_error: reported by end_apply
    }
    call.locked = true;
    call.failure = s.decoder->paint(call.frame.bytes(), s.target);
    if (call.failure || !call.changed) return;
    try {
        record_changed(s);
        call.recorded = true;
    } catch (...) {
        // std::bad_alloc: reported by end_apply
    }
}

// With the interpreter lock again: the result, or the frame's failure. The
// screen and the buffer are let go whatever happens.
PyObject* end_apply(ApplyCall& call) {
    ScreenState& s = *call.screen;
    struct LetGo {
        ApplyCall& call;
        ~LetGo() {
            // A large store is given back after the lock, by give_back_saved
            // (unmapping hundreds of MiB takes a while), the screen's mutex
            // held until then.
            call.give_back = call.locked && gives_back_saved(call.screen->saved);
            if (call.locked && !call.give_back) call.screen->painting.unlock();
            call.frame.release();
        }
    } let_go{call};
    if (!call.locked) {
        raise_internal(call.self, "could not lock the screen");
        return nullptr;
    }
    // Still holding `painting`: the record of painted cells and the saved
    // cells are this frame's until the result is made.
    if (call.failure) {
        raise_failure(call.self, *call.failure);
        return nullptr;
    }
    Ref result = !call.changed   ? cell_rectangles(s, s.target.painted)
                 : call.recorded ? cell_rectangles(s, s.changed)
                                 : Ref(PyErr_NoMemory());
    if (!result) {
        // The frame is undone rather than left painted without its result.
        s.saved.restore(s.picture());
        return nullptr;
    }
    return result.release();
}

// Without the interpreter lock, after end_apply: the frame's saved cells
// are given back and the screen let go.
void give_back_saved(ApplyCall& call) noexcept {
    call.screen->saved.release();
    call.screen->painting.unlock();
}

// The method itself, called by the interpreter without the guard of the
// other entry points: its steps with the lock have their own, and the
// steps between cannot throw. While the interpreter finalises, taking the
// lock back can end this thread by unwinding its stack (see host::Entry),
// which passes this frame untouched (thread_exit.cpp); and nothing in this
// frame has a destructor, so that nothing would run without the lock where
// that routine is not linked in either. The thread's frame buffer and the
// screen's mutex stay held, as the thread's own references do, until the
// process ends.
PyObject* screen_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ApplyCall call;
    if (entry<begin_apply>(call, self, args, nargs, kwnames) < 0) return nullptr;
    PyThreadState* thread = PyEval_SaveThread();
    paint_frame(call);
    PyEval_RestoreThread(thread);
    PyObject* result = entry<end_apply>(call);
    if (call.give_back) {
        thread = PyEval_SaveThread();
        give_back_saved(call);
        PyEval_RestoreThread(thread);
    }
    return result;
}

// ---------------------------------------------------------------------------
// screen.load(picture) and screen.copy(): a screen's picture set from bytes,
// or a second screen with the same picture, for a screen that starts from
// a saved picture instead of black.

constexpr const char* LOAD_PARAMETERS[] = {"picture"};
constexpr host::Signature LOAD_SIGNATURE{"Screen.load()", LOAD_PARAMETERS};

// One call of load or copy: `size` bytes from `from` to `to`, copied with
// the interpreter lock released and the `painting` of `screen` (the one
// whose picture is read or written) held, so that no frame is met half
// painted. Plain data, as for apply (see screen_apply).
struct PictureCopy {
    ScreenState* screen = nullptr;
    std::uint8_t* to = nullptr;
    const std::uint8_t* from = nullptr;
    std::size_t size = 0;
    bool done = false;         // false: the mutex could not be had
    FrameBuffer picture;       // load: the bytes given
    PyObject* copy = nullptr;  // copy: the new screen, owned
    PyObject* self = nullptr;  // borrowed: the screen called
};

static_assert(std::is_trivially_destructible_v<PictureCopy>);

// Without the interpreter lock. memmove: a screen may load its own picture.
void copy_picture(PictureCopy& call) noexcept {
    try {
        call.screen->painting.lock();
    } catch (...) {
        return;  // std::system_error: reported by end_copy
    }
    if (call.size > 0) std::memmove(call.to, call.from, call.size);
    call.screen->painting.unlock();
    call.done = true;
}

// With the interpreter lock: binds the argument, holds its buffer and
// checks its length.
int begin_load(PictureCopy& call, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1] = {nullptr};
    if (!host::bind_fastcall(LOAD_SIGNATURE, args, nargs, kwnames, bound)) return -1;
    ScreenState& s = state_of(self);
    call.self = self;
    if (!call.picture.acquire(bound[0], "picture")) {
        call.picture.release();
        return -1;
    }
    const std::span<const std::uint8_t> bytes = call.picture.bytes();
    if (bytes.size() != s.size) {
        PyErr_Format(PyExc_ValueError, "argument 'picture': %zu bytes, not the %zu of a %llu x %llu screen",
                     bytes.size(), s.size, static_cast<unsigned long long>(s.picture().width),
                     static_cast<unsigned long long>(s.picture().height));
        call.picture.release();
        return -1;
    }
    call.screen = &s;
    call.to = s.picture().data;
    call.from = bytes.data();
    call.size = s.size;
    return 0;
}

// With the interpreter lock: a new screen of the same size, black.
int begin_copy(PictureCopy& call, PyObject* self) {
    ScreenState& s = state_of(self);
    call.self = self;
    PyTypeObject* type = Py_TYPE(self);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref copy(alloc(type, 0));  // state null: the dealloc of a half-made screen frees nothing
    if (!copy) return -1;
    auto* state = new (std::nothrow) ScreenState;
    if (state == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    reinterpret_cast<ScreenObject*>(copy.get())->state = state;
    if (!make_state(*state, s.picture().width, s.picture().height, s.picture().layout)) return -1;
    call.screen = &s;
    call.to = state->picture().data;
    call.from = s.picture().data;
    call.size = s.size;
    call.copy = copy.release();
    return 0;
}

// With the interpreter lock again: the result; the buffer and the new
// screen are let go on failure.
PyObject* end_copy(PictureCopy& call) {
    call.picture.release();
    if (!call.done) {
        Py_CLEAR(call.copy);
        raise_internal(call.self, "could not lock the screen");
        return nullptr;
    }
    if (call.copy != nullptr) return call.copy;
    Py_RETURN_NONE;
}

// Both methods are called without the guard, as apply is, for the same
// reason: nothing in their frames has a destructor.
PyObject* screen_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PictureCopy call;
    if (entry<begin_load>(call, self, args, nargs, kwnames) < 0) return nullptr;
    PyThreadState* thread = PyEval_SaveThread();
    copy_picture(call);
    PyEval_RestoreThread(thread);
    return entry<end_copy>(call);
}

PyObject* screen_copy(PyObject* self, PyObject*) {
    PictureCopy call;
    if (entry<begin_copy>(call, self) < 0) return nullptr;
    PyThreadState* thread = PyEval_SaveThread();
    copy_picture(call);
    PyEval_RestoreThread(thread);
    return entry<end_copy>(call);
}

// ---------------------------------------------------------------------------
// inspect(codec_data, width, height)

constexpr const char* INSPECT_PARAMETERS[] = {"codec_data", "width", "height"};
constexpr host::Signature INSPECT_SIGNATURE{"inspect()", INSPECT_PARAMETERS};

// Sets d[key] = value and drops value; false with an exception set.
bool set_item(PyObject* d, const char* key, PyObject* value) {
    const Ref v(value);
    return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

// The summary as a dict of plain values (quell_bridge.inspect makes it a
// FrameInfo): mode (None when refused), columns, rows, blocks ({flag:
// count} of the kinds met), cells_painted, outside, past_end, ended, and
// error (the failure's message, or None).
Ref summary_dict(const orvik5::FrameSummary& summary) {
    Ref d(PyDict_New());
    Ref blocks(PyDict_New());
    if (!d || !blocks) return {};
    for (std::size_t flag = 0; flag < summary.counts.blocks.size(); ++flag) {
        const std::uint64_t n = summary.counts.blocks[flag];
        if (n == 0) continue;
        const Ref key(PyLong_FromSize_t(flag));
        const Ref value(PyLong_FromUnsignedLongLong(n));
        if (!key || !value || PyDict_SetItem(blocks.get(), key.get(), value.get()) < 0) return {};
    }
    Ref error = host::new_ref(Py_None);
    if (summary.failure) {
        const orvik5::FailureMessage message = orvik5::failure_message(*summary.failure);
        error.reset(PyUnicode_FromStringAndSize(message.text.data(), static_cast<Py_ssize_t>(message.size)));
        if (!error) return {};
    }
    const orvik5::FrameCounts& c = summary.counts;
    const bool ok = set_item(d.get(), "mode",
                             summary.mode != 0 ? PyLong_FromLong(summary.mode) : host::new_ref(Py_None).release()) &&
                    set_item(d.get(), "columns", PyLong_FromUnsignedLongLong(summary.cols)) &&
                    set_item(d.get(), "rows", PyLong_FromUnsignedLongLong(summary.rows)) &&
                    set_item(d.get(), "blocks", blocks.release()) &&
                    set_item(d.get(), "cells_painted", PyLong_FromUnsignedLongLong(summary.cells_painted)) &&
                    set_item(d.get(), "outside", PyLong_FromUnsignedLongLong(c.outside)) &&
                    set_item(d.get(), "past_end", PyLong_FromUnsignedLongLong(c.past_end)) &&
                    set_item(d.get(), "ended", PyBool_FromLong(c.ended)) && set_item(d.get(), "error", error.release());
    if (!ok) d.reset();
    return d;
}

// One call of inspect, in the three steps of apply (see screen_apply).
struct InspectCall {
    PyObject* module = nullptr;  // borrowed: the module whose function was called
    FrameBuffer frame;
    std::uint64_t width = 0, height = 0;
    orvik5::Decoder* decoder = nullptr;  // owned: its own tables, as every decode_frame call
    orvik5::FrameSummary summary;
    std::optional<orvik5::Failure> failure;
};

static_assert(std::is_trivially_destructible_v<InspectCall>);

// With the interpreter lock: the arguments, the frame's buffer and a decoder.
int begin_inspect(InspectCall& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (!host::bind_fastcall(INSPECT_SIGNATURE, args, nargs, kwnames, bound)) return -1;
    if (!call.frame.acquire(bound[0]) || !host::convert_size(bound[1], "width", call.width) ||
        !host::convert_size(bound[2], "height", call.height)) {
        call.frame.release();
        return -1;
    }
    call.decoder = orvik5::Decoder::create().release();
    if (call.decoder == nullptr) {
        call.frame.release();
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// With the interpreter lock again: the summary, or the call's failure; the
// buffer and the decoder are let go whatever happens.
PyObject* end_inspect(InspectCall& call) {
    struct LetGo {
        InspectCall& call;
        ~LetGo() {
            delete call.decoder;
            call.frame.release();
        }
    } let_go{call};
    if (call.failure) {
        host::raise_failure(*call.failure, module_state_of(call.module)->panic, MODULE_NAME);
        return nullptr;
    }
    return summary_dict(call.summary).release();
}

PyObject* module_inspect(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    InspectCall call;
    call.module = module;
    if (entry<begin_inspect>(call, args, nargs, kwnames) < 0) return nullptr;
    PyThreadState* thread = PyEval_SaveThread();
    call.failure = call.decoder->inspect(call.frame.bytes(), call.width, call.height, call.summary);
    PyEval_RestoreThread(thread);
    return entry<end_inspect>(call);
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
    {"apply", host::as_method(screen_apply), METH_FASTCALL | METH_KEYWORDS,
     "apply($self, codec_data, *, changed=False)\n--\n\n"
     "Decode one frame onto the screen.\n\n"
     "codec_data is any C-contiguous bytes-like object. Every pixel that the\n"
     "frame paints takes the value decode_frame gives it; every other pixel\n"
     "keeps its value. Returns the painted cells as (x, y, w, h) rectangles in\n"
     "pixels, clipped to the screen: one per run of painted cells in each row\n"
     "of cells, rows from the top, runs from the left; [] when nothing was\n"
     "painted. With changed=True, only the cells whose pixels now differ\n"
     "from what they were before the frame, in the same form.\n\n"
     "A frame that fails raises what decode_frame raises for it and leaves\n"
     "the screen as it was. The interpreter lock is released while the frame\n"
     "is decoded; calls on one screen run one after another."},
    {"load", host::as_method(screen_load), METH_FASTCALL | METH_KEYWORDS,
     "load($self, picture)\n--\n\n"
     "Set the whole picture from bytes.\n\n"
     "picture is any C-contiguous bytes-like object of exactly width * height * 3\n"
     "bytes, laid out as the screen's own buffer (another Screen of the same\n"
     "size will do); ValueError for another length. Later frames are painted\n"
     "over it."},
    {"copy", host::as_method(screen_copy), METH_NOARGS,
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
    {Py_tp_doc, const_cast<char*>("Screen(width, height, layout='RGB')\n--\n\n"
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
    state->panic =
        PyErr_NewExceptionWithDoc("quell_bridge._screen.PanicException",
                                  "Raised when the module's native code hits an internal failure.\n\n"
                                  "Like SystemExit, it derives from BaseException rather than Exception, so that it "
                                  "usually propagates all the way up and ends the interpreter.",
                                  PyExc_BaseException, nullptr);
    if (state->panic == nullptr) return -1;
    state->screen_type = PyType_FromModuleAndSpec(module, &screen_spec, nullptr);
    if (state->screen_type == nullptr || PyModule_AddObjectRef(module, "Screen", state->screen_type) < 0) return -1;
    const Ref all(Py_BuildValue("[ss]", "Screen", "inspect"));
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

PyMethodDef module_methods[] = {
    {"inspect", host::as_method(module_inspect), METH_FASTCALL | METH_KEYWORDS,
     "inspect($module, codec_data, width, height)\n--\n\n"
     "Walk one frame as decode_frame would for a width x height picture,\n"
     "decoding its blocks but painting none, and return what it met as a\n"
     "dict (quell_bridge.inspect gives it as a FrameInfo)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_screen",
    "Screen: a picture that compressed frames are painted onto; inspect: a frame looked at without a picture.",
    static_cast<Py_ssize_t>(sizeof(ModuleState)),
    module_methods,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

// Multi-phase initialisation: the interpreter makes the module from its
// definition and runs exec_module on it, once in every interpreter.
PyMODINIT_FUNC PyInit__screen() { return PyModuleDef_Init(&module_def); }
