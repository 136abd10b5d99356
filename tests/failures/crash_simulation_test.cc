// Power loss at every point of a run. The recording build of the tool
// (crash_recorder_main.cc) logs every change a real run makes to files and
// names, and every sync. The test replays that log from a snapshot of the
// directory taken before the run, builds each state the disk may be in if the
// power fails at that point, writes it into a fresh directory, checks that the
// list there is whole, and runs the real tool on it.
//
// What a power loss may leave is persistence_model.h's to say; a rename
// from one directory to another is not modelled there, so the test fails
// when a run makes one, rather than guess what a power loss leaves of it.
// Each point is before the first logged change or after one. What must hold
// in each state:
//
// - Under the list's name the old list whole or the new list whole, with the
//   old list's mode and every other name it had; after a run that exited 0
//   (the last point), the new list. Or, for a list written in place, the
//   complete copy beside it (.3rdparty.dat.addon-toggle.copy, the new list
//   whole and its record), with the list in any state: the next run
//   finishes from it, or drops it where the list is still the old one.
// - Nothing beside it but files of this tool (.3rdparty.dat.addon-toggle.*).
// - The real tool, run there, exits 0 having toggled what the state held (the
//   copy's content, where there is one), and leaves nothing of its own beside
//   the list. LeftoversMustBeRemoved set to false accepts, and counts, a new
//   list of the dead run that the next run left there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "replacement/copy_record.h"
#include "tests/models/persistence_model.h"
#include "tests/models/reference_toggle.h"
#include "tests/support/test_support.h"

