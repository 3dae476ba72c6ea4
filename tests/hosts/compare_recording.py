#!/usr/bin/python3
# compare_recording.py RENDER RECORDING: whether RECORDING (a capture of a live host, silence
# around the sound) holds RENDER (the render tool's output for the same input) whole and
# nothing else: exit status 0 when it does, 1 with what is lost, changed or added.
# The two are aligned at the sound's first frame above -40 dBFS, refined to the frame that
# fits best; from there every frame of the render must be in the recording within LIMIT
# (lost audio, a gap of zeros or a jump move the rest by far more), and the recording is
# silent (within LIMIT) before and after it (added audio). Both are read through sox.
# compare_recording.py --damaged RENDER: whether the comparison refuses recordings made from
# RENDER that lose or add audio (exit status 0 when it refuses each).
# compare_recording.py --holds RENDER RECORDING: whether RECORDING, a WAV of 32-bit floats in
# two channels that jack-record may still be writing, already holds the render's end, as the
# sound's onset places it, and MARGIN after it: exit status 0 when it does, 1 when not yet,
# 2 when it is not such a WAV. It reads RECORDING itself: its header counts no frames yet.
import array
import operator
import subprocess
import sys

LIMIT = 1e-3  # -60 dBFS: a resampler at ratio 1 changes a sample by about 3e-4
ONSET = 0.01  # -40 dBFS
RATE = 48000
MARGIN = RATE // 2  # what a recording holds after the render's end, where added audio would show


def frames(name):
    raw = subprocess.run(["sox", "-V1", name, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "2", "-"],
                         stdout=subprocess.PIPE, check=True).stdout
    samples = array.array("f")
    samples.frombytes(raw)
    return samples[0::2], samples[1::2]


def growing(name):
    """The frames written so far to NAME, a WAV of 32-bit floats in two channels whose recorder
    may still be writing it: its header counts none of them until the recorder closes it."""
    with open(name, "rb") as file:
        data = file.read()
    if data[:4] != b"RIFF"[:len(data)] or data[8:12] != b"WAVE"[:max(0, len(data) - 8)]:
        raise ValueError("%s is not a WAV file" % name)
    position, floats = 12, False
    while position + 8 <= len(data):
        kind, size = data[position:position + 4], int.from_bytes(data[position + 4:position + 8], "little")
        if kind != b"data" and position + 8 + size > len(data):
            break  # a chunk of the header not all written yet
        if kind == b"fmt ":
            tag, channels, bits = (int.from_bytes(data[at:at + 2], "little") for at in (position + 8, position + 10,
                                                                                        position + 22))
            floats = (tag, channels, bits) == (3, 2, 32)
            if not floats:
                raise ValueError("%s holds format %d, %d channels of %d bits, not 32-bit floats in two channels"
                                 % (name, tag, channels, bits))
        elif kind == b"data" and floats:
            body = data[position + 8:]
            samples = array.array("f")
            samples.frombytes(body[:len(body) - len(body) % 8])  # a frame being written is left out
            return samples[0::2], samples[1::2]
        position += 8 + size + size % 2
    return array.array("f"), array.array("f")  # its header is not all written yet


def onset(channels, step=4800):
    left, right = channels
    for start in range(0, len(left), step):  # the first block with a frame above ONSET, at C speed
        part = slice(start, start + step)
        if max(max(map(abs, left[part])), max(map(abs, right[part]))) > ONSET:
            return next(i for i in range(start, min(len(left), start + step))
                        if max(abs(left[i]), abs(right[i])) > ONSET)
    return None


def seconds(frame):
    return "%.3f s" % (frame / RATE)


def runs(indices, join=240):
    """[first, last] of each run of the frames in indices (sorted), runs less than join apart
    taken as one (a sine's differences stay below any limit near its zero crossings)."""
    found = []
    for i in indices:
        if found and i <= found[-1][1] + join:
            found[-1][1] = i
        else:
            found.append([i, i])
    return found


def describe(found, limit=4):
    text = ", ".join("%s to %s" % (seconds(a), seconds(b + 1)) for a, b in found[:limit])
    return text + (" and %d more" % (len(found) - limit) if len(found) > limit else "")


