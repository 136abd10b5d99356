/*
 * Keeps a whole file system in memory and runs the add-on list toggle against it, so that
 * failures, full disks, lost writes and power cuts can be staged at will. The primitives at the
 * end reach it through current, which runToggle sets for the length of one run. Names lead to
 * numbered objects, which hold bytes and attributes, and handles hold the object's number, so an
 * open file outlives its name. Counted primitives go through Primitives::fails first, where knobs
 * may fail, kill or disturb them. After startRecording, changes and syncs are also queued, and
 * PowerLossPoints replays that queue to give the states a power loss could leave.
 */
#include "tests/models/memory_file_system.h"

#include <algorithm>
#include <stdexcept>

#include "addon_list/addon_list_toggle.h"
#include "replacement/file_system.h"
#include "textio/io_status.h"
#include "textio/platform.h"

namespace memory_fs {

namespace ErrorCode = textio::ErrorCode;
namespace model = persistence_model;

// The value of the call is the index, so the names must stand in the order of the values of Call.
// A new call needs its name at the matching place.
const char* nameOf(Call call) {
  constexpr const char* Names[] = {"openList",        "createExclusive",
                                   "openExisting",    "identify",
                                   "close",           "sizeOf",
                                   "readSome",        "readAt",
                                   "writeAll",        "writeAt",
                                   "truncate",        "reserve",
                                   "roomToOverwrite", "sync",
                                   "syncDirectory",   "carryListProperties",
                                   "rename",          "remove",
                                   "reopenList",      "setListMark",
                                   "readListMark",    "removeListMark"};
  return Names[static_cast<int>(call)];
}

namespace {

// The file system of every primitive during a run.
MemoryFileSystem* current = nullptr;

// Takes digits from the low end and puts each in front: 0600 is 384, which gives 0, 0, then 6, so
// "600". The loop runs at least once, so that 0 gives "0" and not an empty text that loadState
// could not parse.
std::string octal(unsigned mode) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + mode % 8));
    mode /= 8;
  } while (mode != 0);
  return text;
}

// loadState splits this text again at the colon, so the two must change together.
std::string ownerText(unsigned owner, unsigned group) {
  return std::to_string(owner) + ":" + std::to_string(group);
}

// The key of the list's mark among a file's attributes.
constexpr char MarkKey[] = "mark";
// The key of the ACL entry of a user who may read the file.
constexpr char ReaderKey[] = "reader";

// A copy shows the list's bytes to those the list does: its group and mode,
// and no group's bits where its maker is not in the list's group; root gives
// it the list's owner too, and anyone else an ACL entry that lets the list's
// owner read it where the list does.
void shareLikeTheList(MemoryFileSystem& memory, MemoryFileSystem::Object& copy) {
  // With no list locked there is nothing to copy from, and the copy keeps the owner and mode its
  // maker gave it.
  if (!memory.lockedObject_) return;
  const MemoryFileSystem::Object& list = memory.object(*memory.lockedObject_);
  const auto& groups = memory.knobs.runnerGroups;
  const bool root = memory.knobs.runner == Root;
  const bool inGroup = root || std::find(groups.begin(), groups.end(), list.group) != groups.end();
  if (root) copy.owner = list.owner;
  if (inGroup) copy.group = list.group;
  // The owner can write the copy even where the list is read-only, and no execute bit is carried.
  // A list of 0664 gives 0664 within its group and 0604 outside it; a list of 0440 gives 0640
  // within.
  copy.mode = ((list.mode & 0666) | 0600) & (inGroup ? 0777u : 0707u);
  copy.namedReader.reset();
  if (copy.owner != list.owner && (list.mode & 0400) != 0) copy.namedReader = list.owner;
}

// Turns an object into the model's form, with every attribute as text. The mark and the reader
// appear only where they are set, and loadState takes a missing key to mean that there is none.
model::FileState stateOf(const MemoryFileSystem::Object& object) {
  model::FileState state{
      object.bytes,
      {{"mode", octal(object.mode)}, {"owner", ownerText(object.owner, object.group)}}};
  if (object.mark) state.attributes[MarkKey] = *object.mark;
  if (object.namedReader) state.attributes[ReaderKey] = std::to_string(*object.namedReader);
  return state;
}

}  // namespace

// Binary search over the first count_ entries, which are sorted by name. Gives the place of the
// first name not less than the one asked for, or count_ when all are less, so callers must check
// the place before they read it.
std::size_t NameTable::lowerBound(std::string_view name) const {
  std::size_t low = 0, high = count_;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (std::string_view(entries_[middle].name) < name)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

// The pointer leads into the table itself. A later set or erase may change or move what it points
// to, so callers copy the number before they alter the table.
const std::uint64_t* NameTable::find(std::string_view name) const {
  const std::size_t at = lowerBound(name);
  if (at == count_ || entries_[at].name != name) return nullptr;
  return &entries_[at].object;
}

// Keeps the names sorted and unique: a known name is pointed at the new object, and its old object
// is left as it is.
void NameTable::set(std::string_view name, std::uint64_t object) {
  const std::size_t at = lowerBound(name);
  if (at < count_ && entries_[at].name == name) {
    entries_[at].object = object;
    return;
  }
  // Entries past count_ are spares left by erase or clear, whose strings are used again. The table
  // grows only when there is no spare. With a and c present, b is written at index 2, then rotated
  // to index 1.
  if (count_ == entries_.size()) entries_.emplace_back();
  Entry& spare = entries_[count_];
  spare.name.assign(name);
  spare.object = object;
  ++count_;
  // Swaps move the spare into its place without copying any name.
  std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(at),
              entries_.begin() + static_cast<std::ptrdiff_t>(count_ - 1),
              entries_.begin() + static_cast<std::ptrdiff_t>(count_));
}

bool NameTable::erase(std::string_view name) {
  const std::size_t at = lowerBound(name);
  if (at == count_ || entries_[at].name != name) return false;
  // The erased entry goes behind the live ones and becomes a spare: erasing a from a, b, c leaves
  // b, c, a with a count of 2. The order of the others stays, as lowerBound needs.
  std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(at),
              entries_.begin() + static_cast<std::ptrdiff_t>(at + 1),
              entries_.begin() + static_cast<std::ptrdiff_t>(count_));
  --count_;
  return true;
}

