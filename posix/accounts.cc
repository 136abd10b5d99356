// The account files read a line at a time, through the call table.

#include "posix/accounts.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "posix/system_calls.h"

namespace posix {
namespace {

// The fields of a line, split at each ':'; false past the last.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  bool next(std::string_view& field) {
    if (done_) return false;
    const std::size_t end = rest_.find(':');
    field = rest_.substr(0, end);
    // The last field has no ':' after it, so it ends the walk: "a:b:" gives "a", "b" and an empty
    // field, then false.
    done_ = end == std::string_view::npos;
    if (!done_) rest_.remove_prefix(end + 1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool numberIs(std::string_view field, unsigned long wanted) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be digits that fit: an empty field, "12x" or an overflowing number
  // matches nothing.
  return error == std::errc{} && end == field.data() + field.size() && value == wanted;
}

// Calls visit with each line of path (without its line end) until it
// returns false. A line longer than the buffer is passed by: no account
// line is that long.
template <typename Visit>
void forEachLine(const char* path, Visit visit) {
  const Handle fd =
      retryInterrupted([&] { return calls().openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return;
  char buffer[4096];
  std::size_t held = 0;
  bool skipping = false;
  for (;;) {
    const ssize_t got =
        retryInterrupted([&] { return calls().read(fd, buffer + held, sizeof buffer - held); });
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    std::string_view text(buffer, held);
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
      if (!skipping && !visit(text.substr(0, end))) {
        closeDescriptor(fd);
        return;
      }
      // The line end just passed closes the overlong line, so the next one is visited again.
      skipping = false;
      text.remove_prefix(end + 1);
    }
    // A full buffer with no line end in it is dropped, and so is the rest of that line. Kept, it
    // would leave read no room, and the 0 it returned would pass for the end of the file.
    if (text.size() == sizeof buffer) {
      skipping = true;
      text = {};
    }
    // The unfinished line moves to the front, where the next read continues it.
    std::memmove(buffer, text.data(), text.size());
    held = text.size();
  }
  // A last line without a line end still counts.
  if (held > 0 && !skipping) visit(std::string_view(buffer, held));
  closeDescriptor(fd);
}

}  // namespace

bool knownMemberOf(uid_t user, gid_t group) {
  char name[256] = {};
  bool member = false;
  forEachLine("/etc/passwd", [&](std::string_view line) {
    Fields fields(line);
    std::string_view login, password, uid, gid;
    if (!fields.next(login) || !fields.next(password) || !fields.next(uid) || !fields.next(gid) ||
        !numberIs(uid, user))
      return true;
    member = numberIs(gid, group);
    // A login of 256 bytes or more leaves name empty, and the group file is then not searched.
    if (login.size() < sizeof name) std::memcpy(name, login.data(), login.size());
    // The first entry with this uid decides; later ones are not looked at.
    return false;
  });
  if (member || name[0] == '\0') return member;
  forEachLine("/etc/group", [&](std::string_view line) {
    Fields fields(line);
    std::string_view groupName, password, gid, members;
    if (!fields.next(groupName) || !fields.next(password) || !fields.next(gid) ||
        !fields.next(members) || !numberIs(gid, group))
      return true;
    // With "ann,bob", at goes 0, 4, 8 and stops past the size of 7. Whole names are compared, so
    // "bo" does not match "bob".
    for (std::size_t at = 0; at <= members.size() && !member;) {
      const std::size_t end = std::min(members.find(',', at), members.size());
      member = members.substr(at, end - at) == name;
      at = end + 1;
    }
    // Without a match the reading goes on, as another line may carry the same gid.
    return !member;
  });
  return member;
}

}  // namespace posix
