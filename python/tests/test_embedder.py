# The embedder slot from Python and the similarity reads over it: the probe
# and its refusals, the declared provenance, a Python embedder failing inside
# a later write, nearest and nearest_vector over stored vectors, a callback
# that calls back into its own handle, and a slow callback beside another
# thread's Python work.
import json
import struct
import threading
import time

import pytest

import ombry


# Three directions in a plane; each text embeds to the vector of the first
# word of it found in the table.
AXES = {"tea": [1.0, 0.0, 0.0], "coffee": [0.8, 0.6, 0.0], "rocks": [0.0, 0.0, 1.0]}


def embed(text):
    for word, vector in AXES.items():
        if word in text:
            return vector
    return [0.0, 1.0, 0.0]


def as_f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_set_embedder_probe_refusals_leave_the_slot_as_it_was(mem):
    mem.set_embedder(embed, model="axes")
    cases = [
        (lambda t: [], "embedder returned an empty vector"),
        (lambda t: 1 / 0, "ZeroDivisionError: division by zero"),
        (lambda t: "abc", "TypeError: expected a sequence of floats, not str"),
        (lambda t: [0.5, "x"], "TypeError: item 1 must be a float, not str"),
        (42, "TypeError: 'int' object is not callable"),
    ]
    for callable_, message in cases:
        with pytest.raises(ValueError) as err:
            mem.set_embedder(callable_)
        assert str(err.value) == message
    # The first embedder is still the one in the slot.
    assert mem.declared_embedding() == '{"dim":3,"model":"axes"}'
    mem.add_fact("drink", "likes", "green tea")
    assert json.loads(mem.nearest("tea"))[0]["similarity"] == 1.0


def test_declared_embedding(mem):
    assert mem.declared_embedding() == "null"
    probes = []
    mem.set_embedder(lambda t: probes.append(t) or [0.25] * 5)
    assert probes == ["dimension probe"]
    assert mem.declared_embedding() == '{"dim":5,"model":"python"}'
    # A second embedder replaces the first (dropped under the store lock,
    # without the interpreter lock); the declaration stays as first made.
    mem.set_embedder(lambda t: [1.0, 0.0, 0.0], model="other")
    assert mem.declared_embedding() == '{"dim":5,"model":"python"}'
    assert mem.nearest("tea") == "[]"


def test_embedder_failure_fails_the_write(mem):
    state = {"fail": False}

    def flaky(text):
        if state["fail"]:
            raise RuntimeError("model offline")
        return [1.0, 0.0]

    mem.set_embedder(flaky)
    state["fail"] = True
    with pytest.raises(ValueError) as err:
        mem.add_fact("drink", "likes", "tea")
    assert str(err.value) == (
        "STO-E001: storage error: python embedder raised: RuntimeError: model offline")
    assert mem.latest("drink", "likes") is None
    state["fail"] = False
    mem.add_fact("drink", "likes", "tea")
    assert json.loads(mem.latest("drink", "likes"))["fields"]["object"] == "tea"


@pytest.mark.parametrize("answer,message", [
    ("not a list", "VAL-E001: validation error: python embedder must return a sequence of "
                   "floats: expected a sequence of floats, not str"),
    ([1.0, 2.0, 3.0], "VAL-E001: validation error: embed backend returned 3 dims, expected 2"),
])
def test_embedder_answer_checked_on_write(mem, answer, message):
    answers = iter([[1.0, 0.0], answer])
    mem.set_embedder(lambda t: next(answers))
    with pytest.raises(ValueError) as err:
        mem.add_fact("drink", "likes", "tea")
    assert str(err.value) == message


