"""Routing, prompting, evaluation and council components through run_component."""
import hashlib
import importlib.util
import json
import pathlib
import re
import string

import pytest

import velmora


def run(kind, params, channels=None):
    return json.loads(velmora.run_component(kind, json.dumps(params), json.dumps(channels or {})))


def error_of(kind, params):
    with pytest.raises(ValueError) as info:
        velmora.run_component(kind, json.dumps(params), "{}")
    return str(info.value)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def test_the_eight_kinds_are_listed():
    listed = json.loads(velmora.list_components())
    for kind in ["router", "conditionalRouter", "promptBuilder", "chatMessageBuilder", "answerBuilder",
                 "evaluator", "councilAnonymize", "councilAggregate"]:
        assert kind in listed


# ---------------------------------------------------------------- outputs of each kind

ROUTER = {"from": "t", "into": "route", "defaultRoute": "other",
          "rules": [{"route": "a", "equals": "x", "contains": "y"}, {"route": "refund", "contains": "refund"},
                    {"route": "greet", "equals": "hello"}]}
REVIEW_GATE = {"into": "next", "defaultRoute": "revise",
               "branches": [{"when": {"field": "review.score", "op": "gte", "value": 0.8}, "route": "accept"},
                            {"when": {"field": "review.tags", "op": "contains", "value": "spam"}, "route": "drop"},
                            {"when": {"field": "review.note", "op": "absent"}, "route": "ask"}]}


