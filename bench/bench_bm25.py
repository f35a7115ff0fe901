"""bm25Retriever over 10,000 generated documents (build + one query) next to bm25s and rank_bm25.

Ours: one velmora.run_component call, which reads the params and channels JSON, builds the
index, runs the query and writes the whole result (top k plus every other document in the
Discarded channel) as JSON. Peers: tokenising the same texts the same way (lower-cased runs of
letters and digits), building their index and running the same query for the top k.
"""
import itertools
import json
import random
import re
import string
import timeit

import bm25s
import rank_bm25

import velmora

TOKEN = re.compile(r"(?u)[^\W_]+")


def make_corpus(n_docs=10_000, vocab_size=20_000, seed=11):
    rnd = random.Random(seed)
    vocab = ["".join(rnd.choice(string.ascii_lowercase) for _ in range(rnd.randint(2, 10)))
             for _ in range(vocab_size)]
    vocab[:4] = ["straße", "été", "naïve", "δοκιμή"]
    cum = list(itertools.accumulate(1 / (r + 1) for r in range(vocab_size)))  # Zipf-like
    docs = []
    for i in range(n_docs):
        words = rnd.choices(vocab, cum_weights=cum, k=rnd.randint(20, 120))
        text = " ".join(w.capitalize() if rnd.random() < 0.1 else w for w in words)
        docs.append({"id": f"doc-{i}", "content": text.replace(" ", ", ", 3) + "."})
    query = " ".join(rnd.choices(vocab[10:2000], k=5))
    return docs, query


def tokenize(text):
    return TOKEN.findall(text.lower())


def best(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    docs, query = make_corpus()
    texts = [d["content"] for d in docs]
    k = 4
    params_json = json.dumps({"query": "q", "into": "hits", "k": k, "docs": docs})
    channels_json = json.dumps({"q": query})

    def ours():
        return velmora.run_component("bm25Retriever", params_json, channels_json)

    def ours_with_python_json():
        p = json.dumps({"query": "q", "into": "hits", "k": k, "docs": docs})
        return json.loads(velmora.run_component("bm25Retriever", p, json.dumps({"q": query})))

    def with_bm25s():
        corpus_tokens = bm25s.tokenize(texts, lower=True, token_pattern=TOKEN.pattern, stopwords=None,
                                       show_progress=False)
        model = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
        model.index(corpus_tokens, show_progress=False)
        ids, _ = model.retrieve([tokenize(query)], k=k, show_progress=False)
        return ids[0].tolist()

    def with_rank_bm25():
        model = rank_bm25.BM25Okapi([tokenize(t) for t in texts], k1=1.2, b=0.75)
        return model.get_top_n(tokenize(query), list(range(len(texts))), n=k)

    # All three agree on the top k (bm25s and BM25Okapi differ from each other only in scale
    # and in how they treat very common terms, which this query avoids).
    top = [int(d["id"][4:]) for d in json.loads(ours())["hits"]]
    assert top == with_bm25s(), (top, with_bm25s())

    t_ours = best(ours, 3, 5)
    t_ours_json = best(ours_with_python_json, 3, 5)
    t_bm25s = best(with_bm25s, 2, 3)
    t_rank = best(with_rank_bm25, 1, 2)
    out_mb = len(ours()) / 1e6
    print(f"bm25Retriever, {len(docs):,} documents ({len(params_json) / 1e6:.1f} MB params, "
          f"{out_mb:.1f} MB result), build + one query:")
    print(f"  velmora.run_component           {t_ours * 1e3:8.1f} ms")
    print(f"  ... plus json.dumps/json.loads  {t_ours_json * 1e3:8.1f} ms")
    print(f"  bm25s (lucene)                  {t_bm25s * 1e3:8.1f} ms")
    print(f"  rank_bm25 BM25Okapi             {t_rank * 1e3:8.1f} ms")
    print(f"ratio vs bm25s:     {t_bm25s / t_ours:6.1f}x faster (aim >= 2x); "
          f"{t_bm25s / t_ours_json:.1f}x with Python JSON work")
    print(f"ratio vs rank_bm25: {t_rank / t_ours:6.1f}x faster (aim >= 50x); "
          f"{t_rank / t_ours_json:.1f}x with Python JSON work")


if __name__ == "__main__":
    main()
