"""The per-thread hook state byte, the pending-assignment list and the
thread-hook module functions.

`vexa._vexa_testing` links its own copy of the runtime, so tests that need
the suspension or pending bits drive that copy through its own registration
of the same module functions."""

import json
import os
import threading

import pytest

import vexa._vexa as vexa_native
import vexa._vexa_testing as t

WORKER, SUSPENDED, PENDING = 1, 2, 4


def in_thread(fn):
    """Runs fn on a fresh thread (fresh hook state) and returns its result."""
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize("module", [vexa_native, t], ids=["_vexa", "_vexa_testing"])
def test_worker_mark_returns_previous_value(module):
    def body():
        seen = [module._current_thread_hook_state()]
        seen.append(module.set_current_thread_vexa_worker(True))
        seen.append(module.set_current_thread_vexa_worker(True))
        seen.append(module._current_thread_hook_state())
        seen.append(module.set_current_thread_vexa_worker(False))
        seen.append(module._current_thread_hook_state())
        return seen

    assert in_thread(body) == [0, False, True, WORKER, True, 0]


@pytest.mark.parametrize("value", [1, 0, None, "yes"])
def test_worker_mark_needs_a_bool(value):
    with pytest.raises(TypeError, match="'value'"):
        vexa_native.set_current_thread_vexa_worker(value)
    assert vexa_native._current_thread_hook_state() == 0


def test_worker_mark_is_per_thread_and_dies_with_it():
    marked = threading.Event()
    release = threading.Event()

    def marked_worker():
        vexa_native.set_current_thread_vexa_worker(True)
        marked.set()
        release.wait()

    worker = threading.Thread(target=marked_worker)
    worker.start()
    marked.wait()
    try:
        assert vexa_native._current_thread_hook_state() == 0
        assert in_thread(vexa_native._current_thread_hook_state) == 0
    finally:
        release.set()
        worker.join()
    # A thread started after the marked one ended starts unmarked too.
    assert in_thread(vexa_native._current_thread_hook_state) == 0


def test_suspension_is_set_during_the_call_and_restored_after():
    def body():
        inside = t.call_suspended(lambda: (t._current_thread_hook_state(), t.hooks_off()))
        nested = t.call_suspended(lambda: t.call_suspended(t._current_thread_hook_state)
                                  + 10 * t._current_thread_hook_state())
        return inside, nested, t._current_thread_hook_state(), t.hooks_off()

    inside, nested, after, hooks_off_after = in_thread(body)
    assert inside == (SUSPENDED, True)
    # The inner suspension ends without clearing the outer one.
    assert nested == SUSPENDED + 10 * SUSPENDED
    assert (after, hooks_off_after) == (0, False)


def test_reset_after_fork_in_the_child():
    """The child forgets the worker mark and suspension it inherited, but
    keeps the pending-assignment bit."""
    import vexa.recording.monitoring  # noqa: F401 - registers the host's fork handler
    owner = t.new_assignment_owner()
    read_end, write_end = os.pipe()
    t.set_current_thread_vexa_worker(True)
    vexa_native.set_current_thread_vexa_worker(True)
    t.set_assignment(owner, 1, True)
    try:
        def fork():
            pid = os.fork()
            if pid == 0:
                result = {
                    "inherited": t._current_thread_hook_state(),
                    "first": t._reset_thread_hooks_after_fork(),
                    "after": t._current_thread_hook_state(),
                    "second": t._reset_thread_hooks_after_fork(),
                    "native_inherited": vexa_native._current_thread_hook_state(),
                    "native_first": vexa_native._reset_thread_hooks_after_fork(),
                    "native_after": vexa_native._current_thread_hook_state(),
                    "native_second": vexa_native._reset_thread_hooks_after_fork(),
                }
                os.write(write_end, json.dumps(result).encode())
                os._exit(0)
            return pid

        pid = t.call_suspended(fork)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            result = json.loads(pipe.read())
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        t.set_current_thread_vexa_worker(False)
        vexa_native.set_current_thread_vexa_worker(False)
        t.drop_assignment_owner(owner)
        t.drop_dead_assignments()
    assert result == {
        "inherited": WORKER | SUSPENDED | PENDING,
        "first": True,
        "after": PENDING,
        "second": False,
        # The host package resets the shipped module's hooks in every forked
        # child (vexa.recording.monitoring registers the handler), so the child starts
        # traceable even though the forking thread was a marked worker.
        "native_inherited": 0,
        "native_first": False,
        "native_after": 0,
        "native_second": False,
    }
    # The parent's own state is untouched by the child's reset.
    assert t._current_thread_hook_state() == 0


def test_set_assignment_updates_flags_and_pending_bit():
    def body():
        a, b = t.new_assignment_owner(), t.new_assignment_owner()
        steps = []
        for number, bits, on in [(a, 1, True), (a, 2, True), (a, 1, False), (b, 4, False),
                                 (a, 2, False)]:
            t.set_assignment(number, bits, on)
            steps.append((t.assignment_flags(a), t._current_thread_hook_state() & PENDING,
                          t.assignment_entry_count()))
        return steps

    assert in_thread(body) == [
        (1, PENDING, 1),
        (3, PENDING, 1),
        (2, PENDING, 1),
        (2, PENDING, 1),  # clearing bits of an owner without an entry adds nothing
        (0, 0, 1),        # the entry stays, with no flags
    ]


def test_entries_of_a_dropped_owner_go_at_the_next_lookup():
    def body():
        dropped, idle, other = (t.new_assignment_owner() for _ in range(3))
        t.set_assignment(dropped, 1, True)
        t.set_assignment(idle, 2, True)
        t.drop_assignment_owner(dropped)
        t.set_owner_live(idle, False)
        t.set_owner_live(idle, True)  # a new session: live again
        before = (t._current_thread_hook_state(), t.assignment_entry_count())
        # Another owner's lookup finds no entry of its own and drops the dead.
        looked_up = t.assignment_flags(other)
        after_first = (t._current_thread_hook_state(), t.assignment_entry_count())
        t.set_owner_live(idle, False)
        t.set_assignment(other, 8, True)  # a new entry first drops dead ones
        after_second = (t.assignment_entry_count(), t.assignment_flags(other))
        t.set_assignment(other, 8, False)
        return before, looked_up, after_first, after_second, t._current_thread_hook_state()

    before, looked_up, after_first, after_second, final_state = in_thread(body)
    assert before == (PENDING, 2)
    assert looked_up == 0
    assert after_first == (PENDING, 1)  # the idle owner's live entry keeps its flags
    assert after_second == (1, 8)
    assert final_state == 0
