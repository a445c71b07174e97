// Shared pieces of the GUI tests.
