# The module as imported: its attributes, the version, the exception, the
# class's introspected signature and the text-signature convention.
import inspect

import pytest

import ombry


def test_module_attributes_and_version():
    for name in ("Ombry", "PackError", "__version__", "pack_validate", "read_blob_offline",
                 "drop_postgres_schema"):
        assert hasattr(ombry, name), name
    assert ombry.__version__ == "1.12.1"
    assert ombry.__doc__ == ""


def test_module_attribute_order():
    own = [n for n in vars(ombry) if not (n.startswith("__") and n != "__version__")]
    assert own == ["Ombry", "pack_validate", "PackError", "drop_postgres_schema",
                   "read_blob_offline", "__version__"]


def test_pack_error_is_a_value_error():
    assert issubclass(ombry.PackError, ValueError)
    assert ombry.PackError.__qualname__ == "PackError"
    assert ombry.PackError.__module__ == "ombry"


def test_constructor_signature():
    sig = inspect.signature(ombry.Ombry)
    assert list(sig.parameters) == ["path", "ns", "passphrase", "actor", "telemetry",
                                    "index_text", "principal", "anon_key", "read_only"]
    defaults = {name: p.default for name, p in sig.parameters.items()}
    assert defaults["path"] is inspect.Parameter.empty
    assert defaults["ns"] is Ellipsis and defaults["actor"] is Ellipsis
    for name in ("passphrase", "telemetry", "index_text", "principal", "anon_key"):
        assert defaults[name] is None, name
    assert defaults["read_only"] is False
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


# (callable, its text signature as the docstring's first line)
SIGNATURES = [
    (ombry.Ombry, "Ombry(path, ns=..., passphrase=None, actor=..., telemetry=None, "
                  "index_text=None, principal=None, anon_key=None, read_only=False)"),
    (ombry.pack_validate, "pack_validate(dir)"),
    (ombry.drop_postgres_schema, "drop_postgres_schema(url, schema)"),
    (ombry.read_blob_offline, "read_blob_offline(db_path, uri)"),
    (ombry.Ombry.add, "add($self, grain_type, fields_json, ns=None)"),
    (ombry.Ombry.cal, "cal($self, query)"),
    (ombry.Ombry.cal_prepare, "cal_prepare($self, query)"),
    (ombry.Ombry.add_fact,
     "add_fact($self, subject, relation, object, confidence=0.9, ns=None, idempotent=False)"),
    (ombry.Ombry.add_batch, "add_batch($self, grains_json, ns=None)"),
    (ombry.Ombry.supersede, "supersede($self, old_hash, grain_type, fields_json, ns=None)"),
    (ombry.Ombry.remember,
     "remember($self, content, facts_json=None, observer=..., ns=None, model=None, llm_cmd=None, "
     "ground_model=None, ground_cmd=None, extract_hint=None, min_confidence=None, "
     "session_id=None, role=None, run_id=None)"),
    (ombry.Ombry.memory_tool, "memory_tool($self, command_json, ns=None)"),
    (ombry.Ombry.latest, "latest($self, subject, relation, ns=None)"),
    (ombry.Ombry.history, "history($self, subject, relation, ns=None)"),
    (ombry.Ombry.entity_at, "entity_at($self, subject, relation, at, axis=..., ns=None)"),
    (ombry.Ombry.thread_tail, "thread_tail($self, session, n=20, ns=None)"),
    (ombry.Ombry.changes_since, "changes_since($self, after_op_seq=0, limit=500, ns=None)"),
    (ombry.Ombry.runs_touching, "runs_touching($self, hash, depth=4, ns=None)"),
    (ombry.Ombry.provenance, "provenance($self, source_hash)"),
    (ombry.Ombry.recall, "recall($self, subject, relation=None, k=16, ns=None)"),
    (ombry.Ombry.search, "search($self, query, subject=None, relation=None, k=10, ns=None)"),
    (ombry.Ombry.nearest, "nearest($self, text, subject=None, relation=None, k=5, ns=None)"),
    (ombry.Ombry.nearest_vector,
     "nearest_vector($self, vector, subject=None, relation=None, k=5, ns=None)"),
    (ombry.Ombry.related,
     "related($self, start, relations, direction=..., depth=2, limit=64, ns=None)"),
]


@pytest.mark.parametrize("fn,line", SIGNATURES, ids=[s[1].split("(")[0] for s in SIGNATURES])
def test_text_signatures(fn, line):
    # The interpreter strips the signature from __doc__ and keeps it apart;
    # the signature must also match what the callable accepts.
    assert fn.__text_signature__ == line[line.index("("):]
    inspect.signature(fn)


def test_recall_signature_exactly():
    assert ombry.Ombry.recall.__text_signature__ == "($self, subject, relation=None, k=16, ns=None)"
    sig = inspect.signature(ombry.Ombry.recall)
    assert str(sig) == "(self, /, subject, relation=None, k=16, ns=None)"


def test_docstrings_fixed_by_the_method():
    assert ombry.Ombry.recall.__doc__ == "Structural recall, newest-first. Returns a JSON list string."
    assert ombry.Ombry.related.__doc__ == (
        "Bounded k-hop walk over the entity graph.\n"
        "\n"
        "`relations` is comma-separated. `direction` is out|in|both — in/both use\n"
        "the reverse index, which only covers relations the file declares\n"
        "entity-valued, so they find nothing for relations outside that set.")
    assert ombry.Ombry.nearest_vector.__doc__.startswith(
        "Vector-in nearest-neighbour search: cosine top-k against a\n"
        "**caller-supplied query vector** — no embedder needed.")
    assert ombry.Ombry.nearest_vector.__doc__.endswith(
        "`[{hash, similarity}]` shape as `nearest()`.")
    assert "checks no right" in ombry.drop_postgres_schema.__doc__


def test_every_callable_carries_its_signature():
    # Every public method of the class, not only those listed above.
    for name, member in vars(ombry.Ombry).items():
        if callable(member) and not name.startswith("_"):
            assert member.__text_signature__ and member.__text_signature__.startswith("($self"), name


def test_module_functions_not_built_answer_coded_errors():
    with pytest.raises(ValueError, match=r"^STO-E011: not supported yet"):
        ombry.drop_postgres_schema("postgresql://localhost/db", "s")
    with pytest.raises(TypeError):
        ombry.drop_postgres_schema("postgresql://localhost/db")
    with pytest.raises(TypeError):
        ombry.pack_validate(5)
