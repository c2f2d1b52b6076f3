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
