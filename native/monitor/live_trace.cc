#include "monitor/live_trace.h"

#include "core/container/process_stamp.h"
#include "core/ids/trace_id.h"
#include "python/gil.h"

namespace vexa {

TraceInputs take_trace_inputs(const LiveTrace& live) {
  TraceInputs inputs;
  {
    auto flush_mutex = live.flush_lock.for_this_process();
    auto flush = py::lock_releasing_gil(*flush_mutex);
    // The identifier lock is held only up to the swap of the capture: it is
    // taken by threads that hold the interpreter lock, so it must never be
    // held while this thread waits for a store's lock below.
    std::unique_lock ids(live.ids_mutex);
    inputs.start_time = live.start_time();
    FrameBufferRegistry::Taken taken = live.registry.take_all([&] {
      std::lock_guard capture_lock(live.capture_mutex);
      const bool forked_child = !is_current_process(live.capture->process_stamp());
      if (forked_child) {
        // Never write into the parent's snapshot file: keep what was
        // recorded here in memory and start a trace of our own.
        live.capture->keep_in_memory();
        live.trace_id = new_trace_id();
        live.root_trace_id = live.trace_id;
      }
      inputs.trace_id = live.trace_id;
      inputs.root_trace_id = live.root_trace_id;
      // The next trace gets an identifier of its own, so that saving it
      // never replaces this one's file.
      live.trace_id = new_trace_id();
      auto next = container::TraceCapture::for_trace(live.db_path, live.trace_id, inputs.start_time);
      if (forked_child || live.capture->keeps_in_memory()) next->keep_in_memory();
      inputs.capture = std::exchange(live.capture, std::move(next));
    });
    ids.unlock();
    inputs.threads = std::move(taken.threads);
    for (auto& [key, buffer] : taken.buffers) {
      auto lock = py::lock_releasing_gil(buffer->mutex);
      if (!buffer->store) continue;
      container::FrameStore store = std::move(*buffer->store);
      buffer->store.reset();
      std::erase_if(inputs.stores, [&](const auto& entry) { return entry.first == key; });
      inputs.stores.emplace_back(key, std::move(store));
    }
    live.after_taking();
  }
  return inputs;
}

}  // namespace vexa
