#!/usr/bin/env python3
# phases.py PROGRAM ARGS... - one compression's wall time split at its "Compressing" line into the index build and the encoding.
#
# Runs the command as given (the environment passes through, so
# TESSIVANE_THREADS=0 python3 bench/phases.py build/driver/Tessivane IN OUT 24 13312 i
# times a threaded run) with its console on a pseudo-terminal, so that its
# lines arrive as they are written and not when a pipe's buffer fills,
# reads it as it arrives and prints one line:
# the wall time, "index" from the start to the moment a line starts with
# "Compressing " (reading the input, the buffers and the index build),
# "encode" from there to the end, and the exit code. bench_compress splits
# its Tessivane rows the same way; this runs one configuration alone, which
# is what a quick comparison of two builds at 128 MiB needs.
import os
import pty
import subprocess
import sys
import time

if len(sys.argv) < 2:
    sys.exit("usage: phases.py PROGRAM ARGS...")
controller, terminal = pty.openpty()
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal)
os.close(terminal)
compressing = None
console = b"\n"  # the first line starts a line too
while True:
    try:
        chunk = os.read(controller, 65536)
    except OSError:  # EIO: the program has ended and closed the terminal
        break
    if not chunk:
        break
    # Only the new bytes and the line they may continue are looked at.
    console = console[-64:] + chunk
    if compressing is None and (b"\nCompressing " in console or b"\rCompressing " in console):
        compressing = time.monotonic()
os.close(controller)
child.wait()
end = time.monotonic()
split = compressing if compressing is not None else end
print("wall %.2f index %.2f encode %.2f rc %d" % (end - start, split - start, end - split, child.returncode))
sys.exit(0 if child.returncode == 0 else 1)
