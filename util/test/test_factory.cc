/*
 * Loads two plugin libraries, each holding one widget class, and checks that they and this program
 * share one registry and one set of instances. The fixture loads both once and hooks a string
 * stream to the "factory" logger; the stream is emptied before each test. The tests then reach
 * instances through exported C symbols, through factories, or through the lookup and find
 * functions. Registry and instances outlive a single test, so checks that something is absent use
 * names that no test creates.
 */
#include "VarnexUtil/NamedFactory.h"
#include "Widget.h"

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace Varnex;
using Test::IGadget;
using Test::IWidget;

namespace {

    // Loads both widget libraries once and records what the "factory" logger says.
    class FactoryTest : public ::testing::Test {
       protected:
        static void SetUpTestSuite()
        {
            auto& pm = PluginManager::instance();
            pm.add("VarnexTestWidgetA");
            pm.add("VarnexTestWidgetB");
            logged().str("");
            // The sink keeps a reference to the stream, which is why logged() holds it as a
            // static. This kind of sink takes no lock, so logging must stay on one thread.
            Log::logger("factory")->sinks().push_back(
                std::make_shared<spdlog::sinks::ostream_sink_st>(logged()));
        }
        void SetUp() override { logged().str(""); }

        static std::stringstream& logged()
        {
            static std::stringstream ss;
            return ss;
        }

        using lookup_fn = void* (*) (const char*, const char*);
        // Gives null when the library is not among the loaded plugins, so callers must check the
        // pointer before calling it.
        static lookup_fn lookup_in(const std::string& lib, const std::string& symbol)
        {
            Plugin* plugin = PluginManager::instance().get(lib);
            return plugin ? reinterpret_cast<lookup_fn>(plugin->raw(symbol)) : nullptr;
        }
    };

    // Other exception types pass through and fail the test. If nothing is thrown, the fixed text
    // at the end matches no expected message, so the comparison fails too.
    std::string message_of(const std::function<void()>& call)
    {
        try {
            call();
        }
        catch (const FactoryException& err) {
            return errmsg_of(err);
        }
        return "(no FactoryException)";
    }

}  // namespace

TEST_F(FactoryTest, OneRegistryPerInterfaceAcrossLibraries)
{
    // Each library announced its class into the same registry.
    const auto& known = Factory::registry<IWidget>().known_types();
    EXPECT_EQ(known.count("WidgetA"), 1u);
    EXPECT_EQ(known.count("WidgetB"), 1u);

    // An instance made through one library's templates is the one that the
    // other library and this program find.
    auto from_a = lookup_in("VarnexTestWidgetA", "WidgetA_lookup");
    auto from_b = lookup_in("VarnexTestWidgetB", "WidgetB_lookup");
    ASSERT_TRUE(from_a && from_b);
    // Library B makes an instance of the class that lives in library A. With a registry per
    // library, A and this program would not arrive at the same address.
    void* made_in_b = from_b("WidgetA", "shared");
    EXPECT_EQ(from_a("WidgetA", "shared"), made_in_b);
    EXPECT_EQ(Factory::lookup<IWidget>("WidgetA", "shared").get(), made_in_b);
    EXPECT_EQ(Factory::lookup<IWidget>("WidgetA", "shared")->kind(), "WidgetA");
}

TEST_F(FactoryTest, MakerMakesOneFactoryOnce)
{
    // The maker is found by its exported symbol name at run time, so that name must match what the
    // registration macro produces. The fixture has already loaded the plugin, which lets get() be
    // dereferenced directly.
    auto maker = reinterpret_cast<void* (*) ()>(
        PluginManager::instance().get("VarnexTestWidgetB")->raw("make_WidgetB_factory"));
    ASSERT_NE(maker, nullptr);
    void* first = maker();
    EXPECT_EQ(maker(), first);
    EXPECT_EQ(Factory::registry<IWidget>().lookup_factory("WidgetB"), first);
}

TEST_F(FactoryTest, CreateAndFindKeepOneInstancePerName)
{
    auto* factory = Factory::registry<IWidget>().lookup_factory("WidgetB");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->create("x"), factory->create("x"));
    EXPECT_NE(factory->create("x"), factory->create("y"));
    // Leaving the name out is the same as giving an empty one, so both reach the default instance.
    EXPECT_EQ(factory->create(), factory->create(""));
    // Unlike create, find makes nothing and reports an unknown name as null.
    EXPECT_EQ(factory->find("never-made"), nullptr);
    EXPECT_EQ(factory->find("x"), factory->create("x"));
    // The factory is shared with the other tests, so it is given the name it is registered under
    // and stays usable for them.
    factory->set_classname("WidgetB");
    EXPECT_EQ(factory->classname(), "WidgetB");
}

