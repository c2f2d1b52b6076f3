# A principal's rights at the Python boundary: the actor rule, the read
# checks before a read, the filters after one, the change feed of a
# restricted principal, and the verbs of supersede and the memory tool.
import gc
import json

import pytest

import ombry


@pytest.fixture
def seeded(memory_path):
    """Facts in a, b and c, the last of them after many rows of c, and a
    principal that may read a only."""
    h = ombry.Ombry(memory_path)
    made = {"a": h.add_fact("x", "r", "1", ns="a")}
    for i in range(30):
        h.add_fact("y", f"r{i}", "2", ns="c")
    made["b"] = h.add_fact("x", "r", "3", ns="b")
    made["a2"] = h.add_fact("x", "r2", "4", ns="a")
    h.cal('GRANT read ON "a" TO "agent:reader"')
    h.cal('GRANT read, write, supersede ON "a", "b" TO "agent:writer"')
    made["source"] = h.add_fact("s", "r", "source", ns="a")
    made["derived_a"] = h.add("fact", json.dumps({"subject": "d", "relation": "r", "object": "o",
                                                  "derived_from": made["source"],
                                                  "namespace": "a"}))
    made["derived_b"] = h.add("fact", json.dumps({"subject": "d", "relation": "r", "object": "p",
                                                  "derived_from": made["source"],
                                                  "namespace": "b"}))
    made["derived_shared"] = h.add("event", json.dumps({"content": "no namespace given",
                                                        "derived_from": made["source"]}))
    del h
    gc.collect()
    return made


def test_principal_opens_with_any_actor(seeded, memory_path):
    for kwargs in ({}, {"actor": "bot"}, {"actor": "user:local"}):
        h = ombry.Ombry(memory_path, principal="agent:reader", **kwargs)
        del h
        gc.collect()


def test_reads_refused_before_the_store(seeded, memory_path):
    h = ombry.Ombry(memory_path, principal="agent:reader")
    for call in (lambda: h.latest("x", "r", ns="b"), lambda: h.history("x", "r", ns="b"),
                 lambda: h.entity_at("x", "r", 0, ns="b"), lambda: h.recall("x", ns="b"),
                 lambda: h.thread_tail("s", ns="b"), lambda: h.runs_touching("00" * 32, ns="b"),
                 lambda: h.related("x", "r", ns="a, b"), lambda: h.changes_since(ns="a,b")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == ('AUT-E001: authorization denied: principal agent:reader lacks '
                                  'read on namespace "b"')
    # Authorised first: a pattern namespace is refused by the rights.
    with pytest.raises(ValueError, match=r'^AUT-E001: .* on namespace "a\.\*"$'):
        h.latest("x", "r", ns="a.*")
    assert json.loads(h.latest("x", "r", ns="a"))["hash"] == seeded["a"]
    del h
    gc.collect()


def test_unscoped_feed_of_a_restricted_principal(seeded, memory_path):
    h = ombry.Ombry(memory_path, principal="agent:reader")
    # The first page holds rows of a although 30 rows of c come first.
    rows = json.loads(h.changes_since(limit=2))
    assert [r["hash"] for r in rows] == [seeded["a"], seeded["a2"]]
    assert {r["ns"] for r in json.loads(h.changes_since())} == {"a"}
    cursor = rows[-1]["op_seq"]
    assert [r["hash"] for r in json.loads(h.changes_since(cursor, 1))] == [seeded["source"]]
    del h
    gc.collect()


def test_provenance_filters_by_rights(seeded, memory_path):
    h = ombry.Ombry(memory_path, principal="agent:reader")
    assert [g["hash"] for g in json.loads(h.provenance(seeded["source"]))] == [seeded["derived_a"]]
    del h
    gc.collect()
    h = ombry.Ombry(memory_path)
    assert len(json.loads(h.provenance(seeded["source"]))) == 3
    del h
    gc.collect()


def test_supersede_needs_both_namespaces(seeded, memory_path):
    h = ombry.Ombry(memory_path, principal="agent:reader")
    with pytest.raises(ValueError) as err:
        h.supersede(seeded["a"], "fact", json.dumps({"subject": "x", "relation": "r",
                                                     "object": "new"}), ns="a")
    assert str(err.value) == ('AUT-E001: authorization denied: principal agent:reader lacks '
                              'supersede on namespace "a"')
    del h
    gc.collect()
    h = ombry.Ombry(memory_path, principal="agent:writer")
    new = h.supersede(seeded["a"], "fact", json.dumps({"subject": "x", "relation": "r",
                                                       "object": "new", "namespace": "b"}))
    assert json.loads(h.latest("x", "r", ns="b"))["hash"] == new
    with pytest.raises(ValueError, match=r'^AUT-E001: .* lacks supersede on namespace "c"$'):
        h.supersede(seeded["a2"], "fact", json.dumps({"subject": "x", "relation": "r2",
                                                      "object": "5", "namespace": "c"}))
    with pytest.raises(ValueError, match=r"^MEM-E001: grain not found: "):
        h.supersede("00" * 32, "fact", json.dumps({"subject": "x", "relation": "r",
                                                   "object": "5"}), ns="a")
    del h
    gc.collect()


@pytest.mark.parametrize("command,verb", [
    ({"command": "view", "path": "/memories"}, "read"),
    ({"command": "create", "path": "/memories/x", "file_text": "t"}, "write"),
    ({"command": "str_replace"}, "write"), ({"command": "insert"}, "write"),
    ({"command": "rename"}, "write"), ({"command": "delete"}, "delete"),
    ({"command": "View"}, "admin"), ({}, "admin"), ([1, 2], "admin"), ({"command": 3}, "admin"),
])
def test_memory_tool_verbs(seeded, memory_path, command, verb):
    h = ombry.Ombry(memory_path, principal="agent:reader")
    with pytest.raises(ValueError) as err:
        h.memory_tool(json.dumps(command), ns="b")
    assert str(err.value) == ("AUT-E001: authorization denied: principal agent:reader lacks "
                              f'{verb} on namespace "b"')
    del h
    gc.collect()
