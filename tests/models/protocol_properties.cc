/*
 * Judges a toggle run by comparing a snapshot of the in-memory directory with what the run or a
 * power loss left, and returns each breach as a sentence. before() takes the snapshot and must be
 * called ahead of the run, because the checks toggle its held text with the reference toggle to
 * get the expected list. heldBy settles what a directory stands for: standingCopy finds a copy
 * that the mark or the owner vouches for, recordOf parses it, and isOldListOf tells whether the
 * list is still the one it was made from. checkRun, checkPowerLossState and checkNextRun build on
 * that answer, so a change in heldBy shifts all three.
 */
#include "tests/models/protocol_properties.h"

#include <algorithm>
#include <cstdint>

#include "addon_list/addon_list_toggle.h"
#include "replacement/copy_record.h"
#include "tests/models/reference_toggle.h"
#include "textio/error_codes.h"
#include "textio/failure_report.h"

namespace protocol_properties {
namespace {

using memory_fs::MemoryFileSystem;

// A copy's record as its trailer gives it (copy_record.h has the layout).
struct Record {
  std::string content;
  std::uint64_t oldSize = 0;
  std::uint32_t sectorSize = 0;
  std::vector<std::uint32_t> oldSums;
};

// Reads from the highest byte down, so the bytes 34 12 (hex) give 0x12 and then 0x1234. The cast
// to unsigned char keeps a byte above 0x7F from spreading its sign over the value. The caller must
// make sure that size bytes exist from at onwards.
std::uint64_t littleEndian(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// Finds everything from the end: the trailer has a fixed size, and before it come the content and
// then four bytes of checksum for each sector of the old list. No checksum is verified here, only
// the tag and the sizes.
std::optional<Record> recordOf(const std::string& copy) {
  const std::size_t trailerSize = replacement::TrailerSize;
  if (copy.size() < trailerSize) return std::nullopt;
  const std::size_t trailer = copy.size() - trailerSize;
  if (copy.compare(trailer, 16, "addon-toggle cp1") != 0) return std::nullopt;
  Record record;
  const std::uint64_t newSize = littleEndian(copy, trailer + 40, 8);
  record.oldSize = littleEndian(copy, trailer + 32, 8);
  record.sectorSize = static_cast<std::uint32_t>(littleEndian(copy, trailer + 52, 4));
  const std::uint64_t sectors = littleEndian(copy, trailer + 56, 4);
  // The three parts must fill the copy exactly: 100 bytes of content and 2 sectors call for 108
  // bytes plus the trailer, and one byte more or less refuses the copy.
  if (newSize + 4 * sectors + trailerSize != copy.size()) return std::nullopt;
  record.content = copy.substr(0, newSize);
  for (std::uint64_t i = 0; i < sectors; ++i)
    record.oldSums.push_back(static_cast<std::uint32_t>(littleEndian(copy, newSize + 4 * i, 4)));
  return record;
}

bool isToolName(const std::string& name) { return name.rfind(ToolPrefix, 0) == 0; }

// A name of the tool's that was there before the run, another's file: a
// neighbour's, or a copy of another writer's dead run that no mark names
// any more. A run passes such files by, removing them only where it may and
// can: they stand in nobody's way.
bool leftForItsOwner(const Before& before, const MemoryFileSystem& fs, const std::string& name) {
  // A name that appeared during the run is the run's own and gets no excuse.
  if (std::find(before.names.begin(), before.names.end(), name) == before.names.end()) return false;
  // Root gets no excuse either, nor does a runner who owns the file: for them an old tool name
  // still there after exit 0 is a failure.
  return fs.knobs.runner != memory_fs::Root && fs.infoOf(name).owner != fs.knobs.runner;
}

// The name of the copy that stands for the list: the one the list's mark
// names, where its digest still matches; with no mark, the copy's name
// (where no mark can be held, Windows's rules). Nothing for a mark whose
// copy is lost, or no copy.
std::optional<std::string> standingCopy(const MemoryFileSystem& fs) {
  const memory_fs::FileInfo info = fs.infoOf(ListName);
  if (!info.mark) {
    // Where no mark is kept, its owner vouches for a copy: the list's owner
    // or root (the runs checked here are the owner's or root's there).
    if (fs.knobs.system != memory_fs::System::Windows || !fs.isFile(CopyName)) return std::nullopt;
    // A copy owned by someone else does not count, so it cannot change what the list stands for:
    // with the list owned by 1000, a copy owned by 1001 is passed over.
    const unsigned owner = fs.infoOf(CopyName).owner;
    if (owner == info.owner || owner == memory_fs::Root) return CopyName;
    return std::nullopt;
  }
  replacement::ListMark mark{};
  // A mark that does not decode is treated like one whose copy is lost, which checkPowerLossState
  // reports as a failure.
  if (!replacement::decodeMark(info.mark->data(), info.mark->size(), mark)) return std::nullopt;
  if (!fs.isFile(mark.copyName)) return std::nullopt;
  const std::string& copy = fs.bytesOf(mark.copyName);
  replacement::Sha256 sum;
  sum.add(copy.data(), copy.size());
  // Size and digest cover the whole copy, table and trailer included, so a copy cut short or
  // altered anywhere does not stand for the list.
  if (copy.size() != mark.copySize || !(sum.finish() == mark.copyDigest)) return std::nullopt;
  return std::string(mark.copyName);
}

// Whether list is the one the copy was made from, sector by sector.
bool isOldListOf(const Record& record, const std::string& list) {
  // The size is compared first because the sums are only meaningful for a list of that length. An
  // empty old list has no sums, so there the size alone decides.
  if (list.size() != record.oldSize || record.sectorSize == 0) return false;
  for (std::size_t i = 0; i < record.oldSums.size(); ++i) {
    const std::size_t start = i * record.sectorSize;
    // The last sector may be short: a list of 1100 bytes in sectors of 512 is summed over 512, 512
    // and 76 bytes.
    const std::size_t size = std::min<std::size_t>(record.sectorSize, list.size() - start);
    if (replacement::crc32(0, list.data() + start, size) != record.oldSums[i]) return false;
  }
  return true;
}

// Works backwards from the output: it builds the report for each known site with the run's own
// status and looks for the one that matches in full. Output that differs by a single character has
// no location, and checkRun reports it as it stands.
std::optional<textio::Location> locationOf(const memory_fs::RunResult& run) {
  for (const textio::Location site : addon_list::CheckSite::All)
    if (textio::failureReport(run.exitStatus, site).text() == run.output) return site;
  return std::nullopt;
}

// Fills four digits from the right, so 0x90 becomes "0090". Anything above the lowest 16 bits is
// dropped.
std::string hexOf(textio::Location location) {
  constexpr char Digits[] = "0123456789ABCDEF";
  std::string text = "0000";
  for (int i = 3, value = location.offset; i >= 0; --i, value >>= 4) text[i] = Digits[value & 0xF];
  return text;
}

// What stays of the list whatever happens: its other names and what it carries.
void checkListKept(const Before& before, const MemoryFileSystem& fs, Failures& failures) {
  for (const auto& name : before.otherNames)
    if (!fs.sameFile(ListName, name)) failures.push_back(name + " is no longer a name of the list");
  // The mark is not compared here, since whether it may be there depends on how the run ended; the
  // callers judge it.
  const memory_fs::FileInfo info = fs.infoOf(ListName);
  if (info.owner != before.listInfo.owner || info.mode != before.listInfo.mode) {
    failures.push_back("the list's owner or mode changed to " + std::to_string(info.owner) + ", " +
                       std::to_string(info.mode));
  }
}

// Names beside the list that were not there before, other than the tool's.
void checkNoStrayNames(const Before& before, const MemoryFileSystem& fs, Failures& failures) {
  for (const auto& name : fs.names()) {
    // The tool's own names are left to the callers, because whether they may stay depends on the
    // exit status and the location.
    if (!isToolName(name) &&
        std::find(before.names.begin(), before.names.end(), name) == before.names.end()) {
      failures.push_back("a stray name " + name);
    }
  }
  // The other direction: a name that was there must survive, except the tool's, which a run may
  // clear away.
  for (const auto& name : before.names)
    if (!isToolName(name) && !fs.exists(name)) failures.push_back("the name " + name + " is gone");
}

std::string describe(const std::string& bytes) { return std::to_string(bytes.size()) + " bytes"; }

}  // namespace

std::string toggled(const std::string& list) { return reference::toggled(list); }

// The view must not point into after, which is emptied before the list is read. The result has to
// equal that of reference::toggled for every input.
void toggledInto(std::string_view list, std::string& after) {
  after.clear();
  // Without a Ctrl-Z, find returns npos and substr keeps the whole list.
  const std::string_view text = list.substr(0, list.find('\x1a'));
  bool entryFound = false;
  const auto take = [&](std::string_view line) {
    // Either of the two entry lines counts as the entry. A list with just one of them loses it and
    // gets nothing appended.
    if (line == addon_list::EntryCommandLine || line == addon_list::EntryTitleLine) {
      entryFound = true;
    } else if (!line.empty()) {
      after.append(line);
      after.append("\r\n");
    }
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\r', start);
    // Text after the last CR is still a line: "A\r\nB" gives A and B, both written with CR LF, and
    // then the entry.
    if (end == std::string_view::npos) {
      take(text.substr(start));
      break;
    }
    take(text.substr(start, end - start));
    start = end + 1;
    // An LF is skipped only right after a CR; anywhere else it stays part of its line.
    if (start < text.size() && text[start] == '\n') ++start;
  }
  if (!entryFound) {
    after.append(addon_list::EntryCommandLine);
    after.append("\r\n");
    after.append(addon_list::EntryTitleLine);
    after.append("\r\n");
  }
}

// An empty list passes, as does a lone LF inside a line, which the toggle keeps as text.
Failures checkListForm(const std::string& list) {
  Failures failures;
  if (list.find('\x1a') != std::string::npos) failures.push_back("a Ctrl-Z is written");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\r' && (i + 1 == list.size() || list[i + 1] != '\n')) {
      failures.push_back("a CR without its LF");
      break;
    }
  }
  if (!list.empty() && !list.ends_with("\r\n")) failures.push_back("the last line has no line end");
  // The search finds an empty line after another line; the test of the start finds one that comes
  // first.
  if (list.find("\r\n\r\n") != std::string::npos || list.starts_with("\r\n"))
    failures.push_back("an empty line");
  return failures;
}

