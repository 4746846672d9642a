#!/usr/bin/env python3
"""bench/bench.py: the rebuild benchmark behind bench/run (which installs and builds first).

It measures a matrix of workloads, the cells. Each cell is made from scratch with
qvault-workload; the same rows go into SQLite tables (not timed); then qvault-rebuild and SQLite
building the same indexes on the same rows are timed side by side, their runs alternated so that
machine noise hits both, and so are qvault-check against SQLite's integrity_check. The base cells
also time the floors of the rescan and of the index build. Every command first runs once under
/usr/bin/time, which gives its peak resident memory and proves its output right; the timed runs
follow. Then it writes docs/benchmarks.md and docs/benchmarks.png. It reports numbers and asserts
nothing.
"""

import argparse
import datetime
import json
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
# qvault-rebuild's memory budget as it reads it from the environment (cli/main.cc): MiB, at
# least 16, 256 when unset. The number of index workers is printed as the environment set it:
# its default is the program's business.
DEFAULT_MEMORY_MIB = 256
SMALLEST_MEMORY_MIB = 16
# The peak resident set of a rebuild may pass its memory budget by this much: the program, the
# C library, the stacks and the small tables outside the caches.
RSS_ALLOWANCE_MIB = 8

# Targets: rebuild / SQLite's index build at 1,000,000 records (every cell) and at 5,000,000
# (the base); the growth of the base from 1,000,000 to 5,000,000; one index worker at 1,000,000
# on the base; the huge cell's time; qvault-check against the rebuild and integrity_check.
TARGET_1M = 0.7
TARGET_5M = 0.9
TARGET_GROWTH = 5.5
TARGET_ONE_WORKER = 1.0
TARGET_HUGE_SECONDS = 15
TARGET_CHECK_REBUILD = 2.0

# ----------------------------------------------------------------------------------------------
# The matrix

# The base: 128-byte fixed-length records, key 1 ten digits unique, key 2 a 4-byte integer with
# about 100 records per value, 4 node sectors (512-byte nodes), 100 buffers, and index files that
# grow by 4096 bytes. Every other cell changes one thing of it.
BASE_EXTENSION = 4096
BASE_OPTIONS = {"--index-extension": BASE_EXTENSION}
# With 1024-byte nodes the pool's image block (buffers × (node size + 36) bytes, at most 65535)
# holds 61 buffers.
EIGHT_SECTOR_BUFFERS = 61


class Cell:
    def __init__(self, name, varied, kind="fixed", order="random", records=1_000_000,
                 options=None, base=False, one_worker=False, huge=False):
        self.name, self.varied, self.kind, self.order = name, varied, kind, order
        self.records = records
        self.options = dict(BASE_OPTIONS, **(options or {}))
        # Base cells also time the floors; the base at 1,000,000 random also runs with one index
        # worker; a huge cell is timed for the rebuild and the index floor only.
        self.base, self.one_worker, self.huge = base, one_worker, huge

    @property
    def indexes(self):
        return int(self.options.get("--indexes", 2))

    @property
    def data_files(self):
        return int(self.options.get("--data-files", 1))

    @property
    def title(self):
        return f"{self.varied}, {self.order}, {self.records:,} records"

    def data_bytes(self):
        return self.data_files * (self.records * (128 if self.kind == "fixed" else 145) + 256)

    def disk_needed(self):
        if self.huge:
            # The data file twice (original, rebuild copy), the CSV rows that `make` writes and
            # that are removed at once, the index files and the floor's leaves: about 4.
            return 4 * self.data_bytes() + 64 * MIB
        # The data files three times (original, rebuild copy, rescan copy), the CSV rows while
        # they are loaded, two SQLite databases with indexes, the index files, the floor's leaves:
        # about 7 data files, 2 more with five indexes.
        return (7 + (2 if self.indexes > 2 else 0)) * self.data_bytes() + 64 * MIB

    def make_args(self):
        args = [self.kind, str(self.records), self.order, str(SEED)]
        extra = [str(x) for k, v in self.options.items() for x in (k, v)]
        return args, extra

    def to_json(self):
        return {"name": self.name, "varied": self.varied, "kind": self.kind,
                "order": self.order, "records": self.records, "options": self.options,
                "base": self.base, "one_worker": self.one_worker, "huge": self.huge}

    @staticmethod
    def from_json(d):
        c = Cell(d["name"], d["varied"], d["kind"], d["order"], d["records"], base=d["base"],
                 one_worker=d["one_worker"], huge=d["huge"])
        c.options = d["options"]
        return c


def base_cell(order, records, huge=False):
    return Cell(f"base-{order}-{records}", f"base (index extension {BASE_EXTENSION})",
                order=order, records=records, base=not huge,
                one_worker=(order == "random" and records == 1_000_000), huge=huge)


