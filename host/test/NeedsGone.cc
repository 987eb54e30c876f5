// A plug-in whose own file is there but one of the libraries it needs is
// not where the loader looks, as when ROOT is moved away from under an
// installed runner.
extern "C" int varnex_test_gone();

extern "C" int varnex_test_needs_gone() { return varnex_test_gone(); }