// Brings back an empty file system with default knobs, for use again by another test or by
// loadState.
void MemoryFileSystem::reset() {
  knobs = Knobs{};
  // The slots stay in place and are only marked dead, so that their memory can serve again.
  // Whatever else they still hold is overwritten by newObject.
  for (Object& slot : objects_) {
    slot.live = false;
    slot.bytes.clear();
  }
  names_.clear();
  handles_.clear();
  // Numbers start at 1 again, so the same steps after a reset give the same identities.
  nextObject_ = 1;
  lockedObject_.reset();
  listName_.clear();
  pendingRemoval_.clear();
  holdDepth_ = 0;
  writes_ = 0;
  calls_.clear();
  output_.clear();
  recording_ = false;
  changes_.clear();
  start_ = model::Disk{};
}

// Makes the slot of this number live, with default attributes. It does not move nextObject_ or
// give the object a name; both are left to the caller.
MemoryFileSystem::Object& MemoryFileSystem::newObject(std::uint64_t id) {
  if (objects_.size() <= id) objects_.resize(id + 1);
  Object& slot = objects_[id];
  slot.live = true;
  // Each field is set anew because the slot may have belonged to an object from before a reset.
  slot.directory = false;
  slot.bytes.clear();
  slot.owner = Runner;
  slot.group = Runner;
  slot.mode = 0644;
  slot.mark.reset();
  slot.namedReader.reset();
  slot.reserved = 0;
  return slot;
}

void MemoryFileSystem::addFile(std::string_view name, std::string_view bytes, unsigned owner,
                               unsigned mode) {
  // The owner's number serves as the group's too, and the file has no mark.
  addFile(std::string(name), FileInfo{std::string(bytes), owner, mode, owner, std::nullopt});
}

void MemoryFileSystem::addFile(const std::string& name, const FileInfo& info) {
  Object& file = newObject(nextObject_);
  file.bytes.assign(info.bytes);
  file.owner = info.owner;
  file.group = info.group;
  file.mode = info.mode;
  file.mark = info.mark;
  // The number is used up only here, after newObject has filled its slot. If the name was taken,
  // it now leads to the new object.
  names_.set(name, nextObject_++);
}

// Makes a hard link: both names lead to one object, so linksTo counts 2 and a change through
// either shows in both. Throws when the existing name is unknown.
void MemoryFileSystem::addName(const std::string& name, const std::string& existing) {
  names_.set(name, identityOf(existing));
}

void MemoryFileSystem::addDirectory(const std::string& name) {
  Object& directory = newObject(nextObject_);
  directory.directory = true;
  directory.mode = 0755;
  names_.set(name, nextObject_++);
}

// Changes the bytes behind the file's back: the call is not counted, permissions are not asked,
// and nothing is recorded as a change.
void MemoryFileSystem::setBytes(const std::string& name, const std::string& bytes) {
  object(identityOf(name)).bytes = bytes;
}

// For names that must exist; an unknown one throws, so a mistake in a test shows at once.
// Primitives use names_.find instead, since a missing file is an ordinary result there.
std::uint64_t MemoryFileSystem::identityOf(std::string_view name) const {
  const std::uint64_t* found = names_.find(name);
  if (found == nullptr) throw std::out_of_range("no such name in memory: " + std::string(name));
  return *found;
}

bool MemoryFileSystem::isFile(std::string_view name) const {
  const std::uint64_t* found = names_.find(name);
  return found != nullptr && !object(*found).directory;
}

const std::string& MemoryFileSystem::bytesOf(std::string_view name) const {
  // Static, because the function returns a reference, which must stay valid for a missing name or
  // a directory as well.
  static const std::string none;
  return isFile(name) ? object(identityOf(name)).bytes : none;
}

FileInfo MemoryFileSystem::infoOf(const std::string& name) const {
  const Object& found = object(identityOf(name));
  return {found.bytes, found.owner, found.mode, found.group, found.mark};
}

// Compares identities and not bytes: two files with equal contents are different files, and two
// names of one file are the same.
bool MemoryFileSystem::sameFile(const std::string& a, const std::string& b) const {
  return exists(a) && exists(b) && identityOf(a) == identityOf(b);
}

std::vector<std::string> MemoryFileSystem::names() const {
  std::vector<std::string> all;
  for (const auto& entry : names_) all.push_back(entry.name);
  return all;
}

// Goes through the whole table, as objects keep no count of their names. Gives 0 for a file that
// was removed but is still held during a run.
std::size_t MemoryFileSystem::linksTo(std::uint64_t object) const {
  return static_cast<std::size_t>(std::count_if(
      names_.begin(), names_.end(), [&](const auto& entry) { return entry.object == object; }));
}

// A file takes the larger of its length and its reserved room: 10 bytes with 50 reserved count as
// 50. A file without names counts too until runToggle clears it at the end of the run, as its slot
// is live until then.
std::uint64_t MemoryFileSystem::used() const {
  std::uint64_t total = 0;
  for (const Object& slot : objects_)
    if (slot.live) total += std::max<std::uint64_t>(slot.bytes.size(), slot.reserved);
  return total;
}

namespace {

// The mode bits that apply to the runner: the owner's, the group's or the
// others'.
unsigned bitsFor(const Knobs& knobs, const MemoryFileSystem::Object& object) {
  // The first class that matches decides, even if a later one would allow more: with mode 0077 the
  // owner gets 0. With mode 0640 a member of the group gets 4, so may read but not write.
  if (object.owner == knobs.runner) return object.mode >> 6 & 7;
  for (unsigned group : knobs.runnerGroups)
    if (group == object.group) return object.mode >> 3 & 7;
  return object.mode & 7;
}

}  // namespace

