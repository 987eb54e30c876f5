/*
 * Parses a configured output name once, in the constructor, into literal text before and after its
 * one integer conversion, then builds each frame's name from those parts. A refused name throws,
 * so the parts that for_frame uses have passed the scan. The last function is separate: it reports
 * each write to Outputs and warns when an earlier frame is lost.
 */
#include "OutputName.h"

#include "VarnexUtil/Outputs.h"
#include "VarnexUtil/Raise.h"

#include <cctype>
#include <cstdio>
#include <string_view>

using namespace Varnex;

namespace {

    constexpr std::string_view flags = "-+ #0";
    constexpr std::string_view conversions = "diouxX";
    // A longer name than the system's path limit cannot be opened anyway.
    constexpr int max_width = 4096;

    // The name with each "%%" made one "%".
    std::string literal(std::string_view text)
    {
        // Skips whatever follows a '%' without looking at it, so the text must already be known to
        // hold only paired ones.
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            out += text[i];
            if (text[i] == '%') {
                ++i;
            }
        }
        return out;
    }

}  // namespace

Root::OutputName::OutputName(const std::string& name, const char* who, const char* key,
                             bool per_frame_only)
  : m_text(name)
{
    auto refuse = [&](const char* why) {
        // The name goes in as an argument, so its own percent signs are not read as directives
        // here.
        raise<ValueError>("%s: \"%s\" \"%s\" %s; a name may hold one integer conversion such as "
                          "%%d or %%04d, which takes each frame's ident, and %%%% for a percent "
                          "sign",
                          who, key, name, why);
    };
    if (name.find('\0') != std::string::npos) {
        refuse("holds a NUL character");
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            continue;
        }
        const size_t start = i++;
        if (i < name.size() && name[i] == '%') {
            continue;
        }
        // '0' counts as a flag, so "%04d" leaves only the 4 for the width.
        while (i < name.size() && flags.find(name[i]) != std::string_view::npos) {
            ++i;
        }
        int width = 0;
        while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) {
            width = 10 * width + (name[i] - '0');
            // Tested at each digit, so a long run of digits cannot overflow the int.
            if (width > max_width) {
                refuse("has a conversion wider than any file name");
            }
            ++i;
        }
        // Also catches a lone '%' at the end, a precision and length modifiers such as "%ld".
        if (i == name.size() || conversions.find(name[i]) == std::string_view::npos) {
            refuse("holds a directive that is no integer conversion");
        }
        if (m_conversion) {
            refuse("holds more than one conversion");
        }
        m_conversion = name[i];
        // "run%%_%04d.root" gives head "run%_", spec "%04d" and tail ".root".
        m_head = literal(std::string_view(name).substr(0, start));
        m_spec = name.substr(start, i + 1 - start);
        m_tail = name.substr(i + 1);
    }
    if (!m_conversion) {
        if (per_frame_only) {
            refuse("holds no conversion");
        }
        m_head = literal(name);
    }
    else {
        // Left raw until now because the loop had yet to check the text after the conversion.
        m_tail = literal(m_tail);
    }
}

std::string Root::OutputName::for_frame(int ident) const
{
    if (!m_conversion) {
        return m_head;
    }
    // m_spec is one conversion made of checked characters only.
    const bool is_signed = m_conversion == 'd' || m_conversion == 'i';
    // Room for the widest padding allowed, or for an int's digits, sign and prefix.
    char number[max_width + 32];
    if (is_signed) {
        std::snprintf(number, sizeof number, m_spec.c_str(), ident);
    }
    else {
        // An unsigned conversion must be given an unsigned argument.
        std::snprintf(number, sizeof number, m_spec.c_str(), static_cast<unsigned>(ident));
    }
    return m_head + number + m_tail;
}

void Root::note_frame_output(spdlog::logger& log, const char* who, const std::string& path,
                             int ident, bool replacing)
{
    const auto earlier = Outputs::frame_written(path, ident, replacing);
    if (replacing && earlier) {
        log.warn("{}: replacing {}, written for frame {} earlier in this job: frame {} is lost "
                 "(a name with %d gives each frame a file of its own)",
                 who, path, *earlier, *earlier);
    }
}
