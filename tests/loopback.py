"""A scripted HTTP server on 127.0.0.1 for end-to-end tests and benchmarks.

The server runs on a thread of the calling interpreter: the engine lets go of the
interpreter lock while it waits for a provider, so the server can answer the engine's own
requests. Tests queue replies with `reply(status, body)` (answered oldest first), or give an
`answer` function that computes each reply from the request body; `requests` lists what the
server was sent. `delay` holds every answer back by that many seconds; `received` is set as
soon as a request has arrived, `hung_up` when a client closes its connection while its answer
is held back. With `tls=(certificate file, key file)` the server speaks HTTPS."""
import errno
import http.server
import json
import select
import socket
import ssl
import threading
import time


class ScriptedServer:
    def __init__(self, port, answer=None, delay=0.0, tls=None):
        self.port = port
        self.tls = tls  # (certificate file, key file): the server speaks HTTPS
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
        self.answer = answer
        self.delay = delay
        self.received = threading.Event()
        self.hung_up = threading.Event()
        self._closing = threading.Event()
        self._lock = threading.Lock()
        self._replies, self._requests = [], []

    def __enter__(self):
        self.httpd = self._bind()
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._closing.set()  # wakes handlers held back by the delay
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()

    def reply(self, status, body):
        with self._lock:
            self._replies.append({"status": status, "body": body})

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def _next_reply(self, request):
        if self.answer:
            return self.answer(request["body"])
        with self._lock:
            if self._replies:
                reply = self._replies.pop(0)
                return reply["status"], reply["body"]
        return 500, {"error": "no scripted reply"}

    def _bind(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                request = {"path": self.path, "headers": dict(self.headers), "body": body}
                with server._lock:
                    server._requests.append(request)
                server.received.set()
                if server.delay and not self._hold_back(time.monotonic() + server.delay):
                    return
                status, payload = server._next_reply(request)
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _hold_back(self, until):
                """Waits until the answer is due; False when the client hung up or the server closes."""
                while time.monotonic() < until and not server._closing.is_set():
                    readable, _, _ = select.select([self.connection], [], [], 0.05)
                    if readable and not self.connection.recv(1, socket.MSG_PEEK):
                        server.hung_up.set()
                        return False
                return not server._closing.is_set()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True
            request_queue_size = 64

        # The port is fixed by the provider preset; wait a little if another run holds it.
        deadline = time.monotonic() + 20
        while True:
            try:
                return Server(("127.0.0.1", self.port), Handler)
            except OSError as e:
                if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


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