// Bit 2 is write and root passes whatever the mode says. The file's own bits are all that count
// here; the directory's sticky rule is tested apart, in remove, rename and mayRemove.
bool MemoryFileSystem::mayWrite(const Object& object) const {
  return knobs.runner == Root || (bitsFor(knobs, object) & 2) != 0;
}

bool MemoryFileSystem::mayRead(const Object& object) const {
  // A file without a named reader never matches here, since an empty optional is unequal to any
  // number.
  return knobs.runner == Root || object.namedReader == knobs.runner ||
         (bitsFor(knobs, object) & 4) != 0;
}

// Drops the change when no recording is on, so callers that test recording_ first do it to spare
// the work of building the change.
void MemoryFileSystem::record(Change change) {
  if (recording_) changes_.push_back(std::move(change));
}

// Takes the present files as the starting disk and forgets earlier changes. Call it after the
// files are laid out and before the run, or the layout will be missing from the start or the
// changes.
void MemoryFileSystem::startRecording() {
  recording_ = true;
  changes_.clear();
  start_ = model::Disk{};
  model::Names names;
  for (const auto& [name, id] : names_) {
    names[name] = idOf(id);
    const Object& found = object(id);
    if (found.directory) {
      start_.directories[idOf(id)] = {};
    } else {
      // The state is a copy, so writes during the run do not reach back into the recorded start.
      start_.files[idOf(id)] = std::make_shared<const model::FileState>(stateOf(found));
      start_.labels[idOf(id)] = name;
    }
  }
  start_.directories[directoryId()] = names;
}

MemoryFileSystem MemoryFileSystem::fromState(const model::CrashState& state) {
  MemoryFileSystem fs;
  fs.loadState(state);
  return fs;
}

// The reverse of startRecording and stateOf: rebuilds names, objects and attributes from a crash
// state, so that a run can go on from what a power loss left. Knobs are back at their defaults
// afterwards and must be set again.
void MemoryFileSystem::loadState(const model::CrashState& state) {
  reset();
  const auto numberOf = [](const model::ObjectId& id) {
    // Takes the digits behind the colon of the model's identity, so an object has the same number
    // here as in the run that was recorded.
    return static_cast<std::uint64_t>(std::stoull(id.substr(id.find(':') + 1)));
  };
  std::uint64_t highest = 0;
  for (const auto& [name, id] : state.directories.at(directoryId())) {
    const std::uint64_t number = numberOf(id);
    highest = std::max(highest, number);
    names_.set(name, number);
    // A second name of an object that is already loaded. Loading it again would only repeat the
    // work; the name itself was set above.
    if (number < objects_.size() && objects_[number].live) continue;
    Object& loaded = newObject(number);
    if (state.directories.count(id)) {
      loaded.directory = true;
      loaded.mode = 0755;
    } else {
      const model::FileState& file = *state.files.at(id);
      loaded.bytes = file.bytes;
      // Read in base 8, as octal wrote it: "600" becomes 384 again. In base 10 it would be another
      // mode.
      loaded.mode = static_cast<unsigned>(std::stoul(file.attributes.at("mode"), nullptr, 8));
      const std::string& owner = file.attributes.at("owner");
      // The conversion stops at the colon, so "1000:100" gives the owner 1000, and the text behind
      // the colon gives the group 100.
      loaded.owner = static_cast<unsigned>(std::stoul(owner));
      loaded.group = static_cast<unsigned>(std::stoul(owner.substr(owner.find(':') + 1)));
      if (const auto mark = file.attributes.find(MarkKey); mark != file.attributes.end())
        loaded.mark = mark->second;
      if (const auto reader = file.attributes.find(ReaderKey); reader != file.attributes.end())
        loaded.namedReader = static_cast<unsigned>(std::stoul(reader->second));
    }
  }
  // Files that lost their names took their identities with them.
  for (const auto& [id, file] : state.files) highest = std::max(highest, numberOf(id));
  // The next new file gets a number above all the numbers seen, so it can't be mistaken for a file
  // of the earlier run.
  nextObject_ = highest + 1;
}

// Carries one recorded change over to the model's disk. Changes to files and names join the
// pending lists, in the order they were made, and the sync kinds have the disk settle what it
// holds.
void apply(model::Disk& disk, const Change& change) {
  switch (change.kind) {
    case Change::Kind::File:
      disk.pendingFileChanges[change.object].push_back(change.file);
      break;
    case Change::Kind::Name:
      // A created file has to be among the disk's files before its name, or any later write to it,
      // refers to it. It enters with the owner and mode it was created with.
      if (change.created) {
        disk.files[change.name.file] = std::make_shared<const model::FileState>(*change.created);
        disk.labels[change.name.file] = "file created as " + change.name.name;
      }
      disk.pendingNameChanges[change.object].push_back(change.name);
      break;
    case Change::Kind::SyncFile:
      disk.syncFile(change.object);
      break;
    case Change::Kind::SyncDirectory:
      disk.syncDirectory(change.object);
      break;
  }
}

PowerLossPoints::PowerLossPoints(const MemoryFileSystem& recorded)
    : changes_(recorded.changes()), disk_(recorded.recordedStart()) {}

// Gives the states possible after the first point changes. It only moves forward, so points must
// be asked for in rising order and must not pass the number of recorded changes.
std::vector<model::CrashState> PowerLossPoints::statesAt(std::size_t point) {
  // Goes on from where the last question ended: after statesAt(1), statesAt(3) applies just the
  // second and third change.
  for (; reached_ < point; ++reached_) apply(disk_, changes_[reached_]);
  return model::crashStates(disk_, random_);
}

// --- The primitives ---------------------------------------------------------------

struct Primitives {
  using File = replacement::fs::File;
  using Offset = replacement::fs::Offset;

  // Only valid while runToggle is running, because current is null before and after.
  static MemoryFileSystem& fs() { return *current; }

