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


def test_remember_unusable_model_spec_fails_before_writing(mem):
    with pytest.raises(ValueError) as err:
        mem.remember("alice likes tea", model="nope:some-model")
    assert str(err.value).startswith('LOP-E050 LLM backend error: unknown provider "nope"')
    # A grounding spec alone names no proposer and is not looked at.
    with pytest.raises(ValueError, match="not supported yet"):
        mem.remember("alice likes tea", ground_model="nope:x")
