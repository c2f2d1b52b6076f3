# The similarity and graph reads: their argument checks, the order in which
# related judges its arguments, and the texts of the embedder refusals.
import json

import pytest


def test_nearest_without_embedder(mem):
    with pytest.raises(ValueError) as err:
        mem.nearest("tea")
    assert str(err.value) == (
        "VAL-E001: validation error: nearest() requires an embedder; install one with "
        "set_embedder(fn) or set_embedder_command(cmd)")


def test_nearest_vector_arguments(mem):
    with pytest.raises(ValueError) as err:
        mem.nearest_vector([])
    assert str(err.value) == "VAL-E001: validation error: embedding vector must be non-empty"
    for bad in ("0.1 0.2", b"ab", 3, [0.1, "x"], None):
        with pytest.raises(TypeError):
            mem.nearest_vector(bad)


@pytest.mark.parametrize("relations,direction,message", [
    (", ,", "out", "relations must name at least one relation"),
    ("", "sideways", "relations must name at least one relation"),
    ("knows", "sideways", "direction must be one of: out, in, both"),
    ("knows", "outward", "direction must be one of: out, in, both"),
])
def test_related_argument_texts(mem, relations, direction, message):
    with pytest.raises(ValueError) as err:
        mem.related("alice", relations, direction)
    assert str(err.value) == message


def test_related_without_namespaces_reads_nothing(mem):
    assert json.loads(mem.related("alice", "knows", "OUT ", ns=",")) == {
        "reached": [], "start": "alice"}
    assert mem.related(" alice ", "knows", "", ns=" , ") == '{"reached":[],"start":" alice "}'
    with pytest.raises(TypeError):
        mem.related("alice", "knows", None)
    with pytest.raises(OverflowError):
        mem.related("alice", "knows", depth=-1)


def test_related_walks(mem):
    mem.add_fact("alice", "knows", "bob")
    mem.add_fact("bob", "knows", "carol")
    mem.add_fact("carol", "knows", "dave")
    mem.add_fact("alice", "works_with", "erin", ns="team")
    assert mem.related("alice", "knows") == '{"reached":["bob","carol"],"start":"alice"}'
    assert json.loads(mem.related("alice", "knows", depth=0))["reached"] == []
    # Depth and limit saturate and are capped by the walk itself.
    assert json.loads(mem.related("alice", "knows", depth=2**64 - 1, limit=2**64 - 1)
                      )["reached"] == ["bob", "carol", "dave"]
    assert json.loads(mem.related("alice", "knows", depth=4, limit=1))["reached"] == ["bob"]
    assert json.loads(mem.related("dave", "knows", "in"))["reached"] == ["carol", "bob"]
    assert json.loads(mem.related("alice", " knows , works_with ", ns=" shared , team ")
                      )["reached"] == ["bob", "erin", "carol"]
    assert json.loads(mem.related("nobody", "knows")) == {"reached": [], "start": "nobody"}
    with pytest.raises(ValueError, match=r"^VAL-E001: validation error: related takes an exact"):
        mem.related("alice", "knows", ns="org.*")