def compare(render, recording):
    """The lines that say how RECORDING holds RENDER, and whether it holds it whole and alone."""
    (left, right), (wantLeft, wantRight) = recording, render
    length, recorded = len(wantLeft), len(left)
    first, start = onset(render), onset(recording)
    if first is None:
        return ["the render is silent"], False
    if start is None:
        return ["the recording is silent"], False
    # Where the render's frame 0 lies in the recording: the onsets' distance, give or take the
    # frames a threshold crossing may move by; the best fit over the render's first 0.1 s.
    span = range(first, min(length, first + RATE // 10))

    def error(offset):
        return max((max(abs(left[i + offset] - wantLeft[i]), abs(right[i + offset] - wantRight[i])) for i in span
                    if 0 <= i + offset < recorded), default=float("inf"))

    offset = min(range(start - first - 2, start - first + 3), key=error)
    end = offset + length
    lines, whole = ["the render's %d frames lie %s into the recording of %d frames" % (length, seconds(offset),
                                                                                        recorded)], True
    if offset < 0:
        lines.append("the recording starts %s into the render: the render's start is not in it" % seconds(-offset))
        whole = False
    if end > recorded:
        lines.append("the recording ends %s before the render: the render's last %s are not in it"
                     % (seconds(end - recorded), seconds(end - recorded)))
        whole = False
    held = range(max(0, -offset), min(length, recorded - offset))

    def largest(have, want):  # the largest difference over what the recording holds, at C speed
        return max(map(abs, map(operator.sub, have[held.start + offset:held.stop + offset],
                                want[held.start:held.stop])), default=0.0)

    if max(largest(left, wantLeft), largest(right, wantRight)) > LIMIT:
        differ, silent, worst = [], 0, (0.0, 0)
        for i in held:
            j = i + offset
            d = max(abs(left[j] - wantLeft[i]), abs(right[j] - wantRight[i]))
            if d > LIMIT:
                differ.append(i)
                silent += abs(left[j]) <= LIMIT and abs(right[j]) <= LIMIT
                worst = max(worst, (d, i))
        lines.append("the recording differs from the render by more than %g in %d frames, the largest %.4f at %s of"
                     " the render; %d of them silent where the render is not; where (in seconds of the render): %s"
                     % (LIMIT, len(differ), worst[0], seconds(worst[1]), silent, describe(runs(differ))))
        whole = False
    else:
        lines.append("every frame of the render%s is in it within %g"
                     % ("" if len(held) == length else " that it holds", LIMIT))
    outside = (slice(0, max(0, offset)), slice(max(0, end), recorded))
    if max(max(map(abs, channel[part]), default=0.0) for channel in (left, right) for part in outside) > LIMIT:
        added = [i for i in range(recorded) if (i < offset or i >= end) and (abs(left[i]) > LIMIT or abs(right[i]) > LIMIT)]
        lines.append("the recording holds sound above %g outside the render in %d frames (in seconds of the"
                     " recording): %s" % (LIMIT, len(added), describe(runs(added))))
        whole = False
    return lines, whole


def holds(render, recording):
    """Whether RECORDING holds RENDER's end and MARGIN after it, where the onsets place the render
    (give or take the frames compare() may move it by)."""
    first, start = onset(render), onset(recording)
    if first is None:
        return True  # nothing to wait for: the comparison says so
    return start is not None and len(recording[0]) >= start - first + 2 + len(render[0]) + MARGIN


def damaged(render):
    """Recordings made from RENDER that lose or add audio, by what they do."""
    def silence(count):
        return array.array("f", bytes(4 * count))

    def edit(make):
        return tuple(make(channel) for channel in render)

    lead, second = silence(RATE // 2), RATE
    return {
        "holds only the render's first 0.41 s": edit(lambda c: lead + c[:41 * RATE // 100] + silence(4 * RATE)),
        "has a period of zeros 1 s into the render": edit(lambda c: lead + c[:second] + silence(512) + c[second:] + lead),
        "holds the render twice": edit(lambda c: lead + c + c + lead),
        "ends 0.5 s before the render": edit(lambda c: lead + c[:len(c) - RATE // 2]),
        "starts 0.5 s into the render": edit(lambda c: c[RATE // 2:] + lead),
    }


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--damaged":
        render, taken = frames(arguments[1]), 0
        for name, recording in damaged(render).items():
            lines, whole = compare(render, recording)
            print("a recording that %s: %s" % (name, "taken for whole" if whole else "refused"))
            if whole:
                print("\n".join("  " + line for line in lines))
                taken += 1
        return 1 if taken else 0
    if len(arguments) == 3 and arguments[0] == "--holds":
        try:
            recording = growing(arguments[2])
        except (OSError, ValueError) as fault:
            print(fault)
            return 2
        return 0 if holds(frames(arguments[1]), recording) else 1
    if len(arguments) == 2:
        lines, whole = compare(frames(arguments[0]), frames(arguments[1]))
        print("\n".join(lines))
        return 0 if whole else 1
    sys.exit("usage: compare_recording.py RENDER RECORDING | --damaged RENDER | --holds RENDER RECORDING")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
