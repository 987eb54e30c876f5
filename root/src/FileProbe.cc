#include "VarnexRoot/FileProbe.h"
#include "VarnexRoot/RootFile.h"
#include "VarnexUtil/FileProbe.h"
#include "VarnexUtil/Raise.h"

#include <TBranch.h>
#include <TClonesArray.h>
#include <TH2.h>
#include <TClass.h>
#include <TDirectoryFile.h>
#include <TError.h>
#include <TFile.h>
#include <TKey.h>
#include <TList.h>
#include <TROOT.h>
#include <TTree.h>
#include <TUrl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <vector>

using namespace Varnex;

// Set by the sanitizer runtimes when they are there: a child must leave
// without their report hooks, which belong to the parent's fuzzing.
extern "C" void __sanitizer_set_death_callback(void (*)()) __attribute__((weak));

#if defined(__SANITIZE_ADDRESS__)
#define VARNEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEX_SANITIZED 1
#endif
#endif

namespace {

    // What a child may spend on one file. A sound file of ours needs a small
    // part of it; a damaged length or loop runs into it.
    constexpr std::int64_t memory_allowance = std::int64_t(2) << 30;
    constexpr int default_seconds = 20;
    // Objects and trees whose whole content the child reads, together,
    // beyond the metadata: larger payloads are read by the job's own
    // checked code (histogram cells, basket lengths), and reading them twice
    // would double the cost of a full frame.
    constexpr Long64_t payload_allowance = Long64_t(32) << 20;

    int probe_seconds()
    {
        const char* given = std::getenv("VARNEX_PROBE_SECONDS");
        const int seconds = given ? std::atoi(given) : 0;
        return seconds > 0 ? seconds : default_seconds;
    }

    // ---------------------------------------------------------------- child

    // The child's channel to its parent: the object about to be read, then
    // at most one error. Written with write(2) alone, which holds in a
    // handler and after a crash of the heap.
    int report_fd = -1;

    void report(char kind, const std::string& text)
    {
        std::string line(1, kind);
        // Names read from a damaged file may hold any byte: only printable
        // ones go into a message.
        for (char c : text.substr(0, 2000)) {
            const auto u = static_cast<unsigned char>(c);
            line += u >= 0x20 && u < 0x7f ? c : u == '\t' ? ' ' : '?';
        }
        line += '\n';
        for (size_t at = 0; at < line.size();) {
            const ssize_t n = ::write(report_fd, line.data() + at, line.size() - at);
            if (n <= 0) {
                break;
            }
            at += size_t(n);
        }
    }

    void child_error_handler(int level, Bool_t abort, const char* location, const char* msg)
    {
        if (level < kError && !abort) {
            return;
        }
        report('!', std::string(location && *location ? location : "") +
                        (location && *location ? ": " : "") + (msg ? msg : ""));
        ::_exit(1);
    }

    void leave_quietly() { ::_exit(1); }

    // The object of a key, read as a reader would; large payloads are left
    // to the job, their headers aside.
    class Walk {
       public:
        void directory(TDirectory& dir, const std::string& path)
        {
            TList* keys = dir.GetListOfKeys();
            if (!keys) {
                return;
            }
            for (TObject* obj : *keys) {
                auto* key = static_cast<TKey*>(obj);
                const std::string where = path + key->GetName() + ";" +
                                          std::to_string(key->GetCycle());
                report('@', where);
                Root::check_record(*key, dir.GetFile() ? dir.GetFile()->GetName() : "");
                TClass* cls = TClass::GetClass(key->GetClassName(), true, true);
                if (!readable(cls)) {
                    // Left to the reader, which names the class it lacks.
                    continue;
                }
                if (cls->InheritsFrom(TDirectory::Class())) {
                    if (auto* sub = dynamic_cast<TDirectory*>(key->ReadObj())) {
                        directory(*sub, where + "/");
                    }
                }
                else if (cls->InheritsFrom(TTree::Class())) {
                    if (auto* tree = dynamic_cast<TTree*>(key->ReadObj())) {
                        this->tree(*tree, *key, where);
                    }
                }
                else if (take(key->GetObjlen())) {
                    if (cls->IsTObject()) {
                        key->ReadObj();
                    }
                    else {
                        key->ReadObjectAny(cls);
                    }
                }
            }
        }

