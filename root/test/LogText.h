// The texts of the lines that loggers wrote to a captured stream, without
// the time, level and logger name in front of each, so that tests compare
// what a component says.
#ifndef VARNEX_ROOT_TEST_LOGTEXT_H
#define VARNEX_ROOT_TEST_LOGTEXT_H

#include "VarnexAux/FileReport.h"

#include <filesystem>
#include <regex>
#include <string>

namespace Varnex::Root::Test {

    inline std::string log_text(const std::string& captured)
    {
        static const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] [TDIWEC] \[[^\]]*\] )",
                                       std::regex::multiline);
        return std::regex_replace(captured, prefix, "");
    }

    // The start of a sink's report of a file, with the size that the file
    // has on disk.
    inline std::string wrote_line(const std::string& file)
    {
        return "wrote " + file + " (" + Aux::size_text(std::filesystem::file_size(file)) + ", ";
    }

}  // namespace Varnex::Root::Test

#endif
