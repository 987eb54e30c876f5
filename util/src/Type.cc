/*
 * Turns a mangled C++ type name into readable text, and gives the input back unchanged when
 * demangling fails.
 */
#include "VarnexUtil/Type.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

std::string Varnex::demangle(const std::string& name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !out) {
        return name;
    }
    return out.get();
}
