"""The interpreter-facing behaviour of the extension module: import, the two
functions, argument binding and conversion, and how failures surface."""

import importlib
import inspect
import subprocess
import sys

import pytest

import quell_bridge
from quell_bridge import _orvik5
from quell_bridge._orvik5 import decode_frame, decoder_version

EMPTY_444 = bytes.fromhex("000001BC000000900000000000")[:12]  # FRAME_END at once


def test_module_surface():
    assert decoder_version() == "quell_bridge._orvik5 1.0.1"
    assert _orvik5.__all__ == ["decoder_version", "decode_frame"]
    assert _orvik5.__doc__ == ""
    assert _orvik5.__name__ == "quell_bridge._orvik5"
    for f in (decode_frame, decoder_version):
        assert f.__module__ == "quell_bridge._orvik5"
    assert str(inspect.signature(decode_frame)) == "(codec_data, width, height)"
    assert str(inspect.signature(decoder_version)) == "()"
    assert quell_bridge.decode_frame is decode_frame
    with pytest.raises(TypeError):
        decoder_version(1)  # type: ignore[call-arg]


def test_repeated_import_gives_the_same_module():
    first = sys.modules.pop("quell_bridge._orvik5")
    try:
        again = importlib.import_module("quell_bridge._orvik5")
        assert again is first
        assert again.__all__ == ["decoder_version", "decode_frame"]
    finally:
        sys.modules["quell_bridge._orvik5"] = first


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "decode_frame() missing 3 required positional arguments: 'codec_data', 'width', and 'height'"),
        ((EMPTY_444,), {}, "decode_frame() missing 2 required positional arguments: 'width' and 'height'"),
        ((EMPTY_444, 1), {}, "decode_frame() missing 1 required positional argument: 'height'"),
        ((EMPTY_444,), {"height": 1}, "decode_frame() missing 1 required positional argument: 'width'"),
        ((), {"width": 1}, "decode_frame() missing 2 required positional arguments: 'codec_data' and 'height'"),
        ((EMPTY_444, 1, 1, 1), {}, "decode_frame() takes 3 positional arguments but 4 were given"),
        ((EMPTY_444, 1, 1, 1), {"depth": 1}, "decode_frame() takes 3 positional arguments but 4 were given"),
        ((EMPTY_444, 1, 1), {"depth": 1}, "decode_frame() got an unexpected keyword argument 'depth'"),
        ((EMPTY_444, 1), {"depth": 1}, "decode_frame() got an unexpected keyword argument 'depth'"),
        ((EMPTY_444, 1, 1), {"width": 1}, "decode_frame() got multiple values for argument 'width'"),
        ((EMPTY_444,), {"\udc80": 1}, "decode_frame() got an unexpected keyword argument '\udc80'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        decode_frame(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_keywords_in_any_order_bind_like_positions():
    expected = decode_frame(EMPTY_444, 16, 8)
    assert decode_frame(height=8, codec_data=EMPTY_444, width=16) == expected
    assert decode_frame(EMPTY_444, height=8, width=16) == expected


class Index:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


class MyBytes(bytes):
    pass


@pytest.mark.parametrize(
    "data, message",
    [
        ("abc", "argument 'codec_data': 'str' object cannot be converted to 'PyBytes'"),
        (bytearray(12), "argument 'codec_data': 'bytearray' object cannot be converted to 'PyBytes'"),
        (memoryview(b"x" * 12), "argument 'codec_data': 'memoryview' object cannot be converted to 'PyBytes'"),
        (None, "argument 'codec_data': 'NoneType' object cannot be converted to 'PyBytes'"),
    ],
)
def test_codec_data_must_be_bytes(data, message):
    # The data is converted first: a bad width is not looked at.
    with pytest.raises(TypeError) as info:
        decode_frame(data, -1, 1)
    assert str(info.value) == message


def test_size_conversion():
    assert decode_frame(MyBytes(EMPTY_444), 16, 8) == bytes(384)
    # bool and __index__ objects are sizes too; conversion precedes decoding.
    for width in (True, Index(1)):
        with pytest.raises(ValueError, match=r"^codec_data too short \(< 4 bytes\)$"):
            decode_frame(b"abc", width, 1)
    # Negative and too large values give the interpreter's OverflowError as is.
    for width in (-1, 2**64, Index(-1)):
        with pytest.raises(OverflowError) as info:
            decode_frame(b"abc", width, 1)
        assert not str(info.value).startswith("argument")
    # 2**64 - 1 is a valid size (and then too large a picture).
    with pytest.raises(BaseException, match="^capacity overflow$"):
        decode_frame(EMPTY_444, 2**64 - 1, 1)


@pytest.mark.parametrize("name, position", [("width", 1), ("height", 2)])
def test_size_type_errors_name_the_parameter(name, position):
    args = [EMPTY_444, 1, 1]
    args[position] = 1.5
    with pytest.raises(TypeError) as info:
        decode_frame(*args)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{name}': 'float' object cannot be interpreted as an integer"
    assert info.value.__cause__ is None


def test_conversion_stops_at_the_first_failure():
    height = Index(1)
    with pytest.raises(TypeError, match="^argument 'width': "):
        decode_frame(EMPTY_444, "wide", height)
    assert height.calls == 0


class Explodes:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def test_other_conversion_errors_pass_unchanged():
    class MyTypeError(TypeError):
        pass

    for error in (ValueError("no"), MyTypeError("mine")):
        with pytest.raises(type(error)) as info:
            decode_frame(EMPTY_444, Explodes(error), 1)
        assert info.value is error


def test_remapped_type_error_keeps_the_original_cause():
    cause = KeyError("why")
    error = TypeError("plain")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        decode_frame(EMPTY_444, 1, Explodes(error))
    assert str(info.value) == "argument 'height': plain"
    assert info.value is not error
    assert info.value.__cause__ is cause


def test_panic_exception_is_a_base_exception(capfd):
    frame = bytes.fromhex("000001BC00000000")
    with pytest.raises(BaseException) as info:
        try:
            decode_frame(frame, 2**62, 1)
        except Exception:  # must not catch it
            pytest.fail("PanicException caught by 'except Exception'")
    panic = info.value
    assert type(panic).__name__ == "PanicException"
    assert not isinstance(panic, Exception)
    assert panic.args == ("capacity overflow",)
    assert type(panic).__doc__ and "BaseException" in type(panic).__doc__
    assert "capacity overflow" in capfd.readouterr().err
    # The class is made once and reused.
    with pytest.raises(type(panic)):
        decode_frame(frame, 2**62, 1)


def test_memory_that_cannot_be_had_raises_memory_error():
    with pytest.raises(MemoryError, match=r"^not enough memory for a 1099511627776 x 1 picture \(3\.0 TiB\)$"):
        decode_frame(bytes.fromhex("000001A600000000"), 2**40, 1)


def test_stub_matches_module():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quell_bridge._orvik5"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


SUBINTERPRETER_IMPORT = """
import sys
try:
    import _interpreters as interpreters  # 3.13
    config = interpreters.new_config("legacy")
    create = lambda: interpreters.create(config)
    run = lambda i, code: interpreters.run_string(i, code)
except ImportError:
    import _xxsubinterpreters as interpreters  # 3.12
    create = lambda: interpreters.create(isolated=False)
    run = lambda i, code: interpreters.run_string(i, code)
import quell_bridge._orvik5
sub = create()
code = '''
try:
    import quell_bridge._orvik5
except ImportError as e:
    assert "sub-interpreters" in str(e), e
else:
    raise AssertionError("imported in a second interpreter")
'''
result = run(sub, code)
assert result is None, result
print("refused")
"""


def test_a_second_interpreter_is_refused():
    result = subprocess.run([sys.executable, "-c", SUBINTERPRETER_IMPORT], capture_output=True, text=True)
    if "No module named '_xxsubinterpreters'" in result.stderr:
        pytest.skip("this interpreter offers no sub-interpreters")
    assert result.returncode == 0 and "refused" in result.stdout, result.stdout + result.stderr
