"""OrvaneFrame array conversion against a plain NumPy copy of the same size, side by side.

    PYTHONPATH=<build dir>/src /usr/bin/python3 bench/python_frame_bench.py [rounds]

Each round times points_extended() of a 23,168-point frame (32 x 724, one float32 array of
23,168 x 11) and np.copy of a float32 array of that shape, alternately, so both see the same
machine load; the figures are the medians over the rounds and their ratio.
"""
import statistics
import sys
import time

import numpy as np

import orvane_api


def measure(rounds=200, inner=20, statistic=statistics.median):
    frame = orvane_api.create_test_frame(elevations=32, azimuths=724)
    assert frame.n_points == 23168
    reference = np.random.default_rng(1).random((23168, 11), dtype=np.float32)
    convert, copy = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(inner):
            frame.points_extended()
        t1 = time.perf_counter()
        for _ in range(inner):
            np.copy(reference)
        t2 = time.perf_counter()
        convert.append((t1 - t0) / inner)
        copy.append((t2 - t1) / inner)
    c, n = statistic(convert), statistic(copy)
    return c, n, c / n


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    convert, copy, ratio = measure(rounds)
    print(f"points_extended() of 23,168 points: {convert * 1e6:.1f} us (median of {rounds})")
    print(f"np.copy of a (23168, 11) float32 array: {copy * 1e6:.1f} us")
    print(f"ratio: {ratio:.2f}")


if __name__ == "__main__":
    main()
