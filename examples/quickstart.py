#!/usr/bin/env python3
"""The first road through Ombry: open a memory file, add grains, read them
back by key, by subject, by free text, by version, by graph walk and change
feed, and through the query language CAL.

Run it with scripts/run, which builds the module first; or, with the module
on the import path (build/release/python), with python3 examples/quickstart.py.
"""
import json
import os
import sys
import tempfile

import ombry


def show(label, text):
    """Prints one labelled result; JSON results are indented for reading."""
    print(f"== {label}")
    if text is None:
        print("None")
        return
    try:
        print(json.dumps(json.loads(text), indent=2, ensure_ascii=False))
    except ValueError:
        print(text)


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "quickstart.db")
        mem = ombry.Ombry(path)
        print(f"ombry {ombry.__version__}: opened {path}")

        # Facts: subject, relation, object, confidence.
        mem.add_fact("alice", "likes", "green tea", 0.95)
        mem.add_fact("alice", "lives_in", "Lyon")
        mem.add_fact("bob", "likes", "black coffee")
        # An event and an observation, each from a JSON object of fields.
        mem.add("event", json.dumps({"content": "alice and bob met to plan the tea tasting",
                                     "subject": "alice"}))
        mem.add("observation", json.dumps({"content": "alice prefers tea without sugar",
                                           "subject": "alice", "observer_id": "agent:notes"}))

        show("latest(alice, likes)", mem.latest("alice", "likes"))
        show("recall(alice)", mem.recall("alice"))
        hits = json.loads(mem.search("green tea", subject="alice", k=5))
        print("== search(green tea, subject=alice): fused scores")
        for h in hits:
            f = h["fields"]
            what = f.get("object") or f.get("content") or ""
            print(f"  {h['score']:.6f}  {h['type']:<11}  {f.get('subject', '')}: {what}")
        # A key's versions, the value that held at a moment, a graph walk
        # and the change feed with its cursor.
        show("history(alice, likes)", mem.history("alice", "likes"))
        mem.add_fact("bob", "knows", "alice")
        mem.add_fact("alice", "knows", "carol")
        show("related(bob, knows)", mem.related("bob", "knows"))
        feed = json.loads(mem.changes_since(limit=3))
        print(f"== changes_since(limit=3): op_seq {[r['op_seq'] for r in feed]}")
        cursor = feed[-1]["op_seq"]
        print(f"   next page after {cursor}: {len(json.loads(mem.changes_since(cursor)))} rows")
        query = 'RECALL facts ABOUT "alice" ORDER BY created_at DESC LIMIT 5 FORMAT markdown'
        result = json.loads(mem.cal(query))
        print(f"== cal({query})")
        print(result.get("text", json.dumps(result, indent=2)))
        del mem
    return 0


if __name__ == "__main__":
    sys.exit(main())
