# The thread, change-feed and lineage reads: argument checks, hash texts and
# the namespace lists of the feed.
import json

import pytest

HASH = "ab" * 32


@pytest.mark.parametrize("call,message", [
    (lambda m: m.runs_touching("sha256:" + HASH), "Odd number of digits"),
    (lambda m: m.runs_touching("sha256:" + HASH + "0"), "Invalid character 's' at position 0"),
    (lambda m: m.provenance("sha512:" + HASH), "Odd number of digits"),
    (lambda m: m.provenance("sha256:" + HASH[:-1] + "g"), "Invalid character 'g' at position 63"),
])
def test_hash_prefixes(mem, call, message):
    # provenance drops a "sha256:" prefix and no other; runs_touching none.
    with pytest.raises(ValueError) as err:
        call(mem)
    assert str(err.value) == "FMT-E001: format error: invalid hex hash: " + message


@pytest.mark.parametrize("call", [
    lambda m: m.runs_touching("ab" * 33),
    lambda m: m.provenance("sha256:" + "ab" * 33),
])
def test_hash_lengths(mem, call):
    with pytest.raises(ValueError) as err:
        call(mem)
    assert str(err.value) == "FMT-E001: format error: hash must be 32 bytes, got 33"


@pytest.mark.parametrize("call,exc", [
    (lambda m: m.thread_tail("s", -1), OverflowError),
    (lambda m: m.thread_tail(None), TypeError),
    (lambda m: m.changes_since(limit=-1), OverflowError),
    (lambda m: m.changes_since(None), TypeError),
    (lambda m: m.changes_since(2**63), OverflowError),
    (lambda m: m.runs_touching(HASH, depth=None), TypeError),
    (lambda m: m.provenance(), TypeError),
])
def test_argument_errors(mem, call, exc):
    with pytest.raises(exc):
        call(mem)


def test_thread_tail(mem):
    assert json.loads(mem.thread_tail("never")) == {"grains": [], "ns": "shared",
                                                    "session": "never"}
    turns = [mem.add("event", json.dumps({"content": f"turn {i}", "session_id": "s1"}))
             for i in range(25)]
    mem.add("event", json.dumps({"content": "other", "session_id": "s2"}))
    got = json.loads(mem.thread_tail("s1"))
    assert [g["hash"] for g in got["grains"]] == turns[-20:]
    assert all(list(g) == ["fields", "hash", "type"] and g["type"] == "event"
               for g in got["grains"])
    assert [g["hash"] for g in json.loads(mem.thread_tail("s1", 3))["grains"]] == turns[-3:]
    assert json.loads(mem.thread_tail("s1", 0))["grains"] == []
    assert len(json.loads(mem.thread_tail("s1", 2**64 - 1))["grains"]) == 25
    assert json.loads(mem.thread_tail("s1", ns="team")) == {"grains": [], "ns": "team",
                                                            "session": "s1"}


def test_changes_since(mem):
    hashes = [mem.add_fact("a", f"r{i}", "o", ns=("x" if i % 2 else "y")) for i in range(6)]
    text = mem.changes_since()
    rows = json.loads(text)
    assert " " not in text
    assert all(list(r) == ["hash", "hlc", "ns", "op", "op_seq"] for r in rows)
    assert [r["hash"] for r in rows] == hashes and [r["op"] for r in rows] == [1] * 6
    seqs = [r["op_seq"] for r in rows]
    assert seqs == sorted(seqs)
    assert mem.changes_since(seqs[-1]) == "[]"
    assert [r["hash"] for r in json.loads(mem.changes_since(limit=0))] == hashes[:1]
    assert len(json.loads(mem.changes_since(limit=2**64 - 1))) == 6
    page = json.loads(mem.changes_since(seqs[1], 2))
    assert [r["op_seq"] for r in page] == seqs[2:4]
    # A scoped feed keeps the memory-wide op_seq.
    scoped = json.loads(mem.changes_since(ns="x"))
    assert [r["op_seq"] for r in scoped] == seqs[1::2] and {r["ns"] for r in scoped} == {"x"}
    assert len(json.loads(mem.changes_since(ns=" x, y ,,"))) == 6
    assert len(json.loads(mem.changes_since(ns=" , "))) == 6
    assert mem.changes_since(ns="never-written") == "[]"
    with pytest.raises(ValueError, match=r"^VAL-E001: validation error: changes_since takes an "
                                         r"exact namespace"):
        mem.changes_since(ns="x, y.*")


def test_runs_touching(mem):
    g = mem.add("fact", json.dumps({"subject": "x", "relation": "r", "object": "o",
                                    "run_id": "run-1"}))
    child = mem.add("fact", json.dumps({"subject": "x", "relation": "r2", "object": "p",
                                        "run_id": "run-2", "derived_from": g}))
    got = json.loads(mem.runs_touching(g.upper()))
    assert list(got) == ["hash", "runs"] and got["hash"] == g
    assert got["runs"] == ["run-1", "run-2"]
    assert json.loads(mem.runs_touching(child, depth=0))["runs"] == ["run-2"]
    assert json.loads(mem.runs_touching(child, depth=2**64 - 1))["runs"] == ["run-2", "run-1"]
    assert json.loads(mem.runs_touching("00" * 32))["runs"] == []
    # In another namespace the walk follows no child: the grain's own run only.
    assert json.loads(mem.runs_touching(g, ns="team"))["runs"] == ["run-1"]


def test_provenance(mem):
    source = mem.add_fact("alice", "said", "hello")
    assert mem.provenance(source) == "[]"
    fact = mem.add("fact", json.dumps({"subject": "y", "relation": "from", "object": "z",
                                       "derived_from": source}))
    event = mem.add("event", json.dumps({"content": "derived", "derived_from": source}))
    text = mem.provenance("sha256:" + source)
    assert text == mem.provenance(source.upper())
    got = json.loads(text)
    assert [g["hash"] for g in got] == [event, fact]
    assert got[0] == {"hash": event, "object": None, "relation": None, "subject": None,
                      "type": "event"}
    assert got[1] == {"hash": fact, "object": "z", "relation": "from", "subject": "y",
                      "type": "fact"}