       private:
        // A class known only from the file's own description is not read
        // by our readers, which skip or refuse such objects by name.
        static bool readable(TClass* cls) { return cls && cls->HasDictionary(); }

        bool take(Long64_t bytes)
        {
            if (bytes < 0 || bytes > payload_allowance - m_taken) {
                return false;
            }
            m_taken += bytes;
            return true;
        }

        // Every entry of every branch when the tree is small, which streams
        // its objects as a reader would; its branch headers in any case.
        // Damage to a tree whose record and baskets are sealed by checksums
        // (Root::sealed) is found by ROOT as it unzips, in the job as here:
        // such branches are left to the job, which then unzips them once.
        void tree(TTree& tree, TKey& key, const std::string& where)
        {
            tree.SetImplicitMT(false);
            tree.SetCacheSize(0);
            if (tree.GetTotBytes() > payload_allowance - m_taken) {
                return;
            }
            const bool sealed = Root::sealed(key);
            std::vector<TBranch*> branches;
            Long64_t bytes = 0;
            for (TObject* obj : *tree.GetListOfBranches()) {
                auto* branch = static_cast<TBranch*>(obj);
                TClass* cls = nullptr;
                EDataType type = kOther_t;
                if (branch->GetExpectedType(cls, type) == 0 && (!cls || readable(cls)) &&
                    !(sealed && Root::sealed(*branch))) {
                    branches.push_back(branch);
                    bytes += branch->GetTotBytes("*");
                }
            }
            if (branches.empty() || !take(bytes)) {
                return;
            }
            const Long64_t n = tree.GetEntries();
            for (Long64_t entry = 0; entry < n; ++entry) {
                report('@', where + " entry " + std::to_string(entry));
                for (TBranch* branch : branches) {
                    branch->GetEntry(entry);
                }
            }
        }

        Long64_t m_taken{0};
    };

    [[noreturn]] void child(const std::string& path, int fd, std::int64_t file_size)
    {
        report_fd = fd;
        // A crash ends the child by its signal, not by ROOT's handler, which
        // would print a stack trace and go on.
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS}) {
            std::signal(sig, SIG_DFL);
        }
        if (__sanitizer_set_death_callback) {
            __sanitizer_set_death_callback(leave_quietly);
        }
        const int seconds = probe_seconds();
        rlimit cpu{rlim_t(seconds), rlim_t(seconds + 1)};
        setrlimit(RLIMIT_CPU, &cpu);
        rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
#ifndef VARNEX_SANITIZED
        // Above what the process has mapped so far; the sanitizers map their
        // shadow memory beyond any such bound and limit allocations their way.
        std::int64_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const std::int64_t bound = pages * ::sysconf(_SC_PAGESIZE) + memory_allowance + 2 * file_size;
        rlimit as{rlim_t(bound), rlim_t(bound)};
        setrlimit(RLIMIT_AS, &as);
