"""What the dispatcher asks Redis itself, past Celery: whether it is there
and the same server as before, which of a job's parts it still holds in the
queue, and taking a cancelled job's parts off the queue.

Celery's Redis transport keeps a queue as lists (one per priority: the
queue's name, then NAME\\x06\\x163, ...\\x166, ...\\x169) of JSON messages whose
headers hold the task id, and the messages taken by workers and not yet
acknowledged in the hash "unacked"."""
import json

import redis

from .app import broker_url, queue

PRIORITY_SEP = "\x06\x16"
PRIORITY_STEPS = (0, 3, 6, 9)
UNACKED = "unacked"
# Messages read from a list at a time: a queue of 100,000 parts of
# other jobs is read in pieces of a megabyte or two.
BATCH = 1000
# A Redis that does not answer within this long counts as down for now.
SOCKET_TIMEOUT = 5


def queue_lists(name):
    return [name if p == 0 else f"{name}{PRIORITY_SEP}{p}" for p in PRIORITY_STEPS]


def task_id(raw):
    """The task id in a queued message, or None."""
    try:
        message = json.loads(raw)
        if isinstance(message, list):   # an unacknowledged one: [message, exchange, key]
            message = message[0]
        return message["headers"]["id"]
    except (ValueError, KeyError, IndexError, TypeError):
        return None


class Broker:
    def __init__(self, environ):
        self.client = redis.Redis.from_url(broker_url(environ), socket_timeout=SOCKET_TIMEOUT,
                                           socket_connect_timeout=SOCKET_TIMEOUT)
        self.queue = queue(environ)

    def run_id(self):
        """The server's run id, new each time Redis starts; redis.RedisError
        when it does not answer."""
        return self.client.info("server")["run_id"]

    def queued(self):
        """Each message in the queue, as (list, raw message), in pieces."""
        for name in queue_lists(self.queue):
            at = 0
            while batch := self.client.lrange(name, at, at + BATCH - 1):
                for raw in batch:
                    yield name, raw
                at += len(batch)

    def held_ids(self):
        """The ids of the tasks Redis holds, queued or taken and not yet
        acknowledged."""
        ids = {task_id(raw) for _, raw in self.queued()}
        ids.update(task_id(raw) for raw in self.client.hvals(UNACKED))
        return ids

    def remove_queued(self, ids):
        """Takes the queued messages of the tasks IDS off the queue; their
        number. A message a worker takes meanwhile is its to skip."""
        doomed = [(name, raw) for name, raw in self.queued() if task_id(raw) in ids]
        removed = 0
        for name, raw in doomed:
            removed += self.client.lrem(name, 1, raw)
        return removed

    def with_result(self, ids):
        """Those of the tasks IDS whose result is stored."""
        pipe = self.client.pipeline(transaction=False)
        for i in ids:
            pipe.exists(f"celery-task-meta-{i}")
        return {i for i, n in zip(ids, pipe.execute()) if n}
