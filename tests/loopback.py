"""A scripted HTTP server on 127.0.0.1 for end-to-end tests.

The engine keeps the interpreter lock while it waits for a provider, so the server runs in its
own process. Tests script it over the same port: POST /__script queues a reply (status and JSON
body), GET /__requests returns what the server was sent. Every other POST is answered from the
queue, oldest first."""
import http.server
import json
import subprocess
import sys
import time
import urllib.request


def serve(port):
    replies, requests = [], []

    class Handler(http.server.BaseHTTPRequestHandler):
        def _send(self, status, payload):
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/__requests":
                self._send(200, requests)
            else:
                self._send(404, {"error": "not found"})

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path == "/__script":
                replies.append(json.loads(body))
                self._send(200, {"queued": len(replies)})
                return
            requests.append({"path": self.path, "headers": dict(self.headers), "body": json.loads(body)})
            reply = replies.pop(0) if replies else {"status": 500, "body": {"error": "no scripted reply"}}
            self._send(reply["status"], reply["body"])

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


class ScriptedServer:
    def __init__(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, str(self.port)])
        deadline = time.time() + 10
        while True:
            try:
                self.requests
                return self
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.proc.kill()
                    raise RuntimeError(f"loopback server on port {self.port} did not start")
                time.sleep(0.05)

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()

    def reply(self, status, body):
        data = json.dumps({"status": status, "body": body}).encode()
        urllib.request.urlopen(urllib.request.Request(f"{self.base}/__script", data=data, method="POST")).read()

    @property
    def requests(self):
        with urllib.request.urlopen(f"{self.base}/__requests") as r:
            return json.loads(r.read())


def chat_reply(content, tool_calls=None, model="llama3"):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = [
            {"id": f"call_{i}", "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
            for i, (name, args) in enumerate(tool_calls)
        ]
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": "tool_calls" if tool_calls else "stop"}],
        "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18},
    }


if __name__ == "__main__":
    serve(int(sys.argv[1]))
