// The runner driven as a user drives it: job files run by the built
// executable, with the nodes of libVarnexHostTest printing what reaches them.
#include <gtest/gtest.h>

#include <json/json.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace {

    // What one run of the executable left behind. The status is its exit code, or -1 when a signal
    // ended it, so a crash never equals the 0, 1 or 2 the tests ask for. Both texts are read only
    // after the process has ended.
    struct Result {
        int status;
        std::string out, err;
    };

    // A file that cannot be opened gives an empty string rather than an error, so a child that
    // failed before making its output files shows up as a wrong status with empty texts.
    std::string slurp(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Splits at newlines and keeps, whole and in order, the lines that begin with the prefix. The
    // default prefix keeps every line, blank ones included, so the size of the result counts
    // lines. A newline at the end of the text adds no empty line, and a last line without one
    // still counts.
    std::vector<std::string> lines(const std::string& text, const std::string& prefix = "")
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Searching backwards from position 0 can match only at the start of the line, so the
            // prefix is not looked for further along.
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Each test gets a folder of its own, where the job, the captured output and files made by the
    // runs go. The capture files and job.json have fixed names, so runs within a test must follow
    // one another, and each overwrites what the last one left. The environment and standard input
    // set in the members stay in force for later runs of the same test.
    class Runner : public ::testing::Test {
       protected:
        void SetUp() override
        {
            // The process number keeps test processes running side by side apart, and the test's
            // name keeps tests within one process apart.
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            m_dir = fs::temp_directory_path() /
                    ("varnex-host-" + std::to_string(getpid()) + "-" + info->name());
            // Makes the test's folder along with the one inside it, which serves as a second
            // working directory for the test that runs from several.
            fs::create_directories(m_dir / "elsewhere");
        }
        void TearDown() override { fs::remove_all(m_dir); }

        // The stream is a temporary, so the text is flushed and the file closed before the path is
        // returned and a child can read it. A second call replaces the first job. The path leads
        // through the test's folder, so it can be used from other working directories.
        fs::path write_job(const std::string& text)
        {
            std::ofstream(m_dir / "job.json") << text;
            return m_dir / "job.json";
        }

        // Without VARNEX_PLUGIN_PATH, so plug-ins are found only as a user
        // with a fresh shell would find them.
        Result varnex(const std::vector<std::string>& args, const fs::path& cwd = {})
        {
            // Both paths are made before the fork, so that the child writes to, and the parent
            // reads from, the same files.
            const fs::path out = m_dir / "stdout", err = m_dir / "stderr";
            // From here two processes run this function. The child must leave by execv or _exit:
            // if it returned, it would carry on with the tests as a second copy of the test
            // program.
            const pid_t pid = fork();
            if (pid == 0) {
                // Output is redirected first, so whatever the executable or the dynamic loader
                // prints is captured. Truncating drops the text of the previous run, which would
                // otherwise remain behind a shorter new one.
                dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
                dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
                // An empty path means the child keeps the working directory of the test program.
                // When the change fails, the child stops with 127, a status no test expects,
                // instead of running the job in the wrong folder. Using _exit skips the exit
                // handlers and buffered output copied from the parent.
                if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
                    _exit(127);
                }
                // Removed before the test's own variables are set, so that a test could still put
                // a value of its own in place. Both changes happen in the child and leave the test
                // program's environment as it was.
                unsetenv("VARNEX_PLUGIN_PATH");
                for (const auto& [name, value] : m_env) {
                    setenv(name.c_str(), value.c_str(), 1);
                }
                // With no file given, the child shares the standard input of the test program.
                if (!m_stdin.empty()) {
                    dup2(open(m_stdin.c_str(), O_RDONLY), 0);
                }
                // The first word is the program's own name by convention. The casts are needed
                // because execv takes pointers to non-const characters, though it does not change
                // them. The strings belong to the caller's arguments, which outlive this call.
                std::vector<char*> argv{const_cast<char*>(VARNEX_EXE)};
                for (const auto& arg : args) {
                    argv.push_back(const_cast<char*>(arg.c_str()));
                }
                // execv finds the end of the list by this null pointer and would read past the
                // vector without it.
                argv.push_back(nullptr);
                execv(VARNEX_EXE, argv.data());
                // Reached only when execv failed, since a successful one does not return.
                _exit(127);
            }
            int wstatus = 0;
            // Waiting comes before the files are read, so both hold all the child wrote. It also
            // collects the child, which would otherwise stay behind as a zombie.
            waitpid(pid, &wstatus, 0);
            return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out), slurp(err)};
        }

        fs::path m_dir;
        // For the runner's environment and standard input.
        std::map<std::string, std::string> m_env;
        // The file given to the child as standard input. It stays set until it is assigned again,
        // so a test that uses it twice must change it in between.
        fs::path m_stdin;
    };

    // The channel range includes both ends, so 0 to 3 gives 4 traces. Two frames counted from 10
    // are frames 10 and 11, and the end of stream follows them. A sink fed by this source
    // therefore prints three lines, the count that several tests look for.
    const std::string source = R"({"type": "SyntheticFrameSource",
        "data": {"channels": [0, 3], "ticks": 5, "nframes": 2, "ident": 10}})";

    // Builds the job text by plain joining. Components and edges are given as list items without
    // brackets, while the plug-ins are a complete JSON array with them. Empty components and edges
    // give empty lists, as in the cases that fail while loading a plug-in. Nothing is escaped, so
    // the pieces must already be valid JSON unless the error is what is tested.
    std::string job(const std::string& components, const std::string& edges,
                    const std::string& plugins = R"(["VarnexHost", "VarnexHostTest"])")
    {
        return R"({"plugins": )" + plugins + R"(, "components": [)" + components +
               R"(], "edges": [)" + edges + "]}";
    }

    // One job and all that is expected of it. In the map of output, an empty prefix compares the
    // whole of standard output, a prefix with an empty list demands that no line begins with it,
    // and an empty map leaves standard output unchecked.
    struct JobCase {
        std::string name, job;
        std::vector<std::string> args;  // ahead of the job file
        // The expected exit status: 0 for a finished job, 1 for one that failed. The value 1 also
        // switches on the check of the form of the error, if the case has no arguments of its own.
        int status;
        // Lines of standard output with each prefix, in order.
        std::map<std::string, std::vector<std::string>> out;
        // Texts standard error must hold; an error must be its only line.
        std::vector<std::string> err_has;
    };

    // The prefix chosen decides how strictly order is checked. The chain compares all output, so
    // frame 10 must reach the sink before the filter sees frame 11. The fan-out compares each sink
    // alone, so the order between its branches is free. When frame 11 is marked to fail, the sink
    // must hold the line of frame 10 and nothing more, not even an end of stream; when frame 10 is
    // rejected, it must hold nothing.
    const std::vector<JobCase>& job_cases()
    {
        // Built once, at the first call, and kept to the end of the program, which is why a
        // reference to it may be returned.
        static const std::vector<JobCase> cases = {
            {"chain_keeps_order_and_passes_eos",
             job(source +
                     R"(, {"type": "PassFrameFilter"}, {"type": "PrintFrameSink", "name": "a"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PassFrameFilter"},
                    {"tail": "PassFrameFilter:", "head": "PrintFrameSink:a", "port": 0})"),
             {},
             0,
             {{"",
               {"filter: frame 10 traces 4", "sink a: frame 10 traces 4",
                "filter: frame 11 traces 4", "sink a: frame 11 traces 4", "filter: eos",
                "sink a: eos"}}},
             {"job done"}},
            {"fan_out",
             job(source + R"(, {"type": "PassFrameFilter"},
                 {"type": "PrintFrameSink", "name": "a"}, {"type": "PrintFrameSink", "name": "b"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PassFrameFilter"},
                    {"tail": "PassFrameFilter", "head": "PrintFrameSink:a"},
                    {"tail": "SyntheticFrameSource", "head": "PrintFrameSink:b"})"),
             {},
             0,
             {{"sink a", {"sink a: frame 10 traces 4", "sink a: frame 11 traces 4", "sink a: eos"}},
              {"sink b",
               {"sink b: frame 10 traces 4", "sink b: frame 11 traces 4", "sink b: eos"}}},
             {"frame 10 through the graph: 1 frame(s) in ",
              "frame 11 through the graph: 2 frame(s) in ", "job done: 2 frame(s) in "}},
            // A node's false is a failure, not data silently left out.
            {"filter_that_returns_false_stops_the_job",
             job(source + R"(, {"type": "PassFrameFilter", "data": {"reject": [10]}},
                 {"type": "PrintFrameSink", "name": "a"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PassFrameFilter"},
                    {"tail": "PassFrameFilter", "head": "PrintFrameSink:a"})"),
             {},
             1,
             {{"sink a", {}}},
             {"varnex: error: PassFrameFilter: returned false on frame 10, before the end of "
              "its stream"}},
            {"queued_out_node_emits_all_it_queues",
             job(source + R"(, {"type": "DoubleFrames"}, {"type": "PrintFrameSink"})",
                 R"({"tail": "SyntheticFrameSource", "head": "DoubleFrames"},
                    {"tail": "DoubleFrames", "head": "PrintFrameSink"})"),
             {},
             0,
             {{"",
               {"sink : frame 10 traces 4", "sink : frame 10 traces 4", "sink : frame 11 traces 4",
                "sink : frame 11 traces 4", "sink : eos"}}},
             {}},
            // A key the component does not know is an error before any
            // component is configured.
            {"misspelt_key_names_the_known_one",
             job(R"({"type": "SyntheticFrameSource", "data": {"ticks": 5, "channels": [0, 1],
                     "tiks": 7}}, {"type": "PrintFrameSink"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PrintFrameSink"})"),
             {},
             1,
             {},
             {"component SyntheticFrameSource: unknown configuration key \"tiks\" (did you "
              "mean \"ticks\"?)"}},
            {"unknown_key_lists_the_known_ones",
             job(R"({"type": "PassFrameFilter", "data": {"wrong": 1}})", ""),
             {},
             1,
             {},
             {"component PassFrameFilter: unknown configuration key \"wrong\" (known: fail, "
              "reject)"}},
            {"data_for_a_component_without_configuration",
             job(R"({"type": "PrintFrameSink", "data": {"x": 1}})", ""),
             {},
             1,
             {},
             {"component PrintFrameSink takes no configuration, but its \"data\" has \"x\""}},
            {"misspelt_type_names_the_known_one",
             job(R"({"type": "PrintFrameSnk", "name": "a"})", ""),
             {},
             1,
             {},
             {"component PrintFrameSnk:a: unknown component type \"PrintFrameSnk\" (did you "
              "mean \"PrintFrameSink\"?)"}},
            {"misspelt_plugin_names_the_present_one",
             job("", "", R"(["VarnexHostTets"])"),
             {},
             1,
             {},
             {"no plugin library libVarnexHostTets.so for plugin \"VarnexHostTets\"",
              "(did you mean \"VarnexHostTest\"?)"}},
            // The loader's text names the library that is missing.
            {"plugin_that_needs_a_missing_library",
             job("", "", R"(["VarnexTestNeedsGone"])"),
             {},
             1,
             {},
             {"cannot load plugin \"VarnexTestNeedsGone\": ",
              "libVarnexTestNeedsGone.so: libVarnexTestGone.so: cannot open shared object file"}},
            {"debug_level_shows_debug_lines",
             job(source, ""),
             {"-l", "debug"},
             0,
             {},
             {"loaded plugin VarnexHostTest from", "configuring SyntheticFrameSource"}},
            {"verbose_error_gives_the_full_diagnostic",
             job(R"({"type": "NoSuchType"})", ""),
             {"-v"},
             1,
             {},
             {"varnex: error: ", "unknown component type \"NoSuchType\"", "tag_errmsg"}},
            // Errors: one line, exit 1.
            {"unknown_type",
             job(R"({"type": "NoSuchType", "name": "x"})", ""),
             {},
             1,
             {},
             {"component NoSuchType:x: unknown component type \"NoSuchType\""}},
            {"missing_type",
             job(R"({"name": "x"})", ""),
             {},
             1,
             {},
             {"component 0: \"type\" must be a non-empty string"}},
            {"edge_to_unlisted_component",
             job(source, R"({"tail": "SyntheticFrameSource", "head": "PrintFrameSink:zz"})"),
             {},
             1,
             {},
             {"edge 0: PrintFrameSink:zz is not a listed component"}},
            {"head_port_out_of_range",
             job(source + R"(, {"type": "PrintFrameSink"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PrintFrameSink", "port": 1})"),
             {},
             1,
             {},
             {"port 1 is out of range, PrintFrameSink has 1 input port(s)"}},
            {"component_that_is_not_a_node",
             job(source + R"(, {"type": "AnodePlane"})",
                 R"({"tail": "SyntheticFrameSource", "head": "AnodePlane"})"),
             {},
             1,
             {},
             {"component AnodePlane is used in an edge but is not a graph node"}},
            {"mismatched_data_types",
             job(source + R"(, {"type": "PassDepos"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PassDepos"})"),
             {},
             1,
             {},
             {"SyntheticFrameSource gives Varnex::IFrame but port 0 of PassDepos takes "
              "Varnex::IDepo"}},
            {"sink_as_tail",
             job(R"({"type": "PrintFrameSink"}, {"type": "PassFrameFilter"})",
                 R"({"tail": "PrintFrameSink", "head": "PassFrameFilter"})"),
             {},
             1,
             {},
             {"PrintFrameSink is a sink and has no output"}},
            {"cycle",
             job(source + R"(, {"type": "PassFrameFilter", "name": "a"},
                 {"type": "PassFrameFilter", "name": "b"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PassFrameFilter:a"},
                    {"tail": "PassFrameFilter:a", "head": "PassFrameFilter:b"},
                    {"tail": "PassFrameFilter:b", "head": "PassFrameFilter:a"})"),
             {},
             1,
             {},
             {"the graph has a cycle: PassFrameFilter:a -> PassFrameFilter:b -> "
              "PassFrameFilter:a"}},
            {"bad_json", R"({"components": [)", {}, 1, {}, {"is not valid JSON"}},
            {"duplicate_json_key",
             R"({"edges": [], "edges": []})",
             {},
             1,
             {},
             {"is not valid JSON", "Duplicate key"}},
            {"misspelt_job_key",
             R"({"edge": []})",
             {},
             1,
             {},
             {"job: unknown key \"edge\" (known: components, edges, plugins)"}},
            {"component_listed_twice",
             job(R"({"type": "PrintFrameSink", "name": "a"}, {"type": "PrintFrameSink", "name": "a"})",
                 ""),
             {},
             1,
             {},
             {"component PrintFrameSink:a is listed twice"}},
            {"unknown_plugin",
             job("", "", R"(["NoSuchPlugin"])"),
             {},
             1,
             {},
             {"no plugin library libNoSuchPlugin.so"}},
            {"bad_configuration_names_the_component",
             job(R"({"type": "SyntheticFrameSource", "data": {"ticks": 0}})", ""),
             {},
             1,
             {},
             {"varnex: error: SyntheticFrameSource: \"ticks\" must be at least 1, got 0"}},
            {"node_failure_stops_the_job_after_earlier_data",
             job(source + R"(, {"type": "PassFrameFilter", "data": {"fail": [11]}},
                 {"type": "PrintFrameSink"})",
                 R"({"tail": "SyntheticFrameSource", "head": "PassFrameFilter"},
                    {"tail": "PassFrameFilter", "head": "PrintFrameSink"})"),
             {},
             1,
             {{"sink", {"sink : frame 10 traces 4"}}},
             {"varnex: error: PassFrameFilter: frame 11 is marked to fail"}},
        };
        return cases;
    }

}  // namespace

