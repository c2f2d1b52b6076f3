# Opening a memory: one handle per file per process, read-only opens of a
# missing file, and the constructor's own argument checks.
import gc
import json
import os

import pytest

import ombry


def test_second_handle_on_one_file_is_busy(tmp_path, monkeypatch):
    (tmp_path / "d").mkdir()
    monkeypatch.chdir(tmp_path)
    for first_name, spellings in (("x", ["x", "./x", str(tmp_path / "x")]),
                                  ("d/x", ["d//x", "./d/x", "d/./x"])):
        first = ombry.Ombry(first_name)
        for spelling in spellings:
            with pytest.raises(ValueError, match=r"^STO-E002: store busy: "):
                ombry.Ombry(spelling)
        del first
        gc.collect()
        # The last reference gone, the file opens again, and is busy again.
        again = ombry.Ombry(spellings[0])
        with pytest.raises(ValueError, match=r"^STO-E002"):
            ombry.Ombry(first_name)
        del again
        gc.collect()


def test_read_only_open_of_missing_file(tmp_path):
    path = tmp_path / "missing.db"
    with pytest.raises(ValueError) as err:
        ombry.Ombry(str(path), read_only=True)
    assert str(err.value) == (
        f'STO-E005: memory file "{path}" does not exist — a read-only open never creates one. '
        "Open it read-write once (drop --read-only / read_only: true) to create the memory, "
        "then retry read-only")
    assert not path.exists()
    with pytest.raises(ValueError, match=r"^STO-E005"):
        ombry.Ombry(str(path), passphrase="secret", read_only=True)
    assert sorted(os.listdir(tmp_path)) == []


@pytest.mark.parametrize("kwargs,message", [
    ({"index_text": True, "read_only": True},
     "read_only=True cannot be combined with an explicit index_text: index_text always "
     "re-stamps the file's declaration, and a read-only open never writes. Drop index_text (a "
     "read-only open honors whatever the file already declares) or drop read_only"),
    ({"index_text": False, "read_only": True}, "read_only=True cannot be combined"),
    ({"telemetry": "verbose"}, "unknown telemetry mode 'verbose' (off|aggregate|full)"),
    ({"anon_key": "a" * 63}, "anon_key must be 64 hex characters (a 32-byte key); got 63 characters"),
    ({"anon_key": "00" * 2 + "zz" + "00" * 29}, 'anon_key is not hex: "zz" at byte 2'),
    ({"anon_key": "+1" + "00" * 31}, 'anon_key is not hex: "+1" at byte 0'),
])
def test_constructor_checks_before_opening(tmp_path, kwargs, message):
    path = tmp_path / "m.db"
    with pytest.raises(ValueError) as err:
        ombry.Ombry(str(path), **kwargs)
    assert str(err.value).startswith(message)
    assert not path.exists()


def test_telemetry_default_is_aggregate_unless_read_only(tmp_path):
    path = str(tmp_path / "m.db")
    handle = ombry.Ombry(path)
    handle.add_fact("alice", "likes", "tea")
    handle.search("tea")
    del handle
    gc.collect()
    assert os.path.exists(path + ".telemetry.db")
    os.remove(path + ".telemetry.db")
    for extra in ("-wal", "-shm"):
        if os.path.exists(path + ".telemetry.db" + extra):
            os.remove(path + ".telemetry.db" + extra)
    handle = ombry.Ombry(path, read_only=True)
    handle.search("tea")
    del handle
    gc.collect()
    assert not os.path.exists(path + ".telemetry.db")


def test_telemetry_names_are_trimmed_and_folded(memory_path):
    handle = ombry.Ombry(memory_path, telemetry="  Off ")
    del handle
    gc.collect()
    handle = ombry.Ombry(memory_path, telemetry="")
    del handle
    gc.collect()
    handle = ombry.Ombry(memory_path, telemetry="NONE")
    del handle
    gc.collect()
    # Every known name opens the telemetry sidecar beside the memory.
    for name in ("  FULL ", "on", "Agg", "aggregate", "hashed", "aggregate-hashed",
                 "aggregate_hashed"):
        handle = ombry.Ombry(memory_path, telemetry=name)
        del handle
        gc.collect()
    assert os.path.exists(str(memory_path) + ".telemetry.db")


@pytest.mark.parametrize("kwargs,name", [
    ({"ns": None}, "ns"), ({"actor": None}, "actor"), ({"read_only": None}, "read_only"),
    ({"read_only": 1}, "read_only"), ({"index_text": "yes"}, "index_text"),
    ({"telemetry": 3}, "telemetry"), ({"passphrase": b"p"}, "passphrase"),
    ({"principal": 1}, "principal"), ({"anon_key": 0}, "anon_key"), ({"unknown": 1}, "unknown"),
    # Arguments are taken in declaration order: the first wrong one is named.
    ({"read_only": 1, "ns": None}, "ns"), ({"anon_key": 0, "telemetry": 3}, "telemetry"),
    # A bad type wins over a bad value checked later.
    ({"telemetry": "verbose", "read_only": 1}, "read_only"),
])
def test_argument_types(tmp_path, kwargs, name):
    with pytest.raises(TypeError) as err:
        ombry.Ombry(str(tmp_path / "m.db"), **kwargs)
    assert f"'{name}'" in str(err.value)
    assert not (tmp_path / "m.db").exists()


def test_path_must_be_str(tmp_path):
    with pytest.raises(TypeError):
        ombry.Ombry(os.fsencode(str(tmp_path / "m.db")))
    with pytest.raises(TypeError):
        ombry.Ombry(tmp_path / "m.db")
    with pytest.raises(TypeError, match="'path'"):
        ombry.Ombry()


def test_a_valid_anon_key_opens(tmp_path):
    # Blanks around the 64 digits are trimmed; either case of digit is read.
    path = tmp_path / "m.db"
    handle = ombry.Ombry(str(path), anon_key="  " + "aB" * 32 + " ")
    handle.add_fact("alice", "likes", "tea")
    assert json.loads(handle.latest("alice", "likes"))["fields"]["object"] == "tea"
    del handle
    gc.collect()


def test_passphrase_opens(tmp_path):
    path = tmp_path / "m.db"
    handle = ombry.Ombry(str(path), passphrase="correct horse")
    h = handle.add_fact("alice", "likes", "tea")
    del handle
    gc.collect()
    assert (tmp_path / "m.db.kdf").exists()
    # The same passphrase reads the memory back, with options or without.
    handle = ombry.Ombry(str(path), passphrase="correct horse", read_only=True)
    assert json.loads(handle.latest("alice", "likes"))["hash"] == h
    del handle
    gc.collect()
    handle = ombry.Ombry(str(path), passphrase="correct horse", index_text=True)
    assert json.loads(handle.latest("alice", "likes"))["hash"] == h
    del handle
    gc.collect()
    with pytest.raises(ValueError, match=r"^[A-Z]{3}-E\d{3}: "):
        ombry.Ombry(str(path), passphrase="wrong horse")


def test_server_paths(tmp_path):
    with pytest.raises(ValueError, match=r"^VAL-E001: validation error: passphrase applies to "
                                         r"file-backed memories"):
        ombry.Ombry("postgresql://localhost/db?schema=s", passphrase="p")
    with pytest.raises(ValueError, match="not supported yet"):
        ombry.Ombry("postgresql://localhost/db?schema=s")
    # Only the exact lower-case prefixes name a server: this is a file name.
    handle = ombry.Ombry(str(tmp_path / "POSTGRESQL:x"))
    del handle
    gc.collect()