TEST_F(FactoryTest, LookupByTypeAndName)
{
    auto first = Factory::lookup_tn<IWidget>("WidgetA", true, false);
    EXPECT_EQ(Factory::lookup_tn<IWidget>("WidgetA:", true, false), first)
        << "no name is the default instance";
    // find_tn does not create, so this relies on the lookup above having made the default
    // instance.
    EXPECT_EQ(Factory::find_tn<IWidget>("WidgetA"), first);
    EXPECT_NE(Factory::lookup_tn<IWidget>("WidgetA:other", true, false), first);
    // With the last argument true a failure gives null; with false, as below, the same empty
    // string throws.
    EXPECT_EQ(Factory::lookup_tn<IWidget>("", true, true), nullptr);
    EXPECT_EQ(message_of([] { Factory::lookup_tn<IWidget>("", true, false); }),
              "Empty type:name string");
}

TEST_F(FactoryTest, FailuresGiveTheirMessages)
{
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
        std::string logged;
    };
    // The message must match exactly, while the log need only contain its fragment. In the last
    // case WidgetA is made but is no IGadget, so the cast fails; the two spaces after "instance:"
    // surround the empty instance name.
    const std::vector<Case> cases = {
        {"find of an instance never made", [] { Factory::find_tn<IWidget>("WidgetA:missing"); },
         "NamedFactory: Failed to find instance \"missing\" of class \"WidgetA\"",
         "NamedFactory: Failed to find instance \"missing\" of class \"WidgetA\""},
        {"a class that no library provides",
         [] { Factory::lookup<IWidget>("NoSuchWidget", "n", true, false); },
         "No factory for class NoSuchWidget", "no plugin for \"NoSuchWidget\""},
        {"a class without the interface",
         [] { Factory::lookup<IGadget>("WidgetA", "", true, false); },
         "NamedFactory: Failed to cast instance:  of class WidgetA c++ type: "
         "std::shared_ptr<Varnex::Interface> to std::shared_ptr<Varnex::Test::IGadget>",
         "Failed to cast instance"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that text logged by an earlier one cannot satisfy the search.
        logged().str("");
        ::testing::internal::CaptureStderr();
        // The captured stderr is thrown away. message_of catches the expected exception, so the
        // capture is ended before the next case starts one; GoogleTest allows just one at a time.
        const std::string msg = message_of(c.call);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(msg, c.message) << c.what;
        EXPECT_NE(logged().str().find(c.logged), std::string::npos) << c.what << "\n"
                                                                    << logged().str();
    }
}

TEST_F(FactoryTest, MissingFactoryWritesItsLineAndNulloptStaysQuiet)
{
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(Factory::lookup<IWidget>("Nowhere", "inst", true, false), FactoryException);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Varnex::NamedFactory: no factory for class \"Nowhere\", (instance \"inst\"\n"),
              std::string::npos);
    EXPECT_NE(logged().str().find("no factory for class \"Nowhere\" (instance \"inst\")"),
              std::string::npos);

    // Without this reset, the "no factory" text logged by the throwing call would break the check
    // that it is absent here.
    logged().str("");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Factory::lookup<IWidget>("Nowhere", "inst", true, true), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Varnex::NamedFactory"),
              std::string::npos);
    EXPECT_NE(logged().str().find("no plugin for \"Nowhere\""), std::string::npos);
    EXPECT_EQ(logged().str().find("no factory for class"), std::string::npos);
    // The last argument covers a failed cast as well as a missing factory.
    EXPECT_EQ(Factory::lookup<IGadget>("WidgetA", "", true, true), nullptr);
}

TEST_F(FactoryTest, EmptyClassNameIsLoggedWithTheInterface)
{
    EXPECT_EQ(Factory::registry<IWidget>().lookup_factory(""), nullptr);
    EXPECT_NE(logged().str().find("no class name given for type \"Varnex::Test::IWidget\""),
              std::string::npos)
        << logged().str();
}

TEST_F(FactoryTest, UnknownPluginNamesTheFoldersSearched)
{
    try {
        PluginManager::instance().add("NoSuchPlugin");
        FAIL();
    }
    catch (const IOError& err) {
        // The plugin name is turned into a file name, with "lib" before it and ".so" after it, and
        // the message must contain that.
        EXPECT_NE(errmsg_of(err).find("libNoSuchPlugin.so"), std::string::npos);
    }
}