// Runs the whole table within one test, in one folder. Most checks are of the kind that lets the
// loop go on, so one wrong case does not hide the others.
TEST_F(Runner, Jobs)
{
    for (const auto& c : job_cases()) {
        SCOPED_TRACE(c.name);
        // A copy, since the command line is built around it: the command first, then the options
        // of the case, then the job file, such as run, -l, debug and the path of job.json.
        auto args = c.args;
        args.insert(args.begin(), "run");
        args.push_back(write_job(c.job).string());
        const Result res = varnex(args);
        EXPECT_EQ(res.status, c.status) << res.err;
        // The full list of matching lines is compared, so a line too many, one missing and one out
        // of order all fail.
        for (const auto& [prefix, want] : c.out) {
            EXPECT_EQ(lines(res.out, prefix), want) << res.out;
        }
        for (const auto& text : c.err_has) {
            EXPECT_NE(res.err.find(text), std::string::npos) << res.err;
        }
        // Cases with options are left out, because -v prints a longer diagnostic and -l changes
        // which log lines appear, so the one-line form does not hold for them.
        if (c.status == 1 && c.args.empty()) {
            // The error is the last line; only the progress of earlier
            // frames comes before it.
            const auto all = lines(res.err);
            // Stops the test here when standard error is empty, since taking the last element of
            // an empty vector below is undefined.
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back().rfind("varnex: error: ", 0), 0u) << res.err;
            // Goes over every line but the last. The bound is written as an addition because size
            // minus one would wrap round for an unsigned size of zero.
            for (size_t ind = 0; ind + 1 < all.size(); ++ind) {
                EXPECT_NE(all[ind].find(" I [varnex] frame "), std::string::npos) << res.err;
            }
        }
    }
}

