#!/usr/bin/python3
"""The first week through the whole stack.

Runs the users' weeks that `kivrel_first_week --host-scripts DIR` wrote (one
kivrel_biohost script per user: the enrollments, then a wait step before
every press and an identify step for it) through kivrel_biohost, each user
on a machine of its own (a fresh KIVREL_ROOT whose key file KivrelSrv
writes first), so that every user's identify policy lives in a process of
its own as on the user's machine: the plug-in, the driver over TLS on the
simulated sensor, the template database, the engine's update thread
learning every match. The host's wait steps move the machine's clock as
the plan says (real time between two steps adds to them: some tenths of a
second per step).

Counts every press by day as kivrel_first_week does (false rejects over the
genuine presses whose touch was compared, false accepts over the impostor
presses; a press whose every touch the stack refused is counted apart; a
genuine press of a finger that did not enroll is not counted) and writes
them as JSON in the tool's layout, so that

    kivrel_first_week --compare TOOL.json HOST.json

prints both side by side with their 95 % intervals. The host's output does
not say whether a match was learned (the update thread stores a template
only when the matcher learned the touch), so the impostors are followed as
accepted: the templates that accepted an impostor, and the false accepts by
such a template after its first (the tool counts both, and the learned ones
apart).

    /usr/bin/python3 tools/bench/programs/first_week/first_week_host.py --bin build/rel/bin --scripts DIR --out HOST.json
        [--workers 3] [--machines DIR]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

IDENTIFY_LINE = re.compile(r"^identify (\S+):(\d+)\s+# (genuine|impostor), day (\d+) ")
ENROLL_LINE = re.compile(r"^enroll (\S+):(\d+)\b")
TOUCH = re.compile(r"^identify a touch of (\S+) finger (\d+)$")
ENROLLING = re.compile(r"^enroll (\S+) finger (\d+)$")
IDENTIFIED = re.compile(r"^  identified: (\S+) finger (\d+)( \(wrong\))?$")
NO_MATCH = re.compile(r"^  identified: no match at (\S+): ")
COUNTS = ["unlocks", "unlocks_refused", "genuine", "rejects", "other_finger", "impostor_presses",
          "impostor_refused", "impostor", "accepts", "comparisons", "accepts_after_accepted"]


def fail(message):
    sys.stderr.write("first_week_host: %s\n" % message)
    sys.exit(1)


def read_plan(scripts):
    try:
        with open(os.path.join(scripts, "plan.json")) as f:
            plan = json.load(f)
        settings = plan["settings"]
        users = [(u["user"], os.path.join(scripts, u["script"])) for u in plan["users"]]
    except (OSError, ValueError, KeyError, TypeError) as e:
        fail("%s: not a folder of kivrel_first_week --host-scripts: %s" % (scripts, e))
    return settings, users


def script_presses(path):
    """The presses of a script in order: (name, finger, genuine, day)."""
    presses = []
    with open(path) as f:
        for line in f:
            m = IDENTIFY_LINE.match(line)
            if m:
                presses.append((m.group(1), int(m.group(2)), m.group(3) == "genuine", int(m.group(4))))
    return presses


def run_user(binaries, seed, user, script, machines):
    root = os.path.join(machines, "user_%02d" % user)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    env = dict(os.environ, KIVREL_ROOT=root)
    service = subprocess.run([os.path.join(binaries, "KivrelSrv")], env=env, capture_output=True, text=True)
    if service.returncode != 0:
        return user, None, "KivrelSrv: exit %d: %s" % (service.returncode, service.stderr.strip())
    host = subprocess.run([os.path.join(binaries, "kivrel_biohost"), "--seed", str(seed), "--script", script],
                          env=env, capture_output=True, text=True)
    with open(os.path.join(root, "host.log"), "w") as log:
        log.write(host.stdout)
        log.write(host.stderr)
    if host.returncode not in (0, 3):
        return user, None, "kivrel_biohost: exit %d (its output: %s)" % (host.returncode,
                                                                        os.path.join(root, "host.log"))
    return user, host.stdout, ""


def outcomes(output):
    """The enrolled fingers and, per identify step in order, (name, finger)
    identified, "no match" or "refused"."""
    enrolled = set()
    results = []
    lines = output.splitlines()
    for k, line in enumerate(lines):
        m = ENROLLING.match(line)
        if m:
            for after in lines[k + 1:k + 60]:
                if after.startswith("  enrolled after "):
                    enrolled.add((m.group(1), int(m.group(2))))
                    break
                if not after.startswith("    touch"):
                    break
            continue
        if not TOUCH.match(line):
            continue
        result = None
        for after in lines[k + 1:k + 8]:
            found = IDENTIFIED.match(after)
            if found:
                result = (found.group(1), int(found.group(2)))
                break
            missed = NO_MATCH.match(after)
            if missed:
                result = "refused" if missed.group(1) in ("capture", "accept") else "no match"
                break
        results.append(result)
    return enrolled, results


def count(days, user, presses, enrolled, results):
    if len(presses) != len(results) or any(r is None for r in results):
        return "the host's output does not give one result per press (%d presses, %d results)" % (
            len(presses), len(results))
    name = "u%02d" % user
    accepted_before = set()  # templates that accepted an impostor
    for (owner, finger, genuine, day), result in zip(presses, results):
        c = days[min(day, len(days) - 1)]
        templates = sum(1 for who, _ in enrolled if who == name)
        if templates == 0 or (genuine and (owner, finger) not in enrolled):
            continue
        if genuine:
            c["unlocks"] += 1
            if result == "refused":
                c["unlocks_refused"] += 1
                continue
            c["genuine"] += 1
            if result == "no match":
                c["rejects"] += 1
            elif result != (owner, finger):
                c["other_finger"] += 1
            continue
        c["impostor_presses"] += 1
        if result == "refused":
            c["impostor_refused"] += 1
            continue
        c["impostor"] += 1
        c["comparisons"] += templates
        if result == "no match":
            continue
        c["accepts"] += 1
        if result in accepted_before:
            c["accepts_after_accepted"] += 1
        accepted_before.add(result)
    return ""


def rate(k, n):
    return {"count": k, "of": n}


def day_json(c, accepted_templates, day=None):
    out = {} if day is None else {"day": day}
    out["counts"] = c
    out["false_reject"] = rate(c["rejects"], c["genuine"])
    out["false_accept"] = rate(c["accepts"], c["impostor"])
    out["false_accept_per_template"] = rate(c["accepts"], c["comparisons"])
    out["accepted_impostor"] = {"templates_by_the_end": accepted_templates,
                                "false_accepts_from_them": c["accepts_after_accepted"]}
    return out


def main():
    parser = argparse.ArgumentParser(description="The first week's scripts through the whole stack.")
    parser.add_argument("--bin", required=True, help="the build's bin folder (kivrel_biohost, KivrelSrv, modules)")
    parser.add_argument("--scripts", required=True, help="the folder kivrel_first_week --host-scripts wrote")
    parser.add_argument("--out", required=True, help="the JSON to write")
    parser.add_argument("--workers", type=int, default=1, help="users run side by side (default 1)")
    parser.add_argument("--machines", help="keep every user's machine folder and host log here")
    args = parser.parse_args()
    if args.workers < 1 or args.workers > 64:
        fail("--workers: %d is not from 1 to 64" % args.workers)
    for program in ("kivrel_biohost", "KivrelSrv"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            fail("--bin: no %s in %s" % (program, args.bin))
    out_folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(out_folder):
        fail("--out: no folder %s" % out_folder)
    settings, users = read_plan(args.scripts)
    machines = args.machines or tempfile.mkdtemp(prefix="kivrel_first_week_host_")
    os.makedirs(machines, exist_ok=True)
    start = time.time()
    days = [{name: 0 for name in COUNTS} for _ in range(settings["days"])]
    accepted = {}  # by day: templates that accepted an impostor by then
    failed = []
    done = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        runs = [pool.submit(run_user, args.bin, settings["seed"], user, script, machines) for user, script in users]
        for run in concurrent.futures.as_completed(runs):
            user, output, error = run.result()
            done += 1
            sys.stderr.write("\rfirst_week_host: users %d/%d (%.0f s)   " % (done, len(users), time.time() - start))
            sys.stderr.flush()
            if output is None:
                failed.append("user %d: %s" % (user, error))
                continue
            script = dict(users)[user]
            presses = script_presses(script)
            enrolled, results = outcomes(output)
            error = count(days, user, presses, enrolled, results)
            if error:
                failed.append("user %d: %s" % (user, error))
                continue
            first = {}
            for (owner, finger, genuine, day), result in zip(presses, results):
                if not genuine and isinstance(result, tuple) and result not in first:
                    first[result] = day
            for template, day in first.items():
                for d in range(day, settings["days"]):
                    accepted.setdefault(d, set()).add((user, template))
    sys.stderr.write("\n")
    if failed:
        fail("; ".join(failed))
    total = {name: sum(d[name] for d in days) for name in COUNTS}
    last = settings["days"] - 1
    doc = {"source": "the whole stack: kivrel_biohost on the scripts of %s" % args.scripts,
           "settings": settings,
           "seconds": round(time.time() - start, 1),
           "days": [day_json(c, len(accepted.get(d, ())), d) for d, c in enumerate(days)],
           "all_days": day_json(total, len(accepted.get(last, ())))}
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    print("wrote %s (%d users in %.0f s)" % (args.out, len(users), doc["seconds"]))
    if args.machines:
        print("machines and host logs in %s" % machines)
    else:
        shutil.rmtree(machines, ignore_errors=True)


if __name__ == "__main__":
    main()
