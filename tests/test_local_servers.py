"""The local servers (ollama, lmstudio) send the key they were started with, when one is set, as a
bearer token; their switches alone decide whether they are available."""
import json
import socket

import pytest

import velmora
from loopback import ScriptedServer, chat_reply

LOCAL = [
    ("ollama", "VELMORA_USE_OLLAMA", "OLLAMA_API_KEY", "OLLAMA_HOST", "127.0.0.1:{port}"),
    ("lmstudio", "VELMORA_USE_LMSTUDIO", "LMSTUDIO_API_KEY", "LMSTUDIO_BASE_URL", "http://127.0.0.1:{port}/v1"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("provider, switch, key_var, base_var, base", LOCAL, ids=[row[0] for row in LOCAL])
def test_the_key_travels_as_a_bearer_token_and_nowhere_else(offline, provider, switch, key_var, base_var, base):
    port = free_port()
    offline.setenv(base_var, base.format(port=port))
    offline.setenv(key_var, "sk-local-7")
    # The key alone does not make the server available.
    assert velmora.available_providers() == "[]"
    offline.setenv(switch, "1")
    assert velmora.available_providers() == json.dumps([provider])
    with ScriptedServer(port) as server:
        for key, header in (("sk-local-7", "Bearer sk-local-7"), ("", None), (None, None)):
            if key is None:
                offline.delenv(key_var)
            else:
                offline.setenv(key_var, key)
            server.reply(200, chat_reply("FINAL: ok"))
            result = velmora.run_prebuilt("summarizer", '"t"', json.dumps({"provider": provider}))
            assert json.loads(result)["channels"]["summary"]["reasoning"].endswith("final:ok")
            headers = {name.lower(): value for name, value in server.requests[-1]["headers"].items()}
            assert headers.get("authorization") == header
            assert "sk-local-7" not in result
