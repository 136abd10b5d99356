// Who may read a copy: its group, mode and access ACL, made from the list's.

#include "posix/copy_access.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "posix/accounts.h"
#include "textio/error_codes.h"

namespace posix {
namespace {

constexpr char AccessAcl[] = "system.posix_acl_access";
// The ACL's form in its attribute: a version, then entries in the order of
// their tags and, within one, of their ids.
constexpr std::uint32_t AclVersion = 2;
enum AclTag : std::uint16_t {
  UserObject = 0x01,
  NamedUser = 0x02,
  GroupObject = 0x04,
  NamedGroup = 0x08,
  Mask = 0x10,
  Other = 0x20,
};
constexpr std::uint32_t NoAclId = 0xFFFFFFFF;
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t rights;
  std::uint32_t id;
};
constexpr std::size_t MaxAclEntries = 64;

bool inGroupClass(std::uint16_t tag) {
  return tag == NamedUser || tag == GroupObject || tag == NamedGroup;
}

std::size_t minimalAcl(mode_t mode, AclEntry* entries) {
  entries[0] = {UserObject, static_cast<std::uint16_t>(mode >> 6 & 7), NoAclId};
  entries[1] = {GroupObject, static_cast<std::uint16_t>(mode >> 3 & 7), NoAclId};
  entries[2] = {Other, static_cast<std::uint16_t>(mode & 7), NoAclId};
  return 3;
}

// The list's access ACL as entries, or its mode's three; false where it
// cannot be read or has more entries than are kept.
bool listAcl(Handle list, mode_t mode, AclEntry* entries, std::size_t& count) {
  unsigned char bytes[4 + 8 * MaxAclEntries];
  const ssize_t size =
      retryInterrupted([&] { return calls().fgetxattr(list, AccessAcl, bytes, sizeof bytes); });
  if (size < 0) {
    if (errno != ENODATA && !holdsNoAttributes(errno)) return false;
    count = minimalAcl(mode, entries);
    return true;
  }
  if (size < 4 || (size - 4) % 8 != 0) return false;
  const auto le = [&](std::size_t at, int n) {
    std::uint32_t value = 0;
    for (int i = n - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
  };
  if (le(0, 4) != AclVersion) return false;
  count = static_cast<std::size_t>(size - 4) / 8;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = {static_cast<std::uint16_t>(le(4 + 8 * i, 2)),
                  static_cast<std::uint16_t>(le(6 + 8 * i, 2)), le(8 + 8 * i, 4)};
  }
  return true;
}

// Puts entry among entries in the ACL's order: by tag, then by id.
void insertInOrder(AclEntry* entries, std::size_t& count, AclEntry entry) {
  std::size_t at = 0;
  while (at < count && (entries[at].tag < entry.tag ||
                        (entries[at].tag == entry.tag && entries[at].id < entry.id)))
    ++at;
  for (std::size_t i = count; i > at; --i) entries[i] = entries[i - 1];
  entries[at] = entry;
  ++count;
}

// Who the copy belongs to, beside whom the list belongs to.
struct CopyOwners {
  bool groupKept;     // the copy has the list's group
  bool makerIsOwner;  // the copy has the list's owner
  uid_t listOwner;
  gid_t listGroup;
};

// The copy's entries from the list's. Each entry gets the rights it takes
// effect with on the list (a group-class entry's under the list's mask),
// read and write at most: no one may write the copy who may not write the
// list, and no one may read it who may not read the list. Its maker reads
// and writes it. Where the maker is not the list's owner, the owner may read
// it if they may read the list (and nothing more: a named entry for them on
// the list never took effect). Where the copy has another group, that group
// gets nothing and the list's group gets its rights by a named entry. The
// mask is the union of the group class, so it widens no one's rights.
// Returns whether an ACL beyond the mode is needed.
bool copyAcl(AclEntry* entries, std::size_t& count, const CopyOwners& copy) {
  std::uint16_t mask = 7;
  bool ownerReads = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].tag == Mask) mask = entries[i].rights;
    if (entries[i].tag == UserObject) ownerReads = !copy.makerIsOwner && (entries[i].rights & 4);
  }
  std::uint16_t listGroupRights = 0;
  bool listGroupNamed = copy.groupKept;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    AclEntry entry = entries[i];
    if (entry.tag == Mask) continue;  // made again below
    entry.rights &= 6;
    if (inGroupClass(entry.tag)) entry.rights &= mask;
    if (entry.tag == UserObject) entry.rights = 6;
    if (entry.tag == GroupObject && !copy.groupKept) {
      listGroupRights = entry.rights;
      entry.rights = 0;
    }
    if (entry.tag == NamedUser && entry.id == copy.listOwner && !copy.makerIsOwner) {
      entry.rights = ownerReads ? 4 : 0;
      ownerReads = false;
    }
    if (entry.tag == NamedGroup && entry.id == copy.listGroup && !listGroupNamed) {
      entry.rights |= listGroupRights;
      listGroupNamed = true;
    }
    entries[kept++] = entry;
  }
  count = kept;
  if (ownerReads) insertInOrder(entries, count, {NamedUser, 4, copy.listOwner});
  if (!listGroupNamed && listGroupRights != 0)
    insertInOrder(entries, count, {NamedGroup, listGroupRights, copy.listGroup});
  std::uint16_t groupClass = 0;
  bool extended = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (inGroupClass(entries[i].tag)) groupClass |= entries[i].rights;
    if (entries[i].tag == NamedUser || entries[i].tag == NamedGroup) extended = true;
  }
  if (extended) insertInOrder(entries, count, {Mask, groupClass, NoAclId});
  return extended;
}

