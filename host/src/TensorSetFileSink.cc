/*
 * Writes the tensor sets of a stream into one archive file. The writer is opened by the first set,
 * so a stream without data opens none. A null closes the archive and reports its size but keeps
 * the writer, so that later sets go on through it; finalize() finishes and drops it. m_report is
 * set just while sets have come in since the last null.
 */
#include "VarnexHost/TensorSetFileSink.h"
#include "VarnexAux/FileReport.h"
#include "VarnexAux/TensorFile.h"

#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Outputs.h"
#include "VarnexUtil/Raise.h"

#include <filesystem>

VARNEX_FACTORY(TensorSetFileSink, Varnex::Host::TensorSetFileSink, Varnex::INode,
               Varnex::IConfigurable, Varnex::ITerminal)

using namespace Varnex;

Host::TensorSetFileSink::TensorSetFileSink()
  : Aux::Logger("TensorSetFileSink", "host")
{
}
Host::TensorSetFileSink::~TensorSetFileSink() = default;

Configuration Host::TensorSetFileSink::default_configuration() const
{
    Configuration cfg;
    cfg["filename"] = m_filename;
    return cfg;
}

void Host::TensorSetFileSink::configure(const Configuration& cfg)
{
    const Configuration jname = cfg["filename"];
    if (!jname.isNull() && (!jname.isString() || jname.asString().empty())) {
        raise<ValueError>("TensorSetFileSink: \"filename\" must be a file name, got %s",
                          compact_text(jname));
    }
    m_writer.reset();
    m_report.reset();
    // An absent name keeps the present one; the next set opens a new writer.
    m_filename = get<std::string>(cfg, "filename", m_filename);
}

bool Host::TensorSetFileSink::operator()(const input_pointer& ts)
{
    if (!ts) {
        if (m_writer && m_report) {
            m_writer->close();
            m_report->written(*log, m_filename, m_writer->size());
            m_report.reset();
        }
        return true;
    }
    if (!m_writer) {
        // Asked before the writer is made, since that may create the file. symlink_status() does
        // not follow links, so a link to nothing counts as existing.
        std::error_code ec;
        const bool existed =
            std::filesystem::exists(std::filesystem::symlink_status(m_filename, ec));
        m_writer = std::make_unique<Aux::TensorFileWriter>(m_filename);
        if (!existed) {
            Outputs::made(m_filename);
        }
    }
    // One line each time the archive is made whole, timing what it took
    // since the last: a line per tensor set would bury the job's own.
    if (!m_report) {
        m_report.emplace();
    }
    m_writer->write(*ts);
    Outputs::filled(m_filename);
    log->debug("tensor set {} added to {}", ts->ident(), m_filename);
    return true;
}

void Host::TensorSetFileSink::finalize()
{
    if (m_writer) {
        m_writer->finish();
        m_writer.reset();
    }
}
