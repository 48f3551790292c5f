/*
 * Carries a trace from its inputs to storage. prepare_finished_trace stamps the description with
 * the inputs' identifiers and builds the records. finished_trace_bytes then builds the container
 * in memory and returns it. store_finished_trace instead either hands built bytes to the database
 * module or finishes a streamed capture and registers the trace. trace_name_from_stores caches the
 * name it finds in the caller's optional.
 */
#include "container/finished_trace.h"

#include "container/trace_persistence.h"
#include "core/container/trace_naming.h"

namespace vexa {

std::optional<std::string> trace_name_from_stores(const TraceInputs& inputs, const std::string& building_key,
                                                  std::optional<std::string>& name) {
  // A name found earlier is returned without touching any store.
  if (name) return name;
  const container::FrameStore* building = nullptr;
  // Scans every store; if the key occurs more than once, the last match wins.
  for (const auto& [key, store] : inputs.stores) {
    if (key == building_key) building = &store;
  }
  // With no store for the building thread, `name` stays unset, so a later call can try again.
  if (building == nullptr) return std::nullopt;
  // The index holds what the records would say, without decoding them; the
  // records are read only when a labelled record could not be observed.
  if (!building->name_index().available()) return container::name_from_records(*building);
  // Only the index result is kept in `name`; the records path above returns without storing it.
  name = container::name_from_index(building->name_index(), building->len());
  return name;
}

std::optional<FinishedTrace> prepare_finished_trace(TraceInputs inputs, std::map<std::string, uint32_t> tokens,
                                                    TraceDescription description) {
  // The caller's identifiers and start time are overwritten from the inputs, so the two always
  // agree.
  description.trace_id = inputs.trace_id;
  description.start_time = inputs.start_time;
  description.root_trace_id = inputs.root_trace_id;
  auto prepared = prepare_v3_trace_from_parts(description, inputs.threads, tokens);
  // The exception set during preparation stays pending.
  if (!prepared) return std::nullopt;
  return FinishedTrace{std::move(inputs), std::move(tokens), std::move(*prepared)};
}

PyObject* finished_trace_bytes(const FinishedTrace& trace) {
  const TraceInputs& inputs = trace.inputs;
  auto bytes = build_trace_bytes(inputs.trace_id, inputs.start_time, inputs.stores, trace.tokens, inputs.values.values,
                                 trace.prepared);
  // Null with the build's exception still set.
  if (!bytes) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), Py_ssize_t(bytes->size()));
}

bool store_finished_trace(FinishedTrace& trace, const std::string& db_path, uint64_t busy_timeout) {
  TraceInputs& inputs = trace.inputs;
  bool stored;
  // An in-memory capture is built whole and handed over as bytes; a streamed one already has its
  // frames on file and only needs finishing before its row is saved.
  if (inputs.capture->keeps_in_memory()) {
    auto bytes = build_trace_bytes(inputs.trace_id, inputs.start_time, inputs.stores, trace.tokens, inputs.values.values,
                                 trace.prepared);
    // A failed build skips the save by short-circuit, leaving the build's exception set.
    stored = bytes && save_v3_container_bytes(inputs.trace_id, *bytes, db_path, busy_timeout);
  } else {
    // The metadata row is saved only after the capture finished; `prepared` is moved out, so this
    // trace cannot be stored a second time.
    stored = finish_streamed_capture(*inputs.capture, inputs.stores, std::move(trace.prepared)) &&
             save_trace_metadata(inputs.trace_id, db_path, busy_timeout);
  }
  if (stored) return true;
  // Every failure ends here: an OSError is logged and cleared, giving true; any other exception
  // stays set and gives false.
  return log_failed_save_if_os_error(inputs.trace_id);
}

}  // namespace vexa
