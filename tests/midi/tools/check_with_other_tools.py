#!/usr/bin/python3
"""Checks our MIDI file reader and writer against mido and midicsv.

check_with_other_tools.py TOOL WORKDIR read|write|tool|record

read:  mido writes 50 seeded random files (format 0 and 1, 1 to 8 tracks, running status,
       sysex, meta events, pitch bend, 96 to 960 ticks); our reader and merge must list the
       same absolute-time channel events as mido's merged tracks, velocity-0 note-ons read
       as note-offs.
write: our writer saves 50 seeded random files; mido must read each with format 1 when it
       has several tracks (else 0) and the same channel events per track, and midicsv must
       list the same channel events.
tool:  mido writes 20 seeded grooves; each runs batch by batch through our "cMidiTool" block
       (Transpose 12, FixNoteOnNoteOff on) and our writer saves the result; in what mido reads
       back every note is 12 higher at the same tick, every note-on has its note-off, and the
       other channel events are unchanged.
record: mido writes 20 seeded grooves; each plays through our "cMidiPlayer" into an armed
       "cMidiRecorder" and our writer saves the scratch pad as one track at 1920 ticks; mido
       reads the same notes in the same order, each within one tick of its place in the
       sequence our reader made of the groove.
"""
import os
import random
import subprocess
import sys

import mido

FILES = 50


def status_of(msg):
    """(status, data1, data2) of a mido channel message, as our reader stores it."""
    raw = msg.bytes()
    status = raw[0]
    data1 = raw[1] if len(raw) > 1 else 0
    data2 = raw[2] if len(raw) > 2 else 0
    if status & 0xF0 == 0x90 and data2 == 0:
        status = 0x80 | (status & 0x0F)
    return status, data1, data2


def channel_events(track):
    time, out = 0, []
    for msg in track:
        time += msg.time
        if not msg.is_meta and msg.type != 'sysex':
            out.append((time,) + status_of(msg))
    return out


def random_message(rng):
    kind = rng.randrange(12)
    channel = rng.randrange(16)
    note = rng.randrange(128)
    if kind < 3:
        return mido.Message('note_on', channel=channel, note=note, velocity=rng.choice([0, rng.randrange(1, 128)]))
    if kind < 5:
        return mido.Message('note_off', channel=channel, note=note, velocity=rng.randrange(128))
    if kind == 5:
        return mido.Message('control_change', channel=channel, control=rng.randrange(128), value=rng.randrange(128))
    if kind == 6:
        return mido.Message('program_change', channel=channel, program=rng.randrange(128))
    if kind == 7:
        return mido.Message('aftertouch', channel=channel, value=rng.randrange(128))
    if kind == 8:
        return mido.Message('polytouch', channel=channel, note=note, value=rng.randrange(128))
    if kind == 9:
        return mido.Message('pitchwheel', channel=channel, pitch=rng.randrange(-8192, 8192))
    if kind == 10:
        return mido.Message('sysex', data=[rng.randrange(128) for _ in range(rng.randrange(0, 20))])
    return rng.choice([
        mido.MetaMessage('text', text='t' * rng.randrange(0, 30)),
        mido.MetaMessage('marker', text='m'),
        mido.MetaMessage('set_tempo', tempo=rng.randrange(200000, 1000000)),
        mido.MetaMessage('time_signature', numerator=rng.choice([3, 4, 6]), denominator=rng.choice([4, 8])),
        mido.MetaMessage('track_name', name='n' * rng.randrange(0, 200)),
    ])


def mido_file(seed):
    rng = random.Random(seed)
    file_type = rng.choice([0, 1])
    tracks = 1 if file_type == 0 else rng.randrange(1, 9)
    midi = mido.MidiFile(type=file_type, ticks_per_beat=rng.randrange(96, 961))
    for _ in range(tracks):
        track = mido.MidiTrack()
        for _ in range(rng.randrange(0, 60)):
            msg = random_message(rng)
            # Runs of one message kind, so running status is common.
            for _ in range(rng.choice([1, 1, 3])):
                track.append(msg.copy(time=rng.choice([0, rng.randrange(0, 1000)])))
        midi.tracks.append(track)
    return midi


