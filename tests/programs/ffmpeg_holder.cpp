// Opens a media file through the ffmpeg source with ffmpeg use switched on,
// prints the process id of the decoding child, and then waits, reading
// nothing more, until it is killed. The tests kill it mid-read and watch
// whether the child dies with it.
//
//     ffmpeg_holder <media file> [<program to run as ffmpeg>]
#include <unistd.h>

#include <cstdio>

#include "core/text.h"
#include "pipeline/ffmpeg/ffmpegsettings.h"
#include "pipeline/ffmpeg/ffmpegsource.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    setFfmpegEnabled(true);
    if (argc > 2) setConfiguredFfmpegPath(utf8ToWide(argv[2]));
    FfmpegSource source;
    if (!source.open(utf8ToWide(argv[1]), -1) || !source.process) return 1;
    std::printf("%d\n", source.process->pid());
    std::fflush(stdout);
    for (;;) ::pause();
}