  // Counts the call; true when it is to fail.
  static bool fails(Call call) {
    // Swaps come before the call is counted, so the call that is due already sees the swapped
    // names.
    swapNamesWhenDue();
    auto& calls = fs().calls_;
    calls.push_back(call);
    const Knobs& knobs = fs().knobs;
    // Calls are numbered from 1, and 0 turns a knob off. The call is in the list before the throw,
    // so the record of a killed run ends with the call that it died in, which itself did nothing
    // yet unless it was a close.
    if (knobs.killAtCall != 0 && calls.size() == knobs.killAtCall) throw ProcessExit{KilledStatus};
    if (knobs.failCall == 0) return false;
    // With failCall at 3, only the third call fails; with failOnward as well, so do the fourth and
    // all later ones.
    return calls.size() == knobs.failCall || (knobs.failOnward && calls.size() > knobs.failCall);
  }

  // Plays another process that exchanges two names while the list is locked, to see whether the
  // code under test still trusts a name.
  static void swapNamesWhenDue() {
    MemoryFileSystem& memory = fs();
    Knobs::NameSwap& swap = memory.knobs.swapNames;
    // The size plus 1 is the number of the call about to be made. Before the lock is held the swap
    // waits, even past its call number, and takes place at the first call after that.
    if (swap.name.empty() || !memory.lockedObject_ || memory.calls_.size() + 1 < swap.atCall)
      return;
    const std::uint64_t* one = memory.names_.find(swap.name);
    const std::uint64_t* other = memory.names_.find(swap.with);
    if (one == nullptr || other == nullptr) return;
    // Both numbers are copied first: the first set overwrites what one points to, and without the
    // copies both names would end up at the same object.
    const std::uint64_t first = *one;
    const std::uint64_t second = *other;
    memory.names_.set(swap.name, second);
    memory.names_.set(swap.with, first);
    // Disarms the swap so that it happens once; otherwise the next call would swap the names back.
    // It must follow both sets, which still read the names from it.
    swap = {};
  }

  // Gives null for a negative number, one never handed out, or a closed handle, so callers need a
  // single test. Take the pointer after any open, as that adds to the list it points into.
  static MemoryFileSystem::Handle* handle(File file) {
    auto& handles = fs().handles_;
    if (file < 0 || static_cast<std::size_t>(file) >= handles.size()) return nullptr;
    MemoryFileSystem::Handle& found = handles[static_cast<std::size_t>(file)];
    return found.open ? &found : nullptr;
  }

  static File open(std::uint64_t object, bool writable) {
    auto& handles = fs().handles_;
    // A handle's number is its index, and closed handles keep their place. A number is thus never
    // given out twice in a run, and use after close is caught rather than reaching another file.
    handles.push_back({object, true, writable, 0, std::nullopt});
    return static_cast<File>(handles.size() - 1);
  }

  // Files the change under the object and not a name, so it stays with the file through renames.
  static void recordFileChange(std::uint64_t object, model::FileChange change) {
    fs().record({Change::Kind::File, MemoryFileSystem::idOf(object), std::move(change), {}, {}});
  }

  // Every attribute the object has now, as changes to it.
  static void recordAttributes(std::uint64_t object) {
    if (!fs().recording_) return;
    for (const auto& [key, value] : stateOf(fs().object(object)).attributes) {
      model::FileChange change;
      change.kind = model::FileChange::Kind::SetAttribute;
      change.key = key;
      change.value = value;
      recordFileChange(object, change);
    }
  }

  static void recordNameChange(model::NameChange change,
                               std::optional<model::FileState> created = std::nullopt) {
    fs().record(
        {Change::Kind::Name, MemoryFileSystem::directoryId(), {}, std::move(change), created});
  }

  static void recordDirectorySync() {
    if (!fs().recording_) return;
    fs().record({Change::Kind::SyncDirectory, MemoryFileSystem::directoryId(), {}, {}, {}});
  }

  // Stores bytes at offset as the disk's room allows; the code for what did
  // not fit.
  static int store(std::uint64_t objectId, Offset offset, const char* bytes, std::size_t size) {
    MemoryFileSystem& memory = fs();
    MemoryFileSystem::Object& object = memory.object(objectId);
    const Knobs& knobs = memory.knobs;
    // Writes are counted only while the knob is set. The chosen one reports success and stores
    // nothing, so the loss shows only to code that reads the file back.
    if (knobs.dropWrite != 0 && ++memory.writes_ == knobs.dropWrite) return 0;
    const std::uint64_t length = object.bytes.size();
    const std::uint64_t taken = std::max<std::uint64_t>(length, object.reserved);
    std::uint64_t fits = size;
    if (knobs.capacity != Unlimited) {
      // Bytes go out in order. Each one past the room the file has taken
      // needs free room (a hole before the write too); on copy-on-write file
      // systems, so does each one overwritten.
      std::uint64_t free = knobs.capacity - std::min(knobs.capacity, memory.used());
      // With copyOnWrite, a byte over existing data costs 1, since the old one is kept until
      // later. Reserved room past the length is already paid for and costs nothing either way.
      const auto costOf = [&](std::uint64_t at) -> std::uint64_t {
        if (at < length) return knobs.copyOnWrite ? 1 : 0;
        return at < taken ? 0 : 1;
      };
      // The gap between the room taken and the offset must be paid before any byte is stored; if
      // it doesn't fit, nothing is.
      const std::uint64_t hole = offset > taken ? offset - taken : 0;
      if (hole > free) {
        fits = 0;
      } else {
        free -= hole;
        // Stops at the first byte that can't be paid. With 5 bytes free and a file of 10, writing
        // 8 at offset 8 stores 7: two overwrite for nothing, five are new, and the last finds no
        // room. With copyOnWrite it stores 5.
        for (fits = 0; fits < size; ++fits) {
          const std::uint64_t cost = costOf(offset + fits);
          if (cost > free) break;
          free -= cost;
        }
      }
      // The disk that hides its being full: none of the bytes are stored, not even those that fit,
      // and the caller is told all went well.
      if (fits < size && knobs.fullDiskSilent) return 0;
    }
    if (fits > 0) {
      // Growing first fills a hole before the offset with zeros, and replace needs the offset to
      // lie within the string.
      if (object.bytes.size() < offset + fits) object.bytes.resize(offset + fits, '\0');
      object.bytes.replace(offset, fits, bytes, fits);
      if (memory.recording_) {
        model::FileChange change;
        change.kind = model::FileChange::Kind::Write;
        change.offset = offset;
        // Records only the bytes that were stored, so a replay matches what a short write really
        // left.
        change.bytes.assign(bytes, fits);
        recordFileChange(objectId, std::move(change));
      }
    }
    return fits == size ? 0 : ErrorCode::DiskWriteError;
  }
};

}  // namespace memory_fs

