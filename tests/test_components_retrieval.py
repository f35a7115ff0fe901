"""Component registry, run_component and the retrieval and ranking kinds."""
import inspect
import json
import math
import re

import pytest

import velmora

ALL_KINDS = [
    "promptBuilder", "jsonValidator", "outputParser", "router", "retriever", "semanticRetriever",
    "reranker", "textCleaner", "documentSplitter", "htmlToText", "csvParser", "documentJoiner",
    "deduplicator", "truncator", "regexExtractor", "answerBuilder", "fieldMapper", "fieldExtractor",
    "bm25Retriever", "keywordRetriever", "sentenceWindowSplitter", "languageDetector", "metadataFilter",
    "listJoiner", "mergeRanker", "evaluator", "chatMessageBuilder", "conditionalRouter", "documentWriter",
    "councilAnonymize", "councilAggregate",
]
RETRIEVAL_KINDS = ["retriever", "semanticRetriever", "reranker", "documentJoiner", "bm25Retriever",
                   "keywordRetriever", "metadataFilter", "mergeRanker", "documentWriter"]

DOCS = [
    {"id": "d1", "content": "The quick brown fox jumps over the lazy dog"},
    {"id": "d2", "content": "A fox, a FOX and another fox!"},
    {"id": "d3", "content": "Lazy afternoons: nothing jumps"},
    {"id": "d4", "content": ""},
    {"id": "d5", "content": "Straße und STRASSE, \u00c9t\u00e9 \u00e9t\u00e9"},
]


def run(kind, params, channels=None):
    return json.loads(velmora.run_component(kind, json.dumps(params), json.dumps(channels or {})))


def error_of(kind, params, channels=None):
    with pytest.raises(ValueError) as info:
        velmora.run_component(kind, params if isinstance(params, str) else json.dumps(params),
                              channels if isinstance(channels, str) else json.dumps(channels or {}))
    return str(info.value)


# ---------------------------------------------------------------- registry and operation

def test_list_components_follows_the_fixed_order():
    listed = json.loads(velmora.list_components())
    assert velmora.list_components() == json.dumps(listed, separators=(",", ":"))
    assert listed == [k for k in ALL_KINDS if k in listed]
    assert set(RETRIEVAL_KINDS) <= set(listed)
    with pytest.raises(TypeError):
        velmora.list_components(1)


def test_run_component_signature_and_argument_types():
    assert str(inspect.signature(velmora.run_component)) == "(kind, params_json, channels_json)"
    assert velmora.run_component.__doc__.startswith("Run a single component")
    assert velmora.list_components.__doc__ == (
        "The component kinds the registry knows how to build (JSON array of strings).")
    out = velmora.run_component(kind="documentJoiner", params_json='{"into":"x","fromChannels":[]}',
                                channels_json="{}")
    assert out == '{"x":[]}'
    for args in [("documentJoiner", "{}"), ("documentJoiner", None, "{}"), (1, "{}", "{}")]:
        with pytest.raises(TypeError):
            velmora.run_component(*args)


@pytest.mark.parametrize("kind,params,channels,message", [
    ("nope", "{}", "{}", "component 'nope': unknown component kind: nope"),
    ("Retriever", "{}", "{}", "component 'Retriever': unknown component kind: Retriever"),
    ("retriever", {"query": "q", "into": "out"}, "{}",
     "component 'retriever': component retriever: missing required param `docs`"),
    ("retriever", {"query": "q", "into": "out", "k": -1, "docs": []}, "{}",
     "component 'retriever': component retriever: param `k` is invalid: expected a non-negative integer"),
    ("bm25Retriever", {"query": "q", "into": "out", "k": 2.5, "docs": []}, "{}",
     "component 'bm25Retriever': component bm25Retriever: param `k` is invalid: expected a non-negative integer"),
    ("bm25Retriever", {"query": "q", "into": "out", "k1": "1", "docs": []}, "{}",
     "component 'bm25Retriever': component bm25Retriever: param `k1` is invalid: expected a number"),
    ("retriever", {"query": 5, "docs": "x"}, "{}",
     "component 'retriever': component retriever: param `query` is invalid: expected a string"),
    ("retriever", {"query": "q", "into": "out", "docs": [{"id": "a", "content": 1}]}, "{}",
     "component 'retriever': component retriever: param `docs` is invalid: doc 0 is missing a string `content`"),
    ("retriever", {}, "[]", "channels must be a JSON object"),
    ("retriever", {}, "5", "channels must be a JSON object"),
])
def test_run_component_errors(kind, params, channels, message):
    assert error_of(kind, params, channels) == message