BASE = [base_cell(order, n) for n in (1_000_000, 5_000_000) for order in ("random", "ascending")]
VARIED = [
    Cell("index-extension-512", "index extension 512", options={"--index-extension": 512}),
    Cell("index-extension-32768", "index extension 32768",
         options={"--index-extension": 32768}),
    Cell("key1-letters", "key 1 of random letters", options={"--key1": "letters"}),
    Cell("key2-1000-per-value", "key 2 with about 1,000 records per value",
         options={"--key2-per-value": 1000}),
    Cell("node-sectors-2", "node sectors 2 (256-byte nodes), 100 buffers",
         options={"--node-sectors": 2}),
    Cell("node-sectors-8", f"node sectors 8 (1024-byte nodes), {EIGHT_SECTOR_BUFFERS} buffers",
         options={"--node-sectors": 8, "--buffers": EIGHT_SECTOR_BUFFERS}),
    Cell("key1-32-type-12", "key 1 of 32 bytes, key type 12 (names, shared prefixes, "
         "trailing spaces)",
         options={"--key1": "names", "--key1-length": 32, "--key-type": 12}),
    Cell("variable-length", "variable-length records (60 to 200 bytes) with their free-space "
         "index", kind="variable"),
    Cell("indexes-5", "five indexes on one data file", options={"--indexes": 5}),
    Cell("data-files-3", "three data files (1,000,000 records each) in one parameter file",
         options={"--data-files": 3}),
]
FULL = BASE + VARIED
QUICK = [c for c in FULL if c.records <= 1_000_000]
# Only with --huge.
HUGE = base_cell("random", 16_000_000, huge=True)
EVERY = FULL + [HUGE]

# Alternating rounds per group of commands: as many as fit the budget (seconds) by the first runs,
# between the least and the most.
SETTINGS = {"full": {"budget": 40.0, "least": 3, "most": 9},
            "quick": {"budget": 8.0, "least": 2, "most": 3}}

COMMANDS = [  # key, label
    ("rebuild", "qvault-rebuild, whole run"),
    ("rebuild_one", "qvault-rebuild, whole run, QVAULT_REBUILD_WORKERS=1"),
    ("sqlite_index", "SQLite CREATE INDEX of the same indexes"),
    ("check", "qvault-check of the rebuilt files"),
    ("integrity", "SQLite PRAGMA integrity_check"),
    ("rescan", "qvault-rebuild, rescan alone"),
    ("rescan_floor", "floor: rescan (read, write back changed pages, sync once)"),
    ("index_floor", "floor: read, sort both keys, write their leaves once"),
    ("sort", "in-memory sort of the key-1 values"),
    ("cat", "cat data file > /dev/null"),
]
LABEL = dict(COMMANDS)


def rebuild_settings():
    """The memory budget and index workers that the environment gives qvault-rebuild; a budget
    it would refuse counts as unset."""
    settings = {"memory_mib": DEFAULT_MEMORY_MIB, "memory_set": False,
                "memory_env": os.environ.get("QVAULT_REBUILD_MEMORY"),
                "workers_env": os.environ.get("QVAULT_REBUILD_WORKERS")}
    text = settings["memory_env"] or ""
    if re.fullmatch(r"\d+", text) and int(text) <= 1 << 20:
        settings["memory_mib"] = max(int(text), SMALLEST_MEMORY_MIB)
        settings["memory_set"] = True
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
# A group of commands: the first run of each (memory, output check), then alternating rounds


class Result:
    def __init__(self, status="ok", note=""):
        self.status, self.note = status, note
        self.median = self.low = self.high = None
        self.runs = 0
        self.rss_kib = None

    def to_json(self):
        return self.__dict__


class Command:
    """One command of a group: its argv, directory, the shell line that prepares each run (or
    None) and the check of its first run's output."""

    def __init__(self, key, argv, cwd, prepare, verify, to_null=False):
        self.key, self.argv, self.cwd, self.prepare, self.verify = key, argv, cwd, prepare, verify
        self.to_null = to_null


def first_run(c, scratch):
    """Runs the command once under /usr/bin/time; returns (seconds, rss KiB, exit, output)."""
    if c.prepare:
        run(c.prepare, shell=True)
    mem = os.path.join(scratch, "time.txt")
    out_name = os.path.join(scratch, "output.txt")
    with open(out_name, "w") as out:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", mem] + c.argv, cwd=c.cwd,
                           stdout=subprocess.DEVNULL if c.to_null else out,
                           stderr=subprocess.STDOUT if not c.to_null else None)
        seconds = time.perf_counter() - start
    with open(mem) as f:
        rss = int(f.read().strip().splitlines()[-1])
    with open(out_name, errors="replace") as f:
        output = f.read()
    return seconds, rss, p.returncode, output


def alternate(commands, rounds, scratch):
    """Times `rounds` rounds of the commands, one run of each in turn, in one hyperfine call
    (with -N, no shell between hyperfine and the command; the output goes to /dev/null). The
    commands of a group share one directory."""
    if len({c.cwd for c in commands}) != 1:
        raise ValueError("the commands of a group run in one directory")
    export = os.path.join(scratch, "hyperfine.json")
    cmd = ["hyperfine", "-N", "--style", "basic", "--runs", "1", "--export-json", export]
    names, lines = [], []
    for r in range(rounds):
        for c in commands:
            cmd += ["--command-name", f"{c.key}#{r}",
                    "--prepare", shlex.join(["sh", "-c", c.prepare or ":"])]
            lines.append(shlex.join(c.argv))
            names.append(c.key)
    run(cmd + lines, stdout=sys.stderr, cwd=commands[0].cwd)
    with open(export) as f:
        results = json.load(f)["results"]
    times = {c.key: [] for c in commands}
    for key, r in zip(names, results):
        times[key] += r["times"]
    return times


