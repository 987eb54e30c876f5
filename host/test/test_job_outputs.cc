// What a job leaves on disk when it is stopped by a signal or fails, and the
// units of its dumps: the real runner loading the real plug-ins, its output
// files read back with ROOT.
#include "Job.h"

#include "VarnexUtil/Exceptions.h"

#include <TFile.h>
#include <TH2F.h>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace Varnex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

    std::string slurp(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    class JobOutputs : public ::testing::Test {
       protected:
        void SetUp() override
        {
            std::string tmpl = (fs::temp_directory_path() / "varnex-job-XXXXXX").string();
            ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
            m_dir = tmpl;
        }
        void TearDown() override { fs::remove_all(m_dir); }

        // The runner on a job in the test's folder, its output in files there.
        // fsize, when given, bounds the size of every file it writes.
        pid_t start(const std::string& job, rlim_t fsize = RLIM_INFINITY)
        {
            std::ofstream(m_dir / "job.json") << job;
            const pid_t pid = fork();
            if (pid == 0) {
                if (chdir(m_dir.c_str()) != 0) {
                    _exit(127);
                }
                dup2(open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
                dup2(open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
                if (fsize != RLIM_INFINITY) {
                    // A write past the bound then fails with EFBIG.
                    std::signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{fsize, fsize};
                    setrlimit(RLIMIT_FSIZE, &limit);
                }
                execl(VARNEX_EXE, VARNEX_EXE, "run", "job.json", nullptr);
                _exit(127);
            }
            return pid;
        }

        int finish(pid_t pid)
        {
            int wstatus = 0;
            waitpid(pid, &wstatus, 0);
            return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }

        int run(const std::string& job, rlim_t fsize = RLIM_INFINITY)
        {
            return finish(start(job, fsize));
        }

        std::string err() const { return slurp(m_dir / "stderr.txt"); }

        // The files the job wrote, its own job file and logs left out.
        std::vector<std::string> outputs() const
        {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(m_dir)) {
                const std::string name = entry.path().filename();
                if (name != "job.json" && name != "stdout.txt" && name != "stderr.txt") {
                    names.push_back(name);
                }
            }
            std::sort(names.begin(), names.end());
            return names;
        }

        // Waits until a sink has begun writing the file of that name.
        bool wait_for_temporary(const std::string& name) const
        {
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (std::chrono::steady_clock::now() < until) {
                for (const auto& entry : fs::directory_iterator(m_dir)) {
                    if (entry.path().filename().string().rfind("." + name + ".", 0) == 0) {
                        return true;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        }

        bool wait_for_line(const std::string& text) const
        {
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (err().find(text) == std::string::npos) {
                if (std::chrono::steady_clock::now() > until) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return true;
        }

        fs::path m_dir;
    };

    std::string job(const std::string& components, const std::string& edges,
                    const std::string& plugins = R"("VarnexHost", "VarnexRoot")")
    {
        return R"({"plugins": [)" + plugins + R"(], "components": [{"type": "AnodePlane"}, )" +
               components + R"(], "edges": [)" + edges + "]}";
    }

    // Frames that take a dump long enough to write to be caught at it.
    const std::string long_frames = R"({"type": "SyntheticFrameSource",
        "data": {"channels": [0, 799], "ticks": 9600, "nframes": 3}})";
    const std::string to_dump = R"({"tail": "SyntheticFrameSource", "head": "HistFrameSink"})";

}  // namespace

// The call in progress ends, its file is whole under its name, no further
// frame is made, the sink is told the stream ended, and the job says so.
TEST_F(JobOutputs, AStopSignalFinishesTheFrameInProgressAndExitsWith130)
{
    for (const auto& [signo, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        const pid_t pid = start(job(long_frames + R"(, {"type": "HistFrameSink"})", to_dump));
        ASSERT_TRUE(wait_for_temporary("histframe-00.root"));
        kill(pid, signo);
        EXPECT_EQ(finish(pid), 130) << err();
        EXPECT_EQ(outputs(), std::vector<std::string>{"histframe-00.root"});
        std::unique_ptr<TFile> file(TFile::Open((m_dir / "histframe-00.root").c_str()));
        ASSERT_TRUE(file && !file->IsZombie());
        auto* hist = file->Get<TH2F>("plane0");
        ASSERT_TRUE(hist);
        EXPECT_EQ(hist->GetNbinsY(), 800);
        EXPECT_EQ(hist->GetEntries(), 800 * 9600);
        EXPECT_THAT(err(), HasSubstr(std::string("stopped by ") + name + " after 1 frame(s)"));
        EXPECT_THAT(err(), HasSubstr("end of stream sent to: HistFrameSink"));
        EXPECT_THAT(err(), Not(HasSubstr("job done")));
    }
}

// A second signal does not wait for the write in progress, which then never
// gets the name of the file and leaves no part of it behind.
TEST_F(JobOutputs, ASecondSignalEndsTheJobAtOnce)
{
    const pid_t pid = start(job(long_frames + R"(, {"type": "HistFrameSink"})", to_dump));
    ASSERT_TRUE(wait_for_temporary("histframe-00.root"));
    kill(pid, SIGINT);
    // Signals of one kind sent together are taken as one.
    ASSERT_TRUE(wait_for_line("stopping after the call in progress"));
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid), 130) << err();
    EXPECT_TRUE(outputs().empty());
    EXPECT_THAT(err(), HasSubstr("varnex: second signal, ending at once"));
}

// A write that fails half way (here at a bound on file sizes) leaves the file
// of the earlier job as it was and no part of its own anywhere.
TEST_F(JobOutputs, AFailedWholeFileWriteKeepsTheEarlierFile)
{
    struct Case {
        std::string sink, output;
    };
    const std::vector<Case> cases = {
        {R"({"type": "HistFrameSink"})", "histframe-00.root"},
        {R"({"type": "DravelFrameSink", "data": {"output_filename": "histframe-00.root",
            "frames": ["orig"], "nsamples": 2000}})",
         "histframe-00.root"},
    };
    constexpr rlim_t bound = 64 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        auto source = [](int seed) {
            return R"({"type": "SyntheticFrameSource", "data": {"channels": [0, 99],
                "ticks": 2000, "tags": ["orig"], "seed": )" +
                   std::to_string(seed) + "}}, ";
        };
        const std::string edge =
            R"({"tail": "SyntheticFrameSource", "head": ")" +
            std::string(c.sink.find("Dravel") != std::string::npos ? "DravelFrameSink"
                                                                   : "HistFrameSink") +
            "\"}";
        ASSERT_EQ(run(job(source(1) + c.sink, edge)), 0) << err();
        const std::string before = slurp(m_dir / c.output);
        ASSERT_GT(before.size(), bound);

        EXPECT_EQ(run(job(source(2) + c.sink, edge), bound), 1) << err();
        EXPECT_THAT(err(), HasSubstr("varnex: error:"));
        EXPECT_THAT(err(), HasSubstr(c.output));
        EXPECT_EQ(outputs(), std::vector<std::string>{c.output});
        // Compared whole, not printed: the file is binary.
        EXPECT_TRUE(slurp(m_dir / c.output) == before);
    }
}