def run_tool(tool, *args):
    return subprocess.run([tool] + list(args), check=True, capture_output=True, text=True).stdout.splitlines()


def check_reader(tool, workdir):
    failures = 0
    for seed in range(FILES):
        midi = mido_file(seed)
        path = os.path.join(workdir, 'mido_%02d.mid' % seed)
        midi.save(path)
        lines = run_tool(tool, 'read', path)
        ours = [tuple(int(v) for v in line.split()) for line in lines[1:]]
        theirs = channel_events(mido.merge_tracks(midi.tracks))
        if not lines[0].startswith('result 0') or ours != theirs:
            failures += 1
            print('seed %d: our reader differs from mido (%s)' % (seed, lines[0]))
    return failures


MIDICSV_TYPES = {
    'Note_off_c': 0x80, 'Note_on_c': 0x90, 'Poly_aftertouch_c': 0xA0, 'Control_c': 0xB0,
    'Program_c': 0xC0, 'Channel_aftertouch_c': 0xD0, 'Pitch_bend_c': 0xE0,
}


def midicsv_events(path, tracks):
    out = [[] for _ in range(tracks)]
    text = subprocess.run(['midicsv', path], check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        cells = [c.strip() for c in line.split(',')]
        if len(cells) < 4 or cells[2] not in MIDICSV_TYPES:
            continue
        track, time, channel = int(cells[0]) - 1, int(cells[1]), int(cells[3])
        values = [int(c) for c in cells[4:]]
        status = MIDICSV_TYPES[cells[2]] | channel
        if status & 0xF0 == 0xE0:
            data1, data2 = values[0] & 0x7F, values[0] >> 7
        else:
            data1, data2 = values[0], values[1] if len(values) > 1 else 0
        out[track].append((time, status, data1, data2))
    return out


def check_writer(tool, workdir):
    failures = 0
    for seed in range(FILES):
        path = os.path.join(workdir, 'ours_%02d.mid' % seed)
        lines = run_tool(tool, 'write', str(seed), path)
        midi = mido.MidiFile(path)
        expected = [[] for _ in midi.tracks]
        for line in lines:
            values = [int(v) for v in line.split()]
            expected[values[0]].append(tuple(values[1:]))
        problems = []
        if midi.type != (1 if len(midi.tracks) > 1 else 0):
            problems.append('format %d with %d tracks' % (midi.type, len(midi.tracks)))
        if [channel_events(t) for t in midi.tracks] != expected:
            problems.append('mido lists other events')
        if midicsv_events(path, len(midi.tracks)) != expected:
            problems.append('midicsv lists other events')
        if problems:
            failures += 1
            print('seed %d: %s' % (seed, ', '.join(problems)))
    return failures


def groove(seed):
    """A drum groove on channel 10 with a bass line and controllers, overlapping notes included."""
    rng = random.Random(seed)
    midi = mido.MidiFile(type=rng.choice([0, 1]), ticks_per_beat=rng.choice([96, 480, 960]))
    ticks = midi.ticks_per_beat // 4
    timed = []
    for step in range(rng.randrange(8, 65)):
        at = step * ticks + rng.randrange(0, ticks // 3)
        for note in rng.sample([36, 38, 42, 46, 49, 51], rng.randrange(0, 3)):
            timed.append((at, mido.Message('note_on', channel=9, note=note, velocity=rng.randrange(1, 128))))
            timed.append((at + rng.randrange(1, ticks), mido.Message('note_on', channel=9, note=note, velocity=0)))
        if rng.random() < 0.3:
            note = rng.randrange(30, 90)
            timed.append((at, mido.Message('note_on', channel=1, note=note, velocity=rng.randrange(1, 128))))
            timed.append((at + rng.randrange(1, 4 * ticks), mido.Message('note_off', channel=1, note=note)))
        if rng.random() < 0.2:
            timed.append((at, mido.Message('control_change', channel=1, control=7, value=rng.randrange(128))))
        if rng.random() < 0.1:
            timed.append((at, mido.Message('pitchwheel', channel=1, pitch=rng.randrange(-8192, 8192))))
    # A note is released before it is struck again, as a player would.
    timed.sort(key=lambda item: (item[0], 0 if is_note_off(item[1]) else 1))
    tracks = [mido.MidiTrack() for _ in range(1 if midi.type == 0 else 2)]
    last = [0] * len(tracks)
    for at, msg in timed:
        t = 0 if midi.type == 0 or msg.channel == 9 else 1
        tracks[t].append(msg.copy(time=at - last[t]))
        last[t] = at
    midi.tracks.extend(tracks)
    return midi


def is_note_off(msg):
    return msg.type == 'note_off' or (msg.type == 'note_on' and msg.velocity == 0)


def check_tool(tool, workdir):
    failures = 0
    for seed in range(20):
        source = os.path.join(workdir, 'groove_%02d.mid' % seed)
        result = os.path.join(workdir, 'groove_%02d_up.mid' % seed)
        midi = groove(seed)
        midi.save(source)
        subprocess.run([tool, 'transpose', source, result], check=True)
        expected = []
        for time, status, data1, data2 in channel_events(mido.merge_tracks(midi.tracks)):
            if status & 0xE0 == 0x80:  # note-on and note-off
                data1 += 12
            expected.append((time, status, data1, data2))
        # The block sends a note-off with the velocity it was given; a note-on of velocity 0
        # leaves it as a note-off, which status_of already reads as one.
        theirs = channel_events(mido.merge_tracks(mido.MidiFile(result).tracks))
        problems = []
        if sorted(theirs) != sorted(expected):
            problems.append('other events than the input 12 higher')
        sounding = {}
        for time, status, data1, data2 in theirs:
            key = (status & 0x0F, data1)
            if status & 0xF0 == 0x90:
                sounding[key] = sounding.get(key, 0) + 1
            elif status & 0xF0 == 0x80 and sounding.get(key, 0) > 0:
                sounding[key] -= 1
        if any(sounding.values()):
            problems.append('note-ons without their note-off')
        if problems:
            failures += 1
            print('seed %d: %s' % (seed, ', '.join(problems)))
    return failures


def notes_of(events):
    """The note-ons and note-offs of (time, status, data1, data2) events, a note-on of
    velocity 0 as a note-off."""
    out = []
    for time, status, data1, data2 in events:
        if status & 0xF0 == 0x90 and data2 == 0:
            status = 0x80 | (status & 0x0F)
        if status & 0xE0 == 0x80:
            out.append((time, status, data1, data2))
    return out


def check_record(tool, workdir):
    failures = 0
    for seed in range(20):
        source = os.path.join(workdir, 'groove_%02d.mid' % seed)
        result = os.path.join(workdir, 'groove_%02d_recorded.mid' % seed)
        groove(seed).save(source)
        lines = run_tool(tool, 'record', source, result)
        expected = notes_of([tuple(int(v) for v in line.split()) for line in lines])
        recorded = mido.MidiFile(result)
        theirs = notes_of(channel_events(mido.merge_tracks(recorded.tracks)))
        problems = []
        if recorded.ticks_per_beat != 1920 or len(recorded.tracks) != 1:
            problems.append('%d ticks, %d tracks' % (recorded.ticks_per_beat, len(recorded.tracks)))
        if [e[1:] for e in theirs] != [e[1:] for e in expected]:
            problems.append('other notes than the sequence (%d, %d)' % (len(theirs), len(expected)))
        else:
            late = [(a[0], b[0]) for a, b in zip(theirs, expected) if abs(a[0] - b[0]) > 1]
            if late:
                problems.append('notes off their place: %s' % late[:5])
        if problems:
            failures += 1
            print('seed %d: %s' % (seed, ', '.join(problems)))
    return failures


def main():
    tool, workdir, which = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(workdir, exist_ok=True)
    checks = {'read': check_reader, 'write': check_writer, 'tool': check_tool, 'record': check_record}
    failures = checks[which](tool, workdir)
    print('%d files differ' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
