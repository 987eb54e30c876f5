// The "compression" setting of every component that writes a ROOT file:
// what each writes with every accepted form, and what each refuses before
// it touches the disk.
#include "PluginTest.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IDepoFilter.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSink.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"

#include <Compression.h>  // ROOT's
#include <TBranch.h>
#include <TFile.h>
#include <TKey.h>
#include <TTree.h>

#include <gmock/gmock.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Varnex;
using Root::Test::InTempDirWithParam;
using ::testing::HasSubstr;

namespace {

    // The values fall into three groups that write() treats apart: hist is called as an
    // IFrameSink, dravel and lumrix as IFrameFilter, and the two create_* components are only
    // configured, which is all it takes for them to make their file. A value added here needs a
    // name in type_name(), a place in all_writers and, if it takes frames, a branch in write().
    enum class Writer { hist, dravel, lumrix, create_depos, create_frames };

    const char* type_name(Writer w)
    {
        switch (w) {
        case Writer::hist:
            return "HistFrameSink";
        case Writer::dravel:
            return "DravelFrameSink";
        case Writer::lumrix:
            return "LumrixSink";
        case Writer::create_depos:
            return "RootfileCreation_depos";
        case Writer::create_frames:
            return "RootfileCreation_frames";
        }
        // Reached only for a value without a case above. The switch has no default, so a compiler
        // that warns of unhandled enumerators can point at a new one.
        return "";
    }

    const std::vector<Writer> all_writers{Writer::hist, Writer::dravel, Writer::lumrix,
                                          Writer::create_depos, Writer::create_frames};

    // Noise-like samples on a few channels of each plane: enough bytes that
    // ROOT compresses the objects, and not so regular that every algorithm
    // makes them vanish.
    IFrame::pointer frame()
    {
        ITrace::vector traces;
        std::vector<size_t> indices;
        unsigned state = 1;
        for (int ch : {0, 1, 2, 2400, 2401, 4800, 4801}) {
            std::vector<float> q(600);
            for (auto& v : q) {
                state = state * 1103515245u + 12345u;
                // The fixed start value makes every frame the same, and unsigned overflow in the
                // step above wraps. The high bits are taken because the low bits of such a
                // generator repeat quickly. The cast comes before the subtraction, so values run
                // from -32 to 31: state 1 steps to 1103527590, which is 16838 when shifted and 6
                // modulo 64, and the first sample is -26.
                v = static_cast<float>((state >> 16) % 64) - 32;
            }
            indices.push_back(traces.size());
            traces.push_back(std::make_shared<Aux::SimpleTrace>(ch, 0, q));
        }
        auto f = std::make_shared<Aux::SimpleFrame>(3, 0.0, traces, 500.0);
        f->tag_traces("raw", indices);
        // The same traces go under both tags, since write() asks lumrix for "raw" and dravel for
        // "orig".
        f->tag_traces("orig", indices);
        return f;
    }

    const char* output_name(Writer w)
    {
        // write() gives the histogram sink no file name, so its name follows from the sink's
        // default and the ident 3 set in frame(); change the ident and this name must change too.
        return w == Writer::hist ? "histframe-03.root" : "out.root";
    }

