/*
 * Counts finished frames per source and logs a line whenever one source's count exceeds the
 * highest so far.
 */
#include "Progress.h"

using namespace Varnex;

Host::Progress::Progress(Log::logptr_t log)
  : m_log(std::move(log))
  , m_start(std::chrono::steady_clock::now())
{
}

double Host::Progress::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void Host::Progress::passed(size_t source, const Datum& d)
{
    Source& src = m_sources[source];
    if (!d.part) {
        if (d.frame) {
            frame_done(src, *d.frame);
        }
        return;
    }
    // A frame given in parts is through once its source moves past it.
    if (src.frame && src.frame != d.frame) {
        // With parts of frames 7, 7, 8, frame 7 is counted when 8 arrives; the end of the stream
        // clears the stored frame.
        frame_done(src, *src.frame);
    }
    src.frame = d.eos ? std::nullopt : d.frame;
}

void Host::Progress::frame_done(Source& source, int ident)
{
    ++source.frames;
    // When two sources each finish a third frame, only the first to do so is reported.
    if (source.frames <= m_frames) {
        return;
    }
    m_frames = source.frames;
    const double secs = seconds();
    m_log->info("frame {} through the graph: {} frame(s) in {:.3g} s, {:.3g} frame(s)/s", ident,
                m_frames, secs, secs > 0 ? m_frames / secs : 0.0);
}
