# The write methods: add, add_fact and add_batch, their namespaces, their
# refusals (nothing written on any) and the JSON argument errors.
import json
import re

import pytest

import ombry

HEX64 = re.compile(r"^[0-9a-f]{64}$")


def fields_of(mem, subject, relation, ns=None):
    text = mem.latest(subject, relation, ns)
    return None if text is None else json.loads(text)["fields"]


def test_add_fact_defaults(mem):
    h = mem.add_fact("alice", "likes", "tea")
    assert HEX64.match(h)
    got = json.loads(mem.latest("alice", "likes"))
    assert got["hash"] == h
    assert got["fields"]["confidence"] == 0.9
    assert got["fields"]["namespace"] == "shared"
    assert (got["fields"]["subject"], got["fields"]["relation"], got["fields"]["object"]) == (
        "alice", "likes", "tea")


def test_add_fact_confidence(mem):
    mem.add_fact("a", "r", "o", 1)
    assert fields_of(mem, "a", "r")["confidence"] == 1.0
    with pytest.raises(ValueError) as err:
        mem.add_fact("b", "r", "o", 1.5)
    assert str(err.value) == ("VAL-E001: validation error: confidence must be between 0.0 and 1.0, "
                              "got 1.5")
    assert mem.latest("b", "r") is None
    with pytest.raises(TypeError):
        mem.add_fact("b", "r", "o", "high")
    with pytest.raises(TypeError):
        mem.add_fact("b", "r", "o", idempotent=1)


def test_add_fact_namespaces(mem):
    mem.add_fact("a", "r", "in-team", ns="team")
    assert fields_of(mem, "a", "r", "team")["object"] == "in-team"
    assert mem.latest("a", "r") is None
    mem.add_fact("a", "r", "default", ns=None)
    assert fields_of(mem, "a", "r")["object"] == "default"


def test_add_namespace_rule(mem):
    # The handle's namespace, then ns, then the fields' own "namespace".
    mem.add("fact", json.dumps({"subject": "s", "relation": "r", "object": "o1"}))
    assert fields_of(mem, "s", "r")["object"] == "o1"
    mem.add("fact", json.dumps({"subject": "s", "relation": "r", "object": "o2"}), "n2")
    assert fields_of(mem, "s", "r", "n2")["object"] == "o2"
    mem.add("fact", json.dumps({"subject": "s", "relation": "r", "object": "o3",
                                "namespace": "n3"}), "n2")
    assert fields_of(mem, "s", "r", "n3")["object"] == "o3"
    assert fields_of(mem, "s", "r", "n2")["object"] == "o2"


def test_add_event_and_observation(mem):
    e = mem.add("event", json.dumps({"content": "alice joined the call", "subject": "alice"}))
    o = mem.add("observation", json.dumps({"content": "alice sounds tired", "subject": "alice"}))
    assert HEX64.match(e) and HEX64.match(o) and e != o
    with pytest.raises(ValueError, match=r"^VAL-E001"):
        mem.add("event", json.dumps({"subject": "alice"}))
    with pytest.raises(ValueError, match=r"^VAL-E001"):
        mem.add("no-such-kind", "{}")


@pytest.mark.parametrize("text,pattern", [
    ("[1, 2]", r"^invalid type: sequence, expected a map at line 1 column 1$"),
    ('{"a": 1} {"b": 2}', r" at line 1 column 10$"),
    ('{\n  "subject": "s",\n  "object": oops\n}', r" at line 3 column \d+$"),
    ("", r" at line 1 column 1$"),
])
def test_add_json_errors(mem, text, pattern):
    with pytest.raises(ValueError) as err:
        mem.add("fact", text)
    assert re.search(pattern, str(err.value)), str(err.value)


def test_trigger_gate(mem):
    with pytest.raises(ValueError) as err:
        mem.add("trigger", json.dumps({"run_id": 7}))
    assert str(err.value) == "VAL-E001: validation error: 'run_id' must be a string"
    with pytest.raises(ValueError) as err:
        mem.add("trigger", json.dumps({"kind": "memory", "note": "a\u0000b"}))
    assert str(err.value) == ("VAL-E001: validation error: field 'note' contains null bytes, "
                              "which are not permitted in text fields")


