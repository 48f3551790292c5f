"""The per-thread stack guard on real threads and real frames.

A monitoring callback written in C (`guard_probe_*` in `vexa._vexa_testing`)
does what the tracers' callbacks do first: read the hook byte, ask the guard,
put the omitting-values flag back. The recursion goes through C (`map`), so
that every level uses real machine stack."""

import dis
import sys
import threading

import pytest

import vexa._vexa_testing as t

M = sys.monitoring
E = M.events
RECORD, SKIP = "record", "skip"


def in_thread(fn, stack_size=None):
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    previous = threading.stack_size(stack_size) if stack_size else None
    try:
        thread = threading.Thread(target=target)
        thread.start()
    finally:
        if stack_size:
            threading.stack_size(previous)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.fixture
def probe_tool():
    tool = next(i for i in (4, 5, 3, 2, 1, 0) if M.get_tool(i) is None)
    M.use_tool_id(tool, "vexa stack guard test")
    M.register_callback(tool, E.PY_START, t.guard_probe_start)
    M.register_callback(tool, E.PY_RETURN, t.guard_probe_return)
    M.register_callback(tool, E.PY_UNWIND, t.guard_probe_unwind)
    t.guard_probe_take()
    yield tool
    M.set_events(tool, 0)
    for event in (E.PY_START, E.PY_RETURN, E.PY_UNWIND):
        M.register_callback(tool, event, None)
    M.free_tool_id(tool)


class Bottom(Exception):
    pass


def descend(n, floor, fail):
    if t.remaining_stack() < floor or n > 5000:
        if fail:
            raise Bottom(n)
        return n
    return next(map(descend, (n + 1,), (floor,), (fail,)))


def deep_recursion(tool, *, fail, floor=110_000, wrap=lambda run: run()):
    code = descend.__code__

    def run():
        M.set_local_events(tool, code, E.PY_START | E.PY_RETURN)
        M.set_events(tool, E.PY_UNWIND)  # unwinds can only be switched on globally
        try:
            return wrap(lambda: descend(0, floor, fail))
        except Bottom as bottom:
            return bottom.args[0]
        finally:
            M.set_events(tool, 0)
            M.set_local_events(tool, code, 0)

    def body():
        depth = run()
        return depth, t.stack_guard_state()

    depth, state = in_thread(body, stack_size=512 * 1024)
    return depth, state, [entry[:4] for entry in t.guard_probe_take() if entry[4] is code]


def expected_key(remaining):
    return "frame" if 131072 <= remaining <= 557055 else "code"


@pytest.mark.parametrize("fail", [False, True], ids=["return", "unwind"])
def test_deep_recursion_skips_exactly_the_frames_near_the_end(probe_tool, fail):
    depth, state, log = deep_recursion(probe_tool, fail=fail)
    starts = [entry for entry in log if entry[0] == 0]
    exits = [entry for entry in log if entry[0] != 0]
    assert len(starts) == len(exits) == depth + 1
    assert {kind for kind, *_ in exits} == {2 if fail else 1}

    # Entries: recorded while at least 256 KiB remain, skipped from there on.
    for _, decision, remaining, key in starts:
        assert decision == (RECORD if remaining >= 262144 else SKIP), remaining
        assert key == expected_key(remaining)
    decisions = [decision for _, decision, *_ in starts]
    assert RECORD in decisions and SKIP in decisions
    assert any(remaining < 131072 for _, _, remaining, _ in starts)

    # Exits come innermost first; each frame's exit follows its entry.
    assert [decision for _, decision, *_ in reversed(exits)] == decisions
    # Every remembered entry was matched by its exit.
    assert state == (0, 0, False)


@pytest.mark.parametrize("mode", ["worker", "suspended"])
def test_hooks_off_threads_never_reach_the_guard(probe_tool, mode):
    def wrap(run):
        if mode == "worker":
            t.set_current_thread_vexa_worker(True)
            return run()
        return t.call_suspended(run)

    depth, state, log = deep_recursion(probe_tool, fail=False, floor=400_000, wrap=wrap)
    assert len(log) == 2 * (depth + 1)
    assert {decision for _, decision, *_ in log} == {"hooks-off"}
    assert state == (0, 0, False)


