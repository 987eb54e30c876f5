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
using ::testing::Not;

namespace {

    // What one run of the program left behind. The status is the exit code, or -1 when the shell
    // did not end by a normal exit, so it can never be mistaken for the 0 or 1 the tests expect.
    // The two strings hold the whole of each stream.
    struct Result {
        int status;
        std::string out, err;
        // Splits at newlines. The newline that ends the last line adds no empty entry, so back()
        // is the last line printed. Empty text gives an empty vector, on which back() is
        // undefined; assert that it is not empty before reading from it.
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

    // A file that cannot be opened reads as an empty string, the same as an empty file. A test
    // that must tell the two apart has to check for existence itself.
    std::string slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Runs the program on one job in the current directory, which the fixture has made a fresh
    // one. Each call replaces job.json, out.txt and err.txt, so a Result holds copies of the text
    // and stays valid after later calls. The args are pasted into a shell command without quoting.
    Result varnex(const std::string& args, const std::string& job)
    {
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the program below opens it.
        std::ofstream("job.json") << job;
        const int status = std::system(
            (std::string(VARNEX_EXE) + " run " + args + " job.json > out.txt 2> err.txt").c_str());
        // std::system gives a wait status, not an exit code: an exit with 1 is commonly 256 there,
        // and WEXITSTATUS takes the 1 out of it.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp("out.txt"), slurp("err.txt")};
    }

    // Both arguments are the insides of JSON arrays: objects joined by commas, without the
    // brackets. An empty edges string gives "edges": [], a graph of unconnected components, which
    // suits tests of errors found at configure.
    std::string job(const std::string& components, const std::string& edges)
    {
        return R"({"plugins": ["VarnexHost", "VarnexRoot"], "components": [)" + components +
               R"(], "edges": [)" + edges + "]}";
    }

    // Two frames through three writers.
    const std::string writers = job(
        R"({"type": "SyntheticFrameSource", "data": {"channels": [[0, 3], [2400, 2401], [4800, 4803]],
             "ticks": 20, "nframes": 2, "ident": 10, "tags": ["orig"]}},
           {"type": "DravelFrameSink", "data": {"output_filename": "dravel-%d.root",
             "nsamples": 20, "frames": ["orig"]}},
           {"type": "LumrixSink", "data": {"output_filename": "lumrix-%d.root",
             "frames": ["orig"]}},
           {"type": "HistFrameSink", "data": {"filename": "hist-%02d.root"}})",
        R"({"tail": "SyntheticFrameSource", "head": "DravelFrameSink"},
           {"tail": "DravelFrameSink", "head": "LumrixSink"},
           {"tail": "LumrixSink", "head": "HistFrameSink"})");

    // Nothing creates absent.root in the fresh directory of a test, so opening it has to fail.
    const std::string absent_input =
        job(R"({"type": "LumrixSource", "data": {"filename": "absent.root"}},
               {"type": "HistFrameSink"})",
            R"({"tail": "LumrixSource", "head": "HistFrameSink"})");

}  // namespace

// Gives each test an empty directory of its own as the working directory, so jobs and checks can
// use plain relative names and no file is left over from another test. The working directory
// belongs to the whole process, so these tests must not run in parallel threads of one process.
class JobMessages : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // mkdtemp needs the six X at the end and writes the chosen name over them, so it must be
        // given a buffer it can modify. After the call tmpl holds the real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "varnex-msg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        // Read before the switch, since TearDown needs the old directory to return to.
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
    }
    void TearDown() override
    {
        // Leave the directory before removing it. Otherwise the process would stand in a deleted
        // directory, and the current_path() call in the next SetUp would throw.
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_dir);
    }
    std::filesystem::path m_dir, m_previous;
};

