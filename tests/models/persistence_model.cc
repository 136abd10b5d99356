/*
 * Models what reaches the disk when power fails: pending file and name changes are kept in the
 * order made, and each sync or commit moves some of them into the durable state. crashStates turns
 * what is still pending into concrete disk states. For each file it lists outcomes through
 * fileOutcomes or fatFileOutcomes, and outcomeState builds the chosen one. For each directory, or
 * each entry under Fat, it picks how many of the changes arrived. The caller's random generator
 * feeds both the choice of torn blocks and the sampling of states, so the same states come back
 * only for the same sequence of calls on an equally seeded generator.
 */
#include "tests/models/persistence_model.h"

#include <algorithm>
#include <set>

namespace persistence_model {

void apply(FileState& file, const FileChange& change) {
  switch (change.kind) {
    case FileChange::Kind::Write:
      // A write past the end leaves a gap of zeros: 4 bytes at offset 10 of a 6-byte file make it
      // 14 bytes long, with bytes 6 to 9 zero. After the resize, the replace swaps equal lengths
      // and never changes the size.
      if (file.bytes.size() < change.offset + change.bytes.size())
        file.bytes.resize(change.offset + change.bytes.size(), '\0');
      file.bytes.replace(change.offset, change.bytes.size(), change.bytes);
      break;
    case FileChange::Kind::Truncate:
      // The offset is the new size here, and it may lie past the old end: the file then grows with
      // zeros.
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
  // A change that returns false leaves the names untouched. Link never fails: it takes over a name
  // that already stands.
  switch (change.kind) {
    case NameChange::Kind::Link:
      names[change.name] = change.file;
      return true;
    case NameChange::Kind::Rename: {
      const auto from = names.find(change.name);
      if (from == names.end()) return false;
      // The identity is copied out before the erase, which invalidates the iterator. Erasing
      // before assigning also keeps a rename onto the same name from losing the file.
      const ObjectId file = from->second;
      names.erase(from);
      names[change.toName] = file;
      return true;
    }
    case NameChange::Kind::Unlink:
      return names.erase(change.name) == 1;
  }
  return false;
}

namespace {

// Fat: whose entry each pending change rewrites, a DOS file having one: the
// file its name stands for when the change is made.
std::vector<ObjectId> entriesOf(Names names, const std::vector<NameChange>& pending) {
  // The names come by value, so the pending changes are replayed on a copy and each is resolved at
  // its own moment. With a linked to 1:5, then a renamed to b, then b unlinked, all three changes
  // belong to the entry of 1:5. A name that stands for nothing gives the empty id.
  std::vector<ObjectId> entries;
  for (const auto& change : pending) {
    const auto named = names.find(change.name);
    entries.push_back(change.kind == NameChange::Kind::Link ? change.file
                      : named == names.end()                ? ObjectId()
                                                            : named->second);
    apply(names, change);
  }
  return entries;
}

// Fat: the change made to the entries that are on the disk, which need not
// agree with each other: what that damages, or nothing.
std::string applyToEntries(Names& names, const NameChange& change) {
  // Say LIST is on the disk and pending are its unlink and then a rename of NEW to LIST. They
  // belong to two entries, so the rename may arrive alone, and this reports two entries named
  // LIST. The change is still applied; the map holds one file per name, so the arriving one takes
  // the name.
  std::string damage;
  if (change.kind != NameChange::Kind::Link && names.count(change.name) == 0)
    damage = "an entry changed from " + change.name + ", which no entry on the disk holds";
  const std::string& to = change.kind == NameChange::Kind::Rename ? change.toName : change.name;
  if (change.kind != NameChange::Kind::Unlink && names.count(to) != 0)
    damage = "two entries named " + to;
  apply(names, change);
  return damage;
}

}  // namespace

bool Disk::commitFatFile(const ObjectId& directory, const ObjectId& file) {
  syncFile(file);
  const auto pending = pendingNameChanges.find(directory);
  if (pending == pendingNameChanges.end()) return true;
  Names& names = directories[directory];
  // Resolved for the whole list before the loop changes the names, because each answer depends on
  // the changes made before it, including those of other files.
  const std::vector<ObjectId> entries = entriesOf(names, pending->second);
  std::vector<NameChange> others;
  bool agree = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == file) {
      // The call stands before the && so that the change is applied even when an earlier one has
      // already disagreed.
      agree = applyToEntries(names, pending->second[i]).empty() && agree;
    } else {
      // Changes of other entries stay pending in their original order, which a later prefix of
      // them relies on.
      others.push_back(pending->second[i]);
    }
  }
  pending->second = std::move(others);
  if (pending->second.empty()) pendingNameChanges.erase(pending);
  return agree;
}

