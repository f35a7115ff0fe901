"""Text processing and extraction kinds through run_component, with multi-byte text."""
import json

import pytest

import velmora

EMOJI = "\U0001F600"  # four bytes in UTF-8, a surrogate pair in escaped JSON


def run(kind, params, channels=None, ascii_json=False):
    text = json.dumps(channels or {}, ensure_ascii=ascii_json)
    return json.loads(velmora.run_component(kind, json.dumps(params, ensure_ascii=False), text))


def out(kind, params, value, **kw):
    return run(kind, {"from": "in", "into": "out", **params}, {"in": value}, **kw)["out"]


def error_of(kind, params):
    with pytest.raises(ValueError) as info:
        velmora.run_component(kind, json.dumps(params), "{}")
    return str(info.value)


@pytest.mark.parametrize("params,text,expected", [
    ({"lowercase": True, "stripHtml": True, "collapseWhitespace": True, "trim": True},
     "  <b>Hello</b>   WORLD  ", "hello world"),
    ({"trim": True, "lowercase": True, "stripHtml": True, "collapseWhitespace": True},
     "\u3000<p>\u00c9T\u00c9</p>\u2003\u2003\u039f\u0394\u039f\u03a3\u00a0", "\u00e9t\u00e9 \u03bf\u03b4\u03bf\u03c2"),
    ({"lowercase": True}, "\u0130STANBUL", "i\u0307stanbul"),
    ({}, "  As <i>is</i>  ", "  As <i>is</i>  "),
])
def test_text_cleaner(params, text, expected):
    for ascii_json in (False, True):
        assert out("textCleaner", params, text, ascii_json=ascii_json) == expected


def test_text_cleaner_reads_the_text_of_a_non_string_value():
    assert out("textCleaner", {"lowercase": True}, {"K": "V\u00c9"}) == '{"K":"V\u00c9"}'.lower()


def test_html_to_text():
    assert out("htmlToText", {}, "<p>a &amp;lt; b</p>") == "a &lt; b"
    assert out("htmlToText", {}, "<b>\u65e5&quot;\u00e9&quot;</b> &gt; &nbsp;") == '\u65e5"\u00e9" > &nbsp;'


@pytest.mark.parametrize("params,text,expected", [
    ({"by": "sentences", "size": 2, "overlap": 1}, "A. B. C.", ["A. B.", "B. C."]),
    ({"by": "chars", "size": 4, "overlap": 2}, "\u00e0\u00e9\u00ee\u00f5\u00fc" + EMOJI * 5,
     ["\u00e0\u00e9\u00ee\u00f5", "\u00ee\u00f5\u00fc" + EMOJI, "\u00fc" + EMOJI * 3, EMOJI * 4]),
    ({"by": "chars", "size": 3}, "\u65e5\u672c\u8a9e\u30c6\u30ad", ["\u65e5\u672c\u8a9e", "\u30c6\u30ad"]),
    ({"by": "chars", "size": 3}, "", []),
    ({"by": "sentences", "size": 5}, "\u00bfQu\u00e9? \u00a1S\u00ed! Vale", ["\u00bfQu\u00e9? \u00a1S\u00ed! Vale"]),
])
def test_document_splitter(params, text, expected):
    assert out("documentSplitter", params, text) == expected


def test_document_splitter_chars_windows_never_split_a_character():
    text = ("a\u00e9\u65e5" + EMOJI) * 50
    chunks = out("documentSplitter", {"by": "chars", "size": 7, "overlap": 3}, text)
    # 200 characters, step 4: the window at 196 reaches the end and is the only short one.
    assert [len(c) for c in chunks] == [7] * 49 + [4]
    assert chunks[0] + "".join(c[3:] for c in chunks[1:]) == text


@pytest.mark.parametrize("params,error", [
    ({"by": "lines", "size": 1}, 'param `by` is invalid: expected "chars" or "sentences", got "lines"'),
    ({"by": "chars", "size": 0}, "param `size` is invalid: must be greater than zero"),
    ({"by": "chars", "size": 2, "overlap": 2}, "param `overlap` is invalid: must be smaller than `size`"),
    ({"by": "chars", "size": -1}, "param `size` is invalid: expected a non-negative integer"),
])
def test_document_splitter_build_errors(params, error):
    assert error_of("documentSplitter", {"from": "in", "into": "out", **params}) == (
        f"component 'documentSplitter': component documentSplitter: {error}")


def test_sentence_window_splitter():
    assert out("sentenceWindowSplitter", {"windowSize": 3}, "Un seul \u00e9nonc\u00e9") == ["Un seul \u00e9nonc\u00e9"]
    assert out("sentenceWindowSplitter", {"windowSize": 2, "stride": 1}, "\u00c0. \u00c9! \u00ce?") == [
        "\u00c0. \u00c9!", "\u00c9! \u00ce?"]
    assert error_of("sentenceWindowSplitter", {"from": "a", "into": "b", "windowSize": 2, "stride": 3}) == (
        "component 'sentenceWindowSplitter': component sentenceWindowSplitter: "
        "param `stride` is invalid: must be between 1 and `windowSize`")