def test_unreadable_json_is_reported_before_building():
    assert error_of("nope", "{", "{}").startswith("invalid params JSON: ")
    assert error_of("nope", "{}", "{").startswith("invalid channels JSON: ")
    assert error_of("nope", "{", "[]").startswith("invalid params JSON: ")


def test_result_holds_only_the_written_channels():
    out = run("documentWriter", {"from": "new", "into": "docs"},
              {"new": [1], "docs": [0], "unrelated": "kept out"})
    assert out == {"docs": [0, 1]}


# ---------------------------------------------------------------- retriever

def mock_embed(text):
    v = [0.0] * 4
    for ch in text:
        v[ord(ch) % 4] += 1
    return v


def cosine(a, b):
    n = max(len(a), len(b))
    a, b = a + [0.0] * (n - len(a)), b + [0.0] * (n - len(b))
    na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(y * y for y in b))
    return 0.0 if na == 0 or nb == 0 else sum(x * y for x, y in zip(a, b)) / (na * nb)


def test_retriever_scores_mock_embeddings_against_channel_or_literal():
    params = {"query": "question", "into": "hits", "k": 10, "docs": DOCS}
    for channels, text in [({}, "question"), ({"question": ""}, "question"),
                           ({"question": "über fox"}, "über fox")]:
        hits = run("retriever", params, channels)["hits"]
        q = mock_embed(text)
        expected = sorted(((-cosine(q, mock_embed(d["content"])), i) for i, d in enumerate(DOCS)))
        assert [h["id"] for h in hits] == [DOCS[i]["id"] for _, i in expected]
        for h, (neg, i) in zip(hits, expected):
            assert set(h) == {"id", "content", "score"}
            assert h["content"] == DOCS[i]["content"]
            assert h["score"] == pytest.approx(-neg, abs=1e-12)


def test_retriever_k_limits():
    assert run("retriever", {"query": "fox", "into": "h", "k": 0, "docs": DOCS}) == {"h": []}
    assert len(run("retriever", {"query": "fox", "into": "h", "docs": DOCS})["h"]) == 4
    assert run("retriever", {"query": "fox", "into": "h", "docs": []}) == {"h": []}


# ---------------------------------------------------------------- semanticRetriever

def test_semantic_retriever_reads_vectors_from_channels():
    chunks = [
        {"id": "none", "content": "no embedding"},
        "not an object",
        {"id": "zero", "content": "z", "embedding": [0, 0]},
        {"id": "empty", "embedding": []},
        {"id": 7, "content": "best", "embedding": [1, "skip", 0], "extra": True},
        {"id": "opposite", "content": "o", "embedding": [-1, 0]},
        {"id": "diag", "content": "d", "embedding": [1, 1]},
        {"id": "null", "content": "n", "embedding": None},
    ]
    params = {"queryEmbeddingFrom": "q", "chunksFrom": "c", "into": "out", "k": 10}
    out = run("semanticRetriever", params, {"q": [1, "x", 0], "c": chunks})["out"]
    assert [(d["id"], d["content"]) for d in out] == [
        ("", "best"), ("diag", "d"), ("zero", "z"), ("empty", ""), ("null", "n"), ("opposite", "o")]
    assert [d["score"] for d in out] == pytest.approx([1.0, 1 / math.sqrt(2), 0, 0, 0, -1.0])
    assert all(set(d) == {"id", "content", "score"} for d in out)
    assert run("semanticRetriever", {**params, "k": 2}, {"q": [1, 0], "c": chunks})["out"][1]["id"] == "diag"
    assert run("semanticRetriever", params, {"c": "not a list"}) == {"out": []}


# ---------------------------------------------------------------- bm25Retriever

def tokens(text):
    return [t.lower() for t in re.findall(r"[^\W_]+", text)]


def reference_bm25(docs, query, k1=1.2, b=0.75):
    toks = [tokens(d["content"]) for d in docs]
    n = max(len(docs), 1)
    avgdl = sum(map(len, toks)) / n
    scores = []
    for d in toks:
        s = 0.0
        for t in tokens(query):
            tf = d.count(t)
            if tf == 0:
                continue
            df = sum(1 for o in toks if t in o)
            idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
            s += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * len(d) / max(avgdl, 1)))
        scores.append(s)
    return scores