bool Disk::resetFat(const std::string& device) {
  // The ids are gathered first because syncDirectory erases from the map that this loop walks.
  std::vector<ObjectId> directoriesThere;
  for (const auto& [id, changes] : pendingNameChanges)
    if (deviceOf(id) == device) directoriesThere.push_back(id);
  for (const auto& id : directoriesThere)
    if (!syncDirectory(id)) return false;
  return true;
}

FileState outcomeState(const FileState& durable, const std::vector<FileChange>& pending,
                       const FileOutcome& outcome) {
  FileState file = durable;
  // A torn outcome needs reached to be below the number of pending changes, since the change at
  // that index is the one read as torn below.
  for (std::size_t i = 0; i < outcome.reached; ++i) apply(file, pending[i]);
  if (!outcome.torn) return file;
  const FileChange& write = pending[outcome.reached];
  // The size only ever grows the file; a size of 0 leaves the length to the ranges.
  if (file.bytes.size() < outcome.torn->size) file.bytes.resize(outcome.torn->size, '\0');
  for (const auto& [from, to] : outcome.torn->newRanges) {
    if (file.bytes.size() < to) file.bytes.resize(to, '\0');
    // Ranges are offsets in the file, so the write's own offset is taken off to find the bytes to
    // copy: range 512 to 1024 of a write at 100 starts at its byte 412.
    file.bytes.replace(from, to - from, write.bytes, from - write.offset, to - from);
  }
  return file;
}