#endif
        SetErrorHandler(child_error_handler);
        gErrorIgnoreLevel = kError;
        try {
            std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
            if (!file || file->IsZombie()) {
                report('!', "ROOT cannot open it");
                ::_exit(1);
            }
            Walk().directory(*file, "");
            report('@', "");
        }
        catch (const std::bad_alloc&) {
            report('!', "reading it asked for more memory than there is");
            ::_exit(1);
        }
        catch (const IOError& err) {
            // Our own checks' verdict, whole.
            report('=', errmsg_of(err));
            ::_exit(1);
        }
        catch (const std::exception& err) {
            report('!', err.what());
            ::_exit(1);
        }
        ::_exit(0);
    }

    // --------------------------------------------------------------- parent

    std::string signal_name(int sig)
    {
        const char* name = ::strsignal(sig);
        return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }

    // The verdict of a child on the file: empty when it read the file
    // soundly, what went wrong otherwise.
    std::string forked_probe(const std::string& path)
    {
        struct stat st {};
        const std::int64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            raise<IOError>("cannot probe ROOT file \"%s\": no pipe (%s)", path,
                           std::strerror(errno));
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            raise<IOError>("cannot probe ROOT file \"%s\": no child process (%s)", path,
                           std::strerror(errno));
        }
        if (pid == 0) {
            ::close(fds[0]);
            child(path, fds[1], size);
        }
        ::close(fds[1]);
        const int seconds = probe_seconds();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string out;
        bool late = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd pfd{fds[0], POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, int(left)) == 0) {
                late = true;
                break;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            out.append(buf, size_t(n));
        }
        ::close(fds[0]);
        if (late) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The last object named, and the error said, if any.
        std::string object, error, verdict;
        for (size_t at = 0; at < out.size();) {
            const size_t end = std::min(out.find('\n', at), out.size());
            const std::string line = out.substr(at, end - at);
            if (!line.empty() && line[0] == '@') {
                object = line.substr(1);
            }
            else if (!line.empty() && line[0] == '!') {
                error = line.substr(1);
            }
            else if (!line.empty() && line[0] == '=') {
                verdict = line.substr(1);
            }
            at = end + 1;
        }
        if (!late && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return "";
        }
        if (!late && !verdict.empty()) {
            return verdict;
        }
        std::string what = "ROOT file \"" + path + "\" is damaged: ";
        what += object.empty() ? "ROOT's read of it " : "ROOT's read of \"" + object + "\" ";
        if (late) {
            what += "took longer than " + std::to_string(seconds) + " s";
        }
        else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
            what += "took more than " + std::to_string(seconds) + " s of processor time";
        }
        else if (WIFSIGNALED(status)) {
            what += "ended by " + signal_name(WTERMSIG(status));
        }
        else if (!error.empty()) {
            what += "failed: " + error;
        }
        else {
            what += "failed (status " + std::to_string(WEXITSTATUS(status)) + ")";
        }
        return what;
    }

    // The runner's probe server: one request and its reply at a time.
    std::string served_probe(int fd, const std::string& path)
    {
        if (::send(fd, path.data(), path.size(), MSG_NOSIGNAL) != ssize_t(path.size())) {
            raise<IOError>("cannot probe ROOT file \"%s\": the runner's probe server is gone (%s)",
                           path, std::strerror(errno));
        }
        std::string reply(Probe::max_message, '\0');
        ssize_t n = -1;
        do {
            n = ::recv(fd, &reply[0], reply.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            raise<IOError>("cannot probe ROOT file \"%s\": the runner's probe server is gone",
                           path);
        }
        reply.resize(size_t(n));
        return reply[0] == Probe::sound ? "" : reply.substr(1);
    }

    int server_fd()
    {
        const char* given = std::getenv(Probe::fd_variable);
        return given && *given ? std::atoi(given) : -1;
    }

    bool has_root_magic(const char* magic) { return std::memcmp(magic, "root", 4) == 0; }

    // Who the file is now, so that a file written again is probed again;
    // empty when it is left to the caller's open: a local file that does
    // not exist or says it is no ROOT file. A remote one is known by its
    // name, and opened here first as raw bytes, which ROOT parses nothing
    // of: one that cannot be opened is an IOError at once, with ROOT's own
    // word on why, rather than a server that does not answer waited for by
    // the child and then again by the caller.
    std::string identity(const std::string& name)
    {
        char magic[4] = {};
        if (name.find("://") == std::string::npos) {
            struct stat st {};
            if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                !std::ifstream(name, std::ios::binary).read(magic, 4) || !has_root_magic(magic)) {
                return "";
            }
            return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                   std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
        }
        TUrl url(name.c_str(), kTRUE);
        std::string options = url.GetOptions();
        options += options.empty() ? "filetype=raw" : "&filetype=raw";
        url.SetOptions(options.c_str());
        TDirectory::TContext keep;
        std::unique_ptr<TFile> raw(TFile::Open(url.GetUrl(), "READ"));
        if (!raw || raw->IsZombie()) {
            raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\"", name, "READ");
        }
        if (raw->ReadBuffer(magic, 0, 4) || !has_root_magic(magic)) {
            return "";
        }
        return name;
    }

}  // namespace

