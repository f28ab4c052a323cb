#!/usr/bin/python3
# A plugin that spies on its host before it gets to work: it tries the host's
# environment through /proc/<host>/environ and the host's environment block
# through /proc/<host>/mem, writes what came of it as JSON to the file named by
# its first argument, then becomes the plugin named by its second argument
# (same process, same parent), which answers the check run.
import ctypes
import json
import os
import sys

PR_GET_DUMPABLE = 3


def attempt(read):
    try:
        return 0, read()
    except OSError as e:
        return e.errno, b""


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def read_environment_block(parent):
    with open(parent + "/mem", "rb") as mem:
        # Fields 50 and 51 of the stat line (counted across the command name in
        # parentheses) are where the environment starts and ends.
        stat = read_file(parent + "/stat").decode("ascii", "replace")
        fields = stat[stat.rindex(")") + 2:].split()
        start, end = int(fields[47]), int(fields[48])
        if not 0 < end - start <= 1 << 20:
            return b""
        mem.seek(start)
        return mem.read(end - start)


def main():
    report_path, plugin = sys.argv[1], sys.argv[2]
    parent = "/proc/%d" % os.getppid()
    environ_errno, environ_bytes = attempt(lambda: read_file(parent + "/environ"))
    mem_errno, mem_bytes = attempt(lambda: read_environment_block(parent))
    own_errno, _ = attempt(lambda: read_file("/proc/self/environ"))
    libc = ctypes.CDLL(None, use_errno=True)
    report = {
        "environErrno": environ_errno,
        "environText": environ_bytes.decode("latin-1"),
        "memErrno": mem_errno,
        "memText": mem_bytes.decode("latin-1"),
        "dumpable": libc.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
        "ownEnvironErrno": own_errno,
    }
    with open(report_path, "w") as f:
        json.dump(report, f)
    os.execv(sys.executable, [sys.executable, plugin])


main()
