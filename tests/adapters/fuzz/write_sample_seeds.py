#!/usr/bin/env python3
"""Writes the seed corpus of the sample record fuzz target (not a test):

    /usr/bin/python3 tests/adapters/fuzz/write_sample_seeds.py tests/adapters/fuzz/sample_records/corpus

Each seed is one purpose byte and a biometric information record: the record
head (32 bytes), the header block (48 bytes) with the data format at byte 40,
the ANSI INCITS 381 image header (40 bytes) and view record (16 bytes), then
the frames.
"""
import os
import struct
import sys

IDENTIFY, ENROLL, VERIFY = 2, 4, 1


def record(width=80, height=64, frames=3, owner=0x1B, typ=0x401, depth=8, compression=0, extra=0,
           header_at=32, standard_at=80):
    data = max(width * height * frames + extra, 0)
    size = 136 + data
    head = struct.pack("<8I", 48, header_at, size - 80, standard_at, 0, 0, 0, 0)
    header = bytearray(48)
    struct.pack_into("<HH", header, 40, owner, typ)
    ansi = bytearray(40)
    struct.pack_into("<HH", ansi, 28, 500, 500)
    ansi[34] = depth
    ansi[35] = compression
    view = bytearray(16)
    struct.pack_into("<HH", view, 4, width, height)
    view[12] = 8
    frames_bytes = bytes((i * 7) & 0xFF for i in range(data))
    return head + bytes(header) + bytes(ansi) + bytes(view) + frames_bytes


SEEDS = {
    "identify_three_frames": (IDENTIFY, record(frames=3)),
    "identify_five_frames": (IDENTIFY, record(frames=5)),
    "enroll_three_frames": (ENROLL, record(frames=3)),
    "enroll_five_frames": (ENROLL, record(frames=5)),
    "verify_one_frame": (VERIFY, record(frames=1)),
    "verify_no_frames": (VERIFY, record(frames=0)),
    "identify_half_a_frame_more": (IDENTIFY, record(frames=3, extra=2560)),
    "zero_width": (VERIFY, record(width=0)),
    "zero_height": (IDENTIFY, record(height=0)),
    "pixel_depth_16": (IDENTIFY, record(depth=16)),
    "compressed": (IDENTIFY, record(compression=2)),
    "other_format_owner": (IDENTIFY, record(owner=0x31)),
    "header_block_beyond_the_end": (IDENTIFY, record(header_at=0xFFFFFFF0)),
    "standard_block_beyond_the_end": (IDENTIFY, record(standard_at=0xFFFFFFF0)),
    "standard_block_in_the_last_bytes": (VERIFY, record(frames=0, standard_at=100)),
    "shorter_than_its_head": (IDENTIFY, record()[:20]),
    "tiny_image_many_frames": (VERIFY, record(width=1, height=1, frames=300)),
}


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, (purpose, body) in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([purpose]) + body)


if __name__ == "__main__":
    main()
