// A corpus of binary device paths, one or more per node kind the text conversion knows, each
// with the text the image security driver writes for it. Shared by the text-form tests, the
// comparison with efivar's formatter and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imgsec_test {

struct CorpusEntry {
  std::string Name;            // also the node kind the entry is about
  std::vector<uint8_t> Path;   // end node included
  std::string Text;            // what DevicePathToText(path, TRUE) gives
};

const std::vector<CorpusEntry>& DevicePathCorpus();

// A node: type, subtype, length, body.
std::vector<uint8_t> MakeNode(uint8_t type, uint8_t subType, const std::vector<uint8_t>& body);
// The nodes one after the other, then the end node.
std::vector<uint8_t> MakePath(const std::vector<std::vector<uint8_t>>& nodes);

}  // namespace imgsec_test