@pytest.mark.parametrize("params,text,expected", [
    ({"maxChars": 5}, "abcdefgh", "abcd\u2026"),
    ({"maxChars": 1}, "abcdefgh", "a"),
    ({"maxChars": 0}, "\u00e9", ""),
    ({"maxChars": 3}, "\u00e9t\u00e9 chaud", "\u00e9t\u2026"),
    ({"maxChars": 3}, EMOJI * 3, EMOJI * 3),
    ({"maxChars": 3}, EMOJI * 4, EMOJI * 2 + "\u2026"),
    ({"maxChars": 4, "ellipsis": "\u00bb\u00bb"}, "\u65e5\u672c\u8a9e\u30c6\u30ad", "\u65e5\u672c\u00bb\u00bb"),
])
def test_truncator_counts_characters(params, text, expected):
    assert out("truncator", params, text) == expected


def test_csv_parser():
    assert out("csvParser", {}, "a,b\n1\n\n2,3,4") == [{"a": "1", "b": ""}, {"a": "2", "b": "3"}]
    assert out("csvParser", {"header": False, "delimiter": "\u00a7"}, "\u00e9 \u00a7 \u65e5\r\n  \nx") == [
        ["\u00e9", "\u65e5"], ["x"]]
    assert error_of("csvParser", {"from": "a", "into": "b", "delimiter": "\u00a7\u00a7"}).endswith(
        "param `delimiter` is invalid: expected a single character")


@pytest.mark.parametrize("params,text,expected", [
    ({"pattern": "ab", "all": True}, "abab ab", ["ab", "ab", "ab"]),
    ({"pattern": "^ab"}, "xab", None),
    ({"pattern": "\u00e9t\u00e9$"}, "l'\u00e9t\u00e9", "\u00e9t\u00e9"),
    ({"pattern": "^" + EMOJI + "$", "all": True}, EMOJI, [EMOJI]),
    ({"pattern": "^$", "all": True}, "", []),
    ({"pattern": "ab", "group": 1}, "ab", None),
    ({"pattern": "ab", "group": 1, "all": True}, "ab", []),
])
def test_regex_extractor(params, text, expected):
    assert out("regexExtractor", params, text) == expected


def test_regex_extractor_empty_pattern():
    assert error_of("regexExtractor", {"from": "a", "into": "b", "pattern": ""}).endswith(
        "param `pattern` is invalid: must not be empty")


def test_field_extractor_and_mapper():
    assert out("fieldExtractor", {"finalOnly": True}, "thought... final: 42 ") == "42"
    assert out("fieldExtractor", {"path": "a.b"}, {"a": {"b": [1, "\u00e9"]}}) == [1, "\u00e9"]
    assert out("fieldMapper", {"mapping": {"x": "a.b", "y": "a.missing"}}, {"a": {"b": "\u65e5"}}) == {
        "x": "\u65e5", "y": None}
    assert error_of("fieldMapper", {"from": "a", "into": "b", "mapping": {"x": 1}}).endswith(
        "param `mapping` is invalid: value for `x` must be a string path")


def test_json_validator():
    params = {"from": "in", "okInto": "ok", "errorsInto": "errors", "expectType": "object", "requiredKeys": ["a"]}
    assert run("jsonValidator", params, {"in": "x"}) == {"ok": False, "errors": [
        "expected type `object` but got `string`", "expected an object to check required keys"]}
    assert run("jsonValidator", {**params, "requiredKeys": ["\u00e9", "a"]}, {"in": {"a": 1}}) == {
        "ok": False, "errors": ["missing required key `\u00e9`"]}


@pytest.mark.parametrize("text,expected", [
    ('Answer: {"a": "}"} trailing', {"a": "}"}),
    ("[1, 2", None),
    ('{bad} {"a":1}', None),
    ('R\u00e9ponse\u00a0: ["\u00e9t\u00e9", {"k": "\\"]"}] fin', ["\u00e9t\u00e9", {"k": '"]'}]),
])
def test_output_parser(text, expected):
    assert out("outputParser", {}, text) == expected


def test_language_detector():
    result = run("languageDetector", {"from": "in", "into": "lang", "confidenceInto": "conf"},
                 {"in": "la casa es un sue\u00f1o"})
    assert result == {"lang": "es", "conf": pytest.approx(3 / 7)}
    assert out("languageDetector", {}, "\u65e5\u672c\u8a9e") == "und"


def test_list_joiner_and_deduplicator():
    channels = {"x": [1, 2, 3], "y": ["a"], "z": ["1", "\u00e9", 2]}
    assert run("listJoiner", {"into": "out", "mode": "interleave", "fromChannels": ["x", "y"]}, channels) == {
        "out": [1, "a", 2, 3]}
    assert run("listJoiner", {"into": "out", "mode": "union", "fromChannels": ["x", "z", "y"]}, channels) == {
        "out": [1, 2, 3, "\u00e9", "a"]}
    assert error_of("listJoiner", {"into": "o", "mode": "zip", "fromChannels": []}).endswith(
        'param `mode` is invalid: expected "concat", "union" or "interleave", got "zip"')
    items = [{"id": "\u00e9", "n": 1}, {"id": "\u00e9", "n": 2}, "1", 1]
    assert out("deduplicator", {"key": "id"}, items) == [{"id": "\u00e9", "n": 1}, "1"]
    assert out("deduplicator", {}, "not a list") == []


def test_result_holds_only_written_channels():
    assert run("textCleaner", {"from": "in", "into": "out"}, {"in": "x", "other": 1}) == {"out": "x"}
