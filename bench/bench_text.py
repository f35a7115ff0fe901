"""documentSplitter and textCleaner over a 10 MB text through run_component, side by side with
json.loads + json.dumps of the same input and output (the floor of any text-in, text-out call)
and with langchain_text_splitters.CharacterTextSplitter on the same text."""
import json
import logging
import random
import time

import velmora

# Mostly English prose with an occasional multi-byte word, and a multilingual mix in which
# about one character in seven is outside ASCII.
ENGLISH = ("the quick brown fox jumps over a lazy dog while ELEVEN wizards quietly JUDGE every "
           "sentence of this long report on river systems, budgets and the café menu").split()
MIXED = ("the quick brown fox jumps over a lazy dog while ELEVEN wizards quietly JUDGE "
         "café naïve façade Straße über déjà vu 日本語 テキスト Ωμέγα ΟΔΟΣ emoji 😀 done").split()


def make_text(words=MIXED, size=10_000_000, seed=11):
    rnd = random.Random(seed)
    parts, n = [], 0
    while n < size:
        picked = [rnd.choice(words) for _ in range(rnd.randint(6, 18))]
        if rnd.random() < 0.3:
            i = rnd.randrange(len(picked))
            picked[i] = f"<b>{picked[i]}</b>"
        sentence = " ".join(picked).capitalize() + rnd.choice([". ", "!  ", "? ", ".\n", ".\n\n", ".  \t", ". "])
        parts.append(sentence)
        n += len(sentence.encode())
    return "".join(parts)


def best(fn, repeat=9):
    # CPU time of this thread (the engine runs on the calling thread), so other work on a shared
    # machine does not count; on an idle machine it equals the wall time.
    times = []
    for _ in range(repeat):
        t0 = time.thread_time()
        fn()
        times.append(time.thread_time() - t0)
    return min(times)


def run_text(label, text):
    mb = len(text.encode()) / 1e6
    channels = json.dumps({"in": text}, ensure_ascii=False)
    cases = [
        ("documentSplitter", "chars 1000/200",
         {"from": "in", "into": "out", "by": "chars", "size": 1000, "overlap": 200}),
        ("textCleaner", "all flags",
         {"from": "in", "into": "out", "lowercase": True, "stripHtml": True, "collapseWhitespace": True,
          "trim": True}),
        # No flag: the text passes through, so this is what reading and writing the JSON costs.
        ("textCleaner", "no flags (pass-through)", {"from": "in", "into": "out"}),
    ]
    non_ascii = sum(1 for c in text if ord(c) > 127) / len(text)
    print(f"{label}: {mb:.1f} MB of UTF-8 text, {len(text):,} characters, {non_ascii:.1%} outside ASCII")
    splitter_time = None
    for kind, name, params in cases:
        params_json = json.dumps(params)
        value = json.loads(velmora.run_component(kind, params_json, channels))
        ours = best(lambda: velmora.run_component(kind, params_json, channels))
        floor = best(lambda: (json.loads(channels), json.dumps(value, ensure_ascii=False)))
        if kind == "documentSplitter":
            splitter_time = ours
        print(f"  {kind + ' ' + name:34s} velmora {ours * 1e3:7.1f} ms {mb / ours:6.1f} MB/s | "
              f"json.loads+dumps {floor * 1e3:7.1f} ms {mb / floor:6.1f} MB/s | {ours / floor:4.2f}x the floor")

    try:
        from langchain_text_splitters import CharacterTextSplitter
    except ImportError:
        print("  langchain_text_splitters not installed (pip install -r bench/requirements.txt)")
        return
    # Splits at blank lines and merges the paragraphs into chunks of about 1000 characters; it
    # warns for every paragraph longer than that.
    logging.getLogger("langchain_text_splitters").setLevel(logging.ERROR)
    splitter = CharacterTextSplitter(chunk_size=1000, chunk_overlap=200)
    peer = best(lambda: splitter.split_text(text), repeat=3)
    print(f"  {'CharacterTextSplitter 1000/200':34s} langchain {peer * 1e3:7.1f} ms {mb / peer:6.1f} MB/s | "
          f"velmora documentSplitter takes {splitter_time / peer:4.2f}x its time")


def main():
    run_text("mostly English", make_text(ENGLISH))
    run_text("multilingual", make_text(MIXED))


if __name__ == "__main__":
    main()
