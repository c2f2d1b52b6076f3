#!/usr/bin/python3
"""The stock sqlite3 side of the subject-erasure pairing in
bench_governance_store: the store's own erase statements, in the store's
order, on a copy of the same memory file.

Settings match the store's file: WAL, synchronous NORMAL, one exclusive
writer, the file's own page size; statements are prepared once (the
module's statement cache). What the store does in memory (counters,
identity-name matching, hash encoding) is done here in Python, outside no
statement the store runs.

Usage:
  erase_peer.py erase DB NAMESPACE SUBJECT
      erases the subject's grains; prints {"seconds": s, "digest": d}
  erase_peer.py digest DB
      prints {"digest": d} for a file erased by either side
"""
import hashlib
import json
import sqlite3
import sys
import time
import unicodedata

TOMBSTONE = "\x01erased:"

DELETE_BY_SEQ = [
    "DELETE FROM triples WHERE seq=?1",
    "DELETE FROM osp WHERE seq=?1",
    "DELETE FROM embeddings WHERE seq=?1",
    "DELETE FROM thread_idx WHERE seq=?1",
    "DELETE FROM prov_idx WHERE seq=?1",
    "DELETE FROM run_idx WHERE seq=?1",
    "DELETE FROM corpus_idx WHERE seq=?1",
    "DELETE FROM fts_post WHERE seq=?1",
    "DELETE FROM fts_doc WHERE seq=?1",
    "DELETE FROM grains WHERE seq=?1",
]

NEWEST_HEAD = (
    "SELECT t.o, h.seq, h.hash, h.created_at\n"
    "FROM heads h JOIN triples t\n"
    "ON t.seq=h.seq AND t.ns=h.ns AND t.s=h.s AND t.p=h.p\n"
    "WHERE h.ns=?1 AND h.s=?2 AND h.p=?3\n"
    "ORDER BY h.created_at DESC, h.hash DESC LIMIT 1"
)

REFERENCES = [
    "SELECT DISTINCT s FROM triples",
    "SELECT DISTINCT p FROM triples",
    "SELECT DISTINCT o FROM triples",
    "SELECT DISTINCT session FROM thread_idx",
    "SELECT DISTINCT run FROM run_idx",
    "SELECT DISTINCT ns FROM grains",
]


def connect(path):
    db = sqlite3.connect(path, isolation_level=None, cached_statements=256)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA locking_mode=EXCLUSIVE")
    db.execute("PRAGMA synchronous=NORMAL")
    return db


def like_escape(text):
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def names_the_identity(term, value):
    # The exact name, or the name followed by something that does not
    # continue a word.
    if term == value:
        return True
    if len(term) > len(value) and term.startswith(value):
        c = term[len(value)]
        return not (c.isalnum() or unicodedata.category(c).startswith("N"))
    return False


def csv(values):
    return ",".join(str(v) for v in values)


