// The DOS suite's one session: every case laid out on DOSBox's drives, one
// batch file that runs them all, DOSBox started once for it (tools/test-dos
// makes the FAT images and starts DOSBox), then the power-loss states built
// from what TGLCRASH.COM recorded and a second start that runs the tool in
// each. Each result lands where the case's test looks for it.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "tests/dos/dos_cases.h"
#include "tests/support/test_support.h"

namespace dos_cases {
namespace {

bool failed = false;

void complain(const std::string& why) {
  std::fprintf(stderr, "dos session: %s\n", why.c_str());
  failed = true;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) complain("cannot write " + path.string());
}

// A batch file: DOS lines, each ended by CR LF.
class Batch {
 public:
  void line(const std::string& text) { text_ += text + "\r\n"; }
  // Runs command in directory of drive, its report and exit status into
  // C:\RES\<id>.OUT and .RC.
  void run(char drive, const std::string& directory, const std::string& id,
           const std::string& command) {
    line(std::string(1, drive) + ":");
    line("CD \\" + directory);
    line(command + " > C:\\RES\\" + id + ".OUT");
    line("CALL C:\\RC.BAT C:\\RES\\" + id + ".RC");
  }
  void finish(const fs::path& path) {
    line("C:");
    line("CD \\");
    line("ECHO done > \\RES\\DONE.TXT");
    put(path, "@ECHO OFF\r\n" + text_);
  }

 private:
  std::string text_;
};

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool runDosbox(const std::string& batch) {
  fs::remove(results() / "DONE.TXT");
  if (shell(quoted(ADDON_TOGGLE_TEST_DOS_SCRIPT) + " dosbox " + quoted(workDirectory()) + " " +
            batch) != 0)
    complain("DOSBox did not start for " + batch);
  if (!fs::exists(results() / "DONE.TXT")) {
    complain("DOSBox did not finish " + batch + "; its log is in " +
             (workDirectory() / "dosbox.log").string());
    return false;
  }
  return true;
}

// The FAT images: each a recipe of lines for tools/test-dos to carry out.
void writeImages() {
  const fs::path images = workDirectory() / "images";
  const fs::path lists = workDirectory() / "lists";
  put(lists / "list", floppyList());
  put(lists / "toggled", floppyToggled());
  put(lists / "plain", plainList());
  put(lists / "plain-toggled", plainToggled());
  const std::string list = (lists / "list").string();
  const std::string toggled = (lists / "toggled").string();
  // A: one cluster free, too little for the new list; E: none at all, where
  // DOSBox reports every write as done.
  put(images / "A.recipe", "format\ncopy " + list + " 3RDPARTY.DAT\nfill 512\n");
  put(images / "E.recipe", "format\ncopy " + list + " 3RDPARTY.DAT\nfill 0\n");
  put(images / "H.recipe", "format\ncopy " + list + " 3RDPARTY.DAT\nfill 0\n");
  // B: lists with DOS attributes, and replacements cut short, on FAT itself.
  put(images / "B.recipe",
      "format\n"
      "mkdir RO\nmkdir HIDDEN\nmkdir MOVED\nmkdir ASIDE\n"
      "copy " +
          list +
          " RO/3RDPARTY.DAT\nattrib +r RO/3RDPARTY.DAT\n"
          "copy " +
          list +
          " HIDDEN/3RDPARTY.DAT\nattrib +h HIDDEN/3RDPARTY.DAT\n"
          "copy " +
          list + " MOVED/3RDPARTY.$O$\ncopy " + toggled +
          " MOVED/3RDPARTY.$N$\n"
          "copy " +
          list + " ASIDE/3RDPARTY.$O$\n");
  // F: labelled with the list's name; in its root the list aside and the new
  // list, as a run that met the label before it was refused left them, and a
  // list in a directory, where no label lives.
  put(images / "F.recipe",
      "format 3RDPARTYDAT\n"
      "copy " +
          list + " 3RDPARTY.$O$\ncopy " + toggled +
          " 3RDPARTY.$N$\n"
          "mkdir SUB\ncopy " +
          list + " SUB/3RDPARTY.DAT\n");
  // G: labelled with the list's name, and no list.
  put(images / "G.recipe", "format 3RDPARTYDAT\n");
  // I: a labelled host directory, where the label is seen by every search.
  put(driveI() / "3RDPARTY.DAT", plainList());
  put(driveI() / "SUB" / "3RDPARTY.DAT", plainList());
  // D: a host directory on a full file system, for the list alone.
  put(workDirectory() / "d-start" / "3RDPARTY.DAT", plainList());
}

}  // namespace