    // Configures the writer with the overlay laid over its defaults and, for
    // the sinks, writes one frame. Returns the file name.
    std::string write(Writer w, const Configuration& settings)
    {
        Factory::lookup_tn<IAnodePlane>("AnodePlane", true, false);
        // One name serves all lookups below, so the component called with a frame is the one
        // configured; a fresh name for each call keeps the settings of earlier cases out.
        const std::string name = Root::Test::fresh_name();
        auto cfg = Factory::lookup<IConfigurable>(type_name(w), name);
        Configuration overlay = settings;
        if (w != Writer::hist) {
            overlay["output_filename"] = output_name(w);
        }
        if (w == Writer::dravel) {
            // As many ticks as each trace of frame() has samples, so nothing is cut off.
            overlay["nsamples"] = 600;
            overlay["frames"].append("orig");
        }
        if (w == Writer::lumrix) {
            overlay["frames"].append("raw");
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer out;
        if (w == Writer::hist) {
            (*Factory::lookup<IFrameSink>(type_name(w), name))(frame());
        }
        else if (w == Writer::dravel || w == Writer::lumrix) {
            (*Factory::lookup<IFrameFilter>(type_name(w), name))(frame(), out);
        }
        return output_name(w);
    }

    // The two bytes that open a compressed block name its algorithm.
    std::string block_magic(const std::string& path, Long64_t offset)
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset);
        // If the file cannot be opened or read, both characters stay NUL, which equals no result
        // of magic_of().
        std::string magic(2, '\0');
        in.read(magic.data(), 2);
        return magic;
    }

    // The setting is 100 times the algorithm plus the level, so the division drops the level: 207
    // gives 2 and "XZ". For 0 the result is empty, but faults() never compares it, since with 0
    // expected any compressed object is a fault already.
    std::string magic_of(int setting)
    {
        switch (setting / 100) {
        case 1:
            return "ZL";
        case 2:
            return "XZ";
        case 4:
            return "L4";
        case 5:
            return "ZS";
        }
        return "";
    }

    // Where the data lie: what differs from the expected setting.
    std::vector<std::string> faults(const std::string& path, int expected)
    {
        std::vector<std::string> found;
        std::unique_ptr<TFile> file(TFile::Open(path.c_str()));
        if (!file || file->IsZombie()) {
            return {"cannot open " + path};
        }
        if (file->GetCompressionSettings() != expected) {
            found.push_back("file setting " + std::to_string(file->GetCompressionSettings()));
        }
        // Every compressed object of the top directory, and every branch of a tree.
        int compressed = 0;
        for (TObject* obj : *file->GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            // The byte count of a key includes its header, which has to come off before the
            // comparison with the uncompressed length. With 300 bytes in all, a header of 60 and
            // an object of 1000, 240 is less than 1000 and the object is compressed. ROOT stores
            // an object as it is when compression does not shrink it, so an unpacked key alone is
            // no fault.
            const bool packed = key->GetNbytes() - key->GetKeylen() < key->GetObjlen();
            compressed += packed;
            if (packed &&
                (expected == 0 ||
                 block_magic(path, key->GetSeekKey() + key->GetKeylen()) != magic_of(expected))) {
                found.push_back(std::string(key->GetName()) + " compressed otherwise");
            }
        }
        if (auto* tree = file->Get<TTree>("Event/Sim")) {
            // For a tree the setting recorded in each top-level branch is compared, not the blocks
            // of its baskets, so the check also works on a tree without entries.
            for (TObject* obj : *tree->GetListOfBranches()) {
                auto* branch = static_cast<TBranch*>(obj);
                if (branch->GetCompressionSettings() != expected) {
                    found.push_back(std::string(branch->GetName()) + " setting " +
                                    std::to_string(branch->GetCompressionSettings()));
                }
            }
        }
        else if (expected != 0 && file->GetListOfKeys()->GetSize() > 0 && compressed == 0) {
            // The loop over the keys faults only objects that are compressed, so without this a
            // file whose objects were all stored plain would pass. A file without keys is let
            // through.
            found.push_back("nothing compressed");
        }
        return found;
    }

    struct Accepted {
        Configuration value;
        int expected;
    };

    std::vector<Accepted> accepted()
    {
        return {{101, 101},      {207, 207},      {404, 404},      {505, 505},
                {0, 0},          {"zlib:1", 101}, {"lzma:7", 207}, {"lz4:4", 404},
                {"zstd:5", 505}, {"zstd:1", 501}, {"zlib:9", 109}, {"none", 0},
                // Any case; a bare name takes the algorithm's default level.
                {"ZSTD:1", 501}, {"zstd", 505},   {"Lzma", 207},   {"LZ4", 404},
                {"zlib", 101},   {"None", 0}};
    }

    using WriterAndSetting = std::tuple<Writer, Accepted>;

}  // namespace

class CompressionWritten : public InTempDirWithParam<WriterAndSetting> {};

TEST_P(CompressionWritten, IsTheSettingOfTheFileAndOfEveryObjectInIt)
{
    const auto& [w, setting] = GetParam();
    Configuration settings;
    settings["compression"] = setting.value;
    const std::string path = write(w, settings);
    EXPECT_THAT(faults(path, setting.expected), ::testing::IsEmpty());
}

