// Pausing every trace writer thread of the process around a fork.
//
// A fork made while Vexa's writer threads run would find the process
// multi-threaded (Python 3.12+ warns about it on stderr, which the program
// never asked for) and would copy a writer's locks in whatever state the
// thread had them. The interpreter's before-fork hook calls `pause_all`,
// which ends every writer thread after its current command; the
// after-fork-in-parent hook calls `resume_all`, which starts new threads
// that carry on where those stopped. The child keeps none of them.
//
// The registry's lock is held from `pause_all` to `resume_all`, so a writer
// started or dropped meanwhile waits for the fork to end. Only the forking
// thread calls `pause_all` and `resume_all`; `add` and `forget` come from
// any thread. In a forked child the registry starts empty.
#pragma once

namespace vexa::container {

class TraceWriter;

namespace writer_fork_pause {

void add(TraceWriter* writer);
void forget(TraceWriter* writer);

// Does nothing when the calling thread already holds the pause.
void pause_all();
// Does nothing unless the calling thread holds the pause.
void resume_all();

}  // namespace writer_fork_pause
}  // namespace vexa::container
