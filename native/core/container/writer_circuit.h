// The process-wide circuit breaker of the trace writer.
//
// Once a writer has made no progress for too long the circuit opens and stays
// open for the rest of the process: tracing stops rather than letting memory
// grow without bound. Thread safety: any thread.
#pragma once

#include <atomic>

namespace vexa {

inline std::atomic<bool> PROCESS_WRITER_CIRCUIT_OPEN{false};

inline bool writer_circuit_open() { return PROCESS_WRITER_CIRCUIT_OPEN.load(std::memory_order_acquire); }

}  // namespace vexa
