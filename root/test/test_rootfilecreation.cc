/*
 * Exercises two factory-made filters that create a ROOT file when configured and pass depos or
 * frames through unchanged when called. The parameterised suites run the same checks on both types
 * through IConfigurable, laying a small overlay over the filter's defaults and then inspecting the
 * file on disk. Calls with data go through the typed filter interfaces, since the two kinds take
 * different pointers. The other tests cover object identity and lookups under the wrong interface.
 */
#include "LogText.h"
#include "PluginTest.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IDepoFilter.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"

#include <TFile.h>
#include <TNamed.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace Varnex;
using Root::Test::InTempDir;
using Root::Test::InTempDirWithParam;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

    // Each string is both the factory type name and part of a generated test name, so it may hold
    // only letters, digits and underscores.
    const std::vector<std::string> filter_types{"RootfileCreation_depos",
                                                "RootfileCreation_frames"};

    struct Depo : IDepo {
        double time() const override { return 1.0; }
        double charge() const override { return 2.0; }
        double energy() const override { return 3.0; }
    };

    std::shared_ptr<IConfigurable> new_filter(const std::string& type)
    {
        return Factory::lookup<IConfigurable>(type, Root::Test::fresh_name());
    }

    // An empty mode leaves root_file_mode out, so the default underneath survives the update:
    // file_cfg("out.root") still ends up with RECREATE.
    Configuration file_cfg(const std::string& name, const std::string& mode = "")
    {
        Configuration cfg;
        cfg["output_filename"] = name;
        if (!mode.empty()) {
            cfg["root_file_mode"] = mode;
        }
        return cfg;
    }

    // Returns -1 for a file that cannot be opened, which keeps it apart from 0, a readable file
    // without keys.
    int nkeys(const std::string& name)
    {
        std::unique_ptr<TFile> file(TFile::Open(name.c_str(), "READ"));
        if (!file || file->IsZombie()) {
            return -1;
        }
        return file->GetListOfKeys()->GetSize();
    }

    void add_object(const std::string& name)
    {
        // Opening the file makes it ROOT's current directory, and that is where Write puts the
        // object, so the open has to come first.
        std::unique_ptr<TFile> file(TFile::Open(name.c_str(), "UPDATE"));
        TNamed("kept", "an object written by someone else").Write();
        file->Close();
    }

    std::string bytes_of(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

}  // namespace

class RootfileCreation : public InTempDirWithParam<std::string> {};

TEST_P(RootfileCreation, DefaultConfigurationListsTheFileModeAndCompression)
{
    const Configuration cfg = new_filter(GetParam())->default_configuration();
    EXPECT_EQ(cfg.getMemberNames(),
              (std::vector<std::string>{"compression", "output_filename", "root_file_mode"}));
    // A missing key would read as null too, so the name list above is what proves that compression
    // is present.
    EXPECT_TRUE(cfg["compression"].isNull());
    EXPECT_EQ(cfg["output_filename"].asString(), "");
    EXPECT_EQ(cfg["root_file_mode"].asString(), "RECREATE");
}

TEST_P(RootfileCreation, CreatesAnEmptyFileAndTruncatesItOnEveryConfigure)
{
    auto filter = new_filter(GetParam());
    const Configuration cfg = update(filter->default_configuration(), file_cfg("out.root"));
    filter->configure(cfg);
    EXPECT_EQ(nkeys("out.root"), 0);
    add_object("out.root");
    // The file must hold a key before the second configure, or the final zero would not show that
    // the file was truncated.
    ASSERT_EQ(nkeys("out.root"), 1);
    filter->configure(cfg);
    EXPECT_EQ(nkeys("out.root"), 0);
}

// Each marker is said at debug level, as bookkeeping.
TEST_P(RootfileCreation, PassesEndOfStreamOnAndSaysSoEachTime)
{
    const std::string type = GetParam();
    const std::string line = type + ": EOS\n";
    const std::string name = Root::Test::fresh_name();
    // The level must be debug before the calls, or the expected lines are not printed; it is set
    // back to info afterwards for the tests that follow.
    Log::set_level(spdlog::level::debug);
    testing::internal::CaptureStderr();
    if (type == "RootfileCreation_depos") {
        auto filter = Factory::lookup<IDepoFilter>(type, name);
        for (int n = 0; n < 2; ++n) {
            // Starting from a non-null pointer shows that the filter itself resets the output at
            // end of stream.
            IDepo::pointer out = std::make_shared<Depo>();
            EXPECT_TRUE((*filter)(nullptr, out));
            EXPECT_EQ(out, nullptr);
        }
    }
    else {
        auto filter = Factory::lookup<IFrameFilter>(type, name);
        for (int n = 0; n < 2; ++n) {
            IFrame::pointer out = std::make_shared<Aux::SimpleFrame>(1);
            EXPECT_TRUE((*filter)(nullptr, out));
            EXPECT_EQ(out, nullptr);
        }
    }
    Log::set_level(spdlog::level::info);
    EXPECT_EQ(Root::Test::log_text(testing::internal::GetCapturedStderr()), line + line);
}

