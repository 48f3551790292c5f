// The costly-repr guard: types whose __repr__ takes too long or writes too
// much text (see core/repr_cost/cost_table.h for the budget) are recorded
// in the short form "<QUALNAME object ADDRESS>" for the rest of the run.
//
// The encoder asks `over_budget` before running a Python __repr__ while a
// tracer records, and reports each repr's time and text size with
// `account`. The host package lists the types put over budget
// (`_costly_reprs`) to tell the user once, and names the types whose full
// reprs are wanted whatever they cost ("*": every type).
//
// Contract: everything needs the interpreter lock. Types are held weakly.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vexa::costly_reprs {

// Whether values of `type` are to be recorded in the short form.
bool over_budget(PyTypeObject* type);

// Adds a finished repr of `type`: its time and its text's length.
void account(PyTypeObject* type, int64_t ns, uint64_t length);

}  // namespace vexa::costly_reprs
