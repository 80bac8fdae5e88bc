#!/usr/bin/env python3
"""The Windows worker under Wine against the Linux worker, each driven by its own ostrik-host:
both score the files of the worker tests with the same definitions, and must agree on every
outcome and every score (within 1e-6); both write the feature dump of every PE file, and the
documents must be the same bytes apart from "extra" (the path as each was given it), the
feature lists the same bytes.

  worker_compare.py --fixtures LINUX_WORKER_FIXTURES --models DIR
      --linux HOST_TOOL WORKER --windows EMULATOR HOST_TOOL.EXE WORKER.EXE [--also FILE...]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOLERANCE = 1e-6
EXTRA = re.compile(rb'"extra":"(?:[^"\\]|\\.)*"')


def run_side(label, command, files, dumps, models, name):
    """Runs one host tool over the files; the outcomes of the evaluations in order."""
    args = command + ["--name", name, "--notify-timeout", "120000",
                      "--plain", "--load-definitions", os.path.join(models, "pe"),
                      "--plain", "--load-script-definitions", os.path.join(models, "script")]
    for cls, path in files:
        args += ["--evaluate" if cls == "ML" else "--evaluate-script", path]
    for i, (path, out) in enumerate(dumps):
        request = {"request": "Command", "class": "ML", "id": "PEFeaturesToJson",
                   "CommandGUID": "dump-%d" % i, "FilePath": path, "JsonPath": out}
        args += ["--send", json.dumps(request)]
    args += ["--close"]
    # Files, not pipes: the emulator copies the program's errors out until the program has been
    # reaped, which a reader waiting for the end of a pipe would never do.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, timeout=600)
        out.seek(0)
        err.seek(0)
        printed, errors = out.read(), err.read()
    outcomes = []
    for line in printed.decode("utf-8", "replace").splitlines():
        try:
            message = json.loads(line)
        except ValueError:
            continue
        payload = message.get("payload") or {}
        if message.get("bus") == "notification" and payload.get("id") == "Evaluate":
            outcomes.append((payload.get("Success"), payload.get("Score")))
    if done.returncode != 0 or len(outcomes) != len(files):
        sys.stdout.write("%s: ostrik-host ended with %d after %d of %d evaluations\n%s\n"
                         % (label, done.returncode, len(outcomes), len(files),
                            errors.decode("utf-8", "replace")[-2000:]))
        return None
    return outcomes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--linux", nargs=2, required=True)
    parser.add_argument("--windows", nargs=3, required=True)
    parser.add_argument("--also", nargs="*", default=[])
    a = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ostrik-worker-compare-")
    try:
        listing = subprocess.run([a.fixtures, os.path.join(work, "files")], stdout=subprocess.PIPE, check=True)
        files = [tuple(line.split("\t", 1)) for line in listing.stdout.decode().splitlines() if "\t" in line]
        files += [("ML", path) for path in a.also]
        pe = [path for cls, path in files if cls == "ML" and os.path.exists(path)]
        sides = {}
        for label, command in (("linux", list(a.linux[:1]) + ["--worker", a.linux[1]]),
                               ("windows", list(a.windows[:2]) + ["--worker", a.windows[2]])):
            folder = os.path.join(work, label)
            os.makedirs(folder)
            dumps = [(path, os.path.join(folder, "%d.json" % i)) for i, path in enumerate(pe)]
            outcomes = run_side(label, command, files, dumps, a.models, "cmp%s%d" % (label, os.getpid()))
            if outcomes is None:
                return 1
            sides[label] = (outcomes, dumps)

        failures = 0
        for (cls, path), linux, windows in zip(files, sides["linux"][0], sides["windows"][0]):
            same = linux[0] == windows[0] and (linux[1] is None) == (windows[1] is None)
            if same and linux[1] is not None:
                same = abs(linux[1] - windows[1]) <= TOLERANCE
            if not same:
                failures += 1
                print("%s %s: linux %s, windows %s" % (cls, path, linux, windows))
        for (path, ours), (_, theirs) in zip(sides["linux"][1], sides["windows"][1]):
            for suffix, strip in (("", True), (".txt", False)):
                try:
                    with open(ours + suffix, "rb") as f:
                        left = f.read()
                    with open(theirs + suffix, "rb") as f:
                        right = f.read()
                except OSError as error:
                    failures += 1
                    print("%s: no feature file %s (%s)" % (path, suffix or ".json", error))
                    continue
                if strip:
                    left, right = EXTRA.sub(b'"extra":""', left), EXTRA.sub(b'"extra":""', right)
                if left != right:
                    failures += 1
                    at = next((i for i, (x, y) in enumerate(zip(left, right)) if x != y), min(len(left), len(right)))
                    print("%s: the %s files differ from byte %d: linux %r, windows %r"
                          % (path, suffix or ".json", at, left[max(0, at - 40):at + 40], right[max(0, at - 40):at + 40]))
        scored = sum(1 for outcome in sides["linux"][0] if outcome[1] is not None)
        print("%d files (%d scored), %d feature dumps: %d differences"
              % (len(files), scored, len(pe), failures))
        return 1 if failures or scored < 5 or len(pe) < 5 else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