TEST_F(JobMessages, EveryWriterReportsEachFileItWroteAndTheRunnerEachFrame)
{
    // The source's channel ranges include both ends: 0 to 3, 2400 to 2401 and 4800 to 4803 are 4 +
    // 2 + 4 = 10 channels, the count looked for in the debug line further down.
    const Result res = varnex("", writers);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "");
    const std::string text = log_text(res.err);
    // The source starts at ident 10 and makes two frames, so each pattern yields the names for 10
    // and 11. "%02d" pads to two digits and therefore changes nothing here.
    for (const char* file : {"dravel-10.root", "dravel-11.root", "lumrix-10.root", "lumrix-11.root",
                             "hist-10.root", "hist-11.root"}) {
        // The leading newline ties the match to the start of a message, so the same words in the
        // middle of a longer line do not count.
        EXPECT_THAT(text, HasSubstr("\n" + wrote_line(file))) << file;
    }
    // The count is a running total, not the size of the step: it is 1 after frame 10 and 2 after
    // frame 11.
    EXPECT_THAT(text, HasSubstr("\nframe 10 through the graph: 1 frame(s) in "));
    EXPECT_THAT(text, HasSubstr("\nframe 11 through the graph: 2 frame(s) in "));
    EXPECT_THAT(text, HasSubstr("\njob done: 2 frame(s) in "));
    // What used to go to standard output comes through the logger, as
    // bookkeeping.
    EXPECT_THAT(varnex("-l debug", writers).err,
                HasSubstr(" D [root/DravelFrameSink] channelId size: 10\n"));

    // The third run of the same job in this directory, so its output files already exist. Empty
    // output also shows that replacing files of an earlier job draws no warning; that is kept for
    // a frame lost within one job.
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
    // The text is ROOT's own, while the level letter and the [root] name in front of it show that
    // it passed through the logger and was not printed by ROOT directly.
    EXPECT_THAT(res.err, HasSubstr(" E [root] TFile::TFile: file "));
    EXPECT_THAT(res.err, HasSubstr("absent.root does not exist\n"));
    ASSERT_FALSE(res.err_lines().empty());
    // StartsWith, because the closing line of the runner has no time, level or logger name before
    // it.
    EXPECT_THAT(res.err_lines().back(),
                ::testing::StartsWith("varnex: error: LumrixSource: cannot open input file "
                                      "\"absent.root\""));

    // The level holds for ROOT as for any other logger: the error alone.
    const Result quiet = varnex("-l critical", absent_input);
    EXPECT_EQ(quiet.status, 1);
    // ROOT's line is an error, below critical, and so is dropped. The closing line is not subject
    // to the level and stays, word for word as in the first run.
    ASSERT_EQ(quiet.err_lines().size(), 1u) << quiet.err;
    EXPECT_EQ(quiet.err_lines()[0], res.err_lines().back());
}

// Prototype input that gives nothing fails the job, and says of each file
// why it was skipped.
TEST_F(JobMessages, PrototypeInputWithoutRunTreeFailsTheJob)
{
    {
        // The inner block closes the file before the job reads it. Locals are destroyed in reverse
        // order, so the directory context is restored first and the file is deleted after it.
        std::unique_ptr<TFile> file(TFile::Open("notrun.root", "RECREATE"));
        // A new TTree attaches itself to the current ROOT directory. The context makes that the
        // file, and puts the previous directory back at the end of the block.
        TDirectory::TContext in_file(file.get());
        // There is a tree, but none named Trun: the file opens as a valid ROOT file and is skipped
        // for the missing tree, not for being unreadable. Do not delete the tree here, as the file
        // does so when it closes.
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
    // Exactly two lines: the warning that gives the reason for the one file, then the error that
    // ends the job. No other component adds a complaint of its own.
    ASSERT_EQ(lines.size(), 2u) << res.err;
    EXPECT_THAT(lines[0], HasSubstr(" W [root/TamrelBlobSource] skipping notrun.root, call=0: "
                                    "failed to get TTree Trun from notrun.root"));
    EXPECT_EQ(lines[1], "varnex: error: TamrelBlobSource: no entry with time slices in the input "
                        "file(s) notrun.root");
    // The sink at the end of the graph must leave no output behind that could pass for a result.
    EXPECT_FALSE(std::filesystem::exists("sets.npz"));
}

// Three frames through each writer: a name with an integer conversion gives
// each frame its own file; one name for all is replaced by each later frame,
// and the writer says which frame each replacement loses.
struct FrameWriterCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters,
    // digits and underscores. One test below also compares it to decide whether to skip, so a
    // rename has to be made there too.
    const char* name;
    // The components behind the source, with NAME for the output name.
    std::string components;
    // The first edge must start at SyntheticFrameSource, which run_with puts in front of the
    // components.
    std::string edges;
};