namespace {

using namespace test_support;
using namespace persistence_model;

// The next run removes the new lists that dead runs left.
constexpr bool LeftoversMustBeRemoved = true;

const std::string ListName = "3rdparty.dat";
const std::string NewListPrefix = ".3rdparty.dat.addon-toggle.";

ObjectId identityOf(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

int nibble(char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; }

std::string unhex(const std::string& text) {
  std::string bytes;
  if (text == "-") return bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  return bytes;
}

// One line of the log applied to the disk; an empty result, or what is wrong
// with the line.
std::string replay(Disk& disk, const std::string& line) {
  std::istringstream fields(line);
  std::string op;
  fields >> op;
  auto knownFile = [&](const ObjectId& file) { return disk.files.count(file) == 1; };
  auto knownDirectory = [&](const ObjectId& directory) {
    return disk.directories.count(directory) == 1;
  };
  if (op == "name-create" || op == "name-link") {
    ObjectId directory, file;
    std::string name, mode;
    fields >> directory >> name >> file >> mode;
    if (!knownDirectory(directory)) return "a name made outside the directory the tool runs in";
    // The new file exists from here on; only a name on the disk makes it reachable.
    if (op == "name-create") {
      disk.files[file] = std::make_shared<const FileState>(FileState{"", {{"mode", mode}}});
      disk.labels[file] = "file created as " + unhex(name);
    }
    if (!knownFile(file)) return "a link to a file the model does not know";
    disk.pendingNameChanges[directory].push_back({NameChange::Kind::Link, unhex(name), file, ""});
  } else if (op == "name-rename") {
    ObjectId fromDirectory, toDirectory;
    std::string from, to;
    fields >> fromDirectory >> from >> toDirectory >> to;
    if (!knownDirectory(fromDirectory)) return "a rename outside the directory the tool runs in";
    if (fromDirectory != toDirectory) return "a rename between directories is not modelled";
    disk.pendingNameChanges[fromDirectory].push_back(
        {NameChange::Kind::Rename, unhex(from), "", unhex(to)});
  } else if (op == "name-unlink") {
    ObjectId directory;
    std::string name;
    fields >> directory >> name;
    if (!knownDirectory(directory)) return "a name removed outside the directory the tool runs in";
    disk.pendingNameChanges[directory].push_back({NameChange::Kind::Unlink, unhex(name), "", ""});
  } else if (op == "write") {
    ObjectId file;
    FileChange change;
    change.kind = FileChange::Kind::Write;
    std::string bytes;
    fields >> file >> change.offset >> bytes;
    if (!knownFile(file)) return "a write to a file outside the directory the tool runs in";
    change.bytes = unhex(bytes);
    disk.pendingFileChanges[file].push_back(change);
  } else if (op == "truncate") {
    ObjectId file;
    FileChange change;
    change.kind = FileChange::Kind::Truncate;
    fields >> file >> change.offset;
    if (!knownFile(file)) return "a truncation of a file outside the directory the tool runs in";
    disk.pendingFileChanges[file].push_back(change);
  } else if (op == "set-attr") {
    ObjectId file;
    FileChange change;
    change.kind = FileChange::Kind::SetAttribute;
    std::string value;
    fields >> file >> change.key >> value;
    if (!knownFile(file)) return "an attribute of a file outside the directory the tool runs in";
    change.value = unhex(value);
    disk.pendingFileChanges[file].push_back(change);
  } else if (op == "remove-attr") {
    ObjectId file;
    FileChange change;
    change.kind = FileChange::Kind::RemoveAttribute;
    fields >> file >> change.key;
    if (!knownFile(file)) return "an attribute of a file outside the directory the tool runs in";
    disk.pendingFileChanges[file].push_back(change);
  } else if (op == "sync-file") {
    ObjectId file;
    fields >> file;
    if (knownFile(file)) disk.syncFile(file);
  } else if (op == "sync-dir") {
    ObjectId directory;
    fields >> directory;
    if (knownDirectory(directory) && !disk.syncDirectory(directory))
      return "a name change of a name that is not there";
  } else if (op == "sync-fs") {
    std::string device;
    fields >> device;
    if (!disk.syncFileSystem(device)) return "a name change of a name that is not there";
  } else {
    return "an operation the model does not know: " + op;
  }
  return "";
}

// nothing has that name.
ObjectId lookUp(const CrashState& state, ObjectId directory, const std::string& path) {
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    const auto names = state.directories.find(directory);
    if (names == state.directories.end()) return "";
    const auto entry = names->second.find(part);
    if (entry == names->second.end()) return "";
    directory = entry->second;
  }
  return directory;
}

// --- Real directories --------------------------------------------------------------

std::string octal(unsigned mode) {
  std::ostringstream text;
  text << std::oct << mode;
  return text.str();
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return static_cast<unsigned>(info.st_mode & 07777);
}

// The directory tree as the model starts from it: directories, regular files
// and links.
void snapshot(const fs::path& directory, const std::string& label, Disk& disk, ObjectId& id) {
  struct stat info {};
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  id = identityOf(info);
  disk.labels[id] = label.empty() ? "./" : label;
  Names names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    struct stat object {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &object), 0);
    ObjectId objectId = identityOf(object);
    if (S_ISDIR(object.st_mode)) {
      snapshot(entry.path(), label + name + "/", disk, objectId);
      names[name] = objectId;
      continue;
    }
    ASSERT_TRUE(S_ISREG(object.st_mode) || S_ISLNK(object.st_mode)) << entry.path();
    names[name] = objectId;
    disk.labels[objectId] = label + name;
    FileState state;
    if (S_ISLNK(object.st_mode)) {
      state.attributes["link"] = fs::read_symlink(entry.path()).string();
    } else {
      state.bytes = readFile(entry.path());
      state.attributes["mode"] = octal(object.st_mode & 07777);
      state.attributes["owner"] =
          std::to_string(object.st_uid) + ":" + std::to_string(object.st_gid);
    }
    disk.files[objectId] = std::make_shared<const FileState>(std::move(state));
  }
  disk.directories[id] = names;
}

// Every path below directory, links not followed: what a run left there.
std::set<std::string> pathsBelow(const fs::path& directory) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(directory))
    paths.insert(fs::relative(entry.path(), directory).string());
  return paths;
}