namespace replacement::fs {

using memory_fs::Call;
using memory_fs::MemoryFileSystem;
using memory_fs::Primitives;
using Kind = persistence_model::FileChange::Kind;

// On success, takes the lock and remembers both the object and its name; later primitives compare
// against these. A refusal leaves the lock as it was.
int openList(const char* name, File& list, ListFacts& facts) {
  if (Primitives::fails(Call::OpenList)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  const std::uint64_t* found = memory.names_.find(name);
  if (found == nullptr) return textio::ErrorCode::FileNotFound;
  const MemoryFileSystem::Object& object = memory.object(*found);
  if (object.directory) return textio::ErrorCode::AccessDenied;
  if (memory.knobs.listLockedElsewhere) return textio::ErrorCode::ListLocked;
  memory.lockedObject_ = *found;
  memory.listName_ = name;
  // Not writable: changes to the list's bytes need a second handle, from reopenList.
  list = Primitives::open(*found, false);
  facts = ListFacts{};
  facts.identity = {1, *found};
  facts.size = object.bytes.size();
  facts.writeRefusal = memory.mayWrite(object) ? 0 : textio::ErrorCode::AccessDenied;
  // A rename moves one name only. If the list has a second name, that one would stay with the old
  // file and its old bytes.
  facts.renameWouldLose = memory.linksTo(*found) > 1;
  facts.closeBeforeReplacing = memory.knobs.system == memory_fs::System::Windows;
  facts.unmarkedCopiesVouchedByOwner = memory.knobs.system == memory_fs::System::Windows;
  return 0;
}

const char* listName() { return Primitives::fs().listName_.c_str(); }

// Not counted, so no knob can fail it or stop the process in it. The lock goes even when the
// handle is no longer open.
void releaseList(File list) {
  if (MemoryFileSystem::Handle* open = Primitives::handle(list)) open->open = false;
  Primitives::fs().lockedObject_.reset();
}

// Refuses a name that exists, whatever it leads to, so an existing file is never emptied or taken
// over.
int createExclusive(const char* name, Purpose purpose, File& file) {
  if (Primitives::fails(Call::CreateExclusive)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  if (memory.exists(name)) return textio::ErrorCode::FileExists;
  const std::uint64_t id = memory.nextObject_++;
  MemoryFileSystem::Object& object = memory.newObject(id);
  object.owner = memory.knobs.runner;
  object.group =
      memory.knobs.runnerGroups.empty() ? memory.knobs.runner : memory.knobs.runnerGroups.front();
  object.mode = 0600;
  if (purpose == Purpose::Copy) memory_fs::shareLikeTheList(memory, object);
  memory.names_.set(name, id);
  // Recorded after the owner and mode are settled, so the replayed file never appears with looser
  // or other rights than it had here.
  if (memory.recording_) {
    Primitives::recordNameChange(
        {persistence_model::NameChange::Kind::Link, name, MemoryFileSystem::idOf(id), ""},
        memory_fs::stateOf(object));
  }
  file = Primitives::open(id, true);
  return 0;
}

// Gives a file that was created without Purpose::Copy the list's sharing later. It isn't counted,
// and the attributes are recorded as changes that a power loss may still undo.
int shareAsCopy(File file) {
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  MemoryFileSystem& memory = Primitives::fs();
  MemoryFileSystem::Object& object = memory.object(open->object);
  memory_fs::shareLikeTheList(memory, object);
  Primitives::recordAttributes(open->object);
  return 0;
}

int openExisting(const char* name, Access access, File& file) {
  if (Primitives::fails(Call::OpenExisting)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  const std::uint64_t* found = memory.names_.find(name);
  if (found == nullptr) return textio::ErrorCode::FileNotFound;
  const MemoryFileSystem::Object& object = memory.object(*found);
  if (object.directory) return textio::ErrorCode::AccessDenied;
  // Each access asks for its own right: a file with mode 0200 can be opened by its owner to write
  // but not to read.
  if (access == Access::Write && !memory.mayWrite(object)) return textio::ErrorCode::AccessDenied;
  if (!memory.mayRead(object) && access == Access::Read) return textio::ErrorCode::AccessDenied;
  file = Primitives::open(*found, access == Access::Write);
  return 0;
}

// Identifies the open file and not a name, so the answer holds even if the name has been moved to
// another file since.
int identify(File file, Identity& identity) {
  if (Primitives::fails(Call::Identify)) return memory_fs::current->knobs.failCode;
  const MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  identity = {1, open->object};
  return 0;
}

// Foretells by handle what remove would say by name: in a sticky directory only root and the
// file's owner may remove it. A handle that isn't open gives false.
bool mayRemove(File file) {
  MemoryFileSystem& memory = Primitives::fs();
  const MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr) return false;
  return !memory.knobs.stickyDirectory || memory.knobs.runner == memory_fs::Root ||
         memory.object(open->object).owner == memory.knobs.runner;
}

// Counts as two calls, ReopenList and then OpenExisting, which matters when setting failCall,
// killAtCall or a swap.
int reopenList(Access access, File& file) {
  if (Primitives::fails(Call::ReopenList)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  // Opened by name, then proven to be the locked file, as the systems do: a
  // name swapped before the open, its own call, is caught.
  File opened = -1;
  if (int code = openExisting(memory.listName_.c_str(), access, opened)) return code;
  MemoryFileSystem::Handle* open = Primitives::handle(opened);
  // Without a lock the comparison is unequal too, so the file is refused. The handle is closed
  // first because the caller gets no number to close it with.
  if (open->object != memory.lockedObject_) {
    open->open = false;
    return textio::ErrorCode::SharingViolation;
  }
  file = opened;
  return 0;
}

int setListMark(File list, const char* bytes, std::size_t size) {
  if (Primitives::fails(Call::SetListMark)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  const MemoryFileSystem::Handle* open = Primitives::handle(list);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  if (memory.knobs.marksUnsupported || memory.knobs.system == memory_fs::System::Windows)
    return textio::ErrorCode::UnsupportedOperation;
  MemoryFileSystem::Object& object = memory.object(open->object);
  // The list's handle is not writable, so the right to write is judged by the file's mode instead
  // of the handle.
  if (!memory.mayWrite(object)) return textio::ErrorCode::AccessDenied;
  // Built from the size and not up to a zero byte, so a mark may hold any bytes.
  object.mark = std::string(bytes, size);
  persistence_model::FileChange change;
  change.kind = Kind::SetAttribute;
  change.key = memory_fs::MarkKey;
  change.value = *object.mark;
  Primitives::recordFileChange(open->object, change);
  return 0;
}

int readListMark(File list, char* bytes, std::size_t capacity, std::size_t& size) {
  // Set before anything can fail, so the caller never reads an old size after an error.
  size = 0;
  if (Primitives::fails(Call::ReadListMark)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  const MemoryFileSystem::Handle* open = Primitives::handle(list);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  const MemoryFileSystem::Object& object = memory.object(open->object);
  if (!object.mark) return textio::ErrorCode::FileNotFound;
  // A mark that doesn't fit is refused whole; a shortened one could pass for a valid mark.
  if (object.mark->size() > capacity) return textio::ErrorCode::InvalidData;
  size = object.mark->copy(bytes, capacity);
  return 0;
}

int removeListMark(File list) {
  if (Primitives::fails(Call::RemoveListMark)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  const MemoryFileSystem::Handle* open = Primitives::handle(list);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  MemoryFileSystem::Object& object = memory.object(open->object);
  // Removing a mark that isn't there succeeds, even without the right to write, so the call can be
  // repeated after an interrupted run.
  if (!object.mark) return 0;
  if (!memory.mayWrite(object)) return textio::ErrorCode::AccessDenied;
  object.mark.reset();
  persistence_model::FileChange change;
  change.kind = Kind::RemoveAttribute;
  change.key = memory_fs::MarkKey;
  Primitives::recordFileChange(open->object, change);
  return 0;
}

// Tells whether a copy can have come from someone who could write the list anyway: the runner, the
// list's owner, root, or anybody if others may write the list.
bool madeByAWriterOfTheList(File file) {
  MemoryFileSystem& memory = Primitives::fs();
  const MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr || !memory.lockedObject_) return false;
  const MemoryFileSystem::Object& copy = memory.object(open->object);
  const MemoryFileSystem::Object& list = memory.object(*memory.lockedObject_);
  // Exactly one name is required. A second one could mean that somebody linked a foreign file
  // under the copy's name, and none means the name has gone.
  if (memory.linksTo(open->object) != 1) return false;
  return copy.owner == memory.knobs.runner || copy.owner == list.owner ||
         copy.owner == memory_fs::Root || (list.mode & 0002) != 0;
}

int close(File file) {
  // Looked up and closed before the call is counted, so the handle is closed even when the process
  // is killed in this very call.
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open != nullptr) open->open = false;
  // Closed whatever it reports, as close(2) does.
  if (Primitives::fails(Call::Close)) return memory_fs::current->knobs.failCode;
  return open == nullptr ? textio::ErrorCode::InvalidHandle : 0;
}

// The length in bytes only; room taken by reserve doesn't show.
int sizeOf(File file, Offset& size) {
  if (Primitives::fails(Call::SizeOf)) return memory_fs::current->knobs.failCode;
  const MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  size = Primitives::fs().object(open->object).bytes.size();
  return 0;
}

int readAt(File file, Offset offset, char* buffer, std::size_t size, std::size_t& got);

int readSome(File file, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (Primitives::fails(Call::ReadSome)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  const std::string& bytes = Primitives::fs().object(open->object).bytes;
  // At or past the end nothing is copied and the call still succeeds, so got at 0 with code 0
  // means the end of the file.
  if (open->position < bytes.size()) {
    got = static_cast<std::size_t>(std::min<Offset>(size, bytes.size() - open->position));
    bytes.copy(buffer, got, open->position);
  }
  open->position += got;
  // Kept for writeAt, which may be told to write where the last read ended.
  open->lastReadEnd = open->position;
  return 0;
}

int readAt(File file, Offset offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (Primitives::fails(Call::ReadAt)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  const std::string& bytes = Primitives::fs().object(open->object).bytes;
  if (offset < bytes.size()) {
    got = static_cast<std::size_t>(std::min<Offset>(size, bytes.size() - offset));
    bytes.copy(buffer, got, offset);
  }
  // Unlike readSome, leaves the handle's position alone, so mixing the two does not disturb
  // reading in sequence.
  open->lastReadEnd = offset + got;
  return 0;
}

int writeAll(File file, const char* bytes, std::size_t size) {
  if (Primitives::fails(Call::WriteAll)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr || !open->writable) return textio::ErrorCode::InvalidHandle;
  const int code = Primitives::store(open->object, open->position, bytes, size);
  // Moves on by the full size even if the write was dropped. If the first of two 4-byte writes to
  // a new file is lost, the second lands at 4 and the first four bytes are zeros.
  open->position += size;
  return code;
}

int writeAt(File file, Offset offset, const char* bytes, std::size_t size) {
  if (Primitives::fails(Call::WriteAt)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr || !open->writable) return textio::ErrorCode::InvalidHandle;
  // Plays a system where a write after a read goes to the end of that read: after reading bytes 0
  // to 9, a write of 4 meant for 0 lands at 10, and the next one at 14. A handle that has never
  // read keeps its offset.
  if (Primitives::fs().knobs.offsetIgnoredAfterRead && open->lastReadEnd) {
    offset = *open->lastReadEnd;
    open->lastReadEnd = offset + size;
  }
  return Primitives::store(open->object, offset, bytes, size);
}

// No file here shares blocks with another.
int cloneList(File, File, File& reading) {
  // Set as well as the error, so the caller doesn't hold an unset number that might match an open
  // handle.
  reading = NoFile;
  return textio::ErrorCode::UnsupportedOperation;
}

// Room here is taken as bytes are stored.
void takeRoomAhead(File, Offset) {}

// Counted as WriteAt, so the list of calls does not tell the two apart.
int writeAllAt(File file, Offset offset, const char* bytes, std::size_t size) {
  return writeAt(file, offset, bytes, size);
}

void honourInterruptions() {}

int truncate(File file, Offset size) {
  if (Primitives::fails(Call::Truncate)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr || !open->writable) return textio::ErrorCode::InvalidHandle;
  MemoryFileSystem& memory = Primitives::fs();
  MemoryFileSystem::Object& object = memory.object(open->object);
  // Only growth past the room already taken needs free room. With 10 bytes, none reserved and 5
  // free, a size of 15 works and 16 is refused with the file unchanged.
  if (size > std::max<Offset>(object.bytes.size(), object.reserved) &&
      memory.knobs.capacity != memory_fs::Unlimited &&
      memory.used() + (size - std::max<Offset>(object.bytes.size(), object.reserved)) >
          memory.knobs.capacity) {
    return textio::ErrorCode::DiskWriteError;
  }
  // A longer size adds zeros and a shorter one cuts the end. Handle positions stay, so a writeAll
  // after a cut may leave a hole.
  object.bytes.resize(size, '\0');
  if (memory.recording_) {
    persistence_model::FileChange change;
    change.kind = Kind::Truncate;
    change.offset = size;
    Primitives::recordFileChange(open->object, change);
  }
  return 0;
}

// Sets room aside without changing the length or bytes. It is not recorded, as it leaves nothing
// to see in the file's contents after a power loss.
int reserve(File file, Offset offset, Offset size) {
  if (Primitives::fails(Call::Reserve)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  if (memory.knobs.reserveUnsupported) return textio::ErrorCode::UnsupportedOperation;
  MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr || !open->writable) return textio::ErrorCode::InvalidHandle;
  MemoryFileSystem::Object& object = memory.object(open->object);
  const Offset taken = std::max<Offset>(object.bytes.size(), object.reserved);
  const Offset end = offset + size;
  // The range lies within room the file already has, so it costs nothing, and reserved never
  // shrinks here.
  if (end <= taken) return 0;
  if (memory.knobs.capacity != memory_fs::Unlimited &&
      memory.used() + (end - taken) > memory.knobs.capacity) {
    return textio::ErrorCode::DiskWriteError;
  }
  object.reserved = end;
  return 0;
}

int roomToOverwrite(File file, Offset bytes) {
  if (Primitives::fails(Call::RoomToOverwrite)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  if (Primitives::handle(file) == nullptr) return textio::ErrorCode::InvalidHandle;
  // Overwriting in place takes no new room, so there is nothing to check unless old bytes are kept
  // beside the new.
  if (!memory.knobs.copyOnWrite || memory.knobs.capacity == memory_fs::Unlimited) return 0;
  const Offset free = memory.knobs.capacity - std::min(memory.knobs.capacity, memory.used());
  return free >= bytes ? 0 : textio::ErrorCode::DiskWriteError;
}

int sync(File file) {
  if (Primitives::fails(Call::Sync)) return memory_fs::current->knobs.failCode;
  const MemoryFileSystem::Handle* open = Primitives::handle(file);
  if (open == nullptr) return textio::ErrorCode::InvalidHandle;
  // The bytes in memory are current already. A sync matters only to the replay, where it settles
  // the file's pending changes.
  if (Primitives::fs().recording_) {
    Primitives::fs().record(
        {memory_fs::Change::Kind::SyncFile, MemoryFileSystem::idOf(open->object), {}, {}, {}});
  }
  return 0;
}

// The handle isn't looked at, since all names here lie in one directory.
int syncDirectory(File) {
  if (Primitives::fails(Call::SyncDirectory)) return memory_fs::current->knobs.failCode;
  Primitives::recordDirectorySync();
  return 0;
}

int carryListProperties(File list, File newList, bool& matches, Identity& newListIdentity) {
  matches = false;
  if (Primitives::fails(Call::CarryListProperties)) return memory_fs::current->knobs.failCode;
  // A counted call of its own. The identity is filled in before the properties are looked at, so
  // the caller has it even when they don't match.
  if (int code = identify(newList, newListIdentity)) return code;
  MemoryFileSystem& memory = Primitives::fs();
  const MemoryFileSystem::Handle* from = Primitives::handle(list);
  const MemoryFileSystem::Handle* to = Primitives::handle(newList);
  if (from == nullptr || to == nullptr) return textio::ErrorCode::InvalidHandle;
  const MemoryFileSystem::Object& source = memory.object(from->object);
  MemoryFileSystem::Object& target = memory.object(to->object);
  // Only root gives a file away.
  if (memory.knobs.propertiesNotCarried ||
      (source.owner != memory.knobs.runner && memory.knobs.runner != memory_fs::Root)) {
    // Not an error: code 0 with matches still false tells the caller that the new file differs
    // from the list and that it has to decide what to do.
    return 0;
  }
  target.owner = source.owner;
  target.mode = source.mode;
  Primitives::recordAttributes(to->object);
  matches = true;
  return 0;
}

int rename(const char* from, const char* to) {
  if (Primitives::fails(Call::Rename)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  // A mount on the list, or a directory that keeps it, refuses only its
  // replacement.
  if (memory.knobs.renameRefused && memory.listName_ == to) return RenameRefused;
  const std::uint64_t* source = memory.names_.find(from);
  if (source == nullptr) return textio::ErrorCode::FileNotFound;
  const std::uint64_t* target = memory.names_.find(to);
  if (target != nullptr) {
    if (memory.object(*target).directory) return textio::ErrorCode::AccessDenied;
    // Replacing a file removes it from its name, so the sticky rule looks at the owner of the
    // target.
    if (memory.knobs.stickyDirectory && memory.knobs.runner != memory_fs::Root &&
        memory.object(*target).owner != memory.knobs.runner) {
      return RenameRefused;
    }
    // Windows: a file still open without delete sharing cannot be replaced.
    if (memory.knobs.system == memory_fs::System::Windows) {
      // The list's own handle counts too, which is why openList sets closeBeforeReplacing on this
      // system.
      for (const auto& open : memory.handles_)
        if (open.open && open.object == *target) return textio::ErrorCode::AccessDenied;
    }
  }
  // Copied before the erase, which moves entries under the pointer. Erasing first also keeps a
  // file that is renamed to its own name; the other way round its name would be lost.
  const std::uint64_t object = *source;
  memory.names_.erase(from);
  memory.names_.set(to, object);
  if (memory.recording_)
    Primitives::recordNameChange({persistence_model::NameChange::Kind::Rename, from, "", to});
  // On this system the rename is recorded with a directory sync right behind it, so the replay
  // does not leave it pending.
  if (memory.knobs.system == memory_fs::System::Windows) Primitives::recordDirectorySync();
  return 0;
}

int remove(const char* name) {
  if (Primitives::fails(Call::Remove)) return memory_fs::current->knobs.failCode;
  MemoryFileSystem& memory = Primitives::fs();
  const std::uint64_t* found = memory.names_.find(name);
  if (found == nullptr) return textio::ErrorCode::FileNotFound;
  const MemoryFileSystem::Object& object = memory.object(*found);
  if (object.directory) return textio::ErrorCode::AccessDenied;
  if (memory.knobs.stickyDirectory && memory.knobs.runner != memory_fs::Root &&
      object.owner != memory.knobs.runner) {
    return textio::ErrorCode::AccessDenied;
  }
  // Only the name goes. The object and its room stay until the run ends, so open handles can still
  // read and write it.
  memory.names_.erase(name);
  if (memory.recording_)
    Primitives::recordNameChange({persistence_model::NameChange::Kind::Unlink, name, "", ""});
  return 0;
}

// True only if every matching name was visited; false if the directory can't be listed or a visit
// asked to stop. The visit must not call forEachName itself, as both would use the same saved
// names.
bool forEachName(const char* prefix, bool (*visit)(const char* name, void* context),
                 void* context) {
  MemoryFileSystem& memory = Primitives::fs();
  if (memory.knobs.directoryUnlisted) return false;
  const std::string_view start(prefix);
  // The visit may remove what it visits: it goes through the names as they
  // were when it began.
  std::size_t matching = 0;
  for (const auto& [name, object] : memory.names_) {
    if (name.compare(0, start.size(), start) != 0) continue;
    // The saved strings are kept between calls for their memory. Only the first matching of them
    // belong to this call; the rest are left from earlier ones.
    if (matching == memory.visiting_.size()) memory.visiting_.emplace_back();
    memory.visiting_[matching++].assign(name);
  }
  for (std::size_t i = 0; i < matching; ++i)
    if (!visit(memory.visiting_[i].c_str(), context)) return false;
  return true;
}

unsigned long processNumber() { return Primitives::fs().knobs.processNumber; }

// Numbers of many digits no test could have laid names under, the same in
// every run of a test.
unsigned long unforeseeableNumber() { return 1'000'003UL * ++Primitives::fs().unforeseen_; }

// A count and not a flag, so holds can be nested; each needs its own release to bring the depth
// back to 0.
void holdInterruptions() { ++Primitives::fs().holdDepth_; }

void releaseInterruptions() { --Primitives::fs().holdDepth_; }

void outlastInterruptions() {}

void setPendingRemoval(const char* name) {
  // Null means that no removal is pending and is stored as an empty name, since a string can't be
  // made from null.
  Primitives::fs().pendingRemoval_ = name == nullptr ? "" : name;
}

}  // namespace replacement::fs

namespace textio::platform {

void writeStandardOutput(const char* bytes, std::size_t size) {
  memory_fs::current->output_.append(bytes, size);
}

// Ends the run by unwinding to runToggle, since a real exit would end the test too. Code in
// between must let the exception pass, or the process would seem to live on.
void exitProcess(int status) { throw memory_fs::ProcessExit{status}; }

}  // namespace textio::platform

namespace memory_fs {

// Runs the toggle once as a fresh process: handles, lock and counters start anew, while files,
// names, knobs and recorded changes carry over, so several runs can follow each other on one disk.
RunResult runToggle(MemoryFileSystem& fs) {
  current = &fs;
  fs.calls_.clear();
  fs.output_.clear();
  fs.writes_ = 0;
  fs.handles_.clear();
  fs.lockedObject_.reset();
  fs.holdDepth_ = 0;
  fs.pendingRemoval_.clear();
  // This status is global and would otherwise carry an error from an earlier run into this one.
  textio::IoStatus = 0;
  RunResult result;
  try {
    // A plain return leaves exitStatus at its default. Exits and staged kills both arrive as
    // ProcessExit, and the output up to that point is kept either way.
    addon_list::AddonListToggle();
  } catch (const ProcessExit& exit) {
    result.exitStatus = exit.status;
  }
  result.output = fs.output_;
  // The process has ended: its handles and its lock go with it, and with
  // them every file that no name reaches.
  fs.handles_.clear();
  // The calls, the hold depth and the pending removal are not cleared here, so a test can still
  // look at how the run ended.
  fs.lockedObject_.reset();
  for (std::uint64_t id = 0; id < fs.objects_.size(); ++id) {
    MemoryFileSystem::Object& slot = fs.objects_[id];
    // Such files stayed live during the run because a handle might have held them. Now their room
    // is given back, so used is right for the next run.
    if (slot.live && fs.linksTo(id) == 0) {
      slot.live = false;
      slot.bytes.clear();
    }
  }
  current = nullptr;
  return result;
}

}  // namespace memory_fs
