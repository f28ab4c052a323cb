#pragma once
// A failed check: topic, Czech text and English text, all statically stored.
// Thrown by value by every check and caught only by the program entry.

struct Finding {
    const char* topic;
    const char* cz;
    const char* en;
};
