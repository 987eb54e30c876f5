// Header of the writer's dictionary: the collections named in TamrelWriterLinkDef.h.
#include <vector>