def code_of(source, name):
    namespace = {}
    exec(compile(source, "<guard test>", "exec"), namespace)
    return namespace[name].__code__


def first_resume_offset(code):
    return next(i.offset for i in dis.get_instructions(code) if i.opname == "RESUME")


PLAIN = code_of("def f(a):\n    return a\n", "f")
CLOSURE = code_of("def f(a):\n    def g():\n        return a\n    return g\n", "f")
GENERATOR = code_of("def f():\n    yield 1\n", "f")
COROUTINE = code_of("async def f():\n    return 1\n", "f")
ASYNC_GENERATOR = code_of("async def f():\n    yield 1\n", "f")


@pytest.mark.parametrize(
    "code, offset, expected",
    [
        (PLAIN, 0, False),                                  # RESUME 0 starts the body
        (CLOSURE, 0, True),                                 # MAKE_CELL before RESUME
        (CLOSURE, first_resume_offset(CLOSURE), False),
        (CLOSURE, first_resume_offset(CLOSURE) + 2, False),
        (GENERATOR, 0, False),                              # RETURN_GENERATOR comes first
        (GENERATOR, first_resume_offset(GENERATOR), False),
        (COROUTINE, 0, False),
        (COROUTINE, first_resume_offset(COROUTINE), False),
        (ASYNC_GENERATOR, 0, False),
        (CLOSURE, len(CLOSURE.co_code), False),            # beyond the code
    ],
    ids=["plain", "closure-prefix", "closure-resume", "closure-body", "generator",
         "generator-resume", "coroutine", "coroutine-resume", "async-generator", "beyond"],
)
def test_before_first_resume_on_real_code(code, offset, expected):
    assert t.before_first_resume(code, offset) is expected


def test_unwind_of_a_frame_that_never_started_keeps_the_enclosing_entry():
    def body():
        entry = t.check_stack_at(0, CLOSURE, 0, 400_000)
        never_started = t.check_stack_at(2, CLOSURE, 0, 400_000)
        state_between = t.stack_guard_state()
        real_exit = t.check_stack_at(2, CLOSURE, first_resume_offset(CLOSURE) + 2, 400_000)
        return entry[0], never_started[0], state_between, real_exit[0], t.stack_guard_state()

    assert in_thread(body) == (RECORD, SKIP, (1, 1, False), RECORD, (0, 0, False))


@pytest.mark.parametrize(
    "kind, remaining, decision, depth",
    [
        (0, 557056, RECORD, 0),
        (0, 557055, RECORD, 0),
        (0, 524288, RECORD, 0),
        (0, 524287, RECORD, 1),
        (0, 262144, RECORD, 1),
        (0, 262143, SKIP, 1),
        (1, 196608, RECORD, 0),
        (1, 196607, "record-without-values", 0),
        (1, 131072, "record-without-values", 0),
        (1, 131071, SKIP, 0),
        (6, 262144, RECORD, 0),
        (6, 262143, SKIP, 0),
    ],
)
def test_decisions_at_the_boundaries(kind, remaining, decision, depth):
    def body():
        result = t.check_stack_at(kind, PLAIN, 0, remaining)
        return result[0], t.stack_guard_state()[0]

    assert in_thread(body) == (decision, depth)


def test_omitting_values_is_restored_and_forget_entry_drops_a_recorded_entry():
    def body():
        without = t.check_stack_at(1, PLAIN, 0, 150_000)
        omitting = t.stack_guard_state()[2]
        t.restore_omitting(without[1])
        entry = t.check_stack_at(0, PLAIN, 0, 300_000)
        pushed = t.stack_guard_state()
        t.forget_stack_entry(entry[2])
        return without[0], omitting, pushed, t.stack_guard_state()

    assert in_thread(body) == ("record-without-values", True, (1, 1, False), (0, 0, False))


def test_remaining_stack_of_real_threads():
    main_remaining = t.remaining_stack()
    assert main_remaining is not None and main_remaining > 262144
    assert t.room_to_flush() is True
    small = in_thread(lambda: (t.remaining_stack(), t.room_to_flush()), stack_size=256 * 1024)
    # The C library may hand out a cached stack somewhat larger than asked.
    assert 0 < small[0] < 1024 * 1024
    assert small[1] is (small[0] >= 196608)
