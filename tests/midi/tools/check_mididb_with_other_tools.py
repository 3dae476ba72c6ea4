#!/usr/bin/python3
"""Checks the groove database file against Python's csv module and mido.

check_mididb_with_other_tools.py TOOL WORKDIR

Rows whose Group and Variant hold commas, quotes, line breaks and "]]" are written by TOOL;
csv must read 22 cells per row with the same texts, and each MidiData cell, as bytes, must
read in mido as the same groove. The file written under de_DE.UTF-8 must equal the C-locale
file byte for byte.
"""
import csv
import io
import os
import subprocess
import sys

import mido

NAMES = [
    ('Funk', 'A'),
    ('Comma, group', 'variant, too'),
    ('Quote "this"', '"'),
    ('Line\nbreak', 'CR\r\nLF'),
    ('Long ]] close', ']]'),
    ('" }, { "x', "','"),
    ('\u00e9t\u00e9', 'blank at end '),
]
COLUMNS = 22


def write(tool, workdir, name, locale):
    names = os.path.join(workdir, 'names.txt')
    with open(names, 'w') as out:
        for group, variant in NAMES:
            out.write('%s %s\n' % (group.encode().hex(), variant.encode().hex()))
    path = os.path.join(workdir, name)
    env = dict(os.environ, LC_ALL=locale)
    shown = subprocess.run([tool, names, path], env=env, check=True, capture_output=True, text=True).stdout
    return path, shown.strip()


def expected_notes(index):
    return [(0, 36 + index, 100), (480, 42, 64), (960, 38, 127)]


def main():
    tool, workdir = sys.argv[1], sys.argv[2]
    os.makedirs(workdir, exist_ok=True)
    problems = []
    plain, point = write(tool, workdir, 'c.csv', 'C')
    german, german_point = write(tool, workdir, 'de.csv', 'de_DE.UTF-8')
    if german_point != 'decimal point ,':
        problems.append('de_DE.UTF-8 not in effect (%r): generate it with scripts/setup.sh' % german_point)
    with open(plain, 'rb') as a, open(german, 'rb') as b:
        if a.read() != b.read():
            problems.append('the de_DE.UTF-8 file differs from the C-locale file')

    with open(plain, newline='', encoding='utf-8') as f:
        rows = list(csv.reader(f))
    if len(rows) != 2 + len(NAMES):
        problems.append('%d rows for %d names' % (len(rows) - 2, len(NAMES)))
    for index, row in enumerate(rows[2:]):
        if len(row) != COLUMNS:
            problems.append('row %d: %d cells' % (index, len(row)))
            continue
        if (row[1], row[2]) != NAMES[index]:
            problems.append('row %d: texts %r' % (index, (row[1], row[2])))
        if row[8] != '%.6f' % (120 + index / 4):
            problems.append('row %d: tempo %r' % (index, row[8]))
        midi = mido.MidiFile(file=io.BytesIO(bytes.fromhex(row[21])))
        time, notes = 0, []
        for msg in mido.merge_tracks(midi.tracks):
            time += msg.time
            if msg.type == 'note_on':
                notes.append((time, msg.note, msg.velocity))
        if notes != expected_notes(index):
            problems.append('row %d: mido reads %r' % (index, notes))
    for problem in problems:
        print(problem)
    print('%d problems' % len(problems))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
