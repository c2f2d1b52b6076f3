# The reads: latest, recall and search, their result shapes (compact JSON,
# sorted keys) and their answers on keys that were never written.
import json
import struct

import pytest

import ombry


def f32(x):
    """The double a single-precision score widens to."""
    return struct.unpack("f", struct.pack("f", x))[0]


def test_latest(mem):
    assert mem.latest("nobody", "likes") is None
    h = mem.add_fact("alice", "likes", "tea")
    text = mem.latest("alice", "likes")
    assert text.startswith('{"fields":{') and " " not in text.replace("user:local", "")
    got = json.loads(text)
    assert list(got) == ["fields", "hash"] and got["hash"] == h
    assert list(got["fields"]) == sorted(got["fields"])
    assert mem.latest("alice", "likes", ns="elsewhere") is None
    with pytest.raises(ValueError, match=r'^VAL-E001: validation error: latest takes an exact '
                                         r'namespace, not a pattern \(got "team\.\*"\)'):
        mem.latest("alice", "likes", ns="team.*")


def test_recall(mem):
    assert mem.recall("alice") == "[]"
    first = mem.add_fact("alice", "likes", "tea")
    second = mem.add_fact("alice", "lives_in", "Lyon")
    mem.add_fact("bob", "likes", "coffee")
    got = json.loads(mem.recall("alice"))
    assert [g["hash"] for g in got] == [second, first]
    assert all(list(g) == ["fields", "hash", "type"] and g["type"] == "fact" for g in got)
    assert [g["hash"] for g in json.loads(mem.recall("alice", "likes"))] == [first]
    assert mem.recall("alice", k=0) == "[]"
    assert mem.recall("alice", "unknown-relation") == "[]"
    with pytest.raises(OverflowError):
        mem.recall("alice", k=-1)


def test_search_fuses_subject_and_text_legs(mem):
    # The subject leg holds grain 1 alone; the text leg ranks 1, then the
    # two equal grains newest first: fusion 1/60 + 1/60, then 1/61 and 1/62.
    g1 = mem.add_fact("alice", "drinks", "green tea")
    g2 = mem.add_fact("bob", "drinks", "green tea with milk")
    g3 = mem.add_fact("carol", "drinks", "green tea with lime")
    mem.add_fact("dave", "drinks", "black coffee")
    text = mem.search("green tea", subject="alice", k=3)
    got = json.loads(text)
    assert all(list(g) == ["fields", "hash", "score", "type"] for g in got)
    top = 1 / 60 + 1 / 60
    assert [(g["hash"], g["score"]) for g in got] == [
        (g1, 1.0), (g3, f32((1 / 61) / top)), (g2, f32((1 / 62) / top))]
    assert '"score":1.0,' in text


def test_search_text_only_and_empty(mem):
    assert mem.search("anything") == "[]"
    g1 = mem.add_fact("alice", "drinks", "green tea")
    mem.add_fact("dave", "drinks", "black coffee")
    got = json.loads(mem.search("tea"))
    assert [g["hash"] for g in got] == [g1] and got[0]["score"] == 1.0
    assert mem.search("tea", k=0) == "[]"


def test_search_without_text_index(memory_path):
    handle = ombry.Ombry(memory_path, index_text=False)
    with pytest.raises(ValueError) as err:
        handle.search("tea", subject="alice")
    assert str(err.value) == (
        "search() needs a text or vector leg: this file has the BM25 index off (index_text=False) "
        "and no embedder installed — reopen with index_text=True and then call reindex_text() to "
        "index the grains written while it was off, or call set_embedder()/set_embedder_command()")
    # An embedder gives search its vector leg.
    handle.set_embedder(lambda text: [1.0, 0.0] if "tea" in text else [0.0, 1.0])
    tea = handle.add_fact("alice", "likes", "green tea")
    handle.add_fact("bob", "likes", "rocks")
    got = json.loads(handle.search("tea"))
    assert got[0]["hash"] == tea and got[0]["score"] == 1.0
    del handle


def test_recall_k_saturates(mem):
    # 2^64 - 1 is the widest window, not a negative LIMIT and not a
    # reservation of that many slots.
    h = mem.add_fact("alice", "likes", "tea")
    assert [g["hash"] for g in json.loads(mem.recall("alice", k=2**64 - 1))] == [h]
    assert [g["hash"] for g in json.loads(mem.search("tea", k=2**64 - 1))] == [h]
    with pytest.raises(OverflowError):
        mem.recall("alice", k=2**64)


@pytest.mark.parametrize("axis", ["sideways", "worlds", "world knowledge"])
def test_entity_at_axis_checked_first(mem, axis):
    with pytest.raises(ValueError) as err:
        mem.entity_at("a", "r", 0, axis)
    assert str(err.value) == "axis must be one of: world, knowledge"


def test_key_read_argument_types(mem):
    with pytest.raises(TypeError):
        mem.entity_at("a", "r", 0, None)
    with pytest.raises(TypeError):
        mem.entity_at("a", "r", "now")
    with pytest.raises(OverflowError):
        mem.entity_at("a", "r", 2**63)
    with pytest.raises(TypeError):
        mem.history("a")


def test_key_reads_of_a_key_never_written(mem):
    assert mem.latest("nobody", "likes") is None
    assert mem.history("nobody", "likes") == "[]"
    assert mem.entity_at("nobody", "likes", 0) == '{"found":false}'
    assert mem.entity_at("nobody", "likes", 0, "knowledge", ns="elsewhere") == '{"found":false}'


def test_history_of_one_version(mem):
    h = mem.add_fact("alice", "likes", "tea", 0.75)
    text = mem.history("alice", "likes")
    got = json.loads(text)
    assert len(got) == 1
    assert list(got[0]) == ["confidence", "created_at", "hash", "object", "superseded_by"]
    assert got[0]["hash"] == h and got[0]["object"] == "tea" and got[0]["confidence"] == 0.75
    assert got[0]["superseded_by"] is None and isinstance(got[0]["created_at"], int)
    assert mem.history("alice", "likes", ns="team") == "[]"
    with pytest.raises(ValueError, match=r'^VAL-E001: validation error: latest takes an exact '
                                         r'namespace, not a pattern \(got "t\.\*"\)'):
        mem.history("alice", "likes", ns="t.*")


def test_entity_at_world_axis_and_grain_form(mem):
    h = mem.add("fact", json.dumps({"subject": "a", "relation": "r", "object": "o",
                                    "valid_from": 1000, "valid_to": 2000}))
    # Valid from 1000 inclusive to 2000 exclusive; a blank axis is world.
    assert [json.loads(mem.entity_at("a", "r", t, " World "))["found"]
            for t in (999, 1000, 1999, 2000)] == [False, True, True, False]
    got = json.loads(mem.entity_at("a", "r", 1500, ""))
    assert list(got) == ["found", "grain"]
    assert list(got["grain"]) == ["fields", "grain_type", "hash", "header"]
    assert got["grain"]["hash"] == h and got["grain"]["grain_type"] == "fact"
    assert list(got["grain"]["header"]) == ["created_at_sec", "flags", "grain_type", "ns_hash",
                                            "version"]
    # Nothing was known before the grain was written.
    assert mem.entity_at("a", "r", 0, "KNOWLEDGE") == '{"found":false}'
    assert json.loads(mem.entity_at("a", "r", 2**62, "knowledge"))["grain"]["hash"] == h
    with pytest.raises(ValueError, match=r"^VAL-E001: validation error: entity_at takes an exact"):
        mem.entity_at("a", "r", 0, ns="x*")