@pytest.mark.parametrize("kind,params,channels,expected", [
    # router: both conditions of a rule must hold; first match wins; default otherwise
    ("router", ROUTER, {"t": "x"}, {"route": "other"}),
    ("router", ROUTER, {"t": "I want a refund, hello"}, {"route": "refund"}),
    ("router", ROUTER, {"t": "hello"}, {"route": "greet"}),
    ("router", ROUTER, {}, {"route": "other"}),
    ("router", {**ROUTER, "rules": []}, {"t": "x"}, {"route": "other"}),
    # conditionalRouter: dotted paths from channel names, metadata-filter semantics
    ("conditionalRouter", REVIEW_GATE, {"review": {"score": 0.9}}, {"next": "accept"}),
    ("conditionalRouter", REVIEW_GATE, {"review": {"score": "0.9", "note": "n"}}, {"next": "revise"}),
    ("conditionalRouter", REVIEW_GATE, {"review": {"score": 0.1, "tags": ["ok", "spam"]}}, {"next": "drop"}),
    ("conditionalRouter", REVIEW_GATE, {"review": {"score": 0.1}}, {"next": "ask"}),
    ("conditionalRouter", REVIEW_GATE, {"review": {"note": None}}, {"next": "revise"}),
    ("conditionalRouter", REVIEW_GATE, {}, {"next": "ask"}),
    ("conditionalRouter",
     {"into": "r", "defaultRoute": "d", "branches": [{"when": {"field": "n", "op": "lt", "value": 5}, "route": "x"}]},
     {"n": "1"}, {"r": "d"}),
    ("conditionalRouter",
     {"into": "r", "defaultRoute": "d", "branches": [{"when": {"field": "n", "op": "notEquals", "value": 1}, "route": "x"}]},
     {"n": 1.0}, {"r": "x"}),  # texts differ: "1.0" is not "1"
    # promptBuilder
    ("promptBuilder", {"template": "Hi {{ name }}!", "into": "p"}, {"name": "Ann"}, {"p": "Hi Ann!"}),
    ("promptBuilder", {"template": "Hi {{ name }}!", "into": "p"}, {}, {"p": "Hi !"}),
    ("promptBuilder", {"template": "Hi {{name", "into": "p"}, {"name": "Ann"}, {"p": "Hi {{name"}),
    ("promptBuilder", {"template": "{{a}}|{{b}}|{{c}}", "into": "p"}, {"a": {"z": 1, "y": [2]}, "b": None, "c": 1.5},
     {"p": '{"y":[2],"z":1}||1.5'}),
    ("promptBuilder", {"template": "{{r}}", "into": "p"}, {"r": {"reasoning": "think final: 42 "}}, {"p": "42"}),
    # chatMessageBuilder
    ("chatMessageBuilder",
     {"into": "m", "systemFrom": "sys", "messages": [{"role": "system", "content": "extra"},
                                                     {"role": "user", "content": "Q: {{q}}"},
                                                     {"role": "assistant", "contentFrom": "prev"}]},
     {"sys": "Be kind.", "q": "why?"},
     {"m": [{"role": "system", "content": "Be kind."}, {"role": "system", "content": "extra"},
            {"role": "user", "content": "Q: why?"}, {"role": "assistant", "content": ""}]}),
    ("chatMessageBuilder", {"into": "m", "systemFrom": "sys", "messages": []}, {"sys": ""}, {"m": []}),
    # answerBuilder
    ("answerBuilder", {"from": "a", "into": "o", "contextFrom": "ctx"}, {"a": "42"}, {"o": "42"}),
    ("answerBuilder", {"from": "a", "into": "o", "contextFrom": "ctx"}, {"a": "42", "ctx": [{"id": "d1", "content": "x"}]},
     {"o": "42\n\nSources:\n[1] d1: x"}),
    ("answerBuilder", {"from": "a", "into": "o", "contextFrom": "ctx"},
     {"a": "42", "ctx": [{"content": "x"}, {"id": 5, "content": "y"}, "z", {"id": "d4", "content": None}]},
     {"o": "42\n\nSources:\n[1] x\n[2] y\n[3] z\n[4] d4: "}),
    ("answerBuilder", {"from": "a", "into": "o", "contextFrom": "ctx", "template": "{{answer}} ({{citations}}) {{a}}"},
     {"a": "42", "ctx": ["s"]}, {"o": "42 ([1] s) "}),
    # evaluator
    ("evaluator", {"expectedFrom": "e", "actualFrom": "a", "into": "s", "passInto": "ok"},
     {"e": "the cat", "a": "the cat sat"}, {"s": 0.8, "ok": True}),
    ("evaluator", {"expectedFrom": "e", "actualFrom": "a", "into": "s", "metric": "exact"}, {"e": " a ", "a": "a"},
     {"s": 1}),
    ("evaluator", {"expectedFrom": "e", "actualFrom": "a", "into": "s", "metric": "overlap", "passInto": "ok",
                   "threshold": 0.75}, {"e": "a b c", "a": "c b d"}, {"s": 0.5, "ok": False}),
    ("evaluator", {"expectedFrom": "e", "actualFrom": "a", "into": "s"}, {}, {"s": 1}),
    # councilAggregate: the Borda count
    ("councilAggregate", {"into": "rank", "fieldFrom": "c", "reviewsFrom": ["r1", "r2"]},
     {"c": [{"label": "A"}, {"label": "B"}, {"label": "C"}], "r1": "B > A", "r2": "Rank: B, C, A"},
     {"rank": ["B", "A", "C"]}),
    ("councilAggregate", {"into": "rank", "fieldFrom": "c", "reviewsFrom": ["r1"]},
     {"c": [{"label": "A"}, {"label": "B"}], "r1": {"output": "B is good but a clear answer wins"}},
     {"rank": ["B", "A"]}),
])
def test_outputs(kind, params, channels, expected):
    assert run(kind, params, channels) == expected


def test_prompt_capsule():
    params = {"template": "Q: {{q}}", "into": "prompt",
              "capsule": {"into": "cap", "chunksFrom": "chunks", "queryFrom": "q", "discardedFrom": ["gone", "none"]}}
    out = run("promptBuilder", params, {"q": "why?", "chunks": [{"id": "d1"}, {"id": "d2", "provenance": [1]}, 3],
                                        "gone": [{"id": "d9"}]})
    assert out == {"prompt": "Q: why?", "cap": {
        "order": ["d1", "d2", None],
        "chunks": [{"id": "d1", "provenance": []}, {"id": "d2", "provenance": [1]}, {"id": None, "provenance": []}],
        "discarded": [{"id": "d9"}],
        "renderedHash": sha("Q: why?"),
        "queryHash": sha("why?"),
    }}
    out = run("promptBuilder", {**params, "capsule": {"into": "prompt", "chunksFrom": "c", "queryFrom": "q"}})
    assert out == {"prompt": {"order": [], "chunks": [], "discarded": [], "renderedHash": sha("Q: "),
                              "queryHash": sha("")}}