def summarise(result, times):
    times = sorted(times)
    result.runs = len(times)
    mid = len(times) // 2
    result.median = times[mid] if len(times) % 2 else (times[mid - 1] + times[mid]) / 2
    result.low, result.high = times[0], times[-1]


def measure_group(commands, settings, scratch):
    """The first run of each command, then alternating rounds of those whose output was right.
    When the first runs alone take the budget, they are the one round: the commands ran one
    after another in the order of a round, and the few milliseconds that /usr/bin/time adds are
    lost in runs that long."""
    results, good, first, first_total = {}, [], {}, 0.0
    for c in commands:
        print(f"  {LABEL[c.key]}", file=sys.stderr, flush=True)
        seconds, rss, code, output = first_run(c, scratch)
        result = Result()
        result.rss_kib = rss
        problem = c.verify(code, output)
        if problem:
            result.status, result.note = "failed", problem
            print(f"    failed: {problem}", file=sys.stderr)
        else:
            good.append(c)
            first[c.key] = seconds
            first_total += seconds
        results[c.key] = result
    if not good:
        return results
    if first_total >= settings["budget"]:
        for c in good:
            summarise(results[c.key], [first[c.key]])
            results[c.key].note = "one run: the group's first runs alone take the time budget"
        return results
    rounds = int(settings["budget"] / max(first_total, 1e-3))
    rounds = min(settings["most"], max(settings["least"], rounds))
    print(f"  {rounds} alternating rounds of {', '.join(c.key for c in good)}", file=sys.stderr,
          flush=True)
    for key, times in alternate(good, rounds, scratch).items():
        summarise(results[key], times)
    return results


# ----------------------------------------------------------------------------------------------
# Output checks: a figure counts only when the command did its whole job


def rebuild_check(made, kind, indexes):
    """`made`: the active record count of each data file, in parameter file order."""
    def verify(code, out):
        if code != 0:
            return f"exit status {code}"
        if not out.endswith("\n\nEnd Of Rebuild.\n"):
            tail = out.strip().splitlines()[-1] if out.strip() else "no output"
            return f"the run did not end cleanly: {tail!r}"
        rescans = re.findall(r"Data file rebuild complete \((\d+) bytes(?: / (\d+) active "
                             r"records)?\)", out)
        if len(rescans) != len(made):
            return f"{len(rescans)} data files rescanned, expected {len(made)}"
        if kind == "fixed" and [int(a) for _, a in rescans] != made:
            return "a wrong active record count"
        if indexes:
            counts = [int(c) for c in re.findall(r"Index file rebuild complete \((\d+) entries\)",
                                                 out)]
            expected = [a for a in made for _ in range(indexes)]
            if counts != expected:
                return f"index entry counts {counts}, expected {expected}"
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


def check_verdict(files):
    def verify(code, out):
        last = out.strip().splitlines()[-1] if out.strip() else "no output"
        if code != 0:
            return f"qvault-check exit status {code}: {last!r}"
        if last != f"qvault-check: {files} files checked, consistent.":
            return f"qvault-check said {last!r}"
        return None
    return verify


def integrity_ok(code, out):
    if code != 0 or out.strip() != "ok":
        return f"integrity_check said {out.strip()[:200]!r}"
    return None


# ----------------------------------------------------------------------------------------------
# SQLite: the same rows and the same indexes


def table_name(d):
    return "rows" if d == 0 else f"rows_{d + 1}"


def file_suffix(d):
    return "" if d == 0 else f"-{d + 1}"


def sqlite_columns(cell):
    """The columns of qvault-workload's rows: key 1, key 2, the text of keys 3 to 5, the rest."""
    extra = [f"key{k} TEXT" for k in range(3, cell.indexes + 1)]
    return ", ".join(["key1 TEXT", "key2 INTEGER"] + extra + ["rest TEXT"])


def sqlite_indexes(cell):
    """SQLite's indexes on the keys of the parameter file: key 1 unique, key 4 its letters and
    then key 2, the others one column each."""
    columns = {1: "key1", 2: "key2", 3: "key3", 4: "key4, key2", 5: "key5"}
    statements = []
    for d in range(cell.data_files):
        t = table_name(d)
        for k in range(1, cell.indexes + 1):
            unique = "UNIQUE " if k == 1 else ""
            statements.append(f"CREATE {unique}INDEX {t}_key{k} ON {t}({columns[k]});")
    return " ".join(statements)


def load_sqlite(cell, src, base, made):
    load = "PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
    for d in range(cell.data_files):
        t = table_name(d)
        load += (f"CREATE TABLE {t}({sqlite_columns(cell)});\n"
                 f".import --csv {os.path.join(src, f'rows{file_suffix(d)}.csv')} {t}\n")
    run(["sqlite3", base], input=load, stdout=subprocess.DEVNULL)
    for d in range(cell.data_files):
        os.remove(os.path.join(src, f"rows{file_suffix(d)}.csv"))
        loaded = int(sh(f"sqlite3 {shlex.quote(base)} 'SELECT count(*) FROM {table_name(d)};'"))
        if loaded != made[d][0]:
            raise RuntimeError(f"SQLite holds {loaded} rows in {table_name(d)}, the data file "
                               f"{made[d][0]}")