def check_bm25(docs, query, k, k1=None, b=None):
    params = {"query": "q", "into": "docs", "k": k, "docs": docs}
    if k1 is not None:
        params["k1"] = k1
    if b is not None:
        params["b"] = b
    out = run("bm25Retriever", params, {"q": query})
    assert set(out) == {"docs", "docsDiscarded"}
    ref = reference_bm25(docs, query, 1.2 if k1 is None else k1, 0.75 if b is None else b)
    order = sorted(range(len(docs)), key=lambda i: -ref[i])
    ranked = out["docs"] + out["docsDiscarded"]
    assert [d["id"] for d in ranked] == [docs[i]["id"] for i in order]
    assert [d["score"] for d in ranked] == pytest.approx([ref[i] for i in order], rel=1e-12, abs=1e-15)
    assert len(out["docs"]) == min(k, len(docs))
    return out


def test_bm25_matches_an_independent_implementation():
    for query in ["fox", "the lazy fox fox", "STRASSE été", "nothing-matches-here", ""]:
        for k in (0, 2, 10):
            check_bm25(DOCS, query, k)
    check_bm25(DOCS, "fox jumps", 3, k1=2, b=1)
    check_bm25(DOCS, "fox jumps", 3, k1=0.5, b=0)


def test_bm25_provenance_and_discard_marks():
    out = check_bm25(DOCS, "fox", 1)
    kept = out["docs"][0]
    assert kept["id"] == "d2"
    assert set(kept) == {"id", "content", "score", "provenance"}
    assert kept["provenance"] == [{"stage": "bm25", "algorithm": "bm25", "algorithmVersion": "k1=1.2,b=0.75",
                                   "score": kept["score"]}]
    discarded = out["docsDiscarded"]
    assert len(discarded) == 4
    assert {d["reason"] for d in discarded} == {"bm25_rank_below_k"}
    assert len({d["discardedAt"] for d in discarded}) == 1
    assert discarded[0]["discardedAt"].isdigit()
    for d in discarded:
        assert d["provenance"][0]["score"] == d["score"]
    versions = {run("bm25Retriever", {"query": "fox", "into": "r", "k1": k1, "b": b, "docs": DOCS})["r"][0]
                ["provenance"][0]["algorithmVersion"] for k1, b in [(2, 1), (1.5, 0.25)]}
    assert versions == {"k1=2,b=1", "k1=1.5,b=0.25"}


def test_bm25_k_zero_discards_everything():
    out = run("bm25Retriever", {"query": "fox", "into": "hits", "k": 0, "docs": DOCS})
    assert out["hits"] == []
    assert [d["id"] for d in out["hitsDiscarded"]][:2] == ["d2", "d1"]
    assert len({d["discardedAt"] for d in out["hitsDiscarded"]}) == 1
    assert all(len(d["provenance"]) == 1 for d in out["hitsDiscarded"])


def test_bm25_query_channel_or_literal_and_common_terms():
    docs = [{"id": "a", "content": "cat"}, {"id": "b", "content": "cat cat dog"}]
    literal = run("bm25Retriever", {"query": "dog", "into": "r", "docs": docs})["r"]
    assert literal[0]["id"] == "b" and literal[1]["score"] == 0
    channel = run("bm25Retriever", {"query": "dog", "into": "r", "docs": docs}, {"dog": "cat"})["r"]
    assert all(d["score"] > 0 for d in channel)  # a term in every document still counts
    assert run("bm25Retriever", {"query": "x", "into": "r", "docs": []}) == {"r": [], "rDiscarded": []}


def test_bm25_overflowing_score_is_null():
    docs = [{"id": "a", "content": "w w w"}, {"id": "b", "content": "z"}, {"id": "c", "content": "y"}]
    text = velmora.run_component("bm25Retriever", json.dumps({"query": "w", "into": "r", "k1": 1e308,
                                                              "docs": docs}), "{}")
    out = json.loads(text)
    assert out["r"][0]["id"] == "a" and out["r"][0]["score"] is None
    assert out["r"][0]["provenance"][0]["score"] is None


# ---------------------------------------------------------------- keywordRetriever

def test_keyword_retriever_counts_distinct_query_tokens():
    out = run("keywordRetriever", {"query": "q", "into": "r", "k": 5, "docs": DOCS},
              {"q": "fox fox lazy unknown"})["r"]
    assert [(d["id"], d["score"]) for d in out] == [
        ("d1", 2 / 3), ("d2", 1 / 3), ("d3", 1 / 3), ("d4", 0), ("d5", 0)]
    empty = run("keywordRetriever", {"query": "", "into": "r", "k": 2, "docs": DOCS})["r"]
    assert [(d["id"], d["score"]) for d in empty] == [("d1", 0), ("d2", 0)]
    unicode = run("keywordRetriever", {"query": "strasse ÉTÉ", "into": "r", "k": 1, "docs": DOCS})["r"]
    assert unicode[0] == {"id": "d5", "content": DOCS[4]["content"], "score": 1.0}


# ---------------------------------------------------------------- reranker