def test_nearest_ranks_by_similarity(mem):
    mem.set_embedder(embed)
    hashes = {obj: mem.add_fact("drink", f"r{i}", obj)
              for i, obj in enumerate(["green tea", "black coffee", "rocks"])}
    other = mem.add_fact("drink", "r9", "tea", ns="elsewhere")
    found = json.loads(mem.nearest("a cup of tea"))
    assert [f["hash"] for f in found] == [hashes["green tea"], hashes["black coffee"],
                                         hashes["rocks"]]
    assert all(set(f) == {"hash", "similarity"} for f in found)
    # Cosines of (1,0,0) against the stored directions, as single precision.
    assert [f["similarity"] for f in found] == [1.0, as_f32(0.8), 0.0]
    assert json.loads(mem.nearest("tea", ns="elsewhere")) == [
        {"hash": other, "similarity": 1.0}]
    assert mem.nearest("tea", k=0) == "[]"
    assert [f["hash"] for f in json.loads(mem.nearest("tea", k=2**64 - 1))] == [
        hashes["green tea"], hashes["black coffee"], hashes["rocks"]]
    assert json.loads(mem.nearest("tea", subject="drink", relation="r1")) == [
        {"hash": hashes["black coffee"], "similarity": as_f32(0.8)}]
    assert mem.nearest("tea", subject="nobody") == "[]"


def test_similarity_is_single_precision_widened(mem):
    # cos = 0.1 in the reals; the similarity is single precision, and the
    # text shows that value widened to a double, not 0.1.
    mem.add_embeddings("[]")
    h = mem.add_fact("a", "b", "c")
    mem.add_embedding(h, [0.1, 0.99498743710662])
    text = mem.nearest_vector([1.0, 0.0])
    assert text == f'[{{"hash":"{h}","similarity":0.10000000149011612}}]'


def test_nearest_vector_without_embedder(mem):
    h = mem.add_fact("drink", "likes", "tea")
    # No provenance yet: the length is not compared and nothing is stored.
    assert mem.nearest_vector([1.0] * 7) == "[]"
    assert mem.add_embedding(h.upper(), [0.0] * 383 + [1.0]) == h.upper()
    assert mem.declared_embedding() == '{"dim":384,"model":"external"}'
    with pytest.raises(ValueError) as err:
        mem.nearest_vector([1.0] * 383)
    assert str(err.value) == (
        "VAL-E001: validation error: embedding dimension mismatch: file declares external@384, "
        "caller supplied a 383-dimensional vector")
    assert json.loads(mem.nearest_vector([0.0] * 383 + [2.0])) == [
        {"hash": h, "similarity": 1.0}]
    assert mem.nearest_vector([1.0] * 384, k=0) == "[]"


@pytest.mark.parametrize("call,message", [
    (lambda m: m.add_embedding("sha256:" + "0" * 63, [1.0]),
     "FMT-E001: format error: invalid hex hash: Invalid character 's' at position 0"),
    (lambda m: m.add_embedding("0" * 64, [1.0]), "MEM-E001: grain not found: " + "0" * 64),
    (lambda m: m.add_embeddings('[{"hash": "' + "0" * 64 + '", "vector": []}]'),
     "VAL-E001: validation error: embedding vector must be non-empty"),
])
def test_add_embedding_refusals(mem, call, message):
    with pytest.raises(ValueError) as err:
        call(mem)
    assert str(err.value) == message
    assert mem.declared_embedding() == "null"


def test_add_embeddings_counts_and_read_only(memory_path):
    mem = ombry.Ombry(memory_path)
    a = mem.add_fact("a", "r", "x")
    b = mem.add_fact("b", "r", "y")
    assert mem.add_embeddings("[]") == '{"written":0}'
    items = [{"hash": a, "vector": [1, 0]}, {"hash": b, "vector": [0, 1]}]
    assert mem.add_embeddings(json.dumps(items)) == '{"written":2}'
    assert [f["hash"] for f in json.loads(mem.nearest_vector([0.1, 1.0]))] == [b, a]
    del mem
    import gc
    gc.collect()
    ro = ombry.Ombry(memory_path, read_only=True)
    with pytest.raises(ValueError) as err:
        ro.add_embeddings("[]")
    assert str(err.value) == ("STO-E004: refusing write on a read-only memory: cannot write "
                              "embeddings — this memory handle was opened with read_only: true")
    del ro
    gc.collect()