// Every writer meets every accepted form: 5 by 18, or 90 cases.
INSTANTIATE_TEST_SUITE_P(Writers, CompressionWritten,
                         ::testing::Combine(::testing::ValuesIn(all_writers),
                                            ::testing::ValuesIn(accepted())));

class CompressionDefault : public InTempDirWithParam<Writer> {};

// Files stay as they were unless a user asks.
TEST_P(CompressionDefault, IsRootsOwnAndListedAsNull)
{
    const Writer w = GetParam();
    auto cfg = Factory::lookup<IConfigurable>(type_name(w), Root::Test::fresh_name());
    const Configuration defaults = cfg->default_configuration();
    // Reading an absent key of a const object also gives null, so the null check alone would pass
    // for a component that does not list the setting at all.
    ASSERT_TRUE(defaults.isMember("compression"));
    EXPECT_TRUE(defaults["compression"].isNull());
    const std::string path = write(w, Configuration());
    EXPECT_THAT(faults(path, ROOT::RCompressionSetting::EDefaults::kUseCompiledDefault),
                ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Writers, CompressionDefault, ::testing::ValuesIn(all_writers));

class CompressionRefused : public InTempDirWithParam<std::tuple<Writer, Configuration>> {};

TEST_P(CompressionRefused, AtConfigureNamingTheKeyAndValueWithNoFileMade)
{
    const auto& [w, value] = GetParam();
    Configuration settings;
    settings["compression"] = value;
    try {
        write(w, settings);
        // FAIL() returns from the test, so the check for files at the end runs only after a
        // refusal. An exception of another type is not caught here and fails the test as well.
        FAIL() << "accepted " << compact_text(value);
    }
    catch (const ValueError& err) {
        const std::string msg = errmsg_of(err);
        EXPECT_THAT(msg, HasSubstr(type_name(w)));
        EXPECT_THAT(msg, HasSubstr("\"compression\" is " + compact_text(value)));
        // The accepted forms, said briefly.
        EXPECT_THAT(msg, HasSubstr("; use zlib, lzma, lz4, zstd or none, optionally with a "
                                   "level 1-9 (\"zstd:3\"), or ROOT's number (505)"));
    }
    EXPECT_THAT(files(), ::testing::IsEmpty());
}

namespace {

    std::vector<Configuration> refused()
    {
        // Among the plain numbers below, 301 names algorithm 3, 510 is algorithm 5 with level 10,
        // 100 is algorithm 1 with level 0, and 1 has a level but no algorithm.
        Configuration list(Json::arrayValue);
        list.append("zstd");
        list.append(1);
        Configuration object(Json::objectValue);
        object["zstd"] = 1;
        // An unknown algorithm, a level out of range, a name without a
        // level, a number as text, other JSON types.
        return {"gzip:1", "zstd:0", "zstd:10", "lz4:-1", "zstd:", "zstd:1x", "gzip",
                "zstd5",  "none:0", "505",     "",       301,     510,       100,
                1,        -101,     1e9,       5.5,      true,    list,      object};
    }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Writers, CompressionRefused,
                         ::testing::Combine(::testing::ValuesIn(all_writers),
                                            ::testing::ValuesIn(refused())));

class CompressionUpdate : public Root::Test::InTempDir {};

// A file created ahead of its writer keeps the setting it was made with
// for what is added later, unless the writer is given its own.
TEST_F(CompressionUpdate, AddsWithTheFilesSettingOrTheWritersOwn)
{
    Configuration created;
    created["compression"] = "zstd:5";
    write(Writer::create_frames, created);
    Configuration update_mode;
    update_mode["root_file_mode"] = "UPDATE";
    write(Writer::dravel, update_mode);
    EXPECT_THAT(faults("out.root", 505), ::testing::IsEmpty());

    // Starts again from a file made without a setting. The writer's own 404 must then show on the
    // file and on every branch; update_mode still holds "UPDATE" from above.
    write(Writer::create_frames, Configuration());
    update_mode["compression"] = "lz4:4";
    write(Writer::dravel, update_mode);
    EXPECT_THAT(faults("out.root", 404), ::testing::IsEmpty());
}