ITEMS = [
    {"id": "a", "content": "bbbb", "score": 0.2, "provenance": [{"stage": "bm25"}]},
    {"id": "b", "content": "abcd", "score": 0.9, "provenance": "not a list"},
    "plain text",
    {"id": "c", "score": "high"},
    {"id": "d", "content": "bbbb", "score": 0.9},
]


def test_reranker_passes_scores_through_without_a_query():
    for params, channels in [({}, {}), ({"query": "q"}, {"q": ""}), ({"query": "missing"}, {})]:
        out = run("reranker", {"from": "items", "into": "out", **params}, {"items": ITEMS, **channels})["out"]
        assert [x if isinstance(x, str) else x["id"] for x in out] == ["b", "d", "a", "plain text", "c"]
        assert out[0]["provenance"] == [{"stage": "rerank", "algorithm": "score-passthrough", "score": 0.9}]
        assert out[2]["provenance"] == [{"stage": "bm25"},
                                        {"stage": "rerank", "algorithm": "score-passthrough", "score": 0.2}]
        assert out[4] == {"id": "c", "score": 0, "provenance": [
            {"stage": "rerank", "algorithm": "score-passthrough", "score": 0}]}


def test_reranker_cosine_mock_with_a_query_channel():
    out = run("reranker", {"from": "items", "into": "out", "query": "q"}, {"items": ITEMS, "q": "bb"})["out"]
    q = mock_embed("bb")
    texts = ["bbbb", "abcd", "plain text", json.dumps({"id": "c", "score": "high"}, separators=(",", ":")),
             "bbbb"]
    expected = sorted(range(5), key=lambda i: -cosine(q, mock_embed(texts[i])))
    assert [o if isinstance(o, str) else o["id"] for o in out] == [
        ITEMS[i] if isinstance(ITEMS[i], str) else ITEMS[i]["id"] for i in expected]
    assert out[0]["id"] == "a" and out[0]["score"] == pytest.approx(1.0)
    assert out[0]["provenance"][-1] == {"stage": "rerank", "algorithm": "cosine-mock", "score": out[0]["score"]}
    # The query parameter names a channel; it is never taken literally.
    literal = run("reranker", {"from": "items", "into": "out", "query": "bb"}, {"items": ITEMS})["out"]
    assert literal[0]["provenance"][-1]["algorithm"] == "score-passthrough"
    assert run("reranker", {"from": "items", "into": "out"}, {"items": {"a": 1}}) == {"out": []}


# ---------------------------------------------------------------- mergeRanker

def test_merge_ranker_reciprocal_rank_fusion():
    lists = {"l1": [{"id": "a"}, {"id": "b"}], "l2": [{"id": "b", "extra": 1}, {"id": "c"}], "skip": "x"}
    out = run("mergeRanker", {"into": "m", "fromChannels": ["l1", "skip", "missing", "l2"]}, lists)
    assert [d["id"] for d in out["m"]] == ["b", "a", "c"]
    assert [d["score"] for d in out["m"]] == pytest.approx([1 / 61 + 1 / 60, 1 / 60, 1 / 61])
    assert "extra" not in out["m"][0]  # the first item seen represents its key
    assert out["m"][0]["provenance"] == [
        {"stage": "rrf", "algorithm": "rrf", "algorithmVersion": "k=60", "score": out["m"][0]["score"]}]
    assert out["mDiscarded"] == []


def test_merge_ranker_discards_beyond_k_and_keys_by_text():
    lists = {"x": ["t1", {"key": 1, "v": "first"}, {"v": "no key"}],
             "y": [{"key": "1", "provenance": [{"stage": "bm25"}]}, "t1"]}
    out = run("mergeRanker", {"into": "m", "idKey": "key", "k": 2, "rrfK": 10.5, "fromChannels": ["x", "y"]},
              lists)
    # key 1 (number) and "1" (string) share the text "1": 1/11.5 + 1/10.5; "t1": 1/10.5 + 1/11.5 -> tie,
    # first seen first.
    assert out["m"][0] == "t1"
    assert out["m"][1]["v"] == "first"
    assert out["m"][1]["provenance"][0]["algorithmVersion"] == "k=10.5"
    assert out["m"][1]["score"] == pytest.approx(1 / 11.5 + 1 / 10.5)
    [dropped] = out["mDiscarded"]
    assert dropped["v"] == "no key" and dropped["reason"] == "rrf_rank_below_k"
    assert dropped["discardedAt"].isdigit() and dropped["score"] == pytest.approx(1 / 12.5)
    assert run("mergeRanker", {"into": "m", "k": 0, "fromChannels": ["y"]}, lists)["mDiscarded"][1] == "t1"


