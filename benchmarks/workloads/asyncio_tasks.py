"""Asyncio: many tasks that await each other and yield to the loop (resume and yield events)."""

import asyncio


async def fetch(queue, item):
    await asyncio.sleep(0)
    return await transform(item)


async def transform(item):
    await asyncio.sleep(0)
    return item * 2 + 1


async def worker(queue):
    total = 0
    while True:
        item = await queue.get()
        if item is None:
            queue.task_done()
            return total
        total += await fetch(queue, item)
        queue.task_done()


async def main(items, workers):
    queue = asyncio.Queue(maxsize=64)
    tasks = [asyncio.create_task(worker(queue)) for _ in range(workers)]
    for item in range(items):
        await queue.put(item)
    for _ in tasks:
        await queue.put(None)
    return sum(await asyncio.gather(*tasks))


def run():
    return asyncio.run(main(24_000, 16))
