// The histogram dump layout: one file per frame holding one time-versus-
// channel histogram per wire plane, named after the plane's ident. The sink
// and the file listings take the names and axis titles from here.
#ifndef VARNEX_ROOT_HISTFRAMELAYOUT_H
#define VARNEX_ROOT_HISTFRAMELAYOUT_H

#include <string>

namespace Varnex::Root::HistFrame {

    // How listings call the layout.
    inline constexpr const char* layout_name = "histframe";

    // "plane" + the plane ident (WirePlaneId::ident(), negative for channels
    // the anode cannot place), titled "Plane " + ident.
    std::string hist_name(int plane_ident);
    std::string hist_title(int plane_ident);
    // The plane ident of a name made by hist_name(); false for any other name.
    bool parse_hist_name(const std::string& name, int& plane_ident);

    inline constexpr const char* time_axis_title = "time [us]";
    inline constexpr const char* channel_axis_title = "channel";
    // What the contents are once every sample is divided by units: with the
    // toolkit's millivolt, millivolts.
    std::string value_axis_title(double units);

}  // namespace Varnex::Root::HistFrame

#endif