// The torn forms of a write: for a few of the blocks it spans, the write
// stopped just before that block, or that block alone reached the disk (the
// disk writes a file's blocks in any order, each whole); and the file grown
// to the write's end with none of its bytes.
namespace {

void addTornForms(std::size_t reached, const FileChange& write, std::mt19937& random,
                  const std::string& what, std::vector<FileOutcome>& outcomes) {
  const std::uint64_t start = write.offset;
  const std::uint64_t end = write.offset + write.bytes.size();
  std::vector<std::uint64_t> blockStarts;
  // Steps to the next block boundary, so only the first start may be unaligned. A write of 1000
  // bytes at 100 ends at 1100 and gives starts 100, 512 and 1024. That makes six forms: three with
  // a single block, two stopped before 512 or 1024, and the grown one.
  for (std::uint64_t block = start; block < end; block = (block / BlockSize + 1) * BlockSize)
    blockStarts.push_back(block);
  if (blockStarts.size() > TornBlocksPerWrite) {
    // The first and last blocks are always kept, being the ones a write may cover only in part,
    // and the rest are drawn from between them. This branch has at least five starts, so the
    // middle holds enough to cut down.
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
    const std::uint64_t blockEnd = std::min(end, (block / BlockSize + 1) * BlockSize);
    const std::string at = "block at " + std::to_string(block);
    // Stopping before the first block is the state before the write.
    if (block != start) add({{start, block}}, 0, "stopped before the " + at);
    add({{block, blockEnd}}, blockEnd, "torn: only the " + at + " written");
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

std::vector<FileOutcome> fileOutcomes(const std::vector<FileChange>& pending,
                                      std::mt19937& random) {
  std::vector<FileOutcome> outcomes;
  // Whole prefixes and torn forms alternate, from nothing reached to everything reached.
  // crashStates relies on the two ends: index 0 is no change and the last index is all of them. A
  // single write with six torn forms gives eight outcomes.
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

std::vector<FileOutcome> fatFileOutcomes(const FileState& durable,
                                         const std::vector<FileChange>& pending,
                                         std::mt19937& random) {
  // All pending changes are applied only to learn the length the directory entry will hold once
  // the commit updates it.
  FileState committed = durable;
  for (const auto& change : pending) apply(committed, change);
  const std::uint64_t size = committed.bytes.size();
  const std::string newSize = "the entry's new size, " + std::to_string(size) + " bytes, over ";
  std::vector<FileOutcome> outcomes{
      {0, std::nullopt,
       "none of " + std::to_string(pending.size()) + " writes: the size of the last commit"}};
  for (std::size_t reached = 0; reached < pending.size(); ++reached) {
    const std::string first =
        std::to_string(reached) + " of " + std::to_string(pending.size()) + " writes";
    // A torn write without ranges copies no bytes, so it serves here just to carry the new size
    // over a shorter prefix.
    outcomes.push_back({reached, TornWrite{{}, size}, newSize + first + ", the rest as before"});
    const FileChange& change = pending[reached];
    if (change.kind != FileChange::Kind::Write) continue;
    std::vector<FileOutcome> torn;
    addTornForms(reached, change, random, newSize + first + ", then the " + describe(change), torn);
    for (auto& outcome : torn) {
      // Grown with none of the write's bytes is the form just above.
      if (outcome.torn->newRanges.empty()) continue;
      // The forms come with sizes that fit their own write, while the entry already states the
      // size after all the writes.
      outcome.torn->size = size;
      outcomes.push_back(std::move(outcome));
    }
  }
  // With nothing pending, this outcome would equal the first one.
  if (!pending.empty())
    outcomes.push_back({pending.size(), std::nullopt,
                        newSize + "all " + std::to_string(pending.size()) + " writes"});
  return outcomes;
}

std::vector<CrashState> crashStates(const Disk& disk, std::mt19937& random) {
  // Each file with pending changes is one dimension of choices, and so is
  // each directory, or under Fat each entry with pending changes in it.
  const bool fat = disk.rules == Rules::Fat;
  struct FileChoices {
    ObjectId file;
    std::vector<FileOutcome> outcomes;
    std::map<std::size_t, SharedFile> built;  // the outcomes picked so far, each built once
  };
  std::vector<FileChoices> files;
  for (const auto& [file, pending] : disk.pendingFileChanges) {
    // syncFile can leave an empty list behind, as its lookup creates one for a file without
    // changes.
    if (pending.empty()) continue;
    files.push_back({file,
                     fat ? fatFileOutcomes(*disk.files.at(file), pending, random)
                         : fileOutcomes(pending, random),
                     {}});
  }
  struct DirectoryChoices {
    ObjectId directory;
    std::vector<ObjectId> entries;          // Fat: one dimension each; else one, ""
    std::vector<std::size_t> changes;       // in each dimension
    std::vector<std::size_t> dimensionOf;   // of each pending change
    std::vector<std::size_t> placeInEntry;  // of each pending change, in its dimension
  };
  std::vector<DirectoryChoices> directories;
  for (const auto& [directory, pending] : disk.pendingNameChanges) {
    if (pending.empty()) continue;
    DirectoryChoices choices{directory, {}, {}, {}, {}};
    // Outside Fat every change gets the same empty id, so the loop below folds them all into one
    // dimension, a single ordered prefix for the directory.
    const std::vector<ObjectId> entries = fat ? entriesOf(disk.directories.at(directory), pending)
                                              : std::vector<ObjectId>(pending.size());
    // Under Fat, changes to the entries 1:5, 1:6 and 1:5 again give entries {1:5, 1:6}, changes
    // {2, 1}, dimensionOf {0, 1, 0} and placeInEntry {0, 0, 1}. With the sizes below, 3 and 2,
    // that makes six combinations.
    for (const ObjectId& entry : entries) {
      const auto known = std::find(choices.entries.begin(), choices.entries.end(), entry);
      const auto dimension = static_cast<std::size_t>(known - choices.entries.begin());
      if (known == choices.entries.end()) {
        choices.entries.push_back(entry);
        choices.changes.push_back(0);
      }
      choices.dimensionOf.push_back(dimension);
      choices.placeInEntry.push_back(choices.changes[dimension]++);
    }
    directories.push_back(std::move(choices));
  }
  // The order here, files first and then each directory's dimensions, is the order in which the
  // picks are read back when states are built; the two must stay in step.
  std::vector<std::size_t> sizes;
  for (const auto& choices : files) sizes.push_back(choices.outcomes.size());
  for (const auto& choices : directories)
    for (const std::size_t changes : choices.changes) sizes.push_back(changes + 1);

  // Clamped after each factor, since only the comparison with StatesPerPoint matters. With nothing
  // pending it stays 1, and the one empty pick yields the disk as it is.
  std::size_t combinations = 1;
  for (const std::size_t size : sizes)
    combinations = std::min<std::size_t>(combinations * size, 1u << 30);
  std::vector<std::vector<std::size_t>> picks;
  if (combinations <= StatesPerPoint) {
    std::vector<std::size_t> pick(sizes.size(), 0);
    for (std::size_t n = 0; n < combinations; ++n) {
      picks.push_back(pick);
      // Counts like an odometer with the first dimension fastest: sizes 3 and 2 give 00, 10, 20,
      // 01, 11, 21. The loop goes on to the next dimension only when the current one wraps.
      for (std::size_t i = 0; i < pick.size() && ++pick[i] == sizes[i]; ++i) pick[i] = 0;
    }
  } else {
    std::vector<std::size_t> none(sizes.size(), 0);
    std::vector<std::size_t> all;
    for (const std::size_t size : sizes) all.push_back(size - 1);
    picks = {none, all};
    // The last outcome of a file is all its changes; the torn forms sit between.
    std::set<std::vector<std::size_t>> drawn(picks.begin(), picks.end());
    // Repeated draws are dropped. The loop ends because this branch has more distinct combinations
    // than the states it needs.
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
    std::size_t dimension = 0;
    for (auto& choices : files) {
      const std::size_t chosen = pick[dimension++];
      const FileOutcome& outcome = choices.outcomes[chosen];
      // The first pick of an outcome finds a null pointer here and builds the file; later states
      // share that result.
      SharedFile& built = choices.built[chosen];
      if (!built) {
        built = std::make_shared<const FileState>(outcomeState(
            *disk.files.at(choices.file), disk.pendingFileChanges.at(choices.file), outcome));
      }
      state.files[choices.file] = built;
      state.description += " " + labelOf(choices.file) + ": " + outcome.description + ";";
    }
    for (const auto& choices : directories) {
      const auto& pending = disk.pendingNameChanges.at(choices.directory);
      // Kept because all changes of the directory look up their own dimension from this base,
      // while dimension itself moves on only in the description loop.
      const std::size_t first = dimension;
      Names& names = state.directories[choices.directory];
      for (std::size_t i = 0; i < pending.size(); ++i) {
        // A change arrives when its place is below the number picked for its entry. Changes are
        // still walked in the order made, whichever entry they belong to.
        if (choices.placeInEntry[i] >= pick[first + choices.dimensionOf[i]]) continue;
        if (!fat) {
          apply(names, pending[i]);
        } else if (std::string damage = applyToEntries(names, pending[i]);
                   !damage.empty() && state.damage.empty()) {
          state.damage = damage;
        }
      }
      for (std::size_t entry = 0; entry < choices.entries.size(); ++entry) {
        state.description += " directory " + labelOf(choices.directory) +
                             (fat ? ", entry of " + labelOf(choices.entries[entry]) : "") + ": " +
                             std::to_string(pick[dimension++]) + " of " +
                             std::to_string(choices.changes[entry]) + " name changes;";
      }
    }
    if (state.description.empty()) state.description = " everything on the disk";
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace persistence_model
