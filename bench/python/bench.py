#!/usr/bin/env python3
"""The Python module beside the standard library's sqlite3 module, in one
interpreter run.

Each pairing runs the same work on both sides: the module writes grains
through `add_fact` / `add_batch`; the sqlite3 side creates the same tables
(read from a memory file the module wrote) in WAL mode with synchronous
NORMAL and runs, per grain, the statements the store runs: the existence
probe, the term look-ups (cached in memory as the store caches them), then
in one transaction the namespace count, the grain row, its postings and
document length, its triple, latest-value and head rows and its operation
log row, with the values the store wrote (its blobs, hashes and term ids).
Search pairs `search` top-10 with FTS5's bm25() over the same texts.

Sides alternate within each round; the answers are checked equal; each
ratio is the median of the rounds' ratios (module / peer), with the
smallest and largest beside it. Below 1.0 the module is faster.

    bench_python                 all pairings
    OMBRY_BENCH_ROUNDS=3 OMBRY_BENCH_GRAINS=20000 bench_python
"""
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import ombry

ROUNDS = int(os.environ.get("OMBRY_BENCH_ROUNDS", "5"))
PER_CALL = int(os.environ.get("OMBRY_BENCH_PER_CALL", "2000"))
SEARCH_GRAINS = int(os.environ.get("OMBRY_BENCH_GRAINS", "100000"))
WORDS = ("tea coffee water juice milk bread cheese apple pear plum lemon lime honey sugar salt "
         "pepper rice pasta bean corn").split()


def fact(i):
    """The i-th fact: subjects and relations repeat; objects are 2 to 9
    words of a 400-word vocabulary, so lengths and frequencies vary and
    scores rarely tie."""
    rng = random.Random(i)
    words = [f"{WORDS[rng.randrange(len(WORDS))]}{rng.randrange(20)}"
             for _ in range(rng.randrange(2, 10))]
    return (f"user{i % 97}", f"rel{i % 13}", " ".join(words))


def batch_json(lo, hi):
    import json
    return json.dumps([{"grain_type": "fact", "fields": {
        "subject": s, "relation": r, "object": o, "created_at": 1_700_000_000_000 + i}}
        for i, (s, r, o) in ((i, fact(i)) for i in range(lo, hi))])


class Rows:
    """What the store wrote for each grain, read back from its file."""

    TABLES = ("grains", "fts_post", "fts_doc", "triples", "osp", "entity_latest", "heads",
              "oplog")

    def __init__(self, path):
        db = sqlite3.connect(path)
        self.schema = [r[0] for r in db.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
            "ORDER BY CASE type WHEN 'table' THEN 0 ELSE 1 END, rowid")]
        self.columns = {t: [r[1] for r in db.execute(f"PRAGMA table_info({t})")]
                        for t in self.TABLES}
        self.terms = {term: tid for tid, term in db.execute("SELECT id, term FROM terms")}
        self.vocab = {term: tid for tid, term in db.execute("SELECT id, term FROM fts_vocab")}
        self.by_seq = {}
        for (seq,) in db.execute("SELECT seq FROM grains ORDER BY seq"):
            self.by_seq[seq] = {t: db.execute(f"SELECT * FROM {t} WHERE seq=?", (seq,)).fetchall()
                                for t in self.TABLES if t != "oplog"}
        hashes = {seq: rows["grains"][0][self.columns["grains"].index("hash")]
                  for seq, rows in self.by_seq.items()}
        for seq, h in hashes.items():
            self.by_seq[seq]["oplog"] = db.execute("SELECT * FROM oplog WHERE hash=?", (h,)).fetchall()
            self.by_seq[seq]["hash"] = h
        self.ns_ids = [r[0] for r in db.execute("SELECT ns FROM ns_reg")]
        db.close()