class JobFramesReachDisk : public JobMessages,
                           public ::testing::WithParamInterface<FrameWriterCase> {
   protected:
    // Fills the output name into the case's components and runs them behind a source of three
    // frames, with idents 5, 6 and 7.
    Result run_with(const std::string& output)
    {
        std::string comps = GetParam().components;
        // Replaces every NAME, since the RootfileCreation_frames case has two that must agree. The
        // search starts from the beginning each time, so an output name that itself contained NAME
        // would keep the loop going forever.
        for (size_t at; (at = comps.find("NAME")) != std::string::npos;) {
            comps.replace(at, 4, output);
        }
        return varnex(
            "",
            job(R"({"type": "AnodePlane"}, {"type": "SyntheticFrameSource", "data": {"channels": [[0, 3],
                 [2400, 2401], [4800, 4803]], "ticks": 20, "nframes": 3, "ident": 5,
                 "tags": ["orig"]}},)" +
                    comps,
                GetParam().edges));
    }
    // Counts log lines of level W. The comparison is a bool and adds 0 or 1 per line, so a line
    // counts once however often the pattern is in it.
    static size_t warnings(const Result& res)
    {
        size_t n = 0;
        for (const auto& line : res.err_lines()) {
            n += line.find("] W [") != std::string::npos;
        }
        return n;
    }
};

TEST_P(JobFramesReachDisk, EachFrameGetsTheFileItsIdentNames)
{
    const Result each = run_with("out-%02d.root");
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_EQ(warnings(each), 0u) << each.err;
    EXPECT_THAT(each.err, Not(HasSubstr("replaced")));
    // Idents 5, 6 and 7 through "%02d" give 05, 06 and 07.
    for (const char* file : {"out-05.root", "out-06.root", "out-07.root"}) {
        std::unique_ptr<TFile> f(TFile::Open(file, "READ"));
        // TFile::Open can return null or an object marked as a zombie, and both mean that the file
        // is not usable. The null test must come first.
        ASSERT_TRUE(f && !f->IsZombie()) << file;
        // At least one key shows that something was written into the file, beyond its having been
        // created.
        EXPECT_GT(f->GetListOfKeys()->GetSize(), 0) << file;
    }
}

TEST_P(JobFramesReachDisk, OneNameForAllTellsOfEachFrameLost)
{
    // The name is a char pointer; turning it into a std::string makes == compare the text and not
    // the addresses.
    if (std::string(GetParam().name) == "RootfileCreation_frames") {
        GTEST_SKIP() << "the writer behind it updates one file, which loses nothing";
    }
    const Result one = run_with("out.root");
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string text = log_text(one.err);
    // Three frames share one name: 6 replaces 5, then 7 replaces 6. The last one stays on disk, so
    // two frames are lost and two warnings are expected.
    for (const std::string lost : {"5", "6"}) {
        EXPECT_THAT(text, HasSubstr("replacing out.root, written for frame " + lost +
                                    " earlier in this job: frame " + lost + " is lost"));
    }
    EXPECT_EQ(warnings(one), 2u) << one.err;
    EXPECT_THAT(text, HasSubstr("; 2 file(s) replaced by a later frame, the frames they held "
                                "lost\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, JobFramesReachDisk,
    ::testing::Values(
        FrameWriterCase{"DravelFrameSink",
                        R"({"type": "DravelFrameSink", "data": {"output_filename": "NAME",
                             "nsamples": 20, "frames": ["orig"]}})",
                        R"({"tail": "SyntheticFrameSource", "head": "DravelFrameSink"})"},
        FrameWriterCase{"LumrixSink",
                        R"({"type": "LumrixSink", "data": {"output_filename": "NAME",
                             "frames": ["orig"]}})",
                        R"({"tail": "SyntheticFrameSource", "head": "LumrixSink"})"},
        // The file is made as each frame passes, and filled behind it.
        FrameWriterCase{"RootfileCreation_frames",
                        R"({"type": "RootfileCreation_frames", "data": {"output_filename": "NAME"}},
                           {"type": "LumrixSink", "data": {"output_filename": "NAME",
                             "frames": ["orig"], "root_file_mode": "UPDATE"}})",
                        R"({"tail": "SyntheticFrameSource", "head": "RootfileCreation_frames"},
                           {"tail": "RootfileCreation_frames", "head": "LumrixSink"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// An output name is a pattern of the user's: anything in it that would make
// printf read other than one int is refused at configure, before any file.
struct RefusedNameCase {
    const char* name;
    std::string component;
    // Every part must be found in the last line of standard error. Parts are used in place of the
    // full message so that its remaining wording can change.
    std::vector<std::string> message_parts;
};

class JobRefusesOutputName : public JobMessages,
                             public ::testing::WithParamInterface<RefusedNameCase> {};

TEST_P(JobRefusesOutputName, AtConfigureNamingItAndMakingNoFile)
{
    // The component stands in the job without any edge, so no data ever reaches it and the failure
    // has to come from its configuration.
    const Result res = varnex("", job(R"({"type": "AnodePlane"}, )" + GetParam().component, ""));
    EXPECT_EQ(res.status, 1) << res.err;
    ASSERT_FALSE(res.err_lines().empty());
    for (const auto& part : GetParam().message_parts) {
        EXPECT_THAT(res.err_lines().back(), HasSubstr(part));
    }
    // Looks at the whole directory and not for one name, because a file made from a malformed
    // pattern could have a name that is hard to foretell.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_NE(entry.path().extension(), ".root") << entry.path() << " was made";
    }
}

