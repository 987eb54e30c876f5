// Pictures of viewer-format files, in libVarnexRootPlot.so beside the
// plug-in, for hosts that do not link it: they load the library and look the
// function up by its plain name.
#ifndef VARNEX_ROOT_LUMRIXPLOT_H
#define VARNEX_ROOT_LUMRIXPLOT_H

#include <cstddef>

extern "C" {

// Renders every frame histogram of a viewer-format file (channel against
// tick, with a colour scale, plane and tag in the title) as DIR/<name>.png,
// with ROOT in batch mode, and prints each file written on standard output.
// Returns 0 when all were written; otherwise 1, with the reason in message
// (at most size bytes, NUL-terminated): a file that cannot be read, one that
// holds no frame histogram, a picture that could not be written.
int varnex_lumrix_plot(const char* filename, const char* outdir, char* message, size_t size);
}

#endif