class Peer:
    """The sqlite3 side: the store's tables and its statements per grain."""

    def __init__(self, path, rows):
        self.rows = rows
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        for sql in rows.schema:
            self.db.execute(sql)
        self.terms = {}
        self.vocab = {}
        self.insert = {t: f"INSERT OR REPLACE INTO {t}({','.join(c)}) VALUES "
                          f"({','.join('?' * len(c))})" for t, c in rows.columns.items()}

    def term(self, table, cache, text, want):
        if text in cache:
            return
        got = self.db.execute(f"SELECT id FROM {table} WHERE term=?", (text,)).fetchone()
        if got is None:
            self.db.execute(f"INSERT INTO {table}(id, term) VALUES (?, ?)" if table == "terms"
                            else f"INSERT OR IGNORE INTO {table}(id, term) VALUES (?, ?)",
                            (want[text], text))
        cache[text] = want[text]

    def prepare(self, seq, s, r, o, ns="shared"):
        g = self.rows.by_seq[seq]
        if self.db.execute("SELECT 1 FROM grains WHERE hash=?", (g["hash"],)).fetchone():
            return
        for t in (ns, s, r, o):
            self.term("terms", self.terms, t, self.rows.terms)
        for word in f"{s} {r} {o}".lower().replace(",", " ").split():
            if word in self.rows.vocab:
                self.term("fts_vocab", self.vocab, word, self.rows.vocab)

    def write(self, seq):
        g = self.rows.by_seq[seq]
        x = self.db.execute
        x("INSERT OR IGNORE INTO ns_reg(ns, n) VALUES (?, 0)", (self.rows.ns_ids[0],))
        x("UPDATE ns_reg SET n = n + 1 WHERE ns = ?", (self.rows.ns_ids[0],))
        for t in ("grains", "fts_post", "fts_doc", "triples", "osp", "entity_latest"):
            for row in g[t]:
                x(self.insert[t], row)
        for row in g["heads"]:
            x("DELETE FROM heads WHERE ns=? AND s=? AND p=?", row[:3])
            x(self.insert["heads"], row)
        for row in g["oplog"]:
            x(self.insert["oplog"], row)

    def add_fact(self, seq, s, r, o):
        self.prepare(seq, s, r, o)
        self.db.execute("BEGIN")
        self.write(seq)
        self.db.execute("COMMIT")

    def add_batch(self, seqs, facts):
        for seq, (s, r, o) in zip(seqs, facts):
            self.prepare(seq, s, r, o)
        self.db.execute("BEGIN")
        for seq in seqs:
            self.write(seq)
        self.db.execute("COMMIT")

    def grain_hashes(self):
        return sorted(r[0] for r in self.db.execute("SELECT hash FROM grains"))


def grain_hashes(path):
    db = sqlite3.connect(path)
    try:
        return sorted(r[0] for r in db.execute("SELECT hash FROM grains"))
    finally:
        db.close()


def triples_of(db):
    return sorted(db.execute("SELECT ns, s, p, o, seq FROM triples").fetchall())


def triples(path):
    db = sqlite3.connect(path)
    try:
        return triples_of(db)
    finally:
        db.close()


def report(name, ratios, ours, peers, unit):
    med = statistics.median(ratios)
    print(f"{name:<34} {med:6.2f}x  [{min(ratios):.2f} .. {max(ratios):.2f}]   "
          f"ombry {statistics.median(ours):9.2f} {unit}   peer {statistics.median(peers):9.2f} {unit}")


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def bench_writes(folder):
    # Reference files: the rows the store writes, read back for the peer.
    ref_path = os.path.join(folder, "ref-per-call.db")
    ref = ombry.Ombry(ref_path)
    ref_grains = max(PER_CALL, 1000)
    for lo in range(0, ref_grains, 1000):
        ref.add_batch(batch_json(lo, min(lo + 1000, ref_grains)))
    del ref
    rows = Rows(ref_path)
    seqs = sorted(rows.by_seq)

    per_call, ours_pc, peers_pc = [], [], []
    batch, ours_b, peers_b = [], [], []
    for rnd in range(ROUNDS):
        a = os.path.join(folder, f"ombry-{rnd}.db")
        b = os.path.join(folder, f"peer-{rnd}.db")
        mem = ombry.Ombry(a)
        peer = Peer(b, rows)
        facts_ = [fact(i) for i in range(PER_CALL)]

        def ours():
            for s, r, o in facts_:
                mem.add_fact(s, r, o)

        def theirs():
            for seq, (s, r, o) in zip(seqs, facts_):
                peer.add_fact(seq, s, r, o)

        first, second = (ours, theirs) if rnd % 2 == 0 else (theirs, ours)
        t1, t2 = timed(first), timed(second)
        t_ours, t_peer = (t1, t2) if rnd % 2 == 0 else (t2, t1)
        del mem
        # The module stamps each fact with the time of the call, so the
        # hashes differ from the reference; the statements' rows must not.
        if triples(a) != triples_of(peer.db):
            sys.exit("add_fact: the two files hold different facts")
        per_call.append(t_ours / t_peer)
        ours_pc.append(t_ours / PER_CALL * 1e6)
        peers_pc.append(t_peer / PER_CALL * 1e6)
        peer.db.close()

        # add_batch(1000): one call against one transaction.
        a = os.path.join(folder, f"ombry-batch-{rnd}.db")
        b = os.path.join(folder, f"peer-batch-{rnd}.db")
        mem = ombry.Ombry(a)
        peer = Peer(b, rows)
        text = batch_json(0, 1000)
        pairs = [fact(i) for i in range(1000)]
        first_is_ours = rnd % 2 == 0
        t_a = t_b = 0.0
        for side in ((0, 1) if first_is_ours else (1, 0)):
            if side == 0:
                t_a = timed(lambda: mem.add_batch(text))
            else:
                t_b = timed(lambda: peer.add_batch(seqs[:1000], pairs))
        del mem
        if grain_hashes(a) != peer.grain_hashes():
            sys.exit("add_batch: the two files hold different grains")
        batch.append(t_a / t_b)
        ours_b.append(t_a * 1e3)
        peers_b.append(t_b * 1e3)
        peer.db.close()
    report("add_fact per call", per_call, ours_pc, peers_pc, "us")
    report("add_batch(1000)", batch, ours_b, peers_b, "ms")


