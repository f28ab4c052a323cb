#pragma once
// Process-wide switches of the playback pipeline with fixed defaults; nothing
// in this tool changes them during a run (tests may). Any thread.

// The Media Foundation reader is switched off (default false).
bool isMediaFoundationDisabled();
void setMediaFoundationDisabled(bool disabled);
