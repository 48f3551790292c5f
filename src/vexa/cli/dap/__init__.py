"""``vexa dap``: the Debug Adapter Protocol over a recorded run, for VS Code, nvim-dap and any DAP client.

``server`` serves sessions over stdio or a loopback port; ``wire`` frames the
messages; ``session`` answers the requests over the replay engine
(``vexa.reading.replay``), stepping both ways; ``breakpoints`` finds the next
hit either way; ``values`` shows recorded values as variables; ``launching``
finds the trace a launch names, or records the program first.
"""