# ----------------------------------------------------------------------------------------------
# One cell


def bench_cell(cell, tools, settings, scratch):
    print(f"\n== {cell.name}: {cell.title}", file=sys.stderr, flush=True)
    free = shutil.disk_usage(scratch).free
    if free < cell.disk_needed():
        note = (f"skipped: needs about {cell.disk_needed() / 1e9:.1f} GB free in {scratch}, "
                f"{free / 1e9:.1f} GB there")
        print(f"  {note}", file=sys.stderr)
        return {"skipped": note}

    top = os.path.join(scratch, cell.name)
    src, rb, rs, sql, leaves = (os.path.join(top, d)
                                for d in ("src", "rebuild", "rescan", "sqlite", "leaves"))
    for d in (src, rb, rs, sql, leaves):
        os.makedirs(d)
    q = shlex.quote
    results = {}
    try:
        args, extra = cell.make_args()
        made_text = sh(shlex.join([tools["workload"], "make"] + args + [src] + extra))
        made = [(int(a), int(d)) for a, d in
                re.findall(r": (\d+) active records, (\d+) (?:deleted records|free areas)",
                           made_text)]
        active = [a for a, _ in made]
        print("  made: " + made_text.strip().replace("\n", "\n        "), file=sys.stderr)
        datas = [f"data{file_suffix(d)}.dat" for d in range(cell.data_files)]
        for d in (rb, rs):
            for par in ("rebuild.par", "rescan.par"):
                shutil.copy(os.path.join(src, par), d)
        copies = lambda to: " && ".join(f"cp {q(os.path.join(src, n))} {q(to)}/{n}"
                                        for n in datas)
        fresh_rebuild = f"{copies(rb)} && rm -f {q(rb)}/*.idx && sync"
        fresh_rescan = f"{copies(rs)} && sync"
        fresh_leaves = f"rm -f {q(leaves)}/key1.leaves {q(leaves)}/key2.leaves && sync"
        data = os.path.join(src, datas[0])
        rebuild_verify = rebuild_check(active, cell.kind, cell.indexes)
        rebuild = Command("rebuild", [tools["rebuild"], "rebuild.par"], rb, fresh_rebuild,
                          rebuild_verify)
        index_floor = lambda cwd: Command("index_floor",
                                          [tools["workload"], "floor-index", data, leaves], cwd,
                                          fresh_leaves, index_floor_check(active[0]))
        group = lambda commands: measure_group(commands, settings, top)

        if cell.huge:
            os.remove(os.path.join(src, "rows.csv"))
            run("sync", shell=True)
            results.update(group([rebuild, index_floor(rb)]))
            skipped = f"not measured for the {cell.records:,}-record cell"
            for key in ("sqlite_index", "check", "integrity"):
                results[key] = Result("not run", skipped)
            return {k: v.to_json() for k, v in results.items()}

        # The same rows in SQLite tables, loaded once and not timed.
        base = os.path.join(sql, "base.sqlite")
        work = os.path.join(sql, "work.sqlite")
        load_sqlite(cell, src, base, made)
        run("sync", shell=True)
        fresh_db = f"cp {q(base)} {q(work)} && sync"
        sqlite_index = Command("sqlite_index", ["sqlite3", work, sqlite_indexes(cell)], rb,
                               fresh_db, exit_zero)

        # The main rebuild row runs last in each round: its last run leaves the files that
        # qvault-check reads.
        main = [sqlite_index, rebuild]
        if cell.one_worker:
            main.insert(0, Command("rebuild_one", ["env", "QVAULT_REBUILD_WORKERS=1",
                                                   tools["rebuild"], "rebuild.par"], rb,
                                   fresh_rebuild, rebuild_verify))
        results.update(group(main))

        checks = []
        if tools.get("check") is None:
            results["check"] = Result("absent", "no qvault-check target in this tree")
        elif results["rebuild"].status != "ok":
            results["check"] = Result("not run", "the rebuild failed")
        else:
            files = cell.data_files * (1 + cell.indexes)
            checks.append(Command("check", [tools["check"], "rebuild.par"], rb, None,
                                  check_verdict(files)))
        if results["sqlite_index"].status == "ok":
            checks.append(Command("integrity", ["sqlite3", work, "PRAGMA integrity_check;"], rb,
                                  None, integrity_ok))
        else:
            results["integrity"] = Result("not run", "the SQLite indexes were not built")
        if checks:
            results.update(group(checks))

        if cell.base:
            deleted = made[0][1]
            results.update(group([
                Command("rescan", [tools["rebuild"], "rescan.par"], rs, fresh_rescan,
                        rebuild_check(active, cell.kind, 0)),
                Command("rescan_floor", [tools["workload"], "floor-rescan", "data.dat"], rs,
                        fresh_rescan, rescan_floor_check(active[0], deleted)),
                index_floor(rs),
                Command("sort", [tools["workload"], "sort-keys", data], rs, None,
                        sort_check(active[0])),
                Command("cat", ["cat", data], rs, None, exit_zero, to_null=True),
            ]))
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


def fmt_mib(kib):
    return "–" if kib is None else f"{kib / 1024:.1f}"