// The cases cover a conversion that is no integer, two integers where one frame ident is to be
// printed, "%n", which makes printf write to memory, and "%ld", which reads a long where an int is
// passed. For depositions even a single "%d" is refused, as there is no ident to fill it with.
INSTANTIATE_TEST_SUITE_P(
    Writers, JobRefusesOutputName,
    ::testing::Values(
        RefusedNameCase{
            "DravelFrameSink_string",
            R"({"type": "DravelFrameSink", "data": {"output_filename": "o-%s.root",
                            "nsamples": 4}})",
            {"DravelFrameSink: \"output_filename\" \"o-%s.root\"", "no integer conversion"}},
        RefusedNameCase{"LumrixSink_two",
                        R"({"type": "LumrixSink", "data": {"output_filename": "o-%d-%d.root"}})",
                        {"LumrixSink: \"output_filename\" \"o-%d-%d.root\"", "more than one"}},
        RefusedNameCase{"LumrixSink_write_count",
                        R"({"type": "LumrixSink", "data": {"output_filename": "o-%n.root"}})",
                        {"\"o-%n.root\"", "no integer conversion"}},
        RefusedNameCase{"RootfileCreation_frames_long",
                        R"({"type": "RootfileCreation_frames",
                            "data": {"output_filename": "o-%ld.root"}})",
                        {"RootfileCreation_frames: \"output_filename\" \"o-%ld.root\""}},
        RefusedNameCase{"RootfileCreation_depos_ident",
                        R"({"type": "RootfileCreation_depos",
                            "data": {"output_filename": "o-%d.root"}})",
                        {"RootfileCreation_depos: \"output_filename\" \"o-%d.root\"",
                         "depositions come in no frame"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What is at the output name and is no ROOT file stays: a directory (which
// ROOT would remove when empty) or a file of other contents is refused at
// configure, naming it, in every mode.
struct KeptOutputCase {
    const char* name;
    // Holds NAME and MODE once each. Both must be present: replacing at the position of a failed
    // find throws std::out_of_range.
    std::string component;
};

class JobKeepsWhatIsNoRootFile : public JobMessages,
                                 public ::testing::WithParamInterface<KeptOutputCase> {};

TEST_P(JobKeepsWhatIsNoRootFile, AndSaysWhyAtConfigure)
{
    for (const std::string mode : {"RECREATE", "UPDATE"}) {
        SCOPED_TRACE(mode);
        // On the second pass the directory is already there; create_directory then returns false
        // without an error, and the text file is written anew.
        std::filesystem::create_directory("dir.root");
        std::ofstream("notes.root") << "my notes\n";
        // The first element spells out its type so that the type of the list can be deduced; the
        // second is then converted to it.
        for (const auto& [target, why] :
             {std::pair<std::string, std::string>{"dir.root", "it is a directory"},
              {"notes.root", "it is not a ROOT file"}}) {
            // A fresh copy for each target, since the replacements below use up the placeholders.
            std::string comp = GetParam().component;
            comp.replace(comp.find("NAME"), 4, target);
            comp.replace(comp.find("MODE"), 4, mode);
            // With logging off, the reason can reach the user through the closing error line
            // alone.
            const Result res = varnex("-l off", job(R"({"type": "AnodePlane"}, )" + comp, ""));
            EXPECT_EQ(res.status, 1) << res.err;
            EXPECT_THAT(res.err, HasSubstr("\"" + target + "\""));
            EXPECT_THAT(res.err, HasSubstr(why));
        }
        // Checked after both targets have been tried in this mode. The directory is empty, the
        // very case in which it could be removed, and the text must be unchanged to the byte.
        EXPECT_TRUE(std::filesystem::is_directory("dir.root"));
        EXPECT_EQ(slurp("notes.root"), "my notes\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, JobKeepsWhatIsNoRootFile,
    ::testing::Values(
        KeptOutputCase{"LumrixSink", R"({"type": "LumrixSink", "data": {"output_filename": "NAME",
                                         "root_file_mode": "MODE"}})"},
        KeptOutputCase{"DravelFrameSink",
                       R"({"type": "DravelFrameSink", "data": {"output_filename": "NAME",
                            "nsamples": 4, "root_file_mode": "MODE"}})"},
        KeptOutputCase{"RootfileCreation_frames",
                       R"({"type": "RootfileCreation_frames", "data": {"output_filename": "NAME",
                            "root_file_mode": "MODE"}})"},
        KeptOutputCase{"RootfileCreation_depos",
                       R"({"type": "RootfileCreation_depos", "data": {"output_filename": "NAME",
                            "root_file_mode": "MODE"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Run information is stored as given or the job says what changed.
TEST_F(JobMessages, RunInformationSaysWhatItsBranchesHold)
{
    // Takes the run information as JSON text and pastes it in unquoted, so it must be a complete
    // object with its braces.
    const auto lumrix = [](const std::string& runinfo) {
        return job(R"({"type": "AnodePlane"}, {"type": "SyntheticFrameSource", "data":
                       {"channels": [[0, 3]], "ticks": 4, "tags": ["orig"]}},
                      {"type": "LumrixSink", "data": {"output_filename": "out.root",
                       "frames": ["orig"], "runinfo": )" +
                       runinfo + "}}",
                   R"({"tail": "SyntheticFrameSource", "head": "LumrixSink"})");
    };
    // The lookup fills runNo and subRunNo itself: a second branch of that name
    // would hide one of them.
    for (const std::string key : {"runNo", "subRunNo"}) {
        // For runNo this builds {"Dravel": 1, "runNo": 42}, which asks for the lookup and gives by
        // hand a value that the lookup also fills.
        const Result twice = varnex("", lumrix(R"({"Dravel": 1, ")" + key + R"(": 42})"));
        EXPECT_EQ(twice.status, 1);
        EXPECT_THAT(twice.err_lines().back(), HasSubstr("run information \"" + key +
                                                        "\" is also filled by the \"Dravel\" "
                                                        "lookup"));
        // The clash is refused before the output file is created.
        EXPECT_FALSE(std::filesystem::exists("out.root"));
    }

    // The raw string has the delimiter x because the value "12 (synthetic)" contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    const Result lossy = varnex("-l warn", lumrix(R"x({"detector": "12 (synthetic)", "gain": 14.0,
        "shaping": 2.2, "pi": 3.14159265358979, "count": 7, "label": "7"})x"));
    ASSERT_EQ(lossy.status, 0) << lossy.err;
    const std::string text = log_text(lossy.err);
    // The whole text is compared, so it also proves silence about the rest: 2.2, 7 and the string
    // "7" draw no message. The number 3.14159265358979 does, because the nearest float reads
    // 3.1415927, and so does 14.0, which becomes an int.
    EXPECT_EQ(text, "LumrixSink: run information \"detector\" is \"12 (synthetic)\", but its "
                    "branch holds the int 12\n"
                    "LumrixSink: run information \"gain\" is 14.0, but its branch holds the int "
                    "14\n"
                    "LumrixSink: run information \"pi\" is 3.14159265358979, but its branch holds "
                    "the float 3.1415927\n");
}