# ---------------------------------------------------------------- build errors

@pytest.mark.parametrize("kind,params,message", [
    ("router", {"from": "t", "into": "r", "defaultRoute": "d"}, "missing required param `rules`"),
    ("router", {"from": "t", "into": "r", "defaultRoute": "d", "rules": "x"},
     "param `rules` is invalid: expected an array of rules"),
    ("router", {"from": "t", "into": "r", "defaultRoute": "d", "rules": [{"route": 1}]},
     "param `rules` is invalid: rule 0 is missing a string `route`"),
    ("router", {"from": "t", "into": "r", "defaultRoute": "d", "rules": [{"route": "a"}, {"route": "b", "equals": 2}]},
     "param `rules` is invalid: rule 1 `equals` must be a string"),
    ("router", {"from": "t", "into": "r", "defaultRoute": "d", "rules": [{"route": "a", "contains": {}}]},
     "param `rules` is invalid: rule 0 `contains` must be a string"),
    ("router", {"from": "t", "into": "r", "rules": 5}, "missing required param `defaultRoute`"),
    ("conditionalRouter", {"into": "r", "defaultRoute": "d", "branches": {}},
     "param `branches` is invalid: expected an array of { when, route }"),
    ("conditionalRouter", {"into": "r", "defaultRoute": "d", "branches": [{"when": {}}]},
     "param `branches` is invalid: branch 0 is missing a string `route`"),
    ("conditionalRouter", {"into": "r", "defaultRoute": "d", "branches": [{"route": "x", "when": []}]},
     "param `branches` is invalid: branch 0 is missing a `when` predicate"),
    ("conditionalRouter", {"into": "r", "defaultRoute": "d", "branches": [{"route": "x", "when": {"op": "gt"}}]},
     "param `branches` is invalid: branch 0 `when` is missing a string `field`"),
    ("conditionalRouter", {"into": "r", "defaultRoute": "d", "branches": [{"route": "x", "when": {"field": "f"}}]},
     "param `branches` is invalid: branch 0 `when` is missing a string `op`"),
    ("conditionalRouter", {"into": "r", "defaultRoute": "d",
                           "branches": [{"route": "x", "when": {"field": "f", "op": "GT"}}]},
     "param `branches` is invalid: branch 0 `when` has unknown op `GT`"),
    # A comparison with a text (or nothing) would never hold: refused when built, not routed to the default.
    ("conditionalRouter", {"into": "r", "defaultRoute": "d",
                           "branches": [{"route": "x", "when": {"field": "f", "op": "lt", "value": "5"}}]},
     "param `branches` is invalid: branch 0 `when` op `lt` requires a numeric `value`"),
    ("conditionalRouter", {"into": "r", "defaultRoute": "d",
                           "branches": [{"route": "x", "when": {"field": "f", "op": "gte"}}]},
     "param `branches` is invalid: branch 0 `when` op `gte` requires a numeric `value`"),
    ("promptBuilder", {"into": "p"}, "missing required param `template`"),
    ("promptBuilder", {"template": "t", "into": "p", "capsule": []}, "missing required param `into`"),
    ("promptBuilder", {"template": "t", "into": "p", "capsule": {"into": "c", "chunksFrom": "k"}},
     "missing required param `queryFrom`"),
    ("promptBuilder", {"template": "t", "into": "p",
                       "capsule": {"into": "c", "chunksFrom": "k", "queryFrom": "q", "discardedFrom": "x"}},
     "param `discardedFrom` is invalid: expected an array of strings"),
    ("chatMessageBuilder", {"into": "m", "messages": None},
     "param `messages` is invalid: expected an array of { role, content|contentFrom }"),
    ("chatMessageBuilder", {"into": "m", "messages": [{"content": "x"}]},
     "param `messages` is invalid: message 0 is missing a string `role`"),
    ("chatMessageBuilder", {"into": "m", "messages": [{"role": "User", "content": "x"}]},
     "param `messages` is invalid: message 0 has unknown role `User`"),
    ("chatMessageBuilder", {"into": "m", "messages": [{"role": "user", "content": 1}]},
     "param `messages` is invalid: message 0 needs `content` or `contentFrom`"),
    ("answerBuilder", {"from": "a", "into": "o", "contextFrom": 3}, "param `contextFrom` is invalid: expected a string"),
    ("evaluator", {"expectedFrom": "e", "actualFrom": "a", "into": "s", "metric": "bleu"},
     'param `metric` is invalid: expected "tokenF1", "overlap" or "exact", got "bleu"'),
    ("evaluator", {"expectedFrom": "e", "actualFrom": "a", "into": "s", "threshold": True},
     "param `threshold` is invalid: expected a number"),
    ("councilAnonymize", {"into": "c"}, "missing required param `fromChannels`"),
    ("councilAnonymize", {"into": "c", "fromChannels": ["a", None]},
     "param `fromChannels` is invalid: entry 1 is not a string"),
    ("councilAggregate", {"into": "c", "fieldFrom": "f"}, "missing required param `reviewsFrom`"),
])
def test_build_errors(kind, params, message):
    assert error_of(kind, params) == f"component '{kind}': component {kind}: {message}"


