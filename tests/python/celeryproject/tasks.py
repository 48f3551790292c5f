"""A Celery app whose tasks Vexa records; the broker and result store are the Redis server the test starts."""

import os

from celery import Celery

import vexa.celery

broker = os.environ.get("VEXA_TEST_REDIS", "redis://127.0.0.1:1/0")
app = Celery("celeryproject", broker=broker, backend=broker)
app.conf.update(broker_connection_retry_on_startup=False, worker_hijack_root_logger=False)
if os.environ.get("VEXA_TEST_CELERY_DB"):
    app.conf.vexa = {"db_path": os.environ["VEXA_TEST_CELERY_DB"]}
vexa.celery.record_tasks(app)


def double(value):
    return value * 2


@app.task
def add(x, y):
    return double(x) + y


@app.task
def explode(reason):
    raise ValueError(reason)