def median_of(res, name, key):
    r = res.get(name, {}).get(key)
    if not r or r.get("status") != "ok":
        return None
    return r["median"]


def rss_of(res, name, key):
    """The peak RSS of a command that did its whole job."""
    r = res.get(name, {}).get(key)
    return None if not r or r.get("status") != "ok" else r.get("rss_kib")


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def settings_text(settings):
    raw = settings.get("memory_env")
    if settings["memory_set"]:
        given = int(raw)
        memory = (f"QVAULT_REBUILD_MEMORY={raw}" +
                  ("" if given == settings["memory_mib"] else
                   f", raised to the smallest budget, {settings['memory_mib']} MiB"))
    elif raw:
        memory = (f"default ({DEFAULT_MEMORY_MIB} MiB; qvault-rebuild refuses "
                  f"QVAULT_REBUILD_MEMORY={raw!r})")
    else:
        memory = f"default ({DEFAULT_MEMORY_MIB} MiB; QVAULT_REBUILD_MEMORY unset)"
    raw = settings.get("workers_env")
    workers = f"QVAULT_REBUILD_WORKERS={raw}" if raw else "default (QVAULT_REBUILD_WORKERS unset)"
    return memory, workers


def records_text(cell):
    each = f"{cell.records:,}"
    return each if cell.data_files == 1 else f"{cell.data_files} × {each}"


def verdict(values, ok):
    """values: (label, number or None); the text of the measured ones and met / not met."""
    got = [v for v in values if v[1] is not None]
    if not got:
        return "not measured", "not measured"
    text = "; ".join(f"{label}: {fmt_ratio(v)}" for label, v in got)
    word = "met" if all(ok(v) for _, v in got) else "**not met**"
    if len(got) < len(values):
        word += " (not every cell measured)"
    return text, word