// Writes the state's tree below directory; a file with several names gets
// them as hard links. Returns what went wrong, or nothing.
std::string materialize(const CrashState& state, const ObjectId& id, const fs::path& directory,
                        std::map<ObjectId, fs::path>& written) {
  for (const auto& [name, object] : state.directories.at(id)) {
    const fs::path path = directory / name;
    if (state.directories.count(object)) {
      fs::create_directory(path);
      if (std::string error = materialize(state, object, path, written); !error.empty())
        return error;
      continue;
    }
    if (const auto first = written.find(object); first != written.end()) {
      fs::create_hard_link(first->second, path);
      continue;
    }
    written[object] = path;
    const FileState& content = *state.files.at(object);
    if (const auto link = content.attributes.find("link"); link != content.attributes.end()) {
      fs::create_symlink(link->second, path);
      continue;
    }
    writeFile(path, content.bytes);
    const auto mode = content.attributes.find("mode");
    if (mode != content.attributes.end() &&
        ::chmod(path.c_str(), static_cast<mode_t>(std::stoul(mode->second, nullptr, 8))) != 0) {
      return "cannot set the mode of " + name;
    }
    // User attributes, the list's mark among them, as the state holds them;
    // the others the system keeps for itself or gives as it likes.
    for (const auto& [key, value] : content.attributes) {
      if (!key.starts_with("xattr:")) continue;
      const std::string attribute = unhex(key.substr(6));
      if (!attribute.starts_with("user.")) continue;
      if (::setxattr(path.c_str(), attribute.c_str(), value.data(), value.size(), 0) != 0)
        return "cannot give " + name + " its attribute " + attribute;
    }
    const auto owner = content.attributes.find("owner");
    if (owner != content.attributes.end()) {
      unsigned uid = 0, gid = 0;
      std::sscanf(owner->second.c_str(), "%u:%u", &uid, &gid);
      struct stat info {};
      ::stat(path.c_str(), &info);
      if ((info.st_uid != uid || info.st_gid != gid) && ::chown(path.c_str(), uid, gid) != 0)
        return "cannot give " + name + " its owner " + owner->second;
    }
  }
  return "";
}

// A key for the materialized state, so that each distinct state is checked once.
void addKey(const CrashState& state, const ObjectId& id, const std::string& prefix,
            std::map<ObjectId, std::size_t>& groups, std::string& key) {
  for (const auto& [name, object] : state.directories.at(id)) {
    key += prefix + name + "\n";
    if (state.directories.count(object)) {
      addKey(state, object, prefix + name + "/", groups, key);
      continue;
    }
    const auto group = groups.emplace(object, groups.size()).first->second;
    const FileState& content = *state.files.at(object);
    key += std::to_string(group) + "\n";
    for (const auto& [attribute, value] : content.attributes) key += attribute + "=" + value + "\n";
    // A hash stands for the bytes: a collision could only skip a state.
    key += std::to_string(content.bytes.size()) + " " +
           std::to_string(std::hash<std::string>{}(content.bytes)) + "\n";
  }
}

std::string keyOf(const CrashState& state, const ObjectId& root) {
  std::map<ObjectId, std::size_t> groups;
  std::string key;
  addKey(state, root, "", groups, key);
  return key;
}

// --- The scenarios ------------------------------------------------------------------

struct Scenario {
  const char* name;
  std::string before;
  bool throughLink = false;  // 3rdparty.dat is a link to lists/host.lst
  bool secondName = false;   // the list has a second name, so it is written in place
};

// Past the buffers the list is read and written in (list_file.h), and the 64 KiB
// pieces a list is written in place in.
std::string largerThanTheBuffers(std::size_t size) {
  std::string list;
  for (int i = 0; list.size() < size; ++i) list += "game number " + std::to_string(i) + "\r\n";
  return list;
}

