// The nested lists the prototype's trees hold; the writer brings its own
// streamers instead of borrowing the plug-in's.
#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;
#pragma link C++ class std::vector < std::vector < int>> + ;
#endif