def write_report(res, cells, mode, huge, settings, facts, started, finished, docs):
    lines = []
    add = lines.append
    budget_mib = settings["memory_mib"]
    rss_limit_kib = (budget_mib + RSS_ALLOWANCE_MIB) * 1024
    memory_text, workers_text = settings_text(settings)
    options = (" --quick" if mode == "quick" else "") + (" --huge" if huge else "")
    regular = [c for c in cells if not c.huge]
    at_1m = [c for c in regular if c.records == 1_000_000]
    base_1m_random = next((c for c in cells if c.name == "base-random-1000000"), None)
    t_base = median_of(res, "base-random-1000000", "rebuild")
    g = lambda c, k: median_of(res, c.name, k)

    add("# Benchmarks: qvault-rebuild on large files")
    add("")
    add(f"Written by `bench/run{options}` on {started:%Y-%m-%d}, from {started:%H:%M} to "
        f"{finished:%H:%M} (local time). Every figure below was measured on this machine in that "
        "one run; figures vary from run to run.")
    add("")
    add(f"- Memory budget of qvault-rebuild: {memory_text}.")
    add(f"- Index workers: {workers_text}; the row \"1 worker\" of the base sets "
        "QVAULT_REBUILD_WORKERS=1.")
    add(f"- Base: fixed-length 128-byte records, key 1 ten digits unique, key 2 a 4-byte integer "
        f"with about 100 records per value, 4 node sectors (512-byte nodes), 100 buffers, index "
        f"extension {BASE_EXTENSION} bytes. Every other cell changes one thing of the base, at "
        "1,000,000 records in random key order.")
    add("")
    add("## Machine")
    add("")
    add("| | |")
    add("|---|---|")
    for k, v in facts.items():
        add(f"| {k} | {v} |")
    add("")

    # Targets.
    add("## Targets")
    add("")
    add("| Target | Measured | Verdict |")
    add("|---|---|---|")
    rows = []
    rows.append((f"Every cell at 1,000,000 records ≤ {TARGET_1M} × SQLite's index build",
                 [(c.name, ratio(g(c, "rebuild"), g(c, "sqlite_index"))) for c in at_1m],
                 lambda v: v <= TARGET_1M))
    five = [c for c in regular if c.base and c.records == 5_000_000]
    rows.append((f"Base at 5,000,000 records ≤ {TARGET_5M} × SQLite's index build, random and "
                 "ascending",
                 [(c.order, ratio(g(c, "rebuild"), g(c, "sqlite_index"))) for c in five] or
                 [("5,000,000", None)], lambda v: v <= TARGET_5M))
    growth = [(order, ratio(median_of(res, f"base-{order}-5000000", "rebuild"),
                            median_of(res, f"base-{order}-1000000", "rebuild")))
              for order in ("random", "ascending")]
    rows.append((f"Growth of the base: time at 5,000,000 / time at 1,000,000 ≤ {TARGET_GROWTH}",
                 growth, lambda v: v <= TARGET_GROWTH))
    rows.append((f"One index worker (QVAULT_REBUILD_WORKERS=1), base at 1,000,000 random ≤ "
                 f"{TARGET_ONE_WORKER} × SQLite's index build",
                 [("base-random-1000000",
                   ratio(median_of(res, "base-random-1000000", "rebuild_one"),
                         median_of(res, "base-random-1000000", "sqlite_index")))],
                 lambda v: v <= TARGET_ONE_WORKER))
    rows.append((f"qvault-check ≤ {TARGET_CHECK_REBUILD} × the whole rebuild on the same files",
                 [(c.name, ratio(g(c, "check"), g(c, "rebuild"))) for c in regular],
                 lambda v: v <= TARGET_CHECK_REBUILD))
    rows.append(("qvault-check faster than SQLite's integrity_check on the same rows",
                 [(c.name, ratio(g(c, "check"), g(c, "integrity"))) for c in regular],
                 lambda v: v < 1))
    for title, values, ok in rows:
        text, word = verdict(values, ok)
        if "5,000,000" in title and not five:
            word = "not measured (this run has no 5,000,000-record cell)"
        add(f"| {title} | {text} | {word} |")

    # The huge cell.
    title = (f"{HUGE.records:,} random records, index extension {BASE_EXTENSION}, rebuilt in "
             f"under {TARGET_HUGE_SECONDS} s")
    t = median_of(res, HUGE.name, "rebuild")
    if not huge:
        add(f"| {title} | not measured | not measured (needs `--huge`) |")
    elif t is None:
        why = res.get(HUGE.name, {}).get("skipped") or "the rebuild failed"
        add(f"| {title} | not measured: {why} | not measured |")
    else:
        add(f"| {title} | {fmt_s(t)} s | {'met' if t < TARGET_HUGE_SECONDS else '**not met**'} |")

    # Memory: every rebuild row of every cell, against the budget it was given.
    rss = [(f"{c.name}{' (1 worker)' if k == 'rebuild_one' else ''}", rss_of(res, c.name, k))
           for c in cells for k in ("rebuild", "rebuild_one")
           if k == "rebuild" or c.one_worker]
    title = (f"Peak resident memory of qvault-rebuild ≤ the memory budget + {RSS_ALLOWANCE_MIB} "
             f"MiB ({budget_mib} + {RSS_ALLOWANCE_MIB} = {budget_mib + RSS_ALLOWANCE_MIB} MiB), "
             "every cell and every N")
    got = [(label, r) for label, r in rss if r is not None]
    if got:
        text = "; ".join(f"{label}: {r / 1024:.1f} MiB" for label, r in got)
        word = "met" if all(r <= rss_limit_kib for _, r in got) else "**not met**"
        if len(got) < len(rss):
            word += " (not every cell measured)"
        add(f"| {title} | {text} | {word} |")
    else:
        add(f"| {title} | not measured | not measured |")

    # The floors of the base cells (kept from the first benchmark of the program).
    base_cells = [c for c in regular if c.base]
    floor_rows = [
        ("Floor: rescan of the base ≤ 3 × the rescan floor",
         [(c.name, ratio(g(c, "rescan"), g(c, "rescan_floor"))) for c in base_cells]),
        ("Floor: whole rebuild of the base ≤ 3 × the index floor at 1,000,000 records",
         [(c.name, ratio(g(c, "rebuild"), g(c, "index_floor")))
          for c in base_cells if c.records == 1_000_000]),
    ]
    for title, values in floor_rows:
        text, word = verdict(values, lambda v: v <= 3)
        add(f"| {title} | {text} | {word} |")
    add("")

    # The matrix.
    add("## The matrix")
    add("")
    add("Rebuild and SQLite are medians of alternating runs (s); the ratio is rebuild / SQLite "
        "and its target is the one of the cell's size; \"vs base\" is the rebuild time / the "
        "base's at 1,000,000 random; peak RSS is the rebuild's.")
    add("")
    add("| Cell | differs from the base | records | order | rebuild s | SQLite s | "
        "rebuild / SQLite | target | verdict | vs base | peak RSS MiB | check / rebuild | "
        "check / integrity_check |")
    add("|---|---|---|---|---|---|---|---|---|---|---|---|---|")

    def matrix_row(c, key, varied, target):
        r = ratio(g(c, key), g(c, "sqlite_index"))
        word = "–" if r is None or target is None else ("met" if r <= target else "**not met**")
        vs = "–" if c.huge else fmt_ratio(ratio(g(c, key), t_base))
        add(f"| {c.name} | {varied} | {records_text(c)} | {c.order} | {fmt_s(g(c, key))} | "
            f"{fmt_s(g(c, 'sqlite_index'))} | {fmt_ratio(r)} | "
            f"{'–' if target is None else f'≤ {target}'} | {word} | {vs} | "
            f"{fmt_mib(rss_of(res, c.name, key))} | "
            f"{fmt_ratio(ratio(g(c, 'check'), g(c, 'rebuild')))} | "
            f"{fmt_ratio(ratio(g(c, 'check'), g(c, 'integrity')))} |")

    for c in cells:
        if "skipped" in res.get(c.name, {}):
            add(f"| {c.name} | {c.varied} | {records_text(c)} | {c.order} | "
                f"{res[c.name]['skipped']} | | | | | | | | |")
            continue
        target = (TARGET_1M if c.records == 1_000_000 else
                  TARGET_5M if c.records == 5_000_000 else None)
        matrix_row(c, "rebuild", "–" if c.base or c.huge else c.varied, target)
        if c.one_worker:
            matrix_row(c, "rebuild_one", "QVAULT_REBUILD_WORKERS=1", TARGET_ONE_WORKER)
    add("")

    if base_cells:
        add("Floors of the base cells:")
        add("")
        add("| Cell | rebuild / index floor | rescan / rescan floor | rescan / cat | "
            "rebuild / in-memory sort |")
        add("|---|---|---|---|---|")
        for c in base_cells:
            add(f"| {c.name} | {fmt_ratio(ratio(g(c, 'rebuild'), g(c, 'index_floor')))} | "
                f"{fmt_ratio(ratio(g(c, 'rescan'), g(c, 'rescan_floor')))} | "
                f"{fmt_ratio(ratio(g(c, 'rescan'), g(c, 'cat')))} | "
                f"{fmt_ratio(ratio(g(c, 'rebuild'), g(c, 'sort')))} |")
        add("")

    add("![rebuild / SQLite index build for every cell](benchmarks.png)")
    add("")

    # Method.
    add("## Method")
    add("")
    add("Each cell is made from scratch by `qvault-workload make` (tools/workload; the options of "
        "each cell are in its section below) and removed after its measurements. Its data files "
        "hold N records, about 5 % of them deleted (fixed-length) or with a free area in front of "
        "about 1 % of them (variable-length), in a header that says an update was interrupted, so "
        "every run must rescan them; records are in ascending key-1 order or in a seeded random "
        f"order (seed {SEED}). The same active rows go into SQLite tables with one column per "
        "key (key 2 an INTEGER, the others TEXT) and the rest of the record as TEXT, loaded once "
        "and not timed; SQLite builds the same indexes (key 1 UNIQUE; key 4 on its letters and "
        "key 2) in a file database with its default settings.")
    add("")
    add("Commands of a cell:")
    add("")
    add("- **qvault-rebuild, whole run**: the rescan and every index rebuild, on fresh copies of "
        "the damaged data files made before each run (the old index files removed), with the "
        "environment of the benchmark;")
    add("- **1 worker** (the base at 1,000,000 random only): the same run under `env "
        "QVAULT_REBUILD_WORKERS=1`;")
    add("- **SQLite index build**: every `CREATE INDEX` of the cell in one `sqlite3` call, on a "
        "fresh copy of the unindexed database made before each run;")
    add("- **qvault-check** on the files of the last rebuild run, against SQLite's **PRAGMA "
        "integrity_check** on the indexed database;")
    add("- the base cells also: the rescan alone (a parameter file with no keys), the rescan "
        "floor (`qvault-workload floor-rescan`: read in pieces of 1 MiB, relink the deleted "
        "records, write back the changed 4 KiB pages, sync once), the index floor "
        "(`qvault-workload floor-index`: read once, sort both keys in memory, write their packed "
        "512-byte leaves once, sync each file once), the in-memory sort of the key-1 values and "
        "`cat` of the data file.")
    add("")
    add("Every command first runs once under `/usr/bin/time`, which gives its peak resident set "
        "size, and its output is checked: the rebuild must end with \"End Of Rebuild.\", rescan "
        "every data file with the right active record count and leave every index with one "
        "entry per active record; qvault-check must find every file consistent; integrity_check "
        "must say ok; the floors must count every record. Then the commands of a group (rebuild, "
        "1 worker and SQLite; check and integrity_check; the floors) are timed in alternating "
        "rounds, one run of each in turn, in one hyperfine call (`-N`, no shell in between; the "
        "preparation of each run ends with `sync`), as many rounds as fit "
        f"{SETTINGS[mode]['budget']:.0f} s by the first runs, between {SETTINGS[mode]['least']} "
        f"and {SETTINGS[mode]['most']}; a group whose first runs alone take that long is "
        "reported from them, one run each. Times are medians, the spread the fastest and the "
        "slowest run. The page cache is warm throughout, so the figures are CPU and system-call "
        "time; other work on the machine shows in the spread and in the load averages above.")
    if huge:
        add("")
        add(f"The {HUGE.records:,}-record cell (`--huge`) is timed for the whole rebuild and the "
            "index floor only (the rebuild's output is checked as in every cell): no SQLite "
            "table is loaded for it and qvault-check does not run on it.")
    add("")

    # Every figure.
    add("## Every figure")
    add("")
    add("Time in seconds (median, and the fastest and slowest run), peak resident set size in "
        "MiB.")
    for c in cells:
        add("")
        add(f"### {c.name}: {c.title}")
        add("")
        args, extra = c.make_args()
        add(f"`qvault-workload make {' '.join(args)} DIR {' '.join(extra)}`")
        add("")
        r = res.get(c.name, {})
        if "skipped" in r:
            add(f"Not measured: {r['skipped']}.")
            continue
        if not r:
            add("Not measured.")
            continue
        add("| Command | median s | fastest – slowest s | runs | peak RSS MiB | note |")
        add("|---|---|---|---|---|---|")
        for key, label in COMMANDS:
            x = r.get(key)
            if x is None:
                continue
            rs = fmt_mib(x.get("rss_kib"))
            if x["status"] == "ok":
                spread = "–" if x["runs"] < 2 else f"{fmt_s(x['low'])} – {fmt_s(x['high'])}"
                add(f"| {label} | {fmt_s(x['median'])} | {spread} | {x['runs']} | {rs} | "
                    f"{x['note']} |")
            else:
                add(f"| {label} | {x['status']} | – | – | {rs} | {x['note']} |")
    add("")
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


