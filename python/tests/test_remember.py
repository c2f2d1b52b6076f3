# remember and memory_tool: argument handling and the refusals made before
# anything is written.
import pytest


def test_remember_argument_types(mem):
    with pytest.raises(TypeError):
        mem.remember()
    with pytest.raises(TypeError):
        mem.remember("text", observer=None)
    with pytest.raises(TypeError):
        mem.remember("text", min_confidence="high")
    with pytest.raises(TypeError):
        mem.remember("text", unknown=1)


def test_memory_tool_needs_json(mem):
    with pytest.raises(ValueError, match=r" at line 1 column \d+$"):
        mem.memory_tool("view /memories")
    with pytest.raises(TypeError):
        mem.memory_tool({"command": "view"})
