#include "OutputFile.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexUtil/Outputs.h"
#include "VarnexUtil/Raise.h"

#include <TFile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using namespace Varnex;

namespace {

    std::string upper(std::string text)
    {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        return text;
    }

    bool exists(const std::string& name)
    {
        std::error_code ec;
        return fs::exists(fs::symlink_status(name, ec));
    }

    // A symbolic link is written through, as ROOT writes through it, so the
    // file goes where the link points and the link stays.
    fs::path real_target(const std::string& target)
    {
        std::error_code ec;
        if (fs::is_symlink(target, ec)) {
            const fs::path real = fs::weakly_canonical(target, ec);
            if (!ec) {
                return real;
            }
        }
        return target;
    }

    // A hidden name of our own beside the target, on its file system so that
    // the rename cannot fail for a copy across file systems. Creating the
    // file reserves the name against any other writer.
    std::string reserve_temporary(const std::string& target, const std::string& mode)
    {
        static std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        const fs::path real = real_target(target);
        for (int attempt = 0; attempt < 100; ++attempt) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "%012llx",
                          static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
            const fs::path name =
                real.parent_path() / ("." + real.filename().string() + "." + tag + ".tmp");
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                return name.string();
            }
            if (errno != EEXIST) {
                break;
            }
        }
        raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\": %s", target, mode,
                       std::strerror(errno));
    }

    // Why a write failed, as far as errno can tell it.
    std::string write_failure(int error)
    {
        switch (error) {
            case ENOSPC:
            case EDQUOT:
            case EFBIG:
            case EIO:
            case EROFS:
            case EPERM:
            case EACCES:
                return std::strerror(error);
            default:
                return "ROOT reported an error writing it";
        }
    }

    // Whether the file begins as every ROOT file does.
    bool starts_as_root_file(const std::string& name)
    {
        char magic[4] = {};
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // What cannot be read is for the open to report.
            return true;
        }
        const ssize_t got = ::read(fd, magic, sizeof magic);
        ::close(fd);
        return got == 4 && std::memcmp(magic, "root", 4) == 0;
    }

}  // namespace

void Root::check_replaceable(const std::string& target, const std::string& mode)
{
    std::error_code ec;
    const auto status = fs::status(target, ec);
    if (fs::is_directory(status)) {
        raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\": it is a directory", target,
                       upper(mode));
    }
    if (fs::is_regular_file(status) && fs::file_size(target, ec) > 0 &&
        !starts_as_root_file(target)) {
        raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\": it is not a ROOT file, "
                       "and only a ROOT file is replaced",
                       target, upper(mode));
    }
}

Root::OutputFile::OutputFile(const std::string& target, const std::string& mode)
  : m_target(target)
  , m_mode(upper(mode))
{
    const std::string how = upper(mode);
    check_replaceable(target, how);
    // So that commit() finds no reason of an earlier failure in it.
    errno = 0;
    if (how == "UPDATE") {
        const bool existed = exists(target);
        m_file = open_file(target, how);
        if (!existed) {
            Outputs::made(target);
        }
        return;
    }
    if (target.empty()) {
        raise<IOError>("cannot open a ROOT file with an empty name (mode \"%s\")", how);
    }
    if ((how == "NEW" || how == "CREATE") && exists(target)) {
        raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\": it exists", target, how);
    }
    m_temporary = reserve_temporary(target, how);
    Outputs::temporary(m_temporary);
    try {
        m_file = open_file(m_temporary, "RECREATE");
    }
    catch (const IOError&) {
        ::unlink(m_temporary.c_str());
        Outputs::temporary("");
        raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\"", target, how);
    }
}

Root::OutputFile::~OutputFile()
{
    m_file.reset();
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        Outputs::temporary("");
    }
}

void Root::OutputFile::commit()
{
    m_file->Close();
    const bool failed = m_file->TestBit(TFile::kWriteError);
    // ROOT keeps no reason of its own; a failed write leaves it in errno,
    // which no later call that succeeds changes.
    const int error = errno;
    m_file.reset();
    if (failed) {
        raise<IOError>("writing ROOT file \"%s\" failed: %s", m_target, write_failure(error));
    }
    if (!m_temporary.empty()) {
        // Checked again: the name may have been taken while the file was written.
        if (upper(m_mode) != "RECREATE" && exists(m_target)) {
            raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\": it exists", m_target,
                           m_mode);
        }
        if (::rename(m_temporary.c_str(), real_target(m_target).c_str()) != 0) {
            raise<IOError>("cannot give the written ROOT file the name \"%s\": %s", m_target,
                           std::strerror(errno));
        }
        m_temporary.clear();
        Outputs::temporary("");
    }
    Outputs::filled(m_target);
}