// A bad setting of any component: exit 1 with one error line, the last one
// (ROOT may write its own lines first), naming the component and the key,
// and no file made by a writer that was given it.
TEST_F(Runner, BadSettingsNameTheComponentAndTheKey)
{
    // Both strings are looked for in the single error line. The text is the key in its quotation
    // marks, as the message prints it, except for the unknown type, where it is a part of the
    // message itself.
    struct Case {
        std::string component;  // one or more component objects, the bad one last
        std::string type, text;
    };
    // Ends with a comma, so that the component under test can be joined straight on behind it and
    // stays last in the list.
    const std::string anode = R"({"type": "AnodePlane"}, )";
    // Writers are given out.root where the bad setting is another key, so a writer that creates
    // its file before it has checked every setting is caught by the last check of the loop. No job
    // here has edges, so no data passes between components before the error.
    const std::vector<Case> cases = {
        {R"({"type": "DravelFrameSink", "data": {"output_filename": "out.root", "frames": 3}})",
         "DravelFrameSink", "\"frames\""},
        {R"({"type": "DravelFrameSink", "data": {"output_filename": "out.root", "nsamples": "8"}})",
         "DravelFrameSink", "\"nsamples\""},
        {R"({"type": "DravelFrameSink", "data": {"output_filename": "out.root", "nsamples": 8,
             "cmmtree": [""]}})",
         "DravelFrameSink", "\"cmmtree\""},
        {R"({"type": "DravelFrameSink", "data": {"output_filename": "out.root", "nsamples": 8,
             "root_file_mode": "READ"}})",
         "DravelFrameSink", "\"root_file_mode\""},
        {R"({"type": "DravelFrameSink", "data": {"output_filename": "out.root", "nsamples": 8,
             "summary_operator": {"orig": 1}}})",
         "DravelFrameSink", "\"summary_operator\""},
        {R"({"type": "DravelFrameSink", "data": {"output_filename": "out.root", "nsamples": 8,
             "anode": ""}})",
         "DravelFrameSink", "\"anode\""},
        {R"({"type": "DravelSource", "data": {"filename": "in.root", "entry": -1}})",
         "DravelSource", "\"entry\""},
        {R"({"type": "DravelSource", "data": {"filename": "in.root", "out_trace_tags": [""]}})",
         "DravelSource", "\"out_trace_tags\""},
        {R"({"type": "DravelSource", "data": {"filename": "in.root",
             "in_branch_base_names": "raw"}})",
         "DravelSource", "\"in_branch_base_names\""},
        {R"({"type": "HistFrameSink", "data": {"filename": ""}})", "HistFrameSink", "\"filename\""},
        {R"({"type": "HistFrameSink", "data": {"units": "mV"}})", "HistFrameSink", "\"units\""},
        {R"({"type": "HistFrameSink", "data": {"anode": "NoSuchAnode"}})", "HistFrameSink",
         "\"anode\""},
        {anode + R"({"type": "LumrixSink", "data": {"output_filename": "out.root", "nrebin": -2}})",
         "LumrixSink", "\"nrebin\""},
        {anode + R"({"type": "LumrixSink", "data": {"output_filename": "out.root", "shunt": 3}})",
         "LumrixSink", "\"shunt\""},
        {anode +
             R"({"type": "LumrixSink", "data": {"output_filename": "out.root", "input_filename": "in.root", "shunt": [""]}})",
         "LumrixSink", "\"shunt\""},
        {anode + R"({"type": "LumrixSink", "data": {"output_filename": "out.root", "anode": ""}})",
         "LumrixSink", "\"anode\""},
        {R"({"type": "LumrixSource", "data": {"filename": "in.root", "frames": [""]}})",
         "LumrixSource", "\"frames\""},
        {R"({"type": "RootfileCreation_frames", "data": {"output_filename": ""}})",
         "RootfileCreation_frames", "\"output_filename\""},
        {R"({"type": "RootfileCreation_depos", "data": {"output_filename": "out.root",
             "root_file_mode": "READ"}})",
         "RootfileCreation_depos", "\"root_file_mode\""},
        {anode + R"({"type": "TamrelBlobSource", "data": {"input": [""]}})", "TamrelBlobSource",
         "\"input\""},
        {R"({"type": "TamrelClusterSource", "data": {"input": 7}})", "TamrelClusterSource",
         "\"input\""},
        {R"({"type": "AnodePlane", "data": {"ident": -1}})", "AnodePlane", "\"ident\""},
        {R"({"type": "SyntheticFrameSource", "data": {"nframes": -1}})", "SyntheticFrameSource",
         "\"nframes\""},
        {R"({"type": "SyntheticFrameSource", "data": {"ticks": 1.5}})", "SyntheticFrameSource",
         "\"ticks\""},
        {R"({"type": "SyntheticFrameSource", "data": {"channels": [-4, 3]}})",
         "SyntheticFrameSource", "\"channels\""},
        {R"({"type": "SyntheticFrameSource", "data": {"tags": [""]}})", "SyntheticFrameSource",
         "\"tags\""},
        {R"({"type": "BlobSetMerge", "data": {"multiplicity": 0}})", "BlobSetMerge",
         "\"multiplicity\""},
        {R"({"type": "BlobSampler", "data": {"drift_speed": -1}})", "BlobSampler",
         "\"drift_speed\""},
        {R"({"type": "TensorSetFileSink", "data": {"filename": ""}})", "TensorSetFileSink",
         "\"filename\""},
        {R"({"type": "NoSuchSink", "name": "x"})", "NoSuchSink",
         "unknown component type \"NoSuchSink\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        const auto path = write_job(job(c.component, "", R"(["VarnexHost", "VarnexRoot"])"));
        // Run inside the test's folder because the file names in the settings are relative:
        // out.root would otherwise land elsewhere and the check for it would prove nothing. The
        // folder is shared by all cases, so a file left by one case makes the following ones fail
        // too.
        const Result res = varnex({"run", path.string()}, m_dir);
        EXPECT_EQ(res.status, 1) << res.err;
        const auto errors = lines(res.err, "varnex: error:");
        // Exactly one, and checked with an assertion that ends the test, since the element is used
        // below. It also ensures that the list of all lines is not empty.
        ASSERT_EQ(errors.size(), 1u) << res.err;
        const auto all = lines(res.err);
        // Lines from other writers may come before the error but none after it, so a user finds
        // the cause at the end.
        EXPECT_EQ(all.back(), errors[0]) << res.err;
        EXPECT_NE(errors[0].find(c.type), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.text), std::string::npos) << errors[0];
        EXPECT_FALSE(fs::exists(m_dir / "out.root")) << errors[0];
    }
}

