// Defines the one symbol that varnex_test_needs_gone calls, returning a constant 1.
extern "C" int varnex_test_gone() { return 1; }
