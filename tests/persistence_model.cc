/*
 * Works out the states a power loss could leave on a disk, from its durable files and directories
 * and the changes still pending on each. Changes to one file or directory reach the disk in order,
 * while different ones advance independently, so a state is one choice per file and directory.
 * fileOutcomes lists the choices for a file, every prefix of its changes plus torn forms of the
 * next write, and outcomeState replays a choice on the durable file. crashStates combines them,
 * all of them when they are few and a random sample otherwise.
 */
#include "persistence_model.h"

#include <algorithm>
#include <set>

namespace persistence_model {

void apply(FileState& file, const FileChange& change) {
  switch (change.kind) {
    case FileChange::Kind::Write:
      // A write past the end fills the gap with zeros: 2 bytes at 6 in a file of 4 make it 8 long,
      // with bytes 4 and 5 zero. A write inside the file leaves its length alone.
      if (file.bytes.size() < change.offset + change.bytes.size())
        file.bytes.resize(change.offset + change.bytes.size(), '\0');
      file.bytes.replace(change.offset, change.bytes.size(), change.bytes);
      break;
    case FileChange::Kind::Truncate:
      // The offset is the new size here, and a size beyond the end grows the file with zeros.
      file.bytes.resize(change.offset, '\0');
      break;
    case FileChange::Kind::SetAttribute:
      file.attributes[change.key] = change.value;
      break;
    case FileChange::Kind::RemoveAttribute:
      file.attributes.erase(change.key);
      break;
  }
}

// False when the change cannot happen in these names: the log is not what
// the model expects.
bool apply(Names& names, const NameChange& change) {
  switch (change.kind) {
    case NameChange::Kind::Link:
      names[change.name] = change.file;
      return true;
    case NameChange::Kind::Rename: {
      const auto from = names.find(change.name);
      if (from == names.end()) return false;
      const ObjectId file = from->second;
      // The file is copied out first, since erasing invalidates the iterator. Erasing before the
      // assignment also lets a rename onto the same name keep it. A file already under the new
      // name loses that name.
      names.erase(from);
      names[change.toName] = file;
      return true;
    }
    case NameChange::Kind::Unlink:
      return names.erase(change.name) == 1;
  }
  return false;
}

// The number reached may be at most the number of pending changes. With a torn write it must be
// less, and the change at that index must be the write that tore.
FileState outcomeState(const FileState& durable, const std::vector<FileChange>& pending,
                       const FileOutcome& outcome) {
  FileState file = durable;
  for (std::size_t i = 0; i < outcome.reached; ++i) apply(file, pending[i]);
  if (!outcome.torn) return file;
  const FileChange& write = pending[outcome.reached];
  // Only ever grows the file; a size of 0 leaves the length to the ranges below.
  if (file.bytes.size() < outcome.torn->size) file.bytes.resize(outcome.torn->size, '\0');
  for (const auto& [from, to] : outcome.torn->newRanges) {
    if (file.bytes.size() < to) file.bytes.resize(to, '\0');
    // Ranges are positions in the file, so the write's offset is taken off to index its bytes: for
    // a write at 100, the range 512 to 600 takes its bytes 412 to 499.
    file.bytes.replace(from, to - from, write.bytes, from - write.offset, to - from);
  }
  return file;
}

// The torn forms of a write: for a few of the blocks it spans, the write
// reached that block and tore it, or stopped just before it; and the file
// grown to the write's end with none of its bytes.
namespace {

void addTornForms(std::size_t reached, const FileChange& write, std::mt19937& random,
                  const std::string& what, std::vector<FileOutcome>& outcomes) {
  const std::uint64_t start = write.offset;
  const std::uint64_t end = write.offset + write.bytes.size();
  std::vector<std::uint64_t> blockStarts;
  // The first start is the write's own, perhaps inside a block, and the others are block
  // boundaries. With blocks of 512, a write from 100 to 1100 gives 100, 512 and 1024. An empty
  // write gives none and gets only the grown form.
  for (std::uint64_t block = start; block < end; block = (block / BlockSize + 1) * BlockSize)
    blockStarts.push_back(block);
  if (blockStarts.size() > TornBlocksPerWrite) {
    // The first and last blocks are always kept and the rest drawn at random, so the limit must be
    // at least 2.
    std::vector<std::uint64_t> chosen{blockStarts.front(), blockStarts.back()};
    std::vector<std::uint64_t> middle(blockStarts.begin() + 1, blockStarts.end() - 1);
    std::shuffle(middle.begin(), middle.end(), random);
    middle.resize(TornBlocksPerWrite - 2);
    chosen.insert(chosen.end(), middle.begin(), middle.end());
    std::sort(chosen.begin(), chosen.end());
    blockStarts = chosen;
  }
  auto add = [&](std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t size,
                 const std::string& form) {
    outcomes.push_back({reached, TornWrite{std::move(ranges), size}, what + ", " + form});
  };
  for (const std::uint64_t block : blockStarts) {
    // The last block ends where the write does: in that example it runs from 1024 to 1100 and
    // tears at 1062.
    const std::uint64_t blockEnd = std::min(end, (block / BlockSize + 1) * BlockSize);
    const std::uint64_t middle = block + (blockEnd - block) / 2;
    const std::string at = "block at " + std::to_string(block);
    // Stopping before the first block is the state before the write.
    if (block != start) add({{start, block}}, 0, "stopped before the " + at);
    // Both torn forms take the length up to the block's end, so the half that was not written
    // shows old bytes, or zeros where the file had to grow.
    add({{start, block}, {block, middle}}, blockEnd, "torn " + at + ": new then old");
    add({{start, block}, {middle, blockEnd}}, blockEnd, "torn " + at + ": old then new");
  }
  add({}, end, "grown to " + std::to_string(end) + " bytes, none of them written");
}

std::string describe(const FileChange& change) {
  switch (change.kind) {
    case FileChange::Kind::Write:
      return "write of " + std::to_string(change.bytes.size()) + " bytes at " +
             std::to_string(change.offset);
    case FileChange::Kind::Truncate:
      return "truncation to " + std::to_string(change.offset);
    case FileChange::Kind::SetAttribute:
      return change.key + " " + change.value;
    case FileChange::Kind::RemoveAttribute:
      return "removal of " + change.key;
  }
  return "";
}

}  // namespace

// The first outcome is no change and the last is all of them; crashStates picks its two extremes
// by those positions, so the order must stay. The torn forms of a write follow the prefix that
// stops just before it.
std::vector<FileOutcome> fileOutcomes(const std::vector<FileChange>& pending,
                                      std::mt19937& random) {
  std::vector<FileOutcome> outcomes;
  for (std::size_t reached = 0;; ++reached) {
    outcomes.push_back(
        {reached, std::nullopt,
         std::to_string(reached) + " of " + std::to_string(pending.size()) + " changes"});
    if (reached == pending.size()) break;
    const FileChange& change = pending[reached];
    if (change.kind == FileChange::Kind::Write) {
      addTornForms(reached, change, random,
                   std::to_string(reached) + " changes then the " + describe(change), outcomes);
    }
  }
  return outcomes;
}

std::vector<CrashState> crashStates(const Disk& disk, std::mt19937& random) {
  // Each file or directory with pending changes is one dimension of choices.
  struct FileChoices {
    ObjectId file;
    std::vector<FileOutcome> outcomes;
    // States that pick the same outcome share one built file, which is const so that none can
    // alter another's.
    std::map<std::size_t, SharedFile> built;  // the outcomes picked so far, each built once
  };
  std::vector<FileChoices> files;
  for (const auto& [file, pending] : disk.pendingFileChanges) {
    if (!pending.empty()) files.push_back({file, fileOutcomes(pending, random), {}});
  }
  std::vector<std::pair<ObjectId, std::size_t>> directories;
  for (const auto& [directory, pending] : disk.pendingNameChanges) {
    // With n pending changes a directory has n + 1 prefixes, the empty one included.
    if (!pending.empty()) directories.push_back({directory, pending.size() + 1});
  }
  std::vector<std::size_t> sizes;
  for (const auto& choices : files) sizes.push_back(choices.outcomes.size());
  for (const auto& [directory, prefixes] : directories) sizes.push_back(prefixes);

  std::size_t combinations = 1;
  // The cap at each step keeps the product from overflowing; beyond the limit its exact value does
  // not matter. With nothing pending it stays 1, which yields the single state with everything on
  // the disk.
  for (const std::size_t size : sizes)
    combinations = std::min<std::size_t>(combinations * size, 1u << 30);
  std::vector<std::vector<std::size_t>> picks;
  if (combinations <= StatesPerPoint) {
    std::vector<std::size_t> pick(sizes.size(), 0);
    for (std::size_t n = 0; n < combinations; ++n) {
      picks.push_back(pick);
      // Counts like an odometer with the first digit fastest: sizes 2 and 3 give 00, 10, 01, 11,
      // 02, 12.
      for (std::size_t i = 0; i < pick.size() && ++pick[i] == sizes[i]; ++i) pick[i] = 0;
    }
  } else {
    std::vector<std::size_t> none(sizes.size(), 0);
    std::vector<std::size_t> all;
    for (const std::size_t size : sizes) all.push_back(size - 1);
    picks = {none, all};
    // The last outcome of a file is all its changes; the torn forms sit between.
    std::set<std::vector<std::size_t>> drawn(picks.begin(), picks.end());
    // Repeats are thrown away and drawn again. The loop ends because this branch has more
    // combinations than states wanted.
    while (picks.size() < StatesPerPoint) {
      std::vector<std::size_t> pick;
      for (const std::size_t size : sizes) pick.push_back(random() % size);
      if (drawn.insert(pick).second) picks.push_back(pick);
    }
  }

  auto labelOf = [&](const ObjectId& id) {
    const auto label = disk.labels.find(id);
    return label == disk.labels.end() ? id : label->second;
  };
  std::vector<CrashState> states;
  for (const auto& pick : picks) {
    CrashState state{disk.files, disk.directories, ""};
    // Must walk the files and then the directories, the order in which sizes was filled, or a pick
    // would be applied to the wrong one.
    std::size_t dimension = 0;
    for (auto& choices : files) {
      const std::size_t chosen = pick[dimension++];
      const FileOutcome& outcome = choices.outcomes[chosen];
      SharedFile& built = choices.built[chosen];
      if (!built) {
        built = std::make_shared<const FileState>(outcomeState(
            *disk.files.at(choices.file), disk.pendingFileChanges.at(choices.file), outcome));
      }
      state.files[choices.file] = built;
      state.description += " " + labelOf(choices.file) + ": " + outcome.description + ";";
    }
    for (const auto& [directory, prefixes] : directories) {
      const std::size_t reached = pick[dimension++];
      const auto& pending = disk.pendingNameChanges.at(directory);
      // Replayed on this state's own copy of the names, so the disk's durable directories stay as
      // they are for the next pick.
      for (std::size_t i = 0; i < reached; ++i) apply(state.directories[directory], pending[i]);
      state.description += " directory " + labelOf(directory) + ": " + std::to_string(reached) +
                           " of " + std::to_string(pending.size()) + " name changes;";
    }
    if (state.description.empty()) state.description = " everything on the disk";
    states.push_back(std::move(state));
  }
  return states;
}

// What a relative path means in the state, links not followed; empty when

}  // namespace persistence_model
