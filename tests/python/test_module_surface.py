"""The face of vexa._vexa: attributes, signatures, docstrings, argument conversions."""

import inspect
import sys
import threading

import pytest

from vexa import _vexa

ATTRIBUTES = [
    "vexa_tool_is_idle",
    "take_idle_monitor",
    "IdleMonitor",
    "VexaMonitor",
    "_call_at_top_level",
    "_count_plain_containers",
    "_current_thread_hook_state",
    "_native_dump_msgpack",
    "_native_encode_in_progress",
    "_repr_reuse_configure",
    "_repr_reuse_stats",
    "_costly_reprs",
    "_reset_thread_hooks_after_fork",
    "_set_context_gate",
    "register_monitor",
    "register_noop_profiler",
    "register_profiler",
    "set_current_thread_vexa_worker",
    "writer_circuit_open",
]

SIGNATURES = {
    "register_monitor": "(db_path, config, source, one_trace_per_test, name=None)",
    "register_profiler": "(profiler)",
    "register_noop_profiler": "()",
    "writer_circuit_open": "()",
    "_native_encode_in_progress": "()",
    "vexa_tool_is_idle": "()",
    "take_idle_monitor": "()",
    "set_current_thread_vexa_worker": "(value)",
    "_current_thread_hook_state": "()",
    "_reset_thread_hooks_after_fork": "()",
    "_set_context_gate": "(variable, value=None)",
    "_native_dump_msgpack": "(value, lightweight_repr=False)",
    "_count_plain_containers": "(value, limit)",
    "_call_at_top_level": "(function, /, *args)",
    "_repr_reuse_stats": "(reset=False)",
    "_repr_reuse_configure": "(enabled=None, verify=None, stats=None)",
    "_costly_reprs": "(full=None, reset=False)",
}

DOCSTRINGS = {
    "register_monitor": None,
    "writer_circuit_open": None,
    "register_noop_profiler": "Register a minimal profiler for comparison purposes in benchmarking",
    "_native_encode_in_progress": "Whether this thread is inside a native encode (see the Django query\nguard in `vexa.serialize`).",
    "vexa_tool_is_idle": "Whether Vexa holds its tool ID only to stay armed between sessions.",
    "take_idle_monitor": "Take over the armed tool's idle callbacks, if Vexa kept it armed.",
    "_current_thread_hook_state": "The calling thread's hook state byte (see `thread_hooks`), so tests\ncan check that no mark or suspension leaks onto a thread.",
    "_native_dump_msgpack": "Encode `value` with the native serializer used for traced frames.\nExposed so tests can compare it with `vexa.serialize.dump_msgpack`.",
    "_repr_reuse_stats": "Counters of cross-event repr reuse (timings need `stats=True`).",
}

MONITOR_METHODS = {
    "set_active": "(value)",
    "set_timestamp": "(value)",
    "end_session": "(tool_id)",
    "begin_session": "(tool_id)",
    "save": "()",
    "build_trace": "()",
    "monitor_pystart": "(code, _instruction_offset)",
    "monitor_pyreturn": "(code, _instruction_offset, retval)",
    "monitor_pyunwind": "(code, instruction_offset, exception)",
    "monitor_pyresume": "(code, _instruction_offset)",
    "monitor_pyyield": "(code, _instruction_offset, retval)",
    "monitor_pythrow": "(code, _instruction_offset, exception)",
    "monitor_instruction": "(code, instruction_offset)",
}

IDLE_METHODS = {
    "monitor_pystart": "(code, _instruction_offset)",
    "monitor_pyresume": "(code, _instruction_offset)",
    "monitor_pyreturn": "(code, _instruction_offset, _retval)",
    "monitor_pyyield": "(code, _instruction_offset, _retval)",
}

MONITOR_PROPERTIES = [
    "tool_id",
    "line_events",
    "flush_subtree_bytes",
    "trace_id",
    "root_trace_id",
    "panicked",
    "active",
    "writer_circuit_open",
    "has_trace_points",
    "code_metadata_cache_size",
    "full_code_metadata_cache_size",
    "_python_serializer_code_paths",
]


