import pathlib
import sys

import pytest

# Test helpers (loopback servers) live beside the tests.
sys.path.insert(0, str(pathlib.Path(__file__).parent))

# Every variable that makes a provider usable or changes how it is reached.
PROVIDER_VARS = [
    "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
    "MINIMAX_API_KEY", "OPENROUTER_API_KEY", "HF_TOKEN", "VELMORA_USE_OLLAMA", "VELMORA_USE_LMSTUDIO",
    "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "MISTRAL_BASE_URL", "GEMINI_BASE_URL", "MINIMAX_BASE_URL",
    "OPENROUTER_BASE_URL", "HF_BASE_URL", "LMSTUDIO_BASE_URL", "OLLAMA_HOST", "VELMORA_HTTP_TIMEOUT",
    "OLLAMA_API_KEY", "LMSTUDIO_API_KEY",
]


@pytest.fixture
def offline(monkeypatch):
    """No provider configured: agents resolve to the offline mock."""
    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def ollama(offline):
    """The ollama switch on, and a scripted OpenAI-compatible server on its port."""
    from loopback import ScriptedServer

    offline.setenv("VELMORA_USE_OLLAMA", "1")
    with ScriptedServer(11434) as server:
        yield server
