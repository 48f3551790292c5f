"""A richards-style scheduler: small methods on objects, queues and state machines."""

IDLE, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = range(6)
K_DEVICE, K_WORK = 0, 1


class Packet:
    def __init__(self, link, ident, kind):
        self.link = link
        self.ident = ident
        self.kind = kind
        self.datum = 0
        self.data = [0] * 4

    def append_to(self, queue):
        self.link = None
        if queue is None:
            return self
        tail = queue
        while tail.link is not None:
            tail = tail.link
        tail.link = self
        return queue


class Task:
    def __init__(self, scheduler, ident, priority, queue):
        self.scheduler = scheduler
        self.ident = ident
        self.priority = priority
        self.queue = queue
        self.held = False
        self.waiting = queue is not None
        self.count = 0

    def runnable(self):
        return not self.held and (self.queue is not None or not self.waiting)

    def take(self):
        packet = self.queue
        if packet is not None:
            self.queue = packet.link
        return packet

    def step(self):
        packet = self.take()
        self.count += 1
        return self.work(packet)

    def work(self, packet):
        if packet is None:
            return None
        packet.datum = (packet.datum + self.ident) % 26
        for i in range(len(packet.data)):
            packet.data[i] = (packet.data[i] + packet.datum + i) % 26
        return packet


class Scheduler:
    def __init__(self):
        self.tasks = []

    def add(self, ident, priority, packets):
        queue = None
        for i in range(packets):
            queue = Packet(None, ident, K_WORK if i % 2 else K_DEVICE).append_to(queue)
        task = Task(self, ident, priority, queue)
        self.tasks.append(task)
        return task

    def schedule(self, rounds):
        moved = 0
        for _ in range(rounds):
            for task in sorted(self.tasks, key=lambda t: -t.priority):
                if task.runnable():
                    packet = task.step()
                    if packet is not None:
                        target = self.tasks[(task.ident + 1) % len(self.tasks)]
                        target.queue = packet.append_to(target.queue)
                        moved += 1
        return moved


def run_once():
    scheduler = Scheduler()
    for ident in range(6):
        scheduler.add(ident, ident * 1000, 4)
    return scheduler.schedule(600)


def run():
    # Repeated so that an untraced run lasts well over 100 ms.
    return [run_once() for _ in range(28)]