def bench_search(folder):
    path = os.path.join(folder, "search.db")
    mem = ombry.Ombry(path)
    t = time.perf_counter()
    for lo in range(0, SEARCH_GRAINS, 1000):
        mem.add_batch(batch_json(lo, min(lo + 1000, SEARCH_GRAINS)))
    print(f"(loaded {SEARCH_GRAINS} grains in {time.perf_counter() - t:.1f} s)")
    # The handle keeps the file locked; the texts are read with it closed.
    del mem
    src = sqlite3.connect(path)
    texts = src.execute("SELECT seq, hash, text FROM grains ORDER BY seq").fetchall()
    src.close()
    mem = ombry.Ombry(path)
    by_hash = {h.hex(): seq for seq, h, _ in texts}
    fts = sqlite3.connect(os.path.join(folder, "fts.db"), isolation_level=None)
    fts.execute("PRAGMA journal_mode=WAL")
    fts.execute("PRAGMA synchronous=NORMAL")
    fts.execute("CREATE VIRTUAL TABLE fts USING fts5(text)")
    fts.execute("BEGIN")
    fts.executemany("INSERT INTO fts(rowid, text) VALUES (?, ?)", [(s, x) for s, _, x in texts])
    fts.execute("COMMIT")
    # One word per query: both sides score BM25 with k1 = 1.2 and b = 0.75,
    # and with one term the two idf forms order alike; ties go to the
    # newer grain on both sides.
    queries = [f"{WORDS[i % len(WORDS)]}{(i * 7) % 20}" for i in range(20)]
    import json

    def ours():
        return [[by_hash[g["hash"]] for g in json.loads(mem.search(q, k=10))] for q in queries]

    def theirs():
        return [[r[0] for r in fts.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts), rowid DESC LIMIT 10",
            (q,))]
            for q in queries]

    def cal():
        return [[by_hash[g["hash"]] for g in json.loads(
            mem.cal(f'RECALL facts ABOUT "{q}" LIMIT 10'))["grains"]] for q in queries]

    ratios, ours_t, peer_t = [], [], []
    cal_ratios, cal_t, search_t = [], [], []
    same = None
    for rnd in range(ROUNDS):
        if rnd % 2 == 0:
            t1 = timed(lambda: ours())
            t2 = timed(lambda: theirs())
        else:
            t2 = timed(lambda: theirs())
            t1 = timed(lambda: ours())
        ratios.append(t1 / t2)
        ours_t.append(t1 / len(queries) * 1e6)
        peer_t.append(t2 / len(queries) * 1e6)
        tc = timed(lambda: cal())
        ts = timed(lambda: ours())
        cal_ratios.append(tc / ts)
        cal_t.append(tc / len(queries) * 1e6)
        search_t.append(ts / len(queries) * 1e6)
    a, b, c = ours(), theirs(), cal()
    same = sum(1 for x, y in zip(a, b) if x == y)
    if same != len(queries):
        for q, x, y in zip(queries, a, b):
            if x != y:
                print(f"  differs on {q!r}: ombry {x} fts5 {y}")
    if a != c:
        sys.exit("cal: RECALL ABOUT answered other grains than search")
    report("search top-10 vs FTS5 bm25()", ratios, ours_t, peer_t, "us")
    print(f"  answers: {same} of {len(queries)} queries return the same top-10 in the same order")
    report("cal RECALL ABOUT vs search", cal_ratios, cal_t, search_t, "us")
    del mem
    fts.close()