// Each error of a job points at the mistake and says why.
struct JobErrorCase {
    const char* name;
    std::string job;
    // Looked for in the last line, the one a user sees first above the prompt; each part must be
    // there.
    std::vector<std::string> last_line_parts;
};

class JobErrorPointsAtTheMistake : public JobMessages,
                                   public ::testing::WithParamInterface<JobErrorCase> {};

TEST_P(JobErrorPointsAtTheMistake, InItsLastLineWhateverTheLevel)
{
    // Level off silences the loggers, so passing there shows that the closing line explains the
    // mistake without help from earlier log lines.
    for (const std::string level : {"info", "off"}) {
        const Result res = varnex("-l " + level, GetParam().job);
        EXPECT_EQ(res.status, 1) << res.err;
        ASSERT_FALSE(res.err_lines().empty());
        for (const auto& part : GetParam().last_line_parts) {
            EXPECT_THAT(res.err_lines().back(), HasSubstr(part)) << level;
        }
    }
}

// In the first case the edge has the right spelling and the component the wrong one, and the
// component is what must be blamed. In the second, a component with an instance name is known as
// type:name, so an edge that gives the bare type does not find it; edges are counted from 0.
INSTANTIATE_TEST_SUITE_P(
    Jobs, JobErrorPointsAtTheMistake,
    ::testing::Values(
        JobErrorCase{"misspelt_type",
                     job(R"({"type": "AnodePlane"},
                            {"type": "DravelSorce", "data": {"filename": "in.root"}},
                            {"type": "HistFrameSink"})",
                         R"({"tail": "DravelSource", "head": "HistFrameSink"})"),
                     {"unknown component type \"DravelSorce\"", "did you mean \"DravelSource\"?"}},
        JobErrorCase{"edge_without_instance_name",
                     job(R"({"type": "AnodePlane"}, {"type": "SyntheticFrameSource"},
                            {"type": "HistFrameSink", "name": "dump"})",
                         R"({"tail": "SyntheticFrameSource", "head": "HistFrameSink"})"),
                     {"edge 0: HistFrameSink is not a listed component",
                      "did you mean \"HistFrameSink:dump\"?"}},
        JobErrorCase{"absent_input",
                     job(R"({"type": "AnodePlane"},
                            {"type": "LumrixSource", "data": {"filename": "absent.root"}},
                            {"type": "HistFrameSink"})",
                         R"({"tail": "LumrixSource", "head": "HistFrameSink"})"),
                     {"\"absent.root\"", "in mode \"READ\"", "No such file or directory"}},
        JobErrorCase{
            "output_folder_absent",
            job(R"({"type": "AnodePlane"}, {"type": "SyntheticFrameSource",
                              "data": {"channels": [[0, 3]], "ticks": 4, "tags": ["orig"]}},
                            {"type": "DravelFrameSink", "data": {"nsamples": 4,
                              "output_filename": "no/such/folder/out.root", "frames": ["orig"]}})",
                R"({"tail": "SyntheticFrameSource", "head": "DravelFrameSink"})"),
            {"\"no/such/folder/out.root\"", "in mode \"RECREATE\"", "No such file or directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobMessages, AJobFileThatCannotBeReadIsToldWhy)
{
    std::filesystem::create_directory("jobs.json");
    // Separate from varnex(), which always writes a job.json and passes that; here the path itself
    // is under test.
    const auto run = [](const std::string& path) {
        const int status = std::system(
            (std::string(VARNEX_EXE) + " run -l off " + path + " > out.txt 2> err.txt").c_str());
        return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp("out.txt"),
                      slurp("err.txt")};
    };
    // The full text is compared, so this one line is all that may appear on standard error.
    EXPECT_EQ(run("jobs.json").err,
              "varnex: error: cannot read job file \"jobs.json\": it is a directory\n");
    EXPECT_EQ(run("absent.json").err,
              "varnex: error: cannot read job file \"absent.json\": No such file or directory\n");
}

