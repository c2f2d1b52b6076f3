# The memory tool served from Python: files under /memories as versioned
# facts, every command's answer and refusal text, and what each leaves in
# the memory.
import gc
import hashlib
import json

import pytest

import ombry

E = "VAL-E001: validation error: "


def tool(mem, ns=None, **command):
    return mem.memory_tool(json.dumps(command), ns=ns)


def refused(mem, **command):
    with pytest.raises(ValueError) as err:
        tool(mem, **command)
    return str(err.value)


@pytest.mark.parametrize("path", [
    "memories/a.txt", "/memorie", "/memories/a..b", "/memories/../etc", "/memories//a.txt", "",
])
def test_path_rules(mem, path):
    for command in ("view", "create", "str_replace", "insert", "delete"):
        assert refused(mem, command=command, path=path) == (
            f"{E}path must live under /memories (got '{path}')")
    # Rename checks the old path first, then the new one.
    assert refused(mem, command="rename", old_path=path, new_path="/memories//x") == (
        f"{E}path must live under /memories (got '{path}')")
    assert refused(mem, command="rename", old_path="/memories/a", new_path=path) == (
        f"{E}path must live under /memories (got '{path}')")


@pytest.mark.parametrize("command,name", [
    ({"command": "View", "path": "/memories"}, "View"),
    ({"path": "/memories"}, ""),
    ({"command": 3}, ""),
    ([1, 2], ""),
    ("view", ""),
])
def test_unknown_commands(mem, command, name):
    with pytest.raises(ValueError) as err:
        mem.memory_tool(json.dumps(command))
    assert str(err.value) == f"{E}unknown memory command: {name}"


def test_view_directories_and_files(mem):
    assert tool(mem, command="view", path="/memories") == "Directory: /memories\n(empty)"
    assert tool(mem, command="create", path="/memories/b/c.txt", file_text="x\ny") == (
        "Created /memories/b/c.txt")
    assert tool(mem, command="create", path="/memories/a.txt", file_text="hello\n") == (
        "Created /memories/a.txt")
    listing = "Directory: /memories\n/memories/a.txt\n/memories/b/c.txt"
    assert tool(mem, command="view", path="/memories") == listing
    assert tool(mem, command="view", path="/memories/") == listing.replace(
        "Directory: /memories", "Directory: /memories/")
    assert tool(mem, command="view", path="/memories/b/") == (
        "Directory: /memories/b/\n/memories/b/c.txt")
    assert refused(mem, command="view", path="/memories/b") == f"{E}file not found: /memories/b"
    assert tool(mem, command="view", path="/memories/b/c.txt") == "   1: x\n   2: y"
    assert tool(mem, command="view", path="/memories/a.txt") == "   1: hello"
    # Files of another namespace are not seen.
    assert tool(mem, ns="other", command="view", path="/memories") == (
        "Directory: /memories\n(empty)")


def test_view_line_numbers_and_endings(mem):
    tool(mem, command="create", path="/memories/crlf", file_text="a\r\nb\r\n\nc\r")
    assert tool(mem, command="view", path="/memories/crlf") == "   1: a\n   2: b\n   3: \n   4: c\r"
    tool(mem, command="create", path="/memories/long", file_text="\n".join(
        str(i) for i in range(1, 10002)))
    lines = tool(mem, command="view", path="/memories/long").split("\n")
    assert lines[9998] == "9999: 9999"
    assert lines[9999] == "10000: 10000"
    tool(mem, command="create", path="/memories/empty")
    assert tool(mem, command="view", path="/memories/empty") == ""


def test_versions_are_facts(mem):
    assert tool(mem, command="create", path="/memories/f", file_text="one") == "Created /memories/f"
    assert tool(mem, command="create", path="/memories/f", file_text="two") == (
        "Overwrote (new version of) /memories/f")
    head = json.loads(mem.latest("/memories/f", "memory_file"))
    fields = head["fields"]
    assert fields["object"] == "v:" + hashlib.sha256(b"two").hexdigest()
    assert fields["context"] == {"content": "two"}
    assert fields["source_type"] == "agent"
    assert fields["confidence"] == 1.0
    assert [v["object"] for v in json.loads(mem.history("/memories/f", "memory_file"))] == [
        "v:" + hashlib.sha256(b"two").hexdigest(), "v:" + hashlib.sha256(b"one").hexdigest()]
    assert refused(mem, command="create", path="/memories/d/", file_text="x") == (
        f"{E}create requires a file path")
    assert refused(mem, command="create", path="/memories") == f"{E}create requires a file path"


def test_str_replace(mem):
    tool(mem, command="create", path="/memories/f", file_text="tea and tea, coffee")
    assert refused(mem, command="str_replace", path="/memories/f", old_str="tea",
                   new_str="x") == f"{E}old_str appears 2 times — must be unique"
    assert refused(mem, command="str_replace", path="/memories/f", old_str="",
                   new_str="x") == f"{E}old_str not found in file"
    assert refused(mem, command="str_replace", path="/memories/f", old_str="milk",
                   new_str="x") == f"{E}old_str not found in file"
    assert len(json.loads(mem.history("/memories/f", "memory_file"))) == 1
    assert tool(mem, command="str_replace", path="/memories/f", old_str="coffee",
                new_str="cocoa") == "Replaced text in /memories/f"
    assert tool(mem, command="view", path="/memories/f") == "   1: tea and tea, cocoa"
    # Non-overlapping occurrences, counted left to right.
    tool(mem, command="create", path="/memories/g", file_text="aaa")
    assert tool(mem, command="str_replace", path="/memories/g", old_str="aa",
                new_str="b") == "Replaced text in /memories/g"
    assert tool(mem, command="view", path="/memories/g") == "   1: ba"
    assert refused(mem, command="str_replace", path="/memories/none", old_str="a") == (
        f"{E}file not found: /memories/none")


