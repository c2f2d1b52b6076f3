# Shared fixtures: a fresh memory file per test, in its own folder, and the
# handle on it. Every handle a test opens is dropped before the folder goes.
import gc

import pytest

import ombry


@pytest.fixture
def memory_path(tmp_path):
    yield str(tmp_path / "memory.db")
    gc.collect()


@pytest.fixture
def mem(memory_path):
    handle = ombry.Ombry(memory_path)
    yield handle
    del handle
    gc.collect()


class FakeModel:
    """A model server on the loopback interface that answers the chat
    requests of the local-model client: extraction requests with `facts`,
    grounding requests with `supported` (the ids of the claims it supports,
    or None for all), and HTTP 500 to everything while `broken`."""

    def __init__(self):
        import http.server
        import json
        import threading

        self.facts = []
        self.supported = None
        self.broken = False
        self.requests = []
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                model.requests.append(body)
                if model.broken:
                    self.send_response(500)
                    self.end_headers()
                    return
                user = body["messages"][-1]["content"]
                if '"claims"' in user:
                    claims = json.loads(user)["claims"]
                    answer = {"results": [
                        {"id": c["id"], "supported": model.supported is None
                         or c["id"] in model.supported, "reason": "test"} for c in claims]}
                else:
                    answer = {"facts": model.facts}
                reply = json.dumps({"message": {"role": "assistant",
                                                "content": json.dumps(answer)}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def fake_model(monkeypatch):
    model = FakeModel()
    monkeypatch.setenv("OLLAMA_HOST", model.url)
    yield model
    model.close()
