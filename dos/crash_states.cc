// Power loss at every point of a DOS run, for the DOS tests (tests/dos/).
// TGLCRASH.COM logs what a real run under DOSBox did to the disk
// (dos/crash_main.cc); this replays the log from the list as it was before the
// run, builds every state the disk may be in if the power fails at each point,
// checks that the list is recoverable in each, and writes each distinct state
// into its own directory, for ADDONTGL.COM to run in.
//   crash_states LOG OLD NEW TOGGLED_NEW DIR PREFIX [ORDER] [failed]
// OLD is the list before the recorded run, NEW the list it wrote, TOGGLED_NEW
// the list a run makes of NEW. "failed" says the recorded run found that its
// new list did not reach the disk whole, and so must have ended with the old
// list alone, having removed the new one. For state S, DIR/S/ holds its files, DIR/S.expect
// the list a run there must leave, DIR/S.why the point and choices it comes
// from. A state without a recoverable list is reported on a "FAIL:" line and
// not written. The last line is "states N".
//
// The persistence model of DOS and FAT:
//
// - A file's data and the size in its directory entry are on the disk once it
//   has been committed (68h) or closed after writing. Before that, any prefix
//   of its writes may be there, whole writes in the order made, the size
//   covering just them.
// - Creating, renaming and deleting names reach the disk as a prefix of the
//   pending name changes, in the order made: a later one never without every
//   earlier one. All of them are certain after a disk reset (0Dh). A commit or
//   close of a written file also makes its own directory entry certain, and so
//   the name changes made before it.
// - Data and names are independent: any prefix of one goes with any of the
//   other.
// - Not modelled: a write-behind cache that ignores the disk reset (one that
//   holds its sectors past 0Dh promises nothing this tool can build on), FAT
//   sectors written out of order with the data or a torn sector, and a write
//   that is not an append from the start of a new file; the log is refused
//   when it holds one.
// - "any-order" drops the order of the pending name changes, for directory
//   sectors that DOS's buffers write out in any order: any set of them may be
//   on the disk, and one that needs an earlier change not there, or that gives
//   two entries one name, is a damaged directory.
//
// What must hold in each state, before the next run: under the list's name the
// old list whole or the new list whole; where the list's name is absent, the
// recovery pair 3RDPARTY.$O$ and 3RDPARTY.$N$, whose $N$ then holds one of
// them whole, or $O$ alone, holding one of them whole. After the last call the
// recorded run made: the new list alone when it exited 0, the old list alone
// when it failed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string ListName = "3RDPARTY.DAT";
const std::string NewName = "3RDPARTY.$N$";
const std::string OldName = "3RDPARTY.$O$";
constexpr int OldList = 0;

