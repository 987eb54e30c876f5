// Pictures of frame files (viewer format, histogram dumps, Dravel files), in
// libVarnexRootPlot.so beside the plug-in, for hosts that do not link it:
// they load the library and look the function up by its plain name.
#ifndef VARNEX_ROOT_FRAMEPLOT_H
#define VARNEX_ROOT_FRAMEPLOT_H

#include <cstddef>

extern "C" {

// Draws the frames of a file with ROOT in batch mode: channel across, tick
// up, one PNG per plane and tag in the folder "output", or one per tag with
// the planes side by side ("planes": true). The JSON object options may
// hold "output" (default "."), "tags" (a list; default all), "channels"
// ([first, last], both drawn), "ticks" ([from, to]), "zrange" ([low,
// high]), each end of a range null for open, "size" ([width, height] in
// pixels), "planes", "entry" (the event of a Dravel file, default 0, or the
// frame of a viewer file holding frames as cycles, default the newest) and
// "anode" (the "type:name" of a configured anode plane that places a Dravel
// file's channels). Prints each file written on standard output. Returns 0
// when all were written; otherwise 1, with the reason in message (at most
// size bytes, NUL-terminated).
int varnex_root_plot(const char* filename, const char* options, char* message, size_t size);
}

#endif
