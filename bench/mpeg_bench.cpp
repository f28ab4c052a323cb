// Demultiplexing and decoding of 10-minute MPEG transport streams (AAC and
// AC-3, pink noise) through openTrack, against `ffmpeg -threads 1 -i F -f null -`
// on the same files, net of ffmpeg's start-up (the same command on a file of
// a tenth of a second). Rounds alternate which side runs first; each round's
// times and the median ratios are printed. ZORV_MPEG_BENCH_ROUNDS sets the
// number of rounds (default 5).
#include "trackbench.h"

int main() {
    const std::string noise = "-f lavfi -i anoisesrc=c=pink:a=0.3:r=48000:d=";
    std::vector<bench::Case> cases = {
        {"AAC TS 160 kb/s", bench::make("bench_noise_aac.ts", noise + "600 -ac 2 -c:a aac -b:a 160k"),
         bench::make("bench_tiny_aac.ts", noise + "0.1 -ac 2 -c:a aac -b:a 160k"), "", {}},
        {"AC-3 TS 192 kb/s", bench::make("bench_noise_ac3.ts", noise + "600 -ac 2 -c:a ac3 -b:a 192k"),
         bench::make("bench_tiny_ac3.ts", noise + "0.1 -ac 2 -c:a ac3 -b:a 192k"), "", {}},
    };
    return bench::runRounds(cases, "ZORV_MPEG_BENCH_ROUNDS");
}
