// An ALSA PCM plugin whose every open fails with EBUSY, as a sound card's does while another
// program holds it. Loaded by tests through their own ALSA configuration:
//   pcm_type.busy { lib "/path/to/this.so" }   pcm.!default { type busy }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(busy)
{
    (void)pcmp;
    (void)name;
    (void)root;
    (void)conf;
    (void)stream;
    (void)mode;
    return -EBUSY;
}

SND_PCM_PLUGIN_SYMBOL(busy)

}  // extern "C"