// A job that fails removes each file it made and wrote no frame into; a file
// that was there before the job, or that holds a frame, stays.
TEST_F(JobOutputs, AFailedJobRemovesOnlyTheEmptyFilesItMade)
{
    const std::string lumrix = R"({"type": "LumrixSink", "data": {"output_filename": "out.root",
        "frames": ["orig"]}})";
    const std::string creation =
        R"({"type": "RootfileCreation_frames", "data": {"output_filename": "out.root"}})";
    const std::string bad_source = R"({"type": "SyntheticFrameSource", "data": {"ticks": 0}})";
    auto source = [](const std::string& data) {
        return R"({"type": "SyntheticFrameSource", "data": )" + data + "}";
    };
    const std::string small =
        R"({"channels": [0, 9], "ticks": 10, "tags": ["orig"], "nframes": 2})";
    struct Case {
        const char* name;
        std::string job;
        bool existed, kept;
    };
    const std::vector<Case> cases = {
        {"configure fails after the sink made its file", job(lumrix + ", " + bad_source, ""), false,
         false},
        {"the file existed before", job(lumrix + ", " + bad_source, ""), true, true},
        {"configure fails after a creation filter", job(creation + ", " + bad_source, ""), false,
         false},
        {"the first frame fails in the sink",
         job(source(R"({"channels": [9000, 9001], "ticks": 10, "tags": ["orig"]})") + ", " + lumrix,
             R"({"tail": "SyntheticFrameSource", "head": "LumrixSink"})"),
         false, false},
        {"a later frame fails after one was written",
         job(source(small) + R"(, {"type": "PassFrameFilter", "data": {"fail": [1]}}, )" + lumrix,
             R"({"tail": "SyntheticFrameSource", "head": "PassFrameFilter"},
                {"tail": "PassFrameFilter", "head": "LumrixSink"})",
             R"("VarnexHost", "VarnexRoot", "VarnexHostTest")"),
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        if (c.existed) {
            std::ofstream(m_dir / "out.root") << "earlier";
        }
        EXPECT_EQ(run(c.job), 1) << err();
        EXPECT_EQ(fs::exists(m_dir / "out.root"), c.kept) << err();
        EXPECT_EQ(err().find("which this job made and wrote no data into") != std::string::npos,
                  !c.kept)
            << err();
    }
}