struct Step {
  std::string line;
  std::string kind;
  std::string first;
  std::string second;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct NameChange {
  std::string kind;  // create, rename or delete
  std::string from;
  std::string to;
  int file = OldList;
};

struct File {
  std::vector<std::size_t> writes;
  std::size_t certainWrites = 0;
};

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

using Names = std::map<std::string, int>;          // name -> file
using State = std::map<std::string, std::string>;  // name -> contents

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 9)
    return refuse("usage: crash_states LOG OLD NEW TOGGLED_NEW DIR PREFIX [ORDER] [failed]");
  bool anyOrder = false;
  bool runFailed = false;
  for (int i = 7; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "any-order") {
      anyOrder = true;
    } else if (option == "failed") {
      runFailed = true;
    } else if (option != "in-order") {
      return refuse("unknown option: " + option);
    }
  }
  const auto log = readFile(argv[1]);
  const auto oldList = readFile(argv[2]);
  const auto newList = readFile(argv[3]);
  const auto toggledNew = readFile(argv[4]);
  if (!log || !oldList || !newList || !toggledNew) return refuse("cannot read the inputs");
  const std::filesystem::path dir = argv[5];
  const std::string prefix = argv[6];

  std::vector<Step> steps;
  std::istringstream lines(*log);
  for (std::string text; std::getline(lines, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    Step step;
    step.line = text;
    std::istringstream words(text);
    words >> step.kind;
    if (step.kind == "write") {
      words >> step.first >> step.offset >> step.size;
    } else {
      words >> step.first >> step.second;
    }
    step.first = upper(step.first);
    step.second = upper(step.second);
    steps.push_back(step);
  }

  // The calls as they went, the names the run saw, and the files it wrote.
  std::vector<File> files(1);
  std::vector<NameChange> changes;
  Names current{{ListName, OldList}};
  int writtenFile = -1;
  std::size_t written = 0;
  // For each point (before the first step and after each), how many name
  // changes are made so far and certain, and each file's writes.
  struct Point {
    std::size_t changes;
    std::size_t certainChanges;
    std::vector<File> files;
  };
  std::vector<Point> points{{0, 0, files}};
  std::size_t certainChanges = 0;
  // The last name change of each file, which its commit or close makes certain.
  std::map<int, std::size_t> lastChangeOf;
  for (const Step& step : steps) {
    if (step.kind == "create") {
      if (current.count(step.first)) return refuse("created over an existing name: " + step.line);
      files.push_back({});
      const int file = static_cast<int>(files.size()) - 1;
      current[step.first] = file;
      changes.push_back({"create", "", step.first, file});
      lastChangeOf[file] = changes.size();
    } else if (step.kind == "rename") {
      if (!current.count(step.first) || current.count(step.second))
        return refuse("a rename DOS would refuse: " + step.line);
      const int file = current[step.first];
      current.erase(step.first);
      current[step.second] = file;
      changes.push_back({"rename", step.first, step.second, file});
      lastChangeOf[file] = changes.size();
    } else if (step.kind == "delete") {
      if (!current.count(step.first)) return refuse("deleted a missing name: " + step.line);
      changes.push_back({"delete", step.first, "", current[step.first]});
      current.erase(step.first);
    } else if (step.kind == "write") {
      if (!current.count(step.first) || current[step.first] == OldList)
        return refuse("a write to a file this run did not create: " + step.line);
      const int file = current[step.first];
      if (writtenFile != -1 && writtenFile != file) return refuse("writes to two files");
      if (step.offset != written) return refuse("a write that is not an append: " + step.line);
      writtenFile = file;
      written += step.size;
      files[file].writes.push_back(step.size);
    } else if (step.kind == "commit" || step.kind == "close") {
      if (!current.count(step.first)) return refuse("no such file: " + step.line);
      const int file = current[step.first];
      files[file].certainWrites = files[file].writes.size();
      if (lastChangeOf.count(file) && lastChangeOf[file] > certainChanges)
        certainChanges = lastChangeOf[file];
    } else if (step.kind == "reset") {
      certainChanges = changes.size();
    } else {
      return refuse("a call the simulation does not model: " + step.line);
    }
    points.push_back({changes.size(), certainChanges, files});
  }
  if (written != newList->size()) return refuse("the writes do not make up the new list");

  std::map<State, std::string> seen;
  std::size_t failures = 0;
  std::size_t built = 0;
  for (std::size_t at = 0; at < points.size(); ++at) {
    const Point& point = points[at];
    const std::string where =
        at == 0 ? "before the first call" : "after \"" + steps[at - 1].line + "\"";
    // In order, a count of the pending name changes on the disk; in any order,
    // a set of them (bit i: the i-th pending change).
    const std::size_t pending = point.changes - point.certainChanges;
    const std::size_t choices = anyOrder ? std::size_t{1} << pending : pending + 1;
    for (std::size_t choice = 0; choice < choices; ++choice) {
      Names names{{ListName, OldList}};
      std::string clash;
      std::ostringstream chosen;
      for (std::size_t i = 0; i < point.changes; ++i) {
        const std::size_t nth = i - point.certainChanges;
        const bool made =
            i < point.certainChanges || (anyOrder ? (choice >> nth & 1) != 0 : nth < choice);
        if (!made) continue;
        if (i >= point.certainChanges) chosen << (chosen.tellp() > 0 ? "," : "") << i + 1;
        const NameChange& change = changes[i];
        if (change.kind != "create" && names.count(change.from) == 0)
          clash = "a change of " + change.from + " on the disk without the change that made it";
        if (change.kind != "delete" && names.count(change.to) != 0)
          clash = "two entries named " + change.to;
        if (change.kind != "create") names.erase(change.from);
        if (change.kind != "delete") names[change.to] = change.file;
      }
      // The written file's writes that may be on the disk, when a name
      // reaches it; every other file is whole.
      std::size_t fewest = 0;
      std::size_t most = 0;
      bool visible = false;
      for (const auto& [name, file] : names) visible = visible || file == writtenFile;
      if (visible) {
        fewest = point.files[writtenFile].certainWrites;
        most = point.files[writtenFile].writes.size();
      }
      for (std::size_t writes = fewest; writes <= most; ++writes) {
        ++built;
        std::size_t bytes = 0;
        if (visible)
          for (std::size_t i = 0; i < writes; ++i) bytes += point.files[writtenFile].writes[i];
        State state;
        for (const auto& [name, file] : names)
          state[name] = file == OldList ? *oldList : newList->substr(0, bytes);
        std::ostringstream why;
        why << where << ", " << point.certainChanges << " certain name changes";
        if (pending != 0)
          why << ", of the " << pending << " pending on the disk: "
              << (chosen.str().empty() ? "none" : "change " + chosen.str());
        if (visible) why << ", " << writes << " of " << most << " writes of the new list";

        // What the next run puts under the list's name.
        std::optional<std::string> held;
        if (state.count(ListName)) {
          held = state[ListName];
        } else if (state.count(OldName) && state.count(NewName)) {
          held = state[NewName];
        } else if (state.count(OldName)) {
          held = state[OldName];
        }
        std::string fault;
        if (!clash.empty()) {
          fault = clash;
        } else if (!held) {
          fault = "no list and no recovery pair";
        } else if (*held != *oldList && *held != *newList) {
          fault = "the list to recover is neither old nor new whole (" +
                  std::to_string(held->size()) + " bytes)";
        } else if (at + 1 == points.size() && !runFailed &&
                   (state.size() != 1 || *held != *newList)) {
          fault = "after the run exited 0, not the new list alone";
        } else if (at + 1 == points.size() && runFailed &&
                   (names.size() != 1 || names.count(ListName) == 0 ||
                    names.at(ListName) != OldList)) {
          fault = "after the run failed, not the old list alone";
        }
        if (!fault.empty()) {
          ++failures;
          std::printf("FAIL: dos crash %s, %s: %s\n", prefix.c_str(), why.str().c_str(),
                      fault.c_str());
          continue;
        }
        if (seen.count(state)) continue;
        char id[16];
        std::snprintf(id, sizeof id, "%s%03zu", prefix.c_str(), seen.size() + 1);
        seen[state] = id;
        std::filesystem::create_directories(dir / id);
        bool ok = writeFile(dir / (std::string(id) + ".expect"),
                            *held == *oldList ? *newList : *toggledNew) &&
                  writeFile(dir / (std::string(id) + ".why"), why.str() + "\n");
        for (const auto& [name, contents] : state) ok = ok && writeFile(dir / id / name, contents);
        if (!ok) return refuse("cannot write the states");
      }
    }
  }
  std::printf("built %zu at %zu points, failed %zu\nstates %zu\n", built, points.size(), failures,
              seen.size());
  return 0;
}