// A write that fails says why: here the file size limit of the process,
// which fails the write as a full disk does, with the system's reason.
TEST_F(JobMessages, AFailedWriteSaysWhy)
{
    // Channels 0 to 99 by 2000 ticks make 200000 samples, meant to push the file past the limit
    // set below. The temporary stream closes the job file before the shell starts.
    std::ofstream("job.json") << job(R"({"type": "AnodePlane"}, {"type": "SyntheticFrameSource",
            "data": {"channels": [[0, 99]], "ticks": 2000, "tags": ["orig"]}},
          {"type": "DravelFrameSink", "data": {"nsamples": 2000, "output_filename": "out.root",
            "frames": ["orig"]}})",
                                     R"({"tail": "SyntheticFrameSource",
                                         "head": "DravelFrameSink"})");
    // Going over the limit normally kills a process with SIGXFSZ. An ignored signal stays ignored
    // in the program the shell starts, so the write returns the error "File too large" instead.
    // The limit holds for that shell and its children, not for the test process.
    const int status = std::system(("trap '' XFSZ; ulimit -f 64; " + std::string(VARNEX_EXE) +
                                    " run -l off job.json > out.txt 2> err.txt")
                                       .c_str());
    const Result res{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp("out.txt"),
                     slurp("err.txt")};
    EXPECT_EQ(res.status, 1) << res.err;
    ASSERT_FALSE(res.err_lines().empty());
    EXPECT_THAT(res.err_lines().back(), HasSubstr("writing ROOT file \"out.root\" failed: File "
                                                  "too large"));
    // The partly written file must not remain, where it could be taken for a good one.
    EXPECT_FALSE(std::filesystem::exists("out.root"));
}

