"""points_extended() of a full frame costs at most three NumPy copies of the same size."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))

import pytest  # noqa: E402

import python_frame_bench  # noqa: E402


@pytest.mark.skipif(bool(os.environ.get("ORVANE_SANITIZE")), reason="timing under a sanitizer")
def test_points_extended_within_three_numpy_copies():
    # The fastest rounds of each: a test running beside this one on the other core only ever adds
    # time (it can push the medians to 82 us against 25 us in CI, where 43 against 21 is typical).
    convert, copy, ratio = python_frame_bench.measure(rounds=40, inner=10, statistic=min)
    assert ratio <= 3.0, f"{convert * 1e6:.0f} us against {copy * 1e6:.0f} us for np.copy"