// One Jsonnet job file serves many runs: its variables and top-level
// arguments come from the command line, its imports from -J and VARNEX_PATH.
TEST_F(Runner, JsonnetJobsTakeArgumentsFromTheCommandLine)
{
    fs::create_directories(m_dir / "lib1");
    fs::create_directories(m_dir / "lib2");
    std::ofstream(m_dir / "lib1" / "ticks.libsonnet") << "5";
    // This copy raises an error as soon as it is imported, so a run succeeds only if lib1 is
    // searched before lib2. The two ways of giving folders rank them in opposite order: the last
    // -J wins, but the first entry of VARNEX_PATH does. Hence lib2 stands first in the options and
    // last in the variable.
    std::ofstream(m_dir / "lib2" / "ticks.libsonnet") << "error 'lib2 is searched last'";
    // The sink has no default, so each run must give it, while ident has one. External variables
    // given as strings arrive as strings, hence the parseInt around nframes.
    std::ofstream(m_dir / "job.jsonnet") << R"(
        local ticks = import 'ticks.libsonnet';
        function(sink, ident=1) {
          plugins: ['VarnexHost', 'VarnexHostTest'],
          components: [
            {type: 'SyntheticFrameSource',
             data: {channels: [0, 3], ticks: ticks, ident: ident,
                    nframes: std.parseInt(std.extVar('nframes'))}},
            {type: 'PrintFrameSink', name: sink},
          ],
          edges: [{tail: 'SyntheticFrameSource', head: 'PrintFrameSink:' + sink}],
        })";
    const std::string job = (m_dir / "job.jsonnet").string();
    // The same for all three runs. The code 3+4 is evaluated to 7, so two frames from there are 7
    // and 8, and channels 0 to 3 give 4 traces each.
    const std::vector<std::string> sink_lines = {"sink b: frame 7 traces 4",
                                                 "sink b: frame 8 traces 4", "sink b: eos"};
    // Each run pairs its arguments with its environment. Between them they cover options with the
    // value as the next word, behind an equals sign, and joined to the short letter, as in
    // -Asink=b and -Jlib1.
    const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>
        runs = {
            {{"-V", "nframes=2", "-A", "sink=b", "--tla-code", "ident=3+4", "-J", "lib2", "-J",
              "lib1"},
             {}},
            {{"--ext-str=nframes=2", "--tla-str", "sink=b", "--tla-code=ident=7"},
             {{"VARNEX_PATH", "lib1:lib2"}}},
            // A name alone takes its value from the environment.
            {{"-V", "nframes", "-Asink=b", "--tla-code", "ident=7", "-Jlib1"}, {{"nframes", "2"}}},
        };
    for (const auto& [args, env] : runs) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Replaces the whole map, so that VARNEX_PATH from the second run is gone in the third and
        // cannot stand in for its -Jlib1.
        m_env = env;
        std::vector<std::string> words{"run", job};
        words.insert(words.end(), args.begin(), args.end());
        // The library folders are given as relative names, so the run must start in the folder
        // that holds them.
        const Result res = varnex(words, m_dir);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(lines(res.out, "sink"), sink_lines) << res.err;
    }
}

