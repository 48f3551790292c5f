"""Recording a program: the tracers, running a script, child processes, and the ``record`` API."""