def erase(db, ns, subject):
    ns_id = db.execute("SELECT id FROM terms WHERE term = ?1", (ns,)).fetchone()[0]
    # The counters the store keeps in its handle.
    op_base = db.execute("SELECT COALESCE(MAX(op_seq),0) FROM oplog").fetchone()[0] + 1
    last_hlc = db.execute("SELECT COALESCE(MAX(hlc),0) FROM oplog").fetchone()[0]
    t0 = time.perf_counter()
    db.execute("BEGIN")
    term_ids = []
    for tid, term in db.execute(
        "SELECT id, term FROM terms WHERE term LIKE ?1 ESCAPE '\\'", (like_escape(subject) + "%",)
    ):
        if isinstance(term, str) and names_the_identity(term, subject):
            term_ids.append(tid)
    seqs = []
    if term_ids:
        ids = csv(term_ids)
        seqs = [
            r[0]
            for r in db.execute(
                "SELECT DISTINCT seq FROM triples WHERE ns=?1 AND (s IN (" + ids + ") OR o IN (" +
                ids + ")) UNION SELECT seq FROM thread_idx WHERE ns=?1 AND session IN (" + ids +
                ") UNION SELECT seq FROM run_idx WHERE ns=?1 AND run IN (" + ids + ")",
                (ns_id,),
            )
        ]
    seqs = sorted(set(seqs))
    hlc_base = max(int(time.time() * 1000) * 65536, last_hlc + 1)
    l = csv(seqs)
    vocab = [r[0] for r in db.execute("SELECT DISTINCT term FROM fts_post WHERE seq IN (" + l + ")")]
    terms = []
    for q in ("SELECT DISTINCT session FROM thread_idx WHERE seq IN (",
              "SELECT DISTINCT run FROM run_idx WHERE seq IN ("):
        terms += [r[0] for r in db.execute(q + l + ")") if isinstance(r[0], int)]
    terms += term_ids
    targets = list(db.execute(
        "SELECT g.seq, g.hash, g.ns, g.s, g.p, g.o, d.len, g.blob FROM grains g LEFT JOIN "
        "fts_doc d ON d.seq = g.seq WHERE g.seq IN (" + l + ")"))
    for t in targets:
        terms += [v for v in t[3:6] if isinstance(v, int)]
    terms = sorted(set(terms))
    slots = []
    per_ns = {}
    for i, (seq, h, tns, s, p, _o, _len, _blob) in enumerate(targets):
        for sql in DELETE_BY_SEQ:
            db.execute(sql, (seq,))
        if s is not None and p is not None:
            db.execute("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4", (tns, s, p, seq))
            if (tns, s, p) not in slots:
                slots.append((tns, s, p))
        db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                   (op_base + i, hlc_base + i, 3, h, tns))
        per_ns[tns] = per_ns.get(tns, 0) + 1
    for tns, n in per_ns.items():
        db.execute("UPDATE ns_reg SET n = n - ?2 WHERE ns = ?1", (tns, n))
        db.execute("DELETE FROM ns_reg WHERE ns = ?1 AND n <= 0", (tns,))
    for tns, s, p in slots:
        db.execute("DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq IN (" + l + ")",
                   (tns, s, p))
        row = db.execute(NEWEST_HEAD, (tns, s, p)).fetchone()
        if row:
            db.execute(
                "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
                (tns, s, p, row[0] if isinstance(row[0], int) else 0, row[1], row[2]))
    for vid in vocab:
        db.execute(
            "DELETE FROM fts_vocab WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM fts_post WHERE term=?1)",
            (vid,))
    candidates = set(terms)
    used = set()
    for sql in REFERENCES:
        used.update(r[0] for r in db.execute(sql) if r[0] in candidates)
    for tid in terms:
        if tid not in used:
            db.execute("UPDATE terms SET term = ?2 WHERE id = ?1 AND term NOT LIKE ?3",
                       (tid, TOMBSTONE + str(tid), TOMBSTONE + "%"))
    db.execute("COMMIT")
    return time.perf_counter() - t0


def digest(db):
    h = hashlib.sha256()
    for (g,) in db.execute("SELECT hash FROM grains ORDER BY seq"):
        h.update(g)
    parts = [h.hexdigest()]
    for table in ("triples", "osp", "heads", "entity_latest", "fts_post", "fts_doc", "fts_vocab",
                  "thread_idx", "run_idx", "embeddings"):
        parts.append(str(db.execute("SELECT COUNT(*) FROM " + table).fetchone()[0]))
    parts.append(str(db.execute("SELECT group_concat(ns || ':' || n) FROM ns_reg").fetchone()[0]))
    parts.append(str(db.execute(
        "SELECT group_concat(id) FROM (SELECT id FROM terms WHERE term LIKE ?1 ORDER BY id)",
        (TOMBSTONE + "%",)).fetchone()[0]))
    erased = hashlib.sha256()
    for (g,) in db.execute("SELECT hash FROM oplog WHERE op = 3 ORDER BY op_seq"):
        erased.update(g)
    parts.append(erased.hexdigest())
    return " ".join(parts)


def main():
    if sys.argv[1] == "erase":
        db = connect(sys.argv[2])
        seconds = erase(db, sys.argv[3], sys.argv[4])
        print(json.dumps({"seconds": seconds, "digest": digest(db)}))
    elif sys.argv[1] == "digest":
        db = connect(sys.argv[2])
        print(json.dumps({"digest": digest(db)}))
    else:
        sys.exit("unknown case " + sys.argv[1])


if __name__ == "__main__":
    main()