// A job that fails to evaluate is one line naming the file, line and column
// where it went wrong; Jsonnet options on a JSON job are a usage error.
TEST_F(Runner, JsonnetErrorsAreOneLine)
{
    // The fault sits in the imported file, to show that the error names that file and not the one
    // importing it. In its second line, self.missing starts at column 10 and is 12 characters
    // long, and the end is given as one past the last, hence 10-22.
    std::ofstream(m_dir / "inner.libsonnet") << "{\n  ticks: self.missing,\n}\n";
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
        {"{\n  components: [\n}\n", {}, "bad.jsonnet:3:1: "},
        {"local inner = import 'inner.libsonnet';\n{ components: [inner.ticks] }",
         {},
         "inner.libsonnet:2:10-22: RUNTIME ERROR: field does not exist: missing"},
        {"{ components: std.extVar('x') }",
         {},
         "bad.jsonnet:1:15-30: RUNTIME ERROR: undefined external variable: x"},
        {"{ components: std.extVar('x') }",
         {"--ext-code", "x=[1,"},
         "STATIC ERROR: <extvar:x>:1:4: "},
        {"function(input) {}",
         {},
         "function parameter input not bound in call. (a top-level argument: give it with -A "
         "input=VALUE"},
    };
    for (const auto& [text, args, want] : cases) {
        SCOPED_TRACE(text);
        std::ofstream(m_dir / "bad.jsonnet") << text;
        std::vector<std::string> words{"run", "bad.jsonnet"};
        words.insert(words.end(), args.begin(), args.end());
        const Result res = varnex(words, m_dir);
        EXPECT_EQ(res.status, 1);
        // One line in all, without a stack trace under it. The assertion ends the test at the
        // first case that prints more.
        ASSERT_EQ(lines(res.err).size(), 1u) << res.err;
        // The file is named just as it was given on the command line, and the message has to open
        // the output.
        EXPECT_EQ(res.err.rfind("varnex: error: job file \"bad.jsonnet\": ", 0), 0u) << res.err;
        EXPECT_NE(res.err.find(want), std::string::npos) << res.err;
    }
    // A valid job that would run without the option, so the status 2 below comes from the option
    // alone. The message uses the long name although -A was typed.
    write_job(job(source, ""));
    const Result json = varnex({"run", "job.json", "-A", "input=x"}, m_dir);
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.err.find("option --tla-str is for Jsonnet jobs (.jsonnet), not \"job.json\""),
              std::string::npos)
        << json.err;
    // The file still holds the last text of the loop, a function whose argument is not given,
    // which ends with 1 when evaluated. Status 2 therefore shows that the malformed option is
    // refused before that.
    const Result bare = varnex({"run", "bad.jsonnet", "-V", "=x"}, m_dir);
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.err.find("option --ext-str needs NAME=VALUE, not \"=x\""), std::string::npos)
        << bare.err;
}