# ---------------------------------------------------------------- hostile templates

@pytest.mark.parametrize("template", [
    "{{" * (512 * 1024),                    # a megabyte of openers
    "}}" * (512 * 1024),
    "{{" * (512 * 1024) + "}}",             # one huge name
    "{{x}}{" * 100_000,
    "{{" + "{" * 1_000_000,
    "{{{{x}}}}" * 50_000,
    "{{\x00}}{{\udcff}}".encode("utf-8", "surrogatepass").decode("utf-8", "replace"),
])
def test_hostile_templates_render_like_the_reference(template):
    channels = {"x": "y", "": "empty-name"}
    assert run("promptBuilder", {"template": template, "into": "p"}, channels) == {"p": render(template, channels)}


def render(template, channels):
    """Reference renderer: "{{name}}" by the channel text, unclosed openers copied."""
    out, pos = [], 0
    while True:
        start = template.find("{{", pos)
        end = template.find("}}", start + 2) if start >= 0 else -1
        if end < 0:
            out.append(template[pos:])
            return "".join(out)
        out.append(template[pos:start])
        value = channels.get(template[start + 2:end].strip())
        if value is not None:
            out.append(value if isinstance(value, str) else json.dumps(value, separators=(",", ":")))
        pos = end + 2


def test_hostile_templates_in_messages_and_answers():
    big = "{{" * (512 * 1024)
    out = run("chatMessageBuilder", {"into": "m", "messages": [{"role": "user", "content": big}]})
    assert out["m"][0]["content"] == big
    out = run("answerBuilder", {"from": "a", "into": "o", "template": big + "{{answer}}"}, {"a": "42"})
    assert out == {"o": ""}  # the first "}}" closes the first "{{": one long unknown name
    out = run("answerBuilder", {"from": "a", "into": "o", "template": "{{answer}}" + big}, {"a": "42"})
    assert out == {"o": "42" + big}


# ---------------------------------------------------------------- evaluator against a reference

def ref_tokens(text):
    return re.findall(r"[a-z0-9]+", text.lower())


def ref_f1(expected, actual):
    e, a = ref_tokens(expected), ref_tokens(actual)
    if not e and not a:
        return 1.0
    common = sum(min(e.count(t), a.count(t)) for t in set(e))
    if common == 0:
        return 0.0
    p, r = common / len(a), common / len(e)
    return 2 * p * r / (p + r)


def ref_overlap(expected, actual):
    e, a = set(ref_tokens(expected)), set(ref_tokens(actual))
    return len(e & a) / len(e | a) if e | a else 0.0


PAIRS = [("the cat sat on the mat", "The cat; the MAT!"), ("a a a b", "a b b"), ("", "x"), ("x y", ""),
         ("1,000 apples", "1 000 apples"), ("Paris is the capital", "paris"), ("no match", "at all")]