def write_plot(res, cells, docs, scratch):
    """A bar for each cell (and the 1-worker row): rebuild / SQLite index build, with the
    targets as lines."""
    bars = []
    for c in cells:
        for key, label in (("rebuild", c.name), ("rebuild_one", f"{c.name} (1 worker)")):
            if key == "rebuild_one" and not c.one_worker:
                continue
            v = ratio(median_of(res, c.name, key), median_of(res, c.name, "sqlite_index"))
            if v is not None:
                bars.append((label, v))
    if not bars:
        print("no ratios: no plot", file=sys.stderr)
        return
    data = os.path.join(scratch, "plot.dat")
    with open(data, "w") as f:
        for i, (label, v) in enumerate(bars):
            f.write(f"{i} {v!r} \"{label}\"\n")
    script = os.path.join(scratch, "plot.gp")
    with open(script, "w") as f:
        f.write(f"set terminal pngcairo size {max(700, 60 * len(bars) + 200)},560 "
                "font 'sans,10'\n")
        f.write(f"set output '{os.path.join(docs, 'benchmarks.png')}'\n")
        f.write("set termoption noenhanced\nset style fill solid 0.6\nset boxwidth 0.7\n")
        f.write("set grid ytics\nset ylabel 'rebuild / SQLite index build (median)'\n")
        f.write(f"set yrange [0:{max(1.2, max(v for _, v in bars) * 1.1)}]\n")
        f.write(f"set xrange [-0.7:{len(bars) - 0.3}]\nset xtics rotate by -40 font ',8'\n")
        f.write("set key above\nset bmargin 12\nset title 'qvault-rebuild against SQLite, "
                "every cell of the matrix, warm page cache'\n")
        f.write(f"plot '{data}' using 1:2:xtic(3) with boxes lc rgb '#0072b2' title 'ratio', "
                f"{TARGET_1M} with lines lw 2 lc rgb '#e51e10' title 'target at 1,000,000 "
                f"({TARGET_1M})', {TARGET_5M} with lines lw 2 dt 2 lc rgb '#e69f00' "
                f"title 'target at 5,000,000 ({TARGET_5M})', {TARGET_ONE_WORKER} with lines "
                "lw 1 dt 3 lc rgb '#000000' title 'target with 1 worker (1.0)'\n")
    run(["gnuplot", script])


