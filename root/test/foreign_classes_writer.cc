// foreign_classes_writer OUT.root
//
// Writes, with ROOT and a dictionary of its own, what another program
// leaves in a file: "track", an object of a class of its own; "tracks", a
// tree whose branch holds a collection of its own class; "hforeign", a
// histogram of its own class; and "plain", a tree of numbers, and "hplain",
// a TH1F, which any reader can copy.
#include "ForeignClasses.h"

#include <exception>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: foreign_classes_writer OUT.root\n";
        return 2;
    }
    try {
        VarnexForeign::write_file(argv[1]);
    }
    catch (const std::exception& err) {
        std::cerr << "foreign_classes_writer: " << err.what() << "\n";
        return 1;
    }
    return 0;
}
