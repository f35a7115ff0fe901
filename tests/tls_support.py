"""HTTPS checks shared by test_tls.py (the module under test) and test_wheel.py (the installed wheel).

`certificate(directory)` makes a self-signed certificate for 127.0.0.1 with the openssl tool.
`https_call(python, ...)` starts `python` in a child process that asks the openai provider for an
answer through OPENAI_BASE_URL pointed at a TLS loopback server, optionally inside a private mount
namespace where the machine's CA store is replaced (`unshare -m`, as root), and returns what the agent
wrote: the answer's trace, or `{"error": ...}`.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess

from conftest import PROVIDER_VARS
from loopback import ScriptedServer, chat_reply

CA_VARS = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")

DEBIAN_BUNDLE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")

CHILD = """
import json, velmora
result = json.loads(velmora.run_prebuilt("summarizer", '"t"', '{"provider": "openai"}'))
print(json.dumps(result["channels"]["summary"]))
"""


def certificate(directory):
    directory = pathlib.Path(directory)
    cert, key = directory / "server.pem", directory / "server.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-keyout", str(key), "-out", str(cert), "-subj", "/CN=velmora loopback test",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mount_namespaces_work():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-m", "true"], capture_output=True).returncode == 0


def in_mount_namespace(setup, argv):
    """argv run after the shell commands `setup` in a private mount namespace."""
    return ["unshare", "-m", "sh", "-ec", setup + '\nexec "$@"', "sh", *map(str, argv)]


def https_call(python, cert_key, extra_env=None, setup=None, cwd="/"):
    """The openai provider's answer through HTTPS; `setup` (shell) prepares a mount namespace first.

    The child sees no provider or CA variable of this process, only `extra_env`."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS and k not in CA_VARS}
    env.update(extra_env or {})
    env.update({"OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": f"https://127.0.0.1:{port}/v1"})
    argv = [str(python), "-c", CHILD]
    if setup:
        argv = in_mount_namespace(setup, argv)
    with ScriptedServer(port, tls=tuple(map(str, cert_key))) as server:
        server.reply(200, chat_reply("FINAL: over TLS."))
        run = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def bundle_with(cert, directory):
    """The machine's CA bundle with the test's certificate added, as a file in `directory`."""
    bundle = pathlib.Path(directory) / "bundle.pem"
    system = DEBIAN_BUNDLE.read_text() if DEBIAN_BUNDLE.exists() else ""
    bundle.write_text(system + pathlib.Path(cert).read_text())
    return bundle
