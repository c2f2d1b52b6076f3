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
    (ombry.Ombry.latest, "latest($self, subject, relation, ns=None)"),
    (ombry.Ombry.recall, "recall($self, subject, relation=None, k=16, ns=None)"),
    (ombry.Ombry.search, "search($self, query, subject=None, relation=None, k=10, ns=None)"),
]


@pytest.mark.parametrize("fn,line", SIGNATURES, ids=[s[1].split("(")[0] for s in SIGNATURES])
def test_text_signatures(fn, line):
    # The interpreter strips the signature from __doc__ and keeps it apart;
    # the signature must also match what the callable accepts.
    assert fn.__text_signature__ == line[line.index("("):]
    inspect.signature(fn)


def test_recall_docstring():
    assert ombry.Ombry.recall.__doc__ == "Structural recall, newest-first. Returns a JSON list string."


def test_module_functions_not_built_answer_coded_errors():
    with pytest.raises(ValueError, match=r"^STO-E011: not supported yet"):
        ombry.drop_postgres_schema("postgresql://localhost/db", "s")
    with pytest.raises(TypeError):
        ombry.drop_postgres_schema("postgresql://localhost/db")
    with pytest.raises(TypeError):
        ombry.pack_validate(5)
