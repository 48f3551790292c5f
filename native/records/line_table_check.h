// The once-per-process line-table check: confirms on a probe function that
// the code-object fields the fast line lookup reads sit where it assumes,
// that the table agrees with `PyCode_Addr2Line`, and that line
// instrumentation shows where expected. Only then (state 2) does
// `CodeLines::frame_line` answer from its table; otherwise lines come from
// the interpreter. Each supported version has its own expected code layout
// (records/interpreter_layout.h); a code type of another size ends the check
// as unsupported at once.
//
// Contract: needs the interpreter lock. Errors inside the check never reach
// a caller: they make the verdict unsupported.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/lines/line_table_check_state.h"

namespace vexa::co_monitoring {

inline constexpr std::string_view kProbeScript =
    "import sys, types\n"
    "monitoring = sys.monitoring\n"
    "probe = next(c for c in compile('def probe(a, b):\\n    x = (a +\\n         b)\\n    "
    "return x\\n', '<vexa line table check>', 'exec').co_consts if isinstance(c, "
    "types.CodeType))\n"
    "probe = probe.replace(co_qualname='vexa.line_table_probe')\n"
    "tool = next((t for t in (5, 4, 3, 2, 1, 0) if monitoring.get_tool(t) is None), None)\n"
    "ambient_line = sys.gettrace() is not None or any(\n"
    "    monitoring.get_events(t) & monitoring.events.LINE for t in range(6))\n";

// The process-wide state (see core/lines/line_table_check_state.h), read
// by every fast line lookup.
inline constinit lines::LineTableCheckState g_check_state;
inline lines::LineTableCheckState& check_state() { return g_check_state; }

// Runs the check when the state still equals `expected` (0 or 4); returns
// whether the table lookup is supported.
bool run_check(uint8_t expected);

// The check's verdict, without touching the state.
lines::CheckVerdict check_verdict();

// The probe script's part of the check alone (its steps before any raw
// read): a verdict when it ends the check there (no free tool:
// unsupported; line events already on: inconclusive), nothing when the
// check would go on. Lets tests drive those steps on any interpreter.
std::optional<lines::CheckVerdict> probe_prelude_verdict();

}  // namespace vexa::co_monitoring
