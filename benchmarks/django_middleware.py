"""Added cost per request of Vexa's Django middleware on a trivial view.

Serves a trivial view through Django's test client: untraced, with a no-op C
profile hook (the cheapest hook an interpreter can have) and with
``vexa.django.VexaMiddleware`` (each request recorded, saved and named as a
trace of its own; the tool idles between requests), and with the middleware
whose traces are dropped instead of saved ("vexa-unsaved": the cost of
recording and switching sessions without the disk). Every measurement runs in
a fresh interpreter, the modes interleaved round by round; the report gives
the median time per request and its ratio to the untraced run and to the
no-op hook.

    .venv-3.12/bin/python benchmarks/django_middleware.py --rounds 5 --requests 300
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MODES = ("untraced", "noop-profile-hook", "vexa-unsaved", "vexa-middleware")


def view(request):
    from django.http import HttpResponse

    return HttpResponse("ok")


urlpatterns: list = []


def measure(mode: str, requests: int) -> float:
    import django
    from django.conf import settings
    from django.urls import path

    workdir = tempfile.mkdtemp(prefix="vexa-django-bench-")
    os.chdir(workdir)
    settings.configure(
        DEBUG=False,
        SECRET_KEY="bench",
        ALLOWED_HOSTS=["testserver"],
        ROOT_URLCONF=__name__,
        MIDDLEWARE=["vexa.django.VexaMiddleware"] if mode.startswith("vexa") else [],
        INSTALLED_APPS=[],
        DATABASES={},
    )
    django.setup()
    urlpatterns.append(path("", view))
    from django.test import Client

    if mode == "vexa-unsaved":
        # Recording, naming and the session switch alone: the finished trace is dropped unsaved.
        from vexa.recording import api as recording

        recording.Session._save = lambda self, keep: None
    if mode == "noop-profile-hook":
        from vexa import _vexa

        _vexa.register_noop_profiler()
    client = Client()
    for _ in range(20):  # warm-up: imports, URL resolver, first trace
        client.get("/")
    start = time.perf_counter()
    for _ in range(requests):
        client.get("/")
    return (time.perf_counter() - start) / requests


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--mode", choices=MODES, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.mode:
        print(json.dumps({"mode": args.mode, "seconds": measure(args.mode, args.requests)}))
        return
    results: dict[str, list[float]] = {mode: [] for mode in MODES}
    for _ in range(args.rounds):
        for mode in MODES:
            out = subprocess.run(
                [sys.executable, __file__, "--mode", mode, "--requests", str(args.requests)],
                capture_output=True, text=True, check=True,
            )
            results[mode].append(json.loads(out.stdout.splitlines()[-1])["seconds"])
    untraced = statistics.median(results["untraced"])
    noop = statistics.median(results["noop-profile-hook"])
    print(f"Django test client, trivial view, {args.requests} requests x {args.rounds} rounds (medians)")
    print(f"{'mode':<20} {'us/request':>11} {'x untraced':>11} {'x no-op hook':>13}")
    for mode in MODES:
        seconds = statistics.median(results[mode])
        print(f"{mode:<20} {seconds * 1e6:>11.1f} {seconds / untraced:>11.2f} {seconds / noop:>13.2f}")
    added = statistics.median(results["vexa-middleware"]) - untraced
    print(f"vexa-middleware adds {added * 1e6:.1f} us per request (one trace recorded, named and saved)")


if __name__ == "__main__":
    main()
