#!/usr/bin/python3
"""The stock sqlite3 side of bench_store_recall: FTS5 with bm25() over the
same texts, and a triples table for the subject leg.

bench_store_recall generates the corpus, stores it, and hands this script
each grain's seq, subject and indexed text exactly as the store holds them.
Settings match the store's file: WAL, synchronous NORMAL, one exclusive
connection, the default page size. FTS5 uses its default tokenizer
(unicode61), which splits the generated lower-case words as the store does.

Usage:
  recall_peer.py build CORPUS DB       builds the peer file (not timed)
  recall_peer.py query DB QUERIES K    one JSON line: per-query seconds and
                                       the answers, in query order
  recall_peer.py feed DB AFTER LIMIT   the change feed read on a copy of the
                                       store's own file; seconds and digest
  recall_peer.py export DB OUT         a bundle of the whole log with the
                                       store's statements; seconds, digest
  recall_peer.py related DB NS START REL DEPTH LIMIT
                                       the store's forward walk; seconds, names
QUERIES lines: case TAB subject TAB text (subject empty for text only).
"""
import hashlib
import json
import os
import sqlite3
import struct
import sys
import time


def connect(path):
    db = sqlite3.connect(path, isolation_level=None, cached_statements=256)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA locking_mode=EXCLUSIVE")
    db.execute("PRAGMA synchronous=NORMAL")
    return db


def build(corpus, path):
    db = connect(path)
    db.execute("BEGIN")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    db.execute("CREATE TABLE triples(s TEXT, seq INTEGER)")
    with open(corpus, encoding="utf-8") as f:
        for line in f:
            seq, subject, text = line.rstrip("\n").split("\t", 2)
            db.execute("INSERT INTO docs(rowid, body) VALUES (?1, ?2)", (int(seq), text))
            if subject:
                db.execute("INSERT INTO triples(s, seq) VALUES (?1, ?2)", (subject, int(seq)))
    db.execute("CREATE INDEX idx_triples_s ON triples(s, seq)")
    db.execute("COMMIT")


TEXT = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT ?2"
SUBJECT = "SELECT seq FROM triples WHERE s = ?1 ORDER BY seq DESC LIMIT ?2"


def query(path, queries, k):
    db = connect(path)
    out = []
    with open(queries, encoding="utf-8") as f:
        items = [line.rstrip("\n").split("\t", 2) for line in f]
    for case, subject, text in items:
        t0 = time.perf_counter()
        hits = db.execute(TEXT, ('"' + text + '"', k)).fetchall()
        subject_hits = db.execute(SUBJECT, (subject, k)).fetchall() if subject else []
        seconds = time.perf_counter() - t0
        out.append({"s": seconds, "hits": [[r, -score] for r, score in hits],
                    "subject": [r for (r,) in subject_hits]})
    print(json.dumps(out))


FEED = "SELECT op_seq, hlc, op, hash, ns FROM oplog WHERE op_seq > ?1 ORDER BY op_seq LIMIT ?2"


def feed(path, after, limit):
    db = connect(path)
    t0 = time.perf_counter()
    rows = db.execute(FEED, (after, limit)).fetchall()
    seconds = time.perf_counter() - t0
    h = hashlib.sha256()
    for op_seq, hlc, op, hsh, _ns in rows:
        h.update(struct.pack("<qqq", op_seq, hlc, op) + hsh[:32])
    print(json.dumps({"seconds": seconds, "digest": h.hexdigest(), "rows": len(rows)}))


def export(path, out):
    # The store's export: the feed, one blob read per record, the records
    # written to a temporary file, flushed, renamed over the target, and
    # the directory flushed.
    db = connect(path)
    t0 = time.perf_counter()
    buf = bytearray(b"MGB1")
    for op_seq, hlc, op, hsh, _ns in db.execute(FEED, (0, 2**63 - 1)).fetchall():
        blob = b""
        if op != 3:
            row = db.execute("SELECT blob FROM grains WHERE hash = ?1", (hsh[:32],)).fetchone()
            if row and isinstance(row[0], bytes):
                blob = row[0]
        buf += struct.pack("<Bq", op & 0xFF, hlc) + hsh[:32] + struct.pack("<I", len(blob)) + blob
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(buf)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, out)
    d = os.open(os.path.dirname(out) or ".", os.O_RDONLY)
    os.fsync(d)
    os.close(d)
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "digest": hashlib.sha256(buf).hexdigest()}))


TERM_ID = "SELECT id FROM terms WHERE term = ?1"
TERM_STR = "SELECT term FROM terms WHERE id = ?1"
STEP = "SELECT o FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND cur=1 LIMIT 64"


def related(path, ns, start, rel, depth, limit):
    # The store's walk: breadth first, rows in statement order, the found
    # list capped at LIMIT (checked after every addition), then the names.
    db = connect(path)
    t0 = time.perf_counter()
    names = []

    def lookup(term):
        row = db.execute(TERM_ID, (term,)).fetchone()
        return row[0] if row else None

    n, s, p = lookup(ns), lookup(start), lookup(rel)
    if n is not None and s is not None and p is not None:
        visited, found, frontier = {s}, [], [s]
        for _ in range(min(depth, 4)):
            if not frontier or len(found) >= limit:
                break
            nxt = []
            for node in frontier:
                for (o,) in db.execute(STEP, (n, node, p)).fetchall():
                    if isinstance(o, int) and o not in visited:
                        visited.add(o)
                        found.append(o)
                        nxt.append(o)
                        if len(found) >= limit:
                            break
                if len(found) >= limit:
                    break
            frontier = nxt
        for i in found:
            row = db.execute(TERM_STR, (i,)).fetchone()
            if row:
                names.append(row[0])
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "names": names}))


def main():
    if sys.argv[1] == "build":
        build(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "query":
        query(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "feed":
        feed(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "export":
        export(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "related":
        related(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
                int(sys.argv[7]))
    else:
        sys.exit("unknown case " + sys.argv[1])


if __name__ == "__main__":
    main()