@pytest.mark.parametrize("expected,actual", PAIRS)
def test_evaluator_matches_reference_metrics(expected, actual):
    for metric, ref in [("tokenF1", ref_f1), ("overlap", ref_overlap),
                        ("exact", lambda e, a: float(e.strip() == a.strip()))]:
        out = run("evaluator", {"expectedFrom": "e", "actualFrom": "a", "into": "s", "metric": metric},
                  {"e": expected, "a": actual})
        assert out["s"] == pytest.approx(ref(expected, actual), abs=1e-12), metric


# ---------------------------------------------------------------- council

def fnv1a(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def test_council_anonymize_orders_by_seeded_hash():
    channels = {"alice": "one", "bob": {"content": "two"}, "carol": {"output": "three", "content": 3}}
    names = ["alice", "bob", "carol"]
    orders = set()
    for seed in [None, "s1", "s2", "s3", "s4", "s5"]:
        params = {"into": "c", "fromChannels": names}
        if seed is not None:
            params["seed"] = seed
        entries = run("councilAnonymize", params, channels)["c"]
        expected = sorted(names, key=lambda n: (fnv1a(f"{seed or 'council'}:{n}"), n))
        assert [e["memberId"] for e in entries] == expected
        assert [e["label"] for e in entries] == ["A", "B", "C"]
        assert {e["memberId"]: e["content"] for e in entries} == {"alice": "one", "bob": "two", "carol": "three"}
        assert run("councilAnonymize", params, channels)["c"] == entries  # same seed, same order
        orders.add(tuple(expected))
    assert len(orders) > 1


def test_council_round_trip_with_many_members():
    names = [f"m{i}" for i in range(30)]
    entries = run("councilAnonymize", {"into": "c", "seed": "x", "fromChannels": names}, {})["c"]
    assert [e["label"] for e in entries] == list(string.ascii_uppercase) + ["M26", "M27", "M28", "M29"]
    assert all(e["content"] == "" for e in entries)
    reviews = {"r1": "Z then M26 then Y", "r2": "M27 is best; y next"}
    rank = run("councilAggregate", {"into": "rank", "fieldFrom": "c", "reviewsFrom": ["r1", "r2"]},
               {"c": entries, **reviews})["rank"]
    # r1 ranks Z, M (the word before 26), Y: 3, 2, 1; r2 ranks M, Y: 2, 1. M26 and M27 are never named.
    assert rank[:3] == ["M", "Z", "Y"]
    assert sorted(rank) == sorted(e["label"] for e in entries)
    assert rank[3:] == sorted(set(rank[3:]))


# ---------------------------------------------------------------- a retrieval pipeline

def load_example():
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "rag_pipeline.py"
    spec = importlib.util.spec_from_file_location("rag_pipeline", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_retrieval_pipeline_from_python():
    example = load_example()
    question = "When do foxes hunt mice?"
    result = example.pipeline(question, "Foxes hunt mice at dusk.")
    ranked = result["ranked"]
    assert [d["id"] for d in ranked] == ["fox", "owl"]
    assert [d["score"] for d in ranked] == sorted((d["score"] for d in ranked), reverse=True)
    assert all([p["stage"] for p in d["provenance"]] == ["bm25", "rerank"] for d in ranked)
    assert {d["id"] for d in result["hitsDiscarded"]} == {"cat", "bee"}

    assert result["prompt"].startswith(f"Answer from the context only.\nQuestion: {question}\nContext: [")
    capsule = result["capsule"]
    assert capsule["order"] == ["fox", "owl"]
    assert capsule["chunks"] == [{"id": d["id"], "provenance": d["provenance"]} for d in ranked]
    assert capsule["discarded"] == result["hitsDiscarded"]
    assert capsule["renderedHash"] == sha(result["prompt"])
    assert capsule["queryHash"] == sha(question)

    docs = {d["id"]: d["content"] for d in example.DOCS}
    assert result["answer"] == ("Foxes hunt mice at dusk.\n\nSources:\n"
                                f"[1] fox: {docs['fox']}\n[2] owl: {docs['owl']}")
