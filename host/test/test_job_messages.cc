// What a user of the runner sees of a job of the ROOT components: every line
// through a logger, so that -l governs all of them (ROOT's own included);
// each written file reported with its size on disk; progress per frame; a
// failure that ends in one error line; nothing on standard output.
#include "LogText.h"

#include <TFile.h>
#include <TTree.h>

#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::HasSubstr;

namespace {

    struct Result {
        int status;
        std::string out, err;
        std::vector<std::string> err_lines() const
        {
            std::vector<std::string> lines;
            std::istringstream in(err);
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            return lines;
        }
    };

    std::string slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    Result varnex(const std::string& args, const std::string& job)
    {
        std::ofstream("job.json") << job;
        const int status = std::system(
            (std::string(VARNEX_EXE) + " run " + args + " job.json > out.txt 2> err.txt").c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp("out.txt"), slurp("err.txt")};
    }

    std::string job(const std::string& components, const std::string& edges)
    {
        return R"({"plugins": ["VarnexHost", "VarnexRoot"], "components": [)" + components +
               R"(], "edges": [)" + edges + "]}";
    }

    // Two frames through three writers.
    const std::string writers = job(
        R"({"type": "SyntheticFrameSource", "data": {"channels": [[0, 3], [2400, 2401], [4800, 4803]],
             "ticks": 20, "nframes": 2, "ident": 10, "tags": ["orig"]}},
           {"type": "DravelFrameSink", "data": {"output_filename": "dravel.root", "nsamples": 20,
             "frames": ["orig"]}},
           {"type": "LumrixSink", "data": {"output_filename": "lumrix.root", "frames": ["orig"]}},
           {"type": "HistFrameSink", "data": {"filename": "hist-%02d.root"}})",
        R"({"tail": "SyntheticFrameSource", "head": "DravelFrameSink"},
           {"tail": "DravelFrameSink", "head": "LumrixSink"},
           {"tail": "LumrixSink", "head": "HistFrameSink"})");

    const std::string absent_input =
        job(R"({"type": "LumrixSource", "data": {"filename": "absent.root"}},
               {"type": "HistFrameSink"})",
            R"({"tail": "LumrixSource", "head": "HistFrameSink"})");

}  // namespace

class JobMessages : public ::testing::Test {
   protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "varnex-msg-XXXXXX").string();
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
    std::filesystem::path m_dir, m_previous;
};

TEST_F(JobMessages, EveryWriterReportsEachFileItWroteAndTheRunnerEachFrame)
{
    const Result res = varnex("", writers);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "");
    const std::string text = log_text(res.err);
    // Written again for the second frame: the report gives the last size.
    for (const char* file : {"dravel.root", "lumrix.root", "hist-10.root", "hist-11.root"}) {
        EXPECT_THAT(text, HasSubstr("\n" + wrote_line(file))) << file;
    }
    EXPECT_THAT(text, HasSubstr("\nframe 10 through the graph: 1 frame(s) in "));
    EXPECT_THAT(text, HasSubstr("\nframe 11 through the graph: 2 frame(s) in "));
    EXPECT_THAT(text, HasSubstr("\njob done: 2 frame(s) in "));
    // What used to go to standard output comes through the logger.
    EXPECT_THAT(res.err, HasSubstr(" I [root/DravelFrameSink] channelId size: 10\n"));

    const Result quiet = varnex("-l warn", writers);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

TEST_F(JobMessages, RootsOwnMessagesGoThroughTheRootLogger)
{
    const Result res = varnex("", absent_input);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_THAT(res.err, HasSubstr(" E [root] TFile::TFile: file "));
    EXPECT_THAT(res.err, HasSubstr("absent.root does not exist\n"));
    ASSERT_FALSE(res.err_lines().empty());
    EXPECT_THAT(res.err_lines().back(),
                ::testing::StartsWith("varnex: error: LumrixSource: cannot open input file "
                                      "\"absent.root\""));

    // The level holds for ROOT as for any other logger: the error alone.
    const Result quiet = varnex("-l critical", absent_input);
    EXPECT_EQ(quiet.status, 1);
    ASSERT_EQ(quiet.err_lines().size(), 1u) << quiet.err;
    EXPECT_EQ(quiet.err_lines()[0], res.err_lines().back());
}

// Prototype input that gives nothing fails the job, and says of each file
// why it was skipped.
TEST_F(JobMessages, PrototypeInputWithoutRunTreeFailsTheJob)
{
    {
        std::unique_ptr<TFile> file(TFile::Open("notrun.root", "RECREATE"));
        TDirectory::TContext in_file(file.get());
        new TTree("TC", "TC");  // owned by the file
        file->Write();
    }
    const Result res = varnex("", job(R"({"type": "AnodePlane"}, {"type": "BlobSampler"},
                   {"type": "TamrelBlobSource", "data": {"input": ["notrun.root"]}},
                   {"type": "BlobSetMerge", "data": {"multiplicity": 1}},
                   {"type": "TamrelClusterSource", "data": {"input": "notrun.root",
                     "sampler": "BlobSampler"}},
                   {"type": "TensorSetFileSink", "data": {"filename": "sets.npz"}})",
                                      R"({"tail": "TamrelBlobSource", "head": "BlobSetMerge"},
                   {"tail": "BlobSetMerge", "head": "TamrelClusterSource"},
                   {"tail": "TamrelClusterSource", "head": "TensorSetFileSink"})"));
    EXPECT_EQ(res.status, 1);
    const auto lines = res.err_lines();
    ASSERT_EQ(lines.size(), 2u) << res.err;
    EXPECT_THAT(lines[0], HasSubstr(" W [root/TamrelBlobSource] skipping notrun.root, call=0: "
                                    "failed to get TTree Trun from notrun.root"));
    EXPECT_EQ(lines[1], "varnex: error: TamrelBlobSource: no entry with time slices in the input "
                        "file(s) notrun.root");
    EXPECT_FALSE(std::filesystem::exists("sets.npz"));
}