// The example Jsonnet job, given its files as arguments, makes a viewer
// file that reads back whole (its frame number is the event number of the
// run information, 0 in a Dravel file of our sink).
TEST_F(Runner, ExampleJsonnetJobRunsOnItsArguments)
{
    const fs::path examples = VARNEX_EXAMPLES;
    // The later steps need the file this job makes, so a failure ends the test at once.
    ASSERT_EQ(varnex({"run", (examples / "road-1-dravel.json").string()}, m_dir).status, 0);
    // Renamed so that the second job can find its input only under the name passed as an argument.
    fs::rename(m_dir / "dravel.root", m_dir / "event.root");
    // The entry goes in as code and so arrives as a number; the file names go in as strings.
    const Result made =
        varnex({"run", "-A", "input=event.root", "-A", "output=viewer.root", "--tla-code",
                "entry=0", (examples / "dravel-to-lumrix.jsonnet").string()},
               m_dir);
    ASSERT_EQ(made.status, 0) << made.err;
    // A third job reads the viewer file back through a source and prints what comes out, so the
    // test depends on what the file gives a reader and not on its layout.
    write_job(job(R"({"type": "LumrixSource", "data": {"filename": "viewer.root",
                      "frames": ["orig"]}}, {"type": "PrintFrameSink"})",
                  R"({"tail": "LumrixSource", "head": "PrintFrameSink"})",
                  R"(["VarnexRoot", "VarnexHostTest"])"));
    const Result back = varnex({"run", "job.json"}, m_dir);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(lines(back.out, "sink"),
              (std::vector<std::string>{"sink : frame 0 traces 8256", "sink : eos"}));
}