void Varnex::Root::probe_file(const std::string& name)
{
    static std::map<std::string, std::string> verdicts;
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    const std::string id = identity(name);
    if (id.empty()) {
        return;
    }
    auto it = verdicts.find(id);
    if (it == verdicts.end()) {
        const int fd = server_fd();
        if (fd < 0) {
            // Once, so that no child of this process makes it anew.
            static const bool ready = (varnex_probe_ready(), true);
            (void)ready;
        }
        it = verdicts.emplace(id, fd >= 0 ? served_probe(fd, name) : forked_probe(name)).first;
    }
    if (!it->second.empty()) {
        raise<IOError>("%s", it->second);
    }
}

Varnex::Root::RootErrorWatch::RootErrorWatch()
  : m_count(Probe::root_error_count())
{
}

void Varnex::Root::RootErrorWatch::check(const std::string& fname, const std::string& what)
{
    const unsigned now = Probe::root_error_count();
    if (now == m_count) {
        return;
    }
    m_count = now;
    raise<IOError>("ROOT file \"%s\" is damaged: ROOT reported an error while reading %s: %s",
                   fname, what, Probe::last_root_error());
}

extern "C" int varnex_probe_forked(const char* path, char* message, unsigned long size)
{
    std::string verdict;
    try {
        verdict = forked_probe(path);
    }
    catch (const Exception& err) {
        verdict = errmsg_of(err);
    }
    if (message && size) {
        std::strncpy(message, verdict.c_str(), size - 1);
        message[size - 1] = '\0';
    }
    return verdict.empty() ? 0 : 1;
}

extern "C" void varnex_probe_ready()
{
    // What every probe needs of ROOT and would otherwise make anew in each
    // child: the classes of our layouts, and what the first file a process
    // opens sets up (ROOT's table of file handlers, the streamer infos of
    // files, trees and their branches), by a small file written and read.
    for (const char* name : {"TH1F", "TH2F", "TH2D", "TClonesArray", "TBranchElement",
                             "vector<int>", "vector<float>", "vector<double>",
                             "vector<vector<int> >", "vector<vector<float> >",
                             "vector<vector<double> >"}) {
        if (TClass* cls = TClass::GetClass(name, true, true)) {
            cls->GetStreamerInfo();
        }
    }
    std::string path = (std::filesystem::temp_directory_path() / "varnex-probe-XXXXXX").string();
    const int fd = ::mkstemp(&path[0]);
    if (fd < 0) {
        return;
    }
    ::close(fd);
    TDirectory::TContext keep_current;
    {
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "RECREATE"));
        if (file && !file->IsZombie()) {
            // Both made in the file, which writes and deletes them as it closes.
            new TH2F("h", "h", 2, 0, 2, 2, 0, 2);
            auto* tree = new TTree("t", "t");
            std::vector<int> numbers{1};
            TClonesArray waves("TH1F");
            // The array's own, not the file's.
            static_cast<TH1F*>(new (waves[0]) TH1F("w", "w", 2, 0, 2))->SetDirectory(nullptr);
            tree->Branch("numbers", &numbers);
            tree->Branch("waves", &waves, 32000, 1);
            tree->Fill();
            file->Write();
            file->Close();
        }
    }
    {
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
        if (file && !file->IsZombie()) {
            Walk().directory(*file, "");
        }
    }
    ::unlink(path.c_str());
}
