// Power loss at every point of a DOS run, for the DOS tests (tests/dos/).
// TGLCRASH.COM logs what a real run under DOSBox did to the disk
// (dos/crash_main.cc); this replays the log, from the list as it was before
// the run, into the persistence model under DOS's rules on FAT
// (tests/persistence_model.h, which says what a power loss may leave), checks
// that the list is recoverable in every state the model gives at each point,
// and writes each distinct state into its own directory, for ADDONTGL.COM to
// run in.
//   crash_states LOG OLD NEW TOGGLED_NEW DIR PREFIX [failed]
// OLD is the list before the recorded run, NEW the list it wrote, TOGGLED_NEW
// the list a run makes of NEW. "failed" says the recorded run found that its
// new list did not reach the disk whole, and so must have ended with the old
// list alone, having removed the new one. For state S, DIR/S/ holds its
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

#include "tests/persistence_model.h"

namespace {

namespace model = persistence_model;

const std::string ListName = "3RDPARTY.DAT";
const std::string NewName = "3RDPARTY.$N$";
const std::string OldName = "3RDPARTY.$O$";

const std::string Drive = "C";
const model::ObjectId Directory = Drive + ":0";
const model::ObjectId OldList = Drive + ":1";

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
  Replay(const std::string& oldList, const std::string& newList) : newList_(newList) {
    disk_.rules = model::Rules::Fat;
    disk_.files[OldList] = std::make_shared<const model::FileState>(model::FileState{oldList, {}});
    disk_.directories[Directory] = {{ListName, OldList}};
    disk_.labels[Directory] = Drive + ":\\";
    disk_.labels[OldList] = ListName;
    names_ = disk_.directories[Directory];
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
      const model::ObjectId file = Drive + ":" + std::to_string(++files_ + 1);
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
      if (!known || named->second == OldList) return "a write to a file this run did not create";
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
  std::string changeName(const model::NameChange& change) {
    model::apply(names_, change);
    disk_.pendingNameChanges[Directory].push_back(change);
    return "";
  }

  std::string newList_;
  model::Disk disk_;
  model::Names names_;
  int files_ = 0;
  model::ObjectId written_;
  std::uint64_t writtenBytes_ = 0;
};

using State = std::map<std::string, std::string>;  // name -> contents

// What is wrong with the state, or nothing; held is what the next run puts
// under the list's name.
std::string check(const model::CrashState& state, const std::string& oldList,
                  const std::string& newList, bool last, bool runFailed,
                  std::optional<std::string>& held) {
  if (!state.damage.empty()) return "a damaged directory: " + state.damage;
  const model::Names& names = state.directories.at(Directory);
  const auto bytesOf = [&](const std::string& name) -> std::optional<std::string> {
    const auto entry = names.find(name);
    if (entry == names.end()) return std::nullopt;
    return state.files.at(entry->second)->bytes;
  };
  const auto list = bytesOf(ListName);
  const auto aside = bytesOf(OldName);
  const auto made = bytesOf(NewName);
  held = list ? list : aside && made ? made : aside;
  if (!held) return "no list and no recovery pair";
  if (*held != oldList && *held != newList)
    return "the list to recover is neither old nor new whole (" + std::to_string(held->size()) +
           " bytes)";
  if (last && !runFailed && (names.size() != 1 || !list || *list != newList))
    return "after the run exited 0, not the new list alone";
  if (last && runFailed &&
      (names.size() != 1 || !list || names.at(ListName) != OldList || *list != oldList))
    return "after the run failed, not the old list alone";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 8)
    return refuse("usage: crash_states LOG OLD NEW TOGGLED_NEW DIR PREFIX [failed]");
  const bool runFailed = argc == 8 && std::string(argv[7]) == "failed";
  if (argc == 8 && !runFailed) return refuse(std::string("unknown option: ") + argv[7]);
  const auto log = readFile(argv[1]);
  const auto oldList = readFile(argv[2]);
  const auto newList = readFile(argv[3]);
  const auto toggledNew = readFile(argv[4]);
  if (!log || !oldList || !newList || !toggledNew) return refuse("cannot read the inputs");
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
    Replay whole(*oldList, *newList);
    for (const auto& step : steps)
      if (const std::string error = whole.apply(step); !error.empty())
        return refuse(error + ": " + step);
    if (!whole.wroteTheNewList()) return refuse("the writes do not make up the new list");
  }

  Replay replay(*oldList, *newList);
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
      std::optional<std::string> held;
      if (const std::string fault = check(state, *oldList, *newList, last, runFailed, held);
          !fault.empty()) {
        ++failures;
        std::printf("FAIL: dos crash %s, %s: %s\n", prefix.c_str(), why.c_str(), fault.c_str());
        continue;
      }
      State files;
      for (const auto& [name, file] : state.directories.at(Directory))
        files[name] = state.files.at(file)->bytes;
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
