# remember and memory_tool: argument handling, the refusals made before
# anything is written, host facts, and the model route on a loopback model.
import json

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
    assert mem.changes_since() == "[]"
    # A grounding spec alone names no proposer and is not looked at.
    got = json.loads(mem.remember("alice likes tea", ground_model="nope:x"))
    assert list(got) == ["event", "facts"] and got["facts"] == []


def extra(fields, name):
    """An extra field of a grain: the store keeps it in the context."""
    return fields.get(name, fields.get("context", {}).get(name))


def feed_hashes(mem):
    return [r["hash"] for r in json.loads(mem.changes_since())]


def fact_fields(mem, event):
    return {g["hash"]: g for g in json.loads(mem.provenance(event))}


def test_remember_content_only(mem):
    got = json.loads(mem.remember("alice said hello"))
    assert list(got) == ["event", "facts"] and got["facts"] == []
    assert feed_hashes(mem) == [got["event"]]
    assert json.loads(mem.remember("again", facts_json="[]"))["facts"] == []


def test_remember_host_facts(mem):
    facts = [{"subject": "  alice ", "relation": "likes", "object": "tea"},
             {"subject": "bob", "relation": "likes", "object": "coffee", "confidence": 1.7}]
    text = mem.remember("alice likes tea, bob likes coffee", facts_json=json.dumps(facts),
                        model="nope:never-resolved", session_id="s1", role="user")
    got = json.loads(text)
    assert list(got) == ["event", "facts"] and len(got["facts"]) == 2
    alice = json.loads(mem.latest("alice", "likes"))
    assert alice["hash"] == got["facts"][0]
    assert alice["fields"]["confidence"] == 0.8 and alice["fields"]["derived_from"] == got["event"]
    assert alice["fields"]["source_type"] == "derived"
    assert "verification_status" not in alice["fields"]
    assert json.loads(mem.latest("bob", "likes"))["fields"]["confidence"] == 1.0
    event = json.loads(mem.thread_tail("s1"))["grains"][0]
    assert event["hash"] == got["event"] and event["fields"]["role"] == "user"
    assert extra(event["fields"], "observer") == "python"


@pytest.mark.parametrize("facts_json,message", [
    ('{"subject": "a"}', "facts must be a JSON array of {subject, relation, object, "
                         "confidence}: "),
    (json.dumps([{"subject": "a", "relation": "r", "object": "o"},
                 {"subject": "b", "relation": "r", "object": " "}]),
     "facts[1] needs a non-empty subject, relation, and object"),
])
def test_remember_bad_host_facts_write_nothing(mem, facts_json, message):
    with pytest.raises(ValueError) as err:
        mem.remember("text", facts_json=facts_json)
    assert str(err.value).startswith("VAL-E001: validation error: " + message)
    assert mem.changes_since() == "[]"


def test_remember_event_fields(mem):
    mem.remember("one", observer="", role="bot", session_id="s")
    event = json.loads(mem.thread_tail("s"))["grains"][0]["fields"]
    assert extra(event, "observer") is None and "role" not in event
    with pytest.raises(ValueError, match=r"^VAL-E001: validation error: run_id exceeds 128 bytes"):
        mem.remember("two", run_id="r" * 129)
    assert len(feed_hashes(mem)) == 1


def test_remember_model_route(mem, fake_model):
    fake_model.facts = [{"subject": "alice", "relation": "likes", "object": "tea",
                         "confidence": 0.4},
                        {"subject": "alice", "relation": "lives_in", "object": "Lyon",
                         "confidence": 0.9}]
    got = json.loads(mem.remember("alice likes tea and lives in Lyon", model="ollama:tiny",
                                  min_confidence=0.5))
    assert list(got) == ["dropped", "event", "facts", "model", "proposed", "verification_status"]
    assert (got["proposed"], got["dropped"], got["model"], got["verification_status"]) == (
        2, 1, "tiny", "unverified")
    lyon = json.loads(mem.latest("alice", "lives_in"))
    assert lyon["hash"] == got["facts"][0]
    assert lyon["fields"]["verification_status"] == "unverified"
    assert extra(lyon["fields"], "extractor_model") == "tiny"
    # Without a minimum both facts are written.
    assert len(json.loads(mem.remember("again", model="ollama:tiny"))["facts"]) == 2


def test_remember_grounding_drops_unsupported(mem, fake_model):
    fake_model.facts = [{"subject": "a", "relation": "r", "object": "o", "confidence": 0.9},
                        {"subject": "b", "relation": "r", "object": "o", "confidence": 0.9}]
    fake_model.supported = []
    got = json.loads(mem.remember("text", model="ollama:m", ground_model="ollama:g"))
    assert got["facts"] == [] and got["proposed"] == 2 and got["dropped"] == 2
    assert got["verification_status"] == "verified"
    fake_model.supported = [1]
    got = json.loads(mem.remember("text 2", model="ollama:m", ground_model="ollama:g"))
    assert len(got["facts"]) == 1 and got["dropped"] == 1
    assert json.loads(mem.latest("b", "r"))["fields"]["verification_status"] == "verified"


