"""Reader of the ground-truth files `halvex-sim --truth FILE` writes.

    import halvex_truth
    for frame in halvex_truth.read("truth.bin"):
        slots = frame.slots                  # NumPy structured array, columns x 16 lines x 8 channels
        surface = slots["label"] == halvex_truth.SURFACE
        print(frame.frame_counter, frame.timestamp_ns, slots["range_m"][surface].mean())

A frame's `slots[c, l, ch]` is the truth of the point the host assembles with point_index
(c << 12) | (2 * l + 32 * ch); `frame.slot_of(point_index)` gives that slot. The format is
described in README.md ("Emulated scenes and ground truth"). Needs NumPy only.
"""

import struct

import numpy as np

NONE, SURFACE, MOVING_OBJECT, GHOST, CLUTTER = range(5)
LABELS = ("none", "surface", "moving object", "ghost", "clutter")
# Flag bits of a slot.
MIXED, UNDETECTABLE, NOISE_UP, NOISE_DOWN, EDGE, NOT_REPORTED = 1, 2, 4, 8, 16, 32

SLOT = np.dtype([
    ("label", "u1"), ("flags", "u1"), ("surface", "<u2"), ("range_m", "<f4"),
    ("radial_velocity_mps", "<f4"), ("ground_velocity_mps", "<f4"), ("snr_db", "<f4"),
    ("azimuth_rad", "<f4"), ("elevation_rad", "<f4"), ("second_range_m", "<f4"),
])
_FILE = struct.Struct("<8sIIIIQ")
_FRAME = struct.Struct("<8sQqIIHHB3x4fd")


class Frame:
    """One frame's truth: header fields and a (columns, lines, channels) array of slots."""

    def __init__(self, header, slots):
        (_, self.frame_counter, self.timestamp_ns, self.peaks_per_frame, self.columns,
         self.lines, self.channels, self.frame_start_toggle, vx, vy, vz, self.ego_yaw_rate,
         self.emulated_s) = header
        self.ego_velocity = (vx, vy, vz)
        self.slots = slots.reshape(self.columns, self.lines, self.channels)

    def slot_of(self, point_index):
        """The slot record of a frame point's point_index."""
        e = point_index & 0xFFF
        return self.slots[point_index >> 12, (e // 2) % 16, e // 32]


def read(path):
    """Yields the frames of a truth file in order; raises ValueError on a damaged file."""
    with open(path, "rb") as f:
        head = f.read(_FILE.size)
        if len(head) != _FILE.size:
            raise ValueError(f"{path}: not a truth file (too short)")
        magic, version, file_size, frame_size, slot_size, _ = _FILE.unpack(head)
        if magic != b"HVXTRUTH" or version != 1:
            raise ValueError(f"{path}: not a version-1 truth file")
        if (file_size, frame_size, slot_size) != (_FILE.size, _FRAME.size, SLOT.itemsize):
            raise ValueError(f"{path}: unexpected record sizes")
        while True:
            raw = f.read(_FRAME.size)
            if not raw:
                return
            if len(raw) != _FRAME.size:
                raise ValueError(f"{path}: frame header cut short at byte {f.tell()}")
            header = _FRAME.unpack(raw)
            if header[0] != b"HVXFRAME":
                raise ValueError(f"{path}: no frame header at byte {f.tell() - _FRAME.size}")
            n = header[4] * header[5] * header[6]
            data = f.read(n * SLOT.itemsize)
            if len(data) != n * SLOT.itemsize:
                raise ValueError(f"{path}: frame {header[1]} cut short")
            yield Frame(header, np.frombuffer(data, dtype=SLOT).copy())
