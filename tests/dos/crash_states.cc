// Power loss at every point of a DOS run, for the DOS tests (tests/dos/).
// TGLCRASH.COM logs what a real run under DOSBox did to the disk
// (programs/crash_main.cc); this replays the log, from the list as it was
// before the run, into the persistence model under DOS's rules on FAT
// (tests/models/persistence_model.h, which says what a power loss may leave),
// checks that the list is recoverable in every state the model gives at each
// point, and writes each distinct state into its own directory, for
// ADDONTGL.COM to run in.
//   crash_states LOG START NEW TOGGLED_NEW DIR PREFIX [failed]
// START is a directory holding the files the recorded run began with: the
// list, or what a dead run left of a replacement, whose list (the old list)
// the run first recovers. NEW is the list it wrote, TOGGLED_NEW the list a run
// makes of NEW. "failed" says the recorded run found that its new list did
// not reach the disk whole, and so must have ended with the old list alone,
// having removed the new one. For state S, DIR/S/ holds its
// files, DIR/S.expect the list a run there must leave, DIR/S.why the point and
// the model's choices it comes from. A state without a recoverable list is
// reported on a "FAIL:" line and not written. The last line begins "states N".
//
// The log holds no bytes: the new list is written once, from its start, so
// each write's offset and size take its bytes from NEW. A log that does
// anything else, or a call DOS would refuse, is refused.
//
// What must hold in each state, before the next run: under the list's name the
// old list whole or the new list whole; where the list's name is absent, the
// recovery pair 3RDPARTY.$O$ and 3RDPARTY.$N$, whose $N$ then holds one of
// them whole, or $O$ alone, holding one of them whole; no damaged directory.
// After the last call the recorded run made: the new list alone when it exited
// 0, the old list alone when it failed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/models/persistence_model.h"

namespace {

namespace model = persistence_model;

const std::string ListName = "3RDPARTY.DAT";
const std::string NewName = "3RDPARTY.$N$";
const std::string OldName = "3RDPARTY.$O$";

const std::string Drive = "C";
const model::ObjectId Directory = Drive + ":0";

using State = std::map<std::string, std::string>;  // name -> contents

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out.flush());
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "crash_states: %s\n", why.c_str());
  return 2;
}

// The run's calls, applied to the model as DOS makes them: the names the run
// sees now, and the one file it writes.
class Replay {
 public:
  Replay(const State& start, const std::string& newList) : newList_(newList) {
    disk_.rules = model::Rules::Fat;
    disk_.labels[Directory] = Drive + ":\\";
    model::Names& names = disk_.directories[Directory];
    for (const auto& [name, bytes] : start) {
      const model::ObjectId file = nextFile();
      disk_.files[file] = std::make_shared<const model::FileState>(model::FileState{bytes, {}});
      disk_.labels[file] = name;
      names[name] = file;
    }
    names_ = names;
  }

  const model::Disk& disk() const { return disk_; }

  // What is wrong with the line, or nothing.
  std::string apply(const std::string& line) {
    std::istringstream words(line);
    std::string kind, first, second;
    words >> kind >> first;
    first = upper(first);
    const auto named = names_.find(first);
    const bool known = named != names_.end();
    if (kind == "create") {
      if (known) return "created over an existing name";
      const model::ObjectId file = nextFile();
      created_.push_back(file);
      disk_.files[file] = std::make_shared<const model::FileState>();
      disk_.labels[file] = "file created as " + first;
      return changeName({model::NameChange::Kind::Link, first, file, ""});
    }
    if (kind == "rename") {
      words >> second;
      second = upper(second);
      if (!known || names_.count(second)) return "a rename DOS would refuse";
      return changeName({model::NameChange::Kind::Rename, first, "", second});
    }
    if (kind == "delete") {
      if (!known) return "deleted a missing name";
      return changeName({model::NameChange::Kind::Unlink, first, "", ""});
    }
    if (kind == "write") {
      std::uint64_t offset = 0;
      std::uint64_t size = 0;
      if (!(words >> offset >> size)) return "a write without its offset and size";
      if (!known || std::find(created_.begin(), created_.end(), named->second) == created_.end())
        return "a write to a file this run did not create";
      if (!written_.empty() && written_ != named->second) return "writes to two files";
      if (offset != writtenBytes_ || offset + size > newList_.size())
        return "a write that is not the next part of the new list";
      written_ = named->second;
      writtenBytes_ += size;
      model::FileChange change;
      change.offset = offset;
      change.bytes = newList_.substr(offset, size);
      disk_.pendingFileChanges[written_].push_back(change);
      return "";
    }
    if (kind == "commit" || kind == "close") {
      if (!known) return "no such file";
      if (!disk_.commitFatFile(Directory, named->second))
        return "a commit wrote out an entry whose name another entry on the disk holds";
      return "";
    }
    if (kind == "reset")
      return disk_.resetFat(Drive) ? "" : "the name changes do not fit the names";
    return "a call the simulation does not model";
  }

  bool wroteTheNewList() const { return writtenBytes_ == newList_.size(); }

 private:
  model::ObjectId nextFile() { return Drive + ":" + std::to_string(++files_); }

