// Header of the dictionary VarnexRootDict: the collections named in LinkDef.h.
#include <vector>