int runSession() {
  const fs::path work = workDirectory();
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(results());
  for (const char* program : {"ADDONTGL.COM", "TGLFAULT.COM", "TGLCRASH.COM"})
    fs::copy_file(fs::path(ADDON_TOGGLE_DOS_BUILD_DIR) / program, driveC() / program);

  // The exit status of the last program, as "RC n", into the file given.
  std::string rc = "@ECHO OFF\r\nSET RC=0\r\n";
  for (int n = 1; n <= 255; ++n)
    rc += "IF ERRORLEVEL " + std::to_string(n) + " SET RC=" + std::to_string(n) + "\r\n";
  put(driveC() / "RC.BAT", rc + "ECHO RC %RC% > %1\r\n");

  Batch batch;
  for (const auto& c : comparedCases()) {
    layOut(driveC() / c.id, c.start);
    for (int run = 1; run <= c.runs; ++run)
      batch.run('C', c.id, c.id + std::to_string(run),
                "\\ADDONTGL.COM" + (c.arguments.empty() ? "" : " " + c.arguments));
  }
  for (const auto& c : fixedCases()) {
    layOut(driveC() / c.id, c.start);
    if (c.listMode >= 0)
      fs::permissions(driveC() / c.id / "3RDPARTY.DAT", static_cast<fs::perms>(c.listMode));
    if (c.directoryMode >= 0)
      fs::permissions(driveC() / c.id, static_cast<fs::perms>(c.directoryMode));
    for (int run = 1; run <= c.runs; ++run)
      batch.run('C', c.id, c.id + std::to_string(run), "\\ADDONTGL.COM");
  }
  // Each fault run, a copy of what it left, and the next run's repair.
  for (char kind : FaultKinds) {
    for (int call = 1; call <= FaultCalls; ++call) {
      const std::string id = faultId(kind, call);
      layOut(driveC() / id, {{"3rdparty.dat", plainList()}});
      const std::string fault = std::to_string(call) + " " + std::string(1, kind);
      if (kind == 'B' || kind == 'S' || kind == 'Z') {
        batch.run('C', id, id, "\\TGLFAULT.COM " + fault);
        continue;
      }
      batch.run('C', id, id + "A", "\\TGLFAULT.COM " + fault);
      batch.line("MD \\S" + id);
      batch.line("COPY *.* \\S" + id + " > NUL");
      batch.run('C', id, id + "B", "\\ADDONTGL.COM");
    }
  }
  for (const auto& scenario : crashScenarios()) {
    if (scenario.drive == 'C') layOut(driveC() / scenario.id, crashStart(scenario));
    batch.run(scenario.drive, scenario.drive == 'C' ? scenario.id : "", scenario.id,
              "C:\\TGLCRASH.COM C:\\RES\\" + scenario.id + ".LOG");
  }
  writeImages();
  for (const auto& run : imageRuns()) {
    for (int n = 1; n <= run.runs; ++n)
      batch.run(run.drive, run.directory, run.runs == 1 ? run.id : run.id + std::to_string(n),
                "C:\\ADDONTGL.COM");
  }
  batch.finish(driveC() / "RUN.BAT");
  if (failed) return 1;
  if (shell(quoted(ADDON_TOGGLE_TEST_DOS_SCRIPT) + " images " + quoted(work)) != 0) {
    complain("the FAT images could not be made");
    return 1;
  }
  const bool ran = runDosbox("RUN.BAT");
  for (const auto& c : fixedCases()) {
    std::error_code missing;
    if (c.directoryMode >= 0)
      fs::permissions(driveC() / c.id, fs::perms::owner_all, fs::perm_options::add, missing);
    if (c.listMode >= 0 && (c.listMode & 0400) == 0)
      fs::permissions(driveC() / c.id / "3RDPARTY.DAT",
                      fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                      missing);
  }
  if (!ran) return 1;

  // Every state a power loss may leave, from each recorded run, and a run in
  // each: CRA001 and on for CRA's.
  Batch crash;
  for (const auto& scenario : crashScenarios()) {
    const std::string newList = toggledByReference(scenario.oldList);
    const fs::path lists = crashLists() / scenario.id;
    layOut(lists.string() + ".start", crashStart(scenario));
    put(lists.string() + ".new", newList);
    put(lists.string() + ".new-toggled", toggledByReference(newList));
    const fs::path states = driveC() / "CS";
    // A failure here is the scenario's test's to report, from the report.
    if (!buildCrashStates(scenario, crashLog(scenario), states, scenario.id,
                          work / (scenario.id + ".states")))
      continue;
    for (int n = 1;; ++n) {
      char state[16];
      std::snprintf(state, sizeof state, "%s%03d", scenario.id.c_str(), n);
      if (!fs::is_directory(states / state)) break;
      crash.run('C', std::string("CS\\") + state, state, "\\ADDONTGL.COM");
    }
  }
  crash.finish(driveC() / "CRASH.BAT");
  if (!runDosbox("CRASH.BAT")) return 1;
  put(sessionDone(), "done\n");
  return failed ? 1 : 0;
}

}  // namespace dos_cases
