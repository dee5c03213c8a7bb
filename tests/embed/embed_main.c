/* The package in three interpreters, one after another, in one process.
 *
 * Each round initialises the interpreter, imports quell_bridge from the
 * directory given, decodes a frame, paints it onto a Screen, checks both
 * against the picture given and checks that failures raise as they should,
 * then finalises the interpreter. A module that kept anything of an earlier
 * interpreter fails a later round (or crashes it). Only built-in modules are
 * used besides the package: some of the standard library's extension modules
 * do not survive a second initialisation themselves.
 *
 * Usage: embed_main PACKAGE_PARENT FRAME WIDTH HEIGHT PICTURE
 * Exit status 0 only if every round passed.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

#define ROUNDS 3

static const char CHECK[] =
    "import sys\n"
    "sys.path.insert(0, package_parent)\n"
    "import quell_bridge\n"
    "from quell_bridge import Screen, decode_frame\n"
    "assert quell_bridge.__file__.startswith(package_parent), quell_bridge.__file__\n"
    "with open(frame_path, 'rb') as f:\n"
    "    data = f.read()\n"
    "with open(picture_path, 'rb') as f:\n"
    "    picture = f.read()\n"
    "assert decode_frame(data, width, height) == picture\n"
    "screen = Screen(width, height)\n"
    "assert screen.apply(data)\n"
    "assert bytes(screen) == picture\n"
    "try:\n"
    "    screen.apply(data[:3])\n"
    "except ValueError as e:\n"
    "    assert str(e) == 'codec_data too short (< 4 bytes)', e\n"
    "else:\n"
    "    raise AssertionError('a short frame was applied')\n"
    "assert bytes(screen) == picture\n"
    "try:\n"
    "    decode_frame(data, width, 'high')\n"
    "except TypeError as e:\n"
    "    assert str(e).startswith(\"argument 'height': \"), e\n"
    "try:\n"
    "    decode_frame(data, 2**62, 1)\n"
    "except Exception as e:\n"
    "    raise AssertionError('an impossible size raised an Exception') from e\n"
    "except BaseException as e:\n"
    "    assert type(e).__name__ == 'PanicException', type(e)\n"
    "    assert e.args == ('capacity overflow',), e.args\n"
    "else:\n"
    "    raise AssertionError('an impossible size was decoded')\n";

/* globals[name] = value; false with an exception set. */
static int set_global(PyObject *globals, const char *name, PyObject *value) {
    int ok = value != NULL && PyDict_SetItemString(globals, name, value) == 0;
    Py_XDECREF(value);
    return ok;
}

static int run_round(int round, char **argv) {
    Py_Initialize();
    int ok = 0;
    PyObject *globals = PyDict_New();
    if (globals != NULL && set_global(globals, "package_parent", PyUnicode_DecodeFSDefault(argv[1])) &&
        set_global(globals, "frame_path", PyUnicode_DecodeFSDefault(argv[2])) &&
        set_global(globals, "width", PyLong_FromString(argv[3], NULL, 10)) &&
        set_global(globals, "height", PyLong_FromString(argv[4], NULL, 10)) &&
        set_global(globals, "picture_path", PyUnicode_DecodeFSDefault(argv[5]))) {
        PyObject *result = PyRun_String(CHECK, Py_file_input, globals, globals);
        ok = result != NULL;
        Py_XDECREF(result);
    }
    if (!ok) PyErr_Print();
    Py_XDECREF(globals);
    if (Py_FinalizeEx() < 0) ok = 0;
    printf("round %d: %s\n", round, ok ? "passed" : "FAILED");
    fflush(stdout);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s PACKAGE_PARENT FRAME WIDTH HEIGHT PICTURE\n", argv[0]);
        return 2;
    }
    int passed = 0;
    for (int round = 1; round <= ROUNDS; ++round) passed += run_round(round, argv);
    return passed == ROUNDS ? EXIT_SUCCESS : EXIT_FAILURE;
}
