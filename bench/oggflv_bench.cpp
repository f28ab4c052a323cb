// Decoding of a 10-minute Ogg Opus file and a 10-minute FLV with AAC (pink
// noise, 48 kHz stereo) through openTrack, against `ffmpeg -threads 1 -i F -f
// null -` on the same files (Opus with ffmpeg's libopus decoder, the library
// the reader decodes with), net of ffmpeg's start-up (the same command on a
// file of a tenth of a second). Rounds alternate which side runs first; each
// round's times and the median ratios are printed. ZORV_OGGFLV_BENCH_ROUNDS
// sets the number of rounds (default 5).
#include "trackbench.h"

int main() {
    const std::string noise = "-f lavfi -i anoisesrc=c=pink:a=0.3:r=48000:seed=1:d=";
    std::vector<bench::Case> cases = {
        {"Ogg Opus 96 kb/s", bench::make("bench_noise.opus", noise + "600 -ac 2 -c:a libopus -b:a 96k"),
         bench::make("bench_tiny.opus", noise + "0.1 -ac 2 -c:a libopus -b:a 96k"), "-c:a libopus", {}},
        {"FLV AAC 128 kb/s", bench::make("bench_noise_aac.flv", noise + "600 -ac 2 -c:a aac -b:a 128k -f flv"),
         bench::make("bench_tiny_aac.flv", noise + "0.1 -ac 2 -c:a aac -b:a 128k -f flv"), "", {}},
    };
    return bench::runRounds(cases, "ZORV_OGGFLV_BENCH_ROUNDS");
}