std::string forgedCopy(const std::string& list, const std::string& content,
                       std::uint64_t listIdentity) {
  // The inverse of littleEndian, lowest byte first. It overwrites and does not extend, so the
  // bytes must already be there; that is why the table grows by four zeros before each sum and the
  // trailer starts at full size.
  const auto put = [](std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  const std::uint32_t sector = replacement::sectorSizeFor(list.size());
  std::string table;
  for (std::size_t start = 0; start < list.size(); start += sector) {
    const std::size_t size = std::min<std::size_t>(sector, list.size() - start);
    table.append(4, '\0');
    put(table, table.size() - 4, replacement::crc32(0, list.data() + start, size), 4);
  }
  std::string trailer(replacement::TrailerSize, '\0');
  trailer.replace(0, 16, "addon-toggle cp1");
  put(trailer, 16, 1, 8);
  put(trailer, 24, listIdentity, 8);
  put(trailer, 32, list.size(), 8);
  put(trailer, 40, content.size(), 8);
  put(trailer, 48, replacement::crc32(0, content.data(), content.size()), 4);
  put(trailer, 52, sector, 4);
  put(trailer, 56, table.size() / 4, 4);
  // The end of the sector in which the content ends, but no further than the old list. With
  // sectors of 512, content of 700 bytes and a list of 2000, this is 1024, and the sum covers the
  // old bytes 700 to 1023. Where the list has only 650 bytes, nothing lies past the content and
  // the field stays zero.
  const std::size_t tailEnd =
      std::min<std::size_t>((content.size() / sector + 1) * sector, list.size());
  if (content.size() < tailEnd) {
    put(trailer, 60, replacement::crc32(0, list.data() + content.size(), tailEnd - content.size()),
        4);
  }
  // The table's sum is the starting value for the trailer's, so the final field covers both. It
  // must be put last, after every other trailer field, and leaves out its own four bytes.
  const std::uint32_t tableSum = replacement::crc32(0, table.data(), table.size());
  put(trailer, replacement::TrailerSize - 4,
      replacement::crc32(tableSum, trailer.data(), replacement::TrailerSize - 4), 4);
  return content + table + trailer;
}

Failures checkNoNeighbourBytes(const Before& before, const MemoryFileSystem& fs,
                               std::uint64_t list) {
  Failures failures;
  // A list that holds the line's text already may hold the line once
  // toggled (a lone CR gets its LF).
  const std::string_view text(NeighbourLine.data(), NeighbourLine.size() - 2);
  if (before.list.find(text) != std::string::npos) return failures;
  for (const auto& entry : fs.names_) {
    // The object number finds the original file even after a swap has moved it to another name;
    // the list's name finds whatever file took its place.
    if (entry.name != ListName && entry.object != list) continue;
    if (fs.object(entry.object).bytes.find(NeighbourLine) != std::string::npos)
      failures.push_back("a neighbour's bytes are in the list, under " + entry.name);
  }
  return failures;
}

std::optional<std::string> contentOfCopy(const std::string& copy) {
  const auto record = recordOf(copy);
  if (!record) return std::nullopt;
  return record->content;
}

std::optional<std::string> heldBy(const MemoryFileSystem& fs) {
  if (!fs.isFile(ListName)) return std::nullopt;
  const std::string list = fs.bytesOf(ListName);
  const auto copy = standingCopy(fs);
  if (!copy) return list;
  const auto record = recordOf(fs.bytesOf(*copy));
  // A list that still matches the old sums was not yet written to, so it stands for itself, copy
  // or not.
  if (!record || isOldListOf(*record, list)) return list;
  // Here the list may be half written or already complete. The copy's content is whole in both
  // cases, so it is the answer.
  return record->content;
}

Before before(const MemoryFileSystem& fs) {
  Before state;
  state.list = fs.bytesOf(ListName);
  state.listInfo = fs.infoOf(ListName);
  state.names = fs.names();
  for (const auto& name : state.names) {
    if (name != ListName && fs.sameFile(name, ListName)) state.otherNames.push_back(name);
    if (isToolName(name)) state.toolNames = true;
  }
  // Differs from the list's own bytes when an earlier run was cut off while writing.
  state.held = heldBy(fs).value_or("");
  return state;
}

// Distinguishes three endings: exit 0, a failure at MakeDurable where the new list may be on its
// way, and a failure elsewhere, which must leave the list standing for what it did.
Failures checkRun(const Before& before, const MemoryFileSystem& after,
                  const memory_fs::RunResult& run, bool leftoversExcused) {
  Failures failures;
  if (!after.isFile(ListName)) return {"no list under its name"};
  // Toggles what the directory stood for, not the raw bytes: after an interrupted write the run
  // has to start from the copy's content.
  const std::string expected = reference::toggled(before.held);
  const std::string list = after.bytesOf(ListName);
  checkListKept(before, after, failures);
  checkNoStrayNames(before, after, failures);
  if (run.exitStatus == 0) {
    if (!run.output.empty()) failures.push_back("exit 0, but it printed " + run.output);
    if (list != expected)
      failures.push_back("exit 0, but the list is not the toggled list: " + describe(list));
    for (const auto& name : after.names()) {
      if (isToolName(name) && !leftForItsOwner(before, after, name))
        failures.push_back("exit 0, but " + name + " is left beside the list");
    }
    if (after.infoOf(ListName).mark) failures.push_back("exit 0, but the list is still marked");
    return failures;
  }
  const auto location = locationOf(run);
  // Without a location there is no telling which promises apply, so the checks end here.
  if (!location) {
    failures.push_back("status " + std::to_string(run.exitStatus) + " with the output " +
                       run.output);
    return failures;
  }
  const std::string where = "status " + std::to_string(run.exitStatus) + " at " + hexOf(*location);
  const auto held = heldBy(after);
  if (*location == addon_list::CheckSite::MakeDurable) {
    // Being written: the complete copy stands beside the list, whatever the
    // list holds, for the next run to finish or, where the list is still
    // as it was, to drop.
    const auto copy = standingCopy(after);
    const bool beingWritten = copy && contentOfCopy(after.bytesOf(*copy)) == expected;
    if (list != expected && !beingWritten && !(leftoversExcused && held == before.held))
      failures.push_back(where + ", but the new list is neither in place nor being written");
    return failures;
  }
  // Compares what is stood for rather than the bytes, so a run that first finishes an earlier
  // write and then fails is not blamed for it.
  if (held != before.held) failures.push_back(where + ", but the list does not stand as it was");
  for (const auto& name : after.names()) {
    if (std::find(before.names.begin(), before.names.end(), name) != before.names.end()) continue;
    if (leftoversExcused) continue;
    failures.push_back(where + ", but " + name + " is left beside the list");
  }
  // A mark from before the run may stay, as it may still name the copy the list depends on.
  if (after.infoOf(ListName).mark && !before.listInfo.mark && !leftoversExcused)
    failures.push_back(where + ", but the list is left marked");
  const bool untouched = list == before.list;
  // Stricter than the check above: with this status the bytes themselves must be the same.
  if (run.exitStatus == textio::ErrorCode::InvalidData && !untouched)
    failures.push_back(where + ": the list was changed");
  // Applies only where nothing of the tool's lay there before, since dealing with such leftovers
  // can change the names or the list. The excuse covers extra names but not changed bytes.
  if (*location == addon_list::CheckSite::Close && !before.toolNames &&
      (!untouched || (after.names() != before.names && !leftoversExcused))) {
    failures.push_back(where + ", but the list is not untouched with nothing beside it");
  }
  return failures;
}

Failures checkPowerLossState(const Before& before, const MemoryFileSystem& state,
                             bool mustHoldNew) {
  Failures failures;
  if (!state.isFile(ListName)) return {"no list under its name"};
  checkListKept(before, state, failures);
  checkNoStrayNames(before, state, failures);
  // With a mark and no copy to match it, nothing could tell whether the list's bytes are whole, so
  // this fails even if they happen to be right.
  if (state.infoOf(ListName).mark && !standingCopy(state))
    failures.push_back("the list's mark names no whole copy");
  else if (const auto copy = standingCopy(state); copy && !recordOf(state.bytesOf(*copy)))
    failures.push_back("the copy beside the list is not whole");
  const std::string held = heldBy(state).value_or("");
  const std::string after = reference::toggled(before.held);
  if (held != before.held && held != after)
    failures.push_back("the list is neither the old nor the new one whole: " + describe(held));
  else if (mustHoldNew && held != after)
    failures.push_back("the run exited 0 but the old list is on the disk");
  return failures;
}

Failures checkNextRun(const Before& original, MemoryFileSystem& fs) {
  Before now = before(fs);
  // What the list carries is the original's, whatever the state left.
  now.listInfo = original.listInfo;
  now.otherNames = original.otherNames;
  // Taken before the run, because a swap can put another file under the list's name.
  const std::uint64_t list = fs.identityOf(ListName);
  const memory_fs::RunResult run = memory_fs::runToggle(fs);
  Failures failures = checkRun(now, fs, run);
  for (auto& failure : checkNoNeighbourBytes(original, fs, list)) failures.push_back(failure);
  // checkRun accepts a failure that is properly reported. With no faults in play there is no
  // excuse for one, so any status but 0 is added here.
  if (run.exitStatus != 0)
    failures.push_back("the next run failed: status " + std::to_string(run.exitStatus) + ", " +
                       run.output);
  for (auto& failure : failures) failure = "next run: " + failure;
  return failures;
}

}  // namespace protocol_properties
