#include "pipeline/diagnosis.h"

// No track lister or content test is part of the build yet: every medium counts
// as playable and no container as special, so the decoders decide; with nothing
// diagnosed there is no failure to record.
bool canPlayTrack(const std::string& /*address*/) { return true; }

int unplayableReason(const std::string& /*address*/, std::string* /*codec*/) { return 0; }

const char* unplayableReasonText(int code) {
    switch (code) {
        case 0: return "zvuk umime prehrat";
        case 1: return "soubor zvukovou stopu vubec nema";
        case 2: return "zvuk v souboru je, ale nemame na nej dekoder";
        case 3: return "je to webova stranka (HTML), ne film";
        default: return "soubor se nepodarilo rozebrat (cizi format nebo torzo)";
    }
}

void recordLastFailure(const std::string& /*address*/, const std::string& /*codec*/) {}

bool isSpecialContainer(const std::string& /*address*/) { return false; }