// An ordinary road of three jobs at the default level: each says what was
// configured, each file it wrote, its progress and its end, and nothing of
// the components' own bookkeeping; no warning fires. The viewer file's
// writer is given "input_filename" only to look the run numbers up in,
// which is no mistake to warn of.
TEST_F(JobMessages, AnOrdinaryRoadAtInfoSaysWhatAUserReadsAndWarnsOfNothing)
{
    struct Step {
        std::string job;
        // The files this step must report. Later steps read some of them, so the order of the road
        // matters.
        std::vector<std::string> written;
    };
    // The first job writes dravel-1.root and dravel-2.root, the second turns dravel-2.root into
    // lumrix.root, and the third reads that. In the second, one component creates lumrix.root and
    // the next fills it in UPDATE mode, so both must be given the same name.
    const std::vector<Step> road{
        {job(R"({"type": "AnodePlane"}, {"type": "SyntheticFrameSource", "data": {
               "ticks": 20, "nframes": 2, "ident": 1,
               "tags": ["orig"], "summaries": true, "masks": {"bad": {"2": [[0, 5]], "7": [[0, 2], [10, 12]]}}}},
             {"type": "DravelFrameSink", "data": {"output_filename": "dravel-%d.root",
               "frames": ["orig"], "summaries": ["orig"], "cmmtree": ["bad"], "nsamples": 20}})",
             R"({"tail": "SyntheticFrameSource", "head": "DravelFrameSink"})"),
         {"dravel-1.root", "dravel-2.root"}},
        {job(R"({"type": "AnodePlane"},
             {"type": "DravelSource", "data": {"filename": "dravel-2.root", "time_scale": 1,
               "in_branch_thresholds": ["channelThreshold"]}},
             {"type": "RootfileCreation_frames", "data": {"output_filename": "lumrix.root"}},
             {"type": "LumrixSink", "data": {"output_filename": "lumrix.root",
               "root_file_mode": "UPDATE", "frames": ["orig"], "summaries": ["orig"],
               "cmmtree": [["bad", "T_bad"]], "input_filename": "dravel-2.root",
               "runinfo": {"Dravel": 1, "detector": 12}}})",
             R"({"tail": "DravelSource", "head": "RootfileCreation_frames"},
               {"tail": "RootfileCreation_frames", "head": "LumrixSink"})"),
         {"lumrix.root"}},
        {job(R"({"type": "AnodePlane"},
             {"type": "LumrixSource", "data": {"filename": "lumrix.root", "frames": ["orig"],
               "cmmtree": [["bad", "T_bad"]]}},
             {"type": "HistFrameSink", "data": {"filename": "hist-%02d.root"}})",
             R"({"tail": "LumrixSource", "head": "HistFrameSink"})"),
         {"hist-00.root"}}};
    // Matched as plain, case-sensitive substrings, hence both spellings of warning. A new info
    // message that happens to contain one of these words fails the test.
    const std::vector<std::string> bookkeeping{
        "called",       "EOS",       "no frame",    "loading", "warning",           "Warning",
        "frame ident=", "traces as", "configuring", "made ",   "no objects to copy"};
    for (const auto& step : road) {
        const Result res = varnex("", step.job);
        // Fatal, because the next step would otherwise fail for want of this one's files and hide
        // the real cause.
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, "");
        for (const auto& line : res.err_lines()) {
            EXPECT_THAT(line, Not(HasSubstr("] W ["))) << res.err;
            EXPECT_THAT(line, HasSubstr("] I [")) << res.err;
            for (const auto& word : bookkeeping) {
                EXPECT_THAT(line, Not(HasSubstr(word))) << res.err;
            }
        }
        // The newline in front lets the very first message match the patterns below, which all
        // begin with one.
        const std::string text = "\n" + log_text(res.err);
        for (const auto& file : step.written) {
            EXPECT_THAT(text, HasSubstr("\n" + wrote_line(file))) << res.err;
        }
        EXPECT_THAT(text, HasSubstr("\njob done: "));
    }
}
