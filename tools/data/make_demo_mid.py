#!/usr/bin/env python3
"""Writes demo.mid, the short piece the demo renders: four bars at 100 BPM (a tempo
change to 90 BPM in the last bar), chords on one track and a melody on another, format 1,
480 ticks per quarter note. Run it again only to change the piece; the .mid is committed."""
import struct
import sys

TPQ = 480
BAR = 4 * TPQ


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def track(events):
    """events: (tick, bytes) in any order; note-offs sort before note-ons at one tick."""
    events = sorted(events, key=lambda e: (e[0], 0 if (e[1][0] & 0xF0) == 0x80 else 1))
    data = b""
    now = 0
    for tick, message in events:
        data += vlq(tick - now) + message
        now = tick
    data += vlq(0) + b"\xFF\x2F\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def tempo(bpm):
    return b"\xFF\x51\x03" + struct.pack(">I", round(60_000_000 / bpm))[1:]


def notes(channel, items):
    """items: (start tick, length ticks, key, velocity)"""
    events = []
    for start, length, key, velocity in items:
        events.append((start, bytes([0x90 | channel, key, velocity])))
        events.append((start + length, bytes([0x80 | channel, key, 0])))
    return events


conductor = [(0, b"\xFF\x03\x04demo"), (0, b"\xFF\x58\x04\x04\x02\x18\x08"), (0, tempo(100)),
             (3 * BAR, tempo(90))]

chords = []
for bar, keys in enumerate([(48, 55, 64), (45, 52, 60), (41, 53, 57), (43, 50, 59)]):
    for key in keys:
        chords.append((bar * BAR, BAR - 40, key, 72))

melody_line = [  # (beat, beats, key)
    (0, 1, 72), (1, 0.5, 74), (1.5, 0.5, 76), (2, 1, 79), (3, 1, 76),
    (4, 1.5, 72), (5.5, 0.5, 71), (6, 2, 69),
    (8, 1, 69), (9, 1, 72), (10, 1, 77), (11, 1, 76),
    (12, 1, 74), (13, 1, 71), (14, 2, 67),
]
melody = [(int(beat * TPQ), int(beats * TPQ) - 20, key, 96) for beat, beats, key in melody_line]

header = b"MThd" + struct.pack(">IHHH", 6, 1, 3, TPQ)
piece = header + track(conductor) + track(notes(0, chords)) + track(notes(0, melody))
with open(sys.argv[1] if len(sys.argv) > 1 else "demo.mid", "wb") as out:
    out.write(piece)