def test_add_batch(mem):
    assert mem.add_batch("[]") == "[]"
    same = {"subject": "a", "relation": "r", "object": "1", "created_at": 1700000000000}
    entries = [
        {"grain_type": "fact", "fields": same},
        {"type": "fact", "fields": {"subject": "b", "relation": "r", "object": "2"}},
        {"grain_type": "fact", "fields": {"subject": "c", "relation": "r", "object": "3",
                                          "namespace": "own"}},
        {"grain_type": "fact", "fields": same},
    ]
    out = mem.add_batch(json.dumps(entries), ns="team")
    assert " " not in out
    hashes = json.loads(out)
    assert len(hashes) == 4 and all(HEX64.match(h) for h in hashes)
    assert hashes[0] == hashes[3]
    assert fields_of(mem, "a", "r", "team")["object"] == "1"
    assert fields_of(mem, "b", "r", "team")["object"] == "2"
    assert fields_of(mem, "c", "r", "own")["object"] == "3"
    assert mem.latest("c", "r", "team") is None


@pytest.mark.parametrize("entries,message", [
    ([{"grain_type": "fact", "fields": {"subject": "x", "relation": "r", "object": "o"}},
      {"grain_type": "fact"}], "grain 1: missing 'fields' object"),
    ([{"grain_type": 5, "type": "fact", "fields": {}}], "grain 0: missing 'grain_type'"),
    ([{"grain_type": "fact", "fields": {"subject": "x", "relation": "r", "object": "o"}}, 7],
     "grain 1: missing 'grain_type'"),
    ([{"grain_type": "fact", "fields": {"subject": "x", "relation": "r", "object": "o"}},
      {"grain_type": "fact", "fields": {"subject": "y"}}], "VAL-E001: validation error: "),
])
def test_add_batch_refusals_write_nothing(mem, entries, message):
    with pytest.raises(ValueError) as err:
        mem.add_batch(json.dumps(entries))
    assert str(err.value).startswith(message)
    assert mem.latest("x", "r") is None


def test_add_batch_needs_an_array(mem):
    with pytest.raises(ValueError, match=r"^invalid type: map, expected a sequence at line 1"):
        mem.add_batch("{}")


@pytest.mark.parametrize("old,message", [
    # 71 characters: the decoder judges the length before the characters.
    ("sha256:" + "ab" * 32, "FMT-E001: format error: invalid hex hash: Odd number of digits"),
    ("ab" * 31 + "zz", "FMT-E001: format error: invalid hex hash: Invalid character 'z' at "
                       "position 62"),
    ("ab" * 31, "FMT-E001: format error: hash must be 32 bytes, got 31"),
    ("abc", "FMT-E001: format error: invalid hex hash: Odd number of digits"),
])
def test_supersede_hash_texts(mem, old, message):
    with pytest.raises(ValueError) as err:
        mem.supersede(old, "fact", json.dumps({"subject": "a", "relation": "r", "object": "o"}))
    assert str(err.value) == message


def test_supersede_fields_must_be_an_object(mem):
    h = mem.add_fact("a", "r", "old")
    with pytest.raises(ValueError, match=r"^invalid type: sequence, expected a map at line 1"):
        mem.supersede(h.upper(), "fact", "[]")
    with pytest.raises(TypeError):
        mem.supersede(h, "fact")


def test_supersede_writes_the_next_version(mem):
    old = mem.add_fact("alice", "likes", "tea")
    new = mem.supersede(old.upper(), "fact", json.dumps({"subject": "alice", "relation": "likes",
                                                         "object": "coffee"}))
    assert HEX64.match(new) and new != old
    assert json.loads(mem.latest("alice", "likes"))["hash"] == new
    versions = json.loads(mem.history("alice", "likes"))
    assert [v["hash"] for v in versions] == [new, old]
    assert versions[0]["superseded_by"] is None and versions[1]["superseded_by"] == new
    with pytest.raises(ValueError, match=r"^MEM-E001: grain not found: "):
        mem.supersede("00" * 32, "fact", json.dumps({"subject": "a", "relation": "r",
                                                     "object": "o"}))


def test_idempotent_fact_is_written_once(mem):
    first = mem.add_fact("i", "r", "o", idempotent=True)
    again = mem.add_fact("i", "r", "o", idempotent=True)
    assert again == first
    assert len(json.loads(mem.history("i", "r"))) == 1
    changed = mem.add_fact("i", "r", "other", idempotent=True)
    assert changed != first
    assert fields_of(mem, "i", "r")["object"] == "other"
