#!/usr/bin/env python3
# Writes N small files of random bytes (256 B to 4 KiB) under ROOT, 100 to a directory:
# ROOT/d000/f000000.txt, ... New bytes on every call.
import os
import sys

root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
        f.write(os.urandom(256 + (i * 37) % 3840))
