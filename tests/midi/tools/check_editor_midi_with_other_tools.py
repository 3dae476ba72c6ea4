#!/usr/bin/python3
"""Checks the editor's MIDI file procedures against mido and midicsv.

check_editor_midi_with_other_tools.py TOOL WORKDIR

For 20 seeded grooves that mido writes (formats 0 and 1, several resolutions, a tempo and a
time signature), TOOL loads the file from Lua with loadMidiFile, saves the table with
saveMidiFile, and saves the file's sequence objects with saveMidiFileFromEvents. mido must read
the table's file with the same channel events as the groove's merged tracks, and midicsv must
list them too; mido must read the events' file with the groove's tempo (within a microsecond of
the rounding through beats per minute), time signature, the name "Take 1" and the groove's
notes at 960 ticks per quarter note (each within one tick).
"""
import os
import random
import subprocess
import sys

import mido

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_beatdb_with_other_tools import rerooted_env  # noqa: E402
from check_with_other_tools import channel_events, groove, midicsv_events, notes_of  # noqa: E402

GROOVES = 20


def with_meta(midi, seed):
    rng = random.Random(1000 + seed)
    tempo = rng.choice([400000, 500000, 612245, 923077])
    numerator, denominator = rng.choice([(3, 4), (4, 4), (6, 8), (7, 8)])
    midi.tracks[0].insert(0, mido.MetaMessage('time_signature', numerator=numerator, denominator=denominator))
    midi.tracks[0].insert(0, mido.MetaMessage('set_tempo', tempo=tempo))
    return tempo, numerator, denominator


def main():
    tool, workdir = sys.argv[1], sys.argv[2]
    env = rerooted_env(workdir)
    user = os.path.join(workdir, 'data', 'Halverd', '-1')
    os.makedirs(user, exist_ok=True)
    failures = 0
    for seed in range(GROOVES):
        midi = groove(seed)
        tempo, numerator, denominator = with_meta(midi, seed)
        midi.save(os.path.join(user, 'in.mid'))
        for name in ('out.mid', 'events.mid'):
            if os.path.exists(os.path.join(user, name)):
                os.remove(os.path.join(user, name))
        run = subprocess.run([tool], env=env, capture_output=True, text=True)
        problems = []
        if run.returncode != 0:
            problems.append('the tool failed: %s' % run.stderr.strip()[-300:])
        else:
            expected = sorted(channel_events(mido.merge_tracks(midi.tracks)))
            out = os.path.join(user, 'out.mid')
            saved = mido.MidiFile(out)
            if sorted(channel_events(mido.merge_tracks(saved.tracks))) != expected:
                problems.append('mido reads other events from the saved table')
            if sorted(e for track in midicsv_events(out, len(saved.tracks)) for e in track) != expected:
                problems.append('midicsv lists other events from the saved table')

            events = mido.MidiFile(os.path.join(user, 'events.mid'))
            metas = {msg.type: msg for msg in events.tracks[0] if msg.is_meta}
            if events.ticks_per_beat != 960 or len(events.tracks) != 1:
                problems.append('%d ticks, %d tracks' % (events.ticks_per_beat, len(events.tracks)))
            if 'set_tempo' not in metas or abs(metas['set_tempo'].tempo - tempo) > 1:
                problems.append('tempo %r, not %d' % (metas.get('set_tempo'), tempo))
            signature = metas.get('time_signature')
            if signature is None or (signature.numerator, signature.denominator) != (numerator, denominator):
                problems.append('time signature %r' % signature)
            if 'track_name' not in metas or metas['track_name'].name != 'Take 1':
                problems.append('track name %r' % metas.get('track_name'))
            scale = 960 / midi.ticks_per_beat
            wanted = [(round(t * scale), s, d1, d2)
                      for t, s, d1, d2 in notes_of(channel_events(mido.merge_tracks(midi.tracks)))]
            theirs = notes_of(channel_events(events.tracks[0]))
            if sorted(e[1:] for e in theirs) != sorted(e[1:] for e in wanted):
                problems.append('other notes (%d, %d)' % (len(theirs), len(wanted)))
            else:
                placed = sorted(wanted, key=lambda e: e[1:] + (e[0],))
                found = sorted(theirs, key=lambda e: e[1:] + (e[0],))
                late = [(a[0], b[0]) for a, b in zip(found, placed) if abs(a[0] - b[0]) > 1]
                if late:
                    problems.append('notes off their place: %s' % late[:5])
        if problems:
            failures += 1
            print('seed %d: %s' % (seed, ', '.join(problems)))
    print('%d grooves differ' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