  std::string changeName(const model::NameChange& change) {
    model::apply(names_, change);
    disk_.pendingNameChanges[Directory].push_back(change);
    return "";
  }

  std::string newList_;
  model::Disk disk_;
  model::Names names_;
  int files_ = 0;
  std::vector<model::ObjectId> created_;
  model::ObjectId written_;
  std::uint64_t writtenBytes_ = 0;
};

// What the next run puts under the list's name, from what the directory
// holds: the list; where it is absent, the new list beside the old one
// aside; or the old list aside alone.
std::optional<std::string> recoverable(const State& files) {
  const auto bytesOf = [&](const std::string& name) -> std::optional<std::string> {
    const auto file = files.find(name);
    if (file == files.end()) return std::nullopt;
    return file->second;
  };
  const auto list = bytesOf(ListName);
  const auto aside = bytesOf(OldName);
  const auto made = bytesOf(NewName);
  return list ? list : aside && made ? made : aside;
}

// What is wrong with the state, or nothing.
std::string check(const model::CrashState& state, const State& files, const std::string& oldList,
                  const std::string& newList, bool last, bool runFailed,
                  const std::optional<std::string>& held) {
  if (!state.damage.empty()) return "a damaged directory: " + state.damage;
  if (!held) return "no list and no recovery pair";
  if (*held != oldList && *held != newList)
    return "the list to recover is neither old nor new whole (" + std::to_string(held->size()) +
           " bytes)";
  const State alone{{ListName, last && runFailed ? oldList : newList}};
  if (last && !runFailed && files != alone) return "after the run exited 0, not the new list alone";
  if (last && runFailed && files != alone) return "after the run failed, not the old list alone";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 8)
    return refuse("usage: crash_states LOG START NEW TOGGLED_NEW DIR PREFIX [failed]");
  const bool runFailed = argc == 8 && std::string(argv[7]) == "failed";
  if (argc == 8 && !runFailed) return refuse(std::string("unknown option: ") + argv[7]);
  const auto log = readFile(argv[1]);
  const auto newList = readFile(argv[3]);
  const auto toggledNew = readFile(argv[4]);
  if (!log || !newList || !toggledNew) return refuse("cannot read the inputs");
  State start;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], error)) {
    const auto bytes = readFile(entry.path().string());
    if (!entry.is_regular_file() || !bytes) return refuse("cannot read " + entry.path().string());
    start[upper(entry.path().filename().string())] = *bytes;
  }
  if (error) return refuse("cannot read the directory " + std::string(argv[2]));
  const auto oldList = recoverable(start);
  if (!oldList) return refuse("no list to recover in " + std::string(argv[2]));
  const std::filesystem::path dir = argv[5];
  const std::string prefix = argv[6];

  std::vector<std::string> steps;
  std::istringstream lines(*log);
  for (std::string text; std::getline(lines, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!text.empty()) steps.push_back(text);
  }
  // The whole log first, so that a log the model cannot take builds nothing.
  {
    Replay whole(start, *newList);
    for (const auto& step : steps)
      if (const std::string error = whole.apply(step); !error.empty())
        return refuse(error + ": " + step);
    // A run that failed may have stopped short of it: one on a disk without
    // room for the new list writes none of it.
    if (!runFailed && !whole.wroteTheNewList())
      return refuse("the writes do not make up the new list");
  }

  Replay replay(start, *newList);
  std::mt19937 random(model::SampleSeed);
  std::map<State, std::string> seen;
  std::size_t failures = 0;
  std::size_t built = 0;
  std::size_t heldOld = 0;
  for (std::size_t at = 0; at <= steps.size(); ++at) {
    if (at > 0) replay.apply(steps[at - 1]);
    const bool last = at == steps.size();
    const std::string where = at == 0 ? "before the first call" : "after \"" + steps[at - 1] + "\"";
    for (const model::CrashState& state : model::crashStates(replay.disk(), random)) {
      ++built;
      const std::string why = where + ":" + state.description;
      State files;
      for (const auto& [name, file] : state.directories.at(Directory))
        files[name] = state.files.at(file)->bytes;
      const std::optional<std::string> held = recoverable(files);
      if (const std::string fault = check(state, files, *oldList, *newList, last, runFailed, held);
          !fault.empty()) {
        ++failures;
        std::printf("FAIL: dos crash %s, %s: %s\n", prefix.c_str(), why.c_str(), fault.c_str());
        continue;
      }
      if (seen.count(files)) continue;
      char id[16];
      std::snprintf(id, sizeof id, "%s%03zu", prefix.c_str(), seen.size() + 1);
      seen[files] = id;
      heldOld += *held == *oldList;
      std::filesystem::create_directories(dir / id);
      bool ok = writeFile(dir / (std::string(id) + ".expect"),
                          *held == *oldList ? *newList : *toggledNew) &&
                writeFile(dir / (std::string(id) + ".why"), why + "\n");
      for (const auto& [name, contents] : files) ok = ok && writeFile(dir / id / name, contents);
      if (!ok) return refuse("cannot write the states");
    }
  }
  std::printf("built %zu at %zu points, failed %zu\nstates %zu (%zu holding the old list)\n", built,
              steps.size() + 1, failures, seen.size(), heldOld);
  return 0;
}
