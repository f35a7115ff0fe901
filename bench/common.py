"""What the side-by-side benchmarks share: no provider configured, and the best of several timings."""
import os
import time

# Every variable that makes a provider usable: the benchmarks run offline.
PROVIDER_VARS = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                 "MINIMAX_API_KEY", "OPENROUTER_API_KEY", "HF_TOKEN", "VELMORA_USE_OLLAMA", "VELMORA_USE_LMSTUDIO")


def offline():
    for var in PROVIDER_VARS:
        os.environ.pop(var, None)


def best(fn, repeat=7):
    """The shortest of `repeat` timed calls, after one untimed call, in seconds."""
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)
