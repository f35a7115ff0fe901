"""Prompt rendering and answer scoring through run_component, next to jinja2 and pure Python."""
import json
import re
import timeit
from collections import Counter

import jinja2

import velmora


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def py_f1(expected, actual):
    e, a = re.findall(r"[^\W_]+", expected.lower()), re.findall(r"[^\W_]+", actual.lower())
    if not e and not a:
        return 1.0
    common = sum((Counter(e) & Counter(a)).values())
    if common == 0:
        return 0.0
    p, r = common / len(a), common / len(e)
    return 2 * p * r / (p + r)


def main():
    # A prompt of 200 placeholders over 50 channels, rendered once per call.
    names = [f"c{i}" for i in range(50)]
    channels = {n: f"value of {n} " * 20 for n in names}
    template = "".join(f"Section {i}: {{{{ {names[i % 50]} }}}}\n" for i in range(200))
    params = json.dumps({"template": template, "into": "p"})
    channels_json = json.dumps(channels)
    jinja = jinja2.Environment(keep_trailing_newline=True).from_string(template)
    ours_out = json.loads(velmora.run_component("promptBuilder", params, channels_json))["p"]
    assert ours_out == jinja.render(**channels)
    ours = best(lambda: velmora.run_component("promptBuilder", params, channels_json), 200)
    # The peer gets the same text-in, text-out work: parse the channels, render, write JSON.
    peer = best(lambda: json.dumps({"p": jinja.render(**json.loads(channels_json))}), 200)
    print(f"promptBuilder 200 placeholders: {ours * 1e6:.1f} us; jinja2 (precompiled): {peer * 1e6:.1f} us; "
          f"ratio {ours / peer:.2f}x")

    # Token F1 of two 2,000-word answers.
    words = ("the quick brown fox jumps over the lazy dog while Étienne naps " * 200).split()
    expected, actual = " ".join(words), " ".join(reversed(words[:1500]))
    eval_params = json.dumps({"expectedFrom": "e", "actualFrom": "a", "into": "s"})
    eval_channels = json.dumps({"e": expected, "a": actual})
    score = json.loads(velmora.run_component("evaluator", eval_params, eval_channels))["s"]
    assert abs(score - py_f1(expected, actual)) < 1e-12
    ours = best(lambda: velmora.run_component("evaluator", eval_params, eval_channels), 100)
    peer = best(lambda: py_f1(**json.loads(json.dumps({"expected": expected, "actual": actual}))), 100)
    print(f"evaluator tokenF1 2,000 words: {ours * 1e6:.1f} us; Python Counter F1: {peer * 1e6:.1f} us; "
          f"ratio {ours / peer:.2f}x")


if __name__ == "__main__":
    main()
