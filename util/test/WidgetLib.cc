// Built twice, as two libraries, with WIDGET_NAME set to each class name.
#include "VarnexUtil/NamedFactory.h"
#include "Widget.h"

#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/stringize.hpp>

namespace Varnex::Test {
    class WIDGET_NAME : public IWidget {
       public:
        std::string kind() const override { return BOOST_PP_STRINGIZE(WIDGET_NAME); }
    };
}  // namespace Varnex::Test

// One level of indirection, so that WIDGET_NAME is expanded before pasting.
#define REGISTER_WIDGET(N) VARNEX_FACTORY(N, Varnex::Test::N, Varnex::Test::IWidget)
REGISTER_WIDGET(WIDGET_NAME)

// Looks an instance up through this library's own copy of the templates.
extern "C" __attribute__((visibility("default"))) void*
BOOST_PP_CAT(WIDGET_NAME, _lookup)(const char* type, const char* name)
{
    return Varnex::Factory::lookup<Varnex::Test::IWidget>(type, name).get();
}
