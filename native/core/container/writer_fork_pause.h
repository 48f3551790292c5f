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
// The registry's lock is only ever held briefly: callers may hold a
// capture's lock or the interpreter lock. Forks made by several threads at
// once overlap: the writers resume when the last of them calls
// `resume_all`. A writer started during a pause is not paused (its thread
// then goes into the child's fork as it always did).
//
// Thread safety: any thread. In a forked child the registry starts empty.
#pragma once

namespace vexa::container {

class TraceWriter;

namespace writer_fork_pause {

void add(TraceWriter* writer);
void forget(TraceWriter* writer);

void pause_all();
// Undoes one `pause_all`; unmatched calls do nothing.
void resume_all();

}  // namespace writer_fork_pause
}  // namespace vexa::container
