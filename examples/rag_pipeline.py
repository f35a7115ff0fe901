"""A small retrieval pipeline of components, run one after another from Python.

Each step reads the channels it names and returns only the channels it writes; the script merges
them into one channel map, as a graph run would between nodes.
"""
import json

import velmora

DOCS = [
    {"id": "fox", "content": "Foxes hunt alone at dusk, listening for mice under the snow."},
    {"id": "owl", "content": "Owls hunt at night and hear prey they cannot see."},
    {"id": "bee", "content": "Bees gather nectar by day and dance to share where flowers are."},
    {"id": "cat", "content": "House cats stalk toys, birds and mice at dawn and dusk."},
]


def run(channels, kind, params):
    """Runs one component over the channels and merges what it writes back into them."""
    written = json.loads(velmora.run_component(kind, json.dumps(params), json.dumps(channels)))
    channels.update(written)
    return written


def pipeline(question, draft_answer):
    channels = {"question": question}
    # Find candidates by BM25 (the rest go to hitsDiscarded), then rank them once more; without a
    # query channel the reranker keeps the retrieval scores and records its stage in the provenance.
    run(channels, "bm25Retriever", {"query": "question", "into": "hits", "k": 2, "docs": DOCS})
    run(channels, "reranker", {"from": "hits", "into": "ranked"})
    # The prompt for a model, with a capsule that records how it was built.
    run(channels, "promptBuilder", {
        "template": "Answer from the context only.\nQuestion: {{question}}\nContext: {{ranked}}",
        "into": "prompt",
        "capsule": {"into": "capsule", "chunksFrom": "ranked", "queryFrom": "question",
                    "discardedFrom": ["hitsDiscarded"]},
    })
    # A model node would write its reply here; this script passes one in.
    channels["draft"] = draft_answer
    run(channels, "answerBuilder", {"from": "draft", "into": "answer", "contextFrom": "ranked"})
    return channels


if __name__ == "__main__":
    result = pipeline("When do foxes hunt mice?", "Foxes hunt mice at dusk.")
    print("ranked:", [(d["id"], round(d["score"], 3)) for d in result["ranked"]])
    print("stages of the first:", [p["stage"] for p in result["ranked"][0]["provenance"]])
    print("capsule order:", result["capsule"]["order"], "discarded:",
          [d["id"] for d in result["capsule"]["discarded"]])
    print("prompt hash:", result["capsule"]["renderedHash"][:16], "...")
    print()
    print(result["answer"])