// The mode of the copy's entries without their named ones: the owning
// group's own rights as the group's bits, never the mask's.
mode_t modeWithoutNamedEntries(const AclEntry* entries, std::size_t count) {
  mode_t mode = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const mode_t rights = entries[i].rights;
    if (entries[i].tag == UserObject) mode |= rights << 6;
    if (entries[i].tag == GroupObject) mode |= rights << 3;
    if (entries[i].tag == Other) mode |= rights;
  }
  return mode;
}

bool setAcl(Handle file, const AclEntry* entries, std::size_t count) {
  unsigned char bytes[4 + 8 * (MaxAclEntries + 3)];
  const auto put = [&](std::size_t at, std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) bytes[at + static_cast<std::size_t>(i)] = value >> (8 * i) & 0xFF;
  };
  put(0, AclVersion, 4);
  for (std::size_t i = 0; i < count; ++i) {
    put(4 + 8 * i, entries[i].tag, 2);
    put(6 + 8 * i, entries[i].rights, 2);
    put(8 + 8 * i, entries[i].id, 4);
  }
  return retryInterrupted(
             [&] { return calls().fsetxattr(file, AccessAcl, bytes, 4 + 8 * count, 0); }) == 0;
}

// Whether user reads a file of owner, group and mode by its mode alone. Who
// is in group is as the account files say; someone they do not show in it
// is judged by the others' bits.
bool readsByMode(uid_t user, uid_t owner, gid_t group, mode_t mode) {
  if (user == owner || user == 0) return true;
  return (mode & (knownMemberOf(user, group) ? S_IRGRP : S_IROTH)) != 0;
}

// Whether everyone who may read and write the list, by its entries, reads a
// copy of owner, group and mode by its mode alone: where no ACL can be set,
// a writer outside the copy's group (the list's owner, most often) might
// otherwise never finish what its maker's dead run began.
bool everyWriterReads(const AclEntry* list, std::size_t count, uid_t listOwner, gid_t listGroup,
                      uid_t owner, gid_t group, mode_t mode) {
  std::uint16_t mask = 7;
  for (std::size_t i = 0; i < count; ++i)
    if (list[i].tag == Mask) mask = list[i].rights;
  for (std::size_t i = 0; i < count; ++i) {
    const AclEntry& entry = list[i];
    const std::uint16_t rights = inGroupClass(entry.tag) ? entry.rights & mask : entry.rights;
    if ((rights & 6) != 6) continue;
    bool reads = true;
    switch (entry.tag) {
      case UserObject:
        reads = readsByMode(listOwner, owner, group, mode);
        break;
      case NamedUser:
        reads = readsByMode(entry.id, owner, group, mode);
        break;
      case GroupObject:
      case NamedGroup: {
        const gid_t writers = entry.tag == GroupObject ? listGroup : entry.id;
        reads = (mode & (writers == group ? S_IRGRP : S_IROTH)) != 0;
        break;
      }
      case Other:
        reads = (mode & S_IROTH) != 0;
        break;
    }
    if (!reads) return false;
  }
  return true;
}

}  // namespace

int shareLikeTheList(Handle copy, const ListPlace& place) {
  const struct stat& list = place.listInfo;
  struct stat info {};
  if (retryInterrupted([&] { return calls().fstat(copy, &info); }) != 0) return writingCode();
  // Root gives the copy the list's owner too; anyone else the list's group
  // where they are in it.
  const uid_t owner = ::geteuid() == 0 ? list.st_uid : static_cast<uid_t>(-1);
  if ((info.st_gid != list.st_gid || (owner != static_cast<uid_t>(-1) && info.st_uid != owner)) &&
      retryInterrupted([&] { return calls().fchown(copy, owner, list.st_gid); }) == 0) {
    info.st_gid = list.st_gid;
    if (owner != static_cast<uid_t>(-1)) info.st_uid = owner;
  }
  AclEntry entries[MaxAclEntries + 3];
  std::size_t count = 0;
  if (!listAcl(place.list, list.st_mode, entries, count)) return textio::ErrorCode::AccessDenied;
  AclEntry listEntries[MaxAclEntries];
  std::copy(entries, entries + count, listEntries);
  const std::size_t listCount = count;
  const CopyOwners owners{info.st_gid == list.st_gid, info.st_uid == list.st_uid, list.st_uid,
                          list.st_gid};
  // Setting the ACL sets the mode with it, and replaces any the directory
  // handed down.
  if (copyAcl(entries, count, owners) && setAcl(copy, entries, count)) return 0;
  // No ACL, or one the system will not take (a file system without them, an
  // owner a user namespace does not map): the mode alone, without what the
  // named entries gave, where that still shows the copy to every writer of
  // the list. Whatever the directory handed down goes first, so that the
  // mode never widens it.
  const mode_t mode = modeWithoutNamedEntries(entries, count);
  if (!everyWriterReads(listEntries, listCount, list.st_uid, list.st_gid, info.st_uid, info.st_gid,
                        mode))
    return textio::ErrorCode::AccessDenied;
  if (retryInterrupted([&] { return calls().fremovexattr(copy, AccessAcl); }) != 0 &&
      errno != ENODATA && !holdsNoAttributes(errno))
    return writingCode();
  if (retryInterrupted([&] { return calls().fchmod(copy, mode); }) != 0) return writingCode();
  return 0;
}

}  // namespace posix
