"""Model resolution and provider availability: resolve_model and available_providers."""
import inspect
import json
import os

import pytest

import velmora

@pytest.fixture
def env(offline):
    """A process environment with no provider variable set."""
    return offline


def choice(provider, model, recommended):
    return json.dumps({"provider": provider, "model": model, "recommended": recommended},
                      separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("tier, available, override, expected", [
    ("balanced", "[]", None, choice("mock", "mock-model", False)),
    ("fast", '["ollama","openai"]', None, choice("openai", "gpt-4o-mini", True)),
    ("creative", '["anthropic"]', None, choice("anthropic", "claude-fable-5", True)),
    ("frontier", '["lmstudio","huggingface"]', None,
     choice("huggingface", "meta-llama/Llama-3.3-70B-Instruct", True)),
    ("balanced", '["mock"]', None, choice("mock", "mock-model", False)),
    ("fast", '["openai"]', "null", choice("openai", "gpt-4o-mini", True)),
    ("fast", '["mistral","google"]', '{"model":"My Model \\u00e9"}', choice("google", "My Model \u00e9", False)),
    ("fast", '["mistral"]', '{"model":""}', choice("mistral", "", False)),
    ("balanced", "[]", '{"provider":"ollama"}', choice("ollama", "mistral", False)),
    ("balanced", '["openai"]', '{"provider":"mock"}', choice("mock", "mock-model", False)),
    ("frontier", "[]", '{"provider":"google","model":"g","other":1}', choice("google", "g", False)),
    ("frontier", '["openai"]', '{"provider":null,"model":null}', choice("openai", "gpt-4o", True)),
])
def test_resolution(tier, available, override, expected):
    assert velmora.resolve_model(tier, available, override) == expected


@pytest.mark.parametrize("args, message", [
    (("Fast",), "unknown model tier 'Fast'"),
    ((" fast",), "unknown model tier ' fast'"),
    # The tier is checked first, whatever else is wrong.
    (("turbo", "{", "["), "unknown model tier 'turbo'"),
    (("fast", "[]", "[]"), "override must be a JSON object"),
    (("fast", "[]", "3"), "override must be a JSON object"),
    (("fast", "[]", '{"provider":"gpt"}'), "unknown provider 'gpt'"),
    (("fast", "[]", '{"provider":"Openai"}'), "unknown provider 'Openai'"),
    (("fast", "[]", '{"provider":7}'), "override.provider must be a string"),
    (("fast", "[]", '{"provider":"openai","model":[]}'), "override.model must be a string"),
])
def test_errors(args, message):
    with pytest.raises(ValueError) as err:
        velmora.resolve_model(*args)
    assert err.value.args == (message,)


@pytest.mark.parametrize("available", ['["Openai"]', '["openai",]', '{"openai":1}', "openai", '[1]', ""])
def test_bad_available_list(available):
    with pytest.raises(ValueError) as err:
        velmora.resolve_model("fast", available)
    assert err.value.args[0].startswith("invalid available providers JSON: ")
    assert " at line 1 column " in err.value.args[0]


def test_bad_override_json_carries_reader_text():
    with pytest.raises(ValueError) as err:
        velmora.resolve_model("fast", "[]", "{")
    assert err.value.args[0].startswith("invalid override JSON: ")
    assert err.value.args[0].endswith("at line 1 column 1")


def test_available_providers_follows_environment(env):
    assert velmora.available_providers() == "[]"
    env.setenv("VELMORA_USE_OLLAMA", "true")
    env.setenv("VELMORA_USE_LMSTUDIO", "1 ")
    env.setenv("OPENAI_API_KEY", "")
    assert velmora.available_providers() == "[]"
    env.setenv("VELMORA_USE_OLLAMA", "1")
    env.setenv("GEMINI_API_KEY", "")
    env.setenv("GOOGLE_API_KEY", "g-key")
    env.setenv("HF_TOKEN", "h")
    env.setenv("ANTHROPIC_API_KEY", "a")
    assert velmora.available_providers() == '["anthropic","google","huggingface","ollama"]'
    env.setenv("MISTRAL_API_KEY", "m")
    env.setenv("OPENROUTER_API_KEY", "r")
    env.setenv("MINIMAX_API_KEY", "x")
    env.setenv("OPENAI_API_KEY", "o")
    env.setenv("VELMORA_USE_LMSTUDIO", "1")
    assert json.loads(velmora.available_providers()) == [
        "anthropic", "openai", "google", "mistral", "openrouter", "minimax", "huggingface", "ollama",
        "lmstudio"]


def test_secret_values_never_appear_in_results(env):
    env.setenv("OPENAI_API_KEY", "sk-secret-value")
    assert "sk-secret" not in velmora.available_providers()
    assert "sk-secret" not in velmora.resolve_model("fast")


def test_key_that_is_not_valid_text_does_not_count(env):
    os.environb[b"OPENAI_API_KEY"] = b"\xff\xfe"
    try:
        assert velmora.available_providers() == "[]"
    finally:
        del os.environb[b"OPENAI_API_KEY"]


def test_resolution_without_list_reads_environment_at_each_call(env):
    assert velmora.resolve_model("fast") == choice("mock", "mock-model", False)
    env.setenv("VELMORA_USE_OLLAMA", "1")
    assert velmora.resolve_model("fast") == choice("ollama", "mistral", True)
    env.setenv("MISTRAL_API_KEY", "k")
    assert velmora.resolve_model("fast", None, None) == choice("mistral", "mistral-small-latest", True)
    assert velmora.resolve_model("fast", override_json='{"model":"m"}') == choice("mistral", "m", False)
    # An explicit list replaces the environment.
    assert velmora.resolve_model("fast", "[]") == choice("mock", "mock-model", False)


def test_binding():
    assert str(inspect.signature(velmora.resolve_model)) == "(tier, available_json=None, override_json=None)"
    assert str(inspect.signature(velmora.available_providers)) == "()"
    assert velmora.resolve_model.__doc__.startswith("Resolve a capability tier")
    assert velmora.available_providers.__doc__ == (
        "The providers usable in the current process env (a JSON array of provider\nstrings).")
    assert velmora.resolve_model(tier="fast", available_json="[]") == choice("mock", "mock-model", False)
    for bad in [lambda: velmora.resolve_model(), lambda: velmora.resolve_model(None),
                lambda: velmora.resolve_model("fast", 1), lambda: velmora.resolve_model("fast", "[]", b"{}"),
                lambda: velmora.resolve_model("fast", "[]", None, None),
                lambda: velmora.resolve_model("fast", tier="fast"), lambda: velmora.available_providers(1)]:
        with pytest.raises(TypeError):
            bad()
