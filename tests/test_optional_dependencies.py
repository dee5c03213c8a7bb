"""A missing optional dependency skips the tests that need it, and nothing else.

The digest tests check the frames of the benchmark corpus, which is made
with scikit-image when it is not cached. Without either, pytest must still
collect and run every other digest test, and skip the corpus's.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def test_digest_tests_run_without_scikit_image_or_a_cached_corpus(tmp_path):
    hidden = tmp_path / "hidden" / "skimage"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text('raise ImportError("scikit-image is hidden for this test")\n')
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "hidden"), env.get("PYTHONPATH", "")])
    env["QUELL_BENCH_CORPUS"] = str(tmp_path / "no-corpus")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", str(TESTS / "test_digests.py")],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600,
    )
    out = result.stdout + result.stderr
    assert result.returncode == 0, out
    assert "INTERNALERROR" not in out and "error" not in out.splitlines()[-1], out
    assert "1 skipped" in out and "no benchmark corpus" in out and "scikit-image is hidden" in out, out
    assert " passed" in out.splitlines()[-1], out