// Jobs run one after the other in one process: a failing one removes only
// what it made itself.
TEST_F(JobOutputs, AFailedJobKeepsWhatAnEarlierJobMade)
{
    const std::string out = (m_dir / "out.root").string();
    ASSERT_TRUE(Host::run_job(Host::parse_job(
        job(R"({"type": "LumrixSink", "data": {"output_filename": ")" + out + R"("}})", ""),
        "first job")));
    EXPECT_THROW(
        Host::run_job(Host::parse_job(
            job(R"({"type": "SyntheticFrameSource", "data": {"ticks": 0}})", ""), "second job")),
        Exception);
    EXPECT_TRUE(fs::exists(out));
}

// A job that completes keeps what it made, even with no frame in it.
TEST_F(JobOutputs, ACompletedJobKeepsItsEmptyFiles)
{
    ASSERT_EQ(run(job(R"({"type": "LumrixSink", "data": {"output_filename": "out.root"}})", "")), 0)
        << err();
    EXPECT_TRUE(fs::exists(m_dir / "out.root"));
}

// Synthetic frames in millivolts come out of a dump in its default units as
// values of the size of the configured noise and signal.
TEST_F(JobOutputs, SyntheticFramesDumpInMillivolts)
{
    ASSERT_EQ(run(job(R"({"type": "SyntheticFrameSource", "data": {"channels": [0, 99],
                            "ticks": 1000, "tracks": 3, "noise": 1, "signal": 20}},
                         {"type": "HistFrameSink"})",
                      to_dump)),
              0)
        << err();
    std::unique_ptr<TFile> file(TFile::Open((m_dir / "histframe-00.root").c_str()));
    ASSERT_TRUE(file && !file->IsZombie());
    auto* hist = file->Get<TH2F>("plane0");
    ASSERT_TRUE(hist);
    EXPECT_GT(hist->GetMaximum(), 10);
    EXPECT_LT(hist->GetMaximum(), 61);  // three overlapping tracks at most
    EXPECT_GT(hist->GetMinimum(), -61);
    // Noise of 1 mV RMS over 100000 samples.
    double ss = 0;
    for (int y = 1; y <= hist->GetNbinsY(); ++y) {
        for (int x = 1; x <= hist->GetNbinsX(); ++x) {
            ss += hist->GetBinContent(x, y) * hist->GetBinContent(x, y);
        }
    }
    EXPECT_GT(std::sqrt(ss / (100 * 1000)), 0.9);
    EXPECT_THAT(err(), HasSubstr("qunit:1e-09"));
}
