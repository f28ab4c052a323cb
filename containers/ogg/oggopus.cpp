#include "containers/ogg/oggopus.h"

OggOpusFileSource::OggOpusFileSource() : base{} {}

OggOpusFileSource::~OggOpusFileSource() { close(); }

// The Ogg Opus decoder is not part of the build yet: no file opens.
bool OggOpusFileSource::open(const std::u16string& /*path*/) { return false; }

void OggOpusFileSource::close() {}
