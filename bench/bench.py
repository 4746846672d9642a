#!/usr/bin/env python3
"""bench/bench.py: the rebuild benchmark behind bench/run (which installs and builds first).

For each workload it makes the files from scratch with qvault-workload, loads the same rows into
an SQLite table (not timed), and times side by side, with hyperfine: the whole qvault-rebuild run,
the same with two index workers, the rescan alone, the floor of the rescan, `cat` of the data
file, an in-memory sort of the key-1 values, the floor of building both indexes, SQLite building
the same two indexes, qvault-check on the rebuilt files and SQLite's integrity_check. With
--huge, a 16,000,000-record workload follows, for the whole rebuild, its memory and the index
floor only. Every command first runs once under /usr/bin/time, which gives its peak resident
memory and proves its output right; the timed runs follow. Then it writes docs/benchmarks.md and
docs/benchmarks.png. It reports numbers and asserts nothing.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

SEED = 20240917
MIB = 1024 * 1024
# qvault-rebuild's settings, as it reads them from the environment (rebuild/main.cc and
# files/write_back_platform.cc): the memory budget of its caches in MiB, at least 16, and the
# number of index builds of one data file that run at once.
DEFAULT_MEMORY_MIB = 256
SMALLEST_MEMORY_MIB = 16
DEFAULT_WORKERS = 1
MOST_WORKERS = 64
# The peak resident set of a rebuild may pass its memory budget by this much: the program, the
# C library, the stacks and the small tables outside the caches.
RSS_ALLOWANCE_MIB = 8
# The opt-in row: index builds of one data file on this many workers at once.
OPT_IN_WORKERS = 2
# The --huge workload is to be rebuilt in less than this many seconds.
HUGE_SECONDS = 30


# ----------------------------------------------------------------------------------------------
# Workloads and settings


class Workload:
    def __init__(self, kind, order, records, huge=False):
        self.kind, self.order, self.records = kind, order, records
        # A huge workload is measured for the whole rebuild, its memory and the index floor only.
        self.huge = huge

    @property
    def name(self):
        return f"{self.kind}-{self.order}-{self.records}"

    @property
    def title(self):
        length = "128-byte records" if self.kind == "fixed" else "60 to 200-byte records"
        return f"{self.kind}-length, {self.order} key order, {self.records:,} {length}"

    def data_bytes(self):
        return self.records * (128 if self.kind == "fixed" else 145) + 256

    def disk_needed(self):
        if self.huge:
            # The data file twice (original, rebuild copy), the CSV rows that `make` writes and
            # that are removed at once, the index files and the floor's leaves: about 4.
            return 4 * self.data_bytes() + 64 * MIB
        # The data file three times (original, rebuild copy, rescan copy), the CSV rows while they
        # are loaded, two SQLite databases with indexes, the index files, the floor's leaves:
        # about 7 data files.
        return 7 * self.data_bytes() + 64 * MIB


FULL = [Workload("fixed", order, n) for n in (100_000, 1_000_000, 5_000_000)
        for order in ("ascending", "random")] + [Workload("variable", "random", 1_000_000)]
QUICK = [w for w in FULL if w.records <= 1_000_000]
# Only with --huge.
HUGE = Workload("fixed", "random", 16_000_000, huge=True)
EVERY = FULL + [HUGE]

# Timed runs per command: as many as fit the budget (seconds), between 2 and the maximum; a
# command whose first run alone takes the budget is reported from that one run.
SETTINGS = {"full": {"budget": 15.0, "max_runs": 10}, "quick": {"budget": 6.0, "max_runs": 5}}

COMMANDS = [  # key, label
    ("rebuild", "qvault-rebuild, whole run"),
    ("rebuild_workers", f"qvault-rebuild, whole run, {OPT_IN_WORKERS} index workers (opt-in)"),
    ("rescan", "qvault-rebuild, rescan alone"),
    ("rescan_floor", "floor: rescan (read, write back changed pages, sync once)"),
    ("cat", "cat data file > /dev/null"),
    ("sort", "in-memory sort of the key-1 values"),
    ("index_floor", "floor: read, sort both keys, write their leaves once"),
    ("sqlite_index", "SQLite CREATE UNIQUE INDEX + CREATE INDEX"),
    ("check", "qvault-check of the rebuilt files"),
    ("integrity", "SQLite PRAGMA integrity_check"),
]
LABEL = dict(COMMANDS)


def rebuild_settings():
    """qvault-rebuild's memory budget and index workers, read from the environment as it reads
    them; a value it would refuse counts as unset."""
    settings = {"memory_mib": DEFAULT_MEMORY_MIB, "memory_set": False,
                "memory_env": os.environ.get("QVAULT_REBUILD_MEMORY"),
                "workers": DEFAULT_WORKERS, "workers_set": False,
                "workers_env": os.environ.get("QVAULT_REBUILD_WORKERS")}
    text = settings["memory_env"] or ""
    if re.fullmatch(r"\s*\+?\d+", text) and int(text) <= 1 << 20:
        settings["memory_mib"] = max(int(text), SMALLEST_MEMORY_MIB)
        settings["memory_set"] = True
    text = settings["workers_env"] or ""
    if re.fullmatch(r"\s*[+-]?\d+", text) and int(text) >= 1:
        settings["workers"] = min(int(text), MOST_WORKERS)
        settings["workers_set"] = True
    return settings


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, text=True, capture_output=True).stdout


def quiet(cmd):
    try:
        return subprocess.run(cmd, shell=True, text=True, capture_output=True).stdout.strip()
    except OSError:
        return ""


# ----------------------------------------------------------------------------------------------
# One command: the first run (memory, output check), then hyperfine


class Result:
    def __init__(self, status="ok", note=""):
        self.status, self.note = status, note
        self.median = self.low = self.high = None
        self.runs = 0
        self.rss_kib = None

    def to_json(self):
        return self.__dict__


def first_run(argv, cwd, prepare, scratch, stdout_to_null=False):
    """Runs the command once under /usr/bin/time; returns (seconds, rss KiB, exit, output)."""
    if prepare:
        run(prepare, shell=True)
    mem = os.path.join(scratch, "time.txt")
    out_name = os.path.join(scratch, "output.txt")
    with open(out_name, "w") as out:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", mem] + argv, cwd=cwd,
                           stdout=subprocess.DEVNULL if stdout_to_null else out,
                           stderr=subprocess.STDOUT if not stdout_to_null else None)
        seconds = time.perf_counter() - start
    with open(mem) as f:
        rss = int(f.read().strip().splitlines()[-1])
    with open(out_name, errors="replace") as f:
        output = f.read()
    return seconds, rss, p.returncode, output


def hyperfine(name, argv, cwd, prepare, runs, scratch):
    # No shell between hyperfine and the command (-N): nothing to subtract, which matters for
    # the few milliseconds of cat. hyperfine sends the command's output to /dev/null.
    export = os.path.join(scratch, "hyperfine.json")
    cmd = ["hyperfine", "-N", "--style", "basic", "--runs", str(runs), "--export-json", export,
           "--command-name", name]
    if prepare:
        cmd += ["--prepare", shlex.join(["sh", "-c", prepare])]
    run(cmd + [shlex.join(argv)], stdout=sys.stderr, cwd=cwd)
    with open(export) as f:
        return json.load(f)["results"][0]["times"]


def measure(key, argv, cwd, prepare, verify, settings, scratch, stdout_to_null=False):
    print(f"  {LABEL[key]}", file=sys.stderr, flush=True)
    seconds, rss, code, output = first_run(argv, cwd, prepare, scratch, stdout_to_null)
    problem = verify(code, output)
    result = Result()
    result.rss_kib = rss
    if problem:
        result.status, result.note = "failed", problem
        print(f"    failed: {problem}", file=sys.stderr)
        return result
    budget, max_runs = settings["budget"], settings["max_runs"]
    if seconds >= budget:
        wanted = 1
        result.note = "one run: it alone takes the time budget"
    else:
        wanted = min(max_runs, max(2, int(budget / max(seconds, 1e-3))))
    # From a second on, the few milliseconds that /usr/bin/time and the start from Python add to
    # the first run are lost in the spread, so it counts as one of the runs.
    times = [seconds] if seconds >= 1.0 else []
    if wanted > len(times):
        times += hyperfine(key, argv, cwd, prepare, wanted - len(times), scratch)
    times.sort()
    result.runs = len(times)
    mid = len(times) // 2
    result.median = times[mid] if len(times) % 2 else (times[mid - 1] + times[mid]) / 2
    result.low, result.high = times[0], times[-1]
    return result


# ----------------------------------------------------------------------------------------------
# Output checks: a figure counts only when the command did its whole job


def rebuild_check(active, kind, with_keys):
    def verify(code, out):
        if code != 0:
            return f"exit status {code}"
        if not out.endswith("\n\nEnd Of Rebuild.\n"):
            tail = out.strip().splitlines()[-1] if out.strip() else "no output"
            return f"the run did not end cleanly: {tail!r}"
        if kind == "fixed":
            m = re.search(r"Data file rebuild complete \((\d+) bytes / (\d+) active records\)", out)
            if not m or int(m.group(2)) != active:
                return "no rescan, or a wrong active record count"
        elif "Data file rebuild complete (" not in out:
            return "no rescan"
        if with_keys:
            counts = [int(c) for c in re.findall(r"Index file rebuild complete \((\d+) entries\)",
                                                 out)]
            if counts != [active, active]:
                return f"index entry counts {counts}, expected two of {active}"
        if "WARNING" in out:
            return "rejected duplicate keys"
        return None
    return verify


def index_floor_check(active):
    def verify(code, out):
        if code != 0:
            return f"exit status {code}: {out.strip()[:200]!r}"
        m = re.match(r"(\d+) active records; key 1: (\d+) entries .*; key 2: (\d+) entries", out)
        if not m or [int(g) for g in m.groups()] != [active] * 3:
            return f"unexpected output {out.strip()!r}"
        return None
    return verify


def rescan_floor_check(active, deleted):
    def verify(code, out):
        if code != 0:
            return f"exit status {code}: {out.strip()[:200]!r}"
        m = re.match(r"(\d+) active records, (\d+) deleted records relinked", out)
        if not m or (int(m.group(1)), int(m.group(2))) != (active, deleted):
            return f"unexpected output {out.strip()!r}"
        return None
    return verify


def sort_check(active):
    def verify(code, out):
        if code != 0:
            return f"exit status {code}"
        if not out.startswith(f"{active} keys sorted"):
            return f"unexpected output {out.strip()!r}"
        return None
    return verify


def exit_zero(code, out):
    return f"exit status {code}: {out.strip()[:200]!r}" if code != 0 else None


def check_verdict(code, out):
    if code != 0:
        last = out.strip().splitlines()[-1] if out.strip() else "no output"
        return f"qvault-check exit status {code}: {last!r}"
    return None


def integrity_ok(code, out):
    if code != 0 or out.strip() != "ok":
        return f"integrity_check said {out.strip()[:200]!r}"
    return None


# ----------------------------------------------------------------------------------------------
# One workload


def bench_workload(w, tools, settings, scratch):
    print(f"\n== {w.title}", file=sys.stderr, flush=True)
    results = {}
    free = shutil.disk_usage(scratch).free
    if free < w.disk_needed():
        note = (f"skipped: needs about {w.disk_needed() / 1e9:.1f} GB free in {scratch}, "
                f"{free / 1e9:.1f} GB there")
        print(f"  {note}", file=sys.stderr)
        return {"skipped": note}

    top = os.path.join(scratch, w.name)
    src, rb, rs, sql, leaves = (os.path.join(top, d)
                                for d in ("src", "rebuild", "rescan", "sqlite", "leaves"))
    for d in (src, rb, rs, sql, leaves):
        os.makedirs(d)
    try:
        made = sh(f"{shlex.quote(tools['workload'])} make {w.kind} {w.records} {w.order} {SEED} "
                  f"{shlex.quote(src)}")
        active = int(re.search(r": (\d+) active records", made).group(1))
        deleted = int(re.search(r", (\d+) (?:deleted records|free areas)", made).group(1))
        print(f"  made: {made.strip()}", file=sys.stderr)
        for d in (rb, rs):
            for par in ("rebuild.par", "rescan.par"):
                shutil.copy(os.path.join(src, par), d)
        data = os.path.join(src, "data.dat")
        q = shlex.quote
        fresh_rebuild = f"cp {q(data)} {q(rb)}/data.dat && rm -f {q(rb)}/key1.idx {q(rb)}/key2.idx && sync"
        fresh_rescan = f"cp {q(data)} {q(rs)}/data.dat && sync"
        fresh_leaves = f"rm -f {q(leaves)}/key1.leaves {q(leaves)}/key2.leaves && sync"
        m = lambda *a, **k: measure(*a, settings=settings, scratch=top, **k)
        rebuild_verify = rebuild_check(active, w.kind, True)
        workers_argv = ["env", f"QVAULT_REBUILD_WORKERS={OPT_IN_WORKERS}", tools["rebuild"],
                        "rebuild.par"]

        if w.huge:
            os.remove(os.path.join(src, "rows.csv"))
            run("sync", shell=True)
            results["rebuild_workers"] = m("rebuild_workers", workers_argv, rb, fresh_rebuild,
                                           rebuild_verify)
            results["rebuild"] = m("rebuild", [tools["rebuild"], "rebuild.par"], rb,
                                   fresh_rebuild, rebuild_verify)
            results["index_floor"] = m("index_floor",
                                       [tools["workload"], "floor-index", data, leaves], src,
                                       fresh_leaves, index_floor_check(active))
            skipped = f"not measured for the {w.records:,}-record workload"
            for key in ("rescan", "rescan_floor", "cat", "sort", "sqlite_index", "check",
                        "integrity"):
                results[key] = Result("not run", skipped)
            return {k: v.to_json() for k, v in results.items()}

        # The same rows in an SQLite table, loaded once and not timed.
        base = os.path.join(sql, "base.sqlite")
        work = os.path.join(sql, "work.sqlite")
        load = ("PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
                "CREATE TABLE rows(key1 TEXT, key2 INTEGER, rest TEXT);\n"
                f".import --csv {os.path.join(src, 'rows.csv')} rows\n")
        run(["sqlite3", base], input=load, stdout=subprocess.DEVNULL)
        os.remove(os.path.join(src, "rows.csv"))
        loaded = int(sh(f"sqlite3 {shlex.quote(base)} 'SELECT count(*) FROM rows;'"))
        if loaded != active:
            raise RuntimeError(f"SQLite holds {loaded} rows, the data file {active}")
        run("sync", shell=True)

        fresh_db = f"cp {q(base)} {q(work)} && sync"
        index_sql = "CREATE UNIQUE INDEX key1 ON rows(key1); CREATE INDEX key2 ON rows(key2);"

        # The run with workers goes first: the last run of the main row leaves the files that
        # qvault-check reads.
        results["rebuild_workers"] = m("rebuild_workers", workers_argv, rb, fresh_rebuild,
                                       rebuild_verify)
        results["rebuild"] = m("rebuild", [tools["rebuild"], "rebuild.par"], rb, fresh_rebuild,
                               rebuild_verify)
        results["rescan"] = m("rescan", [tools["rebuild"], "rescan.par"], rs, fresh_rescan,
                              rebuild_check(active, w.kind, False))
        if w.kind == "fixed":
            results["rescan_floor"] = m("rescan_floor",
                                        [tools["workload"], "floor-rescan", "data.dat"], rs,
                                        fresh_rescan, rescan_floor_check(active, deleted))
        else:
            results["rescan_floor"] = Result("not run", "the floor is for fixed-length files")
        results["cat"] = m("cat", ["cat", data], src, None, exit_zero, stdout_to_null=True)
        results["sort"] = m("sort", [tools["workload"], "sort-keys", data], src, None,
                            sort_check(active))
        results["index_floor"] = m("index_floor",
                                   [tools["workload"], "floor-index", data, leaves], src,
                                   fresh_leaves, index_floor_check(active))
        results["sqlite_index"] = m("sqlite_index", ["sqlite3", work, index_sql], sql, fresh_db,
                                    exit_zero)
        if tools.get("check") is None:
            results["check"] = Result("absent", "no qvault-check target in this tree")
        elif results["rebuild"].status != "ok":
            results["check"] = Result("not run", "the rebuild failed")
        else:
            # The last timed rebuild run left its result in place; the check only reads it.
            results["check"] = m("check", [tools["check"], "rebuild.par"], rb, None,
                                 check_verdict)
        if results["sqlite_index"].status == "ok":
            results["integrity"] = m("integrity", ["sqlite3", work, "PRAGMA integrity_check;"],
                                     sql, None, integrity_ok)
        else:
            results["integrity"] = Result("not run", "the SQLite indexes were not built")
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return {k: v.to_json() for k, v in results.items()}


# ----------------------------------------------------------------------------------------------
# Report


def machine_facts(scratch):
    cpu = quiet("lscpu | sed -n 's/^Model name: *//p'") or platform.processor()
    mem_kib = int(re.search(r"MemTotal:\s+(\d+)", open("/proc/meminfo").read()).group(1))
    os_name = quiet(". /etc/os-release && echo \"$PRETTY_NAME\"")
    commit = quiet("git rev-parse --short HEAD")
    dirty = quiet("git status --porcelain")
    return {
        "CPU": f"{cpu}, {os.cpu_count()} logical CPUs (nproc {quiet('nproc')})",
        "Memory": f"{mem_kib / MIB:.1f} GiB",
        "System": f"{os_name}, Linux {platform.release()}",
        "Compiler": quiet("c++ --version | head -1"),
        "SQLite": quiet("sqlite3 --version | cut -d' ' -f1"),
        "hyperfine": quiet("hyperfine --version"),
        "Source": (commit + (" with uncommitted changes" if dirty else "")) or "unknown",
        "Scratch file system": quiet(f"df -T {shlex.quote(scratch)} | awk 'NR == 2 {{print $2}}'"),
        "Load average at start": " ".join(open("/proc/loadavg").read().split()[:3]),
    }


def fmt_s(x):
    if x is None:
        return "–"
    if x >= 10:
        return f"{x:.1f}"
    if x >= 1:
        return f"{x:.2f}"
    if x >= 0.1:
        return f"{x:.3f}"
    return f"{x:.4f}"


def fmt_ratio(x):
    return "–" if x is None else (f"{x:.2f}" if x < 100 else f"{x:.0f}")


def median_of(res, wname, key):
    r = res.get(wname, {}).get(key)
    if not r or r.get("status") != "ok":
        return None
    return r["median"]


def rss_of(res, wname, key):
    """The peak RSS of a command that did its whole job."""
    r = res.get(wname, {}).get(key)
    return None if not r or r.get("status") != "ok" else r.get("rss_kib")


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def settings_text(settings):
    def source(name, value, used):
        raw = settings.get(f"{name}_env")
        variable = f"QVAULT_REBUILD_{name.upper()}"
        if settings[f"{name}_set"]:
            given = raw.strip() if raw is not None else str(value)
            return f"{variable}={given}" + ("" if int(given) == value else f", {used}")
        if raw is None or raw == "":
            return f"the default; {variable} unset"
        return f"the default; qvault-rebuild refuses {variable}={raw!r}"
    memory = (f"{settings['memory_mib']} MiB ("
              f"{source('memory', settings['memory_mib'], 'raised to the smallest budget')})")
    workers = (f"{settings['workers']} ("
               f"{source('workers', settings['workers'], 'the most it runs')})")
    return memory, workers


def write_report(res, workloads, mode, huge, settings, facts, started, finished, docs):
    lines = []
    add = lines.append
    budget_mib = settings["memory_mib"]
    rss_limit_kib = (budget_mib + RSS_ALLOWANCE_MIB) * 1024
    memory_text, workers_text = settings_text(settings)
    options = (" --quick" if mode == "quick" else "") + (" --huge" if huge else "")
    add("# Benchmarks: qvault-rebuild on large files")
    add("")
    add(f"Written by `bench/run{options}` on "
        f"{started:%Y-%m-%d}, from {started:%H:%M} to {finished:%H:%M} (local time). Every figure "
        "below was measured on this machine in that one run; figures vary from run to run.")
    add("")
    add(f"Memory budget of qvault-rebuild: {memory_text}. Index workers of the main rebuild row: "
        f"{workers_text}; the opt-in row runs with QVAULT_REBUILD_WORKERS={OPT_IN_WORKERS}.")
    add("")
    add("## Machine")
    add("")
    add("| | |")
    add("|---|---|")
    for k, v in facts.items():
        add(f"| {k} | {v} |")
    add("")
    add("## Method")
    add("")
    add("Each workload is made from scratch by `qvault-workload` (tools/workload) and removed after "
        "its measurements. A fixed-length workload is N records of 128 bytes, about 5 % of them "
        "deleted (first byte 0xFF), in a data file whose header says an update was interrupted "
        "(`update_flag` 0xFF), so every run must rescan it. Key 1 is bytes 0-9, ten digits, unique "
        "(segment mode 0, key type 0, no duplicates, key length 10); key 2 is the 4-byte "
        "little-endian integer at offset 16, about 100 records per value (segment mode 1, "
        "duplicates allowed, key length 8). Each key has its own index file; the parameter file "
        "asks for 100 node buffers of 512 bytes (node sectors 4), data file extension 1024 bytes, "
        "index extension 512 bytes. Records are in ascending key-1 order, or in a seeded random "
        f"order (seed {SEED}). The variable-length workload holds records of 60 to 200 bytes (a "
        "60-byte fixed part carrying both keys, then zero-terminated fields), with a free area "
        "in front of about 1 % of them, and a 256-byte free-space index node size.")
    add("")
    add("Commands, timed side by side in the same run:")
    add("")
    add("- **qvault-rebuild, whole run**: the rescan and both index rebuilds, on a fresh copy of "
        "the damaged data file made by hyperfine's `--prepare` before every run (the old index "
        "files removed), with the environment of the benchmark (memory budget and index workers "
        "as stated above);")
    add(f"- **{OPT_IN_WORKERS} index workers (opt-in)**: the same whole run, started as `env "
        f"QVAULT_REBUILD_WORKERS={OPT_IN_WORKERS} qvault-rebuild rebuild.par`, so that the index "
        "builds of the data file run at the same time; its output is checked as that of the "
        "main row; it counts for no target;")
    add("- **rescan alone**: the same data file with a parameter file that names no keys;")
    add("- **rescan floor**: `qvault-workload floor-rescan` on a fresh copy of the damaged data "
        "file: it reads the file in pieces of 1 MiB, relinks every deleted record (bytes 1-4) in "
        "memory, writes back each run of changed 4 KiB pages with one `pwrite`, then the first "
        "page with the header marked clean, and syncs the file once (fixed-length files only);")
    add("- **cat**: `cat data.dat > /dev/null` (hyperfine sends every command's output to "
        "/dev/null), reading the file once;")
    add("- **in-memory sort**: `qvault-workload sort-keys`, which reads the data file and sorts "
        "its key-1 values in memory (`std::sort` of 10-byte keys);")
    add("- **index floor**: `qvault-workload floor-index`, the least that building both indexes "
        "takes: it reads the data file once in pieces of 1 MiB, builds both keys of every "
        "active record as the index keeps them (key 1 with the record position beside it; key 2 "
        "the integer most significant byte first, then the record position), sorts each key's "
        "entries in memory (`std::sort`), and writes each sorted array once as packed 512-byte "
        "leaves (the 14-byte node header, then as many whole entries as fit) into a file of its "
        "own, with writes of 1 MiB and one `fsync` per file; `--prepare` removes the leaf files "
        "of the run before;")
    add("- **SQLite index build**: `CREATE UNIQUE INDEX` on key1 and `CREATE INDEX` on key2 of a "
        "table `rows(key1 TEXT, key2 INTEGER, rest TEXT)` already loaded with the same active "
        "rows, in a file database with SQLite's default settings; `--prepare` restores the "
        "unindexed database before every run (the load itself is not timed);")
    add("- **qvault-check** on the rebuilt data file and indexes of the main row (read only);")
    add("- **SQLite integrity_check**: `PRAGMA integrity_check` on the indexed database.")
    add("")
    if huge:
        add(f"The {HUGE.records:,}-record workload ({HUGE.title}, asked for with `--huge`) is "
            "measured for the whole rebuild (both rows), its peak memory and the index floor "
            "only: the rescan alone, the rescan floor, cat, the in-memory sort, SQLite, "
            "qvault-check and integrity_check are not run for it, and no SQLite table is loaded.")
        add("")
    add("Every file involved has just been written or read, so the page cache is warm: the "
        "figures are CPU and system-call time, not disk time. qvault-rebuild syncs every file it "
        "opened once, at the end of a complete run (before it removes its run marker); SQLite "
        "syncs its journal and database when the index transactions commit; the two floors sync "
        "each file they write once. The "
        "`--prepare` step ends with `sync`, so that no earlier write is still pending during a "
        "timed run. Each command runs once first under `/usr/bin/time`, which gives its peak "
        "resident set size (maximum RSS) and whose output is checked (the rebuild must end with "
        "\"End Of Rebuild.\", report every active record and leave both indexes with one entry "
        "per active record; the floors must report every active record, and every deleted one "
        "for the rescan floor; qvault-check must find the files consistent; integrity_check must "
        "say ok). Then hyperfine times it (with `-N`, no shell in between): as many runs as fit "
        f"{SETTINGS[mode]['budget']:.0f} s, between 2 and {SETTINGS[mode]['max_runs']}; a command "
        "whose first run alone takes that long is reported from that one run, and a first run of "
        "a second or more counts as one of the runs. Times are the median; the spread is the "
        "fastest and the slowest run. Other work on the machine during the run shows in the "
        "spread; the load averages above tell how busy it was.")
    add("")

    every_fixed = [w for w in workloads if w.kind == "fixed"]
    fixed = [w for w in every_fixed if not w.huge]
    regular = [w for w in workloads if not w.huge]
    sizes = sorted({w.records for w in fixed})

    # Targets.
    add("## Targets")
    add("")
    add("| Target | Measured | Verdict |")
    add("|---|---|---|")

    def verdict(values, ok):
        got = [v for v in values if v[1] is not None]
        if not got:
            return "not measured", "not measured"
        text = "; ".join(f"{label}: {fmt_ratio(v)}" for label, v in got)
        missing = len(got) < len(values)
        met = all(ok(v) for _, v in got)
        word = "met" if met else "**not met**"
        if missing:
            word += " (not every workload measured)"
        return text, word

    def per_fixed(num, den, orders=("ascending", "random"), records=None):
        # Every workload of the run, or every one of the sizes named, whether this run has it or
        # not: a target at a size that was not measured says so.
        wanted = ([(w.records, w.order) for w in fixed if w.order in orders] if records is None
                  else [(n, order) for n in records for order in orders])
        return [(f"{n:,} {order[:3]}.", ratio(median_of(res, f"fixed-{order}-{n}", num),
                                               median_of(res, f"fixed-{order}-{n}", den)))
                for n, order in wanted]

    rows = []
    rows.append(("Rescan of a fixed-length data file ≤ 3 × the rescan floor",
                 per_fixed("rescan", "rescan_floor"), lambda v: v <= 3))
    rows.append(("Whole rebuild ≤ 3 × the index floor at 1,000,000 records (fixed-length, both "
                 "orders)", per_fixed("rebuild", "index_floor", records=(1_000_000,)),
                 lambda v: v <= 3))
    rows.append(("Whole rebuild, ascending key order ≤ 0.5 × SQLite's index build at 1,000,000 "
                 "and 5,000,000 records",
                 per_fixed("rebuild", "sqlite_index", ("ascending",), (1_000_000, 5_000_000)),
                 lambda v: v <= 0.5))
    rows.append(("Whole rebuild, random key order ≤ 1 × SQLite's index build at 1,000,000 and "
                 "5,000,000 records",
                 per_fixed("rebuild", "sqlite_index", ("random",), (1_000_000, 5_000_000)),
                 lambda v: v <= 1))
    growth = []
    for order in ("ascending", "random"):
        a = median_of(res, f"fixed-{order}-1000000", "rebuild")
        b = median_of(res, f"fixed-{order}-5000000", "rebuild")
        growth.append((f"{order}, time at 5,000,000 / time at 1,000,000", ratio(b, a)))
    rows.append(("Growth: whole rebuild at 5,000,000 records ≤ 5.5 × at 1,000,000",
                 growth, lambda v: v <= 5.5))
    rows.append(("qvault-check ≤ 2 × the whole rebuild on the same files",
                 [(f"{w.records:,} {w.kind[:3]}. {w.order[:3]}.",
                   ratio(median_of(res, w.name, "check"), median_of(res, w.name, "rebuild")))
                  for w in regular], lambda v: v <= 2))
    rows.append(("qvault-check faster than SQLite's integrity_check on the same rows",
                 [(f"{w.records:,} {w.kind[:3]}. {w.order[:3]}.",
                   ratio(median_of(res, w.name, "check"), median_of(res, w.name, "integrity")))
                  for w in regular], lambda v: v < 1))
    for title, values, ok in rows:
        text, word = verdict(values, ok)
        if title.startswith("Growth") and 5_000_000 not in sizes:
            word = "not measured (this run has no 5,000,000-record workload)"
        add(f"| {title} | {text} | {word} |")

    # Memory: every run of the main rebuild row, against the budget it was given.
    rss = [(w, rss_of(res, w.name, "rebuild")) for w in workloads]
    rss = [(w, r) for w, r in rss if r is not None]
    title = (f"Peak resident memory of qvault-rebuild ≤ the memory budget + {RSS_ALLOWANCE_MIB} "
             f"MiB ({budget_mib} + {RSS_ALLOWANCE_MIB} = {budget_mib + RSS_ALLOWANCE_MIB} MiB) "
             "at every N")
    if rss:
        text = "; ".join(f"{w.records:,} {w.kind[:3]}. {w.order[:3]}.: {r / 1024:.1f} MiB"
                         for w, r in rss)
        word = "met" if all(r <= rss_limit_kib for _, r in rss) else "**not met**"
        if len(rss) < len(workloads):
            word += " (not every workload measured)"
        add(f"| {title} | {text} | {word} |")
    else:
        add(f"| {title} | not measured | not measured |")

    # The huge workload: time and memory of the main rebuild row.
    title = (f"{HUGE.records:,}-record random file rebuilt in under {HUGE_SECONDS} s, memory "
             f"within the budget (peak RSS ≤ {budget_mib} + {RSS_ALLOWANCE_MIB} MiB)")
    t = median_of(res, HUGE.name, "rebuild")
    r = rss_of(res, HUGE.name, "rebuild")
    if HUGE not in workloads:
        add(f"| {title} | not measured | not measured (needs `--huge`) |")
    elif t is None:
        why = res.get(HUGE.name, {}).get("skipped") or "the rebuild failed"
        add(f"| {title} | not measured: {why} | not measured |")
    else:
        met = t < HUGE_SECONDS and r is not None and r <= rss_limit_kib
        rss_text = "–" if r is None else f"{r / 1024:.1f} MiB"
        add(f"| {title} | {fmt_s(t)} s, peak RSS {rss_text} | "
            f"{'met' if met else '**not met**'} |")

    extra = [(f"{w.records:,} {w.kind[:3]}. {w.order[:3]}.",
              ratio(median_of(res, w.name, "rebuild_workers"),
                    median_of(res, w.name, "sqlite_index"))) for w in regular]
    text, _ = verdict(extra, lambda v: True)
    add(f"| For comparison: whole rebuild with {OPT_IN_WORKERS} index workers (opt-in) / SQLite's "
        f"index build | {text} | no target |")
    checks = [r for r in (rss_of(res, w.name, "check") for w in workloads) if r is not None]
    if checks:
        add(f"| For comparison: peak resident memory of qvault-check | largest "
            f"{max(checks) / 1024:.1f} MiB, smallest {min(checks) / 1024:.1f} MiB | no target |")
    add("")

    # Ratios per workload.
    add("## Ratios")
    add("")
    add("| Workload | rebuild / SQLite index build | "
        f"rebuild, {OPT_IN_WORKERS} workers / SQLite index build | rebuild / index floor | "
        "rescan / rescan floor | rescan / cat | rebuild / in-memory sort | check / rebuild | "
        "check / SQLite integrity_check |")
    add("|---|---|---|---|---|---|---|---|---|")
    for w in workloads:
        g = lambda k: median_of(res, w.name, k)
        add(f"| {w.title} | {fmt_ratio(ratio(g('rebuild'), g('sqlite_index')))} | "
            f"{fmt_ratio(ratio(g('rebuild_workers'), g('sqlite_index')))} | "
            f"{fmt_ratio(ratio(g('rebuild'), g('index_floor')))} | "
            f"{fmt_ratio(ratio(g('rescan'), g('rescan_floor')))} | "
            f"{fmt_ratio(ratio(g('rescan'), g('cat')))} | "
            f"{fmt_ratio(ratio(g('rebuild'), g('sort')))} | "
            f"{fmt_ratio(ratio(g('check'), g('rebuild')))} | "
            f"{fmt_ratio(ratio(g('check'), g('integrity')))} |")
    add("")
    add("Growth, time at 10 N / (10 × time at N) for N = 100,000, and time at 5 N / (5 × time at "
        "N) for N = 1,000,000 (1 means linear; the target for the whole rebuild, 5.5 × "
        "from 1,000,000 to 5,000,000, is 1.1 in the second form):")
    add("")
    growth_rows = []
    for key, label in COMMANDS:
        for order in ("ascending", "random"):
            t = {n: median_of(res, f"fixed-{order}-{n}", key) for n in sizes}
            g1 = ratio(t.get(1_000_000), None if t.get(100_000) is None else 10 * t[100_000])
            g2 = ratio(t.get(5_000_000), None if t.get(1_000_000) is None else 5 * t[1_000_000])
            if g1 is not None or g2 is not None:
                growth_rows.append(f"| {label} | {order} | {fmt_ratio(g1)} | {fmt_ratio(g2)} |")
    if growth_rows:
        add("| Command | order | 1,000,000 / (10 × 100,000) | 5,000,000 / (5 × 1,000,000) |")
        add("|---|---|---|---|")
        lines.extend(growth_rows)
    else:
        add("Not measured: it needs two sizes of the same key order.")
    add("")

    # Every figure.
    add("## Every figure")
    add("")
    add("Time in seconds (median, and the fastest and slowest run), peak resident set size in "
        "MiB.")
    for w in workloads:
        add("")
        add(f"### {w.title}")
        add("")
        r = res.get(w.name, {})
        if "skipped" in r:
            add(f"Not measured: {r['skipped']}.")
            continue
        if not r:
            add("Not measured.")
            continue
        if w.huge:
            add("Only the whole rebuild (both rows), its peak memory and the index floor are "
                "measured for this workload; the other commands are not run.")
            add("")
        add("| Command | median s | fastest – slowest s | runs | peak RSS MiB | note |")
        add("|---|---|---|---|---|---|")
        for key, label in COMMANDS:
            x = r.get(key)
            if x is None:
                continue
            rs = "–" if x.get("rss_kib") is None else f"{x['rss_kib'] / 1024:.1f}"
            if x["status"] == "ok":
                spread = "–" if x["runs"] < 2 else f"{fmt_s(x['low'])} – {fmt_s(x['high'])}"
                add(f"| {label} | {fmt_s(x['median'])} | {spread} | {x['runs']} | {rs} | "
                    f"{x['note']} |")
            else:
                add(f"| {label} | {x['status']} | – | – | {rs} | {x['note']} |")
    add("")
    add("## Time against N")
    add("")
    add("![Time against the number of records, log-log, one line per command]"
        "(benchmarks.png)")
    add("")
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


# One colour per command (gnuplot's own line types repeat their colours after eight).
PLOT_COLOURS = ["#9400d3", "#c71585", "#56b4e9", "#e69f00", "#b8a000", "#0072b2", "#e51e10",
                "#000000", "#009e73", "#8b4513"]


def plot_values(data):
    with open(data) as f:
        return [float(v) for line in f for v in line.split()[1:] if v != "NaN"]


def write_plot(res, workloads, docs, scratch):
    fixed = [w for w in workloads if w.kind == "fixed"]
    sizes = sorted({w.records for w in fixed})
    panels = []
    for order in ("ascending", "random"):
        table = {n: [median_of(res, f"fixed-{order}-{n}", k) for k, _ in COMMANDS] for n in sizes}
        columns = [i for i in range(len(COMMANDS)) if any(table[n][i] for n in sizes)]
        if not columns:
            continue
        data = os.path.join(scratch, f"plot-{order}.dat")
        with open(data, "w") as f:
            for n in sizes:
                f.write(f"{n} " + " ".join("NaN" if v is None else repr(v) for v in table[n]) + "\n")
        panels.append((order, data, columns))
    if not panels:
        print("no fixed-length figures: no plot", file=sys.stderr)
        return
    figures = [v for _, data, _ in panels for v in plot_values(data)]
    low, high = min(figures), max(figures)
    script = os.path.join(scratch, "plot.gp")
    with open(script, "w") as f:
        f.write(f"set terminal pngcairo size {700 * len(panels)},620 font 'sans,10'\n")
        f.write(f"set output '{os.path.join(docs, 'benchmarks.png')}'\n")
        f.write("set termoption noenhanced\nset logscale xy\n")
        f.write("set grid xtics ytics mxtics mytics\n")
        f.write("set xlabel 'records (N)'\nset ylabel 'seconds (median)'\n")
        # A decade of room above the slowest figure keeps the key clear of the lines.
        f.write(f"set yrange [{10 ** math.floor(math.log10(low))}:"
                f"{10 ** (math.ceil(math.log10(high)) + 1)}]\n")
        f.write("set format x '%.0s%c'\nset key top left Left reverse font ',9'\n")
        f.write(f"set xrange [{min(sizes) / 1.5}:{max(sizes) * 1.5}]\n")
        f.write("set datafile missing 'NaN'\n")
        f.write(f"set multiplot layout 1,{len(panels)} title 'Fixed-length workloads, 128-byte "
                "records, warm page cache'\n")
        for order, data, columns in panels:
            f.write(f"set title '{order} key-1 order'\n")
            plots = [f"'{data}' using 1:{i + 2} with linespoints lw 2 lt {i + 1} "
                     f"lc rgb '{PLOT_COLOURS[i % len(PLOT_COLOURS)]}' "
                     f"title '{COMMANDS[i][1]}'" for i in columns]
            f.write("plot " + ", \\\n     ".join(plots) + "\n")
        f.write("unset multiplot\n")
    run(["gnuplot", script])


# ----------------------------------------------------------------------------------------------


def report(saved, docs):
    workloads = [w for w in EVERY if w.name in saved["workloads"]]
    started = datetime.datetime.fromisoformat(saved["started"])
    finished = datetime.datetime.fromisoformat(saved["finished"])
    # Figures saved before the settings were recorded: the settings of the environment now.
    settings = saved.get("settings") or rebuild_settings()
    os.makedirs(docs, exist_ok=True)
    write_report(saved["results"], workloads, saved["mode"], saved.get("huge", False), settings,
                 saved["facts"], started, finished, docs)
    plot_dir = tempfile.mkdtemp(prefix="qvault-bench-plot.")
    try:
        write_plot(saved["results"], workloads, docs, plot_dir)
    finally:
        shutil.rmtree(plot_dir, ignore_errors=True)
    print(f"\nwrote {os.path.join(docs, 'benchmarks.md')} and "
          f"{os.path.join(docs, 'benchmarks.png')}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="build directory with the programs")
    ap.add_argument("--quick", action="store_true", help="100,000 and 1,000,000 records only")
    ap.add_argument("--scratch", help="directory for the workloads (default: a new one in TMPDIR)")
    ap.add_argument("--docs", default="docs", help="where benchmarks.md and .png go")
    ap.add_argument("--only", help="comma-separated workload names (fixed-random-1000000, ...)")
    ap.add_argument("--huge", action="store_true",
                    help=f"also the {HUGE.records:,}-record workload {HUGE.name} (rebuild, its "
                    "memory and the index floor only)")
    ap.add_argument("--report-only", action="store_true",
                    help="measure nothing: rewrite the report from the last run's figures")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    saved_name = os.path.join(build, "bench-results.json")
    if args.report_only:
        if not os.path.exists(saved_name):
            sys.exit(f"bench: no figures saved in {saved_name}; run the benchmark first")
        with open(saved_name) as f:
            report(json.load(f), args.docs)
        return

    mode = "quick" if args.quick else "full"
    workloads = (QUICK if args.quick else FULL) + ([HUGE] if args.huge else [])
    if args.only:
        wanted = args.only.split(",")
        workloads = [w for w in workloads if w.name in wanted]
        if not workloads:
            sys.exit("bench: --only names none of: " + ", ".join(w.name for w in EVERY) +
                     f" ({HUGE.name} with --huge only)")
    tools = {"rebuild": os.path.join(build, "qvault-rebuild"),
             "workload": os.path.join(build, "tools/workload/qvault-workload"),
             "check": os.path.join(build, "tools/check/qvault-check")}
    if not os.access(tools["check"], os.X_OK):
        tools["check"] = None
    for k in ("rebuild", "workload"):
        if not os.access(tools[k], os.X_OK):
            sys.exit(f"bench: {tools[k]} is missing; bench/run builds it")

    base = args.scratch or os.environ.get("TMPDIR", "/tmp")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="qvault-bench.", dir=base)
    started = datetime.datetime.now()
    saved = {"mode": mode, "huge": args.huge, "workloads": [w.name for w in workloads],
             "settings": rebuild_settings(), "facts": machine_facts(scratch),
             "started": started.isoformat(), "results": {}}
    try:
        for w in workloads:
            saved["results"][w.name] = bench_workload(w, tools, SETTINGS[mode], scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    finished = datetime.datetime.now()
    saved["finished"] = finished.isoformat()
    saved["facts"]["Load average at end"] = " ".join(open("/proc/loadavg").read().split()[:3])
    # Kept in the build directory, so that --report-only can rewrite the report.
    with open(saved_name, "w") as f:
        json.dump(saved, f, indent=1)
    report(saved, args.docs)
    print(f"({(finished - started).total_seconds() / 60:.1f} minutes)", file=sys.stderr)


if __name__ == "__main__":
    main()
