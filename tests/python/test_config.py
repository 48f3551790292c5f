"""Configuration: the native parsing of the config dict, and the host package's config.toml."""

import math
import subprocess
import sys

import pytest

from vexa import _vexa_testing as testing
from vexa import config as host_config

MAX_VALUE_ERROR = "^max_value_mb must be a non-negative number or false$"
FLUSH_ERROR = "^flush_subtree_mb must be a non-negative number or false$"


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, 67108864),
        ({"max_value_mb": 0.5}, 524288),
        ({"max_value_mb": 0}, 0),
        ({"max_value_mb": -0.0}, 0),
        ({"max_value_mb": 1}, 1048576),
        ({"max_value_mb": False}, None),
        ({"max_value_mb": None}, None),
        ({"max_value_mb": 2**43 - 1}, (2**43 - 1) * 2**20),
    ],
)
def test_max_value_bytes(config, expected):
    assert testing.max_value_bytes(config) == expected


@pytest.mark.parametrize("value", [True, -1, math.nan, math.inf, 2**43, 10**400, "1", [1]])
def test_max_value_bytes_rejects(value):
    with pytest.raises(ValueError, match=MAX_VALUE_ERROR):
        testing.max_value_bytes({"max_value_mb": value})


MAX_ITEMS_ERROR = "^max_value_items must be a non-negative integer or false$"


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, None),
        ({"max_value_items": 0}, 0),
        ({"max_value_items": 10_000}, 10_000),
        ({"max_value_items": 2**64 - 1}, 2**64 - 1),
        ({"max_value_items": False}, None),
        ({"max_value_items": None}, None),
    ],
)
def test_max_value_items(config, expected):
    assert testing.max_value_items(config) == expected


@pytest.mark.parametrize("value", [True, -1, 2**64, 1.0, "5", [1]])
def test_max_value_items_rejects(value):
    with pytest.raises(ValueError, match=MAX_ITEMS_ERROR):
        testing.max_value_items({"max_value_items": value})


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, (524288000, 457179136)),
        ({"flush_subtree_mb": None}, (None, 0)),
        ({"flush_subtree_mb": False}, (None, 0)),
        ({"flush_subtree_mb": 0}, (0, 0)),
        ({"flush_subtree_mb": 0.5}, (524288, 0)),  # below 1 MiB: always armed
        ({"flush_subtree_mb": 64}, (67108864, 0)),  # threshold - 64 MiB saturates at 0
        ({"flush_subtree_mb": 1024}, (1073741824, 1073741824 - 134217728)),  # 1/8 beats 64 MiB
        ({"flush_subtree_mb": 2.0**44}, (2**64 - 1, 2**64 - 2**61)),  # exactly 2^64 gives the largest value
    ],
)
def test_flush_subtree_bytes(config, expected):
    assert testing.flush_subtree_bytes(config) == expected


@pytest.mark.parametrize(
    "value, message",
    [
        (True, "^flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the threshold$"),
        (-1, FLUSH_ERROR),
        (math.nan, FLUSH_ERROR),
        (-math.inf, FLUSH_ERROR),
        ("big", FLUSH_ERROR),
        (2.0**44 * 1.0001, "^flush_subtree_mb is too large for this platform$"),
    ],
)
def test_flush_subtree_bytes_rejects(value, message):
    with pytest.raises(ValueError, match=message):
        testing.flush_subtree_bytes({"flush_subtree_mb": value})


@pytest.mark.parametrize(
    "config, error",
    [
        ({"line_events": 1}, TypeError),
        ({"omit_return_locals": "yes"}, TypeError),
        ({"lightweight_repr": None}, TypeError),
        ({"sqlite_busy_timeout": -1}, OverflowError),
        ({"sqlite_busy_timeout": 2**64}, OverflowError),
        ({"sqlite_busy_timeout": 1.5}, TypeError),
        ({1: "non-string key"}, TypeError),
        ({"max_value_mb": True}, ValueError),
        ({"max_value_items": -5}, ValueError),
        ({"flush_subtree_mb": True}, ValueError),
    ],
)
def test_bad_configuration_fails_construction(make_monitor, config, error):
    with pytest.raises(error):
        make_monitor(config)


@pytest.mark.parametrize("timeout", [-1, 2**64])
def test_an_unusable_busy_timeout_is_named(make_monitor, timeout):
    with pytest.raises(OverflowError, match=r"'sqlite_busy_timeout' must be a non-negative int below 2\*\*64"):
        make_monitor({"sqlite_busy_timeout": timeout})


def test_to_dict_skips_tracer_keys_and_reports_unsupported_values():
    code = (
        "from vexa import _vexa_testing as t\n"
        "print(t.config_to_dict({'a': None, 'b': 's', 'c': True, 'd': 7, 'e': 1.5, 'big': 2**70,"
        " 'bad\"key': [1], 'filters': {}, 'auto_emit': 1, 'processors': [], 'trace_points': {},"
        " 'flush_subtree_mb': 5}))\n"
    )
    code += "t.config_to_dict({'bad\"key': [1]})\n"  # a second save of the same configuration
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # The tool's line goes to standard error, once: never into the program's output.
    assert result.stderr == 'unsupported config type: "bad\\"key"\n'
    (line,) = result.stdout.splitlines()
    assert eval(line) == [("a", None), ("b", "s"), ("c", True), ("d", 7), ("e", 1.5), ("big", float(2**70))]


def test_host_dict_for_trace_points():
    config = {"x": [1], "filters": {}, "auto_emit": 1, "processors": [], "trace_points": {}, "flush_subtree_mb": 5}
    assert testing.config_host_dict(config) == {"x": [1], "use_monitoring": True, "use_native": True}