def test_merge_ranker_parameter_errors():
    assert error_of("mergeRanker", {"into": "m"}) == \
        "component 'mergeRanker': component mergeRanker: missing required param `fromChannels`"
    assert error_of("mergeRanker", {"into": "m", "fromChannels": None}).endswith(
        "param `fromChannels` is invalid: expected an array of strings")
    assert error_of("mergeRanker", {"into": "m", "rrfK": "60", "fromChannels": [1]}).endswith(
        "param `rrfK` is invalid: expected a number")


# ---------------------------------------------------------------- metadataFilter

FILTER_ITEMS = [
    {"id": 1, "meta": {"lang": "en", "score": 0.9, "tag": None}},
    {"id": 2, "meta": {"lang": "de", "score": "0.95"}},
    {"id": 3, "meta": {"lang": "en-GB", "score": 0.5}},
    {"id": 4},
    "not an object",
]


@pytest.mark.parametrize("op,field,value,ids", [
    ("equals", "meta.lang", "en", [1]),
    ("notEquals", "meta.lang", "en", [2, 3, 4, "not an object"]),
    ("contains", "meta.lang", "en", [1, 3]),
    ("exists", "meta.tag", None, [1]),
    ("absent", "meta.tag", None, [2, 3, 4, "not an object"]),
    ("gt", "meta.score", 0.5, [1]),
    ("gte", "meta.score", 0.5, [1, 3]),
    ("lt", "meta.score", 0.9, [3]),
    ("lte", "meta.score", 0.9, [1, 3]),
    ("equals", "id", 2, [2]),
    ("equals", "meta", {"lang": "de", "score": "0.95"}, [2]),
])
def test_metadata_filter_ops(op, field, value, ids):
    params = {"from": "items", "into": "kept", "field": field, "op": op}
    if value is not None:
        params["value"] = value
    out = run("metadataFilter", params, {"items": FILTER_ITEMS})["kept"]
    assert [x["id"] if isinstance(x, dict) else x for x in out] == ids


@pytest.mark.parametrize("params,suffix", [
    ({"op": "between", "value": 1}, "param `op` is invalid: unknown op `between`"),
    ({"op": "equals"}, "missing required param `value`"),
    ({"op": "gt", "value": "1"}, "param `value` is invalid: numeric op requires a numeric value"),
    ({"op": 3}, "param `op` is invalid: expected a string"),
])
def test_metadata_filter_build_errors(params, suffix):
    full = {"from": "items", "into": "kept", "field": "meta.lang", **params}
    assert error_of("metadataFilter", full) == f"component 'metadataFilter': component metadataFilter: {suffix}"


# ---------------------------------------------------------------- documentJoiner and documentWriter

def test_document_joiner_concatenates_and_dedupes():
    channels = {"a": [{"id": 1, "v": "a"}, {"id": 2}], "b": [{"id": 1, "v": "b"}, "x"], "c": "skip"}
    params = {"into": "all", "fromChannels": ["a", "c", "missing", "b"]}
    assert run("documentJoiner", params, channels)["all"] == channels["a"] + channels["b"]
    assert run("documentJoiner", {**params, "dedupeBy": "id"}, channels)["all"] == [
        {"id": 1, "v": "a"}, {"id": 2}, "x"]


@pytest.mark.parametrize("from_channels,suffix", [
    ("missing", "missing required param `fromChannels`"),
    (None, "param `fromChannels` is invalid: expected an array of channel names"),
    ("a", "param `fromChannels` is invalid: expected an array of channel names"),
    (["a", 2], "param `fromChannels` is invalid: entry 1 is not a string"),
])
def test_document_joiner_channel_list_errors(from_channels, suffix):
    params = {"into": "all"}
    if from_channels != "missing":
        params["fromChannels"] = from_channels
    assert error_of("documentJoiner", params) == f"component 'documentJoiner': component documentJoiner: {suffix}"


def test_document_writer_appends_to_its_store():
    assert run("documentWriter", {"from": "new", "into": "docs"}, {"new": [{"id": 2}]}) == {"docs": [{"id": 2}]}
    out = run("documentWriter", {"from": "new", "into": "docs", "dedupeBy": "id"},
              {"docs": [{"id": 1, "v": "old"}], "new": [{"id": 1, "v": "new"}, {"id": 3}]})
    assert out == {"docs": [{"id": 1, "v": "old"}, {"id": 3}]}
    out = run("documentWriter", {"from": "new", "into": "out", "store": "kept"},
              {"kept": ["s"], "out": ["ignored"], "new": "not a list"})
    assert out == {"out": ["s"]}