def test_attributes_in_order():
    public = [name for name in vars(_vexa) if not (name.startswith("__") and name.endswith("__"))]
    assert public == ATTRIBUTES
    assert "VexaProfiler" not in dir(_vexa)
    assert _vexa.__doc__ in ("", None)


@pytest.mark.parametrize("name, signature", sorted(SIGNATURES.items()))
def test_function_signatures(name, signature):
    assert str(inspect.signature(getattr(_vexa, name))) == signature


@pytest.mark.parametrize("name, doc", sorted(DOCSTRINGS.items(), key=lambda item: item[0]))
def test_function_docstrings(name, doc):
    assert getattr(_vexa, name).__doc__ == doc


@pytest.mark.parametrize(
    "cls, methods", [(_vexa.VexaMonitor, MONITOR_METHODS), (_vexa.IdleMonitor, IDLE_METHODS)], ids=["VexaMonitor", "IdleMonitor"]
)
def test_class_methods_and_signatures(cls, methods):
    declared = [name for name, value in vars(cls).items() if callable(value) and not name.startswith("__")]
    assert declared == list(methods)
    for name, signature in methods.items():
        # "$self" in the text signature makes self positional-only.
        expected = "(self, /)" if signature == "()" else "(self, /, " + signature[1:]
        assert str(inspect.signature(getattr(cls, name))) == expected, name


def test_monitor_properties_in_order_and_read_only(make_monitor):
    declared = [name for name, value in vars(_vexa.VexaMonitor).items() if isinstance(value, type(_vexa.VexaMonitor.active))]
    assert declared == MONITOR_PROPERTIES
    monitor = make_monitor()
    for name in MONITOR_PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(monitor, name, getattr(monitor, name))
    assert _vexa.VexaMonitor.panicked.__doc__ == "Whether a callback panicked and tracing stopped without a trace."
    assert _vexa.VexaMonitor.flush_subtree_bytes.__doc__ == "Maximum buffered bytes before flushing a subtree. None means disabled."
    assert _vexa.VexaMonitor.has_trace_points.__doc__.startswith("Whether at least one ``trace_points.on_return`` target is\n")
    assert _vexa.VexaMonitor.__doc__ == ""


def test_classes_cannot_be_instantiated_directly():
    for cls in (_vexa.VexaMonitor, _vexa.IdleMonitor):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "args, culprit",
    [
        ((1, {}, "s", False), "db_path"),
        (("db", [], "s", False), "config"),
        (("db", {}, None, False), "source"),
        (("db", {}, "s", 0), "one_trace_per_test"),
        (("db", {}, "s", False, 5), "name"),
    ],
)
def test_register_monitor_names_the_bad_argument(args, culprit):
    with pytest.raises(TypeError, match=f"'{culprit}'"):
        _vexa.register_monitor(*args)


def test_register_monitor_accepts_keywords_and_dict_subclasses(db_path):
    class Config(dict):
        pass

    monitor = _vexa.register_monitor(db_path=str(db_path), config=Config(), source="s", one_trace_per_test=False, name=None)
    assert isinstance(monitor, _vexa.VexaMonitor)
    with pytest.raises(TypeError, match="missing required argument 'source'"):
        _vexa.register_monitor(str(db_path), {}, one_trace_per_test=False)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nmae'"):
        _vexa.register_monitor(str(db_path), {}, "s", False, nmae="x")


def test_register_profiler_rejects_non_callable():
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _vexa.register_profiler(object())
    assert sys.getprofile() is None


def test_register_noop_profiler_installs_a_hook_on_this_thread_only():
    seen = []

    def other():
        seen.append(sys.getprofile())

    try:
        assert _vexa.register_noop_profiler() is None
        # The native hook has no Python-visible function, but the program keeps running normally.
        assert sum(range(10)) == 45
        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
        assert seen == [None]
    finally:
        sys.setprofile(None)


def test_writer_circuit_and_encode_flag_start_clear():
    assert _vexa.writer_circuit_open() is False
    results = []
    thread = threading.Thread(target=lambda: results.append(_vexa._native_encode_in_progress()))
    thread.start()
    thread.join()
    assert results == [False]
    assert _vexa._native_encode_in_progress() is False