TEST_F(Runner, ReadsAJsonJobFromStandardInput)
{
    // The path of the job is used as standard input and not as an argument; the dash on the
    // command line tells the runner to read from there.
    m_stdin = write_job(job(source + R"(, {"type": "PrintFrameSink"})",
                            R"({"tail": "SyntheticFrameSource", "head": "PrintFrameSink"})"));
    const Result res = varnex({"run", "-"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(lines(res.out, "sink").size(), 3u) << res.out;
    // Creates a file of no length. An empty input must be reported as invalid JSON and not taken
    // for a job with nothing to do.
    std::ofstream(m_dir / "empty");
    m_stdin = m_dir / "empty";
    const Result empty = varnex({"run", "-"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("the job on standard input is not valid JSON"), std::string::npos)
        << empty.err;
}

// -t turns ROOT's threads on for the job and says so; without it they stay off.
TEST_F(Runner, ThreadsOptionTurnsOnRootsImplicitMultithreading)
{
    const std::string path =
        write_job(job(source + R"(, {"type": "PrintFrameSink"})",
                      R"({"tail": "SyntheticFrameSource", "head": "PrintFrameSink"})"))
            .string();
    // Ends before the number, so that it serves both to find the message with a given count and to
    // show that no such message was printed.
    const std::string on = "ROOT implicit multithreading on ";
    // An empty text means that the threading message must be absent, not that nothing is checked.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_has;
    };
    // The option takes the next word whatever it looks like. In the last case it swallows the
    // path, so the complaint is about the missing job and not about the number; in the one before,
    // -1 is taken as its value and refused. For -t0 only the beginning of the message is checked,
    // so no thread count is fixed here. The vector is a temporary that the loop keeps alive.
    for (const Case& c : std::vector<Case>{
             {{"run", "-t", "3", path}, 0, on + "3 threads"},
             {{"run", path, "--threads=2"}, 0, on + "2 threads"},
             {{"run", "-t0", path}, 0, on},
             {{"run", path}, 0, ""},
             {{"run", "-t", "x", path}, 2, "option --threads needs a whole number"},
             {{"run", "-t", "-1", path}, 2, "option --threads needs a whole number"},
             {{"run", "-t", path}, 2, "varnex run: missing JOB"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result res = varnex(c.args);
        EXPECT_EQ(res.status, c.status) << res.err;
        if (c.err_has.empty()) {
            EXPECT_EQ(res.err.find(on), std::string::npos) << res.err;
        }
        else {
            EXPECT_NE(res.err.find(c.err_has), std::string::npos) << res.err;
        }
        if (c.status == 0) {
            // Two frames and the end of stream, with threads as without: the option must not
            // change what the sink receives.
            EXPECT_EQ(lines(res.out, "sink").size(), 3u) << res.out;
        }
    }
}

// The plug-in path variable is removed for each run, so this also shows that plug-ins are found
// without regard to the working directory. The job file itself is looked up from there, which is
// why each folder comes with its own way of writing the path.
TEST_F(Runner, RunsFromAnyWorkingDirectory)
{
    write_job(job(source + R"(, {"type": "PrintFrameSink"})",
                  R"({"tail": "SyntheticFrameSource", "head": "PrintFrameSink"})"));
    for (const auto& [cwd, path] :
         std::vector<std::pair<fs::path, std::string>>{{m_dir, "job.json"},
                                                       {m_dir / "elsewhere", "../job.json"},
                                                       {"/", m_dir / "job.json"}}) {
        SCOPED_TRACE(cwd.string());
        const Result res = varnex({"run", path}, cwd);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(lines(res.out).size(), 3u) << res.out;
    }
}

TEST_F(Runner, ListsTheComponentTypesOfThePlugins)
{
    // Without -p the default plug-ins are listed.
    const Result defaults = varnex({"list"}, m_dir);
    EXPECT_EQ(defaults.status, 0) << defaults.err;
    for (const std::string type : {"AnodePlane ", "SyntheticFrameSource "}) {
        // The newline in front and the space behind make this match a whole name at the start of a
        // line, not a part of a longer name or a word in a description. A type in the very first
        // line would not be found this way.
        EXPECT_NE(defaults.out.find("\n" + type), std::string::npos) << defaults.out;
    }
    // Each type of our own plug-ins with what it does, in one line.
    for (const auto& line : lines(defaults.out)) {
        // The whole line must fit: a name, at least two spaces, then a description of at least 11
        // characters. A type listed without a description fails here.
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\w+  +\w.{10,})"))) << line;
    }
    // Naming a plug-in replaces the default ones, so no other types appear. These types have no
    // description, and their lines are the bare names in a fixed order.
    const Result test = varnex({"list", "-p", "VarnexHostTest"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(lines(test.out), (std::vector<std::string>{"PrintFrameSink", "PassFrameFilter",
                                                         "DoubleFrames", "PassDepos"}));
    // A plug-in that cannot be loaded fails the listing instead of narrowing it.
    for (const std::string name : {"NoSuchPlugin", "VarnexTestNeedsGone"}) {
        // The good plug-in comes first, so the empty output below shows that nothing is printed
        // until every plug-in has been loaded.
        const Result missing = varnex({"list", "-p", "VarnexHostTest", "-p", name});
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(lines(missing.err, "varnex: error: ").size(), 1u) << missing.err;
        EXPECT_NE(missing.err.find("plugin \"" + name + "\""), std::string::npos) << missing.err;
    }
}

// Without "plugins" a job loads what list and config load by default, and
// every key is checked before the first component is configured: the file
// that RootfileCreation_frames makes at configure is not made.
TEST_F(Runner, JobDefaultsAndKeysCheckedFirst)
{
    // HistFrameSink is not found when VarnexHost alone is loaded, as the test of the config
    // command shows, so this job succeeds only if the defaults bring in more than that.
    write_job(R"({"components": [{"type": "AnodePlane"}, {"type": "HistFrameSink"}]})");
    const Result defaults = varnex({"run", "job.json"}, m_dir);
    EXPECT_EQ(defaults.status, 0) << defaults.err;

    // The component that makes a file is listed ahead of the one with the misspelt key. Checking
    // and configuring one component after the other would leave made.root behind before the error
    // is found.
    write_job(R"({"components": [
        {"type": "RootfileCreation_frames", "data": {"output_filename": "made.root"}},
        {"type": "HistFrameSink", "data": {"filname": "h-%d.root"}}]})");
    const Result typo = varnex({"run", "job.json"}, m_dir);
    EXPECT_EQ(typo.status, 1);
    // Compares the complete line, so an addition to the message or a second error fails the test.
    EXPECT_EQ(lines(typo.err, "varnex: error: "),
              std::vector<std::string>{"varnex: error: component HistFrameSink: unknown "
                                       "configuration key \"filname\" (did you mean "
                                       "\"filename\"?)"})
        << typo.err;
    EXPECT_FALSE(fs::exists(m_dir / "made.root"));
}

TEST_F(Runner, PrintsDefaultConfiguration)
{
    const Result res = varnex({"config", "AnodePlane"});
    ASSERT_EQ(res.status, 0) << res.err;
    Json::Value cfg;
    // The output must parse as JSON by itself, so a log line mixed into standard output would
    // break this step.
    std::istringstream(res.out) >> cfg;
    EXPECT_EQ(cfg["ident"].asInt(), 0);
    // The first channel range of the third plane on the first face. A missing step on the way
    // reads as null, and null as the integer 0, so a changed layout shows as a failed comparison
    // below. The end at 8255 agrees with the 8256 traces that the example job yields, counted from
    // channel 0.
    const auto& w = cfg["faces"][0]["planes"][2]["channels"][0];
    EXPECT_EQ(w[0].asInt(), 4800);
    EXPECT_EQ(w[1].asInt(), 8255);

    // The two last cases name a plug-in with -p, which replaces the defaults: the sink that is
    // suggested in the second case is then unknown in the third. The fourth type exists but has no
    // configuration to print, which is a different message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
        {{"config", "NoSuchType"},
         "unknown component type \"NoSuchType\" (not in any loaded plugin)"},
        {{"config", "histframesink"},
         "unknown component type \"histframesink\" (did you mean \"HistFrameSink\"?)"},
        {{"config", "-p", "VarnexHost", "HistFrameSink"},
         "unknown component type \"HistFrameSink\" (not in any loaded plugin)"},
        {{"config", "-p", "VarnexHostTest", "PrintFrameSink"},
         "component type \"PrintFrameSink\" is not configurable"},
    };
    for (const auto& [args, text] : errors) {
        SCOPED_TRACE(args.back());
        const Result bad = varnex(args);
        EXPECT_EQ(bad.status, 1);
        // Counts only lines that begin as errors, so other output on standard error does not
        // matter here.
        EXPECT_EQ(lines(bad.err, "varnex: error: ").size(), 1u) << bad.err;
        EXPECT_NE(bad.err.find(text), std::string::npos) << bad.err;
    }
}

// Help goes to standard output with status 0; a bad command line is a
// message and the command's synopsis on standard error with status 2.
TEST_F(Runner, CommandLines)
{
    // Every text must occur in its stream, in whatever order. An empty list asks for no text, but
    // whether standard output is empty is still checked from the status.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out_has, err_has;
    };
    // The general help has to name each command and each of these options, whichever way it is
    // asked for; the four ways share this list.
    const std::vector<std::string> all = {"usage: varnex COMMAND",
                                          "varnex run [OPTION...] JOB",
                                          "varnex list [OPTION...]",
                                          "varnex config [OPTION...] TYPE",
                                          "varnex pctree [OPTION...] FILE",
                                          "varnex plot [OPTION...] FILE.root",
                                          "-o, --output DIR",
                                          "-p, --plugin NAME",
                                          "-l, --log-level LEVEL",
                                          "-v, --verbose",
                                          "-h, --help",
                                          "varnex --version"};
    // Never created, so a command given it with an extension gets past its command line and then
    // fails on the file. That is status 1, against 2 for a wrong command line.
    const std::string missing = (m_dir / "absent").string();
    // Short options may be joined: -vl warning is -v followed by -l with its value, -lloud carries
    // its value in the same word, and in -vx the first letter is accepted and only x is reported.
    // The JSON files named in the cases with status 2 need not exist, because the command line is
    // refused before they are read.
    const std::vector<Case> cases = {
        {{"--help"}, 0, all, {}},
        {{"-h"}, 0, all, {}},
        {{"help"}, 0, all, {}},
        {{"help", "help"}, 0, all, {}},
        {{"help", "plot"},
         0,
         {"usage: varnex plot [OPTION...] FILE.root", "-o, --output DIR", "-l, --log-level"},
         {}},
        {{"plot", "--help"}, 0, {"usage: varnex plot"}, {}},
        {{"run", "-h", "extra", "words"}, 0, {"usage: varnex run", "-p, --plugin NAME"}, {}},
        {{"--version"}, 0, {"varnex (VarnexRoot) ", "built with ROOT 6."}, {}},
        {{}, 2, {}, {"varnex: no command given", "usage: varnex COMMAND"}},
        {{"walk"}, 2, {}, {"varnex: unknown command \"walk\"\n"}},
        {{"rn", "a.json"}, 2, {}, {"unknown command \"rn\" (did you mean \"run\"?)"}},
        {{"help", "confg"}, 2, {}, {"unknown command \"confg\" (did you mean \"config\"?)"}},
        {{"--bogus"}, 2, {}, {"unknown option --bogus"}},
        {{"run"}, 2, {}, {"varnex run: missing JOB", "usage: varnex run [OPTION...] JOB"}},
        {{"run", "a.json", "b.json"}, 2, {}, {"varnex run: unexpected argument \"b.json\""}},
        {{"run", "-l", "loud", "a.json"}, 2, {}, {"unknown log level \"loud\""}},
        {{"run", "-lloud", "a.json"}, 2, {}, {"unknown log level \"loud\""}},
        {{"run", "--log-level=loud", "a.json"}, 2, {}, {"unknown log level \"loud\""}},
        {{"run", "-l"}, 2, {}, {"option -l needs a value"}},
        {{"run", "a.json", "--plugin"}, 2, {}, {"option --plugin needs a value"}},
        {{"run", "-x", "a.json"}, 2, {}, {"varnex run: unknown option -x"}},
        {{"run", "-vx", "a.json"}, 2, {}, {"varnex run: unknown option -x"}},
        {{"run", "--verbos", "a.json"},
         2,
         {},
         {"unknown option --verbos (did you mean --verbose?)"}},
        {{"run", "--verbose=yes", "a.json"}, 2, {}, {"option --verbose takes no value"}},
        {{"list", "extra"},
         2,
         {},
         {"varnex list: unexpected argument \"extra\"", "usage: varnex list"}},
        {{"config"}, 2, {}, {"varnex config: missing TYPE"}},
        {{"plot", "-o"}, 2, {}, {"option -o needs a value"}},
        // Every command takes the common options; "--" ends the options.
        {{"list", "-l", "off", "-v"}, 0, {"AnodePlane  "}, {}},
        {{"config", "--log-level=error", "--", "AnodePlane"}, 0, {"\"faces\""}, {}},
        {{"plot", "-l", "debug", "-v", missing + ".root"},
         1,
         {},
         {"varnex: error: ", "absent.root"}},
        {{"pctree", "-vl", "warning", missing + ".npz"}, 1, {}, {"varnex: error: ", "absent.npz"}},
        {{"list", "-p", "VarnexHostTets"},
         1,
         {},
         {"plugin \"VarnexHostTets\"", "(did you mean \"VarnexHostTest\"?)"}},
        {{"run", "-lerror", "--", missing + ".json"},
         1,
         {},
         {"varnex: error: cannot read job file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result res = varnex(c.args);
        EXPECT_EQ(res.status, c.status) << res.err;
        for (const auto& text : c.out_has) {
            EXPECT_NE(res.out.find(text), std::string::npos) << text << " in\n" << res.out;
        }
        for (const auto& text : c.err_has) {
            EXPECT_NE(res.err.find(text), std::string::npos) << text << " in\n" << res.err;
        }
        // Help and version are output, errors are not.
        EXPECT_EQ(res.out.empty(), c.status != 0) << res.out;
        // The size is tested first so that the first word is not read from an empty list. The
        // commands list and config are left out of the demand for a silent standard error, since
        // they load plug-ins and may log while doing so.
        if (c.status == 0 && c.args.size() && c.args[0] != "list" && c.args[0] != "config") {
            EXPECT_EQ(res.err, "");
        }
    }
}

// Levels are accepted without regard to case, and warn is accepted beside warning. An unknown
// level would end with status 2 before the job runs.
TEST_F(Runner, LevelNamesAreAccepted)
{
    write_job(job(source, ""));
    for (const std::string level :
         {"trace", "debug", "info", "warning", "warn", "error", "critical", "off", "WARN",
          "Info", "DEBUG"}) {
        SCOPED_TRACE(level);
        const Result res = varnex({"run", "-l", level, (m_dir / "job.json").string()});
        EXPECT_EQ(res.status, 0) << res.err;
        // The closing message is logged at the info level, so it appears at that level and the
        // more detailed ones and is hidden from warning upwards. Names in other letter cases are
        // listed as they are written, because this comparison is exact.
        const bool info_shown = level == "trace" || level == "debug" || level == "info" ||
                                level == "Info" || level == "DEBUG";
        // Checks both directions: the message must be there when the level lets it through and
        // must be absent otherwise, so a level that is accepted but has no effect fails.
        EXPECT_EQ(res.err.find("job done") != std::string::npos, info_shown) << res.err;
    }
}
