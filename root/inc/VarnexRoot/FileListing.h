// What a ROOT file holds, as the runner's "ls" prints it. In the plug-in,
// for hosts that do not link it: they load the plug-in and look the function
// up by its plain name.
#ifndef VARNEX_ROOT_FILELISTING_H
#define VARNEX_ROOT_FILELISTING_H

#include <cstddef>

extern "C" {

// Prints the layout of a file and what it holds on standard output, as text
// or, when the JSON object options has "json": true, as one JSON object with
// the keys "file", "layout", "events", "tags", "planes" (plane letter to its
// first and last channel), "frames", "masks" and "keys". options may name
// an anode plane ("anode": "type:name", an existing configured instance)
// that places a Dravel file's channels on planes, and "entry", the event
// whose planes and masks are shown (default: the file's own choice, as
// Contents::read takes it). Returns 0 when printed;
// otherwise 1, with the reason in message (at most size bytes,
// NUL-terminated).
int varnex_root_ls(const char* filename, const char* options, char* message, size_t size);
}

#endif