def bench_time_reads(folder):
    """history, entity_at and changes_since per call beside the sqlite3
    SELECTs that answer the same questions: the peer keeps each version in
    one indexed row (key, object, hash, times, confidence, successor) and
    reads the change feed from a copy of the store's own operation log."""
    import json
    import shutil
    path = os.path.join(folder, "time.db")
    mem = ombry.Ombry(path)
    keys = 2000
    mem.add_batch(json.dumps([{"grain_type": "fact", "fields": {
        "subject": f"user{i}", "relation": f"rel{i % 7}", "object": f"value {i}",
        "created_at": 1_700_000_000_000 + i, "valid_from": 1000 * i, "valid_to": 1000 * i + 500}}
        for i in range(keys)]))
    peer = sqlite3.connect(os.path.join(folder, "time-peer.db"), isolation_level=None)
    peer.execute("CREATE TABLE versions(ns TEXT, s TEXT, p TEXT, o TEXT, hash TEXT, "
                 "created_at INTEGER, confidence REAL, superseded_by TEXT, vf INTEGER, "
                 "vt INTEGER)")
    peer.execute("CREATE INDEX versions_key ON versions(ns, s, p, created_at)")
    peer.execute("BEGIN")
    for i in range(keys):
        v = json.loads(mem.history(f"user{i}", f"rel{i % 7}"))[0]
        peer.execute("INSERT INTO versions VALUES ('shared', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     (f"user{i}", f"rel{i % 7}", v["object"], v["hash"], v["created_at"],
                      v["confidence"], v["superseded_by"], 1000 * i, 1000 * i + 500))
    peer.execute("COMMIT")
    del mem
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            shutil.copy(path + suffix, os.path.join(folder, "time-copy.db" + suffix))
    feed = sqlite3.connect(os.path.join(folder, "time-copy.db"))
    mem = ombry.Ombry(path)
    picks = [random.Random(7).randrange(keys) for _ in range(500)]

    def history_ours():
        return [json.loads(mem.history(f"user{i}", f"rel{i % 7}")) for i in picks]

    def history_peer():
        out = []
        for i in picks:
            rows = peer.execute(
                "SELECT confidence, created_at, hash, o, superseded_by FROM versions "
                "WHERE ns='shared' AND s=? AND p=? ORDER BY created_at DESC",
                (f"user{i}", f"rel{i % 7}")).fetchall()
            out.append(json.loads(json.dumps([
                {"confidence": c, "created_at": t, "hash": h, "object": o, "superseded_by": n}
                for c, t, h, o, n in rows], separators=(",", ":"))))
        return out

    def at_ours():
        return [json.loads(mem.entity_at(f"user{i}", f"rel{i % 7}", 1000 * i + 250))["grain"]
                ["hash"] for i in picks]

    def at_peer():
        return [peer.execute(
            "SELECT hash FROM versions WHERE ns='shared' AND s=? AND p=? AND "
            "(vf IS NULL OR vf <= ?3) AND (vt IS NULL OR vt > ?3) "
            "ORDER BY coalesce(vf, created_at) DESC, rowid DESC LIMIT 1",
            (f"user{i}", f"rel{i % 7}", 1000 * i + 250)).fetchone()[0] for i in picks]

    cursors = list(range(0, keys, keys // 50))

    def feed_ours():
        return [json.loads(mem.changes_since(c, 100)) for c in cursors]

    def feed_peer():
        return [json.loads(json.dumps([
            {"hash": h.hex(), "hlc": hlc, "ns": ns, "op": op, "op_seq": seq}
            for seq, hlc, op, h, ns in feed.execute(
                "SELECT o.op_seq, o.hlc, o.op, o.hash, t.term FROM oplog o "
                "LEFT JOIN terms t ON t.id = o.ns WHERE o.op_seq > ? ORDER BY o.op_seq LIMIT 100",
                (c,))], separators=(",", ":"))) for c in cursors]

    for name, ours, theirs, calls in (("history per call", history_ours, history_peer, picks),
                                      ("entity_at per call", at_ours, at_peer, picks),
                                      ("changes_since(100) per call", feed_ours, feed_peer,
                                       cursors)):
        if ours() != theirs():
            sys.exit(f"{name}: the two sides answered differently")
        ratios, ot, pt = [], [], []
        for rnd in range(ROUNDS):
            if rnd % 2 == 0:
                t1, t2 = timed(ours), timed(theirs)
            else:
                t2, t1 = timed(theirs), timed(ours)
            ratios.append(t1 / t2)
            ot.append(t1 / len(calls) * 1e6)
            pt.append(t2 / len(calls) * 1e6)
        report(name, ratios, ot, pt, "us")
    del mem
    peer.close()
    feed.close()


def bench_threads(folder):
    """4 threads against 1 on the same mixed reads of one handle: the
    methods release the interpreter lock around store work, so the ratio
    shows what serialising on the store lock leaves of the overlap."""
    import json
    import threading
    path = os.path.join(folder, "threads.db")
    mem = ombry.Ombry(path)
    for lo in range(0, 5000, 1000):
        mem.add_batch(batch_json(lo, lo + 1000))
    calls = []
    for i in range(400):
        s, r, o = fact(i)
        word = o.split()[0]
        calls.append([lambda s=s, r=r: mem.latest(s, r),
                      lambda s=s: mem.recall(s, k=10),
                      lambda w=word: mem.search(w, k=10),
                      lambda w=word: mem.cal(f'RECALL facts ABOUT "{w}" LIMIT 10')][i % 4])

    def one():
        return [c() for c in calls]

    def four():
        out = [None] * len(calls)

        def work(t):
            for i in range(t, len(calls), 4):
                out[i] = calls[i]()
        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return out

    ratios, t4s, t1s = [], [], []
    for rnd in range(ROUNDS):
        order = (four, one) if rnd % 2 == 0 else (one, four)
        times = {}
        for fn in order:
            times[fn] = timed(fn)
        ratios.append(times[four] / times[one])
        t4s.append(times[four] / len(calls) * 1e6)
        t1s.append(times[one] / len(calls) * 1e6)
    if [json.loads(x) if x else x for x in four()] != [json.loads(x) if x else x for x in one()]:
        sys.exit("threads: 4 threads answered otherwise than 1")
    report("mixed reads: 4 threads vs 1", ratios, t4s, t1s, "us")
    del mem


def bench_payload(folder):
    """The JSON payload of 1000 grains: cal() against the peer reading the
    same fields from a table and writing them with the json module."""
    import json
    path = os.path.join(folder, "payload.db")
    mem = ombry.Ombry(path)
    mem.add_batch(batch_json(0, 1000))
    query = "RECALL facts LIMIT 1000"
    got = json.loads(mem.cal(query))["grains"]
    peer = sqlite3.connect(os.path.join(folder, "payload-peer.db"), isolation_level=None)
    peer.execute("CREATE TABLE g(seq INTEGER PRIMARY KEY, hash TEXT, kind TEXT, fields TEXT)")
    peer.executemany("INSERT INTO g(hash, kind, fields) VALUES (?, ?, ?)",
                     [(g["hash"], g["grain_type"], json.dumps(g["fields"], sort_keys=True))
                      for g in reversed(got)])

    def theirs():
        rows = peer.execute("SELECT hash, kind, fields FROM g ORDER BY seq DESC LIMIT 1000")
        return json.dumps({"grains": [{"fields": json.loads(f), "grain_type": k, "hash": h}
                                      for h, k, f in rows]}, separators=(",", ":"),
                          sort_keys=True)

    if [g["hash"] for g in json.loads(theirs())["grains"]] != [g["hash"] for g in got]:
        sys.exit("payload: the peer read other grains")
    ratios, ours_mb, peer_mb = [], [], []
    size = len(mem.cal(query).encode())
    peer_size = len(theirs().encode())
    for rnd in range(ROUNDS):
        if rnd % 2 == 0:
            t1, t2 = timed(lambda: mem.cal(query)), timed(theirs)
        else:
            t2, t1 = timed(theirs), timed(lambda: mem.cal(query))
        ratios.append(t1 / t2)
        ours_mb.append(size / t1 / 1e6)
        peer_mb.append(peer_size / t2 / 1e6)
    report("payload of 1000 grains (time)", ratios, ours_mb, peer_mb, "MB/s")
    del mem
    peer.close()


def main():
    print(f"ombry {ombry.__version__}, sqlite3 {sqlite3.sqlite_version}, {ROUNDS} rounds")
    with tempfile.TemporaryDirectory() as folder:
        bench_writes(folder)
        bench_search(folder)
        bench_time_reads(folder)
        bench_threads(folder)
        bench_payload(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