# ----------------------------------------------------------------------------------------------


def report(saved, docs):
    cells = [Cell.from_json(d) for d in saved["cells"]]
    started = datetime.datetime.fromisoformat(saved["started"])
    finished = datetime.datetime.fromisoformat(saved["finished"])
    os.makedirs(docs, exist_ok=True)
    write_report(saved["results"], cells, saved["mode"], saved.get("huge", False),
                 saved["settings"], saved["facts"], started, finished, docs)
    plot_dir = tempfile.mkdtemp(prefix="qvault-bench-plot.")
    try:
        write_plot(saved["results"], cells, docs, plot_dir)
    finally:
        shutil.rmtree(plot_dir, ignore_errors=True)
    print(f"\nwrote {os.path.join(docs, 'benchmarks.md')} and "
          f"{os.path.join(docs, 'benchmarks.png')}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="build directory with the programs")
    ap.add_argument("--quick", action="store_true",
                    help="no 5,000,000-record cells, fewer rounds")
    ap.add_argument("--scratch", help="directory for the cells (default: a new one in TMPDIR)")
    ap.add_argument("--docs", default="docs", help="where benchmarks.md and .png go")
    ap.add_argument("--only", help="comma-separated cell names (base-random-1000000, ...)")
    ap.add_argument("--huge", action="store_true",
                    help=f"also the {HUGE.records:,}-record cell {HUGE.name} (the rebuild and "
                    "the index floor only)")
    ap.add_argument("--report-only", action="store_true",
                    help="measure nothing: rewrite the report from the last run's figures")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    saved_name = os.path.join(build, "bench-results.json")
    if args.report_only:
        if not os.path.exists(saved_name):
            sys.exit(f"bench: no figures saved in {saved_name}; run the benchmark first")
        with open(saved_name) as f:
            saved = json.load(f)
        if "cells" not in saved:
            sys.exit(f"bench: {saved_name} holds the figures of an older benchmark; run it again")
        report(saved, args.docs)
        return

    mode = "quick" if args.quick else "full"
    cells = (QUICK if args.quick else FULL) + ([HUGE] if args.huge else [])
    if args.only:
        wanted = args.only.split(",")
        unknown = [w for w in wanted if w not in {c.name for c in EVERY}]
        cells = [c for c in cells if c.name in wanted]
        if unknown or not cells:
            sys.exit("bench: --only names none of, or more than: " +
                     ", ".join(c.name for c in EVERY) +
                     f" ({HUGE.name} with --huge only, the 5,000,000-record cells not with "
                     "--quick)")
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
    saved = {"mode": mode, "huge": args.huge, "cells": [c.to_json() for c in cells],
             "settings": rebuild_settings(), "facts": machine_facts(scratch),
             "started": started.isoformat(), "results": {}}
    try:
        for c in cells:
            saved["results"][c.name] = bench_cell(c, tools, SETTINGS[mode], scratch)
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
