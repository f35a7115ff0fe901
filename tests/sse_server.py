"""A loopback model server that streams its answer as server-sent events, in the OpenAI-compatible,
Anthropic or Gemini form, and can hold the rest of an answer back until the test lets it go.

`release` lets a held answer go on; `hold_after` is how many text pieces go out before the hold.
`finished` is set when a whole streamed answer has been written, `hung_up` when the client closed
its connection while its answer was held back. Plain (non-streamed) requests get the whole answer
as one JSON body. `wrote` records when the writing of each piece began (time.perf_counter())."""
import http.server
import json
import select
import socket
import threading
import time


def openai_events(pieces, usage):
    for piece in pieces:
        yield {"choices": [{"index": 0, "delta": {"content": piece}}]}
    yield {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
    yield {"choices": [], "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1]}}


def anthropic_events(pieces, usage):
    yield ("message_start", {"type": "message_start", "message": {
        "id": "m", "type": "message", "role": "assistant", "content": [], "model": "claude",
        "usage": {"input_tokens": usage[0], "output_tokens": 0}}})
    yield ("content_block_start", {"type": "content_block_start", "index": 0,
                                   "content_block": {"type": "text", "text": ""}})
    for piece in pieces:
        yield ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                       "delta": {"type": "text_delta", "text": piece}})
    yield ("content_block_stop", {"type": "content_block_stop", "index": 0})
    yield ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                             "usage": {"output_tokens": usage[1]}})
    yield ("message_stop", {"type": "message_stop"})


def gemini_events(pieces, usage):
    for piece in pieces[:-1]:
        yield {"candidates": [{"content": {"role": "model", "parts": [{"text": piece}]}}]}
    yield {"candidates": [{"content": {"role": "model", "parts": [{"text": pieces[-1]}]}, "finishReason": "STOP"}],
           "usageMetadata": {"promptTokenCount": usage[0], "candidatesTokenCount": usage[1]}}


def whole_answer(form, text, usage):
    if form == "openai":
        return {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1]}}
    if form == "anthropic":
        return {"id": "m", "type": "message", "role": "assistant", "model": "claude",
                "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
                "usage": {"input_tokens": usage[0], "output_tokens": usage[1]}}
    return {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}, "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": usage[0], "candidatesTokenCount": usage[1]}}


class SseServer:
    def __init__(self, form, pieces, usage=(11, 7), hold_after=None, gap=0.0):
        self.form = form
        self.pieces = list(pieces)
        self.usage = usage
        self.hold_after = hold_after
        self.gap = gap
        self.release = threading.Event()
        self.finished = threading.Event()
        self.hung_up = threading.Event()
        self.wrote = []
        self.requests = []
        self._stop = threading.Event()

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                server.requests.append({"path": self.path, "body": body})
                streamed = body.get("stream") is True or "streamGenerateContent" in self.path
                if not streamed:
                    data = json.dumps(whole_answer(server.form, "".join(server.pieces), server.usage)).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                events = {"openai": openai_events, "anthropic": anthropic_events,
                          "gemini": gemini_events}[server.form](server.pieces, server.usage)
                written = 0
                try:
                    for event in events:
                        if server.form == "anthropic":
                            name, payload = event
                            chunk = f"event: {name}\ndata: {json.dumps(payload)}\n\n"
                            is_text = name == "content_block_delta"
                        else:
                            chunk = f"data: {json.dumps(event)}\n\n"
                            choices = event.get("choices") or [{}]
                            is_text = bool(event.get("candidates") or choices[0].get("delta", {}).get("content"))
                        if is_text and server.hold_after is not None and written == server.hold_after:
                            if not self._hold():
                                return
                        if is_text:
                            server.wrote.append(time.perf_counter())
                        self.wfile.write(chunk.encode())
                        self.wfile.flush()
                        if is_text:
                            written += 1
                            if server.gap:
                                time.sleep(server.gap)
                    if server.form == "openai":
                        self.wfile.write(b"data: [DONE]\n\n")
                        self.wfile.flush()
                    server.finished.set()
                except (BrokenPipeError, ConnectionResetError):
                    server.hung_up.set()
                self.close_connection = True

            def _hold(self):
                """Waits for `release`; false when the client hung up meanwhile."""
                sock = self.connection
                while not server.release.wait(0.01):
                    if server._stop.is_set():
                        return False
                    readable, _, _ = select.select([sock], [], [], 0)
                    if readable and sock.recv(1, socket.MSG_PEEK) == b"":
                        server.hung_up.set()
                        return False
                return True

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
