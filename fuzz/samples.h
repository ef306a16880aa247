// Valid sample inputs for the fuzz targets: one packet of every operation
// with the field layout its reader expects, edge values for offsets,
// lengths and chunk powers, and the framing of the traffic inputs. Used by
// the seed generator; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferry_fuzz {

using bytes = std::string;

// One serialised packet of every operation code the agent builds or reads.
std::vector<bytes> sample_packets();

// Traffic input shared by the router and socket targets:
//   u8 errno the sync daemon answers with, u8 n, n bytes of filesystem
//   answers (one byte per extended-attribute command, used in turn),
//   then framed packets back to back; a packet whose length prefix is
//   invalid or runs past the end is sent as it is and ends the connection.
bytes traffic(uint8_t sync_errno, const bytes& fs_answers, const std::vector<bytes>& packets);

// Sample traffic: a download followed by its progress and completion
// notices, start notices at the largest offsets, status dumps.
std::vector<bytes> sample_traffic();

}  // namespace ferry_fuzz
