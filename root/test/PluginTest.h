// Shared set-up of the tests of the plug-in's components: the plug-ins are
// loaded the way the host loads them, and every test runs in a temporary
// directory of its own, so the files it writes never meet another test's.
#ifndef VARNEX_ROOT_TEST_PLUGINTEST_H
#define VARNEX_ROOT_TEST_PLUGINTEST_H

#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace Varnex::Root::Test {

    inline void load_plugins()
    {
        PluginManager::instance().add("VarnexHost");
        PluginManager::instance().add("VarnexRoot");
    }

    // Factories keep instances for the life of the process, so each request
    // gets a name not used before.
    inline std::string fresh_name()
    {
        static int count = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info ? info->name() : "instance") + "-" + std::to_string(++count);
    }

    // A component as a node and as a configurable, made as the host makes it.
    template <class Node>
    struct Component {
        std::shared_ptr<Node> node;
        std::shared_ptr<IConfigurable> cfg;

        // As the host does it: the defaults with the given values laid over.
        void configure(const Configuration& overlay)
        {
            cfg->configure(update(cfg->default_configuration(), overlay));
        }
    };

    template <class Node>
    Component<Node> component(const std::string& type)
    {
        const std::string name = fresh_name();
        return {Factory::lookup<Node>(type, name), Factory::lookup<IConfigurable>(type, name)};
    }

    class InTempDir : public ::testing::Test {
       protected:
        void SetUp() override
        {
            load_plugins();
            std::string tmpl =
                (std::filesystem::temp_directory_path() / "varnex-root-XXXXXX").string();
            ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
            m_dir = tmpl;
            m_previous = std::filesystem::current_path();
            std::filesystem::current_path(m_dir);
        }
        void TearDown() override
        {
            std::filesystem::current_path(m_previous);
            std::filesystem::remove_all(m_dir);
        }

        // Names of the entries of the test's directory.
        std::vector<std::string> files() const
        {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
                names.push_back(entry.path().filename().string());
            }
            std::sort(names.begin(), names.end());
            return names;
        }

        std::filesystem::path m_dir, m_previous;
    };

    template <class Param>
    class InTempDirWithParam : public InTempDir, public ::testing::WithParamInterface<Param> {
    };

}  // namespace Varnex::Root::Test

#endif
