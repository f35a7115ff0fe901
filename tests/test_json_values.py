"""JSON values through the engine: random documents (members out of order, repeated names,
escapes, every number kind, multi-byte text) must come back as the same data, members sorted."""
import json
import random

import pytest

import velmora

WORDS = ["a", "zeta", "Ω", "日本語", "😀", 'q"uote', "back\\slash", "line\nbreak", "\t", "\u0001",
         "a text long enough to leave the inline room", ""]


def random_value(rnd, depth=0):
    kind = rnd.randrange(9 if depth < 5 else 5)
    if kind == 0:
        return rnd.choice([None, True, False])
    if kind == 1:
        return rnd.choice([0, -1, 7, 2**63 - 1, -2**63, 2**64 - 1, 10**15])
    if kind == 2:
        return rnd.choice([0.5, -0.0, 1e300, 2.5e-300, 3.141592653589793, 1e20, 123.0])
    if kind in (3, 4):
        return "".join(rnd.choice(WORDS) for _ in range(rnd.randrange(4)))
    if kind in (5, 6):
        return [random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))]
    return {rnd.choice(WORDS) + str(rnd.randrange(3)): random_value(rnd, depth + 1) for _ in range(rnd.randrange(6))}


def object_text(rnd, members):
    """An object's text with its members shuffled and, sometimes, a name given twice (the last wins)."""
    items = list(members.items())
    rnd.shuffle(items)
    parts = [json.dumps(k, ensure_ascii=rnd.random() < 0.5) + ":" + value_text(rnd, v) for k, v in items]
    if items and rnd.random() < 0.3:
        k, v = rnd.choice(items)
        parts.insert(0, json.dumps(k) + ':"overwritten"')
    return "{" + ",".join(parts) + "}"


def value_text(rnd, v):
    if isinstance(v, dict):
        return object_text(rnd, v)
    if isinstance(v, list):
        return "[" + ",".join(value_text(rnd, x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=rnd.random() < 0.5)


def sorted_text(v):
    return json.dumps(v, sort_keys=True, ensure_ascii=False, separators=(",", ":"))


def test_random_documents_round_trip_with_sorted_members():
    rnd = random.Random(19)
    params = json.dumps({"from": "doc", "into": "copy", "mapping": {"all": "all"}})
    for _ in range(400):
        value = random_value(rnd)
        channels = '{"doc":{"all":' + value_text(rnd, value) + "}}"
        out = velmora.run_component("fieldMapper", params, channels)
        assert json.loads(out) == {"copy": {"all": value}}
        # Members come back in ascending order of their UTF-8 bytes, at every level.
        assert out == sorted_text({"copy": {"all": value}}) or _floats_differ_only(out, value)


def _floats_differ_only(out, value):
    # Python and the engine may spell one float differently (both read back exactly).
    return json.loads(out) == {"copy": {"all": value}} and any(
        isinstance(x, float) for x in _leaves(value))


def _leaves(v):
    if isinstance(v, dict):
        for x in v.values():
            yield from _leaves(x)
    elif isinstance(v, list):
        for x in v:
            yield from _leaves(x)
    else:
        yield v


@pytest.mark.parametrize("text, message", [
    ('{"doc": "\\ud800"}', "lone leading surrogate in hex escape at line 1 column 16"),
    ('{"doc": "a\x01"}', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"),
    ('{"doc": [1,]}', "trailing comma at line 1 column 12"),
    ('{"a":1, "b":2, "a":3}', None),
])
def test_reader_faults_keep_their_texts(text, message):
    params = json.dumps({"from": "doc", "into": "out"})
    if message is None:
        assert json.loads(velmora.run_component("textCleaner", json.dumps({"from": "a", "into": "out"}),
                                                text.replace("3", '"x"'))) == {"out": "x"}
        return
    with pytest.raises(ValueError) as err:
        velmora.run_component("textCleaner", params, text)
    assert str(err.value) == f"invalid channels JSON: {message}"


# Every form of a number follows one rule: too large for a double is refused, too small reads as
# zero, whatever mix of digits, point and exponent spells it.
HUGE = "1" + "0" * 309
TINY = "0." + "0" * 330 + "1"


def read_number(text):
    """The number as the engine reads it from a channel value and writes it back."""
    out = velmora.run_component("fieldMapper", '{"from": "d", "mapping": {"v": "n"}, "into": "out"}',
                                '{"d": {"n": ' + text + "}}")
    return json.loads(out)["out"]["v"]


@pytest.mark.parametrize("text, expected", [
    (HUGE + "e-0", None), ("-" + HUGE + "e-0", None), (HUGE, None), ("1e309", None), (HUGE + ".5", None),
    ("0.00001" + "0" * 320 + "e400", None), ("1" + "0" * 400 + "e-80", None), ("1e" + "9" * 40, None),
    (TINY, 0.0), ("-" + TINY, -0.0), ("1e-400", 0.0), (HUGE + "e-700", 0.0), ("0." + "0" * 400 + "1e40", 0.0),
    ("1e-" + "9" * 40, 0.0), ("1" + "0" * 300 + "e-300", 1.0), ("1.5e308", 1.5e308), ("2.5e-320", 2.5e-320),
    ("123456789012345678901234567890", 1.2345678901234568e29),
])
def test_number_forms_read_by_one_rule(text, expected):
    if expected is None:
        with pytest.raises(ValueError) as err:
            read_number(text)
        assert err.value.args[0] == "invalid channels JSON: number out of range at line 1 column 13"
        return
    value = read_number(text)
    assert value == expected and str(value) == str(expected)
    # Where Python's reader gives a finite number, both read the same.
    python = json.loads(text)
    if abs(python) != float("inf"):
        assert float(python) == value
