// How the unwinding of an ending thread passes the module's frames.
//
// While the interpreter finalises, a daemon thread that asks for the
// interpreter lock back is ended by pthread_exit, which unwinds the thread's
// stack through the unwinder of the C runtime (libgcc_s, loaded by glibc
// for the purpose), calling each frame's personality routine with that
// unwinder's context. The module carries a C++ runtime of its own, linked
// in: with libc++ (the zig-built wheel) that is LLVM's unwinder, and its
// personality routine reads libgcc_s's context as one of its own and jumps
// to an address it finds there. With libstdc++ it would run the frame's
// destructors, without the interpreter lock.
//
// So every reference to the C++ personality routine in the module is linked
// to this one instead (-Wl,--wrap=__gxx_personality_v0, CMakeLists.txt):
// for the forced unwinding of something other than a C++ exception it lets
// the frame pass untouched, as a frame of C code, running no destructor
// and entering no handler; for everything else it is the runtime's own.
// The thread's references and the locks it holds then stay as they are,
// until the process ends.
#include <cstdint>
#include <unwind.h>

namespace {

// Whether an exception class is that of a C++ exception (its first seven
// bytes "GNUCC++" for libstdc++, "CLNGC++" for libc++abi; the last byte
// tells a dependent exception).
bool is_cxx_exception(std::uint64_t exception_class) noexcept {
    const std::uint64_t vendor_and_language = exception_class >> 8;
    return vendor_and_language == 0x474E5543432B2BULL || vendor_and_language == 0x434C4E47432B2BULL;
}

}  // namespace

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, std::uint64_t exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions, std::uint64_t exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) != 0 && !is_cxx_exception(exception_class)) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