INSTANTIATE_TEST_SUITE_P(Filters, RootfileCreation, ::testing::ValuesIn(filter_types),
                         [](const auto& info) { return info.param; });

TEST(RootfileCreationPassThrough, HandsOnTheVerySameObject)
{
    Root::Test::load_plugins();
    testing::internal::CaptureStderr();
    {
        auto filter = Factory::lookup<IDepoFilter>("RootfileCreation_depos", "pass");
        const IDepo::pointer in = std::make_shared<Depo>();
        IDepo::pointer out;
        EXPECT_TRUE((*filter)(in, out));
        EXPECT_EQ(out.get(), in.get());
        // One count is in and one is out, so a filter that kept a reference of its own would make
        // this 3.
        EXPECT_EQ(in.use_count(), 2);
    }
    {
        auto filter = Factory::lookup<IFrameFilter>("RootfileCreation_frames", "pass");
        const IFrame::pointer in = std::make_shared<Aux::SimpleFrame>(4);
        IFrame::pointer out;
        EXPECT_TRUE((*filter)(in, out));
        EXPECT_EQ(out.get(), in.get());
        EXPECT_EQ(in.use_count(), 2);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RootfileCreationRegistry, HandsOutEachFilterOnlyAsItsOwnKindOfFilter)
{
    Root::Test::load_plugins();
    EXPECT_NE(Factory::lookup<IFrameFilter>("RootfileCreation_frames", "reg"), nullptr);
    EXPECT_NE(Factory::lookup<IDepoFilter>("RootfileCreation_depos", "reg"), nullptr);
    try {
        // The same type and name were just handed out as an IFrameFilter, so only the requested
        // interface can make this fail.
        Factory::lookup<IDepoFilter>("RootfileCreation_frames", "reg");
        ADD_FAILURE() << "a frame filter was handed out as a depo filter";
    }
    catch (const FactoryException& err) {
        EXPECT_THAT(errmsg_of(err), StartsWith("NamedFactory: Failed to cast instance: reg of "
                                               "class RootfileCreation_frames c++ type: "));
    }
    EXPECT_THROW(Factory::lookup<IFrameFilter>("RootfileCreation_depos", "reg"), FactoryException);
}

// A file that cannot be opened: IOError from configure naming the file and
// the mode, and whatever was on disk under that name is left as it was.
struct Unopenable {
    // Becomes the tail of the test name, so it has to differ between the cases and use no
    // punctuation but underscores.
    const char* name;
    std::string file, mode;
};

class RootfileCreationUnopenable : public InTempDirWithParam<std::tuple<std::string, Unopenable>> {
};

TEST_P(RootfileCreationUnopenable, RaisesIOErrorAndLeavesTheDiskAlone)
{
    const auto& [type, bad] = GetParam();
    {
        // The scope closes the file before its bytes are read below. Its presence is what makes
        // NEW and CREATE fail, as ROOT refuses both for an existing file.
        std::unique_ptr<TFile> file(TFile::Open("existing.root", "RECREATE"));
        TNamed("kept", "must survive").Write();
        file->Close();
    }
    std::ofstream("plain-file") << "not a directory";
    std::filesystem::create_directory("locked");
    // Without the write bit the directory can be entered and listed, but no file can be created in
    // it.
    std::filesystem::permissions("locked", std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_exec);
    // rfind with position 0 tests for a prefix, so just the no_permission case is skipped for
    // root.
    if (bad.file.rfind("locked/", 0) == 0 && ::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop the super-user";
    }
    const std::string before = bytes_of("existing.root");

    auto filter = new_filter(type);
    testing::internal::CaptureStderr();
    try {
        filter->configure(update(filter->default_configuration(), file_cfg(bad.file, bad.mode)));
        ADD_FAILURE() << "no error for \"" << bad.file << "\" in mode " << bad.mode;
    }
    catch (const IOError& err) {
        if (!bad.file.empty()) {
            EXPECT_THAT(errmsg_of(err), HasSubstr("\"" + bad.file + "\""));
        }
        EXPECT_THAT(errmsg_of(err), HasSubstr("\"" + bad.mode + "\""));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytes_of("existing.root"), before);
    EXPECT_EQ(nkeys("existing.root"), 1);
    std::filesystem::permissions("locked", std::filesystem::perms::owner_all);
}

// Two filter types times five cases give ten tests, with names such as
// RootfileCreation_depos_missing_folder.
INSTANTIATE_TEST_SUITE_P(
    Filters, RootfileCreationUnopenable,
    ::testing::Combine(
        ::testing::ValuesIn(filter_types),
        ::testing::Values(Unopenable{"missing_folder", "missing/out.root", "RECREATE"},
                          Unopenable{"under_a_file", "plain-file/out.root", "RECREATE"},
                          Unopenable{"no_permission", "locked/out.root", "RECREATE"},
                          Unopenable{"new_on_existing", "existing.root", "NEW"},
                          Unopenable{"create_on_existing", "existing.root", "CREATE"})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });
