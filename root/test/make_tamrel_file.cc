// make_tamrel_file OUT.root [NEVENTS [CLUSTERS [BLOBS_PER_CLUSTER]]]
//
// Writes a prototype-reconstruction file of realistic events for the
// example job and the benchmark.
#include "TamrelWriter.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char* argv[])
{
    if (argc < 2 || argc > 5) {
        std::cerr << "usage: make_tamrel_file OUT.root [NEVENTS [CLUSTERS [BLOBS_PER_CLUSTER]]]\n";
        return 2;
    }
    Varnex::Root::Test::RealisticPlan plan;
    // Same order as the command line: argv[3] goes to fields[1], nclusters. The argc limit of 5
    // keeps the index within the array, and counts not given keep the plan's defaults.
    int* fields[3] = {&plan.nevents, &plan.nclusters, &plan.blobs_per_cluster};
    for (int ind = 2; ind < argc; ++ind) {
        char* end = nullptr;
        const long value = std::strtol(argv[ind], &end, 10);
        // "5x" stops at the x, an empty argument gives 0, and strtol clamps overflow to the limits
        // of long, so all three fail here and the cast to int loses nothing.
        if (*end || value < 1 || value > 10000000) {
            std::cerr << "make_tamrel_file: \"" << argv[ind] << "\" is not a positive count\n";
            return 2;
        }
        *fields[ind - 2] = static_cast<int>(value);
    }
    try {
        Varnex::Root::Test::write_tamrel(argv[1], Varnex::Root::Test::realistic(plan));
    }
    catch (const std::exception& err) {
        std::cerr << "make_tamrel_file: " << err.what() << "\n";
        return 1;
    }
    return 0;
}
