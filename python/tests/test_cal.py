# The query-language methods: cal's compact, key-sorted payload text and
# cal_prepare's plan-cache report.
import json

import pytest


def keys_sorted(v):
    if isinstance(v, dict):
        return list(v) == sorted(v) and all(keys_sorted(x) for x in v.values())
    if isinstance(v, list):
        return all(keys_sorted(x) for x in v)
    return True


def test_recall_about_a_subject(mem):
    h = mem.add_fact("alice", "likes", "green tea")
    mem.add_fact("bob", "likes", "coffee")
    text = mem.cal('RECALL facts ABOUT "green tea" LIMIT 5')
    got = json.loads(text)
    assert got["type"] == "grains"
    assert [g["hash"] for g in got["grains"]] == [h]
    assert keys_sorted(got)
    # No blank outside string values.
    outside = "".join(part for i, part in enumerate(text.split('"')) if i % 2 == 0)
    assert " " not in outside and "\n" not in outside


def test_recall_by_kind_reads_the_newest_first(mem):
    assert json.loads(mem.cal("RECALL facts")) == {
        "type": "grains", "grains": [], "total_available": 0}
    older = mem.add_fact("alice", "likes", "tea")
    newer = mem.add_fact("bob", "likes", "coffee")
    mem.add("event", json.dumps({"content": "a meeting"}))
    got = json.loads(mem.cal("RECALL facts LIMIT 5"))
    assert [g["hash"] for g in got["grains"]] == [newer, older]
    assert all(g["score"] == 1.0 for g in got["grains"])
    assert [g["hash"] for g in json.loads(mem.cal("RECALL facts LIMIT 1"))["grains"]] == [newer]
    ordered = json.loads(mem.cal("RECALL facts ORDER BY created_at ASC LIMIT 5"))
    assert [g["hash"] for g in ordered["grains"]] == [older, newer]


def test_markdown_format(mem):
    mem.add_fact("alice", "likes", "green tea")
    got = json.loads(mem.cal(
        'RECALL facts ABOUT "alice" ORDER BY created_at DESC LIMIT 5 FORMAT markdown'))
    assert got["type"] == "formatted" and got["format"] == "markdown"
    assert "green tea" in got["text"]


@pytest.mark.parametrize("query,code", [("", "CAL-E014"), ("   ", "CAL-E014"),
                                        ("RECALL", "CAL-E0")])
def test_cal_errors(mem, query, code):
    with pytest.raises(ValueError) as err:
        mem.cal(query)
    assert str(err.value).startswith(code)


def test_cal_prepare(mem):
    first = json.loads(mem.cal_prepare("RECALL facts"))
    assert list(first) == ["cached", "statement"] and first["statement"] == "RECALL facts"
    assert json.loads(mem.cal_prepare("RECALL facts"))["cached"] == first["cached"]
    grown = json.loads(mem.cal_prepare("RECALL facts "))
    assert grown["cached"] == first["cached"] + 1 and grown["statement"] == "RECALL facts "
    with pytest.raises(ValueError, match=r"^CAL-E"):
        mem.cal_prepare("RECALL facts WHERE")
    assert json.loads(mem.cal_prepare("RECALL facts"))["cached"] == grown["cached"]
