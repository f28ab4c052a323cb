#pragma once
// Program-specific information of a transport stream: reassembly of PSI
// sections from packet payloads, and the program association (PAT) and program
// map (PMT) sections read from a whole section.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The largest section kept; a longer one is dropped.
constexpr int64_t kMaxPsiSection = 1024;

// The bytes of one PID's section collected so far.
struct PsiSectionBuffer {
    std::vector<uint8_t> bytes;
    int64_t sectionLength = 0;  // the whole section with its 3-byte header; 0 until the header is in
};

// Adds one packet payload; true when a whole section is in the buffer. A
// section is only begun by a payload-unit start (whose first byte is the
// pointer field); the CRC is not checked.
bool reassemblePsiSection(PsiSectionBuffer& buffer, const uint8_t* payload, size_t count, bool unitStart);

// The table id of a whole section, -1 when it is empty.
int psiTableId(const PsiSectionBuffer& buffer);

// The PMT PIDs of a whole PAT section (table id 0 and at least one entry):
// entries whose program number and PID are both non-zero, in order. False for
// any other section.
bool readPatSection(const uint8_t* section, size_t length, std::vector<int32_t>& pmtPids);

// One elementary-stream entry of a PMT.
struct PmtEntry {
    int32_t streamType = 0;
    int32_t pid = 0;
    const uint8_t* descriptors = nullptr;  // inside the section
    size_t descriptorBytes = 0;
};

// Walks the entries of a whole PMT section (table id 2, at least 12 bytes):
// from 12 + program_info_length to the CRC, while 5 entry bytes remain and
// visit answers true; an entry whose descriptors run past the section ends the
// walk. False for any other section.
bool walkPmtSection(const uint8_t* section, size_t length, const std::function<bool(const PmtEntry&)>& visit);
