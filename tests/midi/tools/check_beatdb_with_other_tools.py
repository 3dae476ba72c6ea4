#!/usr/bin/python3
"""Checks the groove import's fingerprints against coreutils' md5sum, on files made by mido.

check_beatdb_with_other_tools.py TOOL WORKDIR

Grooves written by mido (formats 0 and 1, several resolutions, tempos and time signatures) go
into the user's MIDI folder of a home of their own under WORKDIR, some in a folder whose key
map sends key 38 to stroke type 40. TOOL imports them; every MidiMD5 must equal md5sum of the
MIDI text of the file as loaded, that text must read in mido as the same notes as the file,
and the mapped folder's rows must hold its notes mapped while their fingerprints are of the
files as they came.
"""
import io
import os
import random
import shutil
import subprocess
import sys

import mido

FOLDERS = ['', 'Funk', 'MQMP0007_Rock Pack/Grooves', 'Kit7']
KEY_MAP = '{MAP_KeyMap_038=40, ["MAP_KeyMap_036"]=36}'


def groove(seed):
    rng = random.Random(seed)
    midi = mido.MidiFile(type=rng.choice([0, 1]), ticks_per_beat=rng.choice([96, 480, 960, 1920]))
    meta = mido.MidiTrack()
    meta.append(mido.MetaMessage('set_tempo', tempo=rng.choice([400000, 500000, 612245])))
    meta.append(mido.MetaMessage('time_signature', numerator=rng.choice([3, 4, 7]), denominator=rng.choice([4, 8])))
    ticks = midi.ticks_per_beat // 4
    timed = []
    for step in range(rng.randrange(4, 33)):
        for note in rng.sample([36, 38, 42, 46], rng.randrange(1, 3)):
            timed.append((step * ticks, 0, mido.Message('note_on', channel=9, note=note, velocity=rng.randrange(1, 128))))
            timed.append((step * ticks + ticks // 2, 1, mido.Message('note_off', channel=9, note=note)))
    timed.sort(key=lambda item: (item[0], item[1]))
    notes = mido.MidiTrack()
    last = 0
    for at, _, msg in timed:
        notes.append(msg.copy(time=at - last))
        last = at
    if midi.type == 0:
        midi.tracks.append(mido.MidiTrack(list(meta) + list(notes)))
    else:
        midi.tracks.extend([meta, notes])
    return midi


def note_ons(midi):
    time, out = 0, []
    for msg in mido.merge_tracks(midi.tracks):
        time += msg.time
        if msg.type == 'note_on' and msg.velocity > 0:
            out.append((time, msg.channel, msg.note, msg.velocity))
    return sorted(out)


def md5sum(path):
    return subprocess.run(['md5sum', path], check=True, capture_output=True, text=True).stdout.split()[0]


def rerooted_env(workdir):
    """The environment with HOME and the XDG folders in a fresh WORKDIR."""
    shutil.rmtree(workdir, ignore_errors=True)
    env = dict(os.environ)
    for name, sub in [('HOME', 'home'), ('XDG_DATA_HOME', 'data'), ('XDG_DATA_DIRS', 'share'),
                      ('XDG_STATE_HOME', 'state'), ('XDG_CACHE_HOME', 'cache'), ('XDG_CONFIG_HOME', 'config'),
                      ('XDG_RUNTIME_DIR', 'runtime'), ('TMPDIR', 'tmp')]:
        os.makedirs(os.path.join(workdir, sub), mode=0o700, exist_ok=True)
        env[name] = os.path.join(workdir, sub)
    return env


def main():
    tool, workdir = sys.argv[1], sys.argv[2]
    env = rerooted_env(workdir)
    extmidi = os.path.join(workdir, 'data', 'Halverd', 'External MIDI Files')
    originals = {}
    for seed in range(24):
        folder = FOLDERS[seed % len(FOLDERS)]
        path = os.path.join(folder, 'Groove %02d_V_%d.mid' % (seed, seed % 3)) if folder else 'Top %02d.mid' % seed
        os.makedirs(os.path.join(extmidi, folder), exist_ok=True)
        midi = groove(seed)
        midi.save(os.path.join(extmidi, path))
        originals[path] = midi
    with open(os.path.join(extmidi, 'Kit7', 'Kit7.MQ2Map'), 'w') as f:
        f.write(KEY_MAP)
    strokes = os.path.join(workdir, 'strokes.csv')
    with open(strokes, 'w') as f:
        f.write('Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n,,,\n')
        for i in range(64):
            f.write('S%d,%d,KPS_Snare,0\n' % (i, 30 + i))

    out = os.path.join(workdir, 'rows.txt')
    subprocess.run([tool, strokes, out], env=env, check=True, capture_output=True)
    problems = []
    with open(out) as f:
        rows = [line.rstrip('\n').split('\t') for line in f]
    if sorted(row[0] for row in rows) != sorted(originals):
        problems.append('rows for %r' % sorted(row[0] for row in rows))
    for index, (path, md5, loaded, data) in enumerate(rows):
        text_file = os.path.join(workdir, 'text_%02d.txt' % index)
        with open(text_file, 'w') as f:
            f.write(loaded)
        if md5 != md5sum(text_file):
            problems.append('%s: MidiMD5 %s, md5sum %s' % (path, md5, md5sum(text_file)))
        original = originals.get(path)
        if original is None:
            continue
        expected = note_ons(original)
        if note_ons(mido.MidiFile(file=io.BytesIO(bytes.fromhex(loaded)))) != expected:
            problems.append('%s: the MIDI text holds other notes than the file' % path)
        mapped = note_ons(mido.MidiFile(file=io.BytesIO(bytes.fromhex(data))))
        if path.startswith('Kit7/'):
            wanted = sorted((t, 15, {38: 70, 36: 66}[n], v) for t, c, n, v in expected if n in (36, 38))
            if [(t, c, n) for t, c, n, v in mapped] != [(t, c, n) for t, c, n, v in wanted]:
                problems.append('%s: mapped to %r' % (path, mapped[:4]))
        elif mapped != expected:
            problems.append('%s: changed outside the mapped folder' % path)
    for problem in problems:
        print(problem)
    print('%d rows, %d problems' % (len(rows), len(problems)))
    return 1 if problems or not rows else 0


if __name__ == '__main__':
    sys.exit(main())