def test_remember_extraction_failure_keeps_the_event(mem, fake_model):
    fake_model.broken = True
    with pytest.raises(ValueError) as err:
        mem.remember("keep this text", model="ollama:m")
    text = str(err.value)
    assert text.endswith(" was stored)")
    event = text[text.rindex("(event ") + 7:-len(" was stored)")]
    assert feed_hashes(mem) == [event]


# A model behind a command: it answers the probe with its name, an
# extraction request with two facts, and a grounding request by supporting
# the claims about alice only. Each request it sees is appended to a log.
MODEL_COMMAND = r"""
import json, sys
request = json.loads(sys.stdin.read())
with open(sys.argv[1], "a") as log:
    log.write(request["op"] + "\n")
if request["op"] == "probe":
    print(json.dumps({"model": sys.argv[2]}))
elif request["op"] == "extract":
    print(json.dumps({"facts": [
        {"subject": "alice", "relation": "likes", "object": "tea", "confidence": 0.9},
        {"subject": "bob", "relation": "likes", "object": "coffee", "confidence": 0.9}]}))
elif request["op"] == "ground":
    print(json.dumps({"results": [{"id": c["id"], "supported": c["claim"].startswith("alice"),
                                   "reason": "test"} for c in request["claims"]]}))
else:
    sys.exit(3)
"""


@pytest.fixture
def model_command(tmp_path):
    script = tmp_path / "model.py"
    script.write_text(MODEL_COMMAND)
    log = tmp_path / "requests.log"

    def command(name):
        return f"/usr/bin/python3  {script}\t{log} {name}"

    command.log = log
    return command


def test_remember_command_model(mem, model_command):
    # The command wins over a model spec, which is not even resolved.
    got = json.loads(mem.remember("alice likes tea", llm_cmd=model_command("cmd-model"),
                                  model="nope:x"))
    assert (got["model"], got["proposed"], got["dropped"], got["verification_status"]) == (
        "cmd-model", 2, 0, "unverified")
    assert model_command.log.read_text().split() == ["probe", "extract"]
    assert extra(json.loads(mem.latest("bob", "likes"))["fields"], "extractor_model") == (
        "cmd-model")


def test_remember_command_grounder(mem, model_command):
    got = json.loads(mem.remember("alice likes tea", llm_cmd=model_command("m"),
                                  ground_cmd=model_command("g"), ground_model="nope:x"))
    assert (got["model"], got["proposed"], got["dropped"], got["verification_status"]) == (
        "m", 2, 1, "verified")
    assert model_command.log.read_text().split() == ["probe", "probe", "extract", "ground"]
    assert json.loads(mem.latest("alice", "likes"))["hash"] == got["facts"][0]
    assert mem.latest("bob", "likes") is None


@pytest.mark.parametrize("command,message", [
    ("  \t ", "LOP-E050 LLM backend error: --llm-cmd is empty"),
    ("/bin/false", "LOP-E050 LLM backend error: --llm-cmd exited with exit status: 1"),
    ("/bin/echo not json", "LOP-E050 LLM backend error: --llm-cmd probe did not return JSON "
                           "with a model: "),
])
def test_remember_unusable_command_writes_nothing(mem, command, message):
    with pytest.raises(ValueError) as err:
        mem.remember("keep nothing", llm_cmd=command)
    assert str(err.value).startswith(message)
    assert mem.changes_since() == "[]"
    # A grounding command that cannot start fails the same way.
    with pytest.raises(ValueError) as err:
        mem.remember("keep nothing", model="nope:x", llm_cmd="/bin/echo {}", ground_cmd=command)
    assert str(err.value).startswith(message)
    assert mem.changes_since() == "[]"


def test_remember_command_failing_after_the_probe_keeps_the_event(mem, tmp_path):
    script = tmp_path / "probe_only.sh"
    script.write_text('read -r line\ncase "$line" in *probe*) echo \'["m"]\' ;; *) exit 4 ;; '
                      'esac\n')
    with pytest.raises(ValueError) as err:
        mem.remember("keep this", llm_cmd=f"/bin/sh {script}")
    text = str(err.value)
    assert text.startswith("LOP-E050 LLM backend error: --llm-cmd exited with exit status: 4 "
                           "(event ")
    assert text.endswith(" was stored)")
    event = text[text.rindex("(event ") + 7:-len(" was stored)")]
    assert feed_hashes(mem) == [event]
