"""A Flask application for the WSGI middleware's tests: every function of the project's takes the request's id."""

import os

from flask import Flask, Response

from vexa.wsgi import VexaMiddleware

app = Flask(__name__)


def load(request_id):
    return {"id": request_id}


def render(request_id, item):
    return f"item {item['id']}"


def chunk(request_id, n):
    return f"{n};".encode()


def explode(request_id):
    raise RuntimeError(f"request {request_id} failed")


@app.route("/items/<int:request_id>")
def item(request_id):
    return render(request_id, load(request_id))


@app.route("/stream/<int:request_id>")
def stream(request_id):
    # The body is made while the server sends it, after the view returned.
    return Response(chunk(request_id, n) for n in range(3))


@app.route("/boom/<int:request_id>")
def boom(request_id):
    explode(request_id)


options = {"db_path": os.environ["VEXA_TEST_DB"]} if "VEXA_TEST_DB" in os.environ else {}
app.wsgi_app = VexaMiddleware(app.wsgi_app, **options)


if __name__ == "__main__":
    import sys

    from werkzeug.serving import make_server

    # A threaded server: requests are served side by side.
    server = make_server("127.0.0.1", int(sys.argv[1]), app, threaded=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