@pytest.mark.parametrize("text,line,answer,after", [
    ("a\nb", 0, 0, "z\na\nb"),
    ("a\nb", 1, 1, "a\nz\nb"),
    ("a\nb", 99, 2, "a\nb\nz"),
    ("a\r\nb\r\n", 2, 2, "a\nb\nz"),
    ("", 5, 0, "z"),
    ("a\nb", -3, 0, "z\na\nb"),
    ("a\nb", 1.5, 0, "z\na\nb"),
    ("a\nb", "1", 0, "z\na\nb"),
])
def test_insert(mem, text, line, answer, after):
    tool(mem, command="create", path="/memories/f", file_text=text)
    assert tool(mem, command="insert", path="/memories/f", insert_line=line,
                insert_text="z") == f"Inserted at line {answer} in /memories/f"
    head = json.loads(mem.latest("/memories/f", "memory_file"))
    assert head["fields"]["context"]["content"] == after


def test_delete(mem):
    for text in ("1", "2", "3"):
        tool(mem, command="create", path="/memories/f", file_text=text)
    tool(mem, command="create", path="/memories/keep", file_text="k")
    assert tool(mem, command="delete", path="/memories/f") == (
        "Deleted /memories/f (3 versions erased)")
    assert mem.latest("/memories/f", "memory_file") is None
    assert mem.history("/memories/f", "memory_file") == "[]"
    assert refused(mem, command="view", path="/memories/f") == f"{E}file not found: /memories/f"
    assert refused(mem, command="delete", path="/memories/f") == f"{E}file not found: /memories/f"
    assert refused(mem, command="delete", path="/memories") == f"{E}refusing to delete the root"
    assert refused(mem, command="delete", path="/memories/") == f"{E}file not found: /memories/"
    assert tool(mem, command="view", path="/memories") == "Directory: /memories\n/memories/keep"


def test_rename(mem):
    tool(mem, command="create", path="/memories/old", file_text="v1")
    tool(mem, command="create", path="/memories/old", file_text="v2")
    old_head = json.loads(mem.latest("/memories/old", "memory_file"))["hash"]
    assert refused(mem, command="rename", old_path="/memories/old", new_path="/memories/old") == (
        f"{E}target exists: /memories/old")
    assert refused(mem, command="rename", old_path="/memories/nope", new_path="/memories/x") == (
        f"{E}file not found: /memories/nope")
    assert tool(mem, command="rename", old_path="/memories/old", new_path="/memories/new") == (
        "Renamed /memories/old → /memories/new")
    assert refused(mem, command="view", path="/memories/old") == f"{E}file not found: /memories/old"
    assert tool(mem, command="view", path="/memories/new") == "   1: v2"
    fields = json.loads(mem.latest("/memories/new", "memory_file"))["fields"]
    assert fields["derived_from"] == old_head
    assert "source_type" not in fields
    assert mem.history("/memories/old", "memory_file") == "[]"


def test_read_only_handle_refuses_writes(memory_path):
    h = ombry.Ombry(memory_path)
    h.memory_tool(json.dumps({"command": "create", "path": "/memories/f", "file_text": "x"}))
    del h
    gc.collect()
    ro = ombry.Ombry(memory_path, read_only=True)
    assert ro.memory_tool(json.dumps({"command": "view", "path": "/memories/f"})) == "   1: x"
    with pytest.raises(ValueError, match=r"^STO-E004: refusing write on a read-only memory: "):
        ro.memory_tool(json.dumps({"command": "create", "path": "/memories/g", "file_text": "y"}))
    del ro
    gc.collect()


def test_rights_per_command(memory_path):
    h = ombry.Ombry(memory_path)
    h.memory_tool(json.dumps({"command": "create", "path": "/memories/f", "file_text": "x"}),
                  ns="a")
    h.cal('GRANT read ON "a" TO "agent:reader"')
    h.cal('GRANT admin ON "a" TO "agent:admin"')
    del h
    gc.collect()
    reader = ombry.Ombry(memory_path, principal="agent:reader")
    assert reader.memory_tool('{"command": "view", "path": "/memories/f"}', ns="a") == "   1: x"
    del reader
    gc.collect()
    admin = ombry.Ombry(memory_path, principal="agent:admin")
    # admin is the verb of an unknown command only; it reaches the tool.
    with pytest.raises(ValueError) as err:
        admin.memory_tool("[1, 2]", ns="a")
    assert str(err.value) == f"{E}unknown memory command: "
    with pytest.raises(ValueError, match=r"^AUT-E001: .* lacks read on namespace \"a\""):
        admin.memory_tool('{"command": "view", "path": "/memories/f"}', ns="a")
    del admin
    gc.collect()