@pytest.mark.parametrize(
    "trace_points, has_targets",
    [
        ({"on_return": ["f", 3]}, True),
        ({"on_return": []}, False),
        ({"on_return": "f"}, False),
        (["f"], False),
    ],
)
def test_trace_point_targets(make_monitor, trace_points, has_targets):
    assert make_monitor({"trace_points": trace_points}).has_trace_points is has_targets


def test_serializer_depth_follows_installed_msgpack():
    import msgpack

    major, minor = msgpack.version[:2]
    expected = 1024 if (major, minor) > (1, 1) else 511
    assert testing.serializer_max_depth() == expected


# --- the host package's config.toml -----------------------------------------------


def test_host_config_defaults_and_overrides(tmp_path):
    assert host_config.load_config(tmp_path) == host_config.DEFAULT_CONFIG
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text(
        'max_value_mb = false\nline_events = true\ncustom = "kept"\n[filters]\nignore_frames = ["/vendored/"]\n'
    )
    config = host_config.load_config(tmp_path)
    assert config["max_value_mb"] is False
    assert config["line_events"] is True
    assert config["custom"] == "kept"
    assert config["filters"] == {"include": [], "exclude": [], "all": False, "include_frames": [],
                                 "ignore_frames": ["/vendored/"]}
    assert host_config.DEFAULT_CONFIG["filters"]["ignore_frames"] == []


def test_written_template_is_the_defaults(tmp_path):
    path = host_config.write_default_config(tmp_path)
    assert path == tmp_path / ".vexa" / "config.toml"
    assert host_config.load_config(tmp_path) == host_config.DEFAULT_CONFIG
    path.write_text("max_value_mb = 1\n")
    host_config.write_default_config(tmp_path)  # never overwrites the user's file
    assert path.read_text() == "max_value_mb = 1\n"


@pytest.mark.parametrize(
    "text, message",
    [
        ("max_value_mb = true", "max_value_mb must be a non-negative number or false"),
        ("max_value_items = -1", "max_value_items must be a non-negative integer or false"),
        ("max_value_items = 2.5", "max_value_items must be a non-negative integer or false"),
        ("sqlite_busy_timeout = -3", "sqlite_busy_timeout"),
        ("line_events = 1", "line_events must be true or false"),
        ("filters = 3", r"\[filters\] must be a table"),
        ("[trace_points]\non_return = [1]", "trace_points.on_return must be a list of strings"),
        ("max_value_mb = ", "config.toml"),
        ("max_value_mb = inf", "max_value_mb must be a non-negative number or false, not inf"),
        ("max_value_mb = 8796093022208", "max_value_mb must be"),  # 2**43 MiB is 2**63 bytes
        ("flush_subtree_mb = nan", "flush_subtree_mb must be a non-negative number or false, not nan"),
        ("sqlite_busy_timeout = 2147484", "sqlite_busy_timeout must be a whole number of seconds from 0 to 2147483"),
        ("sqlite_busy_timeout = 9223372036854775807", "from 0 to 2147483, not 9223372036854775807"),
    ],
)
def test_host_config_errors_name_the_problem(tmp_path, text, message):
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text(text)
    with pytest.raises(host_config.ConfigError, match=message):
        host_config.load_config(tmp_path)


def test_unknown_keys_are_told_with_the_file(tmp_path, caplog):
    (tmp_path / ".vexa").mkdir()
    path = tmp_path / ".vexa" / "config.toml"
    path.write_text('omit_return_local = true\n[unknown_table]\nx = 1\n[filters]\nignore = ["a"]\n')
    with caplog.at_level("WARNING", logger="vexa"):
        config = host_config.load_config(tmp_path)
    assert [record.getMessage() for record in caplog.records] == [
        f"{path}: unknown key 'omit_return_local' is not a Vexa setting (kept with the traces' settings)",
        f"{path}: unknown key 'unknown_table' is ignored",
        f"{path}: unknown key 'filters.ignore' is ignored",
    ]
    assert "unknown_table" not in config and config["filters"] == host_config.DEFAULT_CONFIG["filters"]


def vexa_run(cwd, *args):
    return subprocess.run([sys.executable, "-m", "vexa", "run", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize(
    "text, status, message",
    [
        ("[unknown_table]\nx = 1\n", 0, "unknown key 'unknown_table' is ignored"),
        ("max_value_mb = inf\n", 2, "max_value_mb must be a non-negative number or false, not inf"),
        ("sqlite_busy_timeout = 99999999999999999\n", 2, "sqlite_busy_timeout must be a whole number"),
    ],
)
def test_configuration_trouble_is_one_line_on_stderr(tmp_path, text, status, message):
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text(text)
    (tmp_path / "p.py").write_text("print('program output')\n")
    result = vexa_run(tmp_path, "p.py")
    assert result.returncode == status
    assert result.stdout == ("program output\n" if status == 0 else "")
    assert "Traceback" not in result.stderr
    assert sum(message in line for line in result.stderr.splitlines()) == 1, result.stderr
    assert all(line.startswith("vexa") for line in result.stderr.splitlines()), result.stderr


def test_a_dangling_config_link_writes_nothing_outside(tmp_path):
    project = tmp_path / "project"
    (project / ".vexa").mkdir(parents=True)
    (project / ".vexa" / "config.toml").symlink_to(tmp_path / "elsewhere.toml")
    (project / "p.py").write_text("print('ok')\n")
    result = vexa_run(project, "p.py")
    assert result.returncode == 0 and result.stdout == "ok\n"
    assert not (tmp_path / "elsewhere.toml").exists()
    assert "symbolic link to a missing file" in result.stderr
