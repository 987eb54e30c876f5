// The output file name of a frame writer. The name given in the
// configuration may hold one printf-style integer conversion (%d, %05d,
// %x, ...) that takes the ident of each frame written, so that every frame
// gets a file of its own; "%%" stands for a percent sign. Nothing else in
// the name is a directive: the name never reaches printf as a format.
#ifndef VARNEX_ROOT_SRC_OUTPUTNAME_H
#define VARNEX_ROOT_SRC_OUTPUTNAME_H

#include "VarnexUtil/Logging.h"

#include <string>

namespace Varnex::Root {

    class OutputName {
       public:
        OutputName() = default;
        // Throws ValueError naming who and key when the name holds any other
        // directive, more than one conversion, or, with per_frame_only, none.
        OutputName(const std::string& name, const char* who, const char* key,
                   bool per_frame_only = false);

        // Whether each frame gets a name of its own.
        bool per_frame() const { return m_conversion != '\0'; }
        const std::string& text() const { return m_text; }
        // The name for the frame of this ident; the name itself, "%%" read as
        // "%", when it takes no ident.
        std::string for_frame(int ident) const;

       private:
        std::string m_text, m_head, m_tail, m_spec;
        char m_conversion{'\0'};
    };

    // Called by a writer right before it puts frame `ident` into `path`:
    // a writer that replaces the file (replacing) while the job already put
    // an earlier frame into it warns, naming the file and the frame lost,
    // and the job counts the replacement.
    void note_frame_output(spdlog::logger& log, const char* who, const std::string& path,
                           int ident, bool replacing);

}  // namespace Varnex::Root

#endif
