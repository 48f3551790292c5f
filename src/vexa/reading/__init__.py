"""Reading a trace: the call tree, and showing, exporting, viewing and comparing traces."""
