/*
 * Makes a ROOT file with nothing in it as a side effect of a node that hands its depositions or
 * frames on unchanged. Configuring a node checks the settings first, then stores them in m_cfg,
 * from which the later steps read the name, mode and compression again. A fixed output name gets
 * its file during configure(), before data flows. A frame node whose name varies with the ident
 * waits and makes one file as each frame arrives, so configure() has to come before the first
 * call.
 */
#include "VarnexRoot/RootfileCreation.h"
#include "CompressionSetting.h"
#include "OutputFile.h"
#include "OutputName.h"
#include "Settings.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Outputs.h"

#include <TFile.h>

#include <filesystem>
#include <string>

VARNEX_FACTORY(RootfileCreation_depos, Varnex::Root::RootfileCreation_depos, Varnex::IDepoFilter,
               Varnex::IConfigurable)
VARNEX_FACTORY(RootfileCreation_frames, Varnex::Root::RootfileCreation_frames, Varnex::IFrameFilter,
               Varnex::IConfigurable)

using namespace Varnex;

namespace {

    Configuration file_configuration()
    {
        Configuration cfg;
        cfg["output_filename"] = "";
        cfg["root_file_mode"] = "RECREATE";
        cfg["compression"] = Configuration();
        return cfg;
    }

    Root::OutputName check_file_settings(const Configuration& cfg, const char* who)
    {
        Root::local_output(Root::required_name(cfg, who, "output_filename"), who,
                           "output_filename");
        const Root::OutputName name(Root::required_name(cfg, who, "output_filename"), who,
                                    "output_filename");
        // Both results are dropped here; create_empty_file() reads the same two settings again
        // when it opens the file.
        Root::output_mode(cfg, who, "root_file_mode", "RECREATE");
        Root::compression_setting(cfg, who);
        return name;
    }

    // open_file() raises before anything is closed, so a file that did not
    // open is never touched. The compression setting is stored in the
    // file's header, where the writers that update the file later find it.
    void create_empty_file(const Configuration& cfg, const char* who, const std::string& name)
    {
        Root::check_replaceable(name, Root::output_mode(cfg, who, "root_file_mode", "RECREATE"));
        std::error_code ec;
        // Must be sampled before open_file(), which would make the answer true every time.
        // symlink_status() looks at a link itself, so a dangling link counts as existing, and the
        // error_code form keeps a failed lookup from throwing.
        const bool existed = std::filesystem::exists(std::filesystem::symlink_status(name, ec));
        auto file = Root::open_file(name, Root::output_mode(cfg, who, "root_file_mode", "RECREATE"));
        Root::set_compression(*file, Root::compression_setting(cfg, who));
        // With option "R", ROOT also deletes the TProcessIDs this file references.
        file->Close("R");
        // Only a path that was absent beforehand is recorded as made; replacing an existing file
        // is not.
        if (!existed) {
            Outputs::made(name);
        }
    }

    template <typename Pointer>
    bool pass_on(const Pointer& in, Pointer& out, const std::string& type)
    {
        // A null pointer marks end of stream and is forwarded like any other input, with true
        // returned in both cases.
        out = in;
        if (!in) {
            Log::logger("root/" + type)->debug("{}: EOS", type);
        }
        return true;
    }

}  // namespace

bool Root::RootfileCreation_depos::operator()(const input_pointer& in, output_pointer& out)
{
    return pass_on(in, out, "RootfileCreation_depos");
}

Configuration Root::RootfileCreation_depos::default_configuration() const
{
    return file_configuration();
}

void Root::RootfileCreation_depos::configure(const Configuration& cfg)
{
    const auto name = check_file_settings(cfg, "RootfileCreation_depos");
    // Depositions carry no frame ident to name a file by.
    if (name.per_frame()) {
        raise<ValueError>("RootfileCreation_depos: \"output_filename\" \"%s\" holds a "
                          "conversion for a frame's ident, but depositions come in no frame; "
                          "put RootfileCreation_frames in the frame stream instead",
                          name.text());
    }
    // Stored after the checks, so a rejected configuration leaves the previous one in place, and
    // before create_file(), which reads m_cfg.
    m_cfg = cfg;
    create_file();
}

void Root::RootfileCreation_depos::create_file()
{
    create_empty_file(m_cfg, "RootfileCreation_depos",
                      get<std::string>(m_cfg, "output_filename", ""));
}

bool Root::RootfileCreation_frames::operator()(const input_pointer& in, output_pointer& out)
{
    const OutputName name(get<std::string>(m_cfg, "output_filename", ""),
                          "RootfileCreation_frames", "output_filename");
    // End of stream has no ident and makes no file; with a fixed name, frames pass without the
    // file being touched again.
    if (in && name.per_frame()) {
        const std::string fname = name.for_frame(in->ident());
        auto log = Log::logger("root/RootfileCreation_frames");
        const bool replacing = Root::output_mode(m_cfg, "RootfileCreation_frames",
                                                 "root_file_mode", "RECREATE") == "RECREATE";
        note_frame_output(*log, "RootfileCreation_frames", fname, in->ident(), replacing);
        // Runs before pass_on() sets the output, so the file exists by the time the frame moves
        // downstream.
        create_empty_file(m_cfg, "RootfileCreation_frames", fname);
    }
    return pass_on(in, out, "RootfileCreation_frames");
}

Configuration Root::RootfileCreation_frames::default_configuration() const
{
    return file_configuration();
}

void Root::RootfileCreation_frames::configure(const Configuration& cfg)
{
    const auto name = check_file_settings(cfg, "RootfileCreation_frames");
    m_cfg = cfg;
    // A file per frame is made as its frame passes.
    if (!name.per_frame()) {
        create_file();
    }
}

// Takes the configured name literally, with no ident filled in, which is why configure() calls it
// only for a fixed name.
void Root::RootfileCreation_frames::create_file()
{
    create_empty_file(m_cfg, "RootfileCreation_frames",
                      get<std::string>(m_cfg, "output_filename", ""));
}
