// Audio export: the range's sound as an M4A. An AAC track is copied packet by packet; anything else is
// encoded as AAC-LC at 160 kbit/s. The export runs on a thread of its own while the job's thread polls its
// progress every 0.2 s, which is also when a cancel is passed on.
#include "convert_av.h"
#include "convert_job.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace cvm {
namespace {

using namespace av;

struct Shared {
    std::atomic<double> progress{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::string error; // "failed: ..." of a failure midway
};

// Copies the AAC packets of [start, end) with their times moved to begin at 0.
int copy_packets(AVFormatContext* in, int index, const TimeRange& range, Output& output, AVStream* out,
                 Shared& shared) {
    AVStream* st = in->streams[index];
    for (unsigned i = 0; i < in->nb_streams; ++i)
        in->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const double tb = av_q2d(st->time_base);
    const std::int64_t origin = file_origin(in, st);
    if (range.start > 0) {
        int rc = av_seek_frame(in, index, origin + static_cast<std::int64_t>(range.start / tb),
                               AVSEEK_FLAG_BACKWARD);
        if (rc < 0)
            return rc;
    }
    PacketPtr pkt = new_packet();
    std::int64_t first = AV_NOPTS_VALUE;
    while (!shared.stop.load()) {
        int rc = av_read_frame(in, pkt.get());
        if (rc == AVERROR_EOF)
            return 0;
        if (rc < 0)
            return rc;
        if (pkt->stream_index != index || pkt->pts == AV_NOPTS_VALUE) {
            av_packet_unref(pkt.get());
            continue;
        }
        double t = (pkt->pts - origin) * tb;
        double length = pkt->duration > 0 ? pkt->duration * tb : 0;
        if (t >= range.end()) {
            av_packet_unref(pkt.get());
            return 0;
        }
        // A packet is kept when most of it lies inside the range.
        if (t + length / 2 < range.start) {
            av_packet_unref(pkt.get());
            continue;
        }
        if (first == AV_NOPTS_VALUE)
            first = pkt->pts;
        pkt->pts -= first;
        pkt->dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts - first : pkt->pts;
        av_packet_rescale_ts(pkt.get(), st->time_base, out->time_base);
        pkt->stream_index = out->index;
        pkt->pos = -1;
        shared.progress.store((t - range.start) / range.duration);
        rc = output.write(pkt.get());
        av_packet_unref(pkt.get());
        if (rc < 0)
            return rc;
    }
    return 0;
}

int encode_sound(FrameReader& reader, AacEncoder& aac, const TimeRange& range, Output& output, AVStream* out,
                 Shared& shared) {
    FramePtr frame = new_frame();
    const AVRational enc_tb = aac.context()->time_base;
    PacketSink sink = [&](AVPacket* pkt) {
        av_packet_rescale_ts(pkt, enc_tb, out->time_base);
        pkt->stream_index = out->index;
        return output.write(pkt);
    };
    while (!shared.stop.load()) {
        int rc = reader.next(frame.get());
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0)
            return rc;
        double t = reader.seconds(frame.get());
        Slice slice = audio_slice(t, frame->nb_samples, frame->sample_rate, range.start, range.end());
        if (slice.past_end) {
            av_frame_unref(frame.get());
            break;
        }
        rc = aac.push(frame.get(), slice.skip, slice.keep,
                      t + static_cast<double>(slice.skip) / frame->sample_rate - range.start, sink);
        av_frame_unref(frame.get());
        if (rc < 0)
            return rc;
        shared.progress.store((t - range.start) / range.duration);
    }
    return shared.stop.load() ? 0 : aac.flush(sink);
}

} // namespace

void export_audio(const Job& job, Reporter& reporter) {
    Source src = open_source(job.input);
    if (src.audio < 0)
        throw Fail("noAudio");
    TimeRange range = job_range(src.duration, job.start, job.end);
    AVStream* ain = src.fmt->streams[src.audio];
    // AAC is copied when the sound is there from the range start on; sound that begins later is encoded so
    // that silence can hold its place (an M4A's players would otherwise start it at once).
    double sound_starts = ain->start_time != AV_NOPTS_VALUE
                              ? (ain->start_time - file_origin(src.fmt.get(), ain)) * av_q2d(ain->time_base)
                              : 0;
    const bool copy = ain->codecpar->codec_id == AV_CODEC_ID_AAC && sound_starts <= range.start + 0.05;

    std::unique_ptr<FrameReader> reader;
    if (!copy) {
        try {
            reader = std::make_unique<FrameReader>(job.input, src.audio, range.start);
        } catch (const Fail& f) {
            // No decoder for the sound: nothing can make an M4A of it.
            throw Fail(f.code() == "unsupported" ? "unsupported" : f.code());
        }
    }
    Output output(job.output, "ipod");
    bool global = output.context()->oformat->flags & AVFMT_GLOBALHEADER;
    std::unique_ptr<AacEncoder> aac;
    AVStream* out = output.add_stream();
    if (copy) {
        if (avcodec_parameters_copy(out->codecpar, ain->codecpar) < 0)
            throw Fail("unsupported");
        out->codecpar->codec_tag = 0;
        out->time_base = ain->time_base;
    } else {
        aac = std::make_unique<AacEncoder>(160000, global);
        if (avcodec_parameters_from_context(out->codecpar, aac->context()) < 0)
            throw Fail("unsupported");
        out->time_base = aac->context()->time_base;
    }
    // The index goes to the front, so a player can start before it has read the whole file.
    output.start("movflags", "+faststart");

    Shared shared;
    shared.stop.store(reporter.cancelled());
    std::jthread exporter([&] {
        name_thread("cv.media.export");
        std::string error;
        try {
            int rc = copy ? copy_packets(src.fmt.get(), src.audio, range, output, out, shared)
                          : encode_sound(*reader, *aac, range, output, out, shared);
            if (rc < 0)
                error = "failed: " + av_error_text(rc);
        } catch (const Fail& f) {
            error = f.code();
        } catch (const std::exception& e) {
            error = std::string("failed: ") + e.what();
        }
        std::lock_guard lock(shared.lock);
        shared.error = error;
        shared.done = true;
        shared.finished.notify_all();
    });
    // The poll: every 0.2 s until the export ends; only this thread reports, and it stops before the job ends.
    {
        std::unique_lock lock(shared.lock);
        while (!shared.done) {
            if (shared.finished.wait_for(lock, std::chrono::milliseconds(200), [&] { return shared.done; }))
                break;
            lock.unlock();
            if (!reporter.cancelled())
                reporter.report(shared.progress.load());
            if (reporter.cancelled())
                shared.stop.store(true);
            lock.lock();
        }
    }
    exporter.join();
    if (reporter.cancelled())
        throw Fail("cancelled");
    if (!shared.error.empty())
        throw Fail(shared.error);
    output.commit();
}

} // namespace cvm