def test_embedder_methods_need_admin(memory_path):
    owner = ombry.Ombry(memory_path)
    owner.cal('GRANT read ON "*" TO "agent:reader"')
    del owner
    import gc
    gc.collect()
    reader = ombry.Ombry(memory_path, principal="agent:reader")
    denied = ('AUT-E001: authorization denied: principal agent:reader lacks admin on '
              'namespace "*"')
    for call in (lambda: reader.set_embedder(embed),
                 lambda: reader.set_embedder_command("/bin/false"),
                 lambda: reader.add_embeddings("[]")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == denied
    assert reader.declared_embedding() == "null"
    del reader
    gc.collect()


def test_set_embedder_command(mem, tmp_path):
    script = tmp_path / "embed.py"
    script.write_text("import sys, json\nt = sys.stdin.read()\n"
                      "print(json.dumps([1.0, 0.0] if 'tea' in t else [0.0, 1.0]))\n")
    with pytest.raises(ValueError) as err:
        mem.set_embedder_command("   ")
    assert str(err.value) == "VAL-E001: validation error: embed command is empty"
    mem.set_embedder_command(f"/usr/bin/python3 {script}", model="two")
    assert mem.declared_embedding() == '{"dim":2,"model":"two"}'
    tea = mem.add_fact("drink", "likes", "tea")
    mem.add_fact("food", "likes", "bread")
    assert json.loads(mem.nearest("tea"))[0] == {"hash": tea, "similarity": 1.0}


def test_nested_call_from_the_embedder_is_refused(mem):
    # The embedder runs under the handle's store lock; a call back into the
    # same handle from inside it is refused instead of waiting forever.
    seen = []

    def reentrant(text):
        if text != "dimension probe":
            for call in (lambda: mem.latest("drink", "likes"), lambda: mem.add_fact("x", "y", "z"),
                         lambda: mem.cal('RECALL facts ABOUT "drink"')):
                try:
                    call()
                    seen.append("ran")
                except ValueError as e:
                    seen.append(str(e))
        return [1.0, 0.0]

    mem.set_embedder(reentrant)
    mem.add_fact("drink", "likes", "tea")
    assert len(seen) == 3
    assert all(s.startswith("SYS-E001: internal error: ") for s in seen), seen
    seen.clear()
    mem.nearest("tea")
    assert len(seen) == 3 and all(s.startswith("SYS-E001: internal error: ") for s in seen)
    # Outside the callback the handle answers as before.
    assert json.loads(mem.latest("drink", "likes"))["fields"]["object"] == "tea"


def test_nested_call_from_another_handle_runs(tmp_path):
    # Only the handle whose store work the thread is inside is refused.
    first = ombry.Ombry(str(tmp_path / "a.db"))
    second = ombry.Ombry(str(tmp_path / "b.db"))
    second.add_fact("k", "r", "v")
    seen = []
    first.set_embedder(lambda t: seen.append(json.loads(second.latest("k", "r"))["fields"][
        "object"]) or [1.0])
    first.add_fact("drink", "likes", "tea")
    assert seen == ["v", "v"]
    del first, second
    import gc
    gc.collect()


def test_slow_embedder_leaves_other_threads_running(mem):
    def slow(text):
        if text != "dimension probe":
            time.sleep(0.3)
        return [1.0, 0.0]

    mem.set_embedder(slow)
    span = {}

    def write():
        span["start"] = time.perf_counter()
        mem.add_fact("drink", "likes", "tea")
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=write)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    start, end = span["start"], span["end"]
    assert end - start >= 0.3
    inner = [t for t in ticks if start + 0.05 < t < end - 0.05]
    # The main thread kept ticking while the embedder slept.
    assert len(inner) >= 10
