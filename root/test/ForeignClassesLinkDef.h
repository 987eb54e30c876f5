#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;
#pragma link C++ class VarnexForeign::Hit + ;
#pragma link C++ class std::vector < VarnexForeign::Hit> + ;
#pragma link C++ class VarnexForeign::Track + ;
#pragma link C++ class VarnexForeign::Hist + ;
#endif
