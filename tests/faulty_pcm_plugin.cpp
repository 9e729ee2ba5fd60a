// An ALSA PCM plugin that plays like a device which takes data at once (as the null PCM
// does) and fails in one scripted way, for testing recovery. Loaded by tests through their
// own ALSA configuration:
//   pcm_type.faulty { lib "/path/to/this.so" }
//   pcm.!default { type faulty; fault "epipe-writes"; fault_at 5; stop_after 48000; file "/tmp/x.raw" }
// fault:      none          plays normally
//             epipe-writes  from write number fault_at on, every write fails with -EPIPE
//             eintr-once    write number fault_at fails with -EINTR, once
//             suspend       write number fault_at fails with -ESTRPIPE; preparing the device
//                           recovers it
// stop_after: the device stops playing after it has been given that many frames (then the
//             client's wait times out); 0 never
// file:       every frame the device takes is appended to it, as written
//
// ALSA's ioplug layer does not pass a plugin's resume result on, so a device that never
// resumes needs more: loaded with LD_PRELOAD as well, this library answers snd_pcm_resume
// for every PCM of the process with -EAGAIN.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct FaultyPcm {
    snd_pcm_ioplug_t io{};
    std::string fault = "none";
    long faultAt = 0;
    long stopAfter = 0;
    std::FILE* file = nullptr;
    long writes = 0;                  // every write the device was asked for, across prepares
    long taken = 0;                   // frames taken in all, across prepares
    snd_pcm_uframes_t written = 0;    // since the last prepare
    snd_pcm_uframes_t consumed = 0;   // since the last prepare
    bool running = false;
    bool stopShown = false;

    bool Stopped() const { return stopAfter > 0 && taken >= stopAfter; }

    // A running device takes what it is given at once, until it stops for good; then its
    // descriptor no longer says it is writable, so that a client waiting on it sleeps.
    void Consume()
    {
        if (running && !Stopped()) consumed = written;
        if (Stopped() && !stopShown) {
            const std::uint64_t full = 0xfffffffffffffffe;
            [[maybe_unused]] const ssize_t filled = ::write(io.poll_fd, &full, sizeof full);
            stopShown = true;
        }
    }
};

FaultyPcm* Of(snd_pcm_ioplug_t* io) { return static_cast<FaultyPcm*>(io->private_data); }

int Start(snd_pcm_ioplug_t* io)
{
    Of(io)->running = true;
    Of(io)->Consume();
    return 0;
}

int Stop(snd_pcm_ioplug_t* io)
{
    Of(io)->running = false;
    return 0;
}

int Prepare(snd_pcm_ioplug_t* io)
{
    FaultyPcm* pcm = Of(io);
    pcm->written = pcm->consumed = 0;
    pcm->running = false;
    return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io)
{
    return static_cast<snd_pcm_sframes_t>(Of(io)->consumed % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size)
{
    FaultyPcm* pcm = Of(io);
    const long write = ++pcm->writes;
    if (pcm->fault == "epipe-writes" && write >= pcm->faultAt) return -EPIPE;
    if (pcm->fault == "eintr-once" && write == pcm->faultAt) return -EINTR;
    if (pcm->fault == "suspend" && write == pcm->faultAt) return -ESTRPIPE;
    const unsigned frameBytes = areas[0].step / 8;
    const auto* data = static_cast<const char*>(areas[0].addr) + areas[0].first / 8 + offset * frameBytes;
    if (pcm->file != nullptr) std::fwrite(data, frameBytes, size, pcm->file);
    pcm->taken += static_cast<long>(size);
    pcm->written += size;
    pcm->Consume();
    return static_cast<snd_pcm_sframes_t>(size);
}

int Close(snd_pcm_ioplug_t* io)
{
    FaultyPcm* pcm = Of(io);
    if (pcm->file != nullptr) std::fclose(pcm->file);
    close(io->poll_fd);
    delete pcm;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t callbacks{};
    callbacks.start = Start;
    callbacks.stop = Stop;
    callbacks.pointer = Pointer;
    callbacks.transfer = Transfer;
    callbacks.close = Close;
    callbacks.prepare = Prepare;
    return callbacks;
}();

int Constrain(snd_pcm_ioplug_t* io)
{
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S32_LE};
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    int error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (error >= 0) error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 3, formats);
    if (error >= 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2);
    if (error >= 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 48000, 48000);
    if (error >= 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 16);
    if (error >= 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    return error;
}

}  // namespace

extern "C" {

int snd_pcm_resume(snd_pcm_t* pcm)
{
    (void)pcm;
    return -EAGAIN;
}

SND_PCM_PLUGIN_DEFINE_FUNC(faulty)
{
    (void)root;
    if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
    auto* pcm = new FaultyPcm;
    const char* path = nullptr;
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        const char* text = nullptr;
        long number = 0;
        if (std::strcmp(id, "fault") == 0 && snd_config_get_string(entry, &text) >= 0) pcm->fault = text;
        if (std::strcmp(id, "fault_at") == 0 && snd_config_get_integer(entry, &number) >= 0) pcm->faultAt = number;
        if (std::strcmp(id, "stop_after") == 0 && snd_config_get_integer(entry, &number) >= 0) pcm->stopAfter = number;
        if (std::strcmp(id, "file") == 0 && snd_config_get_string(entry, &text) >= 0) path = text;
    }
    if (path != nullptr) pcm->file = std::fopen(path, "wb");
    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "faulty";
    pcm->io.callback = &kCallbacks;
    pcm->io.private_data = pcm;
    // Always writable: the device never makes the client wait, as the null PCM does.
    pcm->io.poll_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pcm->io.poll_events = POLLOUT;
    int error = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
    if (error < 0) {
        if (pcm->file != nullptr) std::fclose(pcm->file);
        close(pcm->io.poll_fd);
        delete pcm;
        return error;
    }
    error = Constrain(&pcm->io);
    if (error < 0) {
        snd_pcm_ioplug_delete(&pcm->io);
        return error;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(faulty)

}  // extern "C"
