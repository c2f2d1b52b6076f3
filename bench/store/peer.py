#!/usr/bin/python3
"""The stock sqlite3 side of bench_store: the store's own statements, in
the store's order, with the store's values, on the store's tables.

bench_store writes the workload (blobs, hashes, terms and postings of every
grain, computed by the store) and the schema, runs this script for each
round and compares its answer digest with its own. Settings match the
store's file: WAL, synchronous NORMAL, one exclusive writer, default page
size; every statement text is prepared once (the module's statement cache).

Usage: peer.py CASE WORKLOAD SCHEMA DB [BATCH]
  CASE: add | batch | open | supersede
Prints one JSON line: seconds, per-call latencies (add), digest.
"""
import hashlib
import json
import sqlite3
import sys
import time


def now_ms():
    return int(time.time() * 1000)


class Store:
    def __init__(self, path, schema, create=True):
        self.db = sqlite3.connect(path, isolation_level=None, cached_statements=256)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA locking_mode=EXCLUSIVE")
        self.db.execute("PRAGMA synchronous=NORMAL")
        if create:
            self.db.execute("BEGIN")
            for stmt in schema:
                self.db.execute(stmt)
            self.db.execute("COMMIT")
        self.terms = {}
        self.vocab = {}
        self.next_term = 1
        self.next_seq = 1
        self.next_op = 1
        self.last_hlc = 0

    def term_id(self, t):
        i = self.terms.get(t)
        if i is None:
            i = self.next_term
            self.next_term += 1
            self.db.execute("INSERT INTO terms(id, term) VALUES (?1, ?2)", (i, t))
            self.terms[t] = i
        return i

    def vocab_id(self, t):
        i = self.vocab.get(t)
        if i is None:
            self.db.execute("INSERT OR IGNORE INTO fts_vocab(term) VALUES (?1)", (t,))
            i = self.db.execute("SELECT id FROM fts_vocab WHERE term = ?1", (t,)).fetchone()[0]
            self.vocab[t] = i
        return i

    def has(self, h):
        return self.db.execute("SELECT 1 FROM grains WHERE hash = ?1", (h,)).fetchall() != []

    def hlc(self, n):
        base = max(now_ms() * 65536, self.last_hlc + 1)
        self.last_hlc = base + n - 1
        return base

    def prep(self, g, text):
        p = dict(g)
        p["nsid"] = self.term_id(g["ns"])
        p["sid"] = self.term_id(g["s"])
        p["pid"] = self.term_id(g["p"])
        p["oid"] = self.term_id(g["o"])
        p["post"] = [(self.vocab_id(t), n) for t, n in g["tokens"]] if text else []
        p["text"] = g["text"] if text else None
        return p

    def insert(self, preps, seq, op, hlc):
        per_ns = {}
        for p in preps:
            per_ns[p["nsid"]] = per_ns.get(p["nsid"], 0) + 1
        for ns, n in per_ns.items():
            self.db.execute("INSERT OR IGNORE INTO ns_reg(ns, n) VALUES (?1, 0)", (ns,))
            self.db.execute("UPDATE ns_reg SET n = n + ?2 WHERE ns = ?1", (ns, n))
        for i, p in enumerate(preps):
            q = seq + i
            self.db.execute(
                "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,"
                "supersedes,text,blob)\n"
                "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,NULL,?12,?13)",
                (q, p["hash"], p["nsid"], 0, p["created"], p["sid"], p["pid"], p["oid"], None,
                 None, p["created"], p["text"], p["blob"]))
            if p["post"]:
                for t, n in p["post"]:
                    self.db.execute("INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)",
                                    (t, q, p["nsid"], n))
                self.db.execute("INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)",
                                (q, p["doclen"]))
            self.db.execute("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)",
                            (p["nsid"], p["sid"], p["pid"], p["oid"], q))
            self.db.execute(
                "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
                (p["nsid"], p["sid"], p["pid"], p["oid"], q, p["hash"]))
            self.db.execute("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3",
                            (p["nsid"], p["sid"], p["pid"]))
            self.db.execute(
                "INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
                (p["nsid"], p["sid"], p["pid"], q, p["hash"], p["created"]))
            if p.get("parent"):
                self.db.execute("INSERT INTO prov_idx(ns,parent,seq) VALUES (?1,?2,?3)",
                                (p["nsid"], p["parent"], q))
            self.db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                            (op + i, hlc + i, 1, p["hash"], p["nsid"]))

    def add_batch(self, grains, text):
        fresh = [g for g in grains if not self.has(g["hash"])]
        if not fresh:
            return
        n = len(fresh)
        hlc = self.hlc(n)
        self.db.execute("BEGIN")
        preps = [self.prep(g, text) for g in fresh]
        seq, op = self.next_seq, self.next_op
        self.next_seq += n
        self.next_op += n
        self.insert(preps, seq, op, hlc)
        self.db.execute("COMMIT")

    def supersede(self, old, g, text):
        row = self.db.execute("SELECT seq, ns, s, p, svt FROM grains WHERE hash = ?1",
                              (old,)).fetchone()
        old_seq, ns, s, p = row[0], row[1], row[2], row[3]
        now = now_ms()
        self.db.execute("BEGIN")
        prep = self.prep(g, text)
        seq, op = self.next_seq, self.next_op
        self.next_seq += 1
        self.next_op += 2
        hlc = self.hlc(2)
        self.db.execute("SELECT seq, svt FROM grains WHERE hash=?1", (old,)).fetchall()
        self.insert([prep], seq, op, hlc)
        self.db.execute("UPDATE grains SET superseded_by=?1, svt=?2 WHERE seq=?3",
                        (g["hash"], now, old_seq))
        self.db.execute("UPDATE grains SET supersedes=?1 WHERE hash=?2", (old, g["hash"]))
        self.db.execute("UPDATE triples SET cur=0 WHERE seq=?1", (old_seq,))
        self.db.execute("UPDATE osp SET cur=0 WHERE seq=?1", (old_seq,))
        key = (ns, s, p, old_seq)
        self.db.execute("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4", key)
        self.db.execute("DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4", key)
        head = self.db.execute(
            "SELECT t.o, h.seq, h.hash, h.created_at\n"
            "             FROM heads h JOIN triples t\n"
            "             ON t.seq=h.seq AND t.ns=h.ns AND t.s=h.s AND t.p=h.p\n"
            "             WHERE h.ns=?1 AND h.s=?2 AND h.p=?3\n"
            "             ORDER BY h.created_at DESC, h.hash DESC LIMIT 1", (ns, s, p)).fetchone()
        if head is not None and isinstance(head[2], bytes) and len(head[2]) >= 32:
            self.db.execute(
                "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
                (ns, s, p, head[0], head[1], head[2]))
        self.db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                        (op + 1, hlc + 1, 2, g["hash"], prep["nsid"]))
        self.db.execute("COMMIT")


