// The interpreter's at-fork hooks that pause the trace writer threads
// around `os.fork()` (see core/container/writer_fork_pause.h).
//
// The hooks must be the interpreter's, not pthread_atfork's: the interpreter
// counts the process's threads after fork() returns in the parent, before
// its own after-fork hooks run, and a writer restarted from a pthread_atfork
// handler would already be counted.
//
// Needs the interpreter lock.
#pragma once

namespace vexa {

// Registers the hooks with os.register_at_fork, once per process. False with
// an exception set when that fails.
[[nodiscard]] bool install_writer_fork_hooks();

}  // namespace vexa
