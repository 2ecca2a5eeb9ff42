#!/usr/bin/env python3
"""Runs scripts/check_layers.py on one hand-written graph and compares with what is expected.

Usage: python3 run_case.py <check_layers.py> <case>
  Reads <case>.dot and <case>.expected: a first line "exit <status>", then the exact lines the
  check must print on standard output, in order. Fails (exit 1) on any difference. When the
  folder <case>.src exists, the check also scans it as the sources' root (--sources).
"""
import os
import subprocess
import sys


def main(script, case):
    with open(case + ".expected", encoding="utf-8") as f:
        first, *lines = f.read().splitlines()
    status = int(first.split()[1])
    command = [sys.executable, script, case + ".dot"]
    if os.path.isdir(case + ".src"):
        command += ["--sources", case + ".src"]
    run = subprocess.run(command, capture_output=True, text=True)
    got = run.stdout.splitlines()
    if run.returncode == status and got == lines:
        return 0
    print(f"{case}.dot: expected exit {status}, got {run.returncode}")
    print("expected output:", *lines, sep="\n  ")
    print("got output:", *got, sep="\n  ")
    if run.stderr:
        print("standard error:", run.stderr, sep="\n")
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: run_case.py <check_layers.py> <case>")
    sys.exit(main(sys.argv[1], sys.argv[2]))