def digest(db):
    h = hashlib.sha256()
    for (x,) in db.execute("SELECT hash FROM grains ORDER BY seq"):
        h.update(x)
    counts = [db.execute("SELECT count(*) FROM " + t).fetchone()[0]
              for t in ("grains", "fts_post", "terms", "triples", "oplog", "heads")]
    return h.hexdigest() + " " + " ".join(map(str, counts))


def read_workload(path):
    out = []
    with open(path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            toks = [(t.rsplit(":", 1)[0], int(t.rsplit(":", 1)[1])) for t in c[9].split(" ") if t]
            out.append({"hash": bytes.fromhex(c[0]), "blob": bytes.fromhex(c[1]), "ns": c[2],
                        "s": c[3], "p": c[4], "o": c[5], "created": int(c[6]), "text": c[7],
                        "doclen": int(c[8]), "tokens": toks,
                        "parent": bytes.fromhex(c[10]) if len(c) > 10 and c[10] else None})
    return out


def main():
    case, workload, schema_path, db_path = sys.argv[1:5]
    batch = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    text = (sys.argv[6] if len(sys.argv) > 6 else "1") == "1"
    with open(schema_path) as f:
        schema = [s for s in f.read().split("\n;;\n") if s.strip()]
    out = {}
    if case == "open":
        t0 = time.perf_counter()
        st = Store(db_path, schema, create=False)
        db = st.db
        db.execute("BEGIN")
        for stmt in schema:
            db.execute(stmt)
        db.execute("COMMIT")
        meta = dict((k, v) for k, v in db.execute("SELECT k, v FROM meta")
                    if isinstance(k, str) and isinstance(v, str))
        for i, t in db.execute("SELECT id, term FROM terms"):
            st.terms[t] = i
        for q in ("SELECT COALESCE(MAX(seq),0) FROM grains",
                  "SELECT COALESCE(MAX(op_seq),0) FROM oplog",
                  "SELECT COALESCE(MAX(hlc),0) FROM oplog", "SELECT COUNT(*) FROM fts_doc",
                  "SELECT COALESCE(SUM(len),0) FROM fts_doc",
                  "SELECT COUNT(*) FROM grains WHERE text IS NOT NULL",
                  "SELECT COUNT(*) FROM grains"):
            db.execute(q).fetchone()
        out["seconds"] = time.perf_counter() - t0
        out["meta"] = len(meta)
        out["digest"] = str(len(st.terms))
        print(json.dumps(out))
        return
    grains = read_workload(workload)
    st = Store(db_path, schema)
    if case == "add":
        lat = []
        t0 = time.perf_counter()
        for g in grains:
            a = time.perf_counter()
            st.add_batch([g], text)
            lat.append(time.perf_counter() - a)
        out["seconds"] = time.perf_counter() - t0
        out["latencies"] = lat
    elif case == "batch":
        t0 = time.perf_counter()
        for i in range(0, len(grains), batch):
            st.add_batch(grains[i:i + batch], text)
        out["seconds"] = time.perf_counter() - t0
    elif case == "supersede":
        half = len(grains) // 2
        st.add_batch(grains[:half], text)
        t0 = time.perf_counter()
        for old, new in zip(grains[:half], grains[half:]):
            st.supersede(old["hash"], new, text)
        out["seconds"] = time.perf_counter() - t0
    out["digest"] = digest(st.db)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