const Scenario scenarios[] = {
    {"adds the entry", "A\r\nB\r\n"},
    {"removes the entry", "A\r\n" + EntryLines + "B\r\n"},
    {"list larger than the buffers", largerThanTheBuffers(600'000)},
    {"rewrites the file a link names", "A\r\n", true},
    {"writes a list with a second name in place", "A\r\nB\r\n", false, true},
    // Taking the entry from the front moves every byte after it.
    {"writes a large list with a second name in place", EntryLines + largerThanTheBuffers(300'000),
     false, true},
};

constexpr unsigned ListMode = 0640;
const std::string LinkedListDirectory = "lists";
const std::string LinkedListName = "host.lst";

// Where the list file itself is, below the directory the tool runs in.
std::string listPathOf(const Scenario& scenario) {
  return scenario.throughLink ? LinkedListDirectory + "/" + LinkedListName : ListName;
}

// The names a run of this tool gives its new list in the list's directory.
std::string newListPrefixOf(const Scenario& scenario) {
  return scenario.throughLink ? "." + LinkedListName + ".addon-toggle." : NewListPrefix;
}

// The complete copy beside a list being written in place: while it is there,
// the next run writes it into the list before anything else.
std::string completingCopyOf(const Scenario& scenario) {
  return newListPrefixOf(scenario) + "copy";
}

const std::string SecondName = "3rdparty.bak";

// The list's mark among a file's attributes, as the recorder names it.
std::string hexOf(const std::string& bytes) {
  constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += Digits[c >> 4];
    text += Digits[c & 15];
  }
  return text;
}
const std::string MarkKey = "xattr:" + hexOf("user.addon-toggle.copy");

struct Tally {
  std::size_t points = 0;
  std::size_t statesBuilt = 0;
  std::size_t statesChecked = 0;
  std::size_t heldOld = 0;
  std::size_t heldNew = 0;
  std::size_t leftovers = 0;
  std::size_t completing = 0;  // states with the copy the next run finishes
  std::vector<std::string> failures;
};

// The first failures are reported in full; the rest are counted.
constexpr std::size_t FailuresShown = 12;

void fail(Tally& tally, const std::string& where, const std::string& what) {
  tally.failures.push_back(where + ": " + what);
}

// A real run of the recording build, and the directory as it was before.
struct Recording {
  Disk before;
  ObjectId root;           // where the tool ran
  ObjectId listDirectory;  // where the list file is
  std::set<std::string> pathsBefore;
  std::vector<std::string> secondNames;  // other names of the list file, which must stay so
  std::vector<std::string> log;
};

struct Expected {
  std::string before, after;
  std::string toggledAfter;  // what a run makes of the new list
  std::string listPath;
  std::string newListPrefix;
  std::string completingCopy;
};

// What must hold of a state at its point, seen in the model alone: checked
// for every state built, since the same state means more at a later point.
// Returns what the state holds, or nothing when the list is not whole.
struct Held {
  bool old;         // the old list, else the new one
  bool completing;  // through the copy that the next run writes into the list
};

std::optional<Held> checkListWhole(const CrashState& state, const Recording& recording,
                                   const Expected& expected, bool mustHoldNew,
                                   const std::string& where, Tally& tally) {
  const ObjectId list = lookUp(state, recording.root, expected.listPath);
  if (list.empty() || !state.files.count(list)) {
    fail(tally, where, "no list under its name");
    return std::nullopt;
  }
  for (const auto& name : recording.secondNames) {
    if (lookUp(state, recording.root, name) != list)
      fail(tally, where, name + " is no longer a name of the list");
  }
  // A complete copy beside a list that has begun to change, and marked with
  // it, stands for the new list, whatever the list holds meanwhile: the next
  // run finishes writing it. Beside the old list whole, the next run drops it. The copy
  // is the new list followed by its record.
  const ObjectId copy = lookUp(state, recording.listDirectory, expected.completingCopy);
  // Only a copy the list's mark names is finished from: without the mark on
  // the disk, the list must be whole by itself.
  const bool marked = state.files.at(list)->attributes.count(MarkKey) != 0;
  // A mark whose copy is gone would refuse every later run.
  if (marked && copy.empty()) fail(tally, where, "the list's mark outlasts its copy");
  const bool completing = !copy.empty() && marked && state.files.at(list)->bytes != expected.before;
  const std::string& copyBytes = copy.empty() ? expected.after : state.files.at(copy)->bytes;
  if (!copy.empty() && copyBytes.compare(0, expected.after.size(), expected.after) != 0) {
    fail(tally, where,
         "the copy beside the list does not hold the new list whole (" +
             std::to_string(copyBytes.size()) + " bytes)");
    return std::nullopt;
  }
  const std::string& heldBytes = completing ? expected.after : state.files.at(list)->bytes;
  const bool old = heldBytes == expected.before;
  if (!old && heldBytes != expected.after) {
    fail(tally, where,
         "the list is neither the old nor the new one whole (" + std::to_string(heldBytes.size()) +
             " bytes)");
    return std::nullopt;
  }
  if (mustHoldNew && old) fail(tally, where, "the run exited 0 but the old list is on the disk");
  const auto& listAttributes = state.files.at(list)->attributes;
  const auto mode = listAttributes.find("mode");
  if (mode == listAttributes.end() || std::stoul(mode->second, nullptr, 8) != ListMode)
    fail(tally, where, "the list has mode " + (mode == listAttributes.end() ? "?" : mode->second));
  for (const auto& [directory, names] : state.directories) {
    const Names& namesBefore = recording.before.directories.at(directory);
    for (const auto& [name, object] : names) {
      const bool newList =
          directory == recording.listDirectory && name.rfind(expected.newListPrefix, 0) == 0;
      if (!namesBefore.count(name) && !newList) fail(tally, where, "a stray name " + name);
    }
    for (const auto& [name, object] : namesBefore) {
      if (!names.count(name)) fail(tally, where, "the name " + name + " is gone");
    }
  }
  return Held{old, completing};
}

// A fresh directory for one crash state, removed when the check is done. It is
// in memory where the system has /dev/shm: the power loss is the model's, so
// nothing is learnt from waiting for each next run's syncs on a real disk.
class StateDirectory {
 public:
  StateDirectory() {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (base / "addon-toggle-crash-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "cannot create " << name;
    path_ = name;
  }
  ~StateDirectory() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  const fs::path& path() const { return path_; }
  fs::path list() const { return path_ / ListName; }

 private:
  fs::path path_;
};

// Runs the real tool on the state, written into a directory of its own.
void checkNextRun(const CrashState& state, const Recording& recording, const Expected& expected,
                  const Held& held, const std::string& where, Tally& tally) {
  const bool old = held.old;
  ++(old ? tally.heldOld : tally.heldNew);
  if (held.completing) ++tally.completing;
  StateDirectory directory;
  std::map<ObjectId, fs::path> written;
  if (const std::string error = materialize(state, recording.root, directory.path(), written);
      !error.empty()) {
    return fail(tally, where, error);
  }
  const std::set<std::string> leftBefore = pathsBelow(directory.path());

  const ToolRun run = runTool(directory.path());
  if (run.exitStatus != 0 || !run.out.empty() || !run.err.empty()) {
    return fail(tally, where,
                "the next run failed: status " + std::to_string(run.exitStatus) + ", signal " +
                    std::to_string(run.signal) + ", printed " + run.out + run.err);
  }
  const fs::path list = directory.path() / expected.listPath;
  if (readFile(list) != (old ? expected.after : expected.toggledAfter))
    fail(tally, where, "the next run did not toggle the list it found");
  if (modeOf(list) != ListMode) fail(tally, where, "the next run left mode " + octal(modeOf(list)));
  if (expected.listPath != ListName && !fs::is_symlink(directory.list()))
    fail(tally, where, "the next run replaced the link");
  for (const auto& name : recording.secondNames) {
    if (!fs::equivalent(list, directory.path() / name))
      fail(tally, where, "the next run took " + name + " away from the list");
  }
  for (const auto& path : pathsBelow(directory.path())) {
    if (recording.pathsBefore.count(path)) continue;
    if (!leftBefore.count(path)) {
      fail(tally, where, "the next run left " + path + " beside the list");
    } else if (LeftoversMustBeRemoved) {
      fail(tally, where, "the next run did not remove the dead run's " + path);
    } else {
      ++tally.leftovers;
    }
  }
}

void record(const Scenario& scenario, Recording& recording) {
  ScratchDirectory recorded;
  ScratchDirectory logs;
  const fs::path list = recorded.path() / listPathOf(scenario);
  if (scenario.throughLink) {
    fs::create_directory(recorded.path() / LinkedListDirectory);
    fs::create_symlink(listPathOf(scenario), recorded.list());
  }
  writeFile(list, scenario.before);
  fs::permissions(list, static_cast<fs::perms>(ListMode), fs::perm_options::replace);
  if (scenario.secondName) {
    fs::create_hard_link(list, recorded.path() / SecondName);
    recording.secondNames = {SecondName};
  }
  snapshot(recorded.path(), "", recording.before, recording.root);
  if (::testing::Test::HasFatalFailure()) return;
  {
    struct stat info {};
    ASSERT_EQ(::stat(list.parent_path().c_str(), &info), 0);
    recording.listDirectory = identityOf(info);
  }
  recording.pathsBefore = pathsBelow(recorded.path());
  const fs::path log = logs.path() / "crash.log";
  ToolOptions options;
  options.program = ADDON_TOGGLE_CRASH_RECORDER_PATH;
  options.environment = {"ADDON_TOGGLE_CRASH_LOG=" + log.string()};
  const ToolRun run = runTool(recorded.path(), options);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  ASSERT_EQ(readFile(list), reference::toggled(scenario.before));
  std::istringstream text(readFile(log));
  for (std::string line; std::getline(text, line);) recording.log.push_back(line);
  ASSERT_FALSE(recording.log.empty());

  // The log, replayed to the end and all of it on the disk, must be what the
  // run really left: otherwise the recorder missed something.
  Disk everything = recording.before;
  for (const auto& line : recording.log) {
    ASSERT_EQ(replay(everything, line), "") << line;
  }
  for (const auto& [directory, changes] : Disk(everything).pendingNameChanges) {
    ASSERT_TRUE(everything.syncDirectory(directory));
  }
  for (const auto& [file, changes] : Disk(everything).pendingFileChanges) {
    everything.syncFile(file);
  }
  const CrashState end{everything.files, everything.directories, ""};
  ScratchDirectory replayed;
  std::map<ObjectId, fs::path> written;
  ASSERT_EQ(materialize(end, recording.root, replayed.path(), written), "");
  ASSERT_EQ(pathsBelow(replayed.path()), pathsBelow(recorded.path()));
  for (const auto& path : pathsBelow(recorded.path())) {
    if (fs::is_regular_file(fs::symlink_status(recorded.path() / path))) {
      ASSERT_EQ(readFile(replayed.path() / path), readFile(recorded.path() / path)) << path;
    }
  }
}

// Every point of the recorded run, and the states a power loss there may leave.
Tally simulate(const Scenario& scenario, const Recording& recording) {
  const std::string after = reference::toggled(scenario.before);
  const Expected expected{scenario.before,           after,
                          reference::toggled(after), listPathOf(scenario),
                          newListPrefixOf(scenario), completingCopyOf(scenario)};
  const auto& log = recording.log;
  Disk disk = recording.before;
  std::mt19937 random(SampleSeed);
  Tally tally;
  std::set<std::string> checked;
  for (std::size_t point = 0; point <= log.size(); ++point) {
    if (point > 0) {
      if (const std::string error = replay(disk, log[point - 1]); !error.empty()) {
        fail(tally, log[point - 1].substr(0, 80), error);
        return tally;
      }
    }
    ++tally.points;
    const bool last = point == log.size();
    const std::string where =
        std::string(scenario.name) + ", power lost " +
        (point == 0 ? std::string("before the first change")
                    : "after change " + std::to_string(point) + " (" +
                          log[point - 1].substr(0, log[point - 1].find(' ')) + ")") +
        (last ? ", the last: the run has exited 0" : "");
    for (const CrashState& state : crashStates(disk, random)) {
      ++tally.statesBuilt;
      const std::string at = where + ":" + state.description;
      const std::optional<Held> held = checkListWhole(state, recording, expected, last, at, tally);
      if (!held || !checked.insert(keyOf(state, recording.root)).second) continue;
      ++tally.statesChecked;
      checkNextRun(state, recording, expected, *held, at, tally);
    }
  }
  return tally;
}

bool anyFailureSays(const Tally& tally, const std::string& what) {
  return std::any_of(tally.failures.begin(), tally.failures.end(), [&](const std::string& failure) {
    return failure.find(what) != std::string::npos;
  });
}

// Test names show the scenario, not its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class CrashSimulation : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashSimulation, EveryPowerLossLeavesAWholeListTheNextRunCompletes) {
  const Scenario& scenario = GetParam();
  Recording recording;
  record(scenario, recording);
  if (HasFatalFailure()) return;
  const Tally tally = simulate(scenario, recording);
  std::cout << "crash simulation, " << scenario.name << ": " << recording.log.size()
            << " logged changes, " << tally.points << " points, " << tally.statesBuilt
            << " crash states built, " << tally.statesChecked << " distinct states checked ("
            << tally.heldOld << " holding the old list, " << tally.heldNew << " the new one, "
            << tally.completing
            << " of them through the copy the next run finishes); new lists of dead runs left "
               "beside the list: "
            << tally.leftovers << (LeftoversMustBeRemoved ? "" : " (accepted)") << "\n";
  for (std::size_t i = 0; i < tally.failures.size() && i < FailuresShown; ++i)
    ADD_FAILURE() << tally.failures[i];
  EXPECT_EQ(tally.failures.size(), 0u)
      << tally.failures.size() << " failures, the first " << FailuresShown << " shown";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashSimulation, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace

namespace {

// The simulation keeps its teeth: the same run with one of its syncs taken out
// of the log must be caught, at the states that show why that sync is needed.
struct DroppedSync {
  const char* name;
  std::size_t scenario;  // in scenarios
  const char* sync;      // the operation whose log line is dropped
  int occurrence;        // which of its lines, from 1
  const char* caughtBy;  // what the simulation must then report
};

const DroppedSync droppedSyncs[] = {
    {"OfTheNewList", 0, "sync-file", 1, "the list is neither the old nor the new one whole"},
    {"OfTheDirectory", 0, "sync-dir", 1, "the run exited 0 but the old list is on the disk"},
    {"OfTheCopyForWritingInPlace", 4, "sync-file", 1,
     "the copy beside the list does not hold the new list whole"},
    {"OfTheCopysName", 4, "sync-dir", 1, "the list is neither the old nor the new one whole"},
    // The list's syncs after its mark is put on and before it is taken
    // away (the second and third) are not seen here: the model keeps a
    // file's attributes in order with its bytes, where a real file system
    // may commit an attribute before the data written after it. The power
    // cuts under a real kernel check those.
    {"OfTheListsMarkTakenAway", 4, "sync-file", 4, "the list's mark outlasts its copy"},
};

class CrashSimulationWithoutASync : public ::testing::TestWithParam<DroppedSync> {};

TEST_P(CrashSimulationWithoutASync, IsCaught) {
  const DroppedSync& dropping = GetParam();
  const Scenario& scenario = scenarios[dropping.scenario];
  Recording recording;
  record(scenario, recording);
  if (HasFatalFailure()) return;
  int seen = 0;
  const auto dropped =
      std::find_if(recording.log.begin(), recording.log.end(), [&](const std::string& line) {
        return line.rfind(std::string(dropping.sync) + " ", 0) == 0 &&
               ++seen == dropping.occurrence;
      });
  ASSERT_NE(dropped, recording.log.end()) << scenario.name << " has no such sync";
  recording.log.erase(dropped);
  const Tally tally = simulate(scenario, recording);
  EXPECT_TRUE(anyFailureSays(tally, dropping.caughtBy))
      << tally.failures.size() << " failures, none saying " << dropping.caughtBy;
}

void PrintTo(const DroppedSync& dropped, std::ostream* out) { *out << dropped.name; }

INSTANTIATE_TEST_SUITE_P(Syncs, CrashSimulationWithoutASync, ::testing::ValuesIn(droppedSyncs),
                         [](const ::testing::TestParamInfo<DroppedSync>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
