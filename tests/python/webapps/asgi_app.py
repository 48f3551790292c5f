"""A Starlette application whose handlers await between their steps, for the ASGI middleware's tests.

Every function of the project's own takes the request's id, so a trace's
calls can be checked to belong to its request. A ticker task started with
the application runs all the time and must never appear in a trace.
"""

import asyncio
import contextlib
import os

from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.responses import PlainTextResponse
from starlette.routing import Route

from vexa.asgi import VexaMiddleware


async def step(request_id, n):
    await asyncio.sleep(0.002 * (n + 1))
    return n + request_id


async def side_task(request_id):
    await asyncio.sleep(0.001)
    return request_id


def in_thread(request_id):
    return request_id * 2


async def item(request):
    request_id = int(request.path_params["request_id"])
    for n in range(3):
        await step(request_id, n)
    await asyncio.create_task(side_task(request_id))
    await asyncio.to_thread(in_thread, request_id)
    return PlainTextResponse(str(request_id))


def sync_item(request):
    # Starlette runs a plain function in its thread pool.
    return PlainTextResponse(str(in_thread(int(request.path_params["request_id"]))))


def explode(request_id):
    raise RuntimeError(f"request {request_id} failed")


async def boom(request):
    await step(int(request.path_params["request_id"]), 0)
    explode(int(request.path_params["request_id"]))


def tick(n):
    return n


async def ticker():
    n = 0
    while True:
        tick(n)
        n += 1
        await asyncio.sleep(0.0005)


@contextlib.asynccontextmanager
async def lifespan(app):
    task = asyncio.create_task(ticker())
    yield
    task.cancel()


options = {"db_path": os.environ["VEXA_TEST_DB"]} if "VEXA_TEST_DB" in os.environ else {}
if "VEXA_TEST_PATHS" in os.environ:
    options["paths"] = os.environ["VEXA_TEST_PATHS"].split(",")
if os.environ.get("VEXA_TEST_ERRORS_ONLY"):
    options["errors_only"] = True

app = Starlette(
    routes=[
        Route("/items/{request_id:int}", item),
        Route("/sync/{request_id:int}", sync_item),
        Route("/boom/{request_id:int}", boom),
    ],
    middleware=[Middleware(VexaMiddleware, **options)],
    lifespan=lifespan,
)
