#!/usr/bin/python3
"""The first week's host scripts through the whole stack, on a tiny model:
kivrel_first_week writes them, first_week_host.py runs them through
kivrel_biohost (each user on a machine of its own) and counts every press
of the scripts on its day, and kivrel_first_week --compare reads its JSON.
A folder that holds no scripts is refused in one line, without a traceback.

    first_week_host_check.py BIN_DIR RUNNER
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def check(ok, what):
    if not ok:
        sys.stderr.write("first_week_host_check: %s\n" % what)
        sys.exit(1)


def main():
    binaries, runner = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="kivrel_first_week_check_") as work:
        refused = subprocess.run([sys.executable, runner, "--bin", binaries, "--scripts", work, "--out",
                                  os.path.join(work, "x.json")], capture_output=True, text=True)
        check(refused.returncode == 1 and "not a folder of kivrel_first_week --host-scripts" in refused.stderr
              and "Traceback" not in refused.stderr, "an empty folder is not refused in one line: %s" % refused.stderr)

        scripts = os.path.join(work, "scripts")
        model = ["--users", "2", "--days", "2", "--unlocks-per-day", "1", "--impostors-per-day", "1", "--seed", "5"]
        written = subprocess.run([os.path.join(binaries, "kivrel_first_week")] + model + ["--host-scripts", scripts],
                                 capture_output=True, text=True)
        check(written.returncode == 0, "the scripts were not written: %s" % written.stderr)
        out = os.path.join(work, "host.json")
        ran = subprocess.run([sys.executable, runner, "--bin", binaries, "--scripts", scripts, "--out", out,
                              "--workers", "2", "--machines", os.path.join(work, "machines")],
                             capture_output=True, text=True)
        check(ran.returncode == 0, "the scripts did not run: %s %s" % (ran.stdout, ran.stderr))
        with open(out) as f:
            doc = json.load(f)

        # Every press of the scripts, by day and kind, from their comments.
        presses = {}
        for name in sorted(os.listdir(scripts)):
            if not name.endswith(".txt"):
                continue
            with open(os.path.join(scripts, name)) as f:
                for line in f:
                    m = re.match(r"identify \S+\s+# (genuine|impostor), day (\d+) ", line)
                    if m:
                        key = (int(m.group(2)), m.group(1))
                        presses[key] = presses.get(key, 0) + 1
        check(len(doc["days"]) == 2, "two days: %s" % doc["days"])
        for day in doc["days"]:
            c = day["counts"]
            d = day["day"]
            # A genuine press of a finger that did not enroll is not counted.
            check(c["unlocks"] <= presses.get((d, "genuine"), 0), "day %d: unlocks %d" % (d, c["unlocks"]))
            check(c["impostor_presses"] == presses.get((d, "impostor"), 0),
                  "day %d: impostor presses %d of %d" % (d, c["impostor_presses"], presses.get((d, "impostor"), 0)))
            check(c["genuine"] + c["unlocks_refused"] == c["unlocks"], "day %d: unlocks add up" % d)
            check(c["impostor"] + c["impostor_refused"] == c["impostor_presses"], "day %d: impostor presses add up" % d)
            check(day["false_reject"] == {"count": c["rejects"], "of": c["genuine"]}, "day %d: false rejects" % d)
            check(day["false_accept"] == {"count": c["accepts"], "of": c["impostor"]}, "day %d: false accepts" % d)
        check(sum(d["counts"]["unlocks"] for d in doc["days"]) > 0, "no unlock was counted")

        compared = subprocess.run([os.path.join(binaries, "kivrel_first_week"), "--compare", out, out],
                                  capture_output=True, text=True)
        check(compared.returncode == 0 and re.search(r"^all .* yes ", compared.stdout, re.M) is not None,
              "the comparison of a run with itself: %s %s" % (compared.stdout, compared.stderr))


if __name__ == "__main__":
    main()
